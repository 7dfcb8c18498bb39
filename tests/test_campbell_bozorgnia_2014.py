"""CB14 site amplification: the frequency axis, worked examples, the exact
special cases and a bit-for-bit comparison with a plain statement of the model."""
import math
import threading

import numpy as np
import pytest

from siteamp import _utils
from reference import PERIODS, K1, a1100, cb14_row
from support import bits

NAN = float("nan")


def cb14(vs30, vs30_sim, pga):
    arrays = [np.atleast_1d(np.asarray(x, dtype=np.float64)) for x in (vs30, vs30_sim, pga)]
    n = max(a.size for a in arrays)
    return _utils._campbell_bozorgnia_2014(*(np.broadcast_to(a, (n,)) for a in arrays))


def test_frequencies():
    f = _utils._campbell_bozorgnia_2014_frequencies()
    assert f.shape == (22,) and f.dtype == np.float64
    assert [f[0], f[20], f[21]] == [0.1, 100.0, 1000.0]
    assert [f[j] for j in range(21)] == [1.0 / t for t in PERIODS]
    assert f[1] == 0.13333333333333333 and f[10] == 2.5 and f[18] == 33.333333333333336
    assert np.all(np.diff(f) > 0)


@pytest.mark.parametrize(
    "site, rock_pga, columns",
    [
        ((300.0, 760.0, 0.3), 0.267562495,
         {0: 1.708153072, 5: 2.205711379, 13: 1.003260522, 21: 0.967878333}),
        ((1500.0, 400.0, 0.2), 0.146239709, {0: 0.467044207, 21: 0.664276369}),
    ],
)
def test_worked_examples(site, rock_pga, columns):
    row = cb14(*site)[0]
    assert a1100(site[1], site[2]) == pytest.approx(rock_pga, abs=1e-9)
    for j, value in columns.items():
        assert row[j] == pytest.approx(value, abs=1e-9)


def test_rock_simulation_leaves_pga_unchanged():
    for pga in (0.01, 0.3, 2.5):
        assert a1100(1100.0, pga) == pga


def random_sites(n, seed):
    rng = np.random.default_rng(seed)
    vs30 = rng.uniform(100.0, 2000.0, n)
    sim = rng.uniform(150.0, 1500.0, n)
    pga = rng.uniform(0.0, 3.0, n)
    # include the branch points exactly
    vs30[:22], sim[22:44] = K1, K1
    return vs30, sim, pga


def test_bits_equal_a_plain_statement_of_the_model():
    vs30, sim, pga = random_sites(2000, 1)
    result = _utils._campbell_bozorgnia_2014(vs30, sim, pga)
    expected = np.array([cb14_row(*site) for site in zip(vs30, sim, pga)])
    np.testing.assert_array_equal(bits(result), bits(expected))


@pytest.mark.parametrize("vs30", [150.0, 400.0, 760.0, 1500.0])
def test_same_vs30_and_zero_pga_is_exactly_one(vs30):
    assert np.all(cb14(vs30, vs30, 0.0) == 1.0)


def test_same_vs30_and_positive_pga():
    row = cb14(760.0, 760.0, 0.1)[0]
    assert np.all(row[:14] == 1.0)
    assert np.all((row[14:] > 0.966) & (row[14:] < 0.992))
    for vs30 in (300.0, 600.0, 1000.0):
        row = cb14(vs30, vs30, 0.5)[0]
        for j in range(22):
            if j <= 4 or K1[j] < vs30:
                assert row[j] == 1.0, j
            else:
                assert row[j] < 1.0, j


def test_vs30_at_k1_is_exactly_one():
    for pga in (0.0, 0.2, 3.0, 1e6):
        assert np.all(cb14(400.0, 400.0, pga)[0, :8] == 1.0)


def test_nan_pga():
    row = cb14(760.0, 500.0, NAN)[0]
    assert np.all(np.isnan(row[14:]))
    assert np.all(np.isfinite(row[:14]))
    for vs30 in (300.0, 900.0):
        row = cb14(vs30, 500.0, NAN)[0]
        assert [math.isnan(x) for x in row] == [K1[j] >= vs30 for j in range(22)]


@pytest.mark.parametrize("site", [(-300.0, 760.0, 0.3), (NAN, 760.0, 0.3), (300.0, -760.0, 0.3),
                                  (300.0, NAN, 0.3), (NAN, NAN, NAN)])
def test_negative_or_nan_vs30_gives_nan_everywhere(site):
    assert np.all(np.isnan(cb14(*site)))


def test_zero_site_vs30():
    row = cb14(0.0, 500.0, 0.2)[0]
    assert np.all(row[:6] == math.inf)
    assert np.all(row[6:] == 0.0)


def test_infinite_inputs_flow_through():
    result = cb14([math.inf, 300.0, 300.0], [500.0, math.inf, 500.0], [0.2, 0.2, math.inf])
    assert result.shape == (3, 22)  # no value raises


def test_sixteen_threads_give_the_same_bits():
    vs30, sim, pga = random_sites(3000, 2)
    expected = bits(_utils._campbell_bozorgnia_2014(vs30, sim, pga))
    barrier = threading.Barrier(16)
    failures = []

    def work():
        barrier.wait()
        for _ in range(20):
            got = bits(_utils._campbell_bozorgnia_2014(vs30, sim, pga))
            if not np.array_equal(got, expected):
                failures.append("different bits")

    threads = [threading.Thread(target=work) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
