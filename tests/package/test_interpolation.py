"""`SiteAmplification.interpolate`: linear in log factor over log frequency, exact at the
model's frequencies, and the stated rule outside the band."""

import dataclasses

import numpy as np
import pytest
from package_support import MODELS, bits

import siteamp

# Soft, stiff and hard sites under strong shaking, so the curves bend.
SITES = dict(vs30=[180.0, 450.0, 1500.0], vs30_sim=760.0, pga=[0.5, 0.3, 0.1])


@pytest.fixture(params=MODELS)
def result(request):
    return siteamp.amplification(request.param, **SITES)


def test_at_the_model_frequencies_the_factors_come_back_bit_for_bit(result):
    # Model factors are exponentials and mostly survive exp(log(x)) anyway;
    # arbitrary factors over four decades mostly do not.
    arbitrary = np.random.default_rng(3).uniform(0.01, 100.0, result.factors.shape)
    for checked in (result, dataclasses.replace(result, factors=arbitrary)):
        _check_exact_at_nodes(checked)


def _check_exact_at_nodes(result):
    axis = result.spectral_frequencies
    shuffled = np.random.default_rng(7).permutation(axis.size)
    got = result.interpolate(axis[shuffled])
    assert bits(got).tobytes() == bits(result.spectral_factors[:, shuffled]).tobytes()


def test_cb14_pga_column_takes_no_part():
    result = siteamp.campbell_bozorgnia_2014(**SITES)
    # 1000 Hz is where the PGA column sits, but it is above the band: it holds the 100 Hz factor.
    assert bits(result.interpolate([1000.0])[:, 0]).tobytes() == bits(result.factors[:, 20]).tobytes()
    assert result.spectral_frequencies.size == 21


def test_between_neighbours_log_factor_is_linear_in_log_frequency(result):
    axis = result.spectral_frequencies
    table = result.spectral_factors
    share = np.array([0.1, 0.25, 0.5, 0.9])
    # Points a given share of the way (in log frequency) from each model frequency to the next.
    between = np.exp(np.log(axis[:-1])[:, None] + share * np.diff(np.log(axis))[:, None])
    got = result.interpolate(between)  # (sites, intervals, shares)
    low, high = np.log(table[:, :-1, None]), np.log(table[:, 1:, None])
    expected = np.exp(low + share * (high - low))
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert np.all(got >= np.minimum(table[:, :-1, None], table[:, 1:, None]) * (1 - 1e-15))
    assert np.all(got <= np.maximum(table[:, :-1, None], table[:, 1:, None]) * (1 + 1e-15))


def test_interpolation_takes_the_c_library_exp_and_log(result):
    """The rule evaluated with the C library's functions, one Python float at a
    time, in the package's order: NumPy's own exp and log differ from them in
    the last bit on some CPUs, which must not reach the factors."""
    import math

    axis, table = result.spectral_frequencies, result.spectral_factors
    query = np.geomspace(axis[0], axis[-1], 57)[1:-1] * 1.0001
    left = np.clip(np.searchsorted(axis, query, side="right") - 1, 0, axis.size - 2)
    want = np.empty((table.shape[0], query.size))
    for i in range(table.shape[0]):
        for k, (f, j) in enumerate(zip(query, left)):
            ln0, ln1 = math.log(table[i, j]), math.log(table[i, j + 1])
            position = (math.log(f) - math.log(axis[j])) / (math.log(axis[j + 1]) - math.log(axis[j]))
            want[i, k] = math.exp(ln0 + position * (ln1 - ln0))
    got = result.interpolate(query)
    assert bits(got).tobytes() == bits(want).tobytes()


def test_geometric_midpoint_gives_geometric_mean():
    result = siteamp.campbell_bozorgnia_2014(**SITES)
    # 1 Hz and 1.3333 Hz are neighbours: halfway in log frequency, the factor is the geometric mean.
    middle = np.sqrt(1.0 * result.frequencies[8])
    np.testing.assert_allclose(
        result.interpolate(middle), np.sqrt(result.factors[:, 7] * result.factors[:, 8]), rtol=1e-13
    )


@pytest.mark.parametrize(
    ("frequency", "end"),
    [(0.0, 0), (1e-6, 0), (0.05, 0), (np.nextafter(0.1, 0), 0),
     (np.nextafter(100.0, np.inf), -1), (250.0, -1), (1e6, -1)],
)
def test_outside_the_band_the_nearest_end_is_held(result, frequency, end):
    got = result.interpolate([frequency])[:, 0]
    assert bits(got).tobytes() == bits(result.spectral_factors[:, end]).tobytes()


def test_outside_can_be_nan_or_an_error(result):
    frequencies = [0.0, 0.1, 5.0, 100.0, 120.0]
    inside = result.interpolate(frequencies)
    masked = result.interpolate(frequencies, outside="nan")
    assert np.isnan(masked[:, [0, 4]]).all()
    assert bits(masked[:, 1:4]).tobytes() == bits(inside[:, 1:4]).tobytes()
    with pytest.raises(ValueError, match=r"frequencies from 0 to 120 Hz lie outside the (CB14|BA18) band of 0.1 to 100 Hz"):
        result.interpolate(frequencies, outside="raise")
    assert bits(result.interpolate([0.1, 100.0], outside="raise")).tobytes() == bits(inside[:, [1, 3]]).tobytes()


def test_fft_bins_of_a_waveform(result):
    # The use it is for: factors on the one-sided FFT axis of a 40 s record at 200 samples/s.
    samples, step = 8000, 0.005
    frequencies = np.fft.rfftfreq(samples, step)
    factors = result.interpolate(frequencies)
    assert factors.shape == (3, frequencies.size)
    assert np.isfinite(factors).all() and (factors > 0).all()
    assert bits(factors[:, 0]).tobytes() == bits(result.spectral_factors[:, 0]).tobytes()  # the 0 Hz bin
    spectrum = np.fft.rfft(np.random.default_rng(1).standard_normal(samples))
    assert np.fft.irfft(spectrum * factors[0], samples).shape == (samples,)


@pytest.mark.parametrize(
    ("frequencies", "shape"),
    [(1.0, (3,)), ([1.0, 2.0], (3, 2)), (np.ones((4, 5)), (3, 4, 5)), ([], (3, 0)), (np.arange(3, dtype=np.int8), (3, 3))],
)
def test_result_shape_follows_the_frequencies(frequencies, shape):
    assert siteamp.campbell_bozorgnia_2014(**SITES).interpolate(frequencies).shape == shape


def test_no_sites_interpolate_to_no_rows():
    assert siteamp.campbell_bozorgnia_2014([], 760, 0.1).interpolate([0.5, 1.0]).shape == (0, 2)


@pytest.mark.parametrize(
    ("frequencies", "outside", "error", "message"),
    [
        ([1.0, -2.0], "hold", ValueError, r"frequencies must be >= 0 Hz \(for a two-sided FFT axis pass np.abs of it\)"),
        ([1.0, np.nan], "hold", ValueError, "frequencies must not be NaN"),
        ([1j], "hold", TypeError, "frequencies is complex"),
        (["1"], "hold", TypeError, "frequencies holds text"),
        ([1.0, 10**400], "hold", OverflowError, "frequencies holds an integer of 1329 bits at index 1, too large"),
        ([1.0], "clip", ValueError, "outside must be one of 'hold', 'nan', 'raise', not 'clip'"),
    ],
)
def test_bad_frequencies_are_refused(frequencies, outside, error, message):
    with pytest.raises(error, match=message):
        siteamp.campbell_bozorgnia_2014(**SITES).interpolate(frequencies, outside=outside)
