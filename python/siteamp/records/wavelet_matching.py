"""CB14's matching finished in time: wavelets added where the oscillators peak.

The frequency stage (cb14_matching) brings each record's PSA ratio close to
CB14's factors, but a 5%-damped oscillator's peak depends on the record
over a band around its period, and on one moment of it: a filter's
amplitude alone stalls on pulses and at the longest periods. This stage
changes the record in time. At every matched period T_j a step offers two
wavelets of period T_j: one timed so that its own response is largest at
the oscillator's strongest peak, and one at the oscillator's strongest
peak away from it (beyond the wavelet's half width and a period). The
second matters where short-period oscillators all peak at one instant of
a pulse and must change unevenly: there the first wavelets are alike, and
a wavelet elsewhere raises one period's peak without moving the others.

The amounts of the wavelets are found by damped Gauss-Newton steps on the
residuals r_i = log(achieved_i / wanted_i). A peak is a maximum over time,
whose slope changes where another peak takes over, so the slopes are not
derived from the oscillators' linear responses at fixed peak times (the
former form of this stage, which stalled on those pulses): they are finite
differences of the exact response spectra, the record with each wavelet
added by a small probe amount, computed for all wavelets in one call to
the native kernel. Each step solves (J'J + lambda s I) b = -J'r, s the mean
of J'J's diagonal, lambda raised tenfold until the squared residuals fall,
and is judged on the exact spectra; the best record seen is
kept. Below `RETRY_ABOVE`, where the steps' wavelets and slopes change little
from one step to the next, each step's are reused for up to `CHORD_STEPS`
further steps (chord steps: a solve and an evaluation each, against the
probes' K evaluations), kept while the squared residuals fall. A search that
has reached `RETRY_ABOVE` stops at the first step that takes its worst error
down by less than `STALL_BELOW` of itself. Searches with different probes, or with the second wavelets nearer
the strongest peak, stall at different places, so where one ends above
`RETRY_ABOVE` the next is run from the record as given.

The shortest periods (below the matched band) are first held: a rise of
their peaks above where the frequency stage left them counts in the
squared residuals, weighted by `HELD_WEIGHT`, so the wavelets do not carry
them further from CB14's factors (on an abrupt weak record, unheld
searches had raised them 69% above the factor, against 9% held). Where the
held searches do not reach `RETRY_ABOVE`, free ones follow.

The wavelet is the second difference of a displacement ``w(x) cos(w_j
tau)``, ``w(x) = cos(pi x / 2)**4`` on ``|x| < 1`` (x = tau / L_j), zero
outside: its velocity and displacement, summed sample by sample, return to
zero after it (to rounding), so a record keeps its final velocity and
displacement (a fling's offset) and gains no baseline drift. Its half
width L_j is about 2.2 of the Gaussian width 1.178 f**-0.93 s of the
tapered-cosine wavelets of the literature, at most half the record, and
the wavelet lies wholly inside the record.

A station's pair of horizontals is matched on its RotD50: each wavelet
goes along the direction of the oscillator's largest response (the RotD100
angle), so a pair moving along one line (a linearly polarised pair) stays
on it; in general the adjustment follows the pair's own strongest
direction at each period rather than a fixed component's. The slopes of a
pair's RotD50 are probed on every `PROBE_DEGREES` degree, its steps judged
on every degree.

Every operation is on a record's (or a pair's) own rows, with NumPy's
elementwise arithmetic, matrix products and LAPACK's solve at sizes set by
the record alone, sums of the wavelets in a fixed order, the native kernel
and the C library's log, cos and sin, so the bits are the same in any
batch and thread layout.
"""

import math
from typing import TYPE_CHECKING

import numpy as np

from siteamp import _spectra
from siteamp.core import exact as _exact
from siteamp.core import exact_algebra as _exact_algebra
from siteamp.records.oscillators import DAMPING, ROTATION_ANGLES

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["WAVELET_STEPS", "Wavelets", "wavelet_match"]

# Steps of one search at most; each is checked on the exact spectra.
WAVELET_STEPS = 30
# The worst |ratio / factor - 1| over the matched periods at which a record is done.
GOOD_ENOUGH = 0.01
# The amounts of each wavelet by which the slopes are probed, tried in turn: a peak is a maximum
# over time, so its slope changes where another peak takes over, and searches with different
# probes stall at different places.
PROBES = (0.02, 0.05, 0.1)
# How far from an oscillator's strongest peak its second wavelet goes at least, in its wavelet's half
# widths (and a period), tried in turn: pulses whose long-period oscillators peak together in a short
# record leave no room at the first.
SECOND_WAVELET_GAPS = (1.0, 0.5)
# A search below `RETRY_ABOVE` stops once a step takes its worst error down by less than this share of
# itself: past that the steps creep (a far-field record took 25 steps from 3.2% to 3.1%).
STALL_BELOW = 0.05
# Below `RETRY_ABOVE`, the further steps a step's slopes and wavelets are reused for (chord steps), each
# kept while the squared residuals fall: one probe set's worth of steps for the cost of a solve and one
# evaluation each.
CHORD_STEPS = 5
# The worst error above which the next search is run: short of the 5% goal, with a margin, since
# every further search costs as much as the first (a far-field record that ran all twelve with 3%
# here took 1.2 s for 2,000 samples).
RETRY_ABOVE = 0.04
# A step's first damping, against the mean of the normal matrix's diagonal. It is not lowered after a
# good step: smaller ones reached no more on the benchmark's records, and their solves turned the FFT
# libraries' rounding differences into differences of 1e-8 of a record's peak (1e-12 with this one).
STEP_DAMPING = 1e-3
# Dampings tried in a step, each ten times the one before, until the squared residuals fall.
DAMPING_TRIES = 4
# A pair's RotD50 while probing: every PROBE_DEGREES degree (the steps are judged on every degree).
PROBE_DEGREES = 6
# How much a held peak's rise counts against a matched peak's miss.
HELD_WEIGHT = 0.1


class Wavelets:
    """The oscillators and wavelets of one record length, interval and period set."""

    def __init__(self, samples: int, dt: float, periods: "NDArray[np.float64]") -> None:
        beta = float(DAMPING[0])
        self.samples = samples
        self.dt = dt
        self.periods = periods
        omega = 2.0 * math.pi / periods
        self.omega = omega
        damped = omega * math.sqrt(1.0 - beta * beta)
        # The free vibration after the record is followed for a period and a half of the longest oscillator.
        tail = int(math.ceil(1.5 * float(periods.max()) / dt)) + 1
        self.span = samples + tail
        duration = samples * dt
        self.half_width = np.array([
            min(2.22 * 1.178 * (1.0 / p) ** -0.93, 0.5 * duration - 2 * dt) for p in periods.tolist()
        ])
        # Where the wavelet's own response peaks: a quarter period or so after its centre.
        self.lead = np.array([math.atan(math.sqrt(1.0 - beta * beta) / beta) / d for d in damped.tolist()])
        self._shapes: dict[tuple[int, int, bool], NDArray[np.float64]] = {}
        self._own_peaks: dict[tuple[int, int, bool], float] = {}
        self._aimed: dict[tuple[int, int], tuple[int, NDArray[np.float64], float]] = {}

    def histories(self, records: "NDArray[np.float64]") -> "NDArray[np.float64]":
        """(R, P, span) each oscillator's relative displacement under each record (R, M), M <= N,
        followed by free vibration to the span's end."""
        padded = np.zeros((records.shape[0], self.span))
        padded[:, : records.shape[-1]] = records
        out = np.empty((records.shape[0], self.periods.size, self.span))
        _spectra.history(padded, self.dt, self.periods, DAMPING, out)
        return out

    def wavelet(self, j: int, peak: int) -> tuple[int, tuple[int, int, bool]]:
        """(first sample, shape) of the wavelet of period j aimed at a peak at sample `peak`; the
        shape is the key of `shape`.

        The wavelet is centred its lead before the peak, as wide as the record allows there up
        to its nominal width; where that leaves less than half a period (a peak near the record's
        start), a single bump of displacement centred on the peak, as wide as the room allows
        from a quarter to half the period, moves the oscillator's relative displacement there (a long-period
        oscillator follows the ground's displacement with the opposite sign); a peak after the
        record's end takes the full wavelet ending at the record's end. Widths narrowed by the
        record's ends come in eighths of the nominal one, so that few shapes recur.
        """
        dt = self.dt
        nominal = int(math.floor(float(self.half_width[j]) / dt))
        quantum = max(1, nominal // 8)
        centre = int(round((peak * dt - float(self.lead[j])) / dt))
        room = min(centre, self.samples - 1 - centre) - 2
        oscillating = True
        if room * dt >= 0.5 * float(self.periods[j]):
            reach = nominal if room >= nominal else room // quantum * quantum
        elif peak >= self.samples - 2:
            reach = nominal
            centre = min(max(centre, reach + 1), self.samples - reach - 2)
        else:
            centre = min(max(peak, 3), self.samples - 4)
            room = min(centre, self.samples - 1 - centre) - 2
            half_period = int(math.floor(0.5 * float(self.periods[j]) / dt))
            # At least a quarter period: a narrower bump's acceleration lies far above the period,
            # where it would raise the shortest periods' PSA instead.
            quarter = int(math.ceil(0.25 * float(self.periods[j]) / dt))
            reach = max(min(room, half_period) // quantum * quantum, quarter)
            centre = min(max(centre, reach + 1), self.samples - reach - 2)
            oscillating = False
        return centre - reach, (j, reach, oscillating)

    def aimed(self, j: int, peak: int) -> tuple[int, "NDArray[np.float64]", float]:
        """(first sample, acceleration, own peak) of the wavelet of period j aimed at a peak at sample
        `peak`: `wavelet`, `shape` and `own_peak`, kept, since a search's steps aim at the same peaks
        again and again."""
        found = self._aimed.get((j, peak))
        if found is None:
            first, key = self.wavelet(j, peak)
            found = (first, self.shape(key), self.own_peak(key))
            self._aimed[(j, peak)] = found
        return found

    def own_peak(self, key: tuple[int, int, bool]) -> float:
        """The peak of the wavelet's response on its own oscillator, followed to the span's end.

        After the wavelet the oscillator vibrates freely, and each half cycle peaks lower than the
        one before (by exp(-pi z / sqrt(1 - z**2)), 0.85 at 5% damping): the peak lies within a
        period of the wavelet's end, so the response is followed two periods past it (the same
        samples as over the whole span). Sampled at fewer than 8 a period, a later half cycle's
        samples can lie nearer its crest, and the whole span is followed.
        """
        found = self._own_peaks.get(key)
        if found is None:
            j = key[0]
            shape = self.shape(key)
            period_samples = float(self.periods[j]) / self.dt
            length = self.span
            if period_samples >= 8.0:
                length = min(self.span, shape.size + 2 * int(math.ceil(period_samples)) + 2)
            padded = np.zeros((1, length))
            padded[0, : shape.size] = shape
            out = np.empty((1, 1, length))
            _spectra.history(padded, self.dt, self.periods[j : j + 1], DAMPING, out)
            found = max(float(np.abs(out).max()), 1e-300)
            self._own_peaks[key] = found
        return found

    def shape(self, key: tuple[int, int, bool]) -> "NDArray[np.float64]":
        """The acceleration of a wavelet (2 reach + 1 samples): the second difference of its displacement."""
        found = self._shapes.get(key)
        if found is None:
            j, reach, oscillating = key
            dt = self.dt
            width = (reach + 0.5) * dt
            tau = np.arange(-reach - 1, reach + 2, dtype=np.float64) * dt
            x = tau / width
            inside = np.abs(x) < 1.0
            bump = np.where(inside, _exact.cos(0.5 * math.pi * np.where(inside, x, 0.0)), 0.0)
            displacement = np.square(np.square(bump))  # not ** 4: NumPy's pow is its own on some CPUs
            if oscillating:
                displacement = displacement * _exact.cos(float(self.omega[j]) * tau)
            found = (displacement[2:] - 2.0 * displacement[1:-1] + displacement[:-2]) / (dt * dt)
            self._shapes[key] = found
        return found


def _peak_displacements(records: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """(R, P) each record's peak relative displacement (R, N)."""
    peaks = np.empty((records.shape[0], periods.size), dtype=np.float64)
    _spectra.respond(np.ascontiguousarray(records), dt, periods, DAMPING, True, peaks, None)
    return peaks


def _rotated(pairs: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]",
             angles: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """(G, angles, P) the peak displacement of each pair (G, 2, N) rotated to each angle, degrees."""
    peaks = np.empty((pairs.shape[0], angles.size, periods.size), dtype=np.float64)
    _spectra.rotated(np.ascontiguousarray(pairs), dt, periods, DAMPING, True, False, np.ascontiguousarray(angles), peaks)
    return peaks


class _Judge:
    """The residual log(achieved / wanted) of each period's peak, for one record (N,) or pair (2, N):
    the matched periods first, then the held ones (whose wanted peak is where they are)."""

    def __init__(self, pair: bool, dt: float, periods: "NDArray[np.float64]", wanted: "NDArray[np.float64]",
                 held: "NDArray[np.float64]", held_at: "NDArray[np.float64]") -> None:
        self.pair, self.dt, self.matched = pair, dt, periods.size
        self.periods = np.concatenate([periods, held])
        self.wanted = np.concatenate([wanted, held_at])

    def exact(self, record: "NDArray[np.float64]") -> tuple["NDArray[np.float64]", "NDArray[np.float64]",
                                                             "NDArray[np.float64] | None"]:
        """The residual and the ratio achieved / wanted, of RotD50 over every degree (a pair) or of
        the PSA (a record), and a pair's rotated peaks."""
        rotated = None
        if self.pair:
            rotated = _rotated(record[None], self.dt, self.periods, ROTATION_ANGLES)[0]
            ratio = np.median(rotated, axis=0) / self.wanted
        else:
            ratio = _peak_displacements(record[None], self.dt, self.periods)[0] / self.wanted
        return self._residual(ratio), ratio, rotated

    def probes(self, records: "NDArray[np.float64]") -> "NDArray[np.float64]":
        """(R, P) the residuals of many records (R, N) or pairs (R, 2, N), a pair's RotD50 over every
        `PROBE_DEGREES` degrees: the slopes' finite differences."""
        if self.pair:
            rotated = _rotated(records, self.dt, self.periods, ROTATION_ANGLES[::PROBE_DEGREES])
            return self._residual(np.median(rotated, axis=1) / self.wanted)
        return self._residual(_peak_displacements(records, self.dt, self.periods) / self.wanted)

    def _residual(self, ratio: "NDArray[np.float64]") -> "NDArray[np.float64]":
        residual = _exact.log(ratio)
        # A held peak counts only where it rises.
        residual[..., self.matched :] = HELD_WEIGHT * np.maximum(residual[..., self.matched :], 0.0)
        return residual


class _Changes:
    """The changes a step combines, K of them, each nonzero on a window of the record alone: the
    window's first sample and its values, (L,) for a record or (2, L) for a pair. Probes and sums
    add each change over its window only, which gives the dense sums' values: every other sample
    would add a zero."""

    def __init__(self, firsts: list[int], windows: "list[NDArray[np.float64]]") -> None:
        self.firsts, self.windows = firsts, windows

    def probed(self, current: "NDArray[np.float64]", probe: float) -> "NDArray[np.float64]":
        """(K, *current.shape) current + probe * change k, for every k."""
        out = np.repeat(current[None], len(self.windows), axis=0)
        for k, (first, window) in enumerate(zip(self.firsts, self.windows)):
            span = slice(first, first + window.shape[-1])
            out[k, ..., span] = current[..., span] + probe * window
        return out

    def combined(self, current: "NDArray[np.float64]", amounts: "NDArray[np.float64]") -> "NDArray[np.float64]":
        """current + sum_k amounts[k] change k, summed in order k = 0, 1, ... (the same bits in any layout)."""
        out = np.array(current, dtype=np.float64)
        for amount, first, window in zip(amounts.tolist(), self.firsts, self.windows):
            out[..., first:first + window.shape[-1]] += amount * window
        return out


def _wavelet_changes(current: "NDArray[np.float64]", wavelets: Wavelets, directions: "NDArray[np.float64] | None",
                     gap: float) -> _Changes:
    """The changes a step combines: at every period, a wavelet aimed at the
    oscillator's strongest peak and one at its strongest peak away from it, each signed as its
    peak and sized so that its own response there equals the peak's (an amount of 1 is a
    change of about the peak's size); a pair's go along `directions` (radians, one a period)."""
    if directions is None:
        history = wavelets.histories(current[None])[0]
    else:
        cosines, sines = _exact.cos(directions), _exact.sin(directions)
        both = wavelets.histories(current)
        history = cosines[:, None] * both[0] + sines[:, None] * both[1]
    size = np.abs(history)
    levels = size.max(axis=1)
    strongest = np.argmax(size, axis=1)
    # Away from the strongest: beyond `gap` of the wavelet's half width and a period on either side,
    # in the record.
    gaps = ((gap * wavelets.half_width + wavelets.periods) / wavelets.dt).astype(np.int64)
    times = np.arange(wavelets.samples)[None, :]
    away = np.where(np.abs(times - strongest[:, None]) < gaps[:, None], 0.0, size[:, : wavelets.samples])
    second = np.argmax(away, axis=1)
    has_second = away[np.arange(second.size), second] > 0.0
    aims: list[tuple[int, int]] = []
    for j in range(wavelets.periods.size):
        aims.append((j, int(strongest[j])))
        if has_second[j]:
            aims.append((j, int(second[j])))
    firsts: list[int] = []
    windows: list[NDArray[np.float64]] = []
    for j, peak in aims:
        first, shape, own = wavelets.aimed(j, peak)
        amount = float(levels[j]) / own
        if history[j, peak] < 0.0:
            amount = -amount
        firsts.append(first)
        if directions is None:
            windows.append(amount * shape)
        else:
            windows.append(np.stack([(amount * float(cosines[j])) * shape, (amount * float(sines[j])) * shape]))
    return _Changes(firsts, windows)


def _search(record: "NDArray[np.float64]", judge: _Judge, wavelets: Wavelets, probe: float, gap: float,
            steps: int) -> tuple["NDArray[np.float64]", float]:
    """Damped Gauss-Newton steps on the wavelets' amounts from `record`: the best record and its
    worst |achieved / wanted - 1|."""
    current = np.array(record, dtype=np.float64)
    residual, ratio, rotated = judge.exact(current)
    error = float(np.max(np.abs(ratio[: judge.matched] - 1.0)))
    best, best_error = current, error
    for _ in range(steps):
        if best_error < GOOD_ENOUGH:
            break
        directions = None
        if judge.pair:
            assert rotated is not None
            # Each wavelet's period's strongest direction (the wavelets may go at fewer periods than are judged).
            at = np.isin(judge.periods[: judge.matched], wavelets.periods)
            directions = np.radians(ROTATION_ANGLES)[np.argmax(rotated[:, : judge.matched][:, at], axis=0)]
        changes = _wavelet_changes(current, wavelets, directions, gap)
        probed = judge.probes(changes.probed(current, probe))
        base = judge.probes(current[None])[0] if judge.pair else residual
        slopes = ((probed - base[None, :]) / probe).T  # (P, K)
        normal = _exact_algebra.gram(slopes)
        scale = float(np.trace(normal)) / normal.shape[0]
        if not scale > 0.0:
            break  # no wavelet moves any peak: nothing to solve for
        pull = _exact_algebra.transposed_product(slopes, residual)
        taken = False
        for tried in (STEP_DAMPING * 10.0 ** k for k in range(DAMPING_TRIES)):
            shifted = normal.copy()
            shifted[np.diag_indices_from(shifted)] += tried * scale
            candidate = changes.combined(current, -_exact_algebra.solve(shifted, pull))
            found, found_ratio, found_rotated = judge.exact(candidate)
            if _exact_algebra.squared_norm(found) < _exact_algebra.squared_norm(residual):
                current, residual, rotated = candidate, found, found_rotated
                error = float(np.max(np.abs(found_ratio[: judge.matched] - 1.0)))
                taken = True
                break
        if not taken:
            break
        # Near the goal the re-aimed wavelets change little from step to step: the same wavelets and
        # slopes take further steps (kept while the squared residuals fall) before the next probes.
        for _ in range(CHORD_STEPS):
            if error < GOOD_ENOUGH or error >= RETRY_ABOVE:
                break
            candidate = changes.combined(
                current, -_exact_algebra.solve(shifted, _exact_algebra.transposed_product(slopes, residual))
            )
            found, found_ratio, found_rotated = judge.exact(candidate)
            if not _exact_algebra.squared_norm(found) < _exact_algebra.squared_norm(residual):
                break
            current, residual, rotated = candidate, found, found_rotated
            error = float(np.max(np.abs(found_ratio[: judge.matched] - 1.0)))
        stalled = best_error < RETRY_ABOVE and error > (1.0 - STALL_BELOW) * best_error
        if error < best_error:
            best, best_error = current, error
        if stalled:
            break
    return best, best_error


def wavelet_match(
    record: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]", wanted: "NDArray[np.float64]",
    wavelets: Wavelets, held: "NDArray[np.float64] | None" = None, steps: int = WAVELET_STEPS,
    searches: int | None = None,
) -> tuple["NDArray[np.float64]", float]:
    """One record (N,) or pair (2, N) brought to the peak displacements `wanted` (P,) at `periods`.

    `wanted` is the target of each period's peak (RotD50 for a pair). The peaks at the periods
    `held` (none by default; the shortest periods, which the wavelets can raise freely) are
    first held where they are: their rises count in each step's squared residuals, at
    `HELD_WEIGHT`, not in its error. The searches run in turn, each from the record as given:
    for each gap of the second wavelets (`SECOND_WAVELET_GAPS`), held with each probe, then free
    with each probe, until one ends below `RETRY_ABOVE`, or until `searches` (all by default) have run.
    Returns that search's record, or else the best found, and its worst |achieved / wanted - 1|
    at `periods`.
    """
    pair = record.ndim == 2
    held = np.zeros(0) if held is None else np.ascontiguousarray(held, dtype=np.float64)
    judges = [_Judge(pair, dt, periods, wanted, np.zeros(0), np.zeros(0))]
    if held.size:
        # The held periods' levels, as the frequency stage left them (a pair's RotD50).
        held_at = (np.median(_rotated(record[None], dt, held, ROTATION_ANGLES)[0], axis=0) if pair
                   else _peak_displacements(record[None], dt, held)[0])
        judges.insert(0, _Judge(pair, dt, periods, wanted, held, held_at))
    best, best_error = record, float("inf")
    run = 0
    for gap in SECOND_WAVELET_GAPS:
        for judge in judges:
            for probe in PROBES:
                found, error = _search(record, judge, wavelets, probe, gap, steps)
                run += 1
                if error < best_error:
                    best, best_error = found, error
                if best_error < RETRY_ABOVE or (searches is not None and run >= searches):
                    return best, best_error
    return best, best_error
