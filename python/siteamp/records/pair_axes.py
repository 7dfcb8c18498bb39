"""A pair of horizontals in axes of its own: the principal axes of its motion.

The matching of a pair measures RotD50 at whole degrees of the frame it is
given in, and its steps follow the strongest of those directions, so a pair
turned by an angle that is not a whole degree would be matched along
another path. Matched in the axes the pair itself defines, and turned back,
the result does not depend on how the sensors were installed: a pair
turned by any angle gives the same pair turned, to rounding.

The axes are those of the pair's acceleration, the eigenvectors of its
2 x 2 second-moment matrix: the major axis at angle
``0.5 atan2(2 Sxy, Sxx - Syy)`` from the first component towards the
second. The sums are NumPy's pairwise sums of a contiguous row, and the
arctangent, cosine and sine the C library's, so the axes have the same bits
in any batch and thread.
Where the pair has no direction of its own (Sxx = Syy and Sxy = 0: no
motion, or motion alike in every direction), the angle is 0 and the pair
stays as given; near that the axes are set by rounding, and so is the result.
An angle off by 180 degrees flips both components' signs, which the
matching follows exactly.
"""

import math
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["principal_angles", "to_axes", "from_axes"]


def principal_angles(pairs: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """(G,) the angle of each pair's (G, 2, N) major axis from its first component, radians."""
    angles = np.zeros(pairs.shape[0])
    for k, (first, second) in enumerate(pairs):
        xx = float(np.sum(first * first))
        yy = float(np.sum(second * second))
        xy = float(np.sum(first * second))
        angles[k] = 0.5 * math.atan2(2.0 * xy, xx - yy)
    return angles


def _turned(pairs: "NDArray[np.float64]", angles: "NDArray[np.float64]") -> "NDArray[np.float64]":
    out = np.empty_like(pairs)
    for k, angle in enumerate(angles.tolist()):
        c, s = math.cos(angle), math.sin(angle)
        out[k, 0] = c * pairs[k, 0] - s * pairs[k, 1]
        out[k, 1] = s * pairs[k, 0] + c * pairs[k, 1]
    return out


def to_axes(pairs: "NDArray[np.float64]", angles: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """Each pair (G, 2, N) along its axes at `angles` (G,): major, then minor."""
    return _turned(pairs, -angles)


def from_axes(pairs: "NDArray[np.float64]", angles: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """Each pair (G, 2, N) given along its axes turned back to the frame the angles were measured in."""
    return _turned(pairs, angles)
