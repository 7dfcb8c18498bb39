"""What callers pass as sites, made into the three float64 arrays `_utils` takes.

Numbers, sequences and arrays of any real dtype; NumPy masked arrays
without masked values; (n, 1) columns; pandas Series (aligned by their
index, which also names the stations) and DataFrames of stations, whose
columns are found by name as the command finds them in a station table;
and xarray DataArrays along one dimension. Every refusal names the
argument.

pandas and xarray are never imported here: an object can only be one of
theirs when its library is already loaded.
"""

import dataclasses
import numbers
import sys
from typing import TYPE_CHECKING, Any

import numpy as np

from siteamp.core import threads as _threads

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["Sites", "real_array", "site_arrays", "site_count", "sites"]

NAMES = ("vs30", "vs30_sim", "pga")


@dataclasses.dataclass(frozen=True)
class Sites:
    """The inputs of n sites, each a new read-only contiguous float64 array.

    `stations` labels the sites (read-only, one label per site) where the
    inputs named them: the index of a pandas Series or DataFrame, a
    DataFrame's station column, or a DataArray's coordinate. `single` names
    the arguments that were one value for every site.
    """

    vs30: "NDArray[np.float64]"
    vs30_sim: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"
    stations: "NDArray[Any] | None" = None
    single: frozenset[str] = frozenset()

    def __len__(self) -> int:
        return int(self.vs30.shape[0])


def _labelled_types() -> tuple[tuple[type, ...], tuple[type, ...]]:
    """The pandas and xarray types of labelled inputs, of the libraries already loaded."""
    pandas = sys.modules.get("pandas")
    xarray = sys.modules.get("xarray")
    pandas_types = (pandas.Series, pandas.DataFrame) if pandas is not None else ()
    xarray_types = (xarray.DataArray,) if xarray is not None else ()
    return pandas_types, xarray_types


def _is_frame(value: object) -> bool:
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(value, pandas.DataFrame)


def _describe_index(index: Any, limit: int = 4) -> str:
    labels = [repr(label) for label in list(index[:limit])]
    more = f", ... ({len(index)} in all)" if len(index) > limit else ""
    return f"[{', '.join(labels)}{more}]"


def _label(index: Any, position: int) -> str:
    """Where a value sits: its position, and its index label when that differs."""
    if index is None:
        return f"index {position}"
    label = index[position]
    if isinstance(label, np.generic):
        label = label.item()  # 'B', not np.str_('B')
    if isinstance(label, numbers.Integral) and not isinstance(label, bool) and int(label) == position:
        return f"index {position}"
    return f"index {label!r} (position {position})"


def _refuse_missing(name: str, missing: "NDArray[np.bool_]", index: Any, what: str) -> None:
    if missing.any():
        first = int(np.flatnonzero(missing)[0])
        count = int(missing.sum())
        raise ValueError(
            f"{name} has {count} {what} value{'s' if count != 1 else ''}, the first at {_label(index, first)}; "
            "drop or fill them first"
        )


def real_array(name: str, value: object) -> np.ndarray:
    """`value` as a NumPy array of real numbers (not yet float64), or a clear error."""
    if type(value) is not np.ndarray and isinstance(value, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(value)
        _refuse_missing(name, mask.reshape(-1) if mask.ndim else mask.reshape(1), None, "masked")
        value = np.ma.getdata(value)
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} cannot be read as numbers: {error}") from None
    kind = array.dtype.kind
    if kind in "iuf":
        return array
    if kind == "c":
        raise TypeError(f"{name} is complex ({array.dtype}); site values must be real numbers")
    if kind == "b":
        raise TypeError(f"{name} is boolean; give numbers")
    if kind == "O":
        for index, element in np.ndenumerate(array):
            # Real numbers, and numbers that are not complex (decimal.Decimal).
            real = isinstance(element, numbers.Real) or (
                isinstance(element, numbers.Number) and not isinstance(element, numbers.Complex)
            )
            if isinstance(element, bool) or not real:
                where = f" at index {index[0] if len(index) == 1 else index}" if index else ""
                raise TypeError(f"{name} holds {element!r}{where}, which is not a real number")
        return array
    if kind in "US":
        raise TypeError(f"{name} holds text ({array.dtype}), not numbers")
    raise TypeError(f"{name} must hold real numbers, not {array.dtype}")


def to_float64(name: str, array: np.ndarray, out: "NDArray[np.float64]") -> None:
    """Fill `out` from `array` (broadcast), or name the element that no float64 holds."""
    try:
        out[...] = array
    except (OverflowError, TypeError, ValueError) as error:
        for index, element in np.ndenumerate(array):
            try:
                float(element)
            except (OverflowError, TypeError, ValueError):
                where = f" at index {index[0] if len(index) == 1 else index}" if index else ""
                if isinstance(element, numbers.Integral):
                    what = f"an integer of {int(element).bit_length()} bits"
                else:
                    what = f"a {type(element).__name__} value"
                raise OverflowError(f"{name} holds {what}{where}, too large for a float64") from None
        raise TypeError(f"{name} cannot be converted to float64: {error}") from None


# Values a thread copies at a time when large inputs are copied on threads (1 MiB of float64).
_COPY_PIECE = 1 << 17


def _copy_on_threads(array: np.ndarray, out: "NDArray[np.float64]", workers: int) -> None:
    """`out[...] = array` (one value for all, or one a site) in pieces on `workers` threads.

    A large call's threads would otherwise wait for the copies of its inputs
    (three copies of 8 MB of fresh memory for 10^6 sites: 3 to 6 ms, a tenth
    of the call on eight threads).
    """
    single = array.ndim == 0 or array.shape[0] == 1

    def copy(low: int, _: object) -> None:
        high = low + _COPY_PIECE
        out[low:high] = array if single else array[low:high]

    starts = range(0, out.shape[0], _COPY_PIECE)
    _threads.for_each(starts, copy, min(workers, len(starts)), object)  # a copy needs no work memory


def site_count(lengths: dict[str, int]) -> int:
    """The number of sites that the per-site lengths broadcast to (1 when all are single values)."""
    distinct = set(lengths.values()) - {1}
    if len(distinct) > 1:
        described = ", ".join(f"{name} has {length}" for name, length in lengths.items())
        raise ValueError(
            f"vs30, vs30_sim and pga do not broadcast to one set of sites: {described} values; "
            "give one value per site or a single value for all"
        )
    return distinct.pop() if distinct else 1


def _column(name: str, array: np.ndarray) -> np.ndarray:
    """An (n, 1) column as n values; anything else with two or more dimensions refused."""
    if array.ndim == 2 and array.shape[1] == 1:
        return array[:, 0]
    if array.ndim > 1:
        raise ValueError(
            f"{name} must be a single value or one value per site (one-dimensional, or an (n, 1) column), "
            f"not an array of shape {array.shape}"
        )
    return array


def _find_column(frame: Any, names: tuple[str, ...]) -> Any:
    """The label of the column whose normalised name is the first of `names` found, or None."""
    from siteamp.factors.columns import normalise_column  # the command's rule for header names

    normalised = [normalise_column(str(label)) for label in frame.columns]
    for candidate in names:
        hits = [label for label, field in zip(frame.columns, normalised) if field == candidate]
        if len(hits) > 1:
            raise ValueError(f"the DataFrame has more than one {candidate!r} column: {hits!r}")
        if hits:
            return hits[0]
    return None


def _frame_columns(frame: Any, pga: object) -> tuple[Any, object, "NDArray[Any] | None"]:
    """A DataFrame of stations as its Vs30 column, its PGA, and its station names."""
    from siteamp.factors.columns import PGA_NAMES, STATION_NAMES, VS30_NAMES

    listed = ", ".join(repr(label) for label in frame.columns)
    vs30 = _find_column(frame, VS30_NAMES)
    if vs30 is None:
        raise ValueError(
            f"vs30 is a DataFrame without a Vs30 column (one named like {', '.join(VS30_NAMES[:2])} or "
            f"'Vs30 (m/s)'); its columns are {listed}"
        )
    pga_column = _find_column(frame, PGA_NAMES)
    if pga_column is not None:
        if pga is not None:
            raise ValueError(
                f"pga is given twice: as the argument and as the DataFrame's column {pga_column!r}; give one"
            )
        pga = frame[pga_column]
    elif pga is None:
        raise TypeError(f"pga is missing: give pga=, or a PGA column (pga, 'PGA (g)') in the DataFrame ({listed})")
    station = _find_column(frame, STATION_NAMES)
    names = None
    if station is not None:
        names = frame[station].to_numpy()
    return frame[vs30], pga, names


def _pandas_values(name: str, value: Any) -> tuple[np.ndarray, Any]:
    """A Series (or a one-column DataFrame) as an array and its index; NA refused."""
    if _is_frame(value):
        if value.shape[1] != 1:
            raise ValueError(
                f"{name} is a DataFrame of {value.shape[1]} columns; pass one column "
                "(or the DataFrame of stations as vs30)"
            )
        value = value.iloc[:, 0]
    index = value.index
    _refuse_missing(name, np.asarray(value.isna()), index, "missing (NA)")
    return real_array(name, value.to_numpy()), index


def _data_array_values(name: str, value: Any) -> tuple[np.ndarray, Any]:
    """A DataArray as an array, and the labels along its one dimension (or None)."""
    if value.ndim > 1 and not (value.ndim == 2 and value.shape[1] == 1):
        raise ValueError(f"{name} must be one-dimensional, not a DataArray of dims {value.dims}")
    array = real_array(name, value.values)
    labels = None
    if value.ndim >= 1 and value.dims[0] in value.coords:
        labels = value.coords[value.dims[0]].values
    if array.dtype.kind == "f":  # NaN marks a missing value in xarray, as in pandas
        _refuse_missing(name, np.isnan(array).reshape(-1), labels, "missing (NaN)")
    return array, labels


def sites(vs30: object, vs30_sim: object, pga: object, workers: int = 1) -> Sites:
    """The inputs broadcast to n sites; see the module's description for what is taken.

    With `workers` > 1, large numeric inputs are copied on that many threads.
    """
    names: "NDArray[Any] | None" = None
    if _is_frame(vs30) and vs30.shape[1] != 1:
        vs30, pga, names = _frame_columns(vs30, pga)
    if pga is None:
        raise TypeError("pga is missing: give the PGA of the input motion (g), per site or one for all")

    arrays: dict[str, np.ndarray] = {}
    indexes: dict[str, Any] = {}
    labels: "NDArray[Any] | None" = None
    pandas_types, xarray_types = _labelled_types()
    for name, value in zip(NAMES, (vs30, vs30_sim, pga)):
        if pandas_types and isinstance(value, pandas_types):
            array, indexes[name] = _pandas_values(name, value)
        elif xarray_types and isinstance(value, xarray_types):
            array, found = _data_array_values(name, value)
            if labels is None and found is not None:
                labels = found
        else:
            array = real_array(name, value)
        arrays[name] = _column(name, array)

    if len(indexes) > 1:
        (first, first_index), *others = indexes.items()
        for other, other_index in others:
            if not first_index.equals(other_index):
                raise ValueError(
                    f"{first} and {other} are pandas objects with different indexes ({first}: "
                    f"{_describe_index(first_index)}, {other}: {_describe_index(other_index)}); "
                    f"align them first, for example {other}.reindex({first}.index)"
                )
    if names is None and indexes:
        names = next(iter(indexes.values())).to_numpy()
    if names is None:
        names = labels

    n = site_count({name: array.shape[0] for name, array in arrays.items() if array.ndim == 1})
    converted = []
    for name, array in arrays.items():
        site_values = np.empty(n, dtype=np.float64)
        if workers > 1 and n >= 2 * _COPY_PIECE and array.dtype.kind in "iuf":
            _copy_on_threads(array, site_values, workers)  # numbers: no element can fail
        else:
            to_float64(name, array, site_values)
        site_values.flags.writeable = False
        converted.append(site_values)
    if names is not None:
        names = np.array(names, copy=True)
        if names.shape != (n,):
            names = None  # labels of a single value that was broadcast
        else:
            names.flags.writeable = False
    single = frozenset()
    if n != 1:
        single = frozenset(name for name, array in arrays.items() if array.ndim == 0 or array.shape[0] == 1)
    return Sites(converted[0], converted[1], converted[2], names, single)


def site_arrays(
    vs30: object, vs30_sim: object, pga: object
) -> tuple["NDArray[np.float64]", "NDArray[np.float64]", "NDArray[np.float64]"]:
    """The three inputs broadcast to n sites, each a new contiguous float64 array."""
    found = sites(vs30, vs30_sim, pga)
    return found.vs30, found.vs30_sim, found.pga

