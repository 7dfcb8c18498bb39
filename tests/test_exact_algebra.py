"""The package's small linear algebra: NumPy's and LAPACK's answers to rounding, and its own bits
whatever the BLAS (the CPU-independence itself is checked on matching's output, test_vector_math)."""

import numpy as np
import pytest

from siteamp.core import exact_algebra


def _system(size, seed):
    rng = np.random.default_rng(seed)
    slopes = rng.standard_normal((size + 7, size))
    return exact_algebra.gram(slopes) + 1e-3 * np.eye(size), slopes, rng.standard_normal(size + 7)


@pytest.mark.parametrize("size", [1, 2, 9, 48])
def test_products_and_solve_agree_with_numpy_to_rounding(size):
    normal, slopes, residual = _system(size, size)
    np.testing.assert_allclose(normal - 1e-3 * np.eye(size), slopes.T @ slopes, rtol=1e-12, atol=1e-12 * size)
    assert normal.tobytes() == normal.T.copy().tobytes()  # symmetric to the bit
    pull = exact_algebra.transposed_product(slopes, residual)
    np.testing.assert_allclose(pull, slopes.T @ residual, rtol=1e-12, atol=1e-12 * size)
    np.testing.assert_allclose(exact_algebra.solve(normal, pull), np.linalg.solve(normal, pull), rtol=1e-9)
    assert exact_algebra.squared_norm(residual) == pytest.approx(float(residual @ residual), rel=1e-14)


def test_solve_pivots_and_leaves_its_arguments_alone():
    a = np.array([[0.0, 2.0, 1.0], [1.0, 1.0, 0.0], [4.0, 0.0, 1.0]])
    b = np.array([5.0, 2.0, 6.0])
    kept = a.copy(), b.copy()
    np.testing.assert_allclose(exact_algebra.solve(a, b), np.linalg.solve(a, b), rtol=1e-14)
    assert a.tobytes() == kept[0].tobytes() and b.tobytes() == kept[1].tobytes()


@pytest.mark.parametrize(("a", "b", "error", "message"), [
    (np.array([[1.0, 2.0], [2.0, 4.0]]), np.ones(2), np.linalg.LinAlgError, "Singular matrix"),
    (np.array([[1.0, np.nan], [0.0, 1.0]]), np.ones(2), np.linalg.LinAlgError, "finite"),
    (np.ones((2, 3)), np.ones(2), ValueError, "a must be square"),
    (np.eye(2), np.ones(3), ValueError, "b have a value for each"),
])
def test_solve_refuses_what_it_cannot_solve(a, b, error, message):
    with pytest.raises(error, match=message):
        exact_algebra.solve(a, b)


def test_the_native_solve_refuses_arrays_it_cannot_take():
    from siteamp import _math

    with pytest.raises(ValueError, match=r"a must have the shape \(n, n\) and b the shape \(n,\)"):
        _math.solve(np.eye(2), np.ones(3))
    with pytest.raises(TypeError, match="a must be a C-contiguous, writable array of float64"):
        _math.solve(np.eye(3)[:, ::-1], np.ones(3))
    memory = np.zeros(6)
    with pytest.raises(ValueError, match="must not overlap"):
        _math.solve(memory[:4].reshape(2, 2), memory[3:5])
    assert _math.solve(np.zeros((0, 0)), np.zeros(0))
    with pytest.raises(ValueError, match=r"out \(columns, columns\)"):
        _math.gram(np.ones((3, 2)), np.empty((3, 3)))
    square = np.ones((2, 2))
    with pytest.raises(ValueError, match="must not overlap"):
        _math.gram(square, square)
