"""Response spectra (an exact oscillator recurrence) and the check of CB14's
factors applied to Fourier spectra."""

import io
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from package_support import bits

import siteamp

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
import synthetic_records  # noqa: E402

DT = 0.01


def _record(samples=4000, seed=2):
    rng = np.random.default_rng(seed)
    return 0.1 * rng.standard_normal(samples) * np.hanning(samples)


def test_the_recurrence_is_the_exact_solution_for_an_input_linear_between_samples():
    """Against an independent exact stepping: the matrix exponential of the oscillator with a
    linear load (states u, u', load, load slope)."""
    linalg = pytest.importorskip("scipy.linalg")
    acc = _record(600)
    periods = np.array([0.03, 0.2, 1.0, 6.0])
    damping = 0.05
    expected = []
    for period in periods:
        w = 2 * np.pi / period
        system = np.array([[0, 1, 0, 0], [-w * w, -2 * damping * w, 1, 0], [0, 0, 0, 1], [0, 0, 0, 0.0]])
        step = linalg.expm(system * DT)
        load = -acc
        state = np.zeros(2)
        peak = 0.0
        for now, following in zip(load[:-1], load[1:]):
            full = step @ np.array([state[0], state[1], now, (following - now) / DT])
            state = full[:2]
            peak = max(peak, abs(state[0]))
        expected.append(peak * w * w)
    np.testing.assert_allclose(siteamp.response_spectra(acc, DT, periods, damping=damping), expected, rtol=1e-9)


@pytest.mark.parametrize("ratio", [0.5, 1.0, 2.0])
def test_a_long_sinusoid_gives_the_steady_state_amplitude(ratio):
    period = 0.5
    forcing = 2 * np.pi / period * ratio
    t = np.arange(30_000) * 0.002
    acc = 0.3 * np.sin(forcing * t) * np.minimum(1, t / 20)  # a slow start: little transient
    damping = 0.05
    # Stopped at the record's end: the abrupt end of the sine would start a free swing of its own.
    psa = siteamp.response_spectra(acc, 0.002, period, damping=damping, free_vibration=False)
    steady = 0.3 / np.hypot(1 - ratio**2, 2 * damping * ratio)
    np.testing.assert_allclose(psa, steady, rtol=0.02)


def test_records_in_a_batch_have_the_bits_they_have_alone():
    acc = np.stack([_record(seed=k) for k in range(3)]).reshape(3, 1, -1)
    together = siteamp.response_spectra(acc, DT, [0.1, 1.0])
    alone = np.stack([siteamp.response_spectra(acc[k, 0], DT, [0.1, 1.0]) for k in range(3)])[:, None]
    assert together.shape == (3, 1, 2)
    assert bits(together).tobytes() == bits(alone).tobytes()


def test_the_check_shows_cb14_factors_close_to_the_response_spectral_ratio():
    acc = np.stack([_record(6000, seed=k) for k in range(2)])
    # The plain approximation of the zero-phase filter, as the factors were long applied.
    check = siteamp.cb14_check(acc, DT, [300, 200], 760, phase="zero", match=False)
    assert check.periods[0] == 0.02 and check.periods[-1] == 10.0  # CB14's periods of at least 2 dt
    assert check.ratio.shape == check.factors.shape == (2, 20)
    np.testing.assert_array_equal(check.ratio, check.output / check.input)
    # CB14's own factors at its own periods.
    sites = siteamp.campbell_bozorgnia_2014([300, 200], 760, check.pga)
    np.testing.assert_array_equal(check.factors, sites.spectral_factors[:, ::-1][:, 1:])
    # The approximation: within 25% over the band of the factors.
    middle = (check.periods >= 0.1) & (check.periods <= 5)
    assert np.all(np.abs(check.ratio[:, middle] / check.factors[:, middle] - 1) < 0.25)
    table = check.table(1)
    assert "Vs30 200 m/s from 760 m/s" in table and len(table.splitlines()) == 23
    period, error = (values[1] for values in check.worst())
    assert table.splitlines()[-1] == f"worst at 0.2-10 s: {error:+.1%} at {period:g} s (the plain filter)"


def test_with_factors_of_one_the_check_gives_a_ratio_of_one():
    check = siteamp.cb14_check(_record(), DT, 560, 560, pga=0.0, periods=[0.1, 1.0])
    np.testing.assert_allclose(check.ratio, 1.0, rtol=1e-12)
    np.testing.assert_array_equal(check.factors, 1.0)


def test_the_check_draws_a_png():
    pytest.importorskip("matplotlib")
    check = siteamp.cb14_check(np.stack([_record(2000), _record(2000, 3)]), DT, [250, 500], 760)
    stream = io.BytesIO()
    check.plot(stream, records=[1])
    assert stream.getvalue().startswith(b"\x89PNG")
    with pytest.raises(IndexError, match="no record 5"):
        check.table(5)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"periods": [0.1, -1.0]}, "periods must be positive"),
        ({"periods": [[0.1]]}, "periods must be one period or a 1-D array"),
        ({"damping": 1.0}, "damping must be a fraction of critical damping"),
        ({"dt": 0.0}, "dt must be a positive"),
    ],
)
def test_response_spectra_refuse_bad_input(change, message):
    arguments = {"acc": _record(100), "dt": DT, "periods": [0.1, 1.0], **change}
    with pytest.raises(ValueError, match=message):
        siteamp.response_spectra(**arguments)


def test_the_check_names_a_matched_record_that_stays_more_than_5_percent_off():
    """A fling alone, whose short-period PSA is its own PGA, cannot be brought to CB14's factors near
    0.2 s on a soft site; the record beside it can. The check names the one with its figure."""
    dt = 0.02
    acc = np.stack([synthetic_records.fling(dt, 20, 6, 0.6, 1.0),
                    synthetic_records.stochastic(6.5, 10, dt, 20, 0.2, seed=7)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check = siteamp.cb14_check(acc, dt, 180, 760)
    assert check.match
    periods, errors = check.worst()
    assert errors[0] > 0.5 and periods[0] == 0.2 and abs(errors[1]) < 0.05
    ((record, period, error),) = check.misses()
    assert (record, period, error) == (0, 0.2, float(errors[0]))
    said = [str(w.message) for w in caught if w.category is UserWarning]
    assert said == [f"matching left 1 of 2 records more than 5% off CB14's factors at 0.2-10 s, each at its worst "
                    f"period: record 0 {error:.1%} above at 0.2 s (ResponseSpectrumCheck.misses lists them; "
                    "docs/usage.md states what matching cannot reach)"]
    # Not matched, nothing is said: the plain filter's figures are the check's own business.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain = siteamp.cb14_check(acc, dt, 180, 760, match=False)
    assert not plain.match and len(plain.misses()) == 2
    assert check.misses(tolerance=0.6) == [] and np.isnan(check.worst(band=(20.0, 30.0))[0]).all()


def test_a_matched_pair_is_judged_by_its_rotd50_as_it_was_matched():
    """A station's two horizontals share one filter matched on their RotD50: each component's own ratio
    may stay further off (the check's per-record figures show it), but only a pair whose RotD50 stays
    more than 5% off is named."""
    dt = 0.02
    fling = synthetic_records.fling(dt, 20, 6, 0.6, 1.0)
    acc = np.stack([
        np.stack([fling, 0.5 * fling]),
        np.stack([synthetic_records.stochastic(6.5, 10, dt, 20, 0.2, seed=21),
                  synthetic_records.stochastic(6.5, 10, dt, 20, 0.15, seed=22)]),
    ])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check = siteamp.cb14_check(acc, dt, 200, 760)
    said = [str(w.message) for w in caught if w.category is UserWarning]
    # Station 1's components are each more than 5% off on their own, its RotD50 is not.
    assert [record for record, _, _ in check.misses()] == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert len(said) == 1 and said[0].startswith("matching left 1 of 2 pairs more than 5% off CB14's factors at "
                                                 "0.2-10 s, each at its worst period: the pair of station 0 (its "
                                                 "RotD50) "), said
