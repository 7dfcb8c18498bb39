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

import csv
import dataclasses
import io
import math
import os
import re
from collections.abc import Callable, Iterator, Sequence

__all__ = ["StationFileError", "StationTable", "read_station_file", "read_station_files"]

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


def _read_text(path: str) -> str:
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except FileNotFoundError:
        raise StationFileError(path, None, "no such file") from None
    except IsADirectoryError:
        raise StationFileError(path, None, "is a directory, not a station file") from None
    except OSError as error:
        raise StationFileError(path, None, f"cannot be read: {error.strerror or error}") from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data[: error.start].count(b"\n") + 1
        byte = data[error.start]
        raise StationFileError(path, line, f"is not UTF-8 text (byte 0x{byte:02x})") from None


def _is_skipped(fields: Sequence[str]) -> bool:
    """Blank rows and comment rows (first field starting with '#')."""
    if not fields or all(not field.strip() for field in fields):
        return True
    return fields[0].lstrip().startswith("#")


def _csv_rows(path: str, text: str) -> Iterator[tuple[int, list[str]]]:
    reader = csv.reader(io.StringIO(text, newline=""), strict=True, skipinitialspace=True)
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


def _whitespace_rows(text: str) -> Iterator[tuple[int, list[str]]]:
    for number, content in enumerate(text.splitlines(), start=1):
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
    first = next((line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")), "")
    is_csv = path.lower().endswith(".csv") or "," in first
    rows = _csv_rows(path, text) if is_csv else _whitespace_rows(text)

    columns: _Columns | None = None
    has_header = False
    names: list[str] = []
    vs30: list[float] = []
    pga: list[float | None] = []
    sources: list[tuple[str, int]] = []
    seen: dict[str, int] = {}
    reported = 0
    for line, fields in rows:
        if lines_read is not None and line - reported >= 4096:
            lines_read(line - reported)
            reported = line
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
        if name in seen:
            raise StationFileError(path, line, f"station {name!r} is listed twice (also on line {seen[name]})")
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
        seen[name] = line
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
