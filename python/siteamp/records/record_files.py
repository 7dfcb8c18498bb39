"""Record files amplified whole and written: the run over a list of opened files.

`amplify_files` takes files that `records.files.open_records` opened and
checked, each station's Vs30 (and PGA, where its table gives one), and the
amplification's options; it amplifies every record and writes each file's
into an `io.atomic.Outputs`, so that nothing is in place until the caller
commits. The traces of the field's formats (SAC, miniSEED, AT2, the
networks') are grouped by station across the files and amplified a station
at a time, all its components with the factors of one PGA (its
horizontals', by `records.components`); the files of blocks (.npz, .npy,
text) are read, amplified and written a block of stations at a time, so
that memory stays bounded whatever the number of records.

A file that cannot be amplified raises `RecordFileError` naming it; a
write that fails raises `io.atomic.OutputError`; amplify's own refusals
(`ValueError`) pass through. The caller is told of progress (`progress`, a
number of records done) and may stop the run between stations or blocks
(`stop`, which raises).
"""

import dataclasses
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING

import numpy as np

from siteamp.io import atomic as _atomic
from siteamp.factors.models import resolve_model
from siteamp.records.amplify import UNITS, amplify, amplify_records, check_match, resolved_match
from siteamp.records.checks import PeakTally, first_not_finite
from siteamp.records.components import amplify_station, trace_levels
from siteamp.records.errors import RecordFileError
from siteamp.records.files import RecordFile
from siteamp.records.station_level import classify_components, component_layout, station_levels, vertical_components
from siteamp.records.traces import Trace, TraceFile, group_stations

if TYPE_CHECKING:
    from siteamp.factors.ranges import RangeTally

__all__ = ["Assumed", "FileOptions", "FilesDone", "Plotted", "amplify_files", "record_count", "units_source"]


@dataclasses.dataclass(frozen=True)
class FileOptions:
    """How the records are amplified: amplify's options, the command's defaults, and the block size."""

    vs30_sim: float
    model: str = "ba18"
    units: str | None = None  # given for every file, else what each states, else g
    pga: float | None = None  # in g, for stations whose table gives none
    record_pga: bool = False
    vertical: str = "amplify"
    convention: str = "module"
    workers: int | None = 1
    low: str = "taper"
    phase: str = "minimum"
    match: bool | None = None  # None: the model's default (matched for the response-spectral models)
    fft: str = "numpy"
    components: list[str] | None = None  # along the axis before time of .npz and .npy records
    chunk_size: int = 64

    @property
    def filtering(self) -> dict[str, object]:
        return {"low": self.low, "phase": self.phase, "match": self.match, "fft": self.fft}


@dataclasses.dataclass
class Plotted:
    """One station's first record before and after, and its factors at the FFT bins."""

    station: str
    vs30: float
    pga: float
    dt: float
    before: np.ndarray
    after: np.ndarray
    frequencies: np.ndarray
    factors: np.ndarray
    pga_given: float | None  # in the records' units, or None for the record's own peak
    units: str


def units_source(option: str | None, stated: str | None) -> str:
    """Where a record's units come from: the option, the file's statement, or assumed."""
    return "option" if option is not None else "stated" if stated is not None else "assumed"


class Assumed:
    """What the run took for granted: the units of the records (given, stated by the files, or
    assumed), counted in records, and where each station's PGA came from (its table, the given
    `pga`, its records)."""

    def __init__(self) -> None:
        self.units: dict[tuple[str, str], int] = {}
        self.stations: dict[str, str] = {}

    def add_units(self, units: str, source: str, records: int) -> None:
        self.units[units, source] = self.units.get((units, source), 0) + records

    def add_station(self, station: str, table: float | None, given: float | None) -> None:
        self.stations.setdefault(station, "table" if table is not None else "given" if given is not None else "records")


@dataclasses.dataclass
class FilesDone:
    """What a run did: its vertical records, its stations and the records kept for drawing; the
    records matched on their response spectra, and where the default could not match (a file or
    station, and why: those got the plain filter)."""

    verticals: int
    stations: int
    plotted: dict[str, Plotted]
    matched: int = 0
    unmatched: list[tuple[str, str]] = dataclasses.field(default_factory=list)


def record_count(files: "Sequence[RecordFile | TraceFile]") -> int:
    """The number of records (a station's component each) of opened files."""
    return sum(len(f.traces) if isinstance(f, TraceFile) else int(np.prod(f.shape[:-1])) for f in files)


def amplify_files(
    files: "Sequence[RecordFile | TraceFile]",
    targets: Sequence[str],
    site: Mapping[str, tuple[float, float | None]],
    options: FileOptions,
    outputs: _atomic.Outputs,
    *,
    ranges: "RangeTally",
    peaks: PeakTally,
    assumed: Assumed,
    wanted: Sequence[str] = (),
    progress: Callable[[int], None] | None = None,
    stop: Callable[[], None] | None = None,
) -> FilesDone:
    """Amplify every record of `files` and write each file's to its target in `outputs`.

    `site` gives each station's Vs30 and its PGA in g (None where its table has none); every
    station of the files must be in it. `ranges` and `peaks` tally the inputs outside the
    model's ranges; `assumed` what was taken for granted. The first record of each station in
    `wanted` is kept for drawing. `progress(n)` is called as `n` records are done, and `stop()`
    between stations and blocks, where it may raise to end the run.
    """
    done = FilesDone(0, 0, {})
    advance = progress if progress is not None else _nothing_done
    traced = [(f, target) for f, target in zip(files, targets) if isinstance(f, TraceFile)]
    if traced:
        _amplify_traces(traced, site, options, outputs, ranges, peaks, assumed, wanted, done, advance, stop)
    for record_file, target in zip(files, targets):
        if not isinstance(record_file, TraceFile):
            _amplify_blocks(record_file, target, site, options, outputs, ranges, peaks, assumed, wanted, done,
                            advance, stop)
    return done


def _nothing_done(count: int) -> None:
    pass


def _amplify_traces(
    traced: "list[tuple[TraceFile, str]]", site: Mapping[str, tuple[float, float | None]], options: FileOptions,
    outputs: _atomic.Outputs, ranges: "RangeTally", peaks: PeakTally, assumed: Assumed, wanted: Sequence[str],
    done: FilesDone, progress: Callable[[int], None], stop: Callable[[], None] | None,
) -> None:
    """Amplify the traces of the field's formats a station at a time, all its components with the
    factors of one PGA, across all the files; write each file."""
    trace_files = [trace_file for trace_file, _ in traced]
    amplified: list[list[np.ndarray | None]] = [[None] * len(f.traces) for f in trace_files]
    levels: list[list[float]] = [[0.0] * len(f.traces) for f in trace_files]  # each trace's PGA, g
    groups = group_stations(trace_files)
    for (_, station, location), members in groups.items():
        traces = [trace_files[f].traces[t] for f, t in members]
        for f, t in members:
            _check_finite(trace_files[f].path, [station], trace_files[f].traces[t].samples[None])
        units = [options.units or trace.units or "g" for trace in traces]
        for trace, unit in zip(traces, units):
            assumed.add_units(unit, units_source(options.units, trace.units), 1)
        vs30, given = site[station]
        assumed.add_station(f"{station}.{location}" if location else station, given, options.pga)  # KiK-net's two
        path = trace_files[members[0][0]].path

        def where(k: int, station: str = station, path: str = path) -> str:
            return f"station {station!r} of {path}"

        ranges.add("vs30", np.array([vs30]), where, from_table=True)
        for trace, unit in zip(traces, units):
            peaks.add(np.array([np.max(np.abs(trace.samples))]), unit, UNITS, where)
        match = _station_match(options, traces, f"station {station!r} of {path}", done)
        try:
            result = amplify_station(traces, vs30, options.vs30_sim, model=options.model, units=units,
                                     pga=given if given is not None else options.pga, record_pga=options.record_pga,
                                     vertical=options.vertical, convention=options.convention,
                                     workers=options.workers, low=options.low, phase=options.phase,
                                     match=match, fft=options.fft)
        except ValueError as error:
            raise RecordFileError(path, f"station {station!r} {error}") from None
        done.matched += sum(1 for record in result.records if record is not None and record.match)
        ranges.add("pga", np.array(result.levels[:1]), where, from_table=given is not None)
        done.verticals += sum(result.vertical)
        for (f, t), samples, level in zip(members, result.samples, result.levels):
            amplified[f][t] = samples
            levels[f][t] = level
        shown = next((k for k, record in enumerate(result.records) if record is not None), None)
        if station in wanted and station not in done.plotted and shown is not None:
            first, used, level = traces[shown], result.records[shown], result.levels[shown]
            assert used is not None
            done.plotted[station] = Plotted(station, vs30, level, first.dt, first.samples, used.acc,
                                            used.frequencies, used.factors, level * UNITS[units[shown]],
                                            units[shown])
        progress(len(members))
        if stop is not None:
            stop()
    for (trace_file, target), samples, pga in zip(traced, amplified, levels):
        outputs.write(target, lambda stream, f=trace_file, out=samples, pga=pga: f.write(stream, out, pga))  # type: ignore[misc]
    done.stations += len(groups)


def _amplify_blocks(
    record_file: RecordFile, target: str, site: Mapping[str, tuple[float, float | None]], options: FileOptions,
    outputs: _atomic.Outputs, ranges: "RangeTally", peaks: PeakTally, assumed: Assumed, wanted: Sequence[str],
    done: FilesDone, progress: Callable[[int], None], stop: Callable[[], None] | None,
) -> None:
    """Amplify a file of blocks (.npz, .npy, text) a block of stations at a time, and write it."""
    units = options.units or record_file.units or "g"
    per_g = UNITS[units]
    assumed.add_units(units, units_source(options.units, record_file.units), int(np.prod(record_file.shape[:-1])))
    filtering = options.filtering
    # The default's plain filter where the file's records cannot be matched at all (dt, length), said once.
    filtering["match"] = check_match(options.match, resolve_model(options.model))
    matched, reason = resolved_match(filtering["match"], options.model, record_file.dt, record_file.shape[-1])
    if reason is not None:
        done.unmatched.append((record_file.path, reason))
        filtering["match"] = False
    writer = None
    try:
        traces = _trace_levels(record_file, options.record_pga)
        writer = record_file.writer(outputs.open(target))
        start = 0
        for block in record_file.blocks(options.chunk_size):
            names = record_file.stations[start : start + block.shape[0]]
            _check_finite(record_file.path, names, block)
            vs30 = np.array([site[name][0] for name in names], dtype=np.float64)

            def station(k: int, names: Sequence[str] = names) -> str:
                return f"station {names[k]!r} of {record_file.path}"

            named = options.components if block.ndim >= 3 else None
            if traces is not None:
                level = traces.levels[start : start + block.shape[0]]
                vertical_rows = traces.vertical[start : start + block.shape[0]]
            else:
                level = _levels(record_file.path, block, named, options.record_pga)
                vertical_rows = _vertical_rows(block, named)
            pga_g = _pga(names, site, options.pga, level, per_g)
            for name in names:
                assumed.add_station(name, site[name][1], options.pga)
            ranges.add("vs30", vs30, station, from_table=True)
            # The peaks first: a PGA far out of range is most often a unit mix-up, which they name.
            peaks.add(np.max(np.abs(block.astype(np.float64)), axis=-1).reshape(block.shape[0], -1)
                      .max(axis=1), units, UNITS, station)
            ranges.add("pga", pga_g.reshape(block.shape[0], -1)[:, 0], station,
                       from_table=np.array([site[name][1] is not None for name in names]))
            done.verticals += int(vertical_rows.sum())
            out = amplify(block, record_file.dt, vs30, options.vs30_sim, model=options.model,
                          pga=pga_g * per_g, units=units, workers=options.workers, check="off",
                          convention=options.convention, components=named,
                          vertical=options.vertical if named is not None else "amplify", **filtering)  # type: ignore[arg-type]
            if traces is not None and options.vertical == "keep":
                out[vertical_rows] = block[vertical_rows]
            writer.write(out, {"vs30": vs30, "pga": pga_g})
            for row, name in enumerate(names):
                if name in wanted and name not in done.plotted:
                    first = block[row].reshape(-1, block.shape[-1])[0]
                    given = pga_g[row].reshape(-1)[0] * per_g
                    used = amplify_records(first, record_file.dt, vs30[row], options.vs30_sim,
                                           model=options.model, pga=given, units=units, check="off",
                                           convention=options.convention, **filtering)  # type: ignore[arg-type]
                    done.plotted[name] = Plotted(name, float(vs30[row]), float(used.pga), record_file.dt,
                                                 np.array(first, dtype=np.float64), used.acc,
                                                 used.frequencies, used.factors,
                                                 None if given is None else float(given), units)
            if matched:
                kept = int(vertical_rows.sum()) if options.vertical == "keep" else 0
                done.matched += int(np.prod(block.shape[:-1])) - kept
            progress(int(np.prod(block.shape[:-1])))
            start += block.shape[0]
            del block, out
            if stop is not None:
                stop()  # between blocks: a stop noted ends the run here
        writer.close({"vs30_sim": options.vs30_sim, "model": options.model, "units": units, **filtering,
                      "match": matched})
        done.stations += len(record_file.stations)
    except BaseException as error:
        if writer is not None:
            writer.abort()
        if isinstance(error, OSError) and not isinstance(error, _atomic.OutputError):
            raise _atomic.OutputError(target, error.strerror or str(error)) from None
        raise


def _station_match(options: FileOptions, traces: Sequence[Trace], where: str, done: FilesDone) -> bool | None:
    """The `match` a station's traces are amplified with: the default's plain filter, noted in `done`,
    where none of them can be matched (`unmatched_reason`), else the option as it is."""
    matched = check_match(options.match, resolve_model(options.model))
    if matched is not None:
        return matched
    reasons = [resolved_match(None, options.model, trace.dt, trace.samples.size)[1] for trace in traces]
    if any(reason is None for reason in reasons):
        return None
    done.unmatched.append((where, str(reasons[0])))
    return False


def _check_finite(path: str, names: Sequence[str], block: np.ndarray) -> None:
    found = first_not_finite(block)
    if found is None:
        return
    where, value = found
    station, rest, sample = where[0], where[1:-1], where[-1]
    record = f", record {rest[0] if len(rest) == 1 else rest}" if rest else ""
    raise RecordFileError(
        path, f"station {names[station]!r}{record}, sample {sample} is {value!r}; records must hold finite numbers"
    )


def _pga(
    names: Sequence[str], site: Mapping[str, tuple[float, float | None]], default: float | None,
    level: np.ndarray, per_g: float,
) -> np.ndarray:
    """PGA in g of every record of a block: its station's from the table, else `default`, else
    `level` (the station's PGA from its horizontals, or each record's own peak, in the records' units)."""
    pga: np.ndarray = level / per_g
    for row, name in enumerate(names):
        given = site[name][1]
        if given is None:
            given = default
        if given is not None:
            pga[row] = given
    return pga


def _levels(path: str, block: np.ndarray, components: list[str] | None, record_pga: bool) -> np.ndarray:
    """The PGA (in the records' units) of every record of a block of stations, from its station's
    horizontals (or its own peak with `record_pga`): the shape of the block without time."""
    own: np.ndarray = np.max(np.abs(block.astype(np.float64)), axis=-1)
    if record_pga or block.ndim < 3:
        return own
    lead = block.shape[:-1]
    stations, per_station = component_layout(lead, components)
    try:
        mask = vertical_components(per_station, components, needed=True)
        levels = station_levels(block.reshape(-1, block.shape[-1]), stations, mask,
                                lambda starts, handle: [handle(start, None) for start in starts])
    except ValueError as error:
        hint = " (give them with --components, e.g. --components E,N,Z, or use --record-pga)"
        raise RecordFileError(path, f"{str(error).replace('components=', '--components ')}{hint}") from None
    return np.repeat(levels, per_station).reshape(lead)


def _vertical_rows(block: np.ndarray, components: list[str] | None) -> np.ndarray:
    if components is None or block.ndim < 3:
        return np.zeros(block.shape[:-1], dtype=np.bool_)
    mask = classify_components(components, block.shape[-2])
    return np.broadcast_to(mask, block.shape[:-1])


@dataclasses.dataclass
class _TraceLevels:
    """The PGA of each trace's station (records' units) and which traces are vertical, for a file
    whose stations each hold several traces."""

    levels: np.ndarray
    vertical: np.ndarray


def _trace_levels(record_file: RecordFile, record_pga: bool) -> _TraceLevels | None:
    """Each record's level where the file gives a station's records one by one (its names repeat):
    the station's records taken as its traces are (`records.components.trace_levels`); None for
    files of a station an entry."""
    names = record_file.stations
    if len(set(names)) == len(names):
        return None
    records = np.concatenate([np.asarray(block, dtype=np.float64) for block in record_file.blocks(len(names))])
    records = records.reshape(len(names), -1)
    levels = np.empty(len(names), dtype=np.float64)
    vertical = np.zeros(len(names), dtype=np.bool_)
    for name in dict.fromkeys(names):
        rows = [k for k, other in enumerate(names) if other == name]
        # The records' own units throughout ("g" scales by 1): the levels are in them, as a block's are.
        traces = [Trace("", name, "", "", "", record_file.dt, records[k], None) for k in rows]
        try:
            found, up = trace_levels(traces, ["g"] * len(rows), record_pga=record_pga)
        except ValueError as error:
            raise RecordFileError(record_file.path, f"station {name!r} {error}") from None
        levels[rows] = found
        vertical[rows] = up
    return _TraceLevels(levels, vertical)
