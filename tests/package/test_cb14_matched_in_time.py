"""CB14 matched on response spectra where the filter alone falls short: wavelets added
at the oscillators' peaks reach CB14's factors on pulse and far-field records, keep a
fling's offset, and keep a station pair's polarisation, also for a station's traces of
different lengths."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest
from package_support import bits

import siteamp
from siteamp.records import cb14_matching, wavelet_matching
from siteamp.records.components import amplify_station
from siteamp.records.cb14_matching import matched_periods
from siteamp.records.oscillators import pseudo_accelerations, rotd50
from siteamp.records.traces import Trace

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
import synthetic_records  # noqa: E402

DT = 0.01
BAND = (0.2, 10.0)


def _pulse_record():
    return synthetic_records.stochastic(6.5, 5, DT, 20, 0.3, seed=61) + synthetic_records.pulse(6.5, DT, 20, 8, 0.6)


def _far_field_record():
    return synthetic_records.stochastic(5.5, 20, DT, 20, 0.1, seed=64)


def _fling_record():
    return synthetic_records.stochastic(7.0, 5, DT, 20, 0.3, seed=65) + synthetic_records.fling(DT, 20, 8, 0.5, 3.0)


def _pulse_at_the_end_record():
    # The pulse's last cycle 1.2 s before the end: the 0.2-0.5 s oscillators all peak at one instant of it.
    return synthetic_records.stochastic(6.5, 5, DT, 30, 0.3, seed=107) + synthetic_records.pulse(6.5, DT, 30, 27, 0.6)


def _cut_pulse_record():
    # 20 s with the pulse in the middle: the 4-10 s oscillators peak together, and the record's length
    # makes their wavelets alike, so the second wavelets must come nearer their strongest peaks.
    acc = synthetic_records.stochastic(6.5, 5, DT, 30, 0.3, seed=106) + synthetic_records.pulse(6.5, DT, 30, 10, 0.6)
    return acc[:2000]


def _weak_abrupt_record():
    return synthetic_records.stochastic(5.0, 10, DT, 20, 0.02, seed=113, lead_in=0)


def _worst_in_band(check):
    inside = (check.periods >= BAND[0]) & (check.periods <= BAND[1])
    return float(np.abs(check.ratio / check.factors - 1)[inside].max())


@pytest.mark.parametrize(
    ("make", "vs30"),
    [(_pulse_record, 250), (_pulse_record, 400), (_far_field_record, 250), (_fling_record, 250),
     (_pulse_at_the_end_record, 200), (_cut_pulse_record, 300)],
    ids=["pulse, 250 m/s", "pulse, 400 m/s", "far field, 250 m/s", "fling, 250 m/s", "pulse at the end, 200 m/s",
         "pulse cut short, 300 m/s"],
)
def test_matched_records_reach_cb14_within_5_percent_at_every_period_of_the_band(make, vs30):
    acc = make()
    plain = _worst_in_band(siteamp.cb14_check(acc, DT, vs30, 760, match=False))
    matched = _worst_in_band(siteamp.cb14_check(acc, DT, vs30, 760, match=True))
    assert plain > 0.05  # the Fourier approximation alone misses
    assert matched < 0.05, matched


@pytest.mark.parametrize("vs30", [200, 300, 450])
def test_the_wavelets_do_not_raise_the_shortest_periods_the_filter_has_set(vs30):
    """At 0.1 s and shorter CB14's factor is not reached (PSA follows the PGA there); the wavelets,
    which act at 0.2-10 s, must not carry those periods further from it than the filter does."""
    acc = _weak_abrupt_record()

    def worst_short(check):
        return float(np.abs(check.ratio / check.factors - 1)[check.periods <= 0.1].max())

    plain = worst_short(siteamp.cb14_check(acc, DT, vs30, 760, match=False))
    matched = siteamp.cb14_check(acc, DT, vs30, 760, match=True)
    assert worst_short(matched) < plain
    assert _worst_in_band(matched) < 0.05


def _sums(acc):
    """The final velocity and displacement, sample by sample."""
    velocity = np.cumsum(acc)
    return velocity[-1], np.cumsum(velocity)[-1]


def test_the_wavelets_keep_a_flings_final_velocity_and_displacement():
    acc = _fling_record()
    periods = matched_periods(DT)
    periods = periods[(periods >= BAND[0]) & (periods <= BAND[1])]
    before = pseudo_accelerations(acc[None], DT, periods)[0] / (2 * np.pi / periods) ** 2
    # Ask for 10% more at the long periods and 10% less at the short ones: a real change of the record.
    wanted = before * np.where(periods >= 1.0, 1.1, 0.9)
    out, error = wavelet_matching.wavelet_match(acc, DT, periods, wanted, wavelet_matching.Wavelets(acc.size, DT, periods))
    achieved = pseudo_accelerations(out[None], DT, periods)[0] / (2 * np.pi / periods) ** 2
    assert error == pytest.approx(np.abs(achieved / wanted - 1).max())
    assert error < 0.05
    velocity_in, offset_in = _sums(acc)
    velocity_out, offset_out = _sums(out)
    # Rounding only: the wavelets' samples are second differences divided by dt squared.
    assert abs(offset_out - offset_in) < 1e-6 * abs(offset_in)
    assert abs(velocity_out - velocity_in) < 1e-6 * abs(offset_in)


@pytest.mark.parametrize("pair", [False, True], ids=["record", "pair"])
def test_a_steps_wavelets_summed_over_their_windows_are_the_dense_sums(pair):
    # A step keeps each wavelet as the window it covers; its probes and its candidates must be the
    # records the dense changes give, bit for bit (the wavelets near the ends are cut to fit).
    acc = _pulse_record()[:900]
    current = np.stack([acc, 0.5 * acc[::-1]]) if pair else acc
    periods = matched_periods(DT, acc.size)
    wavelets = wavelet_matching.Wavelets(acc.size, DT, periods[periods >= 0.2])
    directions = np.linspace(0.1, 2.0, wavelets.periods.size) if pair else None
    changes = wavelet_matching._wavelet_changes(current, wavelets, directions, 1.0)
    dense = np.zeros((len(changes.windows), *current.shape))
    for k, (first, window) in enumerate(zip(changes.firsts, changes.windows)):
        dense[k, ..., first:first + window.shape[-1]] = window
    amounts = np.random.default_rng(3).normal(size=dense.shape[0])
    summed = np.array(current)
    for amount, change in zip(amounts.tolist(), dense):
        summed += amount * change
    assert changes.combined(current, amounts).tobytes() == summed.tobytes()
    assert changes.probed(current, 0.05).tobytes() == (current[None] + 0.05 * dense).tobytes()


def test_a_matched_fling_keeps_its_offset():
    # 40 s: the low-frequency taper's own response needs the length (a 20 s record loses a third
    # of its offset to it, matched or not).
    acc = synthetic_records.stochastic(7.0, 5, DT, 40, 0.3, seed=110) + synthetic_records.fling(DT, 40, 12, 0.5, 3.0)
    offset = _sums(acc)[1]
    matched = _sums(siteamp.amplify(acc, DT, 250, 760, model="cb14", match=True))[1]
    assert abs(matched / offset - 1) < 0.05


def _pair_periods():
    periods = matched_periods(DT)
    return periods[periods >= BAND[0]]


def test_a_linearly_polarised_pair_stays_on_its_line_and_reaches_cb14_on_rotd50():
    motion = _pulse_record()
    angle = math.radians(30.0)
    pair = np.stack([math.cos(angle) * motion, math.sin(angle) * motion])
    used = siteamp.amplify_records(pair[None], DT, 250, 760, model="cb14", match=True)
    east, north = used.acc[0]
    across = north * math.cos(angle) - east * math.sin(angle)
    assert np.abs(across).max() < 1e-12 * np.abs(used.acc).max()
    periods = _pair_periods()
    ratio = rotd50(used.acc, DT, periods)[0] / rotd50(pair[None], DT, periods)[0]
    factors = siteamp.amplification("cb14", 250, 760, float(np.sqrt(np.prod(used.pga)))).interpolate(1 / periods)[0]
    assert np.abs(ratio / factors - 1).max() < 0.05


def test_a_pair_with_a_pulse_on_one_component_reaches_cb14_on_rotd50():
    east = _pulse_record()
    north = synthetic_records.stochastic(6.5, 5, DT, 20, 0.25, seed=66)
    pair = np.stack([east, north])[None]
    used = siteamp.amplify_records(pair, DT, 250, 760, model="cb14", match=True)
    periods = _pair_periods()
    ratio = rotd50(used.acc, DT, periods)[0] / rotd50(pair, DT, periods)[0]
    factors = siteamp.amplification("cb14", 250, 760, float(np.sqrt(np.prod(used.pga)))).interpolate(1 / periods)[0]
    assert np.abs(ratio / factors - 1).max() < 0.05


def test_a_stations_traces_of_different_lengths_and_starts_are_matched_as_one_pair():
    """The command's traces (SAC, miniSEED, AT2): the two horizontals laid on one clock and matched
    together, each cut back to its own samples; the second starts 1 s later and ends 3 s sooner."""
    east = _pulse_record()
    north = synthetic_records.stochastic(6.5, 5, DT, 20, 0.25, seed=66)[100:1700]
    origin = 1_700_000_000 * 1_000_000_000
    traces = [Trace("XX", "STA", "", channel, channel, DT, samples, "g", start_ns=origin + shift)
              for channel, samples, shift in (("HNE", east, 0), ("HNN", north, 1_000_000_000))]
    result = amplify_station(traces, 250, 760, model="cb14", units=["g", "g"], match=True)
    assert [out.shape for out in result.samples] == [east.shape, north.shape]
    clock = np.zeros((1, 2, east.size))
    clock[0, 0] = east
    clock[0, 1, 100:1700] = north
    pair = siteamp.amplify_records(clock, DT, 250, 760, model="cb14", match=True, pga=result.levels[0])
    assert bits(result.samples[0]).tobytes() == bits(pair.acc[0, 0]).tobytes()
    assert bits(result.samples[1]).tobytes() == bits(pair.acc[0, 1, 100:1700]).tobytes()
    assert bits(result.records[0].factors).tobytes() == bits(result.records[1].factors).tobytes()  # one filter
    alone = siteamp.amplify(north, DT, 250, 760, model="cb14", match=True, pga=result.levels[0])
    assert not np.array_equal(alone, result.samples[1])


def _turned(pair, degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.stack([c * pair[0] - s * pair[1], s * pair[0] + c * pair[1]])


@pytest.mark.parametrize("make", [_pulse_record, _far_field_record], ids=["pulse", "far field"])
def test_a_matched_pair_turned_by_any_angle_is_the_pair_matched_and_turned(make):
    # Matching works in the pair's own axes, and the station's PGA is taken in them, so neither the
    # whole degrees of RotD50 nor its 6-degree probes depend on how the sensors were installed.
    first = make()[:1500]
    pair = np.stack([first, 0.6 * np.roll(first, 37) + 0.3 * first[::-1]])
    matched = siteamp.amplify(pair[None], DT, 200, 760, model="cb14", match=True)[0]
    peak = np.abs(matched).max()
    for degrees in (0.5, 27.5, 64.3, 137.3, 233.1):
        turned = siteamp.amplify(_turned(pair, degrees)[None], DT, 200, 760, model="cb14", match=True)[0]
        assert np.abs(_turned(turned, -degrees) - matched).max() < 1e-6 * peak, degrees


def test_a_bssa14_pair_reaches_its_factors_at_all_its_periods_with_wavelets_at_a_thinned_set(monkeypatch):
    """BSSA14's 105 periods are all matched by the filter and judged by the wavelets' steps, but the
    wavelets go at periods at least `WAVELET_SPACING` apart (CB14's own all stay): the steps' size,
    which grows with the square of their count, is bounded by the spacing, not by the model's table."""
    made: list[int] = []

    class Counted(wavelet_matching.Wavelets):
        def __init__(self, samples, dt, periods):
            made.append(periods.size)
            super().__init__(samples, dt, periods)

    monkeypatch.setattr(wavelet_matching, "Wavelets", Counted)
    east = _pulse_record()
    north = synthetic_records.stochastic(6.5, 5, DT, 20, 0.25, seed=66)
    pair = np.stack([east, north])[None]
    used = siteamp.amplify_records(pair, DT, 250, 760, model="bssa14", match=True)
    periods = matched_periods(DT, model="bssa14")
    periods = periods[(periods >= BAND[0]) & (periods <= BAND[1])]
    assert periods.size == 68
    ratio = rotd50(used.acc, DT, periods)[0] / rotd50(pair, DT, periods)[0]
    factors = siteamp.amplification("bssa14", 250, 760, float(np.sqrt(np.prod(used.pga)))).interpolate(1 / periods)[0]
    assert np.abs(ratio / factors - 1).max() < 0.05
    assert made and max(made) <= 24
    spaced = periods[cb14_matching.wavelet_periods(periods)]
    assert (spaced[1:] / spaced[:-1] >= cb14_matching.WAVELET_SPACING).all()
    cb14 = matched_periods(DT)
    assert cb14_matching.wavelet_periods(cb14).all()


def _out_of_reach_pulse_pair(east, north, phase):
    # Pulses alone, 15 s at 0.02 s: at 200 m/s CB14's factors lie far out of the filter's and the
    # wavelets' reach, so the time stage runs from both its starts and ends far from the goal.
    return np.stack([synthetic_records.pulse(6.5, 0.02, 15, 6, east),
                     synthetic_records.pulse(6.5, 0.02, 15, 6.5, north, phase=phase)])[None]


@pytest.mark.parametrize(
    ("east", "north", "phase"), [(0.8, 0.2, 0.0), (0.6, 0.4, 0.7)],
    ids=["wavelets find nothing better", "wavelets from the first filter do better"],
)
def test_the_time_stage_never_leaves_a_pair_further_from_cb14_than_the_filter_did(monkeypatch, east, north, phase):
    """Judged as it matches (the pair's RotD50, worst over the band), the time stage keeps its
    start where no search does better, and never ends above the frequency stage or the plain filter."""
    pair = _out_of_reach_pulse_pair(east, north, phase)
    periods = matched_periods(0.02)
    periods = periods[periods >= BAND[0]]

    def worst(match):
        used = siteamp.amplify_records(pair, 0.02, 200, 760, model="cb14", match=match)
        factors = siteamp.amplification("cb14", 200, 760, float(np.sqrt(np.prod(used.pga)))).interpolate(1 / periods)[0]
        return float(np.abs(rotd50(used.acc, 0.02, periods)[0] / rotd50(pair, 0.02, periods)[0] / factors - 1).max())

    timed, plain = worst(True), worst(False)
    monkeypatch.setattr(cb14_matching, "TIME_STAGE_ABOVE", math.inf)
    filtered = worst(True)
    assert filtered > 0.5  # far out of reach: the case where a search could wander off
    assert timed <= filtered and timed <= plain, (timed, filtered, plain)
