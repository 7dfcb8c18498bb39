"""Station tables of any length, read a chunk of stations at a time."""

import dataclasses
import os
from array import array
from collections.abc import Callable, Collection, Iterator, Sequence
from typing import TYPE_CHECKING

from siteamp.io import unique_names as _unique_names
from siteamp.io.table_rows import STANDARD_INPUT, StationFileError, TableRows, display_name, is_regular_file
from siteamp.io.unique_names import UniqueNames, Where

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

__all__ = ["MissingPga", "StationChunk", "StationStream"]


class MissingPga(StationFileError):
    """A station without a PGA where no default PGA was given."""


@dataclasses.dataclass(frozen=True)
class StationChunk:
    """Consecutive stations of a stream.

    Attributes
    ----------
    names : list of str
        Station names.
    vs30 : ndarray of float64, shape (k,)
        Vs30 of each station, m/s.
    pga : ndarray of float64, shape (k,)
        PGA of each station, g: the default where the table gives none (NaN
        when there is no default and the stream does not require one).
    own_pga : int
        How many of the stations give their own PGA.
    extras : list of tuple of str
        Each station's extra columns, in the order of
        `StationStream.extra_columns` ("" where its table lacks a column).
    tables : ndarray of int32, shape (k,)
        The index of each station's table in `StationStream.paths`.
    lines : ndarray of int64, shape (k,)
        The line of each station in its table.
    """

    names: list[str]
    vs30: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"
    own_pga: int
    extras: list[tuple[str, ...]]
    tables: "NDArray[np.int32]"
    lines: "NDArray[np.int64]"

    def __len__(self) -> int:
        return len(self.names)


class _Gathered:
    """The chunk being read; numbers go straight into 8-byte cells, not Python objects."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.vs30 = array("d")
        self.pga = array("d")
        self.own = 0
        self.extras: list[tuple[str, ...]] = []
        self.tables = array("i")
        self.lines = array("q")

    def __len__(self) -> int:
        return len(self.names)

    def appends(self) -> Callable[[str, float, float, tuple[str, ...], int, int], None]:
        """A function that adds one station."""
        names, vs30, pga, extras, tables, lines = (
            self.names.append, self.vs30.append, self.pga.append, self.extras.append, self.tables.append,
            self.lines.append,
        )

        def append(name: str, value: float, station_pga: float, cells: tuple[str, ...], table: int, line: int) -> None:
            names(name)
            vs30(value)
            pga(station_pga)
            extras(cells)
            tables(table)
            lines(line)

        return append

    def chunk(self) -> StationChunk:
        import numpy as np

        return StationChunk(
            self.names, np.frombuffer(self.vs30, dtype=np.float64), np.frombuffer(self.pga, dtype=np.float64),
            self.own, self.extras, np.frombuffer(self.tables, dtype=np.int32),
            np.frombuffer(self.lines, dtype=np.int64),
        )


class StationStream:
    """The stations of one or more tables, read a chunk at a time.

    Each table is read once, front to back, so pipes, named pipes and
    standard input (``"-"``) are read as files are. The first problem in
    reading order raises `StationFileError`, however far into the input it
    lies. Only the chunk being read is held, plus 8 bytes a station to check
    that names are unique across every table (see `UniqueNames`).

    Parameters
    ----------
    paths : sequence of str or path-like
        The station tables, read in order.
    station_column, vs30_column, pga_column : str, optional
        Header names to use in place of the recognised ones.
    default_pga : float, optional
        The PGA of stations whose table gives none.
    require_pga : bool, default True
        When there is no `default_pga`, a station without a PGA raises
        `MissingPga`; with False its PGA is NaN.
    bytes_read : callable, optional
        Called now and then with the number of bytes of the tables (as
        stored) read since the last call, for a progress bar.
    reserved_columns : collection of str, optional
        Names an extra column may not have (the output's own columns).

    Attributes
    ----------
    extra_columns : list of str
        The extra columns of the first table, which every chunk's `extras`
        follow; known once the first chunk is read.
    notes : list of str
        Remarks on the input that are not errors: the extra columns of later
        tables that the first table lacks, which are not carried.
    """

    def __init__(
        self,
        paths: Sequence[str | os.PathLike[str]],
        *,
        station_column: str | None = None,
        vs30_column: str | None = None,
        pga_column: str | None = None,
        default_pga: float | None = None,
        require_pga: bool = True,
        bytes_read: Callable[[int], object] | None = None,
        reserved_columns: Collection[str] = (),
    ) -> None:
        self.paths = [os.fspath(path) for path in paths]
        if self.paths.count(STANDARD_INPUT) > 1:
            raise ValueError("standard input ('-') can be read only once")
        self._overrides = {"station": station_column, "vs30": vs30_column, "pga": pga_column}
        self._default_pga = default_pga
        self._require_pga = require_pga
        self._bytes_read = bytes_read
        self._reserved = frozenset(reserved_columns)
        self.extra_columns: list[str] = []
        self.notes: list[str] = []

    def size(self) -> int | None:
        """The bytes of every table as stored, or None when one is not a regular file."""
        total = 0
        for path in self.paths:
            if not is_regular_file(path):
                return None
            total += os.stat(path).st_size
        return total

    def chunks(self, size: int | None) -> Iterator[StationChunk]:
        """The stations in chunks of `size` (the last may be shorter); None for one chunk of all."""
        if size is not None and size < 1:
            raise ValueError(f"size must be at least 1, not {size}")
        unique = UniqueNames(self.paths, self._names_with_hash)
        gathered = _Gathered()
        default = self._default_pga
        missing = float("nan")
        for table, path in enumerate(self.paths):
            note = unique.note

            def named(name: str, line: int, table: int = table) -> None:
                note(name, table, line)

            try:
                with TableRows(path, self._overrides, self._reserved) as rows:
                    reported = 0
                    stations = 0
                    layout: list[int | None] | None = None
                    appends = gathered.appends()
                    for row in rows.stations(named):
                        if layout is None:
                            layout = self._layout(table, rows.extra_columns or [])
                        if not stations & 1023 and self._bytes_read is not None:
                            position = rows.position()
                            if position > reported:
                                self._bytes_read(position - reported)
                                reported = position
                        stations += 1
                        pga = row.pga
                        if pga is not None:
                            gathered.own += 1
                        elif default is not None:
                            pga = default
                        elif self._require_pga:
                            raise MissingPga(path, row.line, f"station {row.name!r} has no PGA")
                        else:
                            pga = missing
                        extras = row.extras
                        if table and layout:
                            extras = tuple("" if at is None else extras[at] for at in layout)
                        appends(row.name, row.vs30, pga, extras, table, row.line)
                        if len(gathered.names) == size:
                            unique.check()
                            yield gathered.chunk()
                            gathered = _Gathered()
                            appends = gathered.appends()
                    if not stations:
                        raise StationFileError(path, None, "holds no stations")
                    if self._bytes_read is not None:
                        position = rows.size() or rows.position()
                        if position > reported:
                            self._bytes_read(position - reported)
            except StationFileError:
                unique.check()  # a duplicate read earlier is the first problem
                raise
        unique.check()
        if gathered.names:
            yield gathered.chunk()

    def _layout(self, table: int, columns: list[str]) -> list[int | None]:
        """Where each of the first table's extra columns stands among `columns` of a later table."""
        if table == 0:
            self.extra_columns = list(columns)
            return list(range(len(columns)))
        position = {name: index for index, name in enumerate(columns)}
        left_out = [name for name in columns if name not in set(self.extra_columns)]
        if left_out:
            listed = ", ".join(map(repr, left_out))
            self.notes.append(
                f"{display_name(self.paths[table])}: column{'s' if len(left_out) > 1 else ''} {listed} "
                f"not in {display_name(self.paths[0])} {'are' if len(left_out) > 1 else 'is'} not carried"
            )
        return [position.get(name) for name in self.extra_columns]

    def _names_with_hash(self, value: int, before: Where) -> dict[str, Where]:
        """Every name read before `before` (table, line) whose hash is `value`, with where it first appears."""
        found: dict[str, Where] = {}
        for table in range(before[0] + 1):
            def named(name: str, line: int, table: int = table) -> None:
                if (table, line) < before and _unique_names.name_hash(name) == value:
                    found.setdefault(name, (table, line))

            try:
                with TableRows(self.paths[table], self._overrides, self._reserved) as rows:
                    for row in rows.stations(named):
                        if (table, row.line) >= before:
                            break
            except StationFileError:
                pass  # past the names wanted: the first reading reports it
        return found
