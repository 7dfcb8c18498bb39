"""exp and log over float64 arrays, with the C library's bits.

NumPy's float64 exp and log are the C library's functions on some CPUs and
NumPy's own vector versions on others (those with AVX-512), which differ
from them in the last bit now and then. The package's own arithmetic on
factors (`SiteAmplification.interpolate`, the factors at the FFT bins of
`amplify`) takes these instead, so that its results are the same wherever
the C library is, and are computed several lanes at a time where the CPU
allows (the path of `siteamp.math_path()`).
"""

import math
import threading
from typing import TYPE_CHECKING

import numpy as np

from siteamp import _math

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import ArrayLike, NDArray

__all__ = ["cos", "exp", "log", "sin"]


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


# cos and sin: NumPy's float64 ones call the C library's where it has no
# vector version of its own, as here; where it has one, it may differ in the
# last bit. Which is the case is found once, on a battery of arguments, and
# the C library's are called one at a time where NumPy's differ.
_TRIGONOMETRY_LOCK = threading.Lock()
_numpy_trigonometry_is_the_c_library: bool | None = None


def _trigonometry_battery() -> "NDArray[np.float64]":
    rng = np.random.default_rng(20260101)
    scales = 10.0 ** np.arange(-8, 4)
    values = [rng.uniform(-1.0, 1.0, 512) * scale for scale in scales]
    values.append(np.array([0.0, -0.0, math.pi / 4, math.pi / 2, math.pi, 2 * math.pi, 1e5, -1e5]))
    return np.concatenate(values)


def _numpy_is_the_c_library() -> bool:
    global _numpy_trigonometry_is_the_c_library
    found = _numpy_trigonometry_is_the_c_library
    if found is None:
        with _TRIGONOMETRY_LOCK:
            found = _numpy_trigonometry_is_the_c_library
            if found is None:
                battery = _trigonometry_battery()
                arguments = battery.tolist()
                found = bool(
                    np.cos(battery).tolist() == [math.cos(x) for x in arguments]
                    and np.sin(battery).tolist() == [math.sin(x) for x in arguments]
                )
                _numpy_trigonometry_is_the_c_library = found
    return found


def _trigonometric(
    numpy_function: "Callable[..., NDArray[np.float64]]", c_function: "Callable[[float], float]",
    x: "ArrayLike", out: "NDArray[np.float64] | None",
) -> "NDArray[np.float64]":
    source = np.asarray(x, dtype=np.float64)
    if out is None:
        out = np.empty(source.shape, dtype=np.float64)
    if _numpy_is_the_c_library():
        numpy_function(source, out=out)
    else:
        out[...] = np.array(list(map(c_function, source.reshape(-1).tolist())), dtype=np.float64).reshape(source.shape)
    return out


def cos(x: "ArrayLike", out: "NDArray[np.float64] | None" = None) -> "NDArray[np.float64]":
    """cos of every element of `x` as float64, the C library's bits, into `out` if given."""
    return _trigonometric(np.cos, math.cos, x, out)


def sin(x: "ArrayLike", out: "NDArray[np.float64] | None" = None) -> "NDArray[np.float64]":
    """sin of every element of `x` as float64, the C library's bits, into `out` if given."""
    return _trigonometric(np.sin, math.sin, x, out)
