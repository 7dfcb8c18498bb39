"""BA18 as published, from the factors `_utils` gives under its own conventions.

`_utils` departs from the published model in two places, and keeps doing so
(callers rely on its bits):

1. It references the input PGA to 760 m/s, the linear site term at 760 m/s
   included: its rock PGA is P × (0.76^c / s^c)^0.846, with c the linear
   coefficient at 5.011872 Hz and s = min(vs30_sim / 1000, 1). The
   published model references it to the linear condition of 1000 m/s,
   P × (1 / s^c)^0.846, smaller by the factor 1.1423498055712635^0.846.
2. Above 24 Hz it runs the kappa decay from 24 Hz. The published model runs
   it from its last coefficient frequency, 23.988321 Hz.

The published factors are the module's evaluated at the PGA times
`PGA_TO_1000` (1.1423498055712635^-0.846, rounded once), with each column
above 24 Hz then multiplied, site by site, by exp(a(V) δ) / exp(a(U) δ):
a(X) = (X / 760)^-0.4 / e^3.5 × (-π) is the module's kappa slope and
δ = 24 - 23.988321 the start of the decay moved back. The powers and
exponentials are the C library's (Python's float arithmetic), so the bits
do not depend on the machine's vector units, the layout or the thread.
"""

import math
from typing import TYPE_CHECKING, Literal

import numpy as np

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import NDArray

__all__ = [
    "CONVENTIONS", "Convention", "PGA_TO_1000", "check_convention", "published_function", "published_kappa",
    "published_pga",
]

Convention = Literal["module", "published"]
CONVENTIONS = ("module", "published")

# 0.76^-0.484947178274669, the module's linear term at 760 m/s raised for PGA.
_LINEAR_760 = 1.1423498055712635
PGA_TO_1000 = math.pow(_LINEAR_760, -0.846)
_LAST_COEFFICIENT_FREQUENCY = 23.988321
_DECAY_SHIFT = 24.0 - _LAST_COEFFICIENT_FREQUENCY  # exact: the two are within a factor of 2
_FIRST_DECAY_COLUMN = 239  # the first frequency above 24 Hz


def check_convention(convention: object, model: str) -> Convention:
    """`convention` if it is one of the two and `model` has it; a ValueError otherwise."""
    if convention not in CONVENTIONS:
        raise ValueError(f"convention must be 'module' or 'published', not {convention!r}")
    if convention == "published" and model != "ba18":
        raise ValueError(
            f"convention='published' applies to BA18 only; {model.upper()} has one convention"
        )
    return convention  # type: ignore[return-value]


def published_pga(pga: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """The PGA to give `_utils` for the published reference condition (a new array)."""
    scaled: "NDArray[np.float64]" = pga * PGA_TO_1000
    return scaled


def _c_pow_minus_0_4(base: float) -> float:
    """pow(base, -0.4) of the C library, its special values included (math.pow raises for some)."""
    if math.isnan(base) or (base < 0.0 and not math.isinf(base)):
        return math.nan
    if base == 0.0:
        return math.inf
    return math.pow(base, -0.4)


def _decay_shift(vs30: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """exp(a(X) δ) for each X of `vs30`, computed once per distinct value."""
    distinct, where = np.unique(vs30, return_inverse=True)
    shifted = np.empty(distinct.size, dtype=np.float64)
    for position, value in enumerate(distinct.tolist()):
        slope = _c_pow_minus_0_4(value / 760.0) / 33.11545195869231 * -math.pi
        shifted[position] = math.exp(slope * _DECAY_SHIFT)
    out: "NDArray[np.float64]" = shifted[where.reshape(-1)]
    return out


def published_kappa(
    factors: "NDArray[np.float64]", vs30: "NDArray[np.float64]", vs30_sim: "NDArray[np.float64]"
) -> None:
    """Move the start of the kappa decay of `factors` (n, 301) to 23.988321 Hz, in place."""
    if factors.shape[0] == 0:
        return
    with np.errstate(all="ignore"):  # 0 / 0 and NaN give NaN, as in the module's own columns
        ratio = _decay_shift(vs30) / _decay_shift(vs30_sim)
    factors[:, _FIRST_DECAY_COLUMN:] *= ratio[:, None]


def published_function(
    function: "Callable[..., NDArray[np.float64]]",
) -> "Callable[..., NDArray[np.float64]]":
    """BA18's `_utils` function under the published convention: the same factors
    `bayless_abrahamson_2018(..., convention="published")` gives, for the records' batches."""

    def published(
        vs30: "NDArray[np.float64]", vs30_sim: "NDArray[np.float64]", pga: "NDArray[np.float64]"
    ) -> "NDArray[np.float64]":
        factors = function(vs30, vs30_sim, published_pga(pga))
        published_kappa(factors, vs30, vs30_sim)
        return factors

    return published
