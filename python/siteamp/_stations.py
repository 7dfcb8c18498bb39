"""Station tables: CSV with a header, or whitespace-separated name and Vs30.

A CSV table (a file whose name ends in .csv, or whose first line holds a
comma) starts with a header that names its columns; the columns for the
station and its Vs30 are required, a PGA column is optional, and any other
columns are ignored. A whitespace-separated file has one station per line,
its name and its Vs30, optionally under a header line that names the columns
(then a line may leave out columns after its station and Vs30, such as PGA).
In both, blank lines and lines starting with '#' are skipped.

Every problem is reported as a `StationFileError` naming the file and line.
"""

import codecs
import csv
import dataclasses
import io
import itertools
import math
import mmap
import os
import re
import stat
from array import array
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, BinaryIO

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

__all__ = [
    "MissingPga",
    "StationChunk",
    "StationFileError",
    "StationStream",
    "StationTable",
    "read_station_file",
    "read_station_files",
]

# Header names recognised for each column, after normalisation (lower case,
# units in brackets dropped, spaces and dashes turned into underscores).
STATION_NAMES = ("station", "station_name", "station_id", "name", "stat", "sta", "site", "site_name", "id")
VS30_NAMES = ("vs30", "vs_30", "vs30_m/s", "vs30_mps", "vs30_ms")
PGA_NAMES = ("pga", "pga_g")

_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")


class StationFileError(ValueError):
    """A station file that cannot be read, with the file, the line and the problem."""

    def __init__(self, path: str, line: int | None, problem: str) -> None:
        self.path = path
        self.line = line
        self.problem = problem
        where = f"{path}, line {line}" if line is not None else path
        super().__init__(f"{where}: {problem}")

    def __reduce__(self) -> tuple[object, ...]:
        # The constructor's arguments, not the message, so that it unpickles.
        return type(self), (self.path, self.line, self.problem), self.__dict__


@dataclasses.dataclass(frozen=True)
class StationTable:
    """Stations read from one or more files, in file and line order.

    Attributes:
        names: station names.
        vs30: Vs30 of each station, m/s.
        pga: PGA of each station in g, or None where the file gives none.
        sources: (path, line) where each station was read.
    """

    names: tuple[str, ...]
    vs30: tuple[float, ...]
    pga: tuple[float | None, ...]
    sources: tuple[tuple[str, int], ...]

    def __len__(self) -> int:
        return len(self.names)


def normalise_column(name: str) -> str:
    """A header name in the form the recognised names are written in."""
    name = re.sub(r"[\(\[\{].*?[\)\]\}]", "", name)  # "Vs30 (m/s)" -> "Vs30 "
    name = name.strip().lower()
    return re.sub(r"[\s\-]+", "_", name)


def _parse_number(text: str) -> float | None:
    text = text.strip()
    if not _NUMBER.fullmatch(text):
        return None
    return float(text)


def _open(path: str) -> BinaryIO:
    try:
        return open(path, "rb")
    except FileNotFoundError:
        raise StationFileError(path, None, "no such file") from None
    except IsADirectoryError:
        raise StationFileError(path, None, "is a directory, not a station file") from None
    except OSError as error:
        raise StationFileError(path, None, f"cannot be read: {error.strerror or error}") from None


def _unreadable(path: str, error: OSError) -> StationFileError:
    return StationFileError(path, None, f"cannot be read: {error.strerror or error}")


def _read_text(path: str) -> str:
    with _open(path) as stream:
        try:
            data = stream.read()
        except OSError as error:
            raise _unreadable(path, error) from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data[: error.start].count(b"\n") + 1
        byte = data[error.start]
        raise StationFileError(path, line, f"is not UTF-8 text (byte 0x{byte:02x})") from None


class _DecodedLines:
    """The lines of an open file as text, one at a time, each with its b"\\n";
    `count` is the number of lines read so far.

    A UTF-8 sequence never holds the byte of "\\n", so decoding line by line
    finds the same text, and the same first bad byte, as decoding the whole
    file at once.
    """

    def __init__(self, path: str, stream: BinaryIO) -> None:
        self.path = path
        self.stream = stream
        self.count = 0

    def __iter__(self) -> Iterator[str]:
        while True:
            try:
                data = self.stream.readline()
            except OSError as error:
                raise _unreadable(self.path, error) from None
            if not data:
                return
            self.count += 1
            if self.count == 1 and data.startswith(codecs.BOM_UTF8):
                data = data[len(codecs.BOM_UTF8):]
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError as error:
                raise StationFileError(
                    self.path, self.count, f"is not UTF-8 text (byte 0x{data[error.start]:02x})"
                ) from None
            yield text


def _csv_lines(lines: Iterable[str]) -> Iterator[str]:
    """`lines` split where a CSV reader splits text: at "\\n", "\\r\\n" and a lone "\\r"."""
    for line in lines:
        carriage = line.find("\r")
        if carriage < 0 or (carriage == len(line) - 2 and line.endswith("\r\n")):
            yield line
        else:
            yield from io.StringIO(line, newline="")


def _first_content_line(lines: Iterable[str]) -> str:
    """The first line that is neither blank nor a comment, or ""."""
    return next((line for line in lines if line.strip() and not line.lstrip().startswith("#")), "")


def _is_skipped(fields: Sequence[str]) -> bool:
    """Blank rows and comment rows (first field starting with '#')."""
    if not fields or fields[0].lstrip().startswith("#"):
        return True
    for field in fields:
        if field.strip():
            return False
    return True


def _csv_rows(path: str, lines: Iterable[str]) -> Iterator[tuple[int, list[str]]]:
    reader = csv.reader(lines, strict=True, skipinitialspace=True)
    line = 1
    while True:
        try:
            fields = next(reader)
        except StopIteration:
            return
        except csv.Error as error:
            raise StationFileError(path, line, f"malformed CSV: {error}") from None
        yield line, fields
        line = reader.line_num + 1


def _whitespace_rows(lines: Iterable[str]) -> Iterator[tuple[int, list[str]]]:
    number = 0
    for line in lines:
        for content in line.splitlines():
            number += 1
            yield number, content.split()


@dataclasses.dataclass
class _Columns:
    station: int
    vs30: int
    pga: int | None
    count: int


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


def _listed(header: list[str]) -> str:
    return ", ".join(repr(field.strip()) for field in header)


def _header_columns(path: str, line: int, header: list[str], overrides: dict[str, str | None]) -> _Columns:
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
    return _Columns(station=station, vs30=vs30, pga=pga, count=len(header))


def _looks_like_header(fields: list[str]) -> bool:
    return any(normalise_column(field) in VS30_NAMES for field in fields)




def _stations(
    path: str,
    rows: Iterable[tuple[int, list[str]]],
    is_csv: bool,
    overrides: dict[str, str | None],
    named: Callable[[str, int], object],
) -> Iterator[tuple[int, str, float, float | None]]:
    """The stations of one file's rows as (line, name, Vs30, PGA or None), each checked.

    `named(name, line)` is called with every station's name as soon as it is
    read, before its numbers are checked: it checks names against each other.
    """
    columns: _Columns | None = None
    has_header = False
    for line, fields in rows:
        if _is_skipped(fields):
            continue
        if columns is None:
            if is_csv or _looks_like_header(fields) or any(overrides.values()):
                columns = _header_columns(path, line, fields, overrides)
                has_header = True
                continue
            columns = _Columns(station=0, vs30=1, pga=None, count=2)
        if not is_csv and has_header and max(columns.station, columns.vs30) < len(fields) < columns.count:
            # Whitespace cannot hold an empty field: trailing columns may be left out.
            fields = fields + [""] * (columns.count - len(fields))
        if len(fields) != columns.count:
            expected = "as in the header" if has_header else "(station name and Vs30)"
            raise StationFileError(
                path, line, f"expected {columns.count} fields {expected}, found {len(fields)}"
            )
        name = fields[columns.station].strip()
        if not name:
            raise StationFileError(path, line, "the station name is empty")
        named(name, line)
        value = _parse_number(fields[columns.vs30])
        if value is None:
            raise StationFileError(path, line, f"Vs30 {fields[columns.vs30].strip()!r} of station {name!r} is not a number")
        if not (math.isfinite(value) and value > 0):
            raise StationFileError(path, line, f"Vs30 of station {name!r} must be a positive number of m/s, not {value:g}")
        station_pga: float | None = None
        if columns.pga is not None and fields[columns.pga].strip():
            station_pga = _parse_number(fields[columns.pga])
            if station_pga is None:
                raise StationFileError(
                    path, line, f"PGA {fields[columns.pga].strip()!r} of station {name!r} is not a number"
                )
            if not (math.isfinite(station_pga) and station_pga >= 0):
                raise StationFileError(
                    path, line, f"PGA of station {name!r} must be zero or a positive number of g, not {station_pga:g}"
                )
        yield line, name, value, station_pga


def read_station_file(
    path: str | os.PathLike[str],
    *,
    station_column: str | None = None,
    vs30_column: str | None = None,
    pga_column: str | None = None,
    lines_read: Callable[[int], object] | None = None,
) -> StationTable:
    """Read one station file (see the module documentation for the formats).

    Args:
        path: the file.
        station_column, vs30_column, pga_column: header names to use in
            place of the recognised ones.
        lines_read: called now and then with the number of lines read since
            the last call (for a progress bar).

    Raises:
        StationFileError: the file cannot be read or holds a malformed line.
    """
    path = os.fspath(path)
    text = _read_text(path)
    total_lines = text.count("\n") + 1
    overrides = {"station": station_column, "vs30": vs30_column, "pga": pga_column}
    is_csv = path.lower().endswith(".csv") or "," in _first_content_line(text.splitlines())
    rows = _csv_rows(path, io.StringIO(text, newline="")) if is_csv else _whitespace_rows((text,))

    names: list[str] = []
    vs30: list[float] = []
    pga: list[float | None] = []
    sources: list[tuple[str, int]] = []
    seen: dict[str, int] = {}

    def named(name: str, line: int) -> None:
        if name in seen:
            raise StationFileError(path, line, f"station {name!r} is listed twice (also on line {seen[name]})")
        seen[name] = line

    reported = 0
    for line, name, value, station_pga in _stations(path, rows, is_csv, overrides, named):
        if lines_read is not None and line - reported >= 4096:
            lines_read(line - reported)
            reported = line
        names.append(name)
        vs30.append(value)
        pga.append(station_pga)
        sources.append((path, line))
    if lines_read is not None and total_lines > reported:
        lines_read(total_lines - reported)
    if not names:
        raise StationFileError(path, None, "holds no stations")
    return StationTable(tuple(names), tuple(vs30), tuple(pga), tuple(sources))


def read_station_files(
    paths: Sequence[str | os.PathLike[str]],
    *,
    station_column: str | None = None,
    vs30_column: str | None = None,
    pga_column: str | None = None,
    lines_read: Callable[[int], object] | None = None,
) -> StationTable:
    """Read several station files into one table; station names must be unique across them."""
    names: list[str] = []
    vs30: list[float] = []
    pga: list[float | None] = []
    sources: list[tuple[str, int]] = []
    seen: dict[str, tuple[str, int]] = {}
    for path in paths:
        table = read_station_file(
            path, station_column=station_column, vs30_column=vs30_column, pga_column=pga_column, lines_read=lines_read
        )
        for name, source in zip(table.names, table.sources):
            if name in seen:
                other_path, other_line = seen[name]
                raise StationFileError(
                    source[0], source[1], f"station {name!r} is listed twice (also in {other_path}, line {other_line})"
                )
            seen[name] = source
        names += table.names
        vs30 += table.vs30
        pga += table.pga
        sources += table.sources
    return StationTable(tuple(names), tuple(vs30), tuple(pga), tuple(sources))


# Streaming: station tables of any length, a chunk at a time.


class MissingPga(StationFileError):
    """A station without a PGA where no default PGA was given."""


@dataclasses.dataclass(frozen=True)
class StationChunk:
    """Consecutive stations of a stream.

    Attributes:
        names: station names.
        vs30: (k,) Vs30 of each station, m/s.
        pga: (k,) PGA of each station in g, the default where the table gives none.
        own_pga: how many of the stations give their own PGA.
    """

    names: list[str]
    vs30: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"
    own_pga: int

    def __len__(self) -> int:
        return len(self.names)


class _SortedRuns:
    """A set of 64-bit integers, 8 bytes a member, as sorted runs in one buffer.

    A new batch of members is sorted onto the end of the buffer as a run of
    its own; then the last runs are merged (sorted in place) for as long as
    the one before is no longer than them together. So there are O(log n)
    runs, a look-up is a binary search in each, and every member takes part
    in O(log n) merges. Sorting in place needs no second copy of the
    members, and the buffer is anonymous memory that grows by remapping
    (without copying) where the platform can, so the memory held is the
    members' 8 bytes each, with no peaks while merging or growing.
    """

    _INITIAL = 1 << 17  # members

    def __init__(self) -> None:
        self._size = 0
        self._starts: list[int] = []  # where each run begins; the last one ends at _size
        self._memory = self._allocate(self._INITIAL)

    @staticmethod
    def _allocate(members: int) -> "mmap.mmap | bytearray":
        try:
            return mmap.mmap(-1, members * 8, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        except (AttributeError, OSError, ValueError):
            return bytearray(members * 8)

    def _view(self) -> "NDArray[np.int64]":
        import numpy as np

        return np.frombuffer(self._memory, dtype=np.int64)

    def _reserve(self, members: int) -> None:
        capacity = len(self._memory) // 8
        if members <= capacity:
            return
        while capacity < members:
            capacity *= 2
        if isinstance(self._memory, mmap.mmap):
            try:
                self._memory.resize(capacity * 8)
                return
            except (BufferError, OSError, SystemError, ValueError):
                pass  # copied below
        grown = self._allocate(capacity)
        memoryview(grown)[: self._size * 8] = memoryview(self._memory)[: self._size * 8]
        if isinstance(self._memory, mmap.mmap):
            self._memory.close()
        self._memory = grown

    def contains(self, values: "NDArray[np.int64]") -> "NDArray[np.bool_]":
        import numpy as np

        found = np.zeros(values.shape, dtype=bool)
        members = self._view()
        for start, stop in zip(self._starts, [*self._starts[1:], self._size]):
            run = members[start:stop]
            at = np.minimum(np.searchsorted(run, values), run.size - 1)
            found |= run[at] == values
        return found

    def add(self, values: "NDArray[np.int64]") -> None:
        if values.size == 0:
            return
        self._reserve(self._size + values.size)
        members = self._view()
        start = self._size
        members[start:start + values.size] = values
        self._size += values.size
        while self._starts and start - self._starts[-1] <= self._size - start:
            start = self._starts.pop()
        members[start:self._size].sort()
        self._starts.append(start)


class _UniqueNames:
    """Checks that no station name of a stream repeats an earlier one.

    Where every input is a regular file only a 64-bit hash of each name is
    kept (8 bytes a station, in `_SortedRuns`); a name whose hash was seen
    before is confirmed by reading the inputs again up to it, so a duplicate
    is reported exactly, with the line of its first appearance, and names
    whose hashes merely collide pass. Inputs that cannot be read twice (pipes)
    keep the names themselves.
    """

    def __init__(self, stream: "StationStream") -> None:
        self._stream = stream
        self._hashed = all(_is_regular_file(path) for path in stream.paths)
        self._seen: dict[str, tuple[int, int]] = {}
        self._hashes = _SortedRuns()
        # Hashes confirmed by reading again: every name with that hash seen so far.
        self._confirmed: dict[int, dict[str, tuple[int, int]]] = {}
        # The names noted since the last check, with the file and line of each.
        self._names: list[str] = []
        self._files = array("q")
        self._lines = array("q")

    def note(self, name: str, file: int, line: int) -> None:
        """A name just read; checked at the next `check`."""
        if self._hashed:
            self._names.append(name)
            self._files.append(file)
            self._lines.append(line)
            return
        first = self._seen.get(name)
        if first is not None:
            raise self._stream._duplicate(name, (file, line), first)
        self._seen[name] = (file, line)

    def check(self) -> None:
        """Check the names noted since the last check; raise on the first duplicate."""
        if not self._names:
            return
        import numpy as np

        names, files, lines = self._names, self._files, self._lines
        self._names, self._files, self._lines = [], array("q"), array("q")
        hashes = np.fromiter(map(hash, names), dtype=np.int64, count=len(names))
        suspect = self._hashes.contains(hashes)
        order = np.argsort(hashes, kind="stable")
        ordered = hashes[order]
        suspect[order[1:][ordered[1:] == ordered[:-1]]] = True  # later ones of equal hashes
        for index in np.flatnonzero(suspect).tolist():
            self._confirm(names[index], int(hashes[index]), (files[index], lines[index]))
        self._hashes.add(hashes)

    def _confirm(self, name: str, value: int, where: tuple[int, int]) -> None:
        same_hash = self._confirmed.get(value)
        if same_hash is None:
            same_hash = self._stream._names_with_hash(value, before=where)
            self._confirmed[value] = same_hash
        first = same_hash.get(name)
        if first is not None:
            raise self._stream._duplicate(name, where, first)
        same_hash[name] = where


def _is_regular_file(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


class StationStream:
    """The stations of one or more tables, read a chunk at a time.

    What is checked and reported is what `read_station_files` checks and
    reports, file by file and line by line: the first problem in reading
    order raises `StationFileError`, however far into the input it lies.
    Only the chunk being read is held, plus 8 bytes a station to check that
    names are unique (see `_UniqueNames`).

    Args:
        paths: the station tables, read in order.
        station_column, vs30_column, pga_column: header names to use in
            place of the recognised ones.
        default_pga: the PGA of stations whose table gives none; when None,
            such a station raises `MissingPga`.
        lines_read: called now and then with the number of lines read since
            the last call (for a progress bar).
    """

    def __init__(
        self,
        paths: Sequence[str | os.PathLike[str]],
        *,
        station_column: str | None = None,
        vs30_column: str | None = None,
        pga_column: str | None = None,
        default_pga: float | None = None,
        lines_read: Callable[[int], object] | None = None,
    ) -> None:
        self.paths = [os.fspath(path) for path in paths]
        self._overrides = {"station": station_column, "vs30": vs30_column, "pga": pga_column}
        self._default_pga = default_pga
        self._lines_read = lines_read

    def _file_stations(
        self, file: int, named: Callable[[str, int], object], finished: Callable[[int], object] | None = None
    ) -> Iterator[tuple[int, str, float, float | None]]:
        """The stations of one file; `finished`, if given, is called with its number of lines at its end."""
        path = self.paths[file]
        with _open(path) as stream:
            decoded = _DecodedLines(path, stream)
            lines = iter(decoded)
            # The dialect is known from the name, or else from the first line that is not blank or a
            # comment: the lines up to it are kept and read again (the file is opened once, so a
            # pipe works too).
            leading: list[str] = []
            is_csv = path.lower().endswith(".csv")
            if not is_csv:
                for line in lines:
                    leading.append(line)
                    first = _first_content_line(line.splitlines())
                    if first:
                        is_csv = "," in first
                        break
            text = itertools.chain(leading, lines)
            rows = _csv_rows(path, _csv_lines(text)) if is_csv else _whitespace_rows(text)
            yield from _stations(path, rows, is_csv, self._overrides, named)
            if finished is not None:
                finished(decoded.count)

    def chunks(self, size: int) -> Iterator[StationChunk]:
        """The stations in chunks of `size` (the last one may be shorter)."""
        import numpy as np

        if size < 1:
            raise ValueError(f"size must be at least 1, not {size}")
        unique = _UniqueNames(self)
        # The chunk being read; numbers go straight into 8-byte doubles, not float objects.
        names: list[str] = []
        vs30 = array("d")
        pga = array("d")
        own = 0

        def chunk() -> StationChunk:
            return StationChunk(
                names, np.frombuffer(vs30, dtype=np.float64), np.frombuffer(pga, dtype=np.float64), own
            )

        for file, path in enumerate(self.paths):
            stations = 0
            reported = 0

            def named(name: str, line: int, file: int = file) -> None:
                unique.note(name, file, line)

            def finished(lines: int) -> None:
                if self._lines_read is not None and lines > reported:
                    self._lines_read(lines - reported)

            try:
                for line, name, value, station_pga in self._file_stations(file, named, finished):
                    if self._lines_read is not None and line - reported >= 4096:
                        self._lines_read(line - reported)
                        reported = line
                    if station_pga is not None:
                        own += 1
                    elif self._default_pga is None:
                        raise MissingPga(path, line, f"station {name!r} has no PGA")
                    else:
                        station_pga = self._default_pga
                    names.append(name)
                    vs30.append(value)
                    pga.append(station_pga)
                    stations += 1
                    if len(names) == size:
                        unique.check()
                        yield chunk()
                        names, vs30, pga, own = [], array("d"), array("d"), 0
                if not stations:
                    raise StationFileError(path, None, "holds no stations")
            except StationFileError:
                unique.check()  # a duplicate read earlier is the first problem
                raise
        unique.check()
        if names:
            yield chunk()

    def _names_with_hash(self, value: int, before: tuple[int, int]) -> dict[str, tuple[int, int]]:
        """Every name read before `before` (file, line) whose hash is `value`, with where it first appears."""
        found: dict[str, tuple[int, int]] = {}
        for file in range(before[0] + 1):
            def named(name: str, line: int, file: int = file) -> None:
                if (file, line) < before and hash(name) == value:
                    found.setdefault(name, (file, line))

            try:
                for line, *_ in self._file_stations(file, named):
                    if (file, line) >= before:
                        break
            except StationFileError:
                pass  # past the names wanted: the first reading reports it
        return found

    def _duplicate(self, name: str, where: tuple[int, int], first: tuple[int, int]) -> StationFileError:
        path = self.paths[where[0]]
        if first[0] == where[0]:
            return StationFileError(path, where[1], f"station {name!r} is listed twice (also on line {first[1]})")
        return StationFileError(
            path, where[1], f"station {name!r} is listed twice (also in {self.paths[first[0]]}, line {first[1]})"
        )
