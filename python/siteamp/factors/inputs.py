"""What callers pass as sites, made into the three float64 arrays `_utils` takes.

Numbers, sequences and arrays of any real dtype; NumPy masked arrays
without masked values; (n, 1) columns; pandas Series (aligned by their
index, which also names the stations) and DataFrames of stations, whose
columns are found by name as the command finds them in a station table;
and xarray DataArrays along one dimension. Every refusal names the
argument.

NaN is refused whatever the range check says (the models' arithmetic
would give some finite factors for it), and so are values no site has: a
Vs30 or vs30_sim that is not positive and finite, a PGA that is negative
or infinite. The Dask path (`siteamp.dask`)
reads its arguments by the same rules (`read_inputs`), the values of
its Dask arrays block by block (`checked_block`).

pandas and xarray are never imported here: an object can only be one of
theirs when its library is already loaded, and a library is only looked
at for an object of one of its classes, so another thread importing it
(its module still half made) cannot break a call that does not use it.
"""

import dataclasses
import math
import numbers
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from siteamp.core import threads as _threads

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["Inputs", "Sites", "checked_block", "read_inputs", "real_array", "refuse_impossible", "refuse_nan", "site_arrays", "site_count", "sites"]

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


_LABELLED = {"pandas": (("DataFrame", "frame"), ("Series", "series")), "xarray": (("DataArray", "data_array"),)}


def labelled_kind(value: object) -> str | None:
    """"frame", "series" or "data_array" for a pandas or xarray object; None for anything else.

    Only a library one of whose classes `value` is an instance of is read,
    and only for the names it has already made.
    """
    for cls in type(value).__mro__:
        module = getattr(cls, "__module__", None)
        library = module.partition(".")[0] if isinstance(module, str) else None
        if library in _LABELLED:
            loaded = sys.modules.get(library)
            for attribute, kind in _LABELLED[library]:
                found = getattr(loaded, attribute, None)
                if isinstance(found, type) and isinstance(value, found):
                    return kind
    return None


def _is_frame(value: object) -> bool:
    return labelled_kind(value) == "frame"


def _describe_index(index: Any, limit: int = 4) -> str:
    labels = [repr(label) for label in list(index[:limit])]
    more = f", ... ({len(index)} in all)" if len(index) > limit else ""
    return f"[{', '.join(labels)}{more}]"


def _label(index: Any, position: int, offset: int = 0) -> str:
    """Where a value sits: its position, and its index label when that differs."""
    if index is None:
        return f"index {offset + position}"
    label = index[position]
    if isinstance(label, np.generic):
        label = label.item()  # 'B', not np.str_('B')
    if isinstance(label, numbers.Integral) and not isinstance(label, bool) and int(label) == position:
        return f"index {position}"
    return f"index {label!r} (position {position})"


def _refuse_missing(name: str, missing: "NDArray[np.bool_]", index: Any, what: str, offset: int = 0) -> None:
    if missing.any():
        first = int(np.flatnonzero(missing)[0])
        count = int(missing.sum())
        raise ValueError(
            f"{name} has {count} {what} value{'s' if count != 1 else ''}, the first at "
            f"{_label(index, first, offset)}; drop or fill them first"
        )


def refuse_nan(name: str, values: "NDArray[np.float64]", index: Any = None, single: bool = False,
               offset: int = 0) -> None:
    """Refuse NaN in the float64 `values` of `name`, naming where the first is."""
    if values.size <= 16:  # a few values: Python's comparisons beat NumPy's calls (0.6 us against 3)
        if not any(value != value for value in values.reshape(-1).tolist()):
            return
    elif not np.isnan(np.minimum.reduce(values, axis=None)):  # the minimum is NaN where a value is
        return
    if single:
        raise ValueError(f"{name} is NaN (a single value for every site); give a number")
    _refuse_missing(name, np.isnan(values).reshape(-1), index, "NaN", offset)


# What no site can have, whatever the range check says: a Vs30 is a speed
# (positive and finite, m/s), a PGA a peak (finite, zero or more, g).
_NEEDS = {"vs30": "positive", "vs30_sim": "positive", "pga": "zero or positive"}


def refuse_impossible(name: str, values: "NDArray[np.float64]", index: Any = None, single: bool = False,
                      offset: int = 0) -> None:
    """Refuse NaN, and values no site has, in the float64 `values` of `name`
    ("vs30", "vs30_sim" or "pga"), naming where the first is.

    The rule of the records' functions too: "vs30 must be finite and
    positive; it is -300.0 (at index 2)".
    """
    refuse_nan(name, values, index, single, offset)
    if values.size == 0:
        return
    positive = _NEEDS[name] == "positive"
    if values.size <= 16:  # a few values: Python's comparisons beat NumPy's calls
        listed = values.reshape(-1).tolist()
        if all((0.0 < value if positive else 0.0 <= value) and value < math.inf for value in listed):
            return
    else:
        low = np.minimum.reduce(values, axis=None)
        if (low > 0.0 if positive else low >= 0.0) and np.maximum.reduce(values, axis=None) < math.inf:
            return
    flat = values.reshape(-1)
    bad = ~np.isfinite(flat) | ((flat <= 0.0) if positive else (flat < 0.0))
    first = int(np.flatnonzero(bad)[0])
    message = f"{name} must be finite and {_NEEDS[name]}; it is {float(flat[first])!r}"
    if single:
        raise ValueError(f"{message} (a single value for every site)")
    count = int(bad.sum())
    more = f", and {count - 1} more value{'s are' if count != 2 else ' is'} not" if count > 1 else ""
    raise ValueError(f"{message} (at {_label(index, first, offset)}{more})")


def refuse_kind(name: str, dtype: np.dtype) -> None:
    """The refusal of a dtype that holds no real numbers (object arrays are looked at element by element)."""
    kind = dtype.kind
    if kind in "iufO":
        return
    if kind == "c":
        raise TypeError(f"{name} is complex ({dtype}); site values must be real numbers")
    if kind == "b":
        raise TypeError(f"{name} is boolean; give numbers")
    if kind in "US":
        raise TypeError(f"{name} holds text ({dtype}), not numbers")
    raise TypeError(f"{name} must hold real numbers, not {dtype}")


def real_array(name: str, value: object, offset: int = 0) -> np.ndarray:
    """`value` as a NumPy array of real numbers (not yet float64), or a clear error.

    `offset` is the index of the first value, where `value` is a block of a larger array.
    """
    if type(value) is not np.ndarray and isinstance(value, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(value)
        _refuse_missing(name, mask.reshape(-1) if mask.ndim else mask.reshape(1), None, "masked", offset)
        value = np.ma.getdata(value)
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} cannot be read as numbers: {error}") from None
    except Exception as error:  # the object's own conversion failed: its error, told where it came from
        error.add_note(f"while reading {name} as an array")
        raise
    refuse_kind(name, array.dtype)
    if array.dtype.kind == "O":
        for index, element in np.ndenumerate(array):
            # Real numbers, and numbers that are not complex (decimal.Decimal).
            real = isinstance(element, numbers.Real) or (
                isinstance(element, numbers.Number) and not isinstance(element, numbers.Complex)
            )
            if isinstance(element, bool) or not real:
                where = f" at index {offset + index[0] if len(index) == 1 else index}" if index else ""
                raise TypeError(f"{name} holds {element!r}{where}, which is not a real number")
    return array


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
        pga = _in_own_unit(frame[pga_column], pga_column, "pga")
    elif pga is None:
        raise TypeError(f"pga is missing: give pga=, or a PGA column (pga, 'PGA (g)') in the DataFrame ({listed})")
    station = _find_column(frame, STATION_NAMES)
    names = None
    if station is not None:
        names = frame[station].to_numpy()
    return _in_own_unit(frame[vs30], vs30, "vs30"), pga, names


def _in_own_unit(series: Any, label: Any, column: str) -> Any:
    """A DataFrame's Vs30 (m/s) or PGA (g) column, converted as its header's unit says."""
    from siteamp.factors.column_units import conversion
    from siteamp.factors.columns import normalise_column

    multiplier, divisor = conversion(str(label), normalise_column(str(label)), column)
    if (multiplier, divisor) == (1.0, 1.0):
        return series
    values = series.astype("float64") * multiplier
    return values / divisor if divisor != 1.0 else values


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


def _coordinate(value: Any) -> "NDArray[Any] | None":
    """The labels along a DataArray's first dimension, or None."""
    if value.ndim >= 1 and value.dims[0] in value.coords:
        labels: "NDArray[Any]" = value.coords[value.dims[0]].values
        return labels
    return None


def _data_array_values(name: str, value: Any) -> tuple[np.ndarray, Any]:
    """A DataArray as an array, and the labels along its one dimension (or None)."""
    if value.ndim > 1 and not (value.ndim == 2 and value.shape[1] == 1):
        raise ValueError(f"{name} must be one-dimensional, not a DataArray of dims {value.dims}")
    array = real_array(name, value.values)
    return array, _coordinate(value)  # NaN, which marks a missing value in xarray, is refused with all NaN


@dataclasses.dataclass
class Inputs:
    """The three arguments read by the package's rules, before their conversion to float64.

    `arrays` holds each argument's values, one-dimensional or a single
    value: NumPy arrays of real numbers, or what the caller's `lazy` reader
    made of the values it takes (Dask arrays). `where` holds, for each
    argument, the labels that name its values in errors (a pandas index or
    a DataArray's coordinate), or None. `names` are the stations' labels.
    """

    arrays: dict[str, Any]
    where: dict[str, Any]
    names: "NDArray[Any] | None"


def _aligned(indexes: dict[str, Any]) -> None:
    """Refuse pandas objects whose indexes differ."""
    if len(indexes) > 1:
        (first, first_index), *others = indexes.items()
        for other, other_index in others:
            if not first_index.equals(other_index):
                raise ValueError(
                    f"{first} and {other} are pandas objects with different indexes ({first}: "
                    f"{_describe_index(first_index)}, {other}: {_describe_index(other_index)}); "
                    f"align them first, for example {other}.reindex({first}.index)"
                )


def read_inputs(
    vs30: object, vs30_sim: object, pga: object, lazy: "Callable[[str, Any], Any] | None" = None
) -> Inputs:
    """The arguments by the rules of the module's description, not yet converted.

    `lazy(name, value)`, where given, returns its own array for a value it
    takes (a Dask array; a DataArray's data is offered to it too) and None
    for the others, which are read here.
    """
    names: "NDArray[Any] | None" = None
    if _is_frame(vs30) and vs30.shape[1] != 1:
        vs30, pga, names = _frame_columns(vs30, pga)
    if pga is None:
        raise TypeError("pga is missing: give the PGA of the input motion (g), per site or one for all")

    arrays: dict[str, Any] = {}
    where: dict[str, Any] = {}
    indexes: dict[str, Any] = {}
    labels: "NDArray[Any] | None" = None
    for name, value in zip(NAMES, (vs30, vs30_sim, pga)):
        kind = labelled_kind(value)
        array = lazy(name, value) if lazy is not None else None
        found = None
        if array is not None:
            pass
        elif kind in ("frame", "series"):
            array, indexes[name] = _pandas_values(name, value)
            found = indexes[name]
        elif kind == "data_array":
            data = lazy(name, value.data) if lazy is not None else None
            if data is not None:
                if value.ndim > 1 and not (value.ndim == 2 and value.shape[1] == 1):
                    raise ValueError(f"{name} must be one-dimensional, not a DataArray of dims {value.dims}")
                array, found = data, _coordinate(value)
            else:
                array, found = _data_array_values(name, value)
            if labels is None and found is not None:
                labels = found
        else:
            array = real_array(name, value)
        arrays[name] = _column(name, array)
        where[name] = found

    _aligned(indexes)
    if names is None and indexes:
        names = next(iter(indexes.values())).to_numpy()
    if names is None:
        names = labels
    return Inputs(arrays, where, names)


def sites(vs30: object, vs30_sim: object, pga: object, workers: int = 1) -> Sites:
    """The inputs broadcast to n sites; see the module's description for what is taken.

    With `workers` > 1, large numeric inputs are copied on that many threads.
    """
    inputs = read_inputs(vs30, vs30_sim, pga)
    arrays = inputs.arrays
    n = site_count({name: array.shape[0] for name, array in arrays.items() if array.ndim == 1})
    converted = []
    for name, array in arrays.items():
        site_values = np.empty(n, dtype=np.float64)
        if workers > 1 and n >= 2 * _COPY_PIECE and array.dtype.kind in "iuf":
            _copy_on_threads(array, site_values, workers)  # numbers: no element can fail
        else:
            to_float64(name, array, site_values)
        single = array.ndim == 0 or array.shape[0] == 1
        refuse_impossible(name, site_values[:1] if single else site_values, inputs.where[name], single and n != 1)
        site_values.flags.writeable = False
        converted.append(site_values)
    names = inputs.names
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


def checked_block(name: str, block: object, offset: int, single: bool = False) -> "NDArray[np.float64]":
    """One block of a lazily read argument, from index `offset` on, as float64 by the
    rules of in-memory values: masked and NaN values and elements that are not
    real numbers refused, naming the index in the whole argument (`single`:
    the block is one value broadcast to its sites)."""
    array = real_array(name, block, offset)
    values = np.empty(array.shape, dtype=np.float64)
    to_float64(name, array, values)
    refuse_impossible(name, values[:1] if single else values, None, single, offset)
    return values


def site_arrays(
    vs30: object, vs30_sim: object, pga: object
) -> tuple["NDArray[np.float64]", "NDArray[np.float64]", "NDArray[np.float64]"]:
    """The three inputs broadcast to n sites, each a new contiguous float64 array."""
    found = sites(vs30, vs30_sim, pga)
    return found.vs30, found.vs30_sim, found.pga

