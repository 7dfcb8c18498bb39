"""The 5%-damped oscillators of CB14's matching: each record's PSA, and a pair's RotD50.

The native kernel of response spectra (`siteamp._spectra`), called directly
on records the matching has made itself (float64, finite): the exact step
for an input linear between samples, and the free vibration after the
record's end followed until the peak is certain, as `response_spectra`
computes them.
"""

import numpy as np
from typing import TYPE_CHECKING

from siteamp import _spectra

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["ROTATION_ANGLES", "pseudo_accelerations", "rotd50"]

DAMPING = np.array([0.05])
# A pair's rotation angles, degrees: every degree of half a turn, as the NGA-West2 data define RotD50.
ROTATION_ANGLES = np.arange(180, dtype=np.float64)


def pseudo_accelerations(
    records: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]"
) -> "NDArray[np.float64]":
    """(R, P) 5%-damped PSA of float64 records (R, N)."""
    axis = np.ascontiguousarray(periods, dtype=np.float64)
    displacement = np.empty((records.shape[0], axis.size), dtype=np.float64)
    _spectra.respond(np.ascontiguousarray(records), dt, axis, DAMPING, True, displacement, None)
    return displacement * (2.0 * np.pi / axis) ** 2


def rotd50(pairs: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """(G, P) 5%-damped RotD50 PSA of pairs of horizontals (G, 2, N)."""
    axis = np.ascontiguousarray(periods, dtype=np.float64)
    peaks = np.empty((pairs.shape[0], ROTATION_ANGLES.size, axis.size), dtype=np.float64)
    _spectra.rotated(np.ascontiguousarray(pairs), dt, axis, DAMPING, True, False, ROTATION_ANGLES, peaks)
    return np.median(peaks, axis=1) * (2.0 * np.pi / axis) ** 2
