"""The traces of a format read only (K-NET, KiK-net, COSMOS V2, ESM ASCII) written in another format.

Those formats have no writer of their own: their amplified records are
written as miniSEED by default (`mseed.miniseed_writer`), or in any other
format the command writes, chosen by name (``--format``, or
`siteamp.write_records`'s ``format=``). What each keeps:

``mseed``
    Every trace, its identifiers, start time and sample interval, float64.
``sac``
    One trace a file (refused for a file of several): its identifiers, a
    SEED channel code as miniSEED's, its start time to the nanosecond as
    the reference time and ``b``, the PGA of its factors in USER0; 4-byte
    samples (refused beyond their range), a 4-byte ``delta``.
``at2``
    One trace a file, in g, cm/s² or m/s² as it was read: no start time,
    17 significant digits a sample.
``text``
    One trace a file: ``# dt``, ``# station``, ``# units`` and the PGA in
    its header, 17 significant digits a sample.
``npz``
    The file's traces as rows of ``acc`` (all of one length and sample
    interval), with ``dt``, ``stations`` (each row's), ``units``,
    ``channels`` and ``pga``.
``npy``
    The file's traces as rows of one array, of one length; the sample
    interval is not kept (``--dt`` gives it back).
"""

import datetime
import io
from collections.abc import Callable, Sequence
from typing import BinaryIO

import numpy as np

from siteamp.records.errors import RecordFileError
from siteamp.records.traces import Trace

__all__ = ["WRITERS", "traces_writer"]

Write = Callable[..., None]


def _one(path: str, traces: Sequence[Trace], name: str) -> Trace:
    if len(traces) != 1:
        raise RecordFileError(path, f"holds {len(traces)} traces, and a {name} file holds one: write them as mseed "
                              "or npz")
    return traces[0]


def _alike(path: str, traces: Sequence[Trace], name: str, *, interval: bool = True) -> None:
    """Refuse traces that one array of a file of blocks cannot hold: of other lengths (or sample intervals)."""
    lengths = {trace.samples.size for trace in traces}
    intervals = {trace.dt for trace in traces}
    units = {trace.units for trace in traces}
    if len(lengths) > 1 or (interval and len(intervals) > 1) or len(units) > 1:
        raise RecordFileError(path, f"its {len(traces)} traces differ in length, sample interval or units, and a "
                              f"{name} file holds records of one: write them as mseed")


def _sac(path: str, traces: Sequence[Trace]) -> Write:
    from siteamp.records.formats import sac

    trace = _one(path, traces, "SAC")
    from siteamp.records.formats.mseed import seed_channels

    (channel,) = seed_channels([trace])
    floats = np.full(sac.FLOATS, sac.UNDEFINED_FLOAT, dtype="<f4")
    integers = np.full(sac.INTEGERS, sac.UNDEFINED_INTEGER, dtype="<i4")
    text = bytearray(b"-12345  " * 24)
    floats[sac.DELTA] = trace.dt
    integers[sac.NVHDR], integers[sac.IFTYPE], integers[sac.LEVEN] = 6, sac.ITIME, 1
    integers[sac.NPTS] = trace.samples.size
    if trace.start_ns is not None:  # the reference time to the millisecond, the rest in b
        milliseconds, rest = divmod(trace.start_ns, 1_000_000)
        when = datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC) + datetime.timedelta(milliseconds=milliseconds)
        integers[:6] = [when.year, when.timetuple().tm_yday, when.hour, when.minute, when.second,
                        when.microsecond // 1000]
        floats[sac.B] = rest / 1e9
    for field, value in (("kstnm", trace.station), ("knetwk", trace.network), ("khole", trace.location),
                         ("kcmpnm", channel)):
        start, end = sac.TEXT_FIELDS[field]
        encoded = value.encode("ascii", "replace")
        if len(encoded) > end - start:
            raise RecordFileError(path, f"trace {trace.name}: its {field} {value!r} is longer than SAC's {end - start} "
                                  "characters")
        text[start:end] = encoded.ljust(end - start) if value else b"-12345".ljust(end - start)
    header = floats.tobytes() + integers.tobytes() + bytes(text)

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        (out,) = amplified
        sac.check_range(path, trace, out)
        stream.write(sac.header_for(header, "<", out, None if pga is None or pga[0] is None else float(pga[0])))
        stream.write(np.asarray(out, dtype="<f4").tobytes())

    return write


_AT2_UNITS = {"g": "G", "cm/s2": "CM/S/S", "m/s2": "M/S/S"}


def _at2(path: str, traces: Sequence[Trace]) -> Write:
    from siteamp.records.formats.at2 import layout

    trace = _one(path, traces, "AT2")
    units = _AT2_UNITS.get(trace.units or "g")
    if units is None:
        raise RecordFileError(path, f"trace {trace.name} is in {trace.units!r}, which an AT2 file cannot state")
    header = ["PEER NGA STRONG MOTION DATABASE RECORD LAYOUT, WRITTEN BY SITEAMP",
              f"{trace.name}, amplified, component {trace.component}",
              f"ACCELERATION TIME SERIES IN UNITS OF {units}",
              f"NPTS= {trace.samples.size}, DT= {trace.dt!r} SEC"]

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        (out,) = amplified
        stream.write(layout(header, out).encode("ascii"))

    return write


def _text(path: str, traces: Sequence[Trace]) -> Write:
    trace = _one(path, traces, "text")
    lines = [f"# dt = {trace.dt!r}", f"# station = {trace.station}", f"# channel = {trace.name}"]
    if trace.units is not None:
        lines.append(f"# units = {trace.units}")

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        (out,) = amplified
        text = io.StringIO()
        for line in lines:
            text.write(line + "\n")
        if pga is not None and pga[0] is not None:
            text.write(f"# amplified by siteamp: pga = {float(pga[0])!r}\n")
        for sample in np.asarray(out, dtype=np.float64).tolist():
            text.write(f"{sample!r}\n")
        stream.write(text.getvalue().encode("utf-8"))

    return write


def _npz(path: str, traces: Sequence[Trace]) -> Write:
    _alike(path, traces, "npz")

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        arrays: dict[str, np.ndarray] = {
            "acc": np.stack([np.asarray(out, dtype=np.float64) for out in amplified]),
            "dt": np.array(traces[0].dt), "stations": np.array([trace.station for trace in traces]),
            "channels": np.array([trace.name for trace in traces]),
        }
        if traces[0].units is not None:
            arrays["units"] = np.array(traces[0].units)
        if pga is not None and all(level is not None for level in pga):
            arrays["pga"] = np.array(pga, dtype=np.float64)
        np.savez(stream, **arrays)  # type: ignore[arg-type]

    return write


def _npy(path: str, traces: Sequence[Trace]) -> Write:
    _alike(path, traces, "npy", interval=False)

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        np.save(stream, np.stack([np.asarray(out, dtype=np.float64) for out in amplified]))

    return write


def _mseed(path: str, traces: Sequence[Trace]) -> Write:
    from siteamp.records.formats.mseed import miniseed_writer

    return miniseed_writer(path, traces)


def traces_writer(path: str, traces: Sequence[Trace], name: str) -> Write:
    """How the amplified `traces` of the file `path` (of a format read only) are written in format
    `name` (one whose registry entry has a writer of traces): ``write(stream, samples, pga)``, as
    `TraceFile.write` is called.

    Raises
    ------
    RecordFileError
        Traces that the format cannot hold (several, for a format of one trace a file), naming the file.
    """
    return WRITERS[name](path, traces)


WRITERS: dict[str, Callable[[str, Sequence[Trace]], Write]] = {
    "mseed": _mseed, "sac": _sac, "at2": _at2, "text": _text, "npz": _npz, "npy": _npy,
}
