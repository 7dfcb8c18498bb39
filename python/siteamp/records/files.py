"""Record files: ground-motion records read a block of stations at a time, and
written back in the format they came in.

Formats, known by the file's name, or where the name's extension is none of
theirs by the file's first bytes (see `siteamp.records.formats`, their
registry):

``.npz``
    Many stations: an array ``acc`` (stations first, time last, any axes
    between, such as components), ``dt`` (s) and ``stations`` (one name per
    entry of the first axis); optionally ``units``. Other arrays are copied
    to the output as they are. ``acc`` is read and written a block of
    stations at a time, so a file of any size takes bounded memory. Where
    ``acc`` has axes between (a station's components), each station is
    named once: its entry's records share its PGA.
``.npy``
    One station, named by the file (``ABC.npy`` is station ABC): its records,
    time last. The sample interval comes from the command line (``--dt``).
``.sac``, ``.mseed``, ``.miniseed``, ``.ms``, ``.at2``
    SAC (a reader and writer of its own), miniSEED 2 and 3 (with pymseed, an
    optional extra) and PEER NGA ``.AT2``: one trace per channel, each of
    its own length, start time and sample interval, read whole as a
    `TraceFile` (see `siteamp.records.traces`) and written back with the
    input's headers. SAC keeps 4-byte samples, so amplified SAC records are
    rounded to float32; miniSEED ones are written as 8-byte floats and AT2
    ones with 17 significant digits, every bit kept.
``.ns``, ``.ew``, ``.ud``, ``.ns1`` ... ``.ud2``, ``.v2``, ``.asc``
    K-NET and KiK-net ASCII, COSMOS V2 and ESM ASCII: read whole as a
    `TraceFile` too, in the units each file states; they have no writer,
    and their amplified records are written as miniSEED, or in another
    format the command writes (`written_format`, `formats.written_as`).
anything else: text
    One station and one record: header lines starting with ``#``, of which
    one says ``dt = 0.01`` (s) and may others say ``station = NAME`` (else
    the file's name without its extension is the station) and
    ``units = m/s2``; then one sample per line.

Every problem is a `RecordFileError` that names the file (and the line, or
the array, where there is one).
"""

import os
from typing import TYPE_CHECKING

from siteamp.records.errors import ReaderUnavailable, RecordFileError
from siteamp.records.formats import RECORD_FORMATS, TRACES_WRITTEN_AS, format_named, format_of
from siteamp.records.formats.blocks import RecordFile, RecordWriter

if TYPE_CHECKING:
    from collections.abc import Callable

    from siteamp.records.traces import TraceFile

__all__ = ["ReaderUnavailable", "RecordFile", "RecordFileError", "RecordWriter", "open_records", "output_kind",
           "output_name", "record_kind", "trace_writer", "written_format"]


def record_kind(path: str) -> str:
    """The name of the format of the file `path`: its extension's, else its content's, else "text"."""
    return format_of(path).name


def output_kind(path: str, source: str) -> str:
    """The format an output `path` asks for: its extension's, or where it names none, `source`'s (the
    format of the file it is made from, written under the input's own name)."""
    named = format_named(path)
    return named.name if named is not None else source


def written_format(name: str, requested: str | None = None) -> str:
    """The format in which the amplified records of a file of format `name` are written: its own, or
    for a format read only (K-NET, COSMOS, ESM), `requested` (one of `TRACES_WRITTEN_AS`) or else the
    one its registry entry names (miniSEED)."""
    writes = RECORD_FORMATS[name].writes
    if writes == "own":
        return name
    return writes if requested is None else requested


def output_name(path: str, source: str, written: str) -> str:
    """The output name in a folder of a record file of format `source`: its own, with the extension of
    `written` added where that is another format (``TKY007.NS`` written as miniSEED gives
    ``TKY007.NS.mseed``)."""
    name = os.path.basename(path)
    return name if written == source else f"{name}{RECORD_FORMATS[written].extensions[0]}"


def trace_writer(trace_file: "TraceFile", written: str) -> "Callable[..., None]":
    """How a file's amplified traces are written in format `written`: by its own writer, or for a
    format read only, by `formats.written_as`'s.

    Raises
    ------
    RecordFileError
        Traces that the format cannot hold, naming the file.
    """
    if written == trace_file.format or (RECORD_FORMATS[trace_file.format].writes == written == "mseed"):
        return trace_file.write
    if written not in TRACES_WRITTEN_AS or RECORD_FORMATS[trace_file.format].writes == "own":
        raise ValueError(f"{trace_file.path}: {trace_file.format} records are written in their own format, not {written}")
    from siteamp.records.formats.written_as import traces_writer

    return traces_writer(trace_file.path, trace_file.traces, written)


def open_records(path: str, dt: float | None = None) -> "RecordFile | TraceFile":
    """Open a record file (see the module documentation for the formats).

    Parameters
    ----------
    path : str
        The file.
    dt : float, optional
        The sample interval for files that do not hold one (.npy); refused
        for files that do.

    Raises
    ------
    RecordFileError
        The file cannot be read, or is not a record file of its format.
    """
    if not os.path.exists(path):
        raise RecordFileError(path, "no such file")
    if os.path.isdir(path):
        raise RecordFileError(path, "is a directory")
    try:
        return format_of(path).open(path, dt)
    except OSError as error:
        raise RecordFileError(path, f"cannot be read: {error.strerror or error}") from None
