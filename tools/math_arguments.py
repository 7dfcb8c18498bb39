"""Arguments for checking exp, log and pow against the C library: a fixed
battery of special values (signed zeros, infinities, NaNs, subnormals, the
edges of each function's main path, of overflow and of underflow, and their
neighbours) and pseudo-random ones, a quarter over every bit pattern of a
double and the rest where the functions change behaviour or the models use
them. Used by tools/emulate_avx512.py.

    special(kernel)              -> (x, y) float64 arrays (y None for exp, log)
    random(kernel, count, seed)  -> (x, y)
    scalars(kernel)              -> the shared arguments of pow_y (y) and pow_x (x)
"""
import numpy as np

H = float.fromhex

_EDGES = [
    0.0, 1.0, 2.0, 0.5, 3.0, 10.0, H("0x1p-54"), H("0x1p-1022"), H("0x0.fffffffffffffp-1022"), 5e-324, 1.7976931348623157e308,
    512.0, 1024.0, H("0x1p63"), H("0x1p-65"),
    709.782712893384, 709.7827128933841, 708.3964185322641, 745.1332191019411, 745.1332191019412, 744.44007192138,
    1 - H("0x1p-4"), 1 + H("0x1.09p-4"), 0.9375, 1.0625, H("0x1.6955500000000p-1"),
    np.pi, np.e, 0.1, 1e-300, 1e300,
]


def _with_neighbours(values):
    values = np.asarray(values, dtype=np.float64)
    values = np.concatenate([values, -values])
    with np.errstate(over="ignore"):   # the largest double's neighbour is infinity
        out = np.concatenate([values, np.nextafter(values, np.inf), np.nextafter(values, -np.inf)])
    nans = np.array([0x7ff8000000000000, 0xfff8000000000000, 0x7ff0000000000001, 0x7ff4000000000000,
                     0x7fffffffffffffff, 0x7ff8dead0000beef], dtype=np.uint64).view(np.float64)
    infinities = np.array([np.inf, -np.inf])
    return np.unique(np.concatenate([out, infinities]).view(np.uint64)).view(np.float64), nans


def special(kernel):
    values, nans = _with_neighbours(_EDGES)
    ones = np.concatenate([values, nans])
    if kernel in ("exp", "log"):
        return ones, None
    # pow: every pair of the battery, with integers, halves and large odd
    # integers for y (the signs of x < 0), and x near 1 with huge y.
    ys = np.unique(np.concatenate([ones, np.arange(-8.0, 8.5, 0.5), [2.0**53 + 1, 2.0**53 - 1, 2.0**52 + 1,
                                                                         1e16 + 1, -(2.0**53 - 1)]]).view(
        np.uint64)).view(np.float64)
    x, y = np.meshgrid(ones, ys, indexing="ij")
    near_one = np.array([1 + k * H("0x1p-52") for k in range(-4, 5)])
    huge = np.array([1e15, -1e15, 2.0**62, -(2.0**62), 1e300, 4.5e15])
    x2, y2 = np.meshgrid(near_one, huge, indexing="ij")
    return np.concatenate([x.ravel(), x2.ravel()]), np.concatenate([y.ravel(), y2.ravel()])


def _any_bits(rng, count):
    return rng.integers(0, 2**64, size=count, dtype=np.uint64).view(np.float64)


def _mixture(rng, count, parts):
    """`count` values from (weight, draw(rng, n)) parts, in that order."""
    total = sum(weight for weight, _ in parts)
    sizes = [count * weight // total for weight, _ in parts]
    sizes[0] += count - sum(sizes)
    return [draw(rng, n) for (_, draw), n in zip(parts, sizes)]


def _signed(rng, values):
    return values * rng.choice([-1.0, 1.0], len(values))


def _one(kernel, rng, count):
    if kernel == "exp":
        parts = [
            (2, _any_bits),
            (6, lambda r, n: r.uniform(-20.0, 20.0, n)),
            (4, lambda r, n: r.uniform(-512.5, 512.5, n)),
            (2, lambda r, n: r.uniform(-750.0, 712.0, n)),
            # the edges of the main path: |x| near 512 and near 2^-54
            (1, lambda r, n: _signed(r, 512.0 + r.uniform(-1e-3, 1e-3, n))),
            (1, lambda r, n: _signed(r, np.exp2(r.uniform(-60.0, -48.0, n)))),
        ]
    else:
        parts = [
            (2, _any_bits),
            (6, lambda r, n: np.exp(r.uniform(-744.0, 709.0, n))),
            (4, lambda r, n: r.uniform(0.0, 10.0, n)),
            # the branch near 1 and its edges
            (2, lambda r, n: 1.0 + r.uniform(-0.07, 0.07, n)),
            (1, lambda r, n: r.uniform(0.0, H("0x1p-1022"), n)),
            (1, lambda r, n: H("0x1p-1022") * (1.0 + r.uniform(0.0, 1e-3, n))),
        ]
    return np.concatenate(_mixture(rng, count, parts))


def _pairs(rng, count):
    def overflow_edges(r, n):
        # |y log x| near the edges of exp's range: overflow and underflow.
        xs = np.exp(r.uniform(-5.0, 5.0, n))
        return np.stack([xs, r.choice([709.78, -745.13, -708.4, 512.0], n) / np.log(xs)
                         * (1 + r.uniform(-1e-3, 1e-3, n))])
    parts = [
        (2, lambda r, n: np.stack([_any_bits(r, n), _any_bits(r, n)])),
        (6, lambda r, n: np.stack([np.exp(r.uniform(-12.0, 12.0, n)), r.uniform(-60.0, 60.0, n)])),
        (3, lambda r, n: np.stack([r.uniform(0.0, 2.0, n), r.uniform(-2000.0, 2000.0, n)])),
        (1, lambda r, n: np.stack([-r.integers(1, 1000, n) * r.choice([1.0, 0.5, 0.25], n),
                                   r.integers(-40, 41, n).astype(np.float64)])),
        (2, lambda r, n: np.stack([1.0 + r.uniform(-1e-6, 1e-6, n), r.uniform(-1e9, 1e9, n)])),
        (2, overflow_edges),
    ]
    pairs = np.concatenate(_mixture(rng, count, parts), axis=1)
    return pairs[0], pairs[1]


def random(kernel, count, seed):
    """`count` pseudo-random arguments for `kernel`, the same for the same
    seed."""
    rng = np.random.default_rng(seed)
    if kernel in ("exp", "log"):
        return _one(kernel, rng, count), None
    x, y = _pairs(rng, count)
    if kernel == "pow_y":      # y is shared: an array of x alone
        return x, None
    if kernel == "pow_x":      # x is shared: an array of y alone
        return None, y
    return x, y


def scalars(kernel):
    """The shared argument values that pow_y (y) and pow_x (x) are run with."""
    if kernel == "pow_y":
        return [0.5, 2.0, -1.0, 1.0 / 3.0, 0.2874, -2.71, 1e-3, 301.5, 0.0, -np.inf, np.nan]
    return [10.0, 2.0, 0.5, 1.0 + H("0x1p-40"), 760.0 / 260.0, 1e-300, -2.0, 1e300, 0.0, -0.0, np.inf, np.nan, 1.0]
