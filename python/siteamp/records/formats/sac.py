"""SAC binary files, read and written by their layout: no other library needed.

A file is a 632-byte header (70 4-byte floats, 40 4-byte integers, then 192
bytes of text fields), in either byte order, followed by the samples as 4-byte
floats; a header of version 7 is followed, after the samples, by 22 8-byte
floats that repeat the header's times (delta, b, e, ...) in full precision.

The header is kept byte for byte when a trace is written back: only depmin,
depmax and depmen, which describe the samples, are set anew from the
amplified ones, and the PGA (g) of the trace's factors goes into USER0, with
KUSER0 "PGA_G" naming it, where both are unset (or hold an earlier run's):
a file that uses them for its own values keeps them. The sample interval is the header's ``delta``, a 4-byte float
(0.01 s is stored as 0.0099999998 s), and the first sample's time its ``b``,
unless a version-7 footer gives them in full: the records are amplified with
the interval the file states, and sample k is at b + k * delta. A ``b`` read
from the 4-byte header is as precise as its rounding (15 µs near 400 s),
which is how far apart two traces' start times may be taken as one clock.

Amplified samples beyond a 4-byte float's range (3.4e38) are refused, naming
the trace, before anything is written.
"""

import datetime
import os
import struct
from collections.abc import Sequence
from typing import BinaryIO

import numpy as np

from siteamp.core.waiting_reads import open_binary
from siteamp.records.errors import RecordFileError
from siteamp.records.traces import Trace, TraceFile

__all__ = ["HEADER_BYTES", "check_range", "header_for", "open_sac"]

HEADER_BYTES = 632
FLOATS, INTEGERS = 70, 40
FOOTER_VALUES = 22  # version 7: delta, b, e, o, a, t0-t9, f, evlo, evla, stlo, stla, sb, sdelta

# Positions of the fields read or set.
DELTA, DEPMIN, DEPMAX, B, DEPMEN, USER0 = 0, 1, 2, 5, 56, 40
NVHDR, NPTS, IFTYPE, LEVEN = 6, 9, 15, 35
ITIME = 1
UNDEFINED_INTEGER = -12345
UNDEFINED_FLOAT = -12345.0
NANOSECONDS = 1_000_000_000
TEXT_FIELDS = {"kstnm": (0, 8), "khole": (24, 32), "kuser0": (136, 144), "kcmpnm": (160, 168), "knetwk": (168, 176)}
PGA_LABEL = "PGA_G"  # KUSER0's name of USER0, the PGA in g


def _text(raw: bytes, field: str) -> str:
    start, end = TEXT_FIELDS[field]
    value = raw[start:end].split(b"\0", 1)[0].decode("ascii", "replace").strip()
    return "" if value == "-12345" else value


def _byte_order(path: str, header: bytes) -> str:
    for order in "<>":
        version = struct.unpack_from(f"{order}i", header, 4 * FLOATS + 4 * NVHDR)[0]
        if 1 <= version <= 7:
            return order
    raise RecordFileError(path, "is not a SAC file: its header version (nvhdr) is neither 1-7 in either byte order")


def looks_like_sac(head: bytes) -> bool:
    """True where a file's first bytes are a SAC header: a version (nvhdr) of 1-7, in either byte order,
    and an evenly sampled time series."""
    if len(head) < HEADER_BYTES:
        return False
    for order in "<>":
        integers = np.frombuffer(head, dtype=f"{order}i4", count=INTEGERS, offset=4 * FLOATS)
        if 1 <= integers[NVHDR] <= 7 and integers[LEVEN] in (0, 1) and integers[NPTS] >= 0:
            return True
    return False


def open_sac(path: str) -> TraceFile:
    """The one trace of a SAC file.

    Raises
    ------
    RecordFileError
        Not a SAC file, a header that holds no evenly sampled time series,
        a delta that is not a positive number, or samples cut short.
    """
    with open_binary(path) as stream:
        content = stream.read()
    if len(content) < HEADER_BYTES:
        raise RecordFileError(path, f"is not a SAC file: {len(content)} bytes, shorter than a SAC header ({HEADER_BYTES})")
    header = content[:HEADER_BYTES]
    order = _byte_order(path, header)
    floats = np.frombuffer(header, dtype=f"{order}f4", count=FLOATS)
    integers = np.frombuffer(header, dtype=f"{order}i4", count=INTEGERS, offset=4 * FLOATS)
    text = header[4 * (FLOATS + INTEGERS):]
    version, npts = int(integers[NVHDR]), int(integers[NPTS])
    if integers[IFTYPE] not in (ITIME, UNDEFINED_INTEGER) or integers[LEVEN] != 1:
        raise RecordFileError(
            path, f"SAC header: iftype {int(integers[IFTYPE])}, leven {int(integers[LEVEN])}: "
            "not an evenly sampled time series (iftype 1, leven 1)"
        )
    if npts <= 0:
        raise RecordFileError(path, f"SAC header: npts is {npts}; a record needs samples")
    data_end = HEADER_BYTES + 4 * npts
    footer_bytes = 8 * FOOTER_VALUES if version == 7 else 0
    if len(content) < data_end + footer_bytes:
        raise RecordFileError(
            path, f"is cut short: its header says npts {npts} (and version {version}), which takes "
            f"{data_end + footer_bytes} bytes, but the file has {len(content)}"
        )
    delta, b = float(floats[DELTA]), float(floats[B])
    # b as the header stores it may be off by half a 4-byte float's spacing at its size.
    start_error = 0.5 * float(np.spacing(np.abs(floats[B]))) if b != UNDEFINED_FLOAT else 0.0
    if version == 7:
        delta, full_b = (float(value) for value in np.frombuffer(content, dtype=f"{order}f8", count=2, offset=data_end))
        if full_b != UNDEFINED_FLOAT:
            b, start_error = full_b, 0.0
    if not (np.isfinite(delta) and delta > 0):
        raise RecordFileError(path, f"SAC header: delta is {delta!r}; a record needs a positive sample interval")
    samples = np.frombuffer(content, dtype=f"{order}f4", count=npts, offset=HEADER_BYTES).astype(np.float64)
    footer = content[data_end : data_end + footer_bytes]
    station = _text(text, "kstnm") or os.path.basename(path).split(".", 1)[0]
    channel = _text(text, "kcmpnm")
    trace = Trace(_text(text, "knetwk"), station, _text(text, "khole"), channel, channel, delta, samples, None,
                  (header, order, footer), _start_ns(integers, b), start_error)

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        (out,) = amplified
        check_range(path, trace, out)
        stream.write(header_for(header, order, out, None if pga is None or pga[0] is None else float(pga[0])))
        stream.write(np.asarray(out, dtype=f"{order}f4").tobytes())
        stream.write(footer)

    return TraceFile(path, "sac", [trace], write)


FLOAT32_MAX = float(np.finfo(np.float32).max)


def check_range(path: str, trace: Trace, samples: np.ndarray) -> None:
    """Refuse amplified samples that a 4-byte float cannot hold (they would be written as inf)."""
    beyond = np.flatnonzero(~(np.abs(samples) <= FLOAT32_MAX))
    if beyond.size:
        first = int(beyond[0])
        raise RecordFileError(
            path, f"trace {trace.name}: amplified sample {first} is {float(samples[first])!r}, beyond the range of "
            f"SAC's 4-byte samples (±{FLOAT32_MAX:.4g}); {beyond.size} of {samples.size} samples are (are the "
            "records in the units they are taken for?)"
        )


def _start_ns(integers: np.ndarray, b: float) -> int | None:
    """The first sample's time, ns since 1970: the reference time (nzyear ... nzmsec) plus b, where
    the header gives them."""
    fields = [int(value) for value in integers[:6]]
    if UNDEFINED_INTEGER in fields or b == UNDEFINED_FLOAT:
        return None
    year, day, hour, minute, second, millisecond = fields
    try:
        reference = datetime.datetime(year, 1, 1, tzinfo=datetime.UTC) + datetime.timedelta(
            days=day - 1, hours=hour, minutes=minute, seconds=second, milliseconds=millisecond)
    except (ValueError, OverflowError):
        return None
    whole = (reference - datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC)) // datetime.timedelta(microseconds=1)
    return whole * 1000 + round(b * NANOSECONDS)


def header_for(header: bytes, order: str, samples: np.ndarray, pga: float | None = None) -> bytes:
    """The header with depmin, depmax and depmen those of the samples as written (4-byte floats),
    and `pga` in USER0 (named by KUSER0) where the file leaves both to us."""
    written = np.asarray(samples, dtype=np.float32)
    out = bytearray(header)
    fields = [(DEPMIN, written.min()), (DEPMAX, written.max()), (DEPMEN, np.mean(written, dtype=np.float64))]
    text = header[4 * (FLOATS + INTEGERS):]
    user0 = struct.unpack_from(f"{order}f", header, 4 * USER0)[0]
    if pga is not None and (_text(text, "kuser0") == PGA_LABEL or (_text(text, "kuser0") == "" and user0 == UNDEFINED_FLOAT)):
        fields.append((USER0, pga))
        start, end = TEXT_FIELDS["kuser0"]
        out[4 * (FLOATS + INTEGERS) + start : 4 * (FLOATS + INTEGERS) + end] = PGA_LABEL.ljust(end - start).encode("ascii")
    for field, value in fields:
        struct.pack_into(f"{order}f", out, 4 * field, float(value))
    return bytes(out)
