"""exp and log over float64 arrays, with the C library's bits.

NumPy's float64 exp and log are the C library's functions on some CPUs and
NumPy's own vector versions on others (those with AVX-512), which differ
from them in the last bit now and then. The package's own arithmetic on
factors (`SiteAmplification.interpolate`, the factors at the FFT bins of
`amplify`) takes these instead, so that its results are the same wherever
the C library is, and are computed several lanes at a time where the CPU
allows (the path of `siteamp.math_path()`).
"""

from typing import TYPE_CHECKING

import numpy as np

from siteamp import _math

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import ArrayLike, NDArray

__all__ = ["exp", "log"]


def _apply(
    function: "Callable[[object, object], None]", x: "ArrayLike", out: "NDArray[np.float64] | None"
) -> "NDArray[np.float64]":
    source = np.asarray(x, dtype=np.float64, order="C")
    if out is None:
        out = np.empty(source.shape, dtype=np.float64)
    elif out.shape != source.shape or not out.flags.c_contiguous:
        # A reshape of any other array would be a copy, and the results lost with it.
        raise ValueError(f"out must be a C-contiguous array of x's shape {source.shape}")
    function(source.reshape(-1), out.reshape(-1))
    return out


def exp(x: "ArrayLike", out: "NDArray[np.float64] | None" = None) -> "NDArray[np.float64]":
    """exp of every element of `x` as float64, into `out` (C-contiguous, may be `x`) if given."""
    return _apply(_math.exp, x, out)


def log(x: "ArrayLike", out: "NDArray[np.float64] | None" = None) -> "NDArray[np.float64]":
    """log of every element of `x` as float64, into `out` (C-contiguous, may be `x`) if given."""
    return _apply(_math.log, x, out)
