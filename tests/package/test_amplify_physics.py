"""amplify carries records over as the models mean them: the static offset and the
longest periods kept below the band, a causal filter whose achieved Fourier ratio is
BA18's factors on records that start abruptly, and CB14 matched on response spectra."""

import sys
from pathlib import Path

import numpy as np
import pytest
from package_support import bits

import siteamp
from siteamp.records import amplify as _amplify

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
import synthetic_records  # noqa: E402

DT = 0.01
G = 9.80665


def _final_displacement(acc_g):
    return float(np.cumsum(np.cumsum(acc_g))[-1] * DT * DT * G)


@pytest.fixture(scope="module")
def fling_record():
    """A 0.205 m fling step 10 s into 40 s of weak motion, in g."""
    return synthetic_records.fling(DT, 40, 10, 0.205, 2.0) + synthetic_records.stochastic(6, 10, DT, 40, 0.05, seed=2)


@pytest.mark.parametrize(
    ("low", "phase", "kept"),
    [
        ("taper", "minimum", True),  # the default: the offset kept
        ("hold", "zero", False),  # the factor held to 0 Hz: about 3x the offset
        ("taper", "zero", False),  # the response ahead of the step is cut at the record's start
    ],
)
@pytest.mark.parametrize("model", ["ba18", "cb14"])
def test_a_fling_step_keeps_its_final_displacement(fling_record, model, low, phase, kept):
    before = _final_displacement(fling_record)
    after = _final_displacement(siteamp.amplify(fling_record, DT, 200, 760, model=model, low=low, phase=phase))
    assert (abs(after / before - 1) < 0.05) is kept, after / before


def _fourier_ratio_errors(acc, used, lows):
    """The achieved Fourier ratio over the factors, less 1, in the third-octave bands starting at `lows`."""
    before = np.fft.rfft(acc, used.n_fft)
    after = np.fft.rfft(used.acc, used.n_fft)
    errors = []
    for low in lows:
        band = (used.frequencies >= low) & (used.frequencies < low * 2 ** (1 / 3))
        achieved = np.sum(np.abs(after[band]) ** 2)
        wanted = np.sum(np.abs(before[band] * used.factors[band]) ** 2)
        errors.append(np.sqrt(achieved / wanted) - 1)
    return np.array(errors)


@pytest.mark.parametrize(("magnitude", "pga"), [(7.0, 0.4), (5.0, 0.02)])
def test_a_record_starting_abruptly_has_ba18_achieved_fourier_ratio(magnitude, pga):
    """Strong motion from the first sample: the causal filter's Fourier ratio is the factors to 1e-3
    in third-octave bands from 0.5 to 20 Hz, where the zero-phase one is percents off."""
    acc = synthetic_records.stochastic(magnitude, 10, DT, 20, pga, seed=3, lead_in=0)
    assert abs(acc[:50]).max() > 0.1 * pga
    errors = {}
    for phase in ("minimum", "zero"):
        used = siteamp.amplify_records(acc, DT, 300, 760, phase=phase)
        errors[phase] = np.abs(_fourier_ratio_errors(acc, used, np.geomspace(0.5, 20, 17)[:-1])).max()
    assert errors["minimum"] < 1e-3
    assert errors["zero"] > 0.02


def test_a_baseline_drift_is_off_by_its_own_spectrum_not_by_the_taper():
    """A 250-Hz record whose acceleration drifts linearly (0.5 to 2 cm/s2, then the record ends) misses
    BA18's Fourier ratio near 0.5 Hz by percents with the factors held below the band as with the taper:
    the drift's spectrum is its abrupt end, whose filtered response runs past the record's last sample
    and is cut. The same record with its baseline line removed gets the factors to 1e-4 with the taper."""
    dt = 0.004
    record = synthetic_records.stochastic(5.5, 10, dt, 30, 0.1, seed=7)
    t = np.arange(record.size) * dt
    drifted = record + (0.5 + 1.5 * t / t[-1]) * 0.01 / G
    line = np.polyval(np.polyfit(t, drifted, 1), t)
    lows = [0.397, 0.5]  # the third-octave bands about 0.5 Hz

    def errors(acc, low):
        return np.abs(_fourier_ratio_errors(acc, siteamp.amplify_records(acc, dt, 300, 760, low=low), lows))

    tapered, held = errors(drifted, "taper"), errors(drifted, "hold")
    assert tapered.max() > 0.01 and held.max() > 0.01
    assert np.all(held > 0.5 * tapered)  # the taper adds at most as much again
    assert errors(drifted - line, "taper").max() < 1e-4


@pytest.mark.parametrize("model", ["ba18", "cb14"])
def test_the_taper_leaves_the_band_and_takes_the_factor_to_one_at_zero(model):
    acc = synthetic_records.stochastic(6.5, 20, DT, 30, 0.2, seed=4)
    tapered = siteamp.amplify_records(acc, DT, 250, 760, model=model, match=False)
    held = siteamp.amplify_records(acc, DT, 250, 760, model=model, low="hold", match=False)
    band = tapered.frequencies >= 0.1
    assert bits(tapered.factors[band]).tobytes() == bits(held.factors[band]).tobytes()
    assert tapered.factors[0] == 1.0 and held.factors[0] != 1.0
    below = tapered.frequencies <= 0.025
    np.testing.assert_array_equal(tapered.factors[below], 1.0)
    assert (tapered.low, tapered.phase, held.low) == ("taper", "minimum", "hold")


def _exact_minimum_phase_output(acc, factors, n_fft):
    """The records filtered by `factors` (at the bins of n_fft) with their exact minimum phase at n_fft,
    NumPy's float64 FFT, log, cos and sin: the cepstrum folded, its transform's imaginary part."""
    cepstrum = np.fft.irfft(np.log(factors), n_fft)
    cepstrum[:, 1 : (n_fft + 1) // 2] *= 2.0
    cepstrum[:, n_fft // 2 + 1 :] = 0.0
    phase = np.fft.rfft(cepstrum).imag
    spectrum = np.fft.rfft(acc, n_fft) * factors * (np.cos(phase) + 1j * np.sin(phase))
    return np.fft.irfft(spectrum, n_fft)[:, : acc.shape[1]]


@pytest.mark.parametrize("model", ["ba18", "cb14"])
@pytest.mark.parametrize("samples", [4000, 2007], ids=["n_fft 8000", "n_fft 4050"])  # half-length transforms or not
def test_the_default_filter_is_within_1e6_of_its_peak_of_the_exact_minimum_phase(fling_record, model, samples):
    abrupt = synthetic_records.stochastic(6.5, 10, DT, 60, 0.3, seed=7)[1500:5500]  # starts in its strong motion
    acc = np.stack([fling_record, synthetic_records.stochastic(6, 15, DT, 40, 0.1, seed=3), abrupt])[:, -samples:]
    assert _amplify.fft_length(samples, DT) % 4 == (0 if samples == 4000 else 2)
    for vs30 in (180.0, 1100.0):
        used = siteamp.amplify_records(acc, DT, vs30, 760, model=model, match=False)  # the filter itself
        exact = _exact_minimum_phase_output(acc, used.factors, _amplify.fft_length(acc.shape[1], DT))
        off = np.abs(used.acc - exact).max(axis=1) / np.abs(exact).max(axis=1)
        assert off.max() < 1e-6, (vs30, off)


@pytest.mark.thread_unsafe(reason="sets the batch size of the whole process")
def test_the_causal_filter_has_the_same_bits_in_any_batch_or_thread_count(monkeypatch):
    acc = np.stack([synthetic_records.stochastic(6, 15, DT, 12, 0.1, seed=k) for k in range(5)])
    alone = np.stack([siteamp.amplify(record, DT, 300, 760) for record in acc])
    monkeypatch.setattr(_amplify, "BATCH_BYTES", 2 * 40 * _amplify.fft_length(acc.shape[1], DT))
    for workers in (1, 3):
        assert bits(siteamp.amplify(acc, DT, 300, 760, workers=workers)).tobytes() == bits(alone).tobytes()


@pytest.mark.thread_unsafe(reason="sets the batch size of the whole process")
@pytest.mark.parametrize("rows", [1, 2, 4])
def test_a_stations_components_share_their_phase_with_the_bits_of_each_alone(monkeypatch, rows):
    """A station's components at its level have one filter, whose phase is computed once for them in a
    batch: each record has the bits it has amplified alone at that level, however the batches cut the
    stations."""
    acc = np.stack([synthetic_records.stochastic(6, 15, DT, 12, 0.1 + 0.05 * k, seed=20 + k)
                    for k in range(9)]).reshape(3, 3, -1)
    monkeypatch.setattr(_amplify, "BATCH_BYTES", rows * 40 * _amplify.fft_length(acc.shape[-1], DT))
    used = siteamp.amplify_records(acc, DT, [250, 400, 400], 760, components=["E", "N", "Z"], workers=2)
    for station in range(3):
        for component in range(3):
            alone = siteamp.amplify(acc[station, component], DT, [250, 400, 400][station], 760,
                                    pga=used.pga[station, component])
            assert bits(used.acc[station, component]).tobytes() == bits(alone).tobytes()


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        ({"low": "zero"}, ValueError, "unknown low 'zero'"),
        ({"phase": "linear"}, ValueError, "unknown phase 'linear'"),
        ({"match": "yes"}, TypeError, r"match must be None \(the model's default\), True or False"),
        ({"match": True, "model": "ba18"}, ValueError, "match=True is for the response-spectral models"),
    ],
)
def test_bad_filter_options_are_refused(keywords, error, message):
    with pytest.raises(error, match=message):
        siteamp.amplify(np.zeros(100), DT, 300, 760, **keywords)


def _matched_errors(acc, vs30):
    check = siteamp.cb14_check(acc, DT, vs30, 760, match=True)
    return check.periods, np.abs(check.ratio / check.factors - 1)


@pytest.mark.parametrize(
    ("name", "make", "band"),
    [
        ("pulse at the end", lambda: synthetic_records.stochastic(6.5, 5, DT, 30, 0.3, seed=13)
         + synthetic_records.pulse(6.5, DT, 30, 27, 0.6), (0.2, 10.0)),
        ("far field", lambda: synthetic_records.stochastic(6.0, 30, DT, 40, 0.1, seed=11), (0.2, 10.0)),
        ("fling", lambda: synthetic_records.stochastic(7.0, 5, DT, 40, 0.3, seed=14)
         + synthetic_records.fling(DT, 40, 12, 0.5, 3.0), (0.2, 10.0)),
    ],
)
def test_matched_cb14_reaches_its_factors_on_response_spectra(name, make, band):
    acc = make()
    periods, matched = _matched_errors(acc, 400)
    inside = (periods >= band[0]) & (periods <= band[1])
    assert matched[inside].max() < 0.05, (name, periods[inside][np.argmax(matched[inside])])
    plain = siteamp.cb14_check(acc, DT, 400, 760, match=False)
    assert np.abs(plain.ratio / plain.factors - 1)[inside].max() > matched[inside].max()


def test_a_station_pair_shares_one_matched_filter():
    east = synthetic_records.stochastic(6.5, 10, DT, 20, 0.2, seed=21)
    north = synthetic_records.stochastic(6.5, 10, DT, 20, 0.15, seed=22)
    used = siteamp.amplify_records(np.stack([east, north])[None], DT, 350, 760, model="cb14", match=True)
    assert bits(used.factors[0, 0]).tobytes() == bits(used.factors[0, 1]).tobytes()
    alone = siteamp.amplify_records(east, DT, 350, 760, model="cb14", match=True)
    assert not np.array_equal(alone.factors, used.factors[0, 0])


def test_a_matched_record_has_the_same_bits_alone_and_among_others():
    """Each record's iterations stop on their own: a neighbour that needs more changes nothing."""
    acc = np.stack([
        synthetic_records.stochastic(6.0, 20, DT, 15, 0.1, seed=31),
        synthetic_records.stochastic(5.5, 10, DT, 15, 0.3, seed=32) + synthetic_records.pulse(6.5, DT, 15, 12, 0.4),
    ])
    together = siteamp.amplify(acc, DT, [300, 500], 760, model="cb14", match=True)
    alone = np.stack([siteamp.amplify(acc[k], DT, vs30, 760, model="cb14", match=True) for k, vs30 in enumerate([300, 500])])
    assert bits(together).tobytes() == bits(alone).tobytes()


@pytest.mark.parametrize("shape", [(2,), (2, 2)], ids=["lone records", "stations' pairs"])
def test_a_silent_record_is_matched_to_silence_beside_the_others(shape):
    """A dead channel has no response spectrum to match (its ratio is 0 / 0): it comes out as zeros,
    and the records beside it are matched as they are alone."""
    acc = np.zeros((*shape, 1200))
    acc[1] = np.stack([synthetic_records.stochastic(6.0, 10, DT, 12, 0.2, seed=80 + k) for k in range(acc[1].size // 1200)]
                      ).reshape(acc[1].shape)
    used = siteamp.amplify(acc, DT, 300, 760, model="cb14", match=True)
    assert bits(used[0]).tobytes() == bits(np.zeros_like(acc[0])).tobytes()
    alone = siteamp.amplify(acc[1:], DT, 300, 760, model="cb14", match=True)
    assert bits(used[1:]).tobytes() == bits(alone).tobytes()


@pytest.mark.parametrize("shape", [(5,), (3, 2)], ids=["lone records", "stations' pairs"])
def test_matching_on_several_workers_has_the_bits_of_one(shape):
    """The workers share the stations out: each station's matching is its own, whatever thread runs it."""
    count = int(np.prod(shape))
    acc = np.stack([
        synthetic_records.stochastic(6.0 + 0.25 * k, 10, DT, 12, 0.1 + 0.05 * k, seed=70 + k) for k in range(count)
    ]).reshape(*shape, -1)
    vs30 = np.linspace(250, 450, shape[0]).reshape((-1,) + (1,) * (len(shape) - 1)) * np.ones(shape)
    one = siteamp.amplify_records(acc, DT, vs30, 760, model="cb14", match=True)
    many = siteamp.amplify_records(acc, DT, vs30, 760, model="cb14", match=True, workers=3)
    assert bits(one.acc).tobytes() == bits(many.acc).tobytes()
    assert bits(one.factors).tobytes() == bits(many.factors).tobytes()


@pytest.mark.parametrize("vertical", ["amplify", "keep"])
def test_a_station_vertical_takes_its_horizontals_matched_filter(vertical):
    east, north, up = (synthetic_records.stochastic(6.0, 10, DT, 15, level, seed=40 + k)
                       for k, level in enumerate((0.2, 0.15, 0.1)))
    acc = np.stack([east, north, up])[None]
    used = siteamp.amplify_records(acc, DT, 350, 760, model="cb14", match=True, components=["E", "N", "Z"],
                                   vertical=vertical)
    assert bits(used.factors[0, 0]).tobytes() == bits(used.factors[0, 1]).tobytes()
    pair = siteamp.amplify_records(acc[:, :2], DT, 350, 760, model="cb14", match=True, pga=used.pga[0, 0])
    assert bits(pair.acc).tobytes() == bits(used.acc[:, :2]).tobytes()
    if vertical == "keep":
        assert bits(used.acc[0, 2]).tobytes() == bits(up).tobytes()
    else:
        assert bits(used.factors[0, 2]).tobytes() == bits(used.factors[0, 0]).tobytes()


@pytest.mark.parametrize("model", sorted(siteamp.MODELS))
def test_the_default_is_matched_for_the_response_spectral_models_only(model):
    acc = synthetic_records.stochastic(5.5, 10, DT, 8, 0.2, seed=41)
    default = siteamp.amplify_records(acc, DT, 300, 760, model=model)
    asked = siteamp.amplify_records(acc, DT, 300, 760, model=model, match=siteamp.MODELS[model].response_spectral)
    assert default.match is asked.match is siteamp.MODELS[model].response_spectral
    assert bits(default.acc).tobytes() == bits(asked.acc).tobytes()
    assert bits(default.factors).tobytes() == bits(asked.factors).tobytes()
    assert siteamp.amplify_records(acc, DT, 300, 760, model=model, match=False).match is False
