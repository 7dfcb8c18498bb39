"""Record files amplified whole and written: the run over a list of opened files.

`amplify_files` takes files that `records.opened_files.open_checked` opened
and checked, each station's Vs30 (and PGA, where its table gives one), and
the amplification's options; it amplifies every record and writes each
file's into an `io.atomic.Outputs`, so that nothing is in place until the
caller commits. The traces of the field's formats (SAC, miniSEED, AT2, the
networks') are grouped by station across the files and amplified a station
at a time, all its components with the factors of one PGA (its
horizontals', by `records.components`), by `amplify_traces`; the files of
blocks (.npz, .npy, text) are read, amplified and written a block of
stations at a time by `amplify_blocks`, so that memory stays bounded
whatever the number of records. `siteamp.amplify` of the records that
`read_records` gives runs the same two (`amplify_read`; a file of blocks'
records as a file of their own samples, `records_as_file`), so that the
API and the command cannot disagree. `RecordChecks` is a run's one check of ranges and peaks, and
`draw_files` draws its chosen stations.

A file that cannot be amplified raises `RecordFileError` naming it; a
write that fails raises `io.atomic.OutputError`; amplify's own refusals
(`ValueError`) pass through. The caller is told of progress (`progress`, a
number of records done) and may stop the run between stations or blocks
(`stop`, which raises).
"""

import contextlib
import dataclasses
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING

import numpy as np

from siteamp.io import atomic as _atomic
from siteamp.factors.models import resolve_model
from siteamp.records.amplify import UNITS, amplify, amplify_records, check_match, resolved_match
from siteamp.records.checks import PeakTally, first_not_finite
from siteamp.records.components import amplify_station, trace_levels
from siteamp.records.errors import RecordFileError
from siteamp.records.files import RecordFile, trace_writer, written_format
from siteamp.records.station_level import classify_components, component_layout, station_levels, vertical_components
from siteamp.records.traces import Trace, TraceFile, refuse_other_quantity

if TYPE_CHECKING:
    from siteamp.factors.ranges import RangeTally

__all__ = ["Assumed", "FileOptions", "FilesDone", "Plotted", "RecordChecks", "TracesDone", "amplify_blocks",
           "amplify_files", "amplify_read", "amplify_traces", "draw_files", "noting", "record_count",
           "records_as_file", "spectral_check", "station_groups", "trace_units", "units_source"]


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
    written: str | None = None  # the format of the records of a format read only; miniSEED by default

    @property
    def filtering(self) -> dict[str, object]:
        return {"low": self.low, "phase": self.phase, "match": self.match, "fft": self.fft}

    def settings(self, units: str) -> dict[str, object]:
        """What the outputs that hold metadata (.npz, text) record of a file's run, its records in `units`."""
        return {"vs30_sim": self.vs30_sim, "model": self.model, "units": units, **self.filtering}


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
    where: str = ""  # its station and file in the command's words ("station 'A' of a.npz")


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
    station, and why: those got the plain filter); the package's warnings of the run (`noting`)."""

    verticals: int
    stations: int
    plotted: dict[str, Plotted]
    matched: int = 0
    unmatched: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    notes: dict[tuple[str, bool], list[str]] = dataclasses.field(default_factory=dict)

    def note_lines(self) -> list[tuple[str, bool]]:
        """Each distinct warning once, after the places it came from (the first three, then how many
        more), and whether it is a range warning (which the command prints even when quiet)."""
        lines = []
        for (message, is_range), places in self.notes.items():
            shown = ", ".join(places[:3]) + (f" and {len(places) - 3} more" if len(places) > 3 else "")
            lines.append((f"{shown}: {message}" if shown else message, is_range))
        return lines


@contextlib.contextmanager
def noting(done: FilesDone | None, where: str) -> Iterator[None]:
    """For the command (`done` given), the warnings that what runs within gives kept in `done.notes`
    under `where` (a file or station), each message once, for the command to print as its own lines
    rather than as Python warnings pointing at its launcher; from Python (`done` None), left as they are."""
    if done is None:
        yield
        return
    from siteamp.factors.ranges import RangeWarning

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    for item in caught:
        places = done.notes.setdefault((str(item.message), issubclass(item.category, RangeWarning)), [])
        if where and where not in places:
            places.append(where)


def spectral_check(chosen: Sequence[Plotted], options: FileOptions) -> "tuple[object, list[Plotted]]":
    """The response-spectral check (CB14's, BSSA14's or NGA-East's) of the chosen stations' first
    records, and the stations it holds: those whose records are of the first's sample interval,
    length and units (the others are left out). Its warning of what matching left names each
    station (and file) as the command's other lines do."""
    from siteamp.records.response_spectra import stations_spectrum_check

    first = chosen[0]
    alike = [item for item in chosen
             if (item.dt, item.before.size, item.units) == (first.dt, first.before.size, first.units)]
    own = all(item.pga_given is None for item in alike)
    check = stations_spectrum_check(
        np.stack([item.before for item in alike]), first.dt, [item.vs30 for item in alike], options.vs30_sim,
        [item.where or f"station {item.station!r}" for item in alike],
        model=options.model,
        pga=None if own else [item.pga_given if item.pga_given is not None else np.abs(item.before).max()
                              for item in alike],
        units=first.units, low=options.low, phase=options.phase, match=options.match, fft=options.fft,
        check="off",  # the run's own checks hold these stations' values
    )
    return check, alike


def draw_files(
    outputs: _atomic.Outputs, chosen: Sequence[Plotted], options: FileOptions, *,
    plot: tuple[str, str] | None = None, check_plot: tuple[str, str] | None = None,
) -> list[tuple[str, str]]:
    """Draw the chosen stations' records into `plot` and their response-spectral check into
    `check_plot` (each a path and its format) in `outputs`; the check's table of each station."""
    if plot is not None:
        from siteamp.records.plot import draw_records

        path, file_format = plot
        outputs.write(path, lambda stream: draw_records(stream, list(chosen), options.model, options.vs30_sim,
                                                        file_format))
    if check_plot is None:
        return []
    check, alike = spectral_check(chosen, options)
    path, file_format = check_plot
    outputs.write(path, lambda stream: check.plot(stream, records=list(range(len(alike))),  # type: ignore[attr-defined]
                                                  file_format=file_format))
    return [(item.station, check.table(row)) for row, item in enumerate(alike)]  # type: ignore[attr-defined]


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
    checks: "RecordChecks",
    assumed: Assumed,
    wanted: Sequence[str] = (),
    progress: Callable[[int], None] | None = None,
    stop: Callable[[], None] | None = None,
) -> FilesDone:
    """Amplify every record of `files` and write each file's to its target in `outputs`.

    `site` gives each station's Vs30 and its PGA in g (None where its table has none); every
    station of the files must be in it. `checks` tallies the inputs outside the model's
    ranges and the records' implausible peaks; `assumed` what was taken for granted. The first record of each station in
    `wanted` is kept for drawing. `progress(n)` is called as `n` records are done, and `stop()`
    between stations and blocks, where it may raise to end the run.
    """
    done = FilesDone(0, 0, {})
    advance = progress if progress is not None else _nothing_done
    traced = [(f, target) for f, target in zip(files, targets) if isinstance(f, TraceFile)]
    if traced:
        _amplify_traces(traced, site, options, outputs, checks, assumed, wanted, done, advance, stop)
    for record_file, target in zip(files, targets):
        if not isinstance(record_file, TraceFile):
            _amplify_blocks(record_file, target, site, options, outputs, checks, assumed, wanted, done,
                            advance, stop)
    return done


def _nothing_done(count: int) -> None:
    pass


def _amplify_traces(
    traced: "list[tuple[TraceFile, str]]", site: Mapping[str, tuple[float, float | None]], options: FileOptions,
    outputs: _atomic.Outputs, checks: "RecordChecks", assumed: Assumed, wanted: Sequence[str],
    done: FilesDone, progress: Callable[[int], None], stop: Callable[[], None] | None,
) -> None:
    """Amplify the traces of the field's formats by `amplify_traces`, across all the files; write each file."""
    traces = [trace for trace_file, _ in traced for trace in trace_file.traces]
    paths = [trace_file.path for trace_file, _ in traced for _ in trace_file.traces]
    result = amplify_traces(traces, paths, site, options, checks, assumed=assumed,
                            wanted=wanted, done=done, progress=progress, stop=stop)
    start = 0
    for trace_file, target in traced:
        count = len(trace_file.traces)
        samples, pga = result.samples[start : start + count], result.levels[start : start + count]
        write = trace_writer(trace_file, written_format(trace_file.format, options.written))
        outputs.write(target, lambda stream, write=write, out=samples, pga=pga: write(stream, out, pga))  # type: ignore[misc]
        start += count


@dataclasses.dataclass
class RecordChecks:
    """The checks of a run of records: the model's ranges, the records' peaks, and whether each
    station's Vs30 and PGA come from a station table (whose values that look like another unit
    are named so)."""

    ranges: "RangeTally"
    peaks: PeakTally
    from_table: bool = True

    @classmethod
    def of_run(cls, model: str, check: str, vs30_sim: float, *, command: bool = True) -> "RecordChecks":
        """The checks of a run of `model` with one `vs30_sim` (checked at once): the command's (a
        station table's values, messages naming its options) or, with ``command=False``, amplify's.

        Raises
        ------
        ValueError
            `check` not one of the rules, or `vs30_sim` outside the range with ``check="raise"``.
        """
        from siteamp.factors.ranges import RangeTally

        checks = cls(RangeTally(model, check), PeakTally(check, command=command), from_table=command)
        checks.ranges.add_single("vs30_sim", float(vs30_sim))
        return checks

    def messages(self) -> list[str]:
        """The warnings of the run: its values outside the ranges, then its implausible peaks."""
        return [*self.ranges.messages(), *self.peaks.messages()]


@dataclasses.dataclass(frozen=True)
class TracesDone:
    """What `amplify_traces` gives each record, in the order given: its amplified samples, the PGA
    in g of its factors, its units, and whether it was matched on its response spectrum."""

    samples: list[np.ndarray]
    levels: list[float]
    units: list[str]
    matched: list[bool]


def station_groups(traces: Sequence[Trace], paths: Sequence[str]) -> dict[tuple[str, str, str], list[int]]:
    """The traces of each station, as indices in the order given: the one rule by which the
    command and `siteamp.amplify` of records group them.

    A station of the field's formats is its network, station and location across all the files
    (KiK-net's borehole and surface sensors are two locations, so two stations); the key is
    (network, station, location). (A file of blocks' stations are its own: `amplify_blocks`.)

    Raises
    ------
    RecordFileError
        One channel of a station of the field's formats is in two files (or twice in one).
    """
    groups: dict[tuple[str, str, str], list[int]] = {}
    seen: dict[tuple[str, str, str, str], str] = {}
    for k, (trace, path) in enumerate(zip(traces, paths)):
        channel = (trace.network, trace.station, trace.location, trace.channel)
        if channel in seen:
            raise RecordFileError(
                path, f"trace {trace.name} is also in {seen[channel]}: give each channel of a "
                "station once (its components share one PGA)"
            )
        seen[channel] = path
        groups.setdefault((trace.network, trace.station, trace.location), []).append(k)
    return groups


def trace_units(traces: Sequence[Trace], paths: Sequence[str], given: str | None) -> list[str]:
    """The units each record is amplified in: `given` (which a record stating others refuses), else
    what it states, else g.

    Raises
    ------
    RecordFileError
        A record of a velocity or a displacement, or of units amplify does not know, naming it.
    """
    found = []
    for place, (trace, path) in enumerate(zip(traces, paths)):
        # A record read from a file is numbered as its channel there; one given otherwise, by its place.
        number = trace.origin[1] + 1 if isinstance(trace.origin, tuple) else place + 1
        refuse_other_quantity(path, number, trace)
        if given is not None and trace.units is not None and trace.units != given:
            raise RecordFileError(path, f"record {trace.name} states units {trace.units!r}, but {given!r} are given")
        unit = given or trace.units or "g"
        if unit not in UNITS:
            raise RecordFileError(path, f"record {trace.name} is in {unit!r}; siteamp knows {', '.join(map(repr, UNITS))}")
        found.append(unit)
    return found


def amplify_traces(
    traces: Sequence[Trace],
    paths: Sequence[str],
    site: Mapping[str, tuple[float, float | None]],
    options: FileOptions,
    checks: RecordChecks,
    *,
    assumed: Assumed | None = None,
    wanted: Sequence[str] = (),
    done: FilesDone | None = None,
    progress: Callable[[int], None] | None = None,
    stop: Callable[[], None] | None = None,
) -> TracesDone:
    """Amplify records a station at a time (`station_groups`), all a station's components with the
    factors of one PGA: the one run of the command's traces and of `siteamp.amplify` of records.

    `paths[k]` is the file record k comes from. Every record is checked (units, finite samples)
    before any is amplified; each station's Vs30, its records' peaks and its PGA go to `checks`.
    `assumed`, `wanted`, `done`, `progress` and `stop` are as `amplify_files` has them.

    Raises
    ------
    RecordFileError
        A record that cannot be amplified, or a station that amplify refuses, naming its file.
    """
    units = trace_units(traces, paths, options.units)
    groups = station_groups(traces, paths)
    for trace, path in zip(traces, paths):
        _check_finite(path, [trace.station], trace.samples[None])
    samples: list[np.ndarray | None] = [None] * len(traces)
    levels = [0.0] * len(traces)
    matched = [False] * len(traces)
    for (_, station, location), members in groups.items():
        chosen = [traces[k] for k in members]
        used = [units[k] for k in members]
        if assumed is not None:
            for k in members:
                assumed.add_units(units[k], units_source(options.units, traces[k].units), 1)
        vs30, given = site[station]
        if assumed is not None:
            assumed.add_station(f"{station}.{location}" if location else station, given, options.pga)  # KiK-net's two
        path = paths[members[0]]

        def where(k: int, station: str = station, path: str = path) -> str:
            return f"station {station!r} of {path}"

        checks.ranges.add("vs30", np.array([vs30]), where, from_table=checks.from_table)
        for trace, unit in zip(chosen, used):
            checks.peaks.add(np.array([np.max(np.abs(trace.samples))]), unit, UNITS, where)
        match = _station_match(options, chosen, f"station {station!r} of {path}", done)
        try:
            with noting(done, f"station {station!r} of {path}"):
                result = amplify_station(chosen, vs30, options.vs30_sim, model=options.model, units=used,
                                         pga=given if given is not None else options.pga,
                                         record_pga=options.record_pga, vertical=options.vertical,
                                         convention=options.convention, workers=options.workers, low=options.low,
                                         phase=options.phase, match=match, fft=options.fft)
        except ValueError as error:
            raise RecordFileError(path, f"station {station!r} {error}") from None
        checks.ranges.add("pga", np.array(result.levels[:1]), where, from_table=checks.from_table and given is not None)
        for k, out, level, record in zip(members, result.samples, result.levels, result.records):
            samples[k] = out
            levels[k] = level
            matched[k] = record is not None and record.match
        if done is not None:
            done.matched += sum(matched[k] for k in members)
            done.verticals += sum(result.vertical)
            shown = next((k for k, record in enumerate(result.records) if record is not None), None)
            if station in wanted and station not in done.plotted and shown is not None:
                first, record, level = chosen[shown], result.records[shown], result.levels[shown]
                assert record is not None
                done.plotted[station] = Plotted(station, vs30, level, first.dt, first.samples, record.acc,
                                                record.frequencies, record.factors, level * UNITS[used[shown]],
                                                used[shown], where(shown))
        if progress is not None:
            progress(len(members))
        if stop is not None:
            stop()
    if done is not None:
        done.stations += len(groups)
    assert all(out is not None for out in samples)
    return TracesDone(samples, levels, units, matched)  # type: ignore[arg-type]


def amplify_read(
    records: Sequence[Trace],
    paths: Sequence[str],
    site: Mapping[str, tuple[float, float | None]],
    options: FileOptions,
    checks: RecordChecks,
) -> TracesDone:
    """`siteamp.amplify` of the records `read_records` gives, by the command's own runs: those of the
    field's formats a station at a time across the files (`amplify_traces`), then each file of
    blocks' (.npz, .npy, text) a block of stations at a time (`amplify_blocks`, of the records'
    samples), in that order, as `amplify_files` runs the command's.

    `paths[k]` is the file record k comes from; every record's units are checked before any is
    amplified. A file of blocks' records are matched or not together, as its output records.

    Raises
    ------
    RecordFileError
        A record that cannot be amplified, or a station that amplify refuses, naming its file.
    ValueError
        Some of a station's records of a file of blocks given without the others.
    """
    units = trace_units(records, paths, options.units)
    samples: list[np.ndarray | None] = [None] * len(records)
    levels = [0.0] * len(records)
    matched = [False] * len(records)
    traced: list[int] = []
    blocked: dict[int, tuple[RecordFile, list[int]]] = {}
    for k, record in enumerate(records):
        origin = record.origin
        if isinstance(origin, tuple) and isinstance(origin[0], RecordFile):
            blocked.setdefault(id(origin[0]), (origin[0], []))[1].append(k)
        else:
            traced.append(k)
    if traced:
        done = amplify_traces([records[k] for k in traced], [paths[k] for k in traced], site, options, checks)
        for k, out, level, was in zip(traced, done.samples, done.levels, done.matched):
            samples[k], levels[k], matched[k] = out, level, was
    for source, members in blocked.values():
        given = [records[k] for k in members]
        view, rows, codes = records_as_file(source, given, [record.origin[1] for record in given])  # type: ignore[index]
        # Each block's records as they come, one row a record (no copy of them all at once).
        out_rows: list[np.ndarray] = []
        pga_rows: list[float] = []

        def keep(out: np.ndarray, extra: dict[str, np.ndarray], out_rows: list[np.ndarray] = out_rows,
                 pga_rows: list[float] = pga_rows) -> None:
            out_rows.extend(out.reshape(-1, out.shape[-1]))
            pga_rows.extend(np.asarray(extra["pga"], dtype=np.float64).reshape(-1).tolist())

        was = amplify_blocks(view, site, dataclasses.replace(options, components=codes), checks, keep)
        for k, row in zip(members, rows):
            samples[k], levels[k], matched[k] = out_rows[row], pga_rows[row], was
    assert all(out is not None for out in samples)
    return TracesDone(samples, levels, units, matched)  # type: ignore[arg-type]


def _amplify_blocks(
    record_file: RecordFile, target: str, site: Mapping[str, tuple[float, float | None]], options: FileOptions,
    outputs: _atomic.Outputs, checks: "RecordChecks", assumed: Assumed, wanted: Sequence[str],
    done: FilesDone, progress: Callable[[int], None], stop: Callable[[], None] | None,
) -> None:
    """Amplify a file of blocks (.npz, .npy, text) by `amplify_blocks`, and write it as it goes."""
    writer = None
    try:
        writer = record_file.writer(outputs.open(target))
        matched = amplify_blocks(record_file, site, options, checks, writer.write, assumed=assumed, wanted=wanted,
                                 done=done, progress=progress, stop=stop)
        writer.close({**options.settings(options.units or record_file.units or "g"), "match": matched})
    except BaseException as error:
        if writer is not None:
            writer.abort()
        if isinstance(error, OSError) and not isinstance(error, _atomic.OutputError):
            raise _atomic.OutputError(target, error.strerror or str(error)) from None
        raise


def amplify_blocks(
    record_file: RecordFile,
    site: Mapping[str, tuple[float, float | None]],
    options: FileOptions,
    checks: RecordChecks,
    write: Callable[[np.ndarray, dict[str, np.ndarray]], None],
    *,
    assumed: Assumed | None = None,
    wanted: Sequence[str] = (),
    done: FilesDone | None = None,
    progress: Callable[[int], None] | None = None,
    stop: Callable[[], None] | None = None,
) -> bool:
    """Amplify the records of a file of blocks (.npz, .npy, text) `options.chunk_size` stations at a
    time, so that memory stays bounded whatever the number of records: the one run of the command's
    such files and of `siteamp.amplify` of their records (`record_file` then the records' own, as
    `records_as_file` makes it).

    Each block's amplified records go to `write(out, extra)` as they are done, `extra` holding each
    entry's ``vs30`` and each record's ``pga`` (g). For the command (`done` given), records that the
    default cannot match get the plain filter, noted in `done`; from Python (`done` None), the option
    as it is, whose warning says why. `checks`, `assumed`, `wanted`, `progress` and `stop` are as
    `amplify_files` has them. Returns whether the records were matched on their response spectra.

    Raises
    ------
    RecordFileError
        A record that is not finite, or a station whose components cannot be told apart.
    """
    units = options.units or record_file.units or "g"
    per_g = UNITS[units]
    if assumed is not None:
        assumed.add_units(units, units_source(options.units, record_file.units), int(np.prod(record_file.shape[:-1])))
    filtering = options.filtering
    filtering["match"] = check_match(options.match, resolve_model(options.model))
    matched, reason = resolved_match(filtering["match"], options.model, record_file.dt, record_file.shape[-1])
    if reason is not None and done is not None:
        # The default's plain filter where the file's records cannot be matched at all (dt, length), said once.
        done.unmatched.append((record_file.path, reason))
        filtering["match"] = False
    traces = _trace_levels(record_file, options.record_pga)
    start = 0
    checked: set[str] = set()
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
        if assumed is not None:
            for name in names:
                assumed.add_station(name, site[name][1], options.pga)
        # Each station once, as amplify_traces checks them: a station given as several entries is one.
        new = []
        for row, name in enumerate(names):
            if name not in checked:
                checked.add(name)
                new.append(row)

        def first(k: int, new: list[int] = new, station: Callable[[int], str] = station) -> str:
            return station(new[k])

        checks.ranges.add("vs30", vs30[new], first, from_table=checks.from_table)
        # The peaks first: a PGA far out of range is most often a unit mix-up, which they name.
        per_entry = int(np.prod(block.shape[1:-1]))
        checks.peaks.add(np.max(np.abs(block.astype(np.float64)), axis=-1).reshape(-1), units, UNITS,
                         lambda k, station=station, per_entry=per_entry: station(k // per_entry))
        checks.ranges.add("pga", pga_g.reshape(block.shape[0], -1)[new, 0], first,
                          from_table=np.array([site[names[row]][1] is not None for row in new], dtype=np.bool_)
                          if checks.from_table else False)
        with noting(done, record_file.path):
            out = amplify(block, record_file.dt, vs30, options.vs30_sim, model=options.model,
                          pga=pga_g * per_g, units=units, workers=options.workers, check="off",
                          convention=options.convention, components=named,
                          vertical=options.vertical if named is not None else "amplify", **filtering)  # type: ignore[arg-type]
        if traces is not None and options.vertical == "keep":
            out[vertical_rows] = block[vertical_rows]
        write(out, {"vs30": vs30, "pga": pga_g})
        records = int(np.prod(block.shape[:-1]))
        if done is not None:
            done.verticals += int(vertical_rows.sum())
            for row, name in enumerate(names):
                if name in wanted and name not in done.plotted:
                    with noting(done, record_file.path):
                        done.plotted[name] = _plotted(record_file, name, block[row], float(vs30[row]),
                                                      pga_g[row].reshape(-1)[0] * per_g, units, options, filtering)
            if matched:
                done.matched += records - (int(vertical_rows.sum()) if options.vertical == "keep" else 0)
        if progress is not None:
            progress(records)
        start += block.shape[0]
        del block, out
        if stop is not None:
            stop()  # between blocks: a stop noted ends the run here
    if done is not None:
        done.stations += len(record_file.stations)
    return matched


def _plotted(record_file: RecordFile, name: str, entry: np.ndarray, vs30: float, given: float, units: str,
             options: FileOptions, filtering: dict[str, object]) -> Plotted:
    """A station's first record of a file of blocks, before and after, for drawing."""
    first = entry.reshape(-1, entry.shape[-1])[0]
    used = amplify_records(first, record_file.dt, vs30, options.vs30_sim, model=options.model, pga=given,
                           units=units, check="off", convention=options.convention, **filtering)  # type: ignore[arg-type]
    return Plotted(name, vs30, float(used.pga), record_file.dt, np.array(first, dtype=np.float64), used.acc,
                   used.frequencies, used.factors, float(given), units, f"station {name!r} of {record_file.path}")


def records_as_file(source: RecordFile, records: Sequence[Trace],
                    indices: Sequence[int]) -> tuple[RecordFile, list[int], list[str] | None]:
    """The file of blocks `source` as records read from it give it: their samples (float64) in place
    of its own and their units, for the entries (stations) they hold, in its order; `indices[k]` is
    record k's in `source`. The view that `amplify_blocks` runs for
    `siteamp.amplify` of such records, the row of each record in it (its records flattened), and
    the component codes along its axis before time where the records name them (as --components
    names them to the command), else None.

    Raises
    ------
    ValueError
        An entry whose records are not all given (or one twice), or records that no longer share
        the file's sample interval, length, units or component codes.
    """
    per_entry = int(np.prod(source.shape[1:-1]))
    entries: dict[int, dict[int, Trace]] = {}
    for record, index in zip(records, indices):
        given = entries.setdefault(index // per_entry, {})
        if index % per_entry in given:
            raise ValueError(f"record {index} of {source.path} is given twice")
        given[index % per_entry] = record
    order = sorted(entries)
    for entry in order:
        if len(entries[entry]) != per_entry:
            raise ValueError(f"{source.path} holds {per_entry} records a station, and {len(entries[entry])} of "
                             f"station {source.stations[entry]!r}'s (entry {entry}) are given: amplify a station's "
                             "records together")
    ordered = [entries[entry][k] for entry in order for k in range(per_entry)]
    lengths = {record.samples.shape for record in ordered}
    dts = {record.dt for record in ordered}
    units = {record.units for record in ordered}
    codes = {tuple(record.component for record in ordered[at : at + per_entry])
             for at in range(0, len(ordered), per_entry)}
    if len(lengths) != 1 or len(next(iter(lengths))) != 1 or len(dts) != 1 or len(units) != 1 or len(codes) != 1:
        raise ValueError(f"the records of {source.path} are amplified as its blocks, and they no longer share one "
                         "sample interval, length, units and set of component codes")
    shape = (len(order), *source.shape[1:-1], lengths.pop()[-1])

    def blocks(stations: int) -> "Iterator[np.ndarray]":
        # A block's records stacked as it is asked for, as the file's are read: memory a block's.
        for at in range(0, shape[0] * per_entry, stations * per_entry):
            chosen = ordered[at : at + stations * per_entry]
            yield np.stack([np.asarray(record.samples, dtype=np.float64) for record in chosen]).reshape(
                -1, *shape[1:])

    view = dataclasses.replace(source, stations=[source.stations[entry] for entry in order], shape=shape,
                               dt=dts.pop(), units=units.pop(), _blocks=blocks)
    place = {entry: row for row, entry in enumerate(order)}
    rows = [place[index // per_entry] * per_entry + index % per_entry for index in indices]
    named = list(codes.pop()[: shape[-2]])
    return view, rows, named if len(shape) >= 3 and all(named) else None


def _station_match(options: FileOptions, traces: Sequence[Trace], where: str, done: FilesDone | None) -> bool | None:
    """The `match` a station's traces are amplified with: for the command (`done` given), the default's
    plain filter, noted in `done`, where none of them can be matched (`unmatched_reason`), else the
    option as it is (amplify's own warning then says why, from Python)."""
    matched = check_match(options.match, resolve_model(options.model))
    if matched is not None or done is None:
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
