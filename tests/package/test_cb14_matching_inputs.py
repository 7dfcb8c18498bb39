"""Matching on inputs at its edges: records too short for CB14's longest periods are matched at
the periods they carry and say which were left out; a dt too coarse for any period, records too
short for any, and a station whose shared filter would need two targets are refused by name."""

import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import siteamp
from package_support import bits

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
import synthetic_records  # noqa: E402

DT = 0.01
_T4 = np.arange(400) * DT


def _pulse_4s():
    return 0.2 * np.sin(2 * np.pi * _T4 / 2.0) * np.exp(-(((_T4 - 2.0) / 0.7) ** 2))


def _decaying_noise_4s():
    return 0.1 * np.random.default_rng(0).standard_normal(400) * np.exp(-_T4)


def _small_event_5s():
    return synthetic_records.stochastic(4.0, 10, DT, 5, 0.05, seed=3)


def _pair_4s():
    return np.stack([_decaying_noise_4s(), _pulse_4s()])[None]


@pytest.mark.parametrize(
    "make, left_out, reached",
    [
        # A smooth pulse has no content of its own at the short periods, out of any filter's reach.
        (_pulse_4s, "10 s", False),
        (_decaying_noise_4s, "10 s", True),
        (_small_event_5s, "10 s", True),  # 10 s needs 2.5 s either side and a sample to spare at each end
        (_pair_4s, "10 s", False),
        (lambda: _decaying_noise_4s()[:100], "2, 3, 4, 5, 7.5, 10 s", False),
    ],
)
def test_a_short_record_is_matched_at_the_periods_it_carries(make, left_out, reached):
    acc = make()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        used = siteamp.amplify_records(acc, DT, 250, 760, model="cb14", match=True)
    said = [str(w.message) for w in caught if "cannot carry" in str(w.message)]
    noted = [note for note in used.notes if "cannot carry" in note]
    assert said == noted
    assert len(said) == 1 and f"cannot carry {left_out} (" in said[0]
    assert used.acc.shape == acc.shape and np.isfinite(used.acc).all()
    if reached:
        # The periods it carries are matched, within the goal of 5%.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check = siteamp.cb14_check(acc, DT, 250, 760, match=True, periods=[0.2, 0.5, 1.0, 2.0, 3.0, 5.0])
        assert np.abs(check.ratio / check.factors - 1).max() < 0.05


@pytest.mark.parametrize(
    "acc, dt, vs30, vs30_sim, keywords, message",
    [
        (np.ones(200) * 0.01, 6.0, 250, 760, {}, "dt = 6 s is too coarse for any CB14 period"),
        # A sample rate given as dt: no bin of the record lies in CB14's band.
        (np.ones(2000) * 0.01, 100.0, 250, 760, {}, "(a rate of 100 Hz is dt=0.01)"),
        (np.ones(4) * 0.01, DT, 250, 760, {}, r"records of 4 samples \(0.04 s at dt = 0.01 s\) are too short"),
        (np.ones(333) * 0.01, 5.0, 250, 760, {}, r"dt = 5 s puts no FFT bin .* so match=True has nothing to match"),
        (np.ones((1, 2, 400)) * 0.01, DT, [[200, 450]], 760, {}, r"vs30 differs within station 0 \(200, 450 m/s\)"),
        (np.ones((2, 2, 400)) * 0.01, DT, 300, [[760, 760], [760, 1100]], {},
         r"vs30_sim differs within station 1 \(760, 1100 m/s\)"),
        # A vertical takes its horizontals' filter, so it shares their target.
        (np.ones((1, 3, 400)) * 0.01, DT, [[300, 300, 500]], 760, {"components": ["E", "N", "Z"]},
         r"vs30 differs within station 0 \(300, 500 m/s\)"),
    ],
)
def test_matching_refuses_what_it_cannot_match(acc, dt, vs30, vs30_sim, keywords, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for function in (siteamp.amplify, siteamp.amplify_records):
            with pytest.raises(ValueError, match=message):
                function(acc, dt, vs30, vs30_sim, model="cb14", match=True, **keywords)


def test_a_kept_vertical_may_have_its_own_vs30():
    acc = np.random.default_rng(4).standard_normal((1, 3, 400)) * 0.01
    out = siteamp.amplify(acc, DT, [[300, 300, 500]], 760, model="cb14", match=True, components=["E", "N", "Z"],
                          vertical="keep")
    assert np.array_equal(out[0, 2], acc[0, 2])


def test_the_check_table_of_station_shaped_input_defaults_to_the_first_record():
    acc = np.random.default_rng(2).standard_normal((1, 2, 1000)) * 0.05
    check = siteamp.cb14_check(acc, DT, 300, 760, periods=[0.2, 1.0])
    assert check.table() == check.table((0, 0))
    assert check.table((0, 1)) != check.table()


@pytest.mark.parametrize("members", [1, 2])
def test_the_iterations_filter_has_the_bits_of_amplifys_filter(members):
    # The iterations reuse the records' transforms and compute a group's minimum phase once: the
    # record they keep must be the one amplify's filter gives with the matched amplitude.
    from siteamp.records.cb14_matching import _filtered_spectra, filtered
    from siteamp.records.transforms import Transforms

    rng = np.random.default_rng(5)
    records = rng.standard_normal((2 * members, 300))
    n_fft, bins = 640, 321
    amplitude = np.exp(0.3 * np.sin(np.linspace(0.0, 6.0, bins)) * rng.uniform(0.5, 1.5, (2, 1)))
    transforms = Transforms("numpy")
    padded = np.zeros((records.shape[0], n_fft))
    padded[:, :300] = records
    spectrum = transforms.rfft(padded, np.empty((records.shape[0], bins), dtype=np.complex128))
    for minimum_phase in (False, True):
        reused = _filtered_spectra(spectrum, amplitude, members, 300, n_fft, minimum_phase, transforms)
        direct = filtered(records, np.repeat(amplitude, members, axis=0), n_fft, minimum_phase, transforms)
        assert reused.tobytes() == direct.tobytes()


# What matching cannot do, on the default path (match=None): the inputs the plain filter takes are
# never refused. (acc, dt, vs30, vs30_sim, keywords, the note's words, whether matched.)
_QUIET = np.random.default_rng(7).standard_normal((1, 2, 600)) * 0.01  # 6 s: long enough for 10 s
DEFAULT_CASES = {
    "one sample": (np.full(1, 0.01), DT, 250, 760, {}, "records of 1 samples (0.01 s at dt = 0.01 s) are too short", False),
    "two samples of a pair": (_QUIET[..., :2], DT, 250, 760, {}, "records of 2 samples", False),
    "dt of 6 s": (np.ones(200) * 0.01, 6.0, 250, 760, {}, "dt = 6 s is too coarse for any CB14 period", False),
    "a rate given as dt": (np.ones(2000) * 0.01, 100.0, 250, 760, {}, "(a rate of 100 Hz is dt=0.01)", False),
    # 5 s still shows 10 s, but the padded records' highest bin (0.0999 Hz) lies below CB14's band.
    "dt of 5 s": (np.ones(333) * 0.01, 5.0, 250, 760, {}, "dt = 5 s puts no FFT bin of the records at or above "
                  "CB14's lowest frequency, 0.1 Hz (the highest bin is 0.09985 Hz), so no period can be matched", False),
    "vs30 differs in a pair": (_QUIET, DT, [[200, 450]], 760, {}, "vs30 or vs30_sim differs within station 0: each", True),
    "vs30_sim differs in a pair": (np.concatenate([_QUIET, _QUIET[:, ::-1]]), DT, 300, [[760, 760], [760, 1100]], {},
                                   "differs within station 1:", True),
    "a vertical of its own vs30": (np.concatenate([_QUIET, _QUIET[:, :1]], axis=1), DT, [[300, 300, 500]], 760,
                                   {"components": ["E", "N", "Z"]}, "differs within station 0", True),
    "silent records": (np.zeros((1, 2, 600)), DT, 300, 760, {}, None, True),
}


@pytest.mark.parametrize(("acc", "dt", "vs30", "vs30_sim", "keywords", "note", "matched"), DEFAULT_CASES.values(),
                         ids=DEFAULT_CASES.keys())
def test_the_default_never_refuses_what_the_plain_filter_takes(acc, dt, vs30, vs30_sim, keywords, note, matched):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        used = siteamp.amplify_records(acc, dt, vs30, vs30_sim, model="cb14", check="off", **keywords)
        out = siteamp.amplify(acc, dt, vs30, vs30_sim, model="cb14", check="off", **keywords)
    said = [str(w.message) for w in caught if w.category is UserWarning]
    warned = said[: len(said) // 2]  # once by each call, and noted
    assert used.match is matched and bits(out).tobytes() == bits(used.acc).tobytes()
    assert said == warned * 2 and set(warned) <= set(used.notes) and len(warned) == (note is not None)
    if note is not None:
        assert note in warned[0]
    if not matched:
        # The plain filter's bits, and the note says why and how to ask for it.
        assert warned[0].startswith("CB14's factors applied to the Fourier spectrum, not matched")
        assert warned[0].endswith("; match=False asks for the plain filter without this note")
        plain = siteamp.amplify(acc, dt, vs30, vs30_sim, model="cb14", check="off", match=False, **keywords)
        assert bits(out).tobytes() == bits(plain).tobytes()
    elif note is not None:
        # Each record of the station whose values differ is matched on its own, as a station of one record is.
        records = acc.reshape(-1, acc.shape[-1])
        # (Here vs30 and vs30_sim are single values or one per record.)
        sites = [np.broadcast_to(np.asarray(value, dtype=np.float64), acc.shape[:-1]).reshape(-1)
                 for value in (vs30, vs30_sim)]
        per_station = records.shape[0] // acc.shape[0]
        apart = [row for row in range(records.shape[0]) if any(
            np.unique(site[row // per_station * per_station:][:per_station]).size > 1 for site in sites)]
        assert apart
        for row in apart:
            record = records[row]
            alone = siteamp.amplify(record, dt, sites[0][row], sites[1][row], model="cb14", check="off",
                                    pga=used.pga.reshape(-1)[row], match=True)
            assert bits(alone).tobytes() == bits(out.reshape(records.shape)[row]).tobytes(), row


@pytest.mark.parametrize("nodes", [1, 2, 20])
def test_the_corrections_interpolation_has_the_bits_of_numpys_interp(nodes):
    # All groups' corrections are interpolated at once: each row must be NumPy's interp of it,
    # on the nodes, between them and beyond both ends (the 0 Hz bin is set onto the lowest node).
    from siteamp.records.cb14_matching import _NodeInterpolation

    rng = np.random.default_rng(nodes)
    at = np.sort(rng.normal(size=nodes))
    points = np.sort(np.concatenate([3.0 * rng.normal(size=400), at]))
    values = rng.normal(size=(3, nodes))
    together = _NodeInterpolation(at, points).at(values)
    assert together.tobytes() == np.stack([np.interp(points, at, row) for row in values]).tobytes()
