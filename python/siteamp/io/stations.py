"""Station tables read whole: `read_station_file` and `read_station_files`.

The tables are read by the same reader as a stream of chunks
(`siteamp.io.station_stream`), as one chunk: the formats, the checks and the
messages are those of `siteamp.io.table_rows`.
"""

import dataclasses
import math
import os
from collections.abc import Sequence

from siteamp.io.station_stream import MissingPga, StationChunk, StationStream
from siteamp.factors.columns import normalise_column
from siteamp.io.table_rows import StationFileError

__all__ = [
    "MissingPga",
    "StationChunk",
    "StationFileError",
    "StationStream",
    "StationTable",
    "normalise_column",
    "read_station_file",
    "read_station_files",
]


@dataclasses.dataclass(frozen=True)
class StationTable:
    """Stations read from one or more tables, in table and line order.

    Attributes
    ----------
    names : tuple of str
        Station names.
    vs30 : tuple of float
        Vs30 of each station, m/s.
    pga : tuple of float or None
        PGA of each station in g, or None where the table gives none.
    sources : tuple of (str, int)
        The table and line where each station was read.
    extra_columns : tuple of str
        The first table's columns other than station, Vs30 and PGA.
    extras : tuple of tuple of str
        Each station's cells in `extra_columns`.
    """

    names: tuple[str, ...]
    vs30: tuple[float, ...]
    pga: tuple[float | None, ...]
    sources: tuple[tuple[str, int], ...]
    extra_columns: tuple[str, ...] = ()
    extras: tuple[tuple[str, ...], ...] = ()

    def __len__(self) -> int:
        return len(self.names)


def read_station_files(
    paths: Sequence[str | os.PathLike[str]],
    *,
    station_column: str | None = None,
    vs30_column: str | None = None,
    pga_column: str | None = None,
) -> StationTable:
    """Read station tables into one table.

    Parameters
    ----------
    paths : sequence of str or path-like
        The tables, in order; ``"-"`` is standard input. Station names must
        be unique across them.
    station_column, vs30_column, pga_column : str, optional
        Header names to use in place of the recognised ones.

    Returns
    -------
    StationTable

    Raises
    ------
    StationFileError
        A table cannot be read, or holds a malformed line or a repeated name.
    """
    stream = StationStream(
        paths, station_column=station_column, vs30_column=vs30_column, pga_column=pga_column, require_pga=False
    )
    chunks = list(stream.chunks(None))
    if not chunks:
        return StationTable((), (), (), ())
    (chunk,) = chunks
    return StationTable(
        names=tuple(chunk.names),
        vs30=tuple(chunk.vs30.tolist()),
        pga=tuple(None if math.isnan(value) else value for value in chunk.pga.tolist()),
        sources=tuple((stream.paths[table], line) for table, line in zip(chunk.tables.tolist(), chunk.lines.tolist())),
        extra_columns=tuple(stream.extra_columns),
        extras=tuple(chunk.extras),
    )


def read_station_file(
    path: str | os.PathLike[str],
    *,
    station_column: str | None = None,
    vs30_column: str | None = None,
    pga_column: str | None = None,
) -> StationTable:
    """Read one station table; see `read_station_files`."""
    return read_station_files([path], station_column=station_column, vs30_column=vs30_column, pga_column=pga_column)
