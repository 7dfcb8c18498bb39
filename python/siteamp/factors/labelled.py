"""Results as labelled tables: pandas DataFrames and xarray DataArrays.

pandas and xarray are optional extras; each is imported only here, when a
table of its kind is asked for.
"""

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from siteamp.factors.models import Outside, SiteAmplification

__all__ = ["lazy_data_array", "to_pandas", "to_xarray"]

# CF-style units: UDUNITS strings ("g" there is the gram, so PGA is given in
# multiples of standard gravity).
_UNITS = {"vs30": "m s-1", "vs30_sim": "m s-1", "pga": "9.80665 m s-2"}
_PERIOD = "spectral period (0 stands for peak ground acceleration)"
_LONG_NAMES = {
    "vs30": "time-averaged shear-wave velocity of the top 30 m at the site",
    "vs30_sim": "Vs30 of the site condition of the simulation",
    "pga": "peak ground acceleration of the input motion, in g",
}


def _require(module: str, extra: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"this needs {module}, which cannot be imported ({error}); install it with: pip install 'siteamp[{extra}]'"
        ) from error


def _station_labels(result: "SiteAmplification") -> "NDArray[Any]":
    if result.stations is not None:
        return result.stations
    return np.arange(len(result))


def _values(
    result: "SiteAmplification", frequencies: "ArrayLike | None", outside: "Outside"
) -> tuple["NDArray[np.float64]", "NDArray[np.float64] | None"]:
    """The factors and, when interpolated, the one-dimensional frequencies they are at."""
    if frequencies is None:
        return result.factors, None
    query = np.asarray(frequencies, dtype=np.float64)
    if query.ndim != 1:
        raise ValueError(f"frequencies must be one-dimensional for a table, not of shape {query.shape}")
    return result.interpolate(query, outside=outside), query


def _column_labels(result: "SiteAmplification") -> list[str]:
    assert result.periods is not None
    labels = [f"SA({period!r})" for period in result.periods.tolist()]
    if result.pga_column is not None:
        labels[result.pga_column] = "PGA"
    return labels


def to_pandas(result: "SiteAmplification", frequencies: "ArrayLike | None", outside: "Outside") -> Any:
    """See `SiteAmplification.to_pandas`."""
    pandas = _require("pandas", "pandas")
    values, query = _values(result, frequencies, outside)
    index = pandas.Index(_station_labels(result), name="station")
    if query is not None:
        columns = pandas.Index(query, name="frequency")
    elif result.periods is not None:
        columns = pandas.Index(_column_labels(result))
    else:
        columns = pandas.Index(result.frequencies, name="frequency")
    return pandas.DataFrame(np.array(values), index=index, columns=columns)


def to_xarray(result: "SiteAmplification", frequencies: "ArrayLike | None", outside: "Outside") -> Any:
    """See `SiteAmplification.to_xarray`."""
    xarray = _require("xarray", "xarray")
    values, query = _values(result, frequencies, outside)
    axis = result.frequencies if query is None else query
    coords: dict[str, Any] = {
        "station": ("station", np.array(_station_labels(result)), {"long_name": "station"}),
        "frequency": ("frequency", np.array(axis), {"units": "Hz", "long_name": "frequency"}),
    }
    if query is None and result.periods is not None:
        coords["period"] = (
            "frequency",
            np.array(result.periods),
            {"units": "s", "long_name": _PERIOD},
        )
    for name in ("vs30", "vs30_sim", "pga"):
        coords[name] = ("station", np.array(getattr(result, name)), {"units": _UNITS[name], "long_name": _LONG_NAMES[name]})
    from siteamp.core.version import VERSION as __version__

    attrs = {
        "long_name": f"site-amplification factor of {result.model.quantity}",
        "units": "1",
        "model": result.model.name,
        "model_title": result.model.title,
        "convention": result.convention,
        "source": f"siteamp {__version__}",
    }
    if query is not None:
        attrs["interpolation"] = f"log-log between the model's frequencies; outside the band: {outside}"
    return xarray.DataArray(
        np.array(values), dims=("station", "frequency"), coords=coords, name="amplification", attrs=attrs
    )


def lazy_data_array(model: Any, factors: Any, stations: "NDArray[Any] | None", convention: str) -> Any:
    """Lazy factors of `siteamp.dask` as a DataArray with the coordinates and attributes of `to_xarray`."""
    xarray = _require("xarray", "xarray")
    from siteamp.core.version import VERSION as __version__

    coords: dict[str, Any] = {
        "frequency": ("frequency", model.frequencies(), {"units": "Hz", "long_name": "frequency"}),
    }
    if stations is not None:
        coords["station"] = ("station", np.array(stations), {"long_name": "station"})
    periods = model.periods()
    if periods is not None:
        coords["period"] = ("frequency", np.array(periods), {"units": "s", "long_name": _PERIOD})
    attrs = {
        "long_name": f"site-amplification factor of {model.quantity}",
        "units": "1",
        "model": model.name,
        "model_title": model.title,
        "convention": convention,
        "source": f"siteamp {__version__}",
    }
    return xarray.DataArray(factors, dims=("station", "frequency"), coords=coords, name="amplification", attrs=attrs)
