"""The command's writers, one per output format, each fed a part of the stations at a time.

CSV (plain or gzip-compressed), .npy and Parquet are appended to part by part,
so a table of any size passes through in bounded memory; .npz, netCDF and
Zarr gather the parts and are written at the end. Each writer follows
`siteamp.commands.pipeline.Writer`: `make` (on a worker thread) turns a part into
what is written, `put` writes it in input order.
"""

import dataclasses
import math
import zlib
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, BinaryIO, cast

import numpy as np

from siteamp.core.numbers import NumberError, read_number
from siteamp.factors.models import Model, SiteAmplification
from siteamp.io import csv_text as _csv_text

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from siteamp.io.station_stream import StationChunk

__all__ = [
    "own_columns",
    "NPY_HEADER_SIZE",
    "CsvWriter",
    "Part",
    "NetcdfWriter",
    "NpyWriter",
    "NpzWriter",
    "ParquetWriter",
    "ZarrWriter",
    "npy_header",
]


# The names each format gives its own columns (or arrays, or coordinates),
# besides the frequency labels of the row formats: an extra column of the
# input may not take one of them.
_OWN_NAMES = {
    "csv": ("station", *_csv_text.INPUT_COLUMNS),
    "npy": (),
    "npz": ("model", "station", *_csv_text.INPUT_COLUMNS, "frequencies", "factors", "periods", "pga_column"),
    "parquet": ("station", *_csv_text.INPUT_COLUMNS),
    "netcdf": ("station", "frequency", "period", *_csv_text.INPUT_COLUMNS, "amplification"),
}
_LABELLED = ("csv", "csv.gz", "parquet")


def own_columns(format_name: str, model: Model) -> frozenset[str]:
    """The names that the output of format `format_name` gives its own columns."""
    key = {"csv.gz": "csv", "zarr": "netcdf"}.get(format_name, format_name)
    names = set(_OWN_NAMES[key])
    if format_name in _LABELLED:
        names.update(_csv_text.frequency_labels(model))
    return frozenset(names)


@dataclasses.dataclass(frozen=True)
class Part:
    """Consecutive stations and their factors, as a writer receives them.

    Attributes
    ----------
    names : sequence of str
        Station names.
    extras : sequence of tuple of str
        Each station's extra columns.
    result : SiteAmplification
        Their factors and inputs.
    tables, lines : ndarray
        Where each station was read (its table's index and its line).
    """

    names: Sequence[str]
    extras: Sequence[tuple[str, ...]]
    result: SiteAmplification
    tables: "NDArray[np.int32]"
    lines: "NDArray[np.int64]"


class CsvWriter:
    """CSV text (see `siteamp.io.csv_text`), optionally as gzip.

    A gzip file may hold several members one after the other, and reads as
    their texts joined; so each part is compressed on its own, on the worker
    that made its text.
    """

    def __init__(self, stream: BinaryIO, *, compressed: bool = False) -> None:
        self._stream = stream
        self._compressed = compressed

    def _encoded(self, text: bytes) -> bytes:
        if not self._compressed:
            return text
        packer = zlib.compressobj(6, zlib.DEFLATED, 31)  # 31: a gzip member
        return packer.compress(text) + packer.flush()

    def start(self, model: Model, extra_columns: Sequence[str], first: "StationChunk") -> None:
        self._stream.write(self._encoded(_csv_text.header(model, extra_columns)))

    def make(self, part: "Part") -> bytes:
        return self._encoded(_csv_text.rows(part.names, part.extras, part.result))

    def put(self, made: object) -> None:
        self._stream.write(cast(bytes, made))

    def finish(self) -> None:
        pass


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


class NpyWriter:
    """The factors alone, as one (n, F) float64 .npy array; `stream` must be seekable.

    It starts with a header for 0 rows, and `finish` writes the header with
    the number of rows written over it.
    """

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream
        self.rows = 0
        self._columns = 0

    def start(self, model: Model, extra_columns: Sequence[str], first: "StationChunk") -> None:
        self._columns = model.frequencies().size
        self._start = self._stream.tell()
        self._stream.write(npy_header(0, self._columns))

    def make(self, part: "Part") -> "NDArray[np.float64]":
        return np.ascontiguousarray(part.result.factors, dtype=np.float64)

    def put(self, made: object) -> None:
        factors = cast("NDArray[np.float64]", made)
        if factors.size:
            self._stream.write(memoryview(factors).cast("B"))
        self.rows += factors.shape[0]

    def finish(self) -> None:
        end = self._stream.tell()
        self._stream.seek(self._start)
        self._stream.write(npy_header(self.rows, self._columns))
        self._stream.seek(end)


class _Gathered:
    """The parts of a run held until its end, joined into one result."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.extras: list[tuple[str, ...]] = []
        self.parts: list[SiteAmplification] = []
        self.model: Model | None = None
        self.extra_columns: list[str] = []

    def start(self, model: Model, extra_columns: Sequence[str], first: "StationChunk") -> None:
        self.model = model
        self.extra_columns = list(extra_columns)

    def make(self, part: "Part") -> "Part":
        return part

    def put(self, made: object) -> None:
        part = cast("Part", made)
        self.names += part.names
        self.extras += part.extras
        self.parts.append(part.result)

    def joined(self, name: str) -> "NDArray[np.float64]":
        return np.concatenate([getattr(part, name) for part in self.parts])

    def result(self) -> SiteAmplification:
        """The parts as one result (the model's other fields, its convention say, are the first part's)."""
        import dataclasses

        return dataclasses.replace(
            self.parts[0], factors=self.joined("factors"), vs30=self.joined("vs30"),
            vs30_sim=self.joined("vs30_sim"), pga=self.joined("pga"),
        )

    def extra_arrays(self) -> dict[str, np.ndarray]:
        """Each extra column as numbers where every cell is one (empty cells NaN), else as text."""
        arrays = {}
        for index, column in enumerate(self.extra_columns):
            cells = [cells[index] for cells in self.extras]
            arrays[column] = _numbers_or_text(cells)
        return arrays


def _numbers_or_text(cells: Sequence[str]) -> np.ndarray:
    """Numbers where every cell is one of the package's grammar (or empty, NaN), else text."""
    try:
        values = [read_number(cell) if cell else math.nan for cell in cells]
    except NumberError:
        return np.array(list(cells), dtype=str) if cells else np.array([], dtype="<U1")
    return np.array(values, dtype=np.float64)


def _station_array(names: Sequence[str]) -> np.ndarray:
    return np.array(list(names), dtype=str) if names else np.array([], dtype="<U1")


class NpzWriter(_Gathered):
    """NumPy arrays `station`, `vs30`, `vs30_sim`, `pga`, `frequencies`,
    `factors` and `model` (and for CB14 `periods` and `pga_column`), and the
    extra columns under their own names; none needs pickling to load."""

    def __init__(self, stream: BinaryIO) -> None:
        super().__init__()
        self._stream = stream

    def finish(self) -> None:
        result = self.result()
        arrays: dict[str, np.ndarray] = {
            "model": np.array(result.model.name),
            "station": _station_array(self.names),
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
        for column, values in self.extra_arrays().items():
            arrays.setdefault(column, values)
        np.savez(self._stream, **cast(dict[str, Any], arrays))


def _dataset(gathered: _Gathered) -> Any:
    """The gathered stations as an xarray Dataset: the API's `SiteAmplification.to_xarray` of them
    (the factors over station and frequency, the inputs as coordinates, CF attributes), with the
    extra columns as coordinates along station and the model's attributes on the Dataset."""
    import dataclasses

    array = dataclasses.replace(gathered.result(), stations=_station_array(gathered.names)).to_xarray()
    for column, values in gathered.extra_arrays().items():
        if column not in array.coords:
            array = array.assign_coords({column: ("station", values)})
    dataset = array.to_dataset()
    dataset.attrs = {name: value for name, value in array.attrs.items() if name not in ("long_name", "units")}
    if gathered.parts[0].pga_column is not None:
        dataset.attrs["pga_column"] = gathered.parts[0].pga_column
    return dataset


class NetcdfWriter(_Gathered):
    """A netCDF-4 file (through xarray, with h5netcdf or netCDF4), into `stream` or at `path`.

    With h5netcdf the file is made in memory and then written to `stream`
    as any other output is: HDF5 writing a file itself cannot be stopped
    cleanly when the disk fills (the library's objects for the broken file
    end the process when they are freed), while a plain write that fails
    is an ordinary error. netCDF4 writes the file at `path` itself.
    """

    def __init__(self, engine: str, *, stream: BinaryIO | None = None, path: str | None = None) -> None:
        super().__init__()
        self._engine = engine  # the library the format's check found
        self._stream = stream
        self._path = path

    def finish(self) -> None:
        if self._stream is None:
            _dataset(self).to_netcdf(self._path, engine=self._engine)
            return
        made = _dataset(self).to_netcdf(engine=self._engine)
        self._stream.write(made)
        del made


class ZarrWriter(_Gathered):
    """A Zarr store, a folder (through xarray and zarr)."""

    def __init__(self, path: str) -> None:
        super().__init__()
        self._path = path

    def finish(self) -> None:
        import warnings

        with warnings.catch_warnings():
            # Consolidated metadata, which xarray reads first, is not yet in the Zarr 3 specification.
            warnings.filterwarnings("ignore", message="Consolidated metadata", module="zarr")
            _dataset(self).to_zarr(self._path, mode="w", consolidated=True)


class ParquetWriter:
    """An Apache Parquet table (through pyarrow), one row group a part: the
    columns of the CSV, with the factors' labels as names and the model in
    the schema's metadata.

    An extra column is written as numbers when every cell of the first chunk
    is one (or empty), and otherwise as text.
    """

    def __init__(self, path: str, paths: Sequence[str]) -> None:
        self._path = path
        self._paths = list(paths)  # the station tables, which errors name
        self._writer: Any = None

    def start(self, model: Model, extra_columns: Sequence[str], first: "StationChunk") -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        self._extra_columns = list(extra_columns)
        self._numeric = [
            _numbers_or_text([cells[index] for cells in first.extras]).dtype.kind == "f"
            for index in range(len(extra_columns))
        ]
        self._labels = _csv_text.frequency_labels(model)
        fields = [pa.field("station", pa.string())]
        fields += [
            pa.field(name, pa.float64() if numeric else pa.string())
            for name, numeric in zip(extra_columns, self._numeric)
        ]
        fields += [pa.field(name, pa.float64()) for name in (*_csv_text.INPUT_COLUMNS, *self._labels)]
        metadata = {
            "siteamp.model": model.name,
            "siteamp.frequencies_hz": " ".join(repr(float(f)) for f in model.frequencies()),
        }
        self._schema = pa.schema(fields, metadata=metadata)
        self._writer = pq.ParquetWriter(self._path, self._schema)

    def make(self, part: "Part") -> Any:
        import pyarrow as pa

        columns: list[Any] = [pa.array(list(part.names), type=pa.string())]
        for index, (name, numeric) in enumerate(zip(self._extra_columns, self._numeric)):
            cells = [cells[index] for cells in part.extras]
            values = _numbers_or_text(cells) if numeric else None
            if values is None or values.dtype.kind != "f":
                if numeric:
                    raise self._not_a_number(part, cells, name)
                columns.append(pa.array(cells, type=pa.string()))
            else:
                columns.append(pa.array(values, type=pa.float64()))
        result = part.result
        columns += [pa.array(result.vs30), pa.array(result.vs30_sim), pa.array(result.pga)]
        columns += [pa.array(result.factors[:, k]) for k in range(result.factors.shape[1])]
        return pa.Table.from_arrays(columns, schema=self._schema)

    def put(self, made: object) -> None:
        self._writer.write_table(made)

    def finish(self) -> None:
        self._writer.close()

    def _not_a_number(self, part: "Part", cells: Sequence[str], column: str) -> Exception:
        """The error for a text cell in an extra column that the first chunk made a column of numbers."""
        from siteamp.io.table_rows import StationFileError

        row = next(row for row, cell in enumerate(cells) if _numbers_or_text([cell]).dtype.kind != "f")
        return StationFileError(
            self._paths[int(part.tables[row])], int(part.lines[row]),
            f"column {column!r} of station {part.names[row]!r} is {cells[row]!r}, not a number, though the "
            "stations before gave numbers there (a Parquet column holds one type: give a --chunk-size that "
            "takes in this line, or a number)",
        )
