"""NGA-East ("nga_east"): OpenQuake's factors to the bit, and the model's properties.

OpenQuake cannot be installed in the suite's free-threaded environment, so its
factors come from tests/data/nga_east_openquake.csv, written by
tools/make_nga_east_reference.py with OpenQuake's own code on the C library's
exp and log (``./dev peers`` compares the two on a large grid)."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import siteamp
from package_support import bits

ROOT = Path(__file__).resolve().parents[2]
PGA_COLUMN, SHORT_COLUMN = 21, 20


def coefficients():
    lines = [line.split(",") for line in (ROOT / "data" / "nga_east_site_coefficients.csv").read_text().splitlines()
             if not line.startswith("#")]
    header = lines[0]
    return {name: np.array([float(row[k]) if row[0] != "pga" or k else 0.0 for row in lines[1:]])
            for k, name in enumerate(header)}


TABLE = coefficients()


def factors(vs30, vs30_sim, pga, **keywords):
    return siteamp.nga_east(vs30, vs30_sim, pga, check="off", **keywords).factors


def test_openquakes_factors_to_the_bit():
    data = np.genfromtxt(ROOT / "tests" / "data" / "nga_east_openquake.csv", delimiter=",", skip_header=3)
    ours = factors(data[:, 0], data[:, 1], data[:, 2])
    np.testing.assert_array_equal(bits(ours), bits(data[:, 3:]))


def test_columns_and_labels():
    result = siteamp.nga_east([300.0], 760.0, 0.1)
    assert repr(result) == "<SiteAmplification nga_east: 1 sites x 22 frequencies (0.1 to 100 Hz, plus PGA)>"
    np.testing.assert_array_equal(result.periods[:-1], TABLE["period"][:-1])
    assert result.periods[-1] == 0.0 and result.frequencies[-1] == 1000.0
    np.testing.assert_array_equal(result.frequencies[:-1], 1.0 / TABLE["period"][:-1])
    assert siteamp.MODELS["nga_east"].ranges["vs30"].low == 200.0
    assert siteamp.MODELS["nga_east"].ranges["vs30"].high == 3000.0


def test_the_pga_column_is_the_001_s_column():
    rng = np.random.default_rng(3)
    vs30 = np.concatenate([np.exp(rng.uniform(math.log(150.0), math.log(3500.0), 300)), TABLE["vc"], TABLE["v1"]])
    vs30_sim = rng.choice([250.0, 500.0, 760.0, 3000.0], vs30.size)
    pga = rng.uniform(0.0, 1.5, vs30.size)
    result = factors(vs30, vs30_sim, pga)
    np.testing.assert_array_equal(bits(result[:, PGA_COLUMN]), bits(result[:, SHORT_COLUMN]))


@pytest.mark.parametrize("column", range(21))
def test_the_nonlinear_term_is_zero_from_vc_up(column):
    vc = TABLE["vc"][column]
    at_and_above = np.array([vc, np.nextafter(vc, math.inf), vc * 1.01])
    strong = factors(at_and_above, 3000.0, 1.5)[:, column]
    weak = factors(at_and_above, 3000.0, 0.0)[:, column]
    np.testing.assert_array_equal(bits(strong), bits(weak))
    # Just below Vc the term acts where f2 does: below Vr (760 m/s under 0.4 s, 3000 m/s from 0.4 s up).
    below = np.nextafter(vc, 0.0)
    vr = 760.0 if TABLE["period"][column] < 0.4 else 3000.0
    changed = factors(below, 3000.0, 1.5)[0, column] != factors(below, 3000.0, 0.0)[0, column]
    assert changed == (below < vr)


def test_the_impedance_weight_band():
    # On 3000 m/s rock with no shaking the factor is exp(F_lin): less the
    # c ln(V/760) of F_V (V1 < V <= V2 here) what is left is
    # f760 = w f760i + (1 - w) f760g, flat below 400 m/s and from 600 m/s,
    # and straight in ln V between, meeting both ends.
    for column in (0, 10, 15, 20):
        c = TABLE["c"][column]
        v = np.concatenate([np.geomspace(330.0, 399.0, 5), np.geomspace(400.0, 600.0, 41), np.geomspace(600.0, 750.0, 5)])
        f760 = np.log(factors(v, 3000.0, 0.0)[:, column]) - c * np.log(v / 760.0)
        below, band, above = f760[:5], f760[5:46], f760[46:]
        w_low, w_high = 0.1, 0.767
        expected_low = w_low * TABLE["f760i"][column] + (1 - w_low) * TABLE["f760g"][column]
        expected_high = w_high * TABLE["f760i"][column] + (1 - w_high) * TABLE["f760g"][column]
        np.testing.assert_allclose(below, expected_low, rtol=0, atol=1e-14)
        np.testing.assert_allclose(above, expected_high, rtol=0, atol=1e-14)
        line = expected_low + (expected_high - expected_low) * np.log(v[5:46] / 400.0) / math.log(1.5)
        np.testing.assert_allclose(band, line, rtol=0, atol=1e-14)


def test_reference_rock_and_the_frame():
    # At 3000 m/s and above the site term is 0; vs30 = vs30_sim = 3000 gives 1.
    np.testing.assert_array_equal(factors([3000.0, 4000.0], 3000.0, 1.5), 1.0)
    # The PGA on 3000 m/s rock drives the nonlinear term: from a soil simulation the
    # same rock PGA is pga / exp(F_PGA(vs30_sim)), so carrying it there and back agrees.
    linear_sim = factors(3000.0, 450.0, 0.0)[0]
    rock = 0.3 * linear_sim[PGA_COLUMN]
    from_soil = factors(250.0, 450.0, 0.3)[0]
    from_rock = factors(250.0, 3000.0, rock)[0]
    np.testing.assert_allclose(from_soil, from_rock * linear_sim, rtol=1e-14)


def test_same_bits_in_any_layout_and_thread():
    rng = np.random.default_rng(11)
    n = 3000
    vs30 = np.exp(rng.uniform(math.log(150.0), math.log(3500.0), n))
    vs30[:44] = np.concatenate([TABLE["vc"], TABLE["v2"]])
    vs30_sim = np.repeat(rng.choice([200.0, 450.0, 760.0, 2500.0, 3000.0], n), rng.integers(1, 40, n))[:n]
    pga = rng.uniform(0.0, 1.5, n)
    expected = bits(factors(vs30, vs30_sim, pga))
    np.testing.assert_array_equal(bits(factors(vs30, vs30_sim, pga, workers=4)), expected)
    order = rng.permutation(n)
    np.testing.assert_array_equal(bits(factors(vs30[order], vs30_sim[order], pga[order])), expected[order])
    strided = np.empty((n, 3))
    strided[:, 0] = vs30
    np.testing.assert_array_equal(bits(factors(strided[:, 0], vs30_sim, pga)), expected)
    singles = np.vstack([bits(factors(vs30[i], vs30_sim[i], pga[i])) for i in range(0, n, 97)])
    np.testing.assert_array_equal(singles, expected[::97])


def test_amplification_takes_the_name():
    by_name = siteamp.amplification("NGA_EAST", [300.0, 900.0], 760.0, 0.2)
    assert by_name.model is siteamp.MODELS["nga_east"]
    np.testing.assert_array_equal(bits(by_name.factors), bits(siteamp.nga_east([300.0, 900.0], 760.0, 0.2).factors))
    with pytest.warns(siteamp.RangeWarning, match="vs30 has 1 value .* 200 to 3000 m/s"):
        siteamp.nga_east([150.0, 300.0], 760.0, 0.2)
    with pytest.raises(ValueError, match="convention"):
        siteamp.amplification("nga_east", 300.0, 760.0, 0.2, convention="published")


def test_records_matched_on_response_spectra_reach_its_factors():
    # One far-field record from a 3000 m/s simulation to a 400 m/s site: the
    # matched records' 5%-damped PSA ratio is NGA-East's factor over 0.2-10 s.
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import synthetic_records

    dt = 0.01
    acc = synthetic_records.stochastic(6.0, 30, dt, 40, 0.1, seed=11)
    out = siteamp.amplify(acc, dt, 400.0, 3000.0, model="nga_east", match=True)
    result = siteamp.nga_east(400.0, 3000.0, siteamp.station_pga([acc], dt))
    band = (result.periods >= 0.2) & (result.periods <= 10.0)
    periods = result.periods[band]
    ratio = siteamp.response_spectra(out, dt, periods) / siteamp.response_spectra(acc, dt, periods)
    assert np.abs(ratio / result.factors[0, band] - 1).max() < 0.05
    with pytest.raises(ValueError, match="match=True is for the response-spectral models"):
        siteamp.amplify(acc, dt, 400.0, 3000.0, model="ba18", match=True)
