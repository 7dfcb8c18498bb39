"""CB14's factors matched on the records' response spectra.

CB14's factors are ratios of 5%-damped pseudo-spectral accelerations, not of
Fourier amplitudes. Matched amplification starts from the factors applied
to the Fourier spectrum (amplify's filter) and corrects the filter's
amplitude, a few times, until the achieved ratio PSA(out) / PSA(in) equals
CB14's factor at its periods:

1. the achieved ratio at every CB14 period of at least twice dt (for a
   station's pair of horizontals, the ratio of their RotD50, the spectrum
   CB14 predicts, so that one filter serves both and keeps their
   polarisation; the geometric mean of the two spectra was tried, and its
   ratio differs from RotD50's by up to 10% on realistic pairs);
2. the correction ``STEP * log(factor / achieved) / slope`` at each
   period's frequency, linear in log frequency between them and held
   beyond the highest, is added to the log of the filter's amplitude in the
   band; ``slope`` is that period's own d log(achieved) / d correction,
   measured from the last two iterations (1 at the first, bounded by
   `SLOPE_BOUNDS`): a secant step on each period's axis. On the
   benchmark's 13 records at three sites it took the filter's worst error
   at 0.2-10 s from 5.8% to 2.0% in the median (20 of the 39 below 2%,
   which need no wavelets, against 8), where plain steps of 0.6 converge
   slowly (22 of the 39 found their best filter at the twelfth). Periods
   below the matched band keep the slope 1: their targets are often out
   of reach, and secant steps there carried an abrupt record's 0.1 s
   residual from 17% to 44%. Below 0.1 Hz the taper still
   takes the filter to 1 at 0 Hz (a static offset wins over the longest
   periods);
3. the filter with the smallest worst error over 0.2-10 s is kept; the
   iterations stop once it is below 1%, or after `MATCH_ITERATIONS`;
4. where that filter leaves an error of 2% or more at 0.2-10 s, the
   record (or pair) is finished in time (wavelet_matching): wavelets added
   where the oscillators peak (at periods at least `WAVELET_SPACING` apart,
   `wavelet_periods`, though judged at every period), their amounts found by damped Gauss-Newton
   steps on the exact spectra, which keep its final velocity and
   displacement and hold the shortest periods where the filter left them
   where they can; the result is kept where it is closer. The searches are
   local: where their result from the filter's best stays above
   `TIME_STAGE_GOAL`, they start again from the filter's first iteration
   (CB14's factors as they are).

The filter's phase is amplify's (minimum phase by default). Every step is a
record's own row or a station's own pair, so the result has the same bits
in any batch and thread count.
"""

from typing import TYPE_CHECKING

import numpy as np

from siteamp.core import exact as _exact
from siteamp.factors.models import CB14, amplification
from siteamp.factors.periods import CB14_PERIODS, spectral_periods
from siteamp.records import causal_filter as _causal_filter
from siteamp.records import pair_axes as _pair_axes
from siteamp.records import wavelet_matching as _wavelet_matching
from siteamp.records.oscillators import pseudo_accelerations, rotd50

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["MATCH_ITERATIONS", "carried", "filtered", "matched_periods", "match_records", "wavelet_periods"]

MATCH_ITERATIONS = 12
# The share of each correction taken: a PSA depends on the filter over a band around its period,
# so full corrections at neighbouring periods overshoot each other.
STEP = 0.6
# The bounds of a period's measured slope d log(achieved) / d correction, and the least change of its
# correction that measures one.
SLOPE_BOUNDS = (0.25, 4.0)
SLOPE_STEP_AT_LEAST = 1e-6
# The worst error over the periods that count, below which the matching stops.
GOOD_ENOUGH = 0.01
# The periods whose ratio decides which filter is kept, s.
MATCHED_BAND = (0.2, 10.0)
# The worst error over the band below which the wavelets' result is kept without trying another start.
TIME_STAGE_GOAL = 0.05
# The worst error over the band above which the filter's best is finished by wavelets in time.
TIME_STAGE_ABOVE = 0.02
# The least ratio of neighbouring periods at which the time stage adds wavelets (CB14's periods are at
# least 1.2 apart in the band, so all of them are kept; BSSA14's 68 there become 24).
WAVELET_SPACING = 1.15
# The searches of the second start (from the filter's first iteration) where the wavelets are thinned:
# with periods that dense each search costs about twice CB14's whole matching, and on the benchmark's 26
# BSSA14 cases only the first search of the second start ever improved on the first start's twelve
# (docs/performance.md, "Matching's cost by model").
DENSE_SECOND_START_SEARCHES = 1


def matched_periods(dt: float, samples: int | None = None, model: str = CB14.name) -> "NDArray[np.float64]":
    """A response-spectral model's periods (CB14's by default) of at least twice `dt`, ascending, s;
    with `samples`, only those a record of that many samples can carry (`carried`)."""
    own = CB14_PERIODS if model == CB14.name else spectral_periods(model)
    periods = np.array(sorted(p for p in own if p >= 2 * dt), dtype=np.float64)
    return periods if samples is None else periods[carried(periods, dt, samples)]


def wavelet_periods(periods: "NDArray[np.float64]") -> "NDArray[np.bool_]":
    """Which of the ascending `periods` the time stage adds wavelets at: from the longest down, each
    at least `WAVELET_SPACING` times shorter than the last one kept.

    Every period is still matched by the filter and judged by the wavelets'
    steps; only the wavelets are thinned. A step offers two wavelets a
    period and probes each on the spectra at every period, so its cost grows
    with the square of their count, and neighbouring periods' wavelets,
    nearly alike, fight in the steps' solves: at BSSA14's 105 periods two
    records of 4,000 samples took 35 s, most of it in the steps' solves.
    Thinned, BSSA14's matching reaches about what it did with wavelets at all
    of them (docs/usage.md gives the figures); at CB14's spacing alone, the
    periods between drift away.
    """
    kept = np.zeros(periods.size, dtype=bool)
    last = np.inf
    for i in range(periods.size - 1, -1, -1):
        if WAVELET_SPACING * float(periods[i]) <= last:
            kept[i] = True
            last = float(periods[i])
    return kept


def carried(periods: "NDArray[np.float64]", dt: float, samples: int) -> "NDArray[np.bool_]":
    """Which periods a record of `samples` samples at `dt` can be matched at.

    The time stage's shortest wavelet of period T is a bump of displacement
    a quarter period either side of its centre, which must lie inside the
    record with a sample to spare at each end (a wavelet for 10 s needs
    5 s of record). Longer periods are left out of both stages.
    """
    quarters = np.ceil(0.25 * np.asarray(periods, dtype=np.float64) / dt)
    return 2.0 * quarters + 3.0 <= samples


def _spectra(records: "NDArray[np.float64]", members: int, dt: float, periods: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """(groups, periods): each record's PSA, or each pair's RotD50 (the median over rotation angles of
    the PSA of the pair rotated), which CB14's factors are ratios of."""
    if members == 1:
        return pseudo_accelerations(records, dt, periods)
    return rotd50(records.reshape(-1, 2, records.shape[-1]), dt, periods)


def match_records(
    records: "NDArray[np.float64]",
    groups: int,
    dt: float,
    n_fft: int,
    frequencies: "NDArray[np.float64]",
    factors: "NDArray[np.float64]",
    vs30: "NDArray[np.float64]",
    vs30_sim: "NDArray[np.float64]",
    pga: "NDArray[np.float64]",
    minimum_phase: bool,
    taper: "_causal_filter.LowTaper | None",
    transforms: object,
    model: str = CB14.name,
) -> tuple["NDArray[np.float64]", "NDArray[np.float64]"]:
    """The records amplified with a response-spectral model's factors (CB14's by default) matched on
    their response spectra.

    `records` (R, N) are `groups` consecutive groups of R / groups records
    that share one filter; `factors` (R, bins) is amplify's filter amplitude
    of each record (that of a group's first record starts the group's
    matching). Returns the amplified records (R, N) and the matched filter
    amplitude at the bins (R, bins): the frequency stage's filter, to which
    the time stage's wavelets are added where it ran.
    """
    count, samples = records.shape
    members = count // groups
    if members == 2:
        # A pair is matched in its own principal axes and turned back, so that the result does not
        # depend on the sensors' orientation (pair_axes).
        angles = _pair_axes.principal_angles(records.reshape(groups, 2, samples))
        records = _pair_axes.to_axes(records.reshape(groups, 2, samples), angles).reshape(count, samples)
    periods = matched_periods(dt, samples, model)
    if periods.size == 0:
        raise ValueError(f"no {model.upper()} period can be matched on records of {samples} samples at dt = {dt:g} s")
    # The targets: the model's factors at the periods, for the group's sites and its PGA
    # (the geometric mean of its records' where they differ).
    first = np.arange(0, count, members)
    group_pga = _exact.exp(np.mean(_exact.log(np.maximum(pga.reshape(groups, members), 1e-300)), axis=1))
    group_pga = np.where(pga.reshape(groups, members).min(axis=1) == 0.0, 0.0, group_pga)
    target = amplification(model, vs30[first], vs30_sim[first], group_pga).interpolate(1.0 / periods)
    counted = (periods >= MATCHED_BAND[0]) & (periods <= MATCHED_BAND[1])
    if not counted.any():
        counted[:] = True  # a record too short for the band is judged at the periods it carries

    # Where each bin falls between the periods' frequencies (ascending): the corrections' interpolation.
    nodes = _exact.log(1.0 / periods[::-1])
    log_bins = _exact.log(frequencies)
    log_bins[0] = nodes[0]  # 0 Hz: held at the lowest node, the taper takes it to 1
    interpolation = _NodeInterpolation(nodes, log_bins)
    weight = np.ones(frequencies.size)
    if taper is not None:
        weight[: taper.count] = taper.weight
    start = factors[first]
    log_start = _exact.log(start)
    if taper is not None and taper.count:
        # Below the band, the factor of the band's first bin, held: the taper's weight is applied once, at the end.
        log_start[:, : taper.count] = log_start[:, taper.count : taper.count + 1]

    spectra_in = _spectra(records, members, dt, periods)
    # The records' own spectra, the same at every iteration: computed once.
    padded = np.zeros((count, n_fft))
    padded[:, :samples] = records
    records_spectrum = transforms.rfft(padded, np.empty((count, frequencies.size), dtype=np.complex128))  # type: ignore[attr-defined]
    del padded
    correction = np.zeros((groups, periods.size))
    slope = np.ones((groups, periods.size))
    previous: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None
    best_error = np.full(groups, np.inf)
    best_out = np.empty_like(records)
    best_amplitude = np.empty((groups, frequencies.size))
    first_out: NDArray[np.float64] | None = None
    # The groups still iterated: a group done stays as it is (so that its result does not depend on
    # its neighbours' iterations), and only the others are filtered and measured again.
    active = np.arange(groups)
    for _ in range(MATCH_ITERATIONS):
        rows = (active[:, None] * members + np.arange(members)[None, :]).reshape(-1)
        shift = interpolation.at(correction[active, ::-1])
        amplitude = _exact.exp((log_start[active] + shift) * weight)
        out = _filtered_spectra(records_spectrum[rows], amplitude, members, samples, n_fft, minimum_phase, transforms)
        if first_out is None:
            first_out = out
        spectra_out = _spectra(out, members, dt, periods)
        # A silent record (or pair) has no response to match: its ratio counts as reached, and it
        # keeps the plain filter's output, zeros.
        with np.errstate(invalid="ignore", divide="ignore"):
            achieved = np.where(spectra_in[active] > 0.0, spectra_out / spectra_in[active], target[active])
        error = np.max(np.abs(achieved[:, counted] / target[active][:, counted] - 1.0), axis=1)
        better = error < best_error[active]
        best_error[active[better]] = error[better]
        best_amplitude[active[better]] = amplitude[better]
        kept = np.repeat(better, members)
        best_out[rows[kept]] = out[kept]
        going = best_error[active] >= GOOD_ENOUGH
        if not going.any():
            break
        miss = _exact.log(target[active] / achieved)
        if previous is not None:
            # Each matched period's own slope, d log(achieved) / d correction, from the last two
            # iterations (where the correction moved), bounded: a secant step on each period's axis.
            change = correction[active] - previous[0]
            moved = np.abs(change) > SLOPE_STEP_AT_LEAST
            measured = (previous[1] - miss) / np.where(moved, change, 1.0)
            slope[active] = np.clip(np.where(moved & counted, measured, slope[active]), *SLOPE_BOUNDS)
        stepped = correction[active] + STEP * miss / slope[active]
        previous = (correction[active][going], miss[going])
        correction[active] = stepped
        active = active[going]
    # The time stage, for the groups the filter has left short of the goal.
    timed = counted.copy()
    wavelet_at = wavelet_periods(periods)
    wavelets = _wavelet_matching.Wavelets(samples, dt, periods[timed & wavelet_at])
    # Where the wavelets were thinned (BSSA14's dense periods), the second start runs its first search
    # alone: on the benchmark's records the later ones never brought a record below the goal.
    second_searches = None if wavelet_at[timed].all() else DENSE_SECOND_START_SEARCHES
    wanted = (target * spectra_in)[:, timed] / (2.0 * np.pi / periods[timed]) ** 2
    assert first_out is not None
    for group in np.flatnonzero(best_error >= TIME_STAGE_ABOVE).tolist():
        rows = slice(group * members, (group + 1) * members)
        # From the filter's best, and where that stays above the goal, from its first (CB14's
        # factors as they are): the wavelets' searches are local, and another start ends elsewhere.
        for start, searches in ((best_out, None), (first_out, second_searches)):
            start_record = start[rows] if members == 2 else start[group * members]
            matched, error = _wavelet_matching.wavelet_match(
                start_record, dt, periods[timed], wanted[group], wavelets, held=periods[~timed], searches=searches
            )
            if error < best_error[group]:
                best_out[rows] = matched.reshape(members, samples)
                best_error[group] = error
            if best_error[group] < TIME_STAGE_GOAL:
                break
    if members == 2:
        best_out = _pair_axes.from_axes(best_out.reshape(groups, 2, samples), angles).reshape(count, samples)
    return best_out, np.repeat(best_amplitude, members, axis=0)


class _NodeInterpolation:
    """Values at the nodes (ascending), linear between them and held beyond the ends, at fixed
    points: NumPy's `interp` for many rows at once, with its operations (each interval's slope,
    then slope * (x - node) + value; a point on a node or beyond the ends takes that node's value),
    so the same bits as `interp` row by row."""

    def __init__(self, nodes: "NDArray[np.float64]", points: "NDArray[np.float64]") -> None:
        self.widths = np.diff(nodes)
        found = np.searchsorted(nodes, points, side="right") - 1
        self.on_node = (found < 0) | (found >= nodes.size - 1) | (nodes[np.clip(found, 0, nodes.size - 1)] == points)
        self.node = np.clip(found, 0, nodes.size - 1)
        inside = np.clip(found, 0, nodes.size - 2)
        self.interval = inside
        self.offset = np.where(self.on_node, 0.0, points - nodes[inside])

    def at(self, values: "NDArray[np.float64]") -> "NDArray[np.float64]":
        """(rows, points) each row of `values` (rows, nodes) at the points."""
        if self.widths.size == 0:
            return np.repeat(values[:, :1], self.node.size, axis=1)  # one node: its value everywhere
        slopes = np.diff(values, axis=1) / self.widths
        between = slopes[:, self.interval] * self.offset + values[:, self.interval]
        return np.where(self.on_node, values[:, self.node], between)


def _filtered_spectra(
    spectrum: "NDArray[np.complex128]", amplitude: "NDArray[np.float64]", members: int, samples: int, n_fft: int,
    minimum_phase: bool, transforms: object,
) -> "NDArray[np.float64]":
    """The records of spectra `spectrum` (R, bins) through the filters of amplitude `amplitude`
    (R / members, bins), one for each group of `members` consecutive rows, and amplify's phase: the
    bits of `filtered`, with the records' transforms given and each group's minimum phase computed
    once (a row's phase depends on its amplitude alone)."""
    count = spectrum.shape[0]
    group = np.repeat(np.arange(amplitude.shape[0]), members)
    spectrum = np.array(spectrum, dtype=np.complex128, order="C")
    _causal_filter.scale(spectrum, amplitude, group)
    if minimum_phase:
        _causal_filter.minimum_phase_rotation(
            amplitude, spectrum, n_fft, transforms, np.empty((amplitude.shape[0], n_fft)),
            np.empty_like(amplitude, dtype=np.complex128), group,
        )
    inverse = np.empty((count, n_fft))
    return np.ascontiguousarray(transforms.irfft(spectrum, n_fft, inverse)[:, :samples])  # type: ignore[attr-defined]


def filtered(
    records: "NDArray[np.float64]", amplitude: "NDArray[np.float64]", n_fft: int, minimum_phase: bool,
    transforms: object,
) -> "NDArray[np.float64]":
    """Each record (R, N) through the filter of amplitude `amplitude` (R, bins) and amplify's phase."""
    count, samples = records.shape
    padded = np.zeros((count, n_fft))
    padded[:, :samples] = records
    spectrum = transforms.rfft(padded, np.empty((count, amplitude.shape[1]), dtype=np.complex128))  # type: ignore[attr-defined]
    _causal_filter.scale(spectrum, amplitude)
    inverse = np.empty((count, n_fft))
    if minimum_phase:
        rotation = np.empty_like(spectrum)
        _causal_filter.minimum_phase_rotation(amplitude, spectrum, n_fft, transforms, inverse, rotation)
    return np.ascontiguousarray(transforms.irfft(spectrum, n_fft, inverse)[:, :samples])  # type: ignore[attr-defined]
