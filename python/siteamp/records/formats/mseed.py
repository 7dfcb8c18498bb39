"""miniSEED 2 and 3, read and written with pymseed (the optional extra ``siteamp[seismic]``).

Each source identifier (FDSN:NET_STA_LOC_B_S_S, or a miniSEED 2 record's
SEED codes) is one trace, of its own length, start time and sample rate. A
trace must be continuous: a record that does not start where the previous one
of its identifier ended (within half a sample) is a gap or an overlap, and is
refused with both times, never joined. A file that ends inside a record is
refused with the record's number. A file that is not a regular one (a named
pipe, say) is read whole first, in waits that a signal ends, and parsed from
a temporary copy: pymseed would read it in waits no signal ends, and it
cannot be read twice.

The output has the input's format version, record length, identifiers,
publication versions, start times and sample rates, and float64 samples, so
no bit of the amplified records is lost.

pymseed is required below 0.7: its later releases depend on orjson, which
has no wheel for the free-threaded interpreter and does not build for it.
"""

import contextlib
import os
import stat
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import Any, BinaryIO

import numpy as np

from siteamp.core.waiting_reads import open_binary

from siteamp.records.errors import ReaderUnavailable, RecordFileError
from siteamp.records.traces import Trace, TraceFile

__all__ = ["miniseed_writer", "open_mseed", "seed_channel", "seed_channels"]

NANOSECONDS = 1_000_000_000


def _pymseed(path: str) -> Any:
    try:
        import pymseed
    except ImportError as error:
        raise ReaderUnavailable(
            path, f"reading miniSEED needs pymseed, which cannot be imported ({error}); "
            "install it with: pip install 'siteamp[seismic]'"
        ) from None
    return pymseed


def _interval(samprate_raw: float) -> float:
    """Sample interval, s: the record gives a rate (Hz), or a period (s) as a negative number."""
    return -samprate_raw if samprate_raw < 0 else 1.0 / samprate_raw


class _Building:
    """One identifier's samples as its records are read, and what its output needs."""

    def __init__(self, record: Any, number: int) -> None:
        self.sourceid = str(record.sourceid)
        self.pubversion = int(record.pubversion)
        self.samprate_raw = float(record.samprate_raw)
        self.start = int(record.starttime)
        self.next = self.start
        self.first_record = number
        self.parts: list[np.ndarray] = []


def open_mseed(path: str) -> TraceFile:
    """The traces of a miniSEED file (version 2 or 3), one per source identifier.

    Raises
    ------
    RecordFileError
        Not miniSEED, a record cut short, a gap, an overlap or a change of
        sample rate within a trace, or records that hold no numbers.
    ReaderUnavailable
        pymseed is not installed.
    """
    pymseed = _pymseed(path)
    traces: dict[str, _Building] = {}
    versions: set[int] = set()
    longest = 0
    offset = 0
    number = 0
    with _regular(path) as (readable, size):
        try:
            with pymseed.MS3RecordReader(readable, unpack_data=True, validate_crc=True) as reader:
                for record in reader:
                    number += 1
                    versions.add(int(record.formatversion))
                    longest = max(longest, int(record.reclen))
                    offset += int(record.reclen)
                    _add(path, traces, record, number)
        except pymseed.MiniSEEDError as error:
            raise RecordFileError(
                path, f"record {number + 1} (from byte {offset}) is not a miniSEED record pymseed can read: {error}"
            ) from None
        if number == 0:
            raise RecordFileError(path, "holds no miniSEED records")
        if offset != size:
            raise RecordFileError(path, f"record {number + 1} (from byte {offset}) is cut short: the file ends "
                                  f"{size - offset} bytes into it{_whole_length(readable, offset)}")
    if len(versions) != 1:
        raise RecordFileError(path, f"mixes miniSEED versions {sorted(versions)}; give one version a file")
    version = versions.pop()
    found: list[Trace] = []
    for building in traces.values():
        network, station, location, channel = pymseed.sourceid2nslc(building.sourceid)
        samples = np.concatenate(building.parts)
        header = (building.sourceid, building.pubversion, building.samprate_raw, building.start)
        found.append(Trace(network, station, location, channel, channel, _interval(building.samprate_raw),
                           samples, None, header, building.start))

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        # No PGA is recorded: an extra header in each record would take room from its samples, and
        # move every record boundary after it.
        out = pymseed.MS3TraceList()
        for trace, samples in zip(found, amplified):
            sourceid, pubversion, samprate_raw, start = trace.header  # type: ignore[misc]
            out.add_data(sourceid, np.ascontiguousarray(samples, dtype=np.float64), "d", samprate_raw,
                         start_time=start, publication_version=pubversion)
        try:
            for record in out.generate(record_length=longest, encoding=pymseed.DataEncoding.FLOAT64,
                                       format_version=version):
                stream.write(record)
        except (pymseed.MiniSEEDError, ValueError) as error:
            raise RecordFileError(path, f"its amplified traces cannot be written as miniSEED {version} "
                                  f"records of {longest} bytes: {error}") from None

    return TraceFile(path, "mseed", found, write)


@contextlib.contextmanager
def _regular(path: str) -> Iterator[tuple[str | int, int]]:
    """What pymseed can read `path` from (the path itself, or the descriptor of a temporary copy of
    what a pipe gave), and its size in bytes."""
    with open_binary(path) as stream:
        if stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
            size = os.fstat(stream.fileno()).st_size
            content = None
        else:
            content = stream.read()
    if content is None:
        yield path, size
        return
    with tempfile.TemporaryFile() as copy:
        copy.write(content)
        copy.flush()
        copy.seek(0)
        yield copy.fileno(), len(content)


def _whole_length(readable: str | int, offset: int) -> str:
    """', of its N bytes' where the rest is the start of a miniSEED 3 record, whose fixed header
    gives its length; else nothing."""
    fixed = os.pread(readable, 40, offset) if isinstance(readable, int) else _read_at(readable, offset, 40)
    if len(fixed) < 40 or fixed[:3] != b"MS\x03":
        return ""
    length = 40 + fixed[33] + int.from_bytes(fixed[34:36], "little") + int.from_bytes(fixed[36:40], "little")
    return f", of its {length} bytes"


def _read_at(path: str, offset: int, count: int) -> bytes:
    with open(path, "rb") as stream:
        stream.seek(offset)
        return stream.read(count)


def _add(path: str, traces: dict[str, _Building], record: Any, number: int) -> None:
    """Add one record's samples to its identifier's trace, refusing what would not be continuous."""
    if record.sampletype not in ("i", "f", "d"):
        raise RecordFileError(path, f"record {number} ({record.sourceid}) holds {record.sampletype_str}, not numbers")
    rate = float(record.samprate_raw)
    if not (np.isfinite(rate) and rate != 0):
        raise RecordFileError(path, f"record {number} ({record.sourceid}) has a sample rate of {rate:g}; "
                              "a record needs a positive sample rate")
    building = traces.get(str(record.sourceid))
    if building is None:
        building = traces[str(record.sourceid)] = _Building(record, number)
    elif float(record.samprate_raw) != building.samprate_raw:
        raise RecordFileError(
            path, f"record {number} ({record.sourceid}) changes the sample rate from {building.samprate_raw:g} "
            f"to {float(record.samprate_raw):g}; give one rate a trace"
        )
    dt = _interval(building.samprate_raw)
    start = int(record.starttime)
    if abs(start - building.next) > dt * NANOSECONDS / 2:
        kind = "a gap" if start > building.next else "an overlap"
        raise RecordFileError(
            path, f"record {number} ({record.sourceid}) starts at {record.starttime_str()}, {kind} of "
            f"{abs(start - building.next) / NANOSECONDS:g} s after the trace's sample before; "
            "gaps and overlaps are not joined: split the trace into files, or fill it"
        )
    samples = np.array(record.np_datasamples, dtype=np.float64)
    building.parts.append(samples)
    building.next = start + round(samples.size * dt * NANOSECONDS)


# ---------------------------------------------------------------- traces of other formats, as miniSEED

# SEED's band codes of an accelerometer, by sample rate (Hz): the first whose lower bound the rate reaches.
_BANDS = ((1000.0, "F"), (250.0, "C"), (80.0, "H"), (10.0, "B"), (1.0 + 1e-9, "M"), (0.0, "L"))
_NORTH = {"N", "NS", "000", "360", "180", "0"}
_EAST = {"E", "EW", "090", "270", "90"}
MINISEED_RECORD_LENGTH = 4096


def seed_channel(dt: float, component: str, vertical: bool, ordinal: int) -> str:
    """A SEED channel code for an accelerometer's trace of a format that names none: its band from the
    sample rate, N, then Z, N, E (or 1 and 2, by `ordinal`, for a horizontal of another azimuth)."""
    rate = 1.0 / dt
    band = next(code for bound, code in _BANDS if rate >= bound)
    code = component.upper()
    stripped = code.rstrip("12") if code[:2] in ("NS", "EW") else code
    if vertical:
        orientation = "Z"
    elif stripped in _NORTH:
        orientation = "N"
    elif stripped in _EAST:
        orientation = "E"
    else:
        orientation = "12"[min(ordinal, 1)]
    return f"{band}N{orientation}"


def seed_channels(traces: Sequence[Trace]) -> list[str]:
    """Each trace's SEED channel code (`seed_channel`), its station's horizontals numbered in order."""
    from siteamp.records.station_level import is_vertical

    channels: list[str] = []
    horizontals: dict[tuple[str, str, str], int] = {}
    for trace in traces:
        vertical = is_vertical(trace.component)
        key = (trace.network, trace.station, trace.location)
        ordinal = 0 if vertical else horizontals.get(key, 0)
        if not vertical:
            horizontals[key] = ordinal + 1
        channels.append(seed_channel(trace.dt, trace.component, vertical, ordinal))
    return channels


def miniseed_writer(path: str, traces: Sequence[Trace]) -> "Callable[..., None]":
    """How the amplified traces of a format that has no writer of its own are written: as miniSEED 3
    records of float64 samples, one source identifier a trace (network, station and location as
    read, a SEED channel code made from the component by `seed_channel`), starting at the trace's
    start time (1970-01-01 where the file gives none), with its sample interval kept to the bit."""
    channels = seed_channels(traces)

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        pymseed = _pymseed(path)  # no PGA recorded, as in the writer of miniSEED files above
        out = pymseed.MS3TraceList()
        for trace, channel, samples in zip(traces, channels, amplified):
            rate = 1.0 / trace.dt
            samprate = rate if 1.0 / rate == trace.dt else -trace.dt  # a negative rate is the interval, s
            sourceid = pymseed.nslc2sourceid(trace.network, trace.station, trace.location, channel)
            out.add_data(sourceid, np.ascontiguousarray(samples, dtype=np.float64), "d", samprate,
                         start_time=trace.start_ns or 0, publication_version=1)
        try:
            for record in out.generate(record_length=MINISEED_RECORD_LENGTH,
                                       encoding=pymseed.DataEncoding.FLOAT64, format_version=3):
                stream.write(record)
        except (pymseed.MiniSEEDError, ValueError) as error:
            raise RecordFileError(path, f"its amplified traces cannot be written as miniSEED: {error}") from None

    return write
