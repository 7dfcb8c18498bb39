"""Rows of one station table: opening it, its dialect, its header and its cells.

A CSV table (a file whose name ends in .csv, or whose first line that is not
blank or a comment holds a comma) starts with a header that names its
columns; the columns for the station and its Vs30 are required, a PGA column
is optional, and any other columns (coordinates, say) are extra columns,
carried along as text. A whitespace-separated table has one station per
line, its name and its Vs30, optionally under a header line that names the
columns (then a line may leave out columns after its station and Vs30, such
as PGA). In both, blank lines and lines starting with '#' are skipped.

A table is read once, front to back, so pipes and standard input ("-") work
as files do; gzip, bzip2 and xz tables are recognised by their first bytes
and read through. Every problem is raised as a `StationFileError` that names
the table, the line and the problem.
"""

import bz2
import codecs
import csv
import dataclasses
import gzip
import io
import itertools
import lzma
import math
import os
import re
import stat
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, BinaryIO

from siteamp.core.input_files import InputFileError
from siteamp.core.numbers import NUMBER, NumberError, read_number
from siteamp.core.waiting_reads import open_binary, waiting_if_not_a_file
from siteamp.factors.column_units import Conversion, conversion, convert
from siteamp.factors.columns import PGA_NAMES, STATION_NAMES, VS30_NAMES, normalise_column

__all__ = [
    "STANDARD_INPUT",
    "StationFileError",
    "display_name",
    "StationRow",
    "TableRows",
    "is_regular_file",
]

# The path that means standard input, and how messages name it.
STANDARD_INPUT = "-"
_STANDARD_INPUT_NAME = "standard input"


# The longest line a table may hold, in bytes: a station's line is short, and a
# file without line ends (or not a table at all) is refused once this much of
# it is read, rather than gathered whole.
LONGEST_LINE = 1 << 20

# Separators that some tables use in place of commas or whitespace.
_OTHER_SEPARATORS = {";": "semicolons", "\t": "tabs", "|": "vertical bars", ":": "colons"}

# The first bytes of compressed tables, and how each is opened.
_COMPRESSED: tuple[tuple[bytes, str, Callable[[BinaryIO], BinaryIO]], ...] = (
    (b"\x1f\x8b", "gzip", lambda raw: gzip.GzipFile(fileobj=raw, mode="rb")),  # type: ignore[arg-type]
    (b"BZh", "bzip2", lambda raw: bz2.BZ2File(raw, mode="rb")),  # type: ignore[arg-type]
    (b"\xfd7zXZ\x00", "xz", lambda raw: lzma.LZMAFile(raw, mode="rb")),  # type: ignore[arg-type]
)
_COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz")


class StationFileError(InputFileError):
    """A station table that cannot be read.

    Parameters
    ----------
    path : str
        The table, as given (``"-"`` is standard input).
    line : int or None
        The line of the problem, counted from 1, or None for the whole table.
    problem : str
        What is wrong.
    column : int or None
        The column (the field of the line, counted from 1) of the problem, or
        None for the whole line.
    """

    def __init__(self, path: str, line: int | None, problem: str, column: int | None = None) -> None:
        super().__init__(path, problem, line, column, shown=display_name(path))

    def __reduce__(self) -> tuple[object, ...]:
        # The constructor's arguments, and the attributes added since (notes).
        return type(self), (self.path, self.line, self.problem, self.column), self.__dict__


@dataclasses.dataclass(frozen=True, slots=True)
class StationRow:
    """One station as a table gives it, checked.

    Attributes
    ----------
    line : int
        Its line in the table, counted from 1.
    name : str
        The station's name.
    vs30 : float
        Its Vs30, m/s: finite and positive.
    pga : float or None
        Its PGA, g (finite and not negative), or None where the table gives none.
    extras : tuple of str
        The text of its extra columns, in the order of `TableRows.extra_columns`.
    """

    line: int
    name: str
    vs30: float
    pga: float | None
    extras: tuple[str, ...]


def display_name(path: str) -> str:
    """How messages name a table: its path, or "standard input" for "-"."""
    return _STANDARD_INPUT_NAME if path == STANDARD_INPUT else path


def is_regular_file(path: str) -> bool:
    """True when `path` is a regular file, which can be read again."""
    if path == STANDARD_INPUT:
        return False
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _unreadable(path: str, error: OSError) -> StationFileError:
    return StationFileError(path, None, f"cannot be read: {error.strerror or error}")


def _open_raw(path: str) -> BinaryIO:
    if path == STANDARD_INPUT:
        return waiting_if_not_a_file(open(sys.stdin.fileno(), "rb", closefd=False))
    try:
        return open_binary(path)
    except FileNotFoundError:
        raise StationFileError(path, None, "no such file") from None
    except IsADirectoryError:
        raise StationFileError(path, None, "is a directory, not a station file") from None
    except OSError as error:
        raise _unreadable(path, error) from None


class _DecodedBlocks:
    """The text of an open table, as blocks of whole lines (each ends with "\n", but the last).

    A block is what the stream has ready, up to 64 KiB, cut after its last
    "\n"; so a slow pipe is read as it comes. A UTF-8 sequence never holds
    the byte of "\n", so decoding block by block finds the same text, and
    the same first bad byte, as decoding the whole table at once.
    `count` is the number of lines read so far.
    """

    _BLOCK = 1 << 16

    def __init__(self, path: str, stream: BinaryIO, compression: str | None) -> None:
        self.path = path
        self.stream = stream
        self.compression = compression
        self.count = 0

    def _read(self) -> bytes:
        try:
            return self.stream.read1(self._BLOCK)  # type: ignore[attr-defined]
        except OSError as error:  # also gzip's BadGzipFile
            raise self._broken(error) from None
        except (EOFError, lzma.LZMAError) as error:  # a truncated or damaged compressed stream
            raise self._broken(error) from None

    def __iter__(self) -> Iterator[str]:
        pending = bytearray()  # the start of a line whose end has not come yet
        first = True
        while True:
            data = self._read()
            if not data:
                if pending:
                    yield self._decoded(bytes(pending), first)
                    self.count += 1
                return
            # The last line end, "\n" or else a lone "\r" (not the last byte: a "\n" may follow it).
            end = data.rfind(b"\n") + 1 or data.rfind(b"\r", 0, len(data) - 1) + 1
            if not end:
                pending += data
                if len(pending) > LONGEST_LINE:
                    raise StationFileError(
                        self.path, self.count + 1,
                        f"the line is longer than {LONGEST_LINE >> 20} MiB with no end, far longer than a station's "
                        "line; is this a station table?",
                    )
                continue
            block = bytes(pending) + data[:end] if pending else data[:end]
            pending = bytearray(data[end:])
            text = self._decoded(block, first)
            first = False
            self.count += block.count(b"\n")
            yield text

    def _decoded(self, block: bytes, first: bool) -> str:
        if first and block.startswith(codecs.BOM_UTF8):
            block = block[len(codecs.BOM_UTF8):]
        try:
            return block.decode("utf-8")
        except UnicodeDecodeError as error:
            line = self.count + block.count(b"\n", 0, error.start) + 1
            raise StationFileError(self.path, line, f"is not UTF-8 text (byte 0x{block[error.start]:02x})") from None

    def _broken(self, error: BaseException) -> StationFileError:
        if self.compression is not None:
            return StationFileError(
                self.path, self.count + 1, f"is a damaged or truncated {self.compression} file ({error})"
            )
        return _unreadable(self.path, error) if isinstance(error, OSError) else StationFileError(
            self.path, self.count + 1, str(error)
        )


def _first_content_line(lines: Iterable[str]) -> str:
    """The first line that is neither blank nor a comment, or ""."""
    return next((line for line in lines if line.strip() and not _is_comment(line)), "")


def _is_comment(line: str) -> bool:
    """A comment: a line of the file (not a field) whose first character that is not blank is '#'."""
    return line.lstrip().startswith("#")


def _is_skipped(fields: Sequence[str]) -> bool:
    """Blank rows (comments are left out as lines, before they are split into fields)."""
    for field in fields:
        if field.strip():
            return False
    return True


class _RecordLines:
    """The lines of a CSV table for its reader, less the comment lines between records.

    A comment is known by the raw line, before the CSV reader unquotes it: so
    a quoted name starting with '#' (``"#1",300``, as the command's own CSV
    writes such a name) is a station, and a line inside a quoted field that
    spans lines is part of that field, whatever it starts with. A line is
    between records when the reader has taken no line since `base`, its line
    count when the record was asked for. `skipped` counts the comment lines
    left out; blocks without a '#' are passed on whole.
    """

    def __init__(self, blocks: Iterable[str]) -> None:
        self._blocks = blocks
        self.reader: Any = None
        self.base = 0
        self.skipped = 0

    def lines(self) -> Iterator[str]:
        for block in self._blocks:
            if "#" not in block:
                yield from io.StringIO(block, newline="")
                continue
            for line in io.StringIO(block, newline=""):
                if self.reader.line_num == self.base and _is_comment(line):
                    self.skipped += 1
                    continue
                yield line


def _csv_rows(path: str, blocks: Iterable[str]) -> Iterator[tuple[int, list[str]]]:
    """The records of a CSV table, each with the line it starts on."""
    feed = _RecordLines(blocks)
    reader = feed.reader = csv.reader(feed.lines(), strict=True, skipinitialspace=True)
    while True:
        feed.base = reader.line_num
        try:
            fields = next(reader)
        except StopIteration:
            return
        except csv.Error as error:
            raise StationFileError(path, feed.base + feed.skipped + 1, f"malformed CSV: {error}") from None
        yield feed.base + feed.skipped + 1, fields  # the comments left out came before it


def _whitespace_rows(blocks: Iterable[str]) -> Iterator[tuple[int, list[str]]]:
    number = 0
    for block in blocks:
        for content in block.splitlines():
            number += 1
            if not _is_comment(content):
                yield number, content.split()


@dataclasses.dataclass
class _Columns:
    station: int
    vs30: int
    pga: int | None
    count: int
    extras: list[int]
    vs30_unit: Conversion = (1.0, 1.0)  # to m/s, as the header's unit says
    pga_unit: Conversion = (1.0, 1.0)  # to g


def _in_own_units(rows: "TableRows", stations: Iterator[StationRow]) -> Iterator[StationRow]:
    """The stations with Vs30 in m/s and PGA in g, as the header's units say (known once it is read)."""
    for row in stations:
        vs30_unit, pga_unit = rows.conversions
        if vs30_unit == (1.0, 1.0) and pga_unit == (1.0, 1.0):
            yield row
            continue
        pga = None if row.pga is None else convert(row.pga, pga_unit)
        yield dataclasses.replace(row, vs30=convert(row.vs30, vs30_unit), pga=pga)


def _listed(header: Sequence[str]) -> str:
    return ", ".join(repr(field.strip()) for field in header)


def _find_column(
    path: str, line: int, header: list[str], wanted: str | None, names: tuple[str, ...], what: str, option: str
) -> int | None:
    normalised = [normalise_column(field) for field in header]
    candidates = (normalise_column(wanted),) if wanted is not None else names
    for candidate in candidates:
        hits = [index for index, field in enumerate(normalised) if field == candidate]
        if len(hits) > 1:
            columns = " and ".join(str(hit + 1) for hit in hits)
            raise StationFileError(path, line, f"the header names the {what} column twice (columns {columns})")
        if hits:
            return hits[0]
    if wanted is not None:
        raise StationFileError(
            path, line, f"the header has no column {wanted!r} (given by {option}); it has {_listed(header)}"
        )
    return None


def _other_separator(fields: list[str]) -> str | None:
    """The separator a one-field header row is split by instead, if any."""
    if len(fields) != 1:
        return None
    for separator in _OTHER_SEPARATORS:
        if len(fields[0].split(separator)) > 1:
            return separator
    return None


def _header_columns(path: str, line: int, header: list[str], overrides: dict[str, str | None]) -> _Columns:
    separator = _other_separator(header)
    if separator is not None:
        raise StationFileError(
            path, line,
            f"the header {header[0].strip()!r} is separated by {_OTHER_SEPARATORS[separator]} ({separator!r}); "
            "station tables are separated by commas or by whitespace",
        )
    station = _find_column(path, line, header, overrides["station"], STATION_NAMES, "station", "--station-column")
    if station is None:
        raise StationFileError(
            path,
            line,
            f"the header has no station column (one of: station, name, site, id); it has {_listed(header)}",
        )
    vs30 = _find_column(path, line, header, overrides["vs30"], VS30_NAMES, "Vs30", "--vs30-column")
    if vs30 is None:
        raise StationFileError(path, line, f"the header has no Vs30 column (vs30); it has {_listed(header)}")
    pga = _find_column(path, line, header, overrides["pga"], PGA_NAMES, "PGA", "--pga-column")
    if len({station, vs30, pga} - {None}) < (3 if pga is not None else 2):
        raise StationFileError(path, line, "the station, Vs30 and PGA columns must be different columns")
    extras = [index for index in range(len(header)) if index not in (station, vs30, pga)]
    try:
        vs30_unit = conversion(header[vs30], normalise_column(header[vs30]), "vs30")
        pga_unit = conversion(header[pga], normalise_column(header[pga]), "pga") if pga is not None else (1.0, 1.0)
    except ValueError as error:
        raise StationFileError(path, line, str(error)) from None
    return _Columns(station=station, vs30=vs30, pga=pga, count=len(header), extras=extras,
                    vs30_unit=vs30_unit, pga_unit=pga_unit)


def _extra_names(path: str, line: int, header: list[str], extras: list[int], reserved: frozenset[str]) -> list[str]:
    """The names of the extra columns, each checked: it has one, no other column has it, and it is
    not among `reserved`, the names the output gives its own columns."""
    names: list[str] = []
    first: dict[str, int] = {}
    for index in extras:
        name = header[index].strip()
        if not name:
            raise StationFileError(
                path, line, "the header gives this column no name; every column needs one (or leave the column out)",
                index + 1,
            )
        if name in first:
            raise StationFileError(
                path, line, f"the header names two columns {name!r} (columns {first[name] + 1} and {index + 1})",
                index + 1,
            )
        if name in reserved:
            raise StationFileError(
                path, line, f"the extra column {name!r} has the name of one of the output's own columns; rename it",
                index + 1,
            )
        first[name] = index
        names.append(name)
    return names


def _looks_like_header(fields: list[str]) -> bool:
    if any(normalise_column(field) in VS30_NAMES for field in fields):
        return True
    separator = _other_separator(fields)
    return separator is not None and any(
        normalise_column(field) in VS30_NAMES for field in fields[0].split(separator)
    )


def _number(path: str, line: int, column: int, what: str, name: str, text: str) -> float:
    """The value of a cell (in `column`, counted from 0), or an error that says what is wrong with it."""
    try:
        return read_number(text)
    except NumberError as error:
        shown = f"{what} {text.strip()!r}" if error.quoted else what
        raise StationFileError(path, line, f"{shown} of station {name!r} {error}", column + 1) from None


def _is_csv_name(path: str) -> bool:
    name = path.lower()
    for suffix in _COMPRESSED_SUFFIXES:
        name = name.removesuffix(suffix)
    return name.endswith(".csv")


class TableRows:
    """The stations of one table, read once from its first line to its last.

    Parameters
    ----------
    path : str
        The table; ``"-"`` is standard input.
    overrides : dict
        Header names to use in place of the recognised ones, under the keys
        ``"station"``, ``"vs30"`` and ``"pga"`` (None to recognise them).
    reserved_columns : set of str, optional
        Names an extra column may not have: those of the output's own columns.

    Attributes
    ----------
    extra_columns : list of str or None
        The header names of the extra columns, known once the header is read
        (None before that; empty for a table without a header).
    lines : int
        Lines read so far.
    """

    def __init__(
        self, path: str, overrides: dict[str, str | None], reserved_columns: frozenset[str] = frozenset()
    ) -> None:
        self.path = path
        self._overrides = overrides
        self._reserved = reserved_columns
        self.extra_columns: list[str] | None = None
        # How the Vs30 and PGA columns become m/s and g, as the header's units say.
        self.conversions: tuple[Conversion, Conversion] = ((1.0, 1.0), (1.0, 1.0))
        self.lines = 0
        self._raw: BinaryIO | None = None
        self._decoded: _DecodedBlocks | None = None

    def size(self) -> int | None:
        """The size of the table in bytes as stored, or None when it is not a regular file."""
        if self._raw is None:
            return None
        try:
            status = os.fstat(self._raw.fileno())
        except OSError:
            return None
        return status.st_size if stat.S_ISREG(status.st_mode) else None

    def position(self) -> int:
        """Bytes of the table as stored read so far (0 where that cannot be told)."""
        try:
            return self._raw.tell() if self._raw is not None else 0
        except (OSError, ValueError):
            return 0

    def __enter__(self) -> "TableRows":
        raw = _open_raw(self.path)
        try:
            stream, compression = self._uncompressed(raw)
        except BaseException:
            raw.close()
            raise
        self._raw = raw
        self._stream = stream
        self._decoded = _DecodedBlocks(self.path, stream, compression)
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._raw is not None:
            if self._stream is not self._raw:
                self._stream.close()
            self._raw.close()
            self._raw = None

    def _uncompressed(self, raw: BinaryIO) -> tuple[BinaryIO, str | None]:
        buffered = raw if isinstance(raw, io.BufferedReader) else io.BufferedReader(raw)  # type: ignore[arg-type]
        try:
            start = buffered.peek(8)[:8]
        except OSError as error:
            raise _unreadable(self.path, error) from None
        for magic, kind, opener in _COMPRESSED:
            if start.startswith(magic):
                return opener(buffered), kind
        return buffered, None

    def stations(self, named: Callable[[str, int], object]) -> Iterator[StationRow]:
        """The stations of the table, each checked, in line order.

        `named(name, line)` is called with every station's name as soon as it
        is read, before its numbers are checked: it checks names against each
        other, so that a repeated name is the first problem of its line.
        """
        if self._decoded is None:
            raise RuntimeError("TableRows.stations needs the table open (use it in a with block)")
        decoded = self._decoded
        blocks = iter(decoded)
        # The dialect is known from the name, or else from the first line that is not blank or a
        # comment: the text up to it is kept and read again from memory (the table is read once,
        # so a pipe works too).
        leading: list[str] = []
        is_csv = _is_csv_name(self.path)
        if not is_csv:
            for block in blocks:
                leading.append(block)
                first = _first_content_line(block.splitlines())
                if first:
                    is_csv = "," in first
                    break
        text = itertools.chain(leading, blocks)
        rows = _csv_rows(self.path, text) if is_csv else _whitespace_rows(text)
        yield from _in_own_units(self, self._checked(rows, is_csv, named))
        self.lines = decoded.count

    def _checked(
        self, rows: Iterable[tuple[int, list[str]]], is_csv: bool, named: Callable[[str, int], object]
    ) -> Iterator[StationRow]:
        path, overrides = self.path, self._overrides
        rows = iter(rows)
        columns: _Columns | None = None
        has_header = False
        first: tuple[int, list[str]] | None = None
        for line, fields in rows:  # up to the header, or the first station of a table without one
            if _is_skipped(fields):
                continue
            if is_csv or _looks_like_header(fields) or any(overrides.values()):
                columns = _header_columns(path, line, fields, overrides)
                self.extra_columns = _extra_names(path, line, fields, columns.extras, self._reserved)
                self.conversions = (columns.vs30_unit, columns.pga_unit)
                has_header = True
            else:
                columns = _Columns(station=0, vs30=1, pga=None, count=2, extras=[])
                self.extra_columns = []
                first = (line, fields)
            break
        if columns is None:
            return
        station_at, vs30_at, pga_at, count, extras_at = (
            columns.station, columns.vs30, columns.pga, columns.count, columns.extras
        )
        shortest = max(station_at, vs30_at) + 1
        pad = not is_csv and has_header
        number = NUMBER.fullmatch
        infinity = math.inf
        for line, fields in itertools.chain([first] if first is not None else [], rows):
            head = fields[0] if fields else ""
            if (not head or head[0].isspace()) and _is_skipped(fields):
                continue
            if len(fields) != count:
                if pad and shortest <= len(fields) < count:
                    # Whitespace cannot hold an empty field: trailing columns may be left out.
                    fields = fields + [""] * (count - len(fields))
                else:
                    raise self._wrong_count(line, fields, count, has_header)
            name = fields[station_at].strip()
            if not name:
                raise StationFileError(path, line, "the station name is empty")
            named(name, line)
            cell = fields[vs30_at].strip()
            vs30 = float(cell) if number(cell) else infinity
            if not 0 < vs30 < infinity:
                vs30 = _number(path, line, vs30_at, "Vs30", name, cell)
                raise StationFileError(
                    path, line, f"Vs30 of station {name!r} must be a positive number of m/s, not {vs30:g}", vs30_at + 1
                )
            pga: float | None = None
            if pga_at is not None:
                cell = fields[pga_at].strip()
                if cell:
                    pga = float(cell) if number(cell) else infinity
                    if not 0 <= pga < infinity:
                        pga = _number(path, line, pga_at, "PGA", name, cell)
                        raise StationFileError(
                            path, line, f"PGA of station {name!r} must be zero or a positive number of g, not {pga:g}",
                            pga_at + 1,
                        )
            yield StationRow(line, name, vs30, pga, tuple([fields[index].strip() for index in extras_at]) if extras_at else ())

    def _wrong_count(self, line: int, fields: list[str], count: int, has_header: bool) -> StationFileError:
        expected = "as in the header" if has_header else "(station name and Vs30)"
        separator = _other_separator(fields) if not has_header else None
        hint = (
            f"; the line is separated by {_OTHER_SEPARATORS[separator]} ({separator!r}), "
            "and station tables are separated by commas or by whitespace"
            if separator is not None else ""
        )
        return StationFileError(self.path, line, f"expected {count} fields {expected}, found {len(fields)}{hint}")
