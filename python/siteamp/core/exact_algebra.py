"""Small dense linear algebra with the same bits on every CPU.

NumPy's matrix products and `numpy.linalg.solve` go to the BLAS and LAPACK
it was built with, which pick their kernels by the CPU (fused multiply-adds,
other blockings of the sums): their last bits, and a search that compares
or steps on them, change from one machine to another. `gram` and `solve`
are the package's own (`siteamp._math.gram`, `siteamp._math.solve`), plain
scalar arithmetic in a fixed order, each operation rounded on its own; the
other products take NumPy's elementwise products and sums, in an order fixed
by the shapes alone. They are meant for the small systems of the package's
searches (tens of unknowns), and cost about what the BLAS and LAPACK do there.
"""

from typing import TYPE_CHECKING

import numpy as np

from siteamp import _math

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["gram", "squared_norm", "solve", "transposed_product"]


def _matrix(a: "NDArray[np.float64]", name: str) -> "NDArray[np.float64]":
    a = np.asarray(a, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError(f"{name} must have 2 dimensions, not {a.ndim}")
    return a


def transposed_product(a: "NDArray[np.float64]", b: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """``a.T @ b`` for `a` (P, K) and `b` (P,) or (P, M): each entry's products, then their sum over p.

    >>> transposed_product(np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([1.0, 1.0]))
    array([4., 6.])
    """
    a = _matrix(a, "a")
    b = np.asarray(b, dtype=np.float64)
    if b.shape[:1] != a.shape[:1] or b.ndim not in (1, 2):
        raise ValueError(f"b must have {a.shape[0]} rows and 1 or 2 dimensions, not the shape {b.shape}")
    # Every term at once, then NumPy's sum over p: an order fixed by the shapes, whatever the CPU.
    terms = a * b[:, None] if b.ndim == 1 else a[:, :, None] * b[:, None, :]
    return np.sum(terms, axis=0)


def gram(a: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """``a.T @ a`` (K, K) for `a` (P, K), natively (`siteamp._math.gram`): each entry's products summed in
    order p = 0, 1, ..., symmetric to the bit.

    >>> gram(np.array([[1.0, 2.0], [3.0, 4.0]]))
    array([[10., 14.],
           [14., 20.]])
    """
    a = np.ascontiguousarray(_matrix(a, "a"), dtype=np.float64)
    out = np.empty((a.shape[1], a.shape[1]))
    _math.gram(a, out)
    return out


def squared_norm(x: "NDArray[np.float64]") -> float:
    """``x @ x``, the sum of NumPy's pairwise summation over the squares.

    >>> squared_norm(np.array([3.0, 4.0]))
    25.0
    """
    x = np.asarray(x, dtype=np.float64)
    return float(np.sum(x * x))


def solve(a: "NDArray[np.float64]", b: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """The x (K,) of ``a @ x = b`` for a square `a` (K, K) and `b` (K,): Gaussian elimination with
    partial pivoting (the first of the rows of largest magnitude), then back substitution.

    Raises `numpy.linalg.LinAlgError` where `a` is singular (a pivot of 0) or holds a value that is
    not finite, as `numpy.linalg.solve` would. `a` and `b` are not changed.

    >>> solve(np.array([[2.0, 1.0], [1.0, 3.0]]), np.array([3.0, 5.0]))
    array([0.8, 1.4])
    """
    a = np.array(_matrix(a, "a"), dtype=np.float64, order="C")
    x = np.array(b, dtype=np.float64, order="C")
    if a.shape != (a.shape[0], a.shape[0]) or x.shape != (a.shape[0],):
        raise ValueError(f"a must be square and b have a value for each of its rows, not {a.shape} and {x.shape}")
    if not (np.isfinite(a).all() and np.isfinite(x).all()):
        raise np.linalg.LinAlgError("a and b must hold finite values only")
    if not _math.solve(a, x):
        raise np.linalg.LinAlgError("Singular matrix")
    return x
