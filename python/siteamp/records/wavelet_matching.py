"""CB14's matching finished in time: wavelets added at the oscillators' peaks.

The frequency stage (cb14_matching) brings each record's PSA ratio close to
CB14's factors, but a 5%-damped oscillator's peak depends on the record
over a band around its period, and on one moment of it: a filter's
amplitude alone stalls on pulses and at the longest periods. This stage
changes the record where each peak is made. At every matched period T_j
it finds the time t_j of the oscillator's peak and its sign, and adds a
wavelet of period T_j timed so that its own response there is largest;
where a peak must come down, its next strongest peak above the target
gets a wavelet of its own (or it would take the first one's place). The
wavelets' amplitudes b solve the linear system C b = d, where d_i is how
far peak i is from its target (signed as the peak) and C_ij is the
response of peak i's oscillator at its time to wavelet j. The system is
solved with a small ridge (on C's columns scaled to unit length): the
long-period oscillators of a pulse peak at one moment, and their wavelets
are alike, where an exact solve pairs huge opposite amplitudes. Each step
is judged on the exact response spectra, with the second peaks' wavelets
and without, halved while neither lowers the worst error, then tried with
a weaker ridge; the best record seen is kept.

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
angle), at the time of that peak, and is sized so that the pair's response
there changes by the share RotD50 has to change. A pair moving along one
line (a linearly polarised pair) stays on it; in general the adjustment
follows the pair's own strongest direction at each period rather than a
fixed component's.

The oscillators' histories and the matrix C come from the sampled impulse
response of each oscillator (a convolution, by NumPy's FFT); they are only
the steps' direction: each step is judged by the exact response spectra of
the native kernel. Every operation is on a record's (or a pair's) own
rows, with NumPy's elementwise arithmetic, its FFT, a matrix product and
LAPACK's solve at sizes set by the record alone, and the C library's exp,
cos and sin, so the bits are the same in any batch and thread layout.
"""

import math
from typing import TYPE_CHECKING

import numpy as np

from siteamp import _spectra
from siteamp.core import exact as _exact
from siteamp.records.oscillators import DAMPING, ROTATION_ANGLES

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["WAVELET_STEPS", "Wavelets", "wavelet_match"]

# Steps of the time stage at most; each is checked on the exact spectra.
WAVELET_STEPS = 8
# The worst |ratio / factor - 1| over the matched periods at which a record is done.
GOOD_ENOUGH = 0.01
# The share of each step's solved amplitudes taken: the peaks move a little as the record
# changes, so full steps can overshoot.
RELAXATION = 0.7
# The shares of a step tried in turn until one lowers the worst error.
STEP_SHARES = (1.0, 0.5, 0.25)
# The wavelets' responses kept for reuse within a call, bytes at most.
RESPONSES_BYTES = 1 << 26
# The ridges of the wavelets' solve tried in turn, against the square of a column's unit length.
RIDGES = (0.005, 0.0002)


def _fast_length(n: int) -> int:
    """The smallest 2**a 3**b 5**c of at least n."""
    best = 1 << max(n - 1, 0).bit_length()
    five = 1
    while five < 2 * n:
        three = five
        while three < 2 * n:
            two = three
            while two < n:
                two *= 2
            best = min(best, two)
            three *= 3
        five *= 5
    return best


class Wavelets:
    """The oscillators, impulse responses and wavelets of one record length, interval and period set."""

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
        self.n_fft = _fast_length(samples + self.span)
        # Relative displacement per unit ground acceleration and unit time: -exp(-b w t) sin(wd t) / wd.
        t = np.arange(self.span, dtype=np.float64) * dt
        self.impulse = np.empty((periods.size, self.span))
        for j in range(periods.size):
            decay = _exact.exp(-beta * float(omega[j]) * t)
            self.impulse[j] = -(decay * _exact.sin(float(damped[j]) * t)) / float(damped[j])
        self.impulse_spectra = np.fft.rfft(self.impulse, self.n_fft)
        duration = samples * dt
        self.half_width = np.array([
            min(2.22 * 1.178 * (1.0 / p) ** -0.93, 0.5 * duration - 2 * dt) for p in periods.tolist()
        ])
        # Where the wavelet's own response peaks: a quarter period or so after its centre.
        self.lead = np.array([math.atan(math.sqrt(1.0 - beta * beta) / beta) / d for d in damped.tolist()])
        self._shapes: dict[tuple[int, int, bool], NDArray[np.float64]] = {}
        self._responses: dict[tuple[int, int, bool], NDArray[np.float64]] = {}

    def histories(self, records: "NDArray[np.float64]") -> "NDArray[np.float64]":
        """(R, P, span) each oscillator's relative displacement under each record (R, N)."""
        spectra = np.fft.rfft(records, self.n_fft)
        return np.fft.irfft(spectra[:, None, :] * self.impulse_spectra[None], self.n_fft)[..., : self.span] * self.dt

    def wavelet(self, j: int, peak: int) -> tuple[int, tuple[int, int, bool]]:
        """(first sample, shape) of the wavelet of period j aimed at a peak at sample `peak`; the
        shape is the key of `shape` and `responses`.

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
            displacement = np.where(inside, _exact.cos(0.5 * math.pi * np.where(inside, x, 0.0)), 0.0) ** 4
            if oscillating:
                displacement = displacement * _exact.cos(float(self.omega[j]) * tau)
            found = (displacement[2:] - 2.0 * displacement[1:-1] + displacement[:-2]) / (dt * dt)
            self._shapes[key] = found
        return found

    def responses(self, key: tuple[int, int, bool]) -> "NDArray[np.float64]":
        """(P, span) every oscillator's relative displacement under the wavelet, from its first sample."""
        found = self._responses.get(key)
        if found is None:
            if len(self._responses) * self.periods.size * self.span * 8 > RESPONSES_BYTES:
                self._responses.clear()
            found = self.histories(self.shape(key)[None])[0]
            self._responses[key] = found
        return found

    def effects(self, starts: list[int], keys: list[tuple[int, int, bool]], oscillators: "NDArray[np.int64]",
                times: "NDArray[np.int64]") -> "NDArray[np.float64]":
        """C (rows, wavelets): the response of oscillator oscillators[r] at sample times[r] to wavelet j."""
        effect = np.zeros((oscillators.size, len(keys)))
        for j, key in enumerate(keys):
            lag = times - starts[j]
            valid = lag >= 0
            effect[:, j] = np.where(valid, self.responses(key)[oscillators, np.maximum(lag, 0)], 0.0)
        return effect


def _displacements(records: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]") -> "NDArray[np.float64]":
    peaks = np.empty((records.shape[0], periods.size), dtype=np.float64)
    _spectra.respond(np.ascontiguousarray(records), dt, periods, DAMPING, True, peaks, None)
    return peaks


def _rotated(pair: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """(angles, P) the peak displacement of the pair (2, N) rotated to every degree of half a turn."""
    peaks = np.empty((1, ROTATION_ANGLES.size, periods.size), dtype=np.float64)
    _spectra.rotated(np.ascontiguousarray(pair[None]), dt, periods, DAMPING, True, False, ROTATION_ANGLES, peaks)
    return peaks[0]


def _solve(effect: "NDArray[np.float64]", miss: "NDArray[np.float64]", ridge: float) -> "NDArray[np.float64]":
    """The amplitudes b with effect b close to miss, damped by `ridge` on columns of unit length."""
    norms = np.sqrt((effect * effect).sum(axis=0))
    norms = np.where(norms > 0.0, norms, 1.0)
    scaled = effect / norms
    normal = scaled.T @ scaled
    normal[np.diag_indices_from(normal)] += ridge
    return np.linalg.solve(normal, scaled.T @ miss) / norms


def wavelet_match(
    record: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]", wanted: "NDArray[np.float64]",
    wavelets: Wavelets, steps: int = WAVELET_STEPS,
) -> tuple["NDArray[np.float64]", float]:
    """One record (N,) or pair (2, N) brought to the peak displacements `wanted` (P,) at `periods`.

    `wanted` is the target of each period's peak (RotD50 for a pair). Returns the best record over
    the steps and its worst |achieved / wanted - 1|.
    """
    pair = record.ndim == 2
    angles = np.radians(ROTATION_ANGLES)

    def judged(candidate: "NDArray[np.float64]") -> tuple[float, "NDArray[np.float64]", "NDArray[np.float64] | None"]:
        if pair:
            rotated = _rotated(candidate, dt, periods)
            achieved = np.median(rotated, axis=0)
            return float(np.max(np.abs(achieved / wanted - 1.0))), achieved, rotated
        achieved = _displacements(candidate[None], dt, periods)[0]
        return float(np.max(np.abs(achieved / wanted - 1.0))), achieved, None

    current = np.array(record, dtype=np.float64)
    error, achieved, rotated = judged(current)
    best, best_error = current, error
    for _ in range(steps):
        if error < GOOD_ENOUGH:
            break
        if pair:
            strongest = np.argmax(rotated, axis=0)
            direction = angles[strongest]
            cosines, sines = _exact.cos(direction), _exact.sin(direction)
            both = wavelets.histories(current)
            history = cosines[:, None] * both[0] + sines[:, None] * both[1]
            level = rotated[strongest, np.arange(periods.size)]
            # The pair's strongest response changes by the share RotD50 has to change.
            goal = level * (wanted / achieved)
        else:
            history = wavelets.histories(current[None])[0]
            level, goal = achieved, wanted
        oscillators, times, sides, misses = _peaks_to_move(history, level, goal)
        starts, keys = [], []
        for row in range(oscillators.size):
            first, key = wavelets.wavelet(int(oscillators[row]), int(times[row]))
            starts.append(first)
            keys.append(key)
        effect = wavelets.effects(starts, keys, oscillators, times) * sides[:, None]
        if pair:
            along = direction[oscillators]
            effect *= _exact.cos(along[:, None] - along[None, :])

        # The second wavelets of the oscillators that have one: with them and without.
        variants = [np.arange(oscillators.size)]
        if oscillators.size > periods.size:
            variants.append(np.flatnonzero(np.concatenate([[True], oscillators[1:] != oscillators[:-1]])))

        def change_of(columns: "NDArray[np.int64]", amounts: "NDArray[np.float64]") -> "NDArray[np.float64]":
            change = np.zeros_like(current)
            for amount, column in zip(amounts.tolist(), columns.tolist()):
                shape = wavelets.shape(keys[column])
                end = starts[column] + shape.size
                if pair:
                    change[0, starts[column]:end] += (amount * float(cosines[oscillators[column]])) * shape
                    change[1, starts[column]:end] += (amount * float(sines[oscillators[column]])) * shape
                else:
                    change[starts[column]:end] += amount * shape
            return change

        # The step, for each variant, is halved while none lowers the worst error, then tried with
        # a weaker ridge (oscillators peaking together, whose wavelets are alike, need one); the
        # variant that lowers it most is taken. Where none does, the least harmful is taken all
        # the same (the peaks' times change, and the next step may see further), and the best
        # record seen is what is returned.
        taken = None
        least = None
        for ridge in RIDGES:
            changes = [
                change_of(columns, RELAXATION * _solve(effect[np.ix_(columns, columns)], misses[columns], ridge))
                for columns in variants
            ]
            for share in STEP_SHARES:
                for change in changes:
                    candidate = current + share * change
                    found = judged(candidate)
                    if least is None or found[0] < least[1][0]:
                        least = (candidate, found)
                    if found[0] < error and (taken is None or found[0] < taken[1][0]):
                        taken = (candidate, found)
                if taken is not None:
                    break
            if taken is not None:
                break
        assert least is not None
        candidate, found = taken if taken is not None else least
        current, (error, achieved, rotated) = candidate, found
        if error < best_error:
            best, best_error = current, error
    return best, best_error


def _peaks_to_move(
    history: "NDArray[np.float64]", level: "NDArray[np.float64]", goal: "NDArray[np.float64]"
) -> tuple["NDArray[np.int64]", "NDArray[np.int64]", "NDArray[np.float64]", "NDArray[np.float64]"]:
    """The peaks a step moves: (oscillator, sample, sign, how far from its goal) of each row,
    grouped by oscillator, its strongest peak first.

    Each oscillator's strongest peak (whose exact value is `level`) is moved to `goal`. Where that
    peak must come down, the next strongest peak above the goal must too, or it takes the
    strongest one's place: it gets a row (and a wavelet) of its own. More such peaks, or peaks
    short of the goal, were tried and made the steps less stable on the benchmark's records.
    """
    size = np.abs(history)
    scale = level / size.max(axis=1)
    inner = size[:, 1:-1]
    extremum = (inner >= size[:, :-2]) & (inner > size[:, 2:])
    oscillators, times, sides, misses = [], [], [], []
    for i in range(history.shape[0]):
        strongest = int(np.argmax(size[i]))
        rows = [(strongest, float(level[i]))]
        if level[i] > goal[i]:
            where = np.flatnonzero(extremum[i] & (inner[i] * scale[i] > goal[i])) + 1
            where = where[np.abs(where - strongest) > 1]
            if where.size:
                second = int(where[np.argmax(size[i, where])])
                rows.append((second, float(size[i, second] * scale[i])))
        for sample, value in rows:
            oscillators.append(i)
            times.append(sample)
            sides.append(1.0 if history[i, sample] >= 0.0 else -1.0)
            misses.append(float(goal[i]) - value)
    return np.array(oscillators), np.array(times), np.array(sides), np.array(misses)
