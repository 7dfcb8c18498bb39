"""A model's keyword inputs beyond Vs30 and PGA: basin depths and the region.

A model declares its depths (`Depth`: the site's keyword, the simulation's,
the unit) in its entry of `siteamp.factors.models`; the native model declares
the same inputs, in order, in ``siteamp._models.inputs(name)``. This module
turns the caller's values into the arrays the native model reads, by one set
of rules for every model:

- Without the site's depth the model's basin term is left out (NaN is
  passed: "not known" at every site). A NaN depth at a site means that the
  depth is unknown there: that site is computed as without a depth.
- Without the simulation's depth, NaN is passed too, and the model takes its
  own default for the simulation (BSSA14: no difference in depth; CB14: its
  default z2.5 for vs30_sim).
- The simulation's depth without the site's is refused, naming both.
- A negative or infinite depth, or a NaN simulation depth, is refused with
  a ValueError naming the argument.
"""

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np

from siteamp.factors.inputs import real_array, to_float64

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["REGIONS", "Depth", "check_region", "depth_arrays"]

REGIONS = ("california", "japan")


@dataclasses.dataclass(frozen=True)
class Depth:
    """A basin-depth input of a model.

    Attributes
    ----------
    name : str
        The site's keyword, such as "z1"; also the native input's name.
    simulation : str
        The simulation's keyword, such as "z1_sim".
    unit : str
        "m" or "km": the unit the keywords are given in.
    meaning : str
        What the depth is, for messages and docs.
    """

    name: str
    simulation: str
    unit: str
    meaning: str


def check_region(model_name: str, regions: tuple[str, ...], region: object) -> str:
    """`region` if the model has it (None: its first, "california"); a ValueError naming it otherwise."""
    if region is None:
        return regions[0] if regions else "california"
    if not regions:
        raise ValueError(f"region applies to models with regional terms; {model_name.upper()} has none")
    if region not in regions:
        raise ValueError(f"region must be one of {', '.join(map(repr, regions))}, not {region!r}")
    return str(region)


def _converted(name: str, value: object, n: int, *, site: bool) -> "NDArray[np.float64]":
    given = real_array(name, value)
    if given.ndim == 2 and given.shape[1] == 1:
        given = given.reshape(-1)
    if given.ndim > 1:
        raise ValueError(f"{name} must be a single value or one value per site, not of shape {given.shape}")
    values = np.empty(given.shape, dtype=np.float64)
    to_float64(name, given, values)
    if values.ndim == 1 and values.shape[0] not in (1, n):
        raise ValueError(f"{name} has {values.shape[0]} values, but there are {n} sites")
    with np.errstate(invalid="ignore"):
        if (values < 0.0).any():
            raise ValueError(f"{name} must not be negative (a depth, in its unit)")
    if np.isinf(values).any():
        raise ValueError(f"{name} must be finite")
    if not site and np.isnan(values).any():
        raise ValueError(f"{name} must not be NaN: leave it out for the model's default")
    return np.ascontiguousarray(np.broadcast_to(values.reshape(-1) if values.ndim else values, (n,)))


def depth_arrays(model_name: str, depths: "tuple[Depth, ...]", given: "dict[str, Any]",
                 n: int) -> "tuple[NDArray[np.float64], ...]":
    """The native inputs of `depths` for n sites, site's then simulation's for each depth."""
    arrays = []
    for depth in depths:
        site, simulation = given.get(depth.name), given.get(depth.simulation)
        if simulation is not None and site is None:
            raise ValueError(
                f"{depth.simulation} was given without {depth.name}: the simulation's depth only matters "
                f"beside the site's; give {depth.name} too, or leave out both"
            )
        arrays.append(np.full(n, np.nan) if site is None else _converted(depth.name, site, n, site=True))
        arrays.append(np.full(n, np.nan) if simulation is None
                      else _converted(depth.simulation, simulation, n, site=False))
    return tuple(arrays)
