"""The record formats: one module a format, and the registry of them all.

Each entry of `RECORD_FORMATS` holds a format's name, the extensions that
name it, how to recognise its content, its reader and what its reader gives,
how its amplified records are written, and its units. A file's format is
the one its extension names; a file whose extension names none is
recognised by its first bytes (a regular file only: a pipe cannot be read
twice), and is read as text where nothing else recognises it.

``.npz``, ``.npy`` and text files are read a block of stations at a time (a
`siteamp.records.formats.blocks.RecordFile`); SAC, miniSEED and AT2 files
whole, one trace per channel (a `siteamp.records.traces.TraceFile`), and so
are the networks' K-NET/KiK-net ASCII, COSMOS V2 and ESM ASCII files, which
have no writer: their amplified records are written as miniSEED, or in
another format named (`written_as`).
"""

import dataclasses
import importlib
import os
import stat
from collections.abc import Callable
from typing import TYPE_CHECKING

from siteamp.records.errors import RecordFileError

if TYPE_CHECKING:
    from siteamp.records.formats.blocks import RecordFile
    from siteamp.records.traces import TraceFile

__all__ = ["RECORD_FORMATS", "TRACES_WRITTEN_AS", "RecordFormat", "format_named", "format_of", "recognised"]

# How much of a file its format is recognised from.
HEAD_BYTES = 1024


@dataclasses.dataclass(frozen=True)
class RecordFormat:
    """One record format.

    Attributes
    ----------
    name : str
        Its name ("npz", "sac", ...), the `format` of what its reader gives.
    extensions : tuple of str
        The extensions that name it, lower case.
    recognise : callable
        ``recognise(head)``: True where the first bytes of a file are of
        this format.
    reader : str
        The function that opens a file of it, "module:function" within this
        subpackage, called as ``reader(path, dt)``; imported at first use,
        so that an optional library (pymseed) is needed only by its format.
    traces : bool
        True where the reader gives traces (a `TraceFile`), False where it
        gives blocks of stations (a `RecordFile`).
    writes : str
        How amplified records are written: "own" (in the format, with the
        input's headers), or the name of the format they are written in.
    units : str
        The records' units: "stated" (the file states them, else g), or the
        one unit the format holds.
    takes_traces : bool
        True where the records of a format read only may be written in it
        (``--format``, `siteamp.write_records`'s ``format=``), by
        `written_as.traces_writer`.
    """

    name: str
    extensions: tuple[str, ...]
    recognise: Callable[[bytes], bool]
    reader: str
    traces: bool
    writes: str = "own"
    units: str = "stated"
    takes_traces: bool = False

    def open(self, path: str, dt: float | None = None) -> "RecordFile | TraceFile":
        """Read `path` as a file of this format; `dt` is for formats that hold no sample interval.

        Raises
        ------
        RecordFileError
            The file is not one of this format, or `dt` is given for a format that holds its own.
        """
        module, function = self.reader.split(":")
        opener = getattr(importlib.import_module(f"siteamp.records.formats.{module}"), function)
        if not self.traces:
            return opener(path, dt)  # type: ignore[no-any-return]
        if dt is not None:
            raise RecordFileError(path, "a file of this format gives its own sample interval; --dt is for .npy files")
        return opener(path)  # type: ignore[no-any-return]


def _is_npz(head: bytes) -> bool:
    return head.startswith((b"PK\x03\x04", b"PK\x05\x06"))


def _is_npy(head: bytes) -> bool:
    return head.startswith(b"\x93NUMPY")


def _is_sac(head: bytes) -> bool:
    from siteamp.records.formats.sac import looks_like_sac

    return looks_like_sac(head)


def _is_mseed(head: bytes) -> bool:
    if head.startswith(b"MS\x03"):
        return True
    # miniSEED 2: a six-digit sequence number (or spaces), a quality code, a space or a NUL.
    return (len(head) >= 48 and all(c in b"0123456789 " for c in head[:6]) and head[6:7] in (b"D", b"R", b"Q", b"M")
            and head[7:8] in (b" ", b"\0"))


def _is_at2(head: bytes) -> bool:
    return head.lstrip()[:80].upper().startswith(b"PEER")


def _is_knet(head: bytes) -> bool:
    from siteamp.records.formats.knet import looks_like_knet

    return looks_like_knet(head)


def _is_cosmos(head: bytes) -> bool:
    from siteamp.records.formats.cosmos import looks_like_cosmos

    return looks_like_cosmos(head)


def _is_esm(head: bytes) -> bool:
    from siteamp.records.formats.esm import looks_like_esm

    return looks_like_esm(head)


def _is_text(head: bytes) -> bool:
    return True  # what nothing else recognises is read as text, whose reader says what is wrong


RECORD_FORMATS: dict[str, RecordFormat] = {
    form.name: form
    for form in (
        RecordFormat("npz", (".npz",), _is_npz, "npz:open_npz", traces=False, takes_traces=True),
        RecordFormat("npy", (".npy",), _is_npy, "npy:open_npy", traces=False, takes_traces=True),
        RecordFormat("sac", (".sac",), _is_sac, "sac:open_sac", traces=True, takes_traces=True),
        RecordFormat("mseed", (".mseed", ".miniseed", ".ms"), _is_mseed, "mseed:open_mseed", traces=True,
                     takes_traces=True),
        RecordFormat("at2", (".at2",), _is_at2, "at2:open_at2", traces=True, units="stated", takes_traces=True),
        # The networks' formats, read only: their amplified records are written as miniSEED.
        RecordFormat("knet", (".ns", ".ew", ".ud", ".ns1", ".ew1", ".ud1", ".ns2", ".ew2", ".ud2"), _is_knet,
                     "knet:open_knet", traces=True, writes="mseed"),
        RecordFormat("cosmos", (".v2",), _is_cosmos, "cosmos:open_cosmos", traces=True, writes="mseed"),
        RecordFormat("esm", (".asc",), _is_esm, "esm:open_esm", traces=True, writes="mseed"),
        RecordFormat("text", (".txt",), _is_text, "text:open_text_records", traces=False, takes_traces=True),
    )
}

# The formats in which the records of a format read only may be written.
TRACES_WRITTEN_AS = tuple(form.name for form in RECORD_FORMATS.values() if form.takes_traces)


def format_named(path: str) -> RecordFormat | None:
    """The format that the extension of `path` names, or None."""
    lower = path.lower()
    found = [form for form in RECORD_FORMATS.values() for extension in form.extensions if lower.endswith(extension)]
    return found[0] if found else None


def recognised(head: bytes) -> RecordFormat:
    """The format whose content `head` (a file's first bytes) is; text where no other's is."""
    for form in RECORD_FORMATS.values():
        if form.name != "text" and form.recognise(head):
            return form
    return RECORD_FORMATS["text"]


def format_of(path: str) -> RecordFormat:
    """The format of the file `path`: its extension's, else its content's (a regular file's), else text."""
    named = format_named(path)
    if named is not None:
        return named
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return RECORD_FORMATS["text"]
        with open(path, "rb") as stream:
            head = stream.read(HEAD_BYTES)
    except OSError:
        return RECORD_FORMATS["text"]  # the reader reports what is wrong with it
    return recognised(head)
