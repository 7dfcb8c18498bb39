"""BSSA14 and CB14's basin term: agreement with pygmm (an independent peer)
on a grid, the rules for depths and regions, and the same bits in any layout
and on any number of threads."""
from pathlib import Path

import numpy as np
import pytest

import siteamp

# Read whole at import: the file object of an .npz is not for threads to share.
with np.load(Path(__file__).resolve().parents[1] / "data" / "pygmm_site_terms.npz") as _file:
    REFERENCE = {name: _file[name] for name in _file.files}
REGIONS = ("california", "japan")


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def _bssa14_from_cases(cases):
    region, vs30, vs30_sim, pga, z1, z1_sim = cases.T
    ln = np.empty((cases.shape[0], 106))
    for r, name in enumerate(REGIONS):
        for depth_given in (False, True):
            for sim_given in (False, True):
                rows = (region == r) & (np.isnan(z1) != depth_given) & (np.isnan(z1_sim) != sim_given)
                if not rows.any():
                    continue
                keywords = {}
                if depth_given:
                    keywords["z1"] = z1[rows]
                    if sim_given:
                        keywords["z1_sim"] = z1_sim[rows]
                result = siteamp.boore_stewart_seyhan_atkinson_2014(
                    vs30[rows], vs30_sim[rows], pga[rows], region=name, check="off", **keywords)
                ln[rows] = np.log(result.factors)
    return ln


def test_bssa14_agrees_with_pygmm_within_the_tables_difference():
    # pygmm's table has f4 with more digits at 19 periods from 3.4 s to 9.5 s and f6 with more at
    # 0.65 s; siteamp takes OpenQuake's. Those differ by up to about 1e-6 in ln, the rest is rounding.
    ln = _bssa14_from_cases(REFERENCE["bssa14_cases"])
    difference = np.abs(ln - REFERENCE["bssa14_ln_factors"])
    assert difference.max() < 2e-6
    # Where the two tables agree, only rounding is left.
    periods = siteamp.MODELS["bssa14"].periods()
    same_table = (periods < 0.6) | ((periods > 0.7) & (periods < 3.3))
    assert difference[:, same_table].max() < 1e-12


def test_cb14_basin_term_agrees_with_pygmm_to_rounding():
    cases = REFERENCE["cb14_basin_cases"]
    expected = REFERENCE["cb14_basin_ln_factors"]
    for r, name in enumerate(REGIONS):
        for sim_given in (False, True):
            rows = (cases[:, 0] == r) & (np.isnan(cases[:, 3]) != sim_given)
            _, vs30_sim, z, z_sim = cases[rows].T
            keywords = {"z2p5_sim": z_sim} if sim_given else {}
            plain = siteamp.campbell_bozorgnia_2014(400.0, vs30_sim, 0.1, check="off")
            basin = siteamp.campbell_bozorgnia_2014(400.0, vs30_sim, 0.1, z2p5=z, region=name, check="off", **keywords)
            ln = np.log(basin.factors / plain.factors)
            assert np.abs(ln - expected[rows]).max() < 1e-13


def test_cb14_without_a_depth_is_utils_bit_for_bit():
    from siteamp import _utils

    vs30 = np.array([150.0, 300.0, 865.0, 1500.0, 3000.0])
    plain = _utils._campbell_bozorgnia_2014(vs30, np.full(5, 760.0), np.full(5, 0.4))
    for keywords in ({}, {"region": "japan"}, {"z2p5": np.full(5, np.nan), "region": "japan"}):
        result = siteamp.campbell_bozorgnia_2014(vs30, 760.0, 0.4, check="off", **keywords)
        assert (bits(result.factors) == bits(plain)).all()
    # A NaN depth at a site is that site without a depth, whatever the others have.
    mixed = siteamp.campbell_bozorgnia_2014(vs30, 760.0, 0.4, z2p5=[np.nan, 5.0, np.nan, 0.5, np.nan], check="off")
    assert (bits(mixed.factors[::2]) == bits(plain[::2])).all()
    assert (mixed.factors[1, :6] != plain[1, :6]).all()


def test_bssa14_columns_and_reference():
    model = siteamp.MODELS["bssa14"]
    periods = model.periods()
    assert periods.size == 106 and periods[0] == 10.0 and periods[-2] == 0.01 and periods[-1] == 0.0
    assert {0.022, 0.029, 0.133, 0.667} <= set(periods.tolist())
    assert (np.diff(model.frequencies()) > 0).all() and model.frequencies()[-1] == 1000.0
    # At the reference rock with no depths, the factor is 1 in every column, whatever the PGA.
    at_rock = siteamp.amplification("bssa14", [760.0, 760.0], 760.0, [0.0, 1.5])
    assert (at_rock.factors == 1.0).all()
    assert siteamp.RANGES["bssa14"]["vs30"].low == 150.0 and siteamp.RANGES["bssa14"]["vs30"].high == 1500.0
    assert at_rock.to_pandas().columns[-1] == "PGA" and at_rock.to_pandas().columns[0] == "SA(10.0)"


def test_bssa14_basin_term_applies_from_065_s_and_caps_at_f7():
    periods = siteamp.MODELS["bssa14"].periods()
    shallow = siteamp.boore_stewart_seyhan_atkinson_2014(400.0, 760.0, 0.2).factors
    deep = siteamp.boore_stewart_seyhan_atkinson_2014(400.0, 760.0, 0.2, z1=[2000.0]).factors
    deeper = siteamp.boore_stewart_seyhan_atkinson_2014(400.0, 760.0, 0.2, z1=[4000.0]).factors
    below = (periods < 0.65)
    assert (bits(deep[:, below]) == bits(shallow[:, below])).all()
    assert (deep[:, ~below] > shallow[:, ~below]).all()
    assert (bits(deep[:, ~below]) == bits(deeper[:, ~below])).all()  # both beyond f7 / f6: capped
    # z1 = 0 is taken as given: shallower than mu_z1, a smaller factor from 0.65 s up.
    zero = siteamp.boore_stewart_seyhan_atkinson_2014(400.0, 760.0, 0.2, z1=0.0).factors
    assert (zero[:, ~below] < shallow[:, ~below]).all()
    # A simulation as deep as the site (at the same Vs30) cancels the basin term (to rounding:
    # (a + b) - (c + b) is not a - c bit for bit).
    same = siteamp.boore_stewart_seyhan_atkinson_2014(400.0, 400.0, 0.2, z1=700.0, z1_sim=700.0).factors
    flat = siteamp.boore_stewart_seyhan_atkinson_2014(400.0, 400.0, 0.2).factors
    assert np.allclose(same, flat, rtol=1e-15, atol=0.0)


REFUSED = {
    "z1_sim alone": (dict(z1_sim=100.0), ValueError, "z1_sim was given without z1"),
    "negative z1": (dict(z1=[-1.0]), ValueError, "z1 must not be negative"),
    "infinite z1_sim": (dict(z1=10.0, z1_sim=np.inf), ValueError, "z1_sim must be finite"),
    "NaN z1_sim": (dict(z1=10.0, z1_sim=np.nan), ValueError, "z1_sim must not be NaN"),
    "region": (dict(region="mars"), ValueError, "region must be one of 'california', 'japan'"),
    "a depth of CB14": (dict(z2p5=1.0), TypeError, "BSSA14 has no keyword 'z2p5'"),
    "length": (dict(z1=[1.0, 2.0, 3.0]), ValueError, "z1 has 3 values, but there are 2 sites"),
    "text": (dict(z1="deep"), TypeError, "z1"),
}


@pytest.mark.parametrize("keywords, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_bad_depths_and_regions_are_refused_by_name(keywords, error, message):
    with pytest.raises(error, match=message):
        siteamp.amplification("bssa14", [300.0, 400.0], 760.0, 0.1, **keywords)


def test_cb14_refuses_z2p5_sim_alone_and_ba18_refuses_a_region():
    with pytest.raises(ValueError, match="z2p5_sim was given without z2p5"):
        siteamp.campbell_bozorgnia_2014(300.0, 760.0, 0.1, z2p5_sim=1.0)
    with pytest.raises(ValueError, match="BA18 has none"):
        siteamp.amplification("ba18", 300.0, 760.0, 0.1, region="japan")


@pytest.mark.parametrize("model, keywords", [("bssa14", "z1"), ("cb14", "z2p5")])
def test_same_bits_in_any_layout_and_on_threads(model, keywords):
    rng = np.random.default_rng(7)
    n = 3000
    vs30 = rng.uniform(100.0, 2000.0, n)
    vs30_sim = np.where(rng.random(n) < 0.5, 760.0, rng.uniform(200.0, 1200.0, n))
    pga = rng.uniform(0.0, 1.5, n)
    depth = rng.uniform(0.0, 1500.0 if model == "bssa14" else 8.0, n)
    depth[::7] = np.nan
    base = siteamp.amplification(model, vs30, vs30_sim, pga, check="off", region="japan", **{keywords: depth})
    on_threads = siteamp.amplification(model, vs30, vs30_sim, pga, check="off", region="japan", workers=4,
                                       **{keywords: depth})
    assert (bits(on_threads.factors) == bits(base.factors)).all()
    order = rng.permutation(n)
    strided = np.empty(2 * n)[::2]
    strided[:] = vs30[order]
    shuffled = siteamp.amplification(model, strided, vs30_sim[order], pga[order].astype(np.float64), check="off",
                                     region="japan", **{keywords: depth[order]})
    assert (bits(shuffled.factors) == bits(base.factors[order])).all()
    one = siteamp.amplification(model, vs30[5:6], vs30_sim[5], pga[5], check="off", region="japan",
                                **{keywords: depth[5]})
    assert (bits(one.factors[0]) == bits(base.factors[5])).all()


@pytest.mark.parametrize("model, depth, scale", [("bssa14", "z1", 900.0), ("cb14", "z2p5", 8.0)])
def test_dask_gives_the_same_bits_with_depths_as_numpy_or_dask_arrays(model, depth, scale):
    da = pytest.importorskip("dask.array")
    import siteamp.dask

    vs30 = np.linspace(150.0, 1500.0, 500)
    z = np.linspace(0.0, scale, 500)
    z[::5] = np.nan
    expected = siteamp.amplification(model, vs30, 760.0, 0.3, region="japan", check="off", **{depth: z}).factors
    for given in (z, da.from_array(z, chunks=70)):
        lazy = siteamp.dask.amplification(model, da.from_array(vs30, chunks=128), 760.0, 0.3, region="japan",
                                          **{depth: given})
        assert (bits(lazy.compute()) == bits(expected)).all()
    refused = siteamp.dask.amplification(model, vs30, 760.0, 0.3, **{depth: da.from_array(-z, chunks=100)})
    with pytest.raises(ValueError, match=f"{depth} must not be negative"):
        refused.compute()


def test_the_response_spectrum_check_takes_bssa14_and_cb14_check_stays_its_alias():
    acc = np.random.default_rng(0).standard_normal(2000) * 0.05 * np.hanning(2000)
    check = siteamp.response_spectrum_check(acc, 0.01, 300.0, 760.0, model="bssa14", periods=[0.2, 0.667, 1.0])
    expected = siteamp.boore_stewart_seyhan_atkinson_2014(300.0, 760.0, check.pga).interpolate(1.0 / check.periods)
    assert (bits(check.factors) == bits(expected[0])).all() and check.model.name == "bssa14"
    assert "BSSA14" in check.table()
    alias = siteamp.cb14_check(acc, 0.01, 300.0, 760.0, periods=[0.2, 1.0])
    direct = siteamp.response_spectrum_check(acc, 0.01, 300.0, 760.0, periods=[0.2, 1.0])
    assert (bits(alias.output) == bits(direct.output)).all() and "CB14" in alias.table()
    with pytest.raises(ValueError, match="response-spectral model"):
        siteamp.response_spectrum_check(acc, 0.01, 300.0, 760.0, model="ba18")
