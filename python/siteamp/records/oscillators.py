"""The 5%-damped (or any damping) oscillators of response spectra: their exact step, and their peaks.

The response of each oscillator is the exact solution for an input that is
linear between samples (Nigam and Jennings, 1969): a recurrence of two states
with constant coefficients, stepped in NumPy over all records and periods at
once. `response_spectra` checks its inputs and calls these; CB14's matching
calls them on records it has made itself.
"""

import math
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import NDArray

__all__ = ["coefficients", "peak_displacements", "pseudo_accelerations"]

# Time steps stepped between two looks for the peak.
_BLOCK = 512


def _c_library(function: "Callable[[float], float]", x: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """`function` (one of the math module's, the C library's) of every element of `x`.

    NumPy's own exp, sin and cos differ from the C library's in the last bit
    on some CPUs; there are only as many values as periods.
    """
    return np.array([function(value) for value in x.tolist()], dtype=np.float64).reshape(x.shape)


def coefficients(periods: "NDArray[np.float64]", damping: float, dt: float) -> "NDArray[np.float64]":
    """(2, 4, P): the exact step of u'' + 2 z w u' + w**2 u = p(t) for p linear over dt.

    Row 0 gives u, row 1 gives u' at the next sample from (u, u', p now, p next).
    """
    w = 2.0 * np.pi / periods
    z = damping
    root = np.sqrt(1.0 - z * z)
    wd = w * root
    decay = _c_library(math.exp, -z * w * dt)
    s = _c_library(math.sin, wd * dt)
    c = _c_library(math.cos, wd * dt)
    q = z / root
    k = w * w
    a = decay * (q * s + c)
    b = decay * s / wd
    c0 = (2 * z / (w * dt) + decay * (((1 - 2 * z * z) / (wd * dt) - q) * s - (1 + 2 * z / (w * dt)) * c)) / k
    d0 = (1 - 2 * z / (w * dt) + decay * ((2 * z * z - 1) / (wd * dt) * s + 2 * z / (w * dt) * c)) / k
    a1 = -decay * (w / root) * s
    b1 = decay * (c - q * s)
    c1 = (-1 / dt + decay * ((w / root + q / dt) * s + c / dt)) / k
    d1 = (1 - decay * (q * s + c)) / (k * dt)
    return np.array([[a, b, c0, d0], [a1, b1, c1, d1]])


def peak_displacements(
    records: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]", damping: float
) -> "NDArray[np.float64]":
    """(R, P) peak |u| of every oscillator under every record (R, N)."""
    (a, b, c0, d0), (a1, b1, c1, d1) = coefficients(periods, damping, dt)
    count, samples = records.shape
    u = np.zeros((count, periods.size))
    v = np.zeros_like(u)
    peak = np.zeros_like(u)
    first = np.empty_like(u)
    second = np.empty_like(u)
    history = np.empty((_BLOCK, count, periods.size))
    load = -records  # the oscillator feels -acc
    for start in range(0, samples - 1, _BLOCK):
        stop = min(samples - 1, start + _BLOCK)
        # The load terms of the block at once: c p_i + d p_{i+1}, for u and for u'.
        now = load[:, start:stop].T[:, :, None]
        following = load[:, start + 1 : stop + 1].T[:, :, None]
        push_u = c0 * now + d0 * following
        push_v = c1 * now + d1 * following
        for step in range(stop - start):
            np.multiply(a, u, out=first)
            np.multiply(b, v, out=second)
            first += second
            np.multiply(a1, u, out=second)
            np.multiply(b1, v, out=v)
            v += second
            v += push_v[step]
            np.add(first, push_u[step], out=u)
            history[step] = u
        np.maximum(peak, np.abs(history[: stop - start]).max(axis=0), out=peak)
    return peak


def pseudo_accelerations(
    records: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]", damping: float = 0.05
) -> "NDArray[np.float64]":
    """(R, P) pseudo-spectral accelerations of float64 records (R, N) that are known to be finite."""
    peaks = peak_displacements(records, dt, periods, damping)
    return peaks * (2.0 * np.pi / periods) ** 2
