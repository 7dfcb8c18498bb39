"""Record files from Python: read them as records, amplify those, write them back.

`read_records` reads files of every format the command reads (see
`siteamp.records.formats`) as a list of records, one `Trace` each: its
station, component and channel codes, sample interval, start time where the
format has one, units as the file states them, and float64 samples in those
units. `amplify` takes such a list through the command's own runs
(`record_files.amplify_read`): the field's formats a station at a time, its
components grouped as the command groups them (by network, station and
location across the files), and a .npz, .npy or text file's records a block
of its stations at a time, as the command runs such files; checked and
amplified alike, with the same bits. `write_records` writes them back in the format each came in
(or, for the networks' formats read only, miniSEED or the format named),
with the metadata the command writes, whole or not at all.
"""

import dataclasses
import functools
import inspect
import os
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from siteamp.records import amplify as _amplify
from siteamp.records.files import RecordFile, open_records, record_kind
from siteamp.records.traces import Trace, TraceFile

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["amplify", "read_records", "write_records"]

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def _paths(paths: "str | os.PathLike[str] | Iterable[str | os.PathLike[str]]") -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        return [os.fspath(paths)]
    return [os.fspath(path) for path in paths]


def read_records(
    paths: "str | os.PathLike[str] | Iterable[str | os.PathLike[str]]",
    *,
    dt: float | None = None,
    components: Sequence[str] | None = None,
) -> list[Trace]:
    """Read record files of any supported format as a list of records.

    A file's format is the one its extension names, else the one its first
    bytes are: ``.npz``, ``.npy``, text, SAC, miniSEED 2 and 3 (with
    pymseed) and PEER NGA ``.AT2``.

    Parameters
    ----------
    paths : str, path or iterable of them
        The files.
    dt : float, optional
        The sample interval of ``.npy`` files, s (the others hold theirs).
    components : sequence of str, optional
        The component codes along the axis before time of ``.npz`` and
        ``.npy`` records (E, N, Z, ...); by default none (each record's
        index is its channel), and a station's records are taken as
        `amplify` takes arrays without them.

    Returns
    -------
    list of Trace
        One record a channel (a station's component), in file order, each
        with `station`, `component`, `channel`, `dt` (s), `start_ns` (the
        first sample's time, ns since 1970, or None), `units` (as the file
        states them, or None) and `samples` (float64, in those units).

    Raises
    ------
    RecordFileError
        A file that cannot be read, naming it (and the line, where there is one).

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import siteamp
    >>> folder = tempfile.mkdtemp()
    >>> acc = np.random.default_rng(1).standard_normal((2, 2, 500)) * 0.02
    >>> np.savez(os.path.join(folder, "event.npz"), acc=acc, dt=0.01, stations=["A", "B"])
    >>> records = siteamp.read_records(os.path.join(folder, "event.npz"), components=["E", "N"])
    >>> [(r.station, r.component, r.dt, r.samples.shape) for r in records][:2]
    [('A', 'E', 0.01, (500,)), ('A', 'N', 0.01, (500,))]
    """
    found: list[Trace] = []
    for path in _paths(paths):
        opened = open_records(path, dt if record_kind(path) == "npy" else None)
        if isinstance(opened, TraceFile):
            found += [dataclasses.replace(trace, origin=(opened, k)) for k, trace in enumerate(opened.traces)]
            continue
        found += _entries(opened, components)
    return found


def _entries(opened: RecordFile, components: Sequence[str] | None) -> list[Trace]:
    """Every record of a file of blocks, as records of their own."""
    whole = np.concatenate([np.asarray(block, dtype=np.float64) for block in opened.blocks(len(opened.stations))])
    per_station = int(np.prod(opened.shape[1:-1]))
    if components is not None and len(components) != per_station:
        raise ValueError(
            f"components names {len(components)} components, but {opened.path} holds {per_station} records a station"
        )
    flat = whole.reshape(-1, whole.shape[-1])
    found = []
    for k, samples in enumerate(flat):
        station = opened.stations[k // per_station]
        # Unnamed, a record's index is its channel and it tells no direction, as amplify takes arrays.
        code = components[k % per_station] if components is not None else ""
        channel = code or str(k % per_station)
        found.append(Trace("", station, "", channel, code, opened.dt, np.ascontiguousarray(samples), opened.units,
                           origin=(opened, k)))
    return found


def write_records(
    records: Sequence[Trace], target: "str | os.PathLike[str]", *, format: str | None = None
) -> list[str]:
    """Write records read by `read_records` (amplified or not) in the format each file came in.

    Records of a format read only (K-NET, KiK-net, COSMOS V2, ESM ASCII)
    are written as miniSEED, in a folder as ``NAME.mseed``, or in the
    format `format` names (in a folder as ``NAME.sac``, ...).

    Each file's records are written together, with the file's own headers
    and arrays: to `target` where they come from one file, else into the
    folder `target` under each file's own name. Every output is written
    beside its target and put in place only once all are done: on an
    error, nothing is written.

    Parameters
    ----------
    records : sequence of Trace
        Every record of each file they come from, as `read_records` (or
        `amplify` of its records) gives them.
    target : str or path
        The output file, or a folder for the records of several files.
    format : str, optional
        The format of the records of a format read only: "mseed" (the
        default), "sac" or "at2" (one trace a file), "text" (one trace),
        "npz" or "npy" (traces of one length). The records of the other
        formats are written in their own.

    Returns
    -------
    list of str
        The files written.

    Raises
    ------
    ValueError
        Records that `read_records` did not give, or some of a file's
        records missing, or records of several files and a `target` that
        is not a folder.
    RecordFileError
        Records that the format cannot hold, or a `target` whose name asks
        for another format than theirs, naming the file.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import siteamp
    >>> folder = tempfile.mkdtemp()
    >>> acc = np.random.default_rng(2).standard_normal((1, 2, 400)) * 0.05
    >>> np.savez(os.path.join(folder, "event.npz"), acc=acc, dt=0.01, stations=["A"])
    >>> records = siteamp.read_records(os.path.join(folder, "event.npz"), components=["E", "N"])
    >>> out = siteamp.amplify(records, vs30=300, vs30_sim=760)
    >>> written = siteamp.write_records(out, os.path.join(folder, "amplified.npz"))
    >>> np.load(written[0])["acc"].shape
    (1, 2, 400)
    """
    from siteamp.io.atomic import Outputs
    from siteamp.records.files import TRACES_WRITTEN_AS, output_name, written_format
    from siteamp.records.opened_files import check_outputs

    if format is not None and format not in TRACES_WRITTEN_AS:
        raise ValueError(f"format must be one of {', '.join(map(repr, TRACES_WRITTEN_AS))}, not {format!r}")
    files: dict[int, tuple[object, dict[int, Trace]]] = {}
    for record in records:
        if not isinstance(record, Trace) or record.origin is None:
            raise ValueError("write_records writes records that read_records gave (or amplify of them)")
        source, index = record.origin  # type: ignore[misc]
        files.setdefault(id(source), (source, {}))[1][index] = record
    where = os.fspath(target)
    folder = os.path.isdir(where)
    if len(files) > 1 and not folder:
        raise ValueError(f"records of {len(files)} files are written into a folder, and {where} is none")
    written = []
    with Outputs() as outputs:
        for source, given in files.values():
            written_as = written_format(source.format, format)  # type: ignore[attr-defined]
            path = os.path.join(where, output_name(source.path, source.format, written_as)) if folder else where  # type: ignore[attr-defined]
            check_outputs([source], [path], format, "format=")  # type: ignore[list-item]
            outputs.write(path, _writer(source, given, written_as))
            written.append(path)
        outputs.commit()
    return written


def _writer(source: object, given: dict[int, Trace], written: str) -> Callable[[Any], None]:
    from siteamp.records.files import trace_writer

    samples = {k: record.samples for k, record in given.items()}
    if isinstance(source, TraceFile):
        count = len(source.traces)
        _all_of(source.path, samples, count)
        pga = [given[k].pga for k in range(count)]
        write = trace_writer(source, written)
        return lambda stream: write(stream, [samples[k] for k in range(count)], pga)
    assert isinstance(source, RecordFile)
    shape = source.shape
    count = int(np.prod(shape[:-1]))
    _all_of(source.path, samples, count)
    lengths = {np.shape(samples[k]) for k in range(count)}
    if lengths != {(shape[-1],)}:
        raise ValueError(f"the records of {source.path} must keep its {shape[-1]} samples each")
    block = np.stack([samples[k] for k in range(count)]).reshape(shape)
    extra, settings = _metadata(source, [given[k] for k in range(count)])

    def write(stream: Any) -> None:
        writer = source.writer(stream)
        try:
            writer.write(block, extra)
            writer.close(settings)
        except BaseException:
            writer.abort()
            raise

    return write


def _metadata(source: RecordFile, records: list[Trace]) -> tuple[dict[str, np.ndarray], dict[str, object]]:
    """What a file of blocks records of its amplified records, as the command writes it: each entry's
    Vs30, each record's PGA, and the run's settings (nothing for records as read)."""
    how = [record.amplified for record in records]
    if all(found is None for found in how):
        return {}, {}
    first = how[0]
    if first is None or any(found is None or {**found, "vs30": None} != {**first, "vs30": None} for found in how):
        raise ValueError(f"the records of {source.path} are written together, and they were not all amplified "
                         "alike: amplify all of a file's records in one call")
    per_entry = int(np.prod(source.shape[1:-1]))
    vs30 = np.array([float(how[k]["vs30"]) for k in range(0, len(records), per_entry)])  # type: ignore[index,arg-type]
    pga = np.array([record.pga for record in records], dtype=np.float64).reshape(source.shape[:-1])
    return {"vs30": vs30, "pga": pga}, {name: value for name, value in first.items() if name != "vs30"}


def _all_of(path: str, samples: dict[int, np.ndarray], count: int) -> None:
    if len(samples) != count:
        raise ValueError(f"{path} holds {count} records, and {len(samples)} of them are given: write all of a file's")


def _per_station(value: "float | Mapping[str, float] | None", station: str, name: str) -> float | None:
    if isinstance(value, Mapping):
        if station not in value:
            raise ValueError(f"{name} gives no value for station {station!r}")
        return float(value[station])
    return None if value is None else float(value)  # type: ignore[arg-type]


def _source_path(record: Trace) -> str:
    source = record.origin[0] if isinstance(record.origin, tuple) else None
    return str(getattr(source, "path", "<records>"))


def _amplify_records_read(
    records: Sequence[Trace],
    vs30: "float | Mapping[str, float]",
    vs30_sim: float,
    *,
    model: str = "ba18",
    pga: "float | Mapping[str, float] | str | None" = None,
    units: str | None = None,
    workers: int | None = None,
    fft: str = "numpy",
    check: str = "warn",
    convention: str = "module",
    vertical: str = "amplify",
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
) -> list[Trace]:
    """`amplify` of the records `read_records` gives: the command's runs of traces and of blocks
    (`record_files.amplify_read`), so its stations, levels, checks and bits are the command's."""
    from siteamp.factors.ranges import RangeWarning
    from siteamp.records.record_files import FileOptions, RecordChecks, amplify_read

    record_pga = isinstance(pga, str) and pga == "record"
    if isinstance(pga, str) and not record_pga:
        raise ValueError(f"pga must be a number, a mapping of stations to numbers, 'record' or None, not {pga!r}")
    site: dict[str, tuple[float, float | None]] = {}
    for record in records:
        if record.station not in site:
            level = None if record_pga or not isinstance(pga, Mapping) else _per_station(pga, record.station, "pga")
            site[record.station] = (_per_station(vs30, record.station, "vs30"), level)  # type: ignore[assignment]
    options = FileOptions(float(vs30_sim), model=model, units=units,
                          pga=None if record_pga or isinstance(pga, Mapping) else _per_station(pga, "", "pga"),  # type: ignore[arg-type]
                          record_pga=record_pga, vertical=vertical, convention=convention, workers=workers, low=low,
                          phase=phase, match=match, fft=fft)
    checks = RecordChecks.of_run(model, check, vs30_sim, command=False)
    paths = [_source_path(record) for record in records]
    done = amplify_read(records, paths, site, options, checks)
    for message in checks.messages():
        warnings.warn(message, RangeWarning, skip_file_prefixes=(_PACKAGE,))
    return [dataclasses.replace(record, samples=samples, units=unit, pga=level,
                                amplified={"vs30": site[record.station][0], **options.settings(unit), "match": matched})
            for record, samples, unit, level, matched in zip(records, done.samples, done.units, done.levels,
                                                             done.matched)]


def _is_records(acc: object) -> bool:
    return isinstance(acc, Sequence) and not isinstance(acc, str) and len(acc) > 0 and all(
        isinstance(item, Trace) for item in acc)


@functools.wraps(_amplify.amplify)
def amplify(acc: Any, dt: Any = None, vs30: Any = None, vs30_sim: Any = None, **options: Any) -> Any:
    if _is_records(acc):
        if dt is not None:
            raise TypeError("the records read_records gives hold their own dt; give vs30= and vs30_sim= by name")
        if vs30 is None or vs30_sim is None:
            raise TypeError("amplify of records needs vs30= (a number, or a mapping of stations to theirs) and vs30_sim=")
        for refused in ("components",):
            if options.get(refused) is not None:
                raise TypeError(f"{refused}= is for arrays; records carry their own component codes")
        options.pop("components", None)
        return _amplify_records_read(acc, vs30, vs30_sim, **options)
    if dt is None or vs30 is None or vs30_sim is None:
        raise TypeError("amplify() needs acc, dt, vs30 and vs30_sim")
    return _amplify.amplify(acc, dt, vs30, vs30_sim, **options)


# The signature shown is amplify's, with dt, vs30 and vs30_sim optional as records need them.
del amplify.__wrapped__  # type: ignore[attr-defined]
amplify.__signature__ = inspect.signature(_amplify.amplify).replace(  # type: ignore[attr-defined]
    parameters=[parameter.replace(default=None) if parameter.name in ("dt", "vs30", "vs30_sim") else parameter
                for parameter in inspect.signature(_amplify.amplify).parameters.values()]
)
