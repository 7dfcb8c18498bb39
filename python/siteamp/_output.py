"""The factors of a station table as CSV, NumPy .npy or NumPy .npz.

CSV and .npy can be written a chunk of stations at a time (`CsvRows`,
`NpyRows`), so a table of any size passes through in bounded memory.
"""

import csv
import io
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, BinaryIO, cast

import numpy as np

from siteamp._amplification import Model, SiteAmplification

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = [
    "INPUT_COLUMNS",
    "NPY_HEADER_SIZE",
    "CSV_BLOCK",
    "CsvRows",
    "NpyRows",
    "csv_blocks",
    "frequency_labels",
    "npy_header",
    "write_csv",
    "write_npy",
    "write_npz",
]

INPUT_COLUMNS = ("station", "vs30", "vs30_sim", "pga")


def frequency_labels(result: SiteAmplification | Model) -> list[str]:
    """Column names of the factors: each frequency in Hz as the shortest
    decimal that reads back to the same double, and "PGA" for CB14's PGA column."""
    frequencies = result.frequencies if isinstance(result, SiteAmplification) else result.frequencies()
    labels = [repr(float(frequency)) for frequency in frequencies]
    if result.pga_column is not None:
        labels[result.pga_column] = "PGA"
    return labels


def _csv_text(rows: Iterable[Sequence[str]]) -> bytes:
    text = io.StringIO(newline="")
    csv.writer(text, lineterminator="\n").writerows(rows)
    return text.getvalue().encode("utf-8")


# Rows turned into text at once.
CSV_BLOCK = 1024


def csv_blocks(names: Sequence[str], result: SiteAmplification) -> Iterator[bytes]:
    """The CSV rows of `names`, whose factors and inputs are `result`'s, as
    UTF-8 text of CSV_BLOCK rows at a time: each station's name, its three
    inputs and its factors.

    Numbers are written as the shortest decimal that reads back to the same
    double, so the text holds the factors bit for bit.
    """
    factors = result.factors
    for start in range(0, len(names), CSV_BLOCK):
        stop = min(start + CSV_BLOCK, len(names))
        block = factors[start:stop].tolist()
        vs30 = result.vs30[start:stop].tolist()
        vs30_sim = result.vs30_sim[start:stop].tolist()
        pga = result.pga[start:stop].tolist()
        yield _csv_text(
            [names[start + k], repr(vs30[k]), repr(vs30_sim[k]), repr(pga[k]), *map(repr, block[k])]
            for k in range(stop - start)
        )


class CsvRows:
    """A CSV table written a chunk of stations at a time: the header first,
    then one row per station (see `csv_blocks`)."""

    def __init__(self, stream: BinaryIO, labels: Sequence[str]) -> None:
        self._stream = stream
        stream.write(_csv_text([[*INPUT_COLUMNS, *labels]]))

    def write(
        self,
        names: Sequence[str],
        result: SiteAmplification,
        rows_written: Callable[[int], object] | None = None,
    ) -> None:
        """The rows of `names`, whose factors and inputs are `result`'s."""
        for start, block in zip(range(0, len(names), CSV_BLOCK), csv_blocks(names, result)):
            self._stream.write(block)
            if rows_written is not None:
                rows_written(min(CSV_BLOCK, len(names) - start))

    def write_text(self, blocks: Iterable[bytes]) -> None:
        """Rows already made into text by `csv_blocks`."""
        for block in blocks:
            self._stream.write(block)

    def close(self) -> None:
        """Nothing is buffered here: `stream` holds every row written."""


def write_csv(
    stream: BinaryIO,
    names: Sequence[str],
    result: SiteAmplification,
    rows_written: Callable[[int], object] | None = None,
) -> None:
    """One row per station: its name, its three inputs, then its factors (see `CsvRows`)."""
    rows = CsvRows(stream, frequency_labels(result))
    rows.write(names, result, rows_written)
    rows.close()


# A .npy file (NumPy's format 1.0): magic, version, header length, then a
# header (a Python dict literal padded with spaces to end in "\n") and the
# data. The header is always NPY_HEADER_SIZE bytes long whatever the number
# of rows, so a streamed file can start with a provisional header and have
# the final one written over it in place; the data then starts at a multiple
# of 64 bytes, as NumPy's own files do.
NPY_HEADER_SIZE = 128
_NPY_MAGIC = b"\x93NUMPY\x01\x00"


def npy_header(rows: int, columns: int) -> bytes:
    """The NPY_HEADER_SIZE bytes that start a .npy file of rows x columns float64, C order."""
    descr = np.lib.format.dtype_to_descr(np.dtype(np.float64))
    text = f"{{'descr': {descr!r}, 'fortran_order': False, 'shape': ({rows}, {columns}), }}"
    room = NPY_HEADER_SIZE - len(_NPY_MAGIC) - 2
    if len(text) + 1 > room:
        raise ValueError(f"a .npy header of shape ({rows}, {columns}) does not fit in {NPY_HEADER_SIZE} bytes")
    body = text.ljust(room - 1).encode("latin1") + b"\n"
    return _NPY_MAGIC + len(body).to_bytes(2, "little") + body


def _write_factors(stream: BinaryIO, factors: "NDArray[np.float64]") -> None:
    data = np.ascontiguousarray(factors, dtype=np.float64)
    if data.size:
        stream.write(memoryview(data).cast("B"))


def write_npy(stream: BinaryIO, factors: "NDArray[np.float64]") -> None:
    """The (n, F) factors as a .npy file; `np.load(path, mmap_mode="r")` maps it."""
    stream.write(npy_header(factors.shape[0], factors.shape[1]))
    _write_factors(stream, factors)


class NpyRows:
    """A .npy file of factors written a chunk of stations at a time.

    It starts with a header for 0 rows; `close` writes the header with the
    number of rows written over it and leaves `stream` open at its end.
    `stream` must be seekable (a regular file).
    """

    def __init__(self, stream: BinaryIO, columns: int) -> None:
        self._stream = stream
        self._columns = columns
        self.rows = 0
        self._start = stream.tell()
        stream.write(npy_header(0, columns))

    def write(self, factors: "NDArray[np.float64]") -> None:
        if factors.ndim != 2 or factors.shape[1] != self._columns:
            raise ValueError(f"expected factors of shape (n, {self._columns}), not {factors.shape}")
        _write_factors(self._stream, factors)
        self.rows += factors.shape[0]

    def close(self) -> None:
        end = self._stream.tell()
        self._stream.seek(self._start)
        self._stream.write(npy_header(self.rows, self._columns))
        self._stream.seek(end)


def write_npz(stream: BinaryIO, names: Sequence[str], result: SiteAmplification) -> None:
    """The arrays `station`, `vs30`, `vs30_sim`, `pga`, `frequencies`,
    `factors` and `model` (and for CB14 `periods` and `pga_column`); none
    needs pickling to load."""
    arrays: dict[str, np.ndarray] = {
        "model": np.array(result.model.name),
        "station": np.array(list(names), dtype=str) if names else np.array([], dtype="<U1"),
        "vs30": result.vs30,
        "vs30_sim": result.vs30_sim,
        "pga": result.pga,
        "frequencies": result.frequencies,
        "factors": result.factors,
    }
    if result.periods is not None:
        arrays["periods"] = result.periods
    if result.pga_column is not None:
        arrays["pga_column"] = np.array(result.pga_column)
    np.savez(stream, **cast(dict[str, Any], arrays))
