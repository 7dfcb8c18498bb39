"""The native oscillator kernel behind `response_spectra`: the bits of the
NumPy recurrence it replaced, on every vector path, thread count and layout."""

import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
import spectra_reference
from package_support import bits

import siteamp

# PERIODS holds one shorter than two samples on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:period .* is shorter than two samples:RuntimeWarning")

DT = 0.01
# CB14's periods from 0.02 s (at least 2 dt) to 10 s, and a few off its grid.
PERIODS = np.array([0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0,
                    4.0, 5.0, 7.5, 10.0, 0.0137, 33.0])


def _records(count=3, samples=3000, seed=7):
    rng = np.random.default_rng(seed)
    return 0.2 * rng.standard_normal((count, samples)) * np.hanning(samples)


@pytest.mark.parametrize("damping", [0.0, 0.02, 0.05, 0.3, 0.95])
def test_the_kernel_has_the_bits_of_the_numpy_recurrence(damping):
    acc = _records()
    expected = spectra_reference.psa(acc, DT, PERIODS, damping)
    got = siteamp.response_spectra(acc, DT, PERIODS, damping=damping, free_vibration=False)
    assert bits(got).tobytes() == bits(expected).tobytes()


_PATHS_SCRIPT = """
import json, sys
import numpy as np
import siteamp
rng = np.random.default_rng(11)
acc = 0.2 * rng.standard_normal((2, 2500)) * np.hanning(2500)
periods = np.geomspace(0.02, 12.0, 37)
psa = siteamp.response_spectra(acc, 0.01, periods, damping=[0.0, 0.05], output=("psa", "total"))
rotd = siteamp.response_spectra(acc, 0.01, periods, rotd=(50, 100), output=("psa", "total"))
values = [psa["psa"], psa["total"], rotd["psa"], rotd["total"]]
print(json.dumps({"path": siteamp.math_path(), "bits": [v.view(np.uint64).tolist() for v in values]}))
"""


@pytest.mark.thread_unsafe(reason="starts interpreters in subprocesses with their own SITEAMP_MATH")
def test_every_vector_path_gives_the_scalar_bits():
    results = {}
    for path in ("scalar", "avx2", "avx512"):
        environment = {**os.environ, "SITEAMP_MATH": path}
        done = subprocess.run([sys.executable, "-c", _PATHS_SCRIPT], env=environment, capture_output=True,
                              text=True, check=True)
        result = json.loads(done.stdout)
        results[result["path"]] = result["bits"]
    assert "scalar" in results
    if len(results) == 1:
        pytest.skip("this CPU runs the scalar path only")
    assert all(value == results["scalar"] for value in results.values())


def test_threads_and_layout_do_not_change_the_bits():
    acc = _records(count=12, samples=1500)
    one = siteamp.response_spectra(acc, DT, PERIODS)
    threaded = siteamp.response_spectra(acc, DT, PERIODS, workers=5)
    # Fortran order and a strided view of the same records.
    fortran = siteamp.response_spectra(np.asfortranarray(acc), DT, PERIODS, workers=3)
    wide = np.zeros((12, 3000))
    wide[:, ::2] = acc
    strided = siteamp.response_spectra(wide[:, ::2], DT, PERIODS)
    for other in (threaded, fortran, strided):
        assert bits(other).tobytes() == bits(one).tobytes()


# ---- Against an independent reference: the oscillator solved in the
# frequency domain on the record padded with zeros for minutes, so that the
# free vibration after the record is all there.

FINE = 0.005
LONG = 2**17  # 655 s at FINE: the slowest decay here has fallen below 1e-4 by then


def _band_limited(samples, seed, corner=8.0):
    """Noise low-passed well below the Nyquist frequency, in a smooth envelope: a record on which the
    recurrence's load (linear between samples) and the FFT's (band-limited) agree."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(samples))
    f = np.fft.rfftfreq(samples, FINE)
    spectrum *= np.clip((2 * corner - f) / corner, 0, 1) ** 2
    noise = np.fft.irfft(spectrum, samples)
    t = np.arange(samples) * FINE
    return 0.1 * noise / noise.std() * (t / t[-1]) ** 2 * np.exp(-6 * t / t[-1]) * 30


def _pulse_at_the_end(samples, seed, pulse_period=4.0):
    """A record ending in a pulse: its last pulse_period / 2 seconds one half sine of acceleration."""
    acc = _band_limited(samples, seed)
    n = int(round(pulse_period / 2 / FINE))
    t = np.arange(n) * FINE
    acc[-n:] += 0.2 * np.sin(2 * np.pi * t / pulse_period)
    return acc


def _fft_reference(acc, periods, damping, kind):
    """Peaks at the samples of the padded record's response, solved in the frequency domain."""
    spectrum = np.fft.rfft(acc, LONG)
    omega = 2 * np.pi * np.fft.rfftfreq(LONG, FINE)
    peaks = []
    for period in periods:
        wn = 2 * np.pi / period
        u = -spectrum / (wn**2 - omega**2 + 2j * damping * wn * omega)
        if kind == "total":
            response = -(2 * damping * wn * 1j * omega + wn**2) * u
        else:
            response = wn**2 * u
        peaks.append(np.abs(np.fft.irfft(response, LONG)).max())
    return np.array(peaks)


REFERENCE_PERIODS = np.array([0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 3.0, 5.0, 7.5, 10.0])
RECORDS = {
    "quiet end": lambda: _band_limited(8000, 3),
    "pulse at the end": lambda: _pulse_at_the_end(8000, 4),
}


@pytest.mark.parametrize("kind", ["psa", "total"])
@pytest.mark.parametrize("damping", [0.02, 0.05])
@pytest.mark.parametrize("record", list(RECORDS))
def test_with_free_vibration_the_spectra_are_those_of_the_long_padded_record(record, damping, kind):
    acc = RECORDS[record]()
    expected = _fft_reference(acc, REFERENCE_PERIODS, damping, kind)
    got = siteamp.response_spectra(acc, FINE, REFERENCE_PERIODS, damping=damping, output=kind)
    np.testing.assert_allclose(got, expected, rtol=0.01)


def test_stopping_at_the_end_loses_the_pulse_that_ends_a_record():
    acc = RECORDS["pulse at the end"]()
    expected = _fft_reference(acc, [10.0], 0.05, "psa")
    stopped = siteamp.response_spectra(acc, FINE, [10.0], free_vibration=False)
    followed = siteamp.response_spectra(acc, FINE, [10.0])
    assert stopped[0] < 0.7 * expected[0]
    np.testing.assert_allclose(followed, expected, rtol=0.01)


def test_the_outputs_and_dampings_of_one_call_are_those_of_separate_calls():
    acc = _records(count=2, samples=2000)
    periods = np.array([0.05, 0.4, 2.0])
    together = siteamp.response_spectra(acc, DT, periods, damping=[0.0, 0.05, 0.2],
                                        output=("sd", "psv", "psa", "total"))
    assert set(together) == {"sd", "psv", "psa", "total"}
    for k, damping in enumerate([0.0, 0.05, 0.2]):
        for kind, value in together.items():
            alone = siteamp.response_spectra(acc, DT, periods, damping=damping, output=kind)
            assert value.shape == (2, 3, 3)
            assert bits(value[:, k]).tobytes() == bits(alone).tobytes()
    w = 2 * np.pi / periods
    np.testing.assert_allclose(together["psv"], together["sd"] * w, rtol=1e-15)
    np.testing.assert_allclose(together["psa"], together["sd"] * w**2, rtol=1e-15)
    # Without damping the total acceleration is the pseudo-acceleration itself.
    np.testing.assert_allclose(together["total"][:, 0], together["psa"][:, 0], rtol=1e-12)


# ---- RotD50 and RotD100 of a pair of horizontals.


def _pair(samples=6000, seed=5):
    first = _band_limited(samples, seed)
    second = 0.6 * _band_limited(samples, seed + 1) + 0.5 * first  # correlated, as real horizontals are
    return np.stack([first, second])


def _pyrotd():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # its import of pkg_resources warns
        return pytest.importorskip("pyrotd")


def test_rotd_agrees_with_pyrotd_on_the_padded_pair():
    pyrotd = _pyrotd()
    pair = _pair()
    periods = np.array([0.05, 0.1, 0.3, 1.0, 3.0, 10.0])
    padded = np.zeros((2, LONG // 2))
    padded[:, : pair.shape[1]] = pair
    reference = pyrotd.calc_rotated_spec_accels(FINE, padded[0], padded[1], 1 / periods, 0.05,
                                                percentiles=[50, 100], method="rigorous")
    expected = reference.spec_accel.reshape(len(periods), 2).T
    got = siteamp.response_spectra(pair, FINE, periods, rotd=(50, 100))
    assert got.shape == (2, len(periods))
    np.testing.assert_allclose(got, expected, rtol=0.01)


def test_rotd_is_the_median_and_the_largest_of_the_rotated_records():
    """The kernel's rotation of the oscillators' responses against rotating the records themselves
    (the oscillator is linear) and taking NumPy's median and maximum over the 180 angles."""
    pair = _pair(samples=1500)
    periods = np.array([0.1, 1.0])
    radians = np.radians(np.arange(180.0))
    rotated = np.cos(radians)[:, None] * pair[0] + np.sin(radians)[:, None] * pair[1]
    for kind in ("psa", "total"):
        each = siteamp.response_spectra(rotated, FINE, periods, output=kind)
        got = siteamp.response_spectra(pair, FINE, periods, rotd=(50, 100), output=kind)
        np.testing.assert_allclose(got, [np.median(each, axis=0), each.max(axis=0)], rtol=1e-12)
    # Stations x pairs x samples, on threads: each pair's own bits.
    stations = np.stack([pair, pair[::-1], 2 * pair])
    many = siteamp.response_spectra(stations, FINE, periods, rotd=50, workers=3)
    alone = np.stack([siteamp.response_spectra(s, FINE, periods, rotd=50) for s in stations])
    assert many.shape == (3, 2)
    assert bits(many).tobytes() == bits(alone).tobytes()


def test_the_kernel_history_has_the_bits_of_the_numpy_recurrence():
    # The matching's wavelet stage steers by these histories; their peaks are the spectra's.
    from siteamp import _spectra

    acc = _records(count=2, samples=900)
    periods = PERIODS[:-2]
    out = np.empty((2, periods.size, 900))
    _spectra.history(acc, DT, periods, np.array([0.05]), out)
    assert bits(out).tobytes() == bits(spectra_reference.history(acc, DT, periods, 0.05)).tobytes()
    with pytest.raises(ValueError, match=r"displacement must have the shape \(records, 20 oscillators, samples\)"):
        _spectra.history(acc, DT, periods, np.array([0.05]), np.empty((2, periods.size, 899)))


# ---- Bad input names its argument.


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        ({"acc": np.array([0.0, np.nan, 1.0])}, ValueError, r"acc holds NaN or infinite samples \(the first at index \(1,\)"),
        ({"periods": [0.5, 0.0]}, ValueError, "periods must be positive"),
        ({"damping": -0.01}, ValueError, "damping must be a fraction of critical damping"),
        ({"damping": [0.05, 1.0]}, ValueError, "damping must be a fraction of critical damping.*1.0"),
        ({"damping": [[0.05]]}, ValueError, "damping must be one fraction"),
        ({"output": "sa"}, ValueError, "output must be one of"),
        ({"rotd": 84}, ValueError, "rotd must be 50, 100"),
        ({"rotd": 50}, ValueError, "acc must hold pairs of horizontals"),
        ({"free_vibration": "yes"}, TypeError, "free_vibration must be True or False"),
        ({"periods": [0.5, 1e12]}, ValueError,
         r"^period 1e\+12 s is 1e\+14 samples of dt = 0.01 s: the free swing after the record .* limited to "
         r"16777216 samples, 167772 s here; give shorter periods, or free_vibration=False$"),
    ],
)
def test_bad_input_is_refused_with_the_argument_named(change, error, message):
    arguments = {"acc": _records(1, 200)[0], "dt": DT, "periods": [0.5, 1.0], **change}
    with pytest.raises(error, match=message):
        siteamp.response_spectra(**arguments)


def test_a_period_shorter_than_two_samples_is_named_in_a_warning():
    with pytest.warns(RuntimeWarning, match=r"periods 0\.01, 0\.015 s are shorter than two samples"):
        siteamp.response_spectra(_records(1, 200)[0], DT, [0.01, 0.015, 0.5])


def test_a_period_whose_free_swing_is_too_long_costs_nothing_without_it():
    record = _records(1, 200)[0]
    psa = siteamp.response_spectra(record, DT, [1e12, 1e6], free_vibration=False)
    assert np.isfinite(psa).all()


# Periods far below 2 dt: the oscillator is rigid, its PSA and total acceleration
# the record's peak; SD and PSV that peak over w**2 and w (0 where they underflow).
TINY = [1e-99, 1e-100, 1e-153, 1e-154, 1e-200, 1e-320]


@pytest.mark.parametrize("rotd", [None, 50, 100])
def test_tiny_periods_follow_the_record_peak(rotd):
    pair = _records(2, 300)
    periods = np.array(TINY + [0.5])
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "periods .* shorter than two samples", RuntimeWarning)
        warnings.filterwarnings("error", "overflow", RuntimeWarning)
        got = siteamp.response_spectra(pair if rotd else pair[0], DT, periods, rotd=rotd,
                                       output=("psa", "total", "sd", "psv"))
        psa_rigid = siteamp.response_spectra(pair if rotd else pair[0], DT, [1e-100], rotd=rotd)
    for kind in got:
        assert np.isfinite(got[kind]).all(), kind
    if rotd is None:
        peak = np.abs(pair[0]).max()
        assert (got["psa"][:-1] == peak).all() and (got["total"][:-1] == peak).all()
    rigid = periods[:-1] < 1e-100
    assert (got["psa"][:-1][rigid] == psa_rigid[0]).all() and (got["total"][:-1][rigid] == psa_rigid[0]).all()
    np.testing.assert_allclose(got["psa"][:-1], psa_rigid[0], rtol=1e-15, atol=0)
    with np.errstate(over="ignore"):
        w = 2 * np.pi / periods[:-1]
        np.testing.assert_allclose(got["sd"][:-1], psa_rigid[0] / w**2, rtol=1e-15, atol=0)
    np.testing.assert_allclose(got["psv"][:-1], psa_rigid[0] / w, rtol=1e-15, atol=0)
    assert got["sd"][TINY.index(1e-200)] == 0.0 and got["psv"][TINY.index(1e-320)] == 0.0
