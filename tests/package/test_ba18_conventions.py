"""BA18's two conventions: the module's (the default, the bits of `_utils`) and the published model's,
checked against pygmm's implementation of the published model with its smoothing off."""

import functools
import math
import types

import numpy as np
import pytest
from package_support import DIRECT, bits, needs_ba18

import siteamp

pytestmark = needs_ba18


@functools.cache
def _published_by_pygmm():
    """pygmm's BA18 natural-log EAS, site term unsmoothed, as a function of Vs30 and reference EAS."""
    source = pytest.importorskip("pygmm.bayless_abrahamson_2019", reason="pygmm is not installed")
    model_type = source.BaylessAbrahamson2019

    class Unsmoothed:
        """NumPy, but for the 7-point smoothing of the nonlinear term, which becomes the identity."""

        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def convolve(values, kernel, mode):
            return values

    namespace = {**vars(source), "np": Unsmoothed()}
    site_response = types.FunctionType(model_type._calc_site_response.__code__, namespace)
    ln_eas = types.FunctionType(model_type._calc_ln_eas.__code__, namespace)

    def at(vs30, ln_eas_ref):
        # Z1.0 at its Vs30-based mean, so that its term is zero; the other terms cancel in a ratio.
        scenario = types.SimpleNamespace(
            mag=6.5, dist_rup=20.0, depth_tor=2.0, mechanism="SS", v_s30=vs30,
            depth_1_0=model_type.calc_depth_1_0(vs30),
        )
        model = types.SimpleNamespace(
            scenario=scenario, _scenario=scenario, COEFF=model_type.COEFF, V_REF=model_type.V_REF,
            IDX_5Hz=model_type.IDX_5Hz, IDX_MAX=model_type.IDX_MAX, FREQS=model_type.FREQS,
            calc_depth_1_0=model_type.calc_depth_1_0,
        )
        model._calc_site_response = lambda reference: site_response(model, reference)
        return ln_eas(model, ln_eas_ref)

    return model_type, at


def _pygmm_factors(vs30, vs30_sim, pga):
    """The published factor: the site's EAS (nonlinear, at the rock PGA of the 1000 m/s linear
    condition) over the simulation's (linear: its rock PGA is zero)."""
    model_type, ln_eas = _published_by_pygmm()
    c_5hz = model_type.COEFF.c8[model_type.IDX_5Hz]
    rock_pga = pga * (1 / min(vs30_sim / 1000, 1) ** c_5hz) ** 0.846
    # pygmm takes the rock PGA as exp(1.238 + 0.846 ln EAS_ref(5 Hz)).
    ln_eas_ref = (math.log(rock_pga) - 1.238) / 0.846 if rock_pga > 0 else -math.inf
    return np.exp(ln_eas(vs30, ln_eas_ref) - ln_eas(vs30_sim, -math.inf))


SITES = [(vs30, vs30_sim, pga)
         for vs30 in (180.0, 300.0, 520.0, 759.0, 1000.0, 1500.0)
         for vs30_sim in (400.0, 760.0, 1100.0)
         for pga in (0.0, 0.05, 0.5, 2.0)]


def test_published_convention_is_pygmm_published_model():
    model_type, _ = _published_by_pygmm()
    assert bits(model_type.FREQS).tobytes() == bits(siteamp.MODELS["ba18"].frequencies()).tobytes()
    vs30, vs30_sim, pga = (np.array(column) for column in zip(*SITES))
    ours = siteamp.bayless_abrahamson_2018(vs30, vs30_sim, pga, convention="published").factors
    for row, site in enumerate(SITES):
        np.testing.assert_allclose(ours[row], _pygmm_factors(*site), rtol=1e-12, atol=0, err_msg=str(site))


def test_module_convention_differs_from_the_published_as_documented():
    # A soft site under strong shaking: the module's rock PGA is larger by 1.1423...^0.846, so more
    # nonlinearity and smaller factors, by up to about 9% here (docs/usage.md).
    module = siteamp.bayless_abrahamson_2018(180.0, 760.0, 1.0).factors[0]
    published = siteamp.bayless_abrahamson_2018(180.0, 760.0, 1.0, convention="published").factors[0]
    ratio = module / published
    assert 0.90 < ratio.min() < 0.92 and ratio.max() <= 1.0
    # Linear (PGA 0) and equal Vs30: the PGA reference is moot, and the two decays agree bit for bit.
    for vs30, vs30_sim in ((760.0, 760.0), (300.0, 300.0)):
        same = [siteamp.bayless_abrahamson_2018(vs30, vs30_sim, 0.0, convention=rule).factors for rule in
                ("module", "published")]
        assert bits(same[0]).tobytes() == bits(same[1]).tobytes()
    # Linear, different Vs30: only the columns above 24 Hz move, by at most 0.13%.
    module, published = (siteamp.bayless_abrahamson_2018(180.0, 1500.0, 0.0, convention=rule).factors[0]
                         for rule in ("module", "published"))
    assert bits(module[:239]).tobytes() == bits(published[:239]).tobytes()
    assert 1e-3 < np.abs(module[239:] / published[239:] - 1).max() < 1.3e-3


def test_default_is_the_module_and_every_path_gives_the_same_bits():
    rng = np.random.default_rng(18)
    vs30, vs30_sim, pga = rng.uniform(180, 1500, 500), rng.uniform(400, 1100, 500), rng.uniform(0, 2, 500)
    vs30[:3] = (1e300, 5e-324, 1e-3)  # extreme values pass through as the module's arithmetic gives them
    default = siteamp.bayless_abrahamson_2018(vs30, vs30_sim, pga, check="off")
    assert default.convention == "module"
    assert bits(default.factors).tobytes() == bits(DIRECT["ba18"](vs30, vs30_sim, pga)).tobytes()

    published = siteamp.bayless_abrahamson_2018(vs30, vs30_sim, pga, convention="published", check="off")
    assert published.convention == "published" and bits(published.pga).tobytes() == bits(pga).tobytes()
    assert repr(published) == "<SiteAmplification ba18 (published convention): 500 sites x 301 frequencies (0.1 to 100 Hz)>"
    others = [
        siteamp.amplification("ba18", vs30, vs30_sim, pga, convention="published", check="off", workers=3),
        siteamp.bayless_abrahamson_2018(vs30[::-1], vs30_sim[::-1], pga[::-1], convention="published",
                                        check="off").factors[::-1],
    ]
    dask_module = pytest.importorskip("siteamp.dask", reason="Dask is not installed")
    import dask.array

    lazy = dask_module.bayless_abrahamson_2018(dask.array.from_array(vs30, chunks=77), vs30_sim, pga,
                                               convention="published")
    others.append(lazy.compute(scheduler="threads"))
    for other in others:
        other = getattr(other, "factors", other)
        assert bits(other).tobytes() == bits(published.factors).tobytes()


@pytest.mark.parametrize(
    ("call", "message"),
    [(lambda: siteamp.amplification("cb14", 300, 760, 0.1, convention="published"),
      r"^convention='published' applies to BA18 only; CB14 has one convention$"),
     (lambda: siteamp.bayless_abrahamson_2018(300, 760, 0.1, convention="pygmm"),
      r"^convention must be 'module' or 'published', not 'pygmm'$")],
    ids=["CB14 has one", "unknown"],
)
def test_conventions_that_do_not_exist_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()
