"""BA18 EAS site amplification through `_bayless_abrahamson_2018_eas`."""

from __future__ import annotations

import csv
import ctypes
import ctypes.util
import math
import os
import struct
import threading
from pathlib import Path

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from siteamp import _utils
from support import bits

eas = _utils._bayless_abrahamson_2018_eas

DATA = Path(__file__).resolve().parents[1] / "data" / "ba18_site_coefficients.csv"
with DATA.open(newline="") as _handle:
    _rows = list(csv.reader(_handle))[1:]
FREQUENCY, C_LIN, F3, F4, F5 = ([float(row[i]) for row in _rows] for i in range(5))

NAN = math.nan


def run(vs30, vs30_sim, pga) -> np.ndarray:
    """The model on three equal-length lists (or scalars, for one site)."""
    as_array = lambda x: np.atleast_1d(np.asarray(x, dtype=np.float64))
    return eas(as_array(vs30), as_array(vs30_sim), as_array(pga))


# ---------------------------------------------------------------------------
# A reference written out from the model's definition, operation by operation
# in its order, with Python floats and the C library's own pow and exp, called
# directly so that NaN, infinities and negative bases behave as they do in the
# module (math.pow would raise instead).

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = _libm.exp.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
_libm.exp.argtypes = [ctypes.c_double]
c_pow, c_exp = _libm.pow, _libm.exp


def min_num(a: float, b: float) -> float:
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return b if b < a else a


def divide(a: float, b: float) -> float:
    """a / b as IEEE 754 divides (Python raises for a zero divisor)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def total_order_key(x: float) -> int:
    k = struct.unpack("<q", struct.pack("<d", x))[0]
    return k ^ 0x7FFFFFFFFFFFFFFF if k < 0 else k


def reference_pga_ref(vs30_sim: float, pga: float) -> float:
    s = min_num(vs30_sim / 1000, 1.0)
    return pga * c_pow(divide(1.1423498055712635, c_pow(s, -0.484947178274669)), 0.846)


def reference_nl_factor(pga_ref: float, dv: float, r: int) -> float:
    base = (pga_ref + F3[r]) / F3[r]
    first = c_exp(dv * F5[r])
    second = c_exp(F5[r] * 400)
    return c_pow(base, F4[r] * (first - second))


def reference_minimum(vs30: float, pga_ref: float) -> tuple[int, float]:
    dv = min_num(vs30, 760.0) - 360
    row, value = 0, reference_nl_factor(pga_ref, dv, 0)
    for r in range(1, 301):
        x = reference_nl_factor(pga_ref, dv, r)
        if total_order_key(x) < total_order_key(value):
            row, value = r, x
    return row, value


def reference_row(vs30: float, vs30_sim: float, pga: float, *, pga_ref: float | None = None) -> list[float]:
    if pga_ref is None:
        pga_ref = reference_pga_ref(vs30_sim, pga)
    dv = min_num(vs30, 760.0) - 360
    min_row, nl_min = reference_minimum(vs30, pga_ref)
    f_nl_min = FREQUENCY[min_row]

    def kappa0(x):
        return c_pow(x / 760, -0.4) / 33.11545195869231

    s_v, s_u = min_num(vs30 / 1000, 1.0), min_num(vs30_sim / 1000, 1.0)
    hi_v, hi_u = c_pow(s_v, 0.501182975301589), c_pow(s_u, 0.501182975301589)
    a_v, a_u = kappa0(vs30) * -math.pi, kappa0(vs30_sim) * -math.pi
    out = []
    for r in range(301):
        if r <= 238:
            lin_v, lin_u = c_pow(s_v, C_LIN[r]), c_pow(s_u, C_LIN[r])
        else:
            d = FREQUENCY[r] - 24
            lin_v, lin_u = hi_v * c_exp(a_v * d), hi_u * c_exp(a_u * d)
        nl = reference_nl_factor(pga_ref, dv, r) if FREQUENCY[r] < f_nl_min else nl_min
        out.append(divide(lin_v, lin_u) * nl)
    return out


def test_the_constants_hold_on_this_platform():
    # The model writes these as constants; they are what the C library gives.
    assert c_pow(0.76, -0.484947178274669) == 1.1423498055712635
    assert c_exp(-8.0) == 0.00033546262790251185
    assert c_exp(3.5) == 33.11545195869231
    assert C_LIN[170] == -0.484947178274669 and C_LIN[238] == 0.501182975301589


_rng = np.random.default_rng(20180601)
REFERENCE_SITES = [
    (300.0, 760.0, 0.3), (1000.0, 1200.0, 0.5), (150.0, 760.0, 5.0), (150.0, 760.0, 0.01),
    (180.0, 400.0, 0.001), (759.0, 1500.0, 2.0), (760.0, 300.0, 0.7), (2000.0, 180.0, 1.0),
    (450.0, 450.0, 0.25), (90.0, 3000.0, 0.05), (500.0, 999.9, 1e-9), (250.0, 600.0, 0.0),
    (1e-3, 760.0, 0.3), (360.0, 1000.0, 0.4), (361.0, 759.999, 3.0),
] + [
    (float(v), float(u), float(p))
    for v, u, p in zip(_rng.uniform(100, 1600, 40), _rng.uniform(100, 1600, 40),
                       10 ** _rng.uniform(-3, 0.7, 40))
]


# Sites far from ordinary use: PGAs so small that many rows tie at the
# minimum, negative PGAs that make some bases negative, NaN, infinities, zeros.
EXTREME_SITES = [
    (150.0, 760.0, 1e-16), (300.0, 760.0, 3e-16), (500.0, 400.0, 1e-15), (700.0, 1000.0, 2e-14),
    (300.0, 760.0, -0.1), (300.0, 760.0, -0.5), (200.0, 500.0, -0.9), (300.0, 760.0, -2.0),
    (300.0, 760.0, NAN), (NAN, 500.0, 0.3), (400.0, NAN, 0.3), (NAN, NAN, NAN),
    (300.0, 760.0, math.inf), (math.inf, 300.0, 0.3), (300.0, math.inf, 0.3), (-math.inf, 760.0, 0.3),
    (0.0, 760.0, 0.3), (300.0, 0.0, 0.3), (-300.0, 760.0, 0.3), (300.0, -760.0, 0.3),
]


def assert_same_values(got: np.ndarray, want: np.ndarray) -> None:
    """Bit for bit, except that any NaN matches any NaN (a NaN's sign and
    payload may depend on the operand order the compiler picks)."""
    nan = np.isnan(got)
    assert np.array_equal(nan, np.isnan(want))
    assert np.array_equal(bits(got)[~nan], bits(want)[~nan])


@pytest.mark.parametrize("sites", [REFERENCE_SITES, EXTREME_SITES], ids=["ordinary", "extreme"])
def test_matches_the_reference_bit_for_bit(sites):
    vs30, vs30_sim, pga = map(list, zip(*sites))
    got = run(vs30, vs30_sim, pga)
    for i, site in enumerate(sites):
        try:
            assert_same_values(got[i], np.array(reference_row(*site)))
        except AssertionError:
            pytest.fail(f"site {site} differs from the reference")


def test_negative_base_nan_ranks_by_its_sign():
    # pga_ref = -0.5: rows whose f3 is below 0.5 raise a negative base to a
    # fractional power. The C library's NaN for that ranks below every number
    # under totalOrder if its sign bit is set, above every number if not.
    nan_sign = struct.unpack("<q", struct.pack("<d", c_pow(-1.5, 0.3)))[0] < 0
    out = run(300.0, 760.0, -0.5)[0]
    first_negative = next(r for r in range(301) if F3[r] < 0.5)
    if nan_sign:
        assert not np.any(np.isnan(out[:first_negative])) and np.all(np.isnan(out[first_negative:]))
    else:
        assert not np.any(np.isnan(out))


# ---------------------------------------------------------------------------
# Exact values.


@pytest.mark.parametrize("pga", [0.0, 1e-4, 0.3, 5.0, 1e6, -0.5, math.inf, NAN])
def test_same_reference_site_is_exactly_one(pga):
    out = run([760.0, 760.0], [760.0, 760.0], [pga, 0.2])
    assert np.all(out == 1.0)


@pytest.mark.parametrize("vs30", [760.0, 900.0, 1000.0, 2500.0, math.inf])
@pytest.mark.parametrize("vs30_sim", [180.0, 760.0, 1300.0])
def test_stiff_site_has_no_nonlinear_term(vs30, vs30_sim):
    # dv = 400: every nonlinear factor is exactly 1, whatever the PGA, so the
    # result is the linear ratio, as at zero PGA.
    pgas = [0.0, 0.001, 0.5, 5.0, -0.3, NAN]
    out = run([vs30] * len(pgas), [vs30_sim] * len(pgas), pgas)
    assert np.all(np.isfinite(out[:, :239]))
    assert np.array_equal(bits(out), bits(np.broadcast_to(out[0], out.shape)))


@pytest.mark.parametrize("vs30_sim", [150.0, 400.0, 760.0, 999.0, 1000.0, 3000.0])
def test_zero_pga_has_no_nonlinear_term(vs30_sim):
    vs30 = [150.0, 300.0, 700.0]
    out = run(vs30, [vs30_sim] * 3, [0.0] * 3)
    for row, v in zip(out, vs30):
        # The pure linear ratio: the reference with every nonlinear factor 1.
        assert np.array_equal(bits(row), bits(np.array(reference_row(v, vs30_sim, 0.0))))


def test_both_stiff_sites():
    out = run([1000.0, 1500.0, 1000.0, 1200.0], [1200.0, 1000.0, 1000.0, 1200.0], [0.5, 0.5, 0.5, 2.0])
    assert np.all(out[:, :239] == 1.0)
    assert np.all(out[:2, 239:] != 1.0) and np.all(out[2:, 239:] == 1.0)
    # The kappa term has no cap: a stiffer simulation site decays less.
    assert out[0, 300] == pytest.approx(0.634843434034562, rel=1e-12)
    assert np.all(np.diff(out[0, 239:]) < 0) and np.all(np.diff(out[1, 239:]) > 0)


@pytest.mark.parametrize("vs30_sim", [1000.0, 1000.5, 1500.0, 1e9, math.inf, NAN])
def test_stiff_simulation_site_is_capped_below_24_hz(vs30_sim):
    # min(U / 1000, 1) = 1 for all of these: same linear term and same pga_ref.
    vs30, pga = [200.0, 450.0, 1100.0], [0.05, 0.4, 1.0]
    out = run(vs30, [vs30_sim] * 3, pga)
    cap = run(vs30, [1000.0] * 3, pga)
    assert np.array_equal(bits(out[:, :239]), bits(cap[:, :239]))


def test_reference_simulation_site_leaves_pga_unchanged():
    # vs30_sim = 760: pga_ref is the PGA itself.
    assert reference_pga_ref(760.0, 0.3) == 0.3
    for vs30, pga in [(300.0, 0.3), (200.0, 1.7), (500.0, 0.01)]:
        got = run(vs30, 760.0, pga)[0]
        want = np.array(reference_row(vs30, 760.0, pga, pga_ref=pga))
        assert np.array_equal(bits(got), bits(want))


# ---------------------------------------------------------------------------
# The minimum of the nonlinear factor.


def nonlinear_part(vs30, vs30_sim, pga) -> np.ndarray:
    """Each element's nonlinear factor, to within two rounding errors: the
    result divided by the same site's result at zero PGA (the linear ratio)."""
    n = len(vs30)
    return run(vs30, vs30_sim, pga) / run(vs30, vs30_sim, [0.0] * n)


def minimum_rows(nonlinear: np.ndarray) -> np.ndarray:
    """The first column of each row's flat tail: from the minimum's row up the
    factor is the minimum itself; below it every row's own factor is larger
    (by far more than the rounding of the division)."""
    flat = np.abs(nonlinear / nonlinear[:, -1:] - 1) <= 1e-14
    tail = np.cumprod(flat[:, ::-1], axis=1).sum(axis=1)
    return 301 - tail


def test_worked_site_300_760_0_3():
    out = run(300.0, 760.0, 0.3)[0]
    assert reference_pga_ref(760.0, 0.3) == 0.3
    row, nl_min = reference_minimum(300.0, 0.3)
    assert row == 184 and FREQUENCY[184] == 6.9183082
    assert nl_min == pytest.approx(0.5757102714951993, rel=1e-12)
    nonlinear = nonlinear_part([300.0], [760.0], [0.3])
    assert minimum_rows(nonlinear).tolist() == [184]
    assert np.allclose(nonlinear[0, 184:], nl_min, rtol=1e-15, atol=0)
    assert np.all(nonlinear[0, :184] > nl_min * (1 + 1e-12))
    assert out[0] == pytest.approx(1.9952582970703523, rel=1e-12)
    assert out[300] == pytest.approx(0.014050147952888583, rel=1e-12)


@pytest.mark.parametrize("vs30, pga", [(160.0, 6.5e-16), (100.0, 4e-16)])
def test_first_row_of_a_tie_wins(vs30, pga):
    # With a PGA this small the factors sit a few units in the last place
    # below 1, and the smallest value recurs in rows that are not adjacent.
    dv = vs30 - 360
    factors = [reference_nl_factor(pga, dv, r) for r in range(301)]
    smallest = min(factors)
    tied = [r for r, x in enumerate(factors) if x == smallest]
    between = [r for r in range(tied[0], tied[-1]) if factors[r] != smallest]
    if not between:
        pytest.skip("this C library gives no separated tie here")
    linear = run(vs30, 760.0, 0.0)[0]
    out = run(vs30, 760.0, pga)[0]
    # From the first tied row up every column carries the minimum, the rows
    # between the tied ones included; below it each row has its own factor.
    assert np.array_equal(bits(out[tied[0]:]), bits(linear[tied[0]:] * smallest))
    below = np.array(factors[:tied[0]])
    assert np.array_equal(bits(out[:tied[0]]), bits(linear[:tied[0]] * below))
    assert any(linear[r] * factors[r] != out[r] for r in between)


def test_minimum_row_depends_on_vs30_alone():
    vs30 = np.arange(180.0, 760.0)
    pgas = np.geomspace(0.001, 5.0, 7)
    sims = [200.0, 760.0, 1500.0]
    grid = [(v, u, p) for u in sims for p in pgas for v in vs30]
    v, u, p = (list(column) for column in zip(*grid))
    rows = minimum_rows(nonlinear_part(v, u, p)).reshape(len(sims) * len(pgas), len(vs30))
    assert np.all(rows == rows[0])
    by_vs30 = dict(zip(vs30.tolist(), rows[0].tolist()))
    assert [by_vs30[x] for x in (180.0, 300.0, 500.0, 759.0)] == [177, 184, 191, 197]


def test_minimum_row_of_a_soft_site_moves_down_with_pga():
    pgas = np.geomspace(0.001, 5.0, 40)
    rows = minimum_rows(nonlinear_part([150.0] * 40, [760.0] * 40, list(pgas)))
    assert np.all(rows[pgas <= 0.05] == 175)
    assert np.all(np.diff(rows) <= 0) and rows[-1] == 127
    assert rows[-1] == reference_minimum(150.0, 5.0)[0]


def test_flat_factor_means_the_minimum_stays_at_row_0():
    # All factors equal (stiff site or zero PGA): nothing lies below row 0,
    # every column carries the same factor 1.
    for vs30, pga in [(800.0, 0.5), (300.0, 0.0)]:
        assert reference_minimum(vs30, reference_pga_ref(500.0, pga)) == (0, 1.0)
    assert np.all(nonlinear_part([800.0, 300.0], [500.0, 500.0], [0.5, 0.0]) == 1.0)


# ---------------------------------------------------------------------------
# NaN, infinities and negative inputs flow through.


NAN_CASES = {
    # name: (vs30, vs30_sim, pga, first NaN column or None)
    "nan pga at a soft site": (300.0, 760.0, NAN, 0),
    "nan vs30": (NAN, 500.0, 0.3, 239),
    "nan vs30_sim": (400.0, NAN, 0.3, 239),
    "nan everywhere": (NAN, NAN, NAN, 239),
    "negative vs30": (-300.0, 760.0, 0.3, 0),
    "negative vs30_sim": (300.0, -760.0, 0.3, 0),
    "negative stiff vs30": (-1000.0, 1000.0, 0.0, 0),
    "nan pga at a stiff site": (800.0, 400.0, NAN, None),
}


@pytest.mark.parametrize("vs30, vs30_sim, pga, first_nan", NAN_CASES.values(), ids=NAN_CASES.keys())
def test_nan_patterns(vs30, vs30_sim, pga, first_nan):
    out = run(vs30, vs30_sim, pga)[0]
    if first_nan is None:
        assert not np.any(np.isnan(out))
    else:
        assert not np.any(np.isnan(out[:first_nan])) and np.all(np.isnan(out[first_nan:]))


def test_nan_vs30_is_a_stiff_site_below_24_hz():
    out = run([NAN, 1000.0, NAN], [500.0, 500.0, 2000.0], [0.3, 0.3, 5.0])
    assert np.array_equal(bits(out[0, :239]), bits(out[1, :239]))
    assert np.all(out[2, :239] == 1.0)


def test_nan_vs30_sim_is_a_stiff_simulation_site_below_24_hz():
    out = run([400.0, 400.0], [NAN, 1000.0], [0.3, 0.3])
    assert np.array_equal(bits(out[0, :239]), bits(out[1, :239]))


def test_zero_vs30():
    out = run([0.0, 300.0], [760.0, 0.0], [0.3, 0.3])
    # A zero site Vs30: the power of 0 is infinite for a negative exponent and
    # 0 for a positive one; above 24 Hz kappa is infinite and decays to 0.
    assert np.all(out[0, :206] == math.inf) and np.all(out[0, 206:] == 0.0)
    assert np.all(out[1, :206] == 0.0) and np.all(out[1, 206:] == math.inf)


# ---------------------------------------------------------------------------
# The result array.


@pytest.mark.parametrize("n", [0, 1, 2, 7])
def test_result_array(n):
    values = np.linspace(200.0, 900.0, n)
    out = eas(values, values[::-1].copy(), np.full(n, 0.2))
    assert type(out) is np.ndarray and out.shape == (n, 301)
    assert out.dtype == np.float64 and out.dtype.isnative
    assert out.strides == ((2408, 8) if n else (0, 0))
    assert out.flags.c_contiguous and out.flags.aligned and out.flags.writeable
    assert not out.flags.owndata and type(out.base).__name__ == "MatrixOwner"
    if n:
        again = eas(values, values[::-1].copy(), np.full(n, 0.2))
        out[:] = 0.0
        assert not np.shares_memory(out, again) and np.all(again != 0.0)


def test_enormous_input_ends_in_memory_error():
    # Too many sites even for the site list.
    huge = as_strided(np.zeros(1), shape=(2**58,), strides=(0,))
    with pytest.raises(MemoryError):
        eas(huge, huge, huge)
    assert eas(np.ones(2), np.ones(2), np.ones(2)).shape == (2, 301)


def test_matrix_larger_than_memory_ends_in_memory_error():
    # A site list that fits, and a matrix of more bytes than the machine has:
    # refused before anything of that size is asked of the system.
    n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2408 + 1
    if n * 24 > 2**31:
        pytest.skip("the site list alone would be too large to build here")
    one = as_strided(np.full(1, 300.0), shape=(n,), strides=(0,))
    with pytest.raises(MemoryError):
        eas(one, one, one)
    assert eas(np.ones(2), np.ones(2), np.ones(2)).shape == (2, 301)


def test_rows_follow_input_order():
    sites = [(300.0, 760.0, 0.3), (1000.0, 1200.0, 0.5), (150.0, 400.0, 2.0)]
    together = run(*map(list, zip(*sites)))
    for i, site in enumerate(sites):
        assert np.array_equal(bits(together[i]), bits(run(*site)[0]))


# ---------------------------------------------------------------------------
# Same bits in any memory layout and from any number of threads.

LAYOUT_SITES = np.array(REFERENCE_SITES[:12])


def _layouts(column: np.ndarray) -> dict[str, np.ndarray]:
    n = len(column)
    strided = np.zeros(3 * n)
    strided[::3] = column
    matrix = np.zeros((n, 4))
    matrix[:, 2] = column
    raw = np.zeros(8 * n + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64)
    unaligned[:] = column
    read_only = column.copy()
    read_only.flags.writeable = False
    record = np.zeros(n, dtype=np.dtype([("pad", "u4"), ("x", "f8")], align=False))
    record["x"] = column
    return {
        "reversed": column[::-1].copy()[::-1],
        "every third": strided[::3],
        "matrix column": matrix[:, 2],
        "unaligned": unaligned,
        "read-only": read_only,
        "12-byte records": record["x"],
    }


@pytest.mark.parametrize("layout", list(_layouts(LAYOUT_SITES[:, 0]).keys()))
def test_same_bits_in_any_layout(layout):
    columns = [np.ascontiguousarray(LAYOUT_SITES[:, i]) for i in range(3)]
    plain = eas(*columns)
    views = [_layouts(c)[layout] for c in columns]
    assert np.array_equal(bits(eas(*views)), bits(plain))


def test_same_bits_for_a_broadcast_site():
    one = np.array([300.0, 760.0, 0.3])
    views = [np.broadcast_to(x, (5,)) for x in one]
    out = eas(*views)
    assert np.array_equal(bits(out), bits(np.broadcast_to(run(*one)[0], (5, 301))))


def test_same_bits_from_16_threads():
    sites = np.array(REFERENCE_SITES + EXTREME_SITES)
    columns = [np.tile(sites[:, i], 4) for i in range(3)]
    expected = bits(eas(*columns)).copy()
    barrier = threading.Barrier(16)
    results: list[np.ndarray | BaseException] = [None] * 16

    def work(k):
        try:
            barrier.wait()
            results[k] = [bits(eas(*columns)).copy() for _ in range(5)]
        except BaseException as error:  # reported below
            results[k] = error

    threads = [threading.Thread(target=work, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        assert not isinstance(result, BaseException), result
        assert all(np.array_equal(r, expected) for r in result)
