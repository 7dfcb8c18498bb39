"""Amplified ground-motion records: the factors applied to acceleration records.

A record computed for the simulation's site condition is carried over to a
site's own Vs30 by multiplying its Fourier spectrum by the site's factors:

1. each record of N samples is zero-padded to ``n_fft`` samples, the
   smallest ``2**a * 3**b * 5**c`` of at least ``N + max(N, ceil(T / dt))``,
   where T = 10 s is the longest period of the models' band (1 / 0.1 Hz);
2. real FFT;
3. the factor at every FFT bin, by the package's interpolation rule
   (`SiteAmplification.interpolate` with ``outside="hold"``): the logarithm
   of the factor linear in the logarithm of frequency, held at the band's
   ends; below the band's lowest frequency (0.1 Hz) the factor is tapered
   to 1 at 0 Hz (`siteamp.records.causal_filter`; ``low="hold"`` keeps it held);
4. the spectrum times the factors, then times the minimum phase of those
   amplitudes (``phase="zero"`` leaves it out), inverse real FFT, cut back
   to N samples.

Why that padding: a zero-phase filter's response to a sample spreads both
ways in time, and a causal one's runs on after it. On a circle of ``n_fft`` samples the
response to the last sample reaches the first only after ``n_fft - N``
samples, at least the record's own length and at least 10 s; the filters of
both models have decayed by four orders of magnitude by then.

Records are independent of each other: each is transformed and filtered on
its own row, so its result has the same bits whatever the batch it is in,
the number of worker threads or the layout of the input. The FFT is
`numpy.fft`, or SciPy's or ducc0's on request (`siteamp.records.transforms`);
the one used is recorded (`AmplifiedRecords.fft`, and the command's outputs).
"""

import dataclasses
import math
import os
import threading
import warnings
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

import numpy as np

from siteamp import _filter
from siteamp.core import exact as _exact
from siteamp.core import threads as _threads
from siteamp.factors.conventions import check_convention, published_function
from siteamp.factors.inputs import real_array as _real_array
from siteamp.factors.models import Model, check_workers, resolve_model
from siteamp.records import causal_filter as _causal_filter
from siteamp.records import cb14_matching as _cb14_matching
from siteamp.records.transforms import Transforms
from siteamp.records.checks import band_message, check_band, check_peaks, check_record_ranges, check_rule, first_not_finite
from siteamp.records.station_level import (
    PGA_RULES, VERTICAL_RULES, component_layout, station_levels, vertical_components,
)

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["STANDARD_GRAVITY", "UNITS", "AmplifiedRecords", "amplify", "amplify_records", "band_question", "fft_length"]

STANDARD_GRAVITY = 9.80665
# One g in each unit of acceleration the records may be in.
UNITS: dict[str, float] = {"g": 1.0, "m/s2": STANDARD_GRAVITY, "cm/s2": 100.0 * STANDARD_GRAVITY}

# The longest period of both models' band (their lowest frequency is 0.1 Hz), s.
LONGEST_PERIOD = 10.0

# The longest FFT a record is padded to: 2**28 points, 2 GiB of float64 per
# record. Records of hours at 1 kHz need 2**23; a longer one almost always
# comes of a dt in the wrong unit (1e-9 for a nanosecond's 1).
MAX_FFT_LENGTH = 1 << 28

# Work memory of one thread's batch of records, bytes (about; at least one
# record): several rows for the FFT to transform at once (per record, four
# rows of 32,768-point transforms at once cost 10% less than two, and eight
# or sixteen no less than four), few enough that eight threads' batches stay
# in the shared cache.
BATCH_BYTES = 1 << 22


def fft_length(samples: int, dt: float) -> int:
    """The FFT length a record of `samples` samples at interval `dt` is padded to.

    Parameters
    ----------
    samples : int
        Number of samples of the record, at least 1.
    dt : float
        Sample interval in seconds, positive.

    Returns
    -------
    int
        The smallest ``2**a * 3**b * 5**c`` that is at least
        ``samples + max(samples, ceil(10 / dt))``: padding of at least the
        record's own length and at least 10 s.

    Raises
    ------
    ValueError
        If the length would exceed `MAX_FFT_LENGTH` (2**28 points), which
        names `dt` and the length it would need.

    Examples
    --------
    >>> fft_length(16384, 0.01)
    32768
    >>> fft_length(100, 0.01)
    1125
    """
    if samples < 1:
        raise ValueError(f"a record needs at least one sample, not {samples}")
    padding = LONGEST_PERIOD / dt
    if not math.isfinite(padding):
        raise ValueError(f"dt = {dt!r} s is too small: the padding of 10 s would have no end")
    needed = samples + max(samples, math.ceil(padding))
    if needed > MAX_FFT_LENGTH:
        def count(n: int) -> str:
            return str(n) if n < 10**15 else f"{n:.3g}"

        raise ValueError(
            f"dt = {dt!r} s with {samples} samples needs an FFT of at least {count(needed)} points "
            f"(the record and {count(max(samples, math.ceil(padding)))} samples of padding, at least 10 s), "
            f"beyond the bound of {MAX_FFT_LENGTH} (2**28)" + ("; is dt in seconds?" if padding > samples else "")
        )
    return _smooth_length(needed)


def _model_band(found: Model) -> tuple[float, float]:
    """The lowest and highest frequency of `found`'s factors (its PGA column aside), Hz."""
    axis = found.frequencies()[slice(None, found.pga_column)]
    return float(axis[0]), float(axis[-1])


def band_question(dt: float, samples: int, model: object, source: str) -> str | None:
    """What the band check of `amplify` says of records of `samples` samples at `dt`, in the
    command's words (`source` is "--dt", or the file that states dt); None where it says nothing,
    or where `fft_length` refuses the records (as `amplify` then does, in its words)."""
    found = resolve_model(model)
    try:
        frequencies = np.fft.rfftfreq(fft_length(samples, dt), dt)
    except ValueError:
        return None
    return band_message(dt, frequencies, _model_band(found), found.name, source)


def _smooth_length(target: int) -> int:
    """The smallest 2**a * 3**b * 5**c >= target (a fast length for every FFT library)."""
    best = 1
    while best < target:
        best *= 2
    fives = 1
    while fives < best:
        product = fives
        while product < best:
            length = product
            while length < target:
                length *= 2
            best = min(best, length)
            product *= 3
        fives *= 5
    return best


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class AmplifiedRecords:
    """Amplified records and what was used to amplify them.

    Attributes
    ----------
    acc : ndarray
        The amplified records, float64, of the input's shape and in its units.
    pga : ndarray
        PGA of each record in g, as the factors were computed for (shape: the
        input's leading axes).
    vs30, vs30_sim : ndarray
        Vs30 of each record's site and of the simulation's site condition, m/s
        (shape: the input's leading axes).
    frequencies : ndarray
        (n_fft // 2 + 1,) the frequencies of the FFT bins, Hz.
    factors : ndarray
        The factor at every bin of every record: the input's leading axes,
        then the bins.
    n_fft : int
        The FFT length every record was padded to (see `fft_length`).
    dt : float
        Sample interval, s.
    units : str
        Units of the records: "g", "m/s2" or "cm/s2".
    model : Model
        The model whose factors were applied.
    convention : str
        BA18's convention the factors follow, "module" or "published".
    level : str
        Where the PGA came from: "station" (one level a station, from its
        horizontals), "record" (each record's own peak) or "given".
    components : tuple of str or None
        The components along the axis before time, as named.
    vertical : ndarray
        True for each vertical record (shape: the input's leading axes).
    notes : tuple of str
        What the caller may not expect: how verticals were treated.
    low : str
        "taper" (the factors go to 1 below the band) or "hold".
    phase : str
        "minimum" (the causal filter of the factors) or "zero".
    fft : str
        The FFT library used: "numpy", "scipy" or "ducc0". The libraries'
        results differ by rounding (a few units in the last place of the
        peak), so this says which bits to expect.
    match : bool
        Whether the filter was matched on the records' response spectra
        (a response-spectral model's default, ``match=True``), or is the
        model's factors applied to the Fourier spectrum as they are
        (BA18's, ``match=False``, or a default run on records that cannot be
        matched: `notes` then says why).
    """

    acc: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"
    vs30: "NDArray[np.float64]"
    vs30_sim: "NDArray[np.float64]"
    frequencies: "NDArray[np.float64]"
    factors: "NDArray[np.float64]"
    n_fft: int
    dt: float
    units: str
    model: Model
    convention: str = "module"
    level: str = "station"
    components: tuple[str, ...] | None = None
    vertical: "NDArray[np.bool_] | None" = None
    notes: tuple[str, ...] = ()
    low: str = "taper"
    phase: str = "minimum"
    fft: str = "numpy"
    match: bool = False

    def __repr__(self) -> str:
        records = int(np.prod(self.acc.shape[:-1], dtype=np.int64))
        return (
            f"<AmplifiedRecords {self.model.name}: {records} records x {self.acc.shape[-1]} samples "
            f"at {self.dt:g} s, n_fft {self.n_fft}, in {self.units}>"
        )


# ---------------------------------------------------------------- inputs


def unit_scale(units: object) -> float:
    if not isinstance(units, str) or units not in UNITS:
        raise ValueError(f"unknown units {units!r}; choose one of {', '.join(map(repr, UNITS))}")
    return UNITS[units]


def time_step(dt: object) -> float:
    if np.ma.is_masked(dt):  # its hidden value would be used
        raise ValueError("dt is masked; give the sample interval in seconds")
    array = None if isinstance(dt, (bool, np.bool_, str, bytes)) else np.asarray(dt)
    if array is None or array.ndim != 0 or array.dtype.kind not in "iuf":
        raise TypeError(f"dt must be a single real number of seconds, not {dt!r}")
    value = float(array)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"dt must be a positive, finite number of seconds, not {value!r}")
    return value


def as_records(acc: object) -> np.ndarray:
    """`acc` as an array of real numbers with at least one dimension and one sample."""
    array = _real_array("acc", acc)
    if array.dtype.kind == "O":
        array = array.astype(np.float64)
    if array.ndim == 0:
        raise ValueError("acc must hold records, time on the last axis; it is a single number")
    if array.shape[-1] == 0:
        raise ValueError(f"acc holds empty records (shape {array.shape}: no samples on the last axis)")
    return array


def check_broadcast(name: str, shape: tuple[int, ...], lead: tuple[int, ...]) -> None:
    """Raise unless a value of `shape` broadcasts over records whose leading axes are `lead`, aligned on the left."""
    fits = len(shape) <= len(lead) and all(given in (1, wanted) for given, wanted in zip(shape, lead))
    if not fits:
        leading = " x ".join(map(str, lead)) if lead else "one record"
        raise ValueError(
            f"{name} of shape {shape} does not broadcast over the records of acc ({leading}): "
            "give a single value, or values along acc's first axes (one per station, or one per record)"
        )


def _per_record(name: str, value: object, lead: tuple[int, ...], low: str,
                origin: tuple[int, ...] = ()) -> "NDArray[np.float64]":
    """`value` broadcast over the records' leading axes, aligned on the left, as a flat float64 array.

    A single value (of any shape, size 1) applies to every record; otherwise
    the value's axes are the first axes of `lead` (one value per station of
    stations x components x samples, say), each of their length or 1. Every
    value must be finite and, as `low` says, "positive" or "non-negative". A value of one a
    record is named by its index in the whole array of which the records are a part at `origin`.
    """
    array = _real_array(name, value)
    converted = np.empty(array.shape, dtype=np.float64)
    converted[...] = array
    bad = ~np.isfinite(converted) | ((converted <= 0) if low == "positive" else (converted < 0))
    if bad.any():
        where = np.argwhere(bad)[0]
        named = where + np.array(origin) if origin and where.size == len(origin) else where
        index = "" if array.size == 1 else f" (at index {', '.join(map(str, named))})"
        need = "positive" if low == "positive" else "zero or positive"
        raise ValueError(f"{name} must be finite and {need}; it is {float(converted[tuple(where)])!r}{index}")
    count = math.prod(lead)
    if array.size == 1:
        return np.full(count, converted.reshape(()), dtype=np.float64)
    check_broadcast(name, array.shape, lead)
    aligned = converted.reshape(array.shape + (1,) * (len(lead) - array.ndim))
    return np.ascontiguousarray(np.broadcast_to(aligned, lead)).reshape(-1)


def _index(flat: int, lead: tuple[int, ...], origin: tuple[int, ...] = ()) -> str:
    """Record `flat` of records of leading axes `lead`, by its index in the whole array of which
    they are the part whose first record is at `origin` there (the records themselves by default)."""
    position = np.unravel_index(flat, lead) if lead else ()
    index = tuple(int(k) + (origin[axis] if origin else 0) for axis, k in enumerate(position))
    return str(index) if len(lead) != 1 else str(index[0])


# ---------------------------------------------------------------- factors at the bins


@dataclasses.dataclass(frozen=True)
class _Bins:
    """Where the FFT bins fall on a model's axis: the work of `interpolate` that
    does not depend on the site, done once for all records.

    The bins are ascending, so they run through the intervals between model
    frequencies in order: ``per_interval[j]`` bins in interval j, and
    ``position[k]`` is bin k's place in its interval in log frequency. The
    bins in ``exact`` take the model's factor in column ``column`` unchanged:
    those on a model frequency, and those outside the band, held at its ends.
    """

    position: "NDArray[np.float64]"
    exact: "NDArray[np.int64]"
    column: "NDArray[np.int64]"
    per_interval: "NDArray[np.int64]"

    @classmethod
    def of(cls, axis: "NDArray[np.float64]", query: "NDArray[np.float64]") -> "_Bins":
        # The operations of SiteAmplification.interpolate, in its order.
        left = np.clip(np.searchsorted(axis, query, side="right") - 1, 0, axis.size - 2)
        right = left + 1
        with np.errstate(divide="ignore", invalid="ignore"):
            log_axis = _exact.log(axis)
            position = (_exact.log(query) - log_axis[left]) / (log_axis[right] - log_axis[left])
        column = np.full(query.shape, -1, dtype=np.intp)
        on_left = query == axis[left]
        column[on_left] = left[on_left]
        on_right = query == axis[right]
        column[on_right] = right[on_right]
        column[query < axis[0]] = 0
        column[query > axis[-1]] = axis.size - 1
        exact = np.flatnonzero(column >= 0).astype(np.int64)
        per_interval = np.bincount(left, minlength=axis.size - 1).astype(np.int64)
        return cls(np.ascontiguousarray(position), exact, column[exact].astype(np.int64), per_interval)

    def apply(
        self, table: "NDArray[np.float64]", factors: "NDArray[np.float64]", spectrum: "NDArray[np.complex128]",
        doubled_logs: "NDArray[np.complex128] | None" = None,
    ) -> None:
        """Each record's factors at the bins, and its spectrum times them, in place.

        Row r of `table` holds the factors of record r's site on the model's
        axis (and maybe more columns after them), row r of `factors` receives
        its factors at the bins and row r of `spectrum` is multiplied by them.
        Bit for bit ``SiteAmplification.interpolate`` and NumPy's complex
        product, the same operations on the same numbers, with the site's
        logarithms taken once; each row on its own, so that a record's
        result does not depend on its neighbours. Where `doubled_logs` is
        given, twice the log of each factor goes there (0 imaginary parts),
        for the minimum phase.
        """
        _filter.apply_factors(
            table, self.per_interval, self.position, self.exact, self.column, factors, spectrum, doubled_logs
        )


# ---------------------------------------------------------------- amplification


class _Scratch:
    """The work arrays of one thread, kept from batch to batch."""

    def __init__(self, batch: int, n_fft: int, keep_factors: bool, low_bins: int, minimum_phase: bool) -> None:
        bins = n_fft // 2 + 1
        self.padded = np.zeros((batch, n_fft), dtype=np.float64)  # zero past each record, always
        self.spectrum = np.empty((batch, bins), dtype=np.complex128)
        self.inverse = np.empty((batch, n_fft), dtype=np.float64)
        self.factors = None if keep_factors else np.empty((batch, bins), dtype=np.float64)
        # The spectrum below the band before the factors, for the taper.
        self.held = np.empty((batch, low_bins), dtype=np.complex128)
        self.rotation = np.empty((batch, bins), dtype=np.complex128) if minimum_phase else None
        # The minimum phase's half-length transforms' weights, made by the thread that uses them.
        self.phase_trig = _causal_filter.half_length_trig(n_fft) if minimum_phase else None


@dataclasses.dataclass
class _Job:
    """One call's records and what every batch of them shares."""

    records: np.ndarray  # (R, N), any real dtype
    lead: tuple[int, ...]  # the leading axes of acc, which name a record in messages
    vs30: "NDArray[np.float64]"  # (R,)
    vs30_sim: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"  # (R,), g; each batch fills its own when `per_g` is set
    per_g: float | None  # one g in the records' units, where each record's PGA is its own peak
    peaks: "NDArray[np.float64]"  # (R,), each record's peak |sample| in its units, filled by the batches
    model: Model
    n_fft: int
    bins: _Bins
    model_factors: Callable[..., "NDArray[np.float64]"]  # the `_utils` function, on checked float64 sites
    transforms: Transforms
    out: "NDArray[np.float64]"  # (R, N)
    bin_factors: "NDArray[np.float64] | None"  # (R, bins), kept when asked for
    batch: int
    # (R,) True for a record whose result is not finite: samples or factors so
    # large that the spectrum times the factors overflows. Set by the batches,
    # read after all of them, so that the first such record is the one named.
    overflowed: "NDArray[np.bool_]" = dataclasses.field(default_factory=lambda: np.zeros(0, dtype=bool))
    low_taper: "_causal_filter.LowTaper | None" = None  # None: the factors held below the band
    minimum_phase: bool = False
    origin: tuple[int, ...] = ()  # where the records start in the whole array that messages name them in

    def scratch(self) -> _Scratch:
        low_bins = 0 if self.low_taper is None else self.low_taper.count
        return _Scratch(self.batch, self.n_fft, self.bin_factors is not None, low_bins, self.minimum_phase)

    def run(self, start: int, stop: int, scratch: _Scratch) -> None:
        """Amplify records start..stop (at most `batch` of them)."""
        count = stop - start
        samples = self.records.shape[1]
        padded = scratch.padded[:count]
        padded[:, :samples] = self.records[start:stop]
        # Each record's peak |sample|, here rather than in a pass of its own
        # over all records before the threads start: the check of the samples,
        # and the PGA where it is the record's own.
        magnitudes = np.abs(padded[:, :samples], out=scratch.inverse[:count, :samples])
        peaks = np.max(magnitudes, axis=1)
        if not np.isfinite(peaks).all():
            raise _NotFinite
        self.peaks[start:stop] = peaks
        if self.per_g is not None:
            self.pga[start:stop] = peaks / self.per_g
        spectrum = self.transforms.rfft(padded, scratch.spectrum[:count])
        table = self.model_factors(self.vs30[start:stop], self.vs30_sim[start:stop], self.pga[start:stop])
        kept = self.bin_factors
        factors = kept[start:stop] if kept is not None else scratch.factors
        assert factors is not None  # a scratch has factors unless the job keeps them
        factors = factors[:count]
        taper = self.low_taper
        if taper is not None:
            held = scratch.held[:count]
            held[...] = spectrum[:, : taper.count]
        # The minimum phase's cepstrum starts from the factor pass's own logarithms.
        logs = scratch.rotation[:count] if self.minimum_phase and scratch.rotation is not None else None
        self.bins.apply(table, factors, spectrum, logs)
        if taper is not None:
            taper.apply(factors, spectrum, held, logs)
        if logs is not None:
            shared = _causal_filter.shared_rows(table)
            place = None
            if shared is not None:
                # Records of one filter (a station's components at its level) share its phase.
                rows, place = shared
                logs = scratch.rotation[: rows.size]
                logs[...] = scratch.rotation[rows]
            phase = _causal_filter.phase_of(
                logs, self.n_fft, self.transforms, scratch.inverse[: logs.shape[0]], scratch.phase_trig
            )
            _filter.rotate(spectrum, phase, None if place is None else place.astype(np.int64))
        inverse = self.transforms.irfft(spectrum, self.n_fft, scratch.inverse[:count])
        result = inverse[:, :samples]
        if not (np.isfinite(result.max()) and np.isfinite(result.min())):  # two passes, no work array
            self.overflowed[start:stop] = ~np.isfinite(result).all(axis=1)
        self.out[start:stop] = result


class _NotFinite(Exception):
    """A batch holds a NaN or infinite sample; `_refuse_first_not_finite` names the first."""


def _refuse_first_not_finite(records: np.ndarray, lead: tuple[int, ...], origin: tuple[int, ...] = ()) -> None:
    """The error for the first record, in record order, that holds a NaN or infinite sample."""
    found = first_not_finite(records, BATCH_BYTES // (8 * records.shape[1]))
    if found is not None:
        (first, sample), value = found
        record = f"record {_index(first, lead, origin)}, " if lead else ""
        raise ValueError(f"acc holds a {value!r} sample ({record}sample {sample}); records must hold finite numbers")


@dataclasses.dataclass
class _Asked:
    """What a call asked beyond the records: its checks and its treatment of components."""

    check: str
    units: str
    where: Callable[[int], str]  # names record k in messages
    level: str  # "station", "record" or "given"
    convention: str
    components: tuple[str, ...] | None
    vertical: "NDArray[np.bool_]"  # (R,)
    keep_vertical: bool
    peaks_questioned: bool  # a peak was found implausible before the run
    pga_from_batches: bool  # the PGA is each record's own peak, taken by the batches


def pga_rule(pga: object) -> str:
    """The rule `pga` names: "station" (None), "record", or "given" (numbers)."""
    if isinstance(pga, str):
        if pga not in PGA_RULES:
            raise ValueError(
                f"pga must be numbers (in the records' units), 'station' or 'record', not {pga!r}"
            )
        return pga
    return "station" if pga is None else "given"


def _single(value: object) -> bool:
    try:
        return int(np.size(value)) == 1  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return False


def _prepare(
    acc: object, dt: object, vs30: object, vs30_sim: object, model: object, pga: object, units: object,
    fft: object, keep_factors: bool, *, check: object = "warn", convention: object = "module",
    components: object = None, vertical: object = "amplify", workers: int = 1, low: object = "taper",
    phase: object = "minimum", origin: tuple[int, ...] = (),
) -> tuple[_Job, tuple[int, ...], float, str, _Asked]:
    found = resolve_model(model)
    low_end = _causal_filter.check_low(low)
    minimum_phase = _causal_filter.check_phase(phase) == "minimum"
    rule = check_rule(check)
    convention_rule = check_convention(convention, found.name)
    if vertical not in VERTICAL_RULES:
        raise ValueError(f"vertical must be 'amplify' or 'keep', not {vertical!r}")
    level = pga_rule(pga)
    transforms = Transforms(fft)
    per_g = unit_scale(units)
    interval = time_step(dt)
    array = as_records(acc)
    lead = array.shape[:-1]
    samples = array.shape[-1]
    site_vs30 = _per_record("vs30", vs30, lead, "positive", origin)
    site_vs30_sim = _per_record("vs30_sim", vs30_sim, lead, "positive", origin)
    given = _per_record("pga", pga, lead, "non-negative", origin) if level == "given" else None
    n_fft = fft_length(samples, interval)
    stations, per_station = component_layout(lead, components)
    needed = (level == "station" or vertical == "keep") and stations > 0
    vertical_mask = vertical_components(per_station, components, needed=needed)
    records = array.reshape(-1, samples)

    def where(flat: int) -> str:
        return f"record {_index(flat, lead, origin)}" if lead else "the record"

    singles = frozenset(name for name, value in (("vs30", vs30), ("vs30_sim", vs30_sim), ("pga", pga))
                        if _single(value))
    check_record_ranges(found.name, rule, {"vs30": site_vs30, "vs30_sim": site_vs30_sim}, where, singles)
    questioned = False
    from_batches = level == "record" or (level == "station" and (per_station == 1 or stations == 0))
    if given is not None:
        site_pga = given / per_g
        check_record_ranges(found.name, rule, {"pga": site_pga}, where, singles)
    elif from_batches:
        site_pga = np.empty(records.shape[0], dtype=np.float64)
    else:
        levels = station_levels(
            records, stations, vertical_mask,
            lambda starts, handle: _threads.for_each(starts, handle, min(workers, len(starts)), lambda: None),
        )
        station_lead = lead[:-1]

        def station(flat: int) -> str:
            return f"station {_index(flat, station_lead, origin[:-1])}" if station_lead else "the station"

        # A NaN or infinite sample is refused by the batches, which name it; no check before that.
        questioned = not np.isfinite(levels).all() or check_peaks(
            rule, levels, str(units), UNITS, lambda k: f"the horizontals of {station(k)}"
        )
        site_pga = np.repeat(levels / per_g, per_station)
        if not questioned:
            check_record_ranges(
                found.name, rule, {"pga": levels / per_g}, station,
                described={"pga": "the stations' PGA (RotD50 of their horizontals)"},
            )

    frequencies = np.fft.rfftfreq(n_fft, interval)
    axis = found.frequencies()[slice(None, found.pga_column)]
    check_band(rule, interval, frequencies, _model_band(found), found.name)
    bins = _Bins.of(axis, frequencies)
    count = records.shape[0]
    out = np.empty((count, samples), dtype=np.float64)
    bin_factors = np.empty((count, frequencies.size), dtype=np.float64) if keep_factors else None
    # Per record: the padded record, its spectrum, the inverse and the factors
    # (28 bytes per sample of n_fft), and the rotation of a minimum phase (8).
    batch = transforms.batch_rows(max(1, min(count, BATCH_BYTES // ((40 if minimum_phase else 32) * n_fft))))
    taper = _causal_filter.LowTaper(frequencies, float(axis[0])) if low_end == "taper" else None
    model_factors = found.plain_function()
    if convention_rule == "published":
        model_factors = published_function(model_factors)
    job = _Job(
        records, lead, site_vs30, site_vs30_sim, site_pga, per_g if from_batches else None,
        np.empty(count, dtype=np.float64), found, n_fft, bins, model_factors, transforms, out, bin_factors, batch,
        np.zeros(count, dtype=bool), low_taper=taper, minimum_phase=minimum_phase, origin=origin,
    )
    named = None if components is None else tuple(str(code) for code in components)  # type: ignore[attr-defined]
    asked = _Asked(
        rule, str(units), where, level, convention_rule, named, np.tile(vertical_mask, stations),
        vertical == "keep", questioned, from_batches,
    )
    return job, lead, interval, str(units), asked


def _finish(job: _Job, asked: _Asked) -> tuple[str, ...]:
    """After the run: the checks of what the batches found, and the verticals kept; the notes."""
    if not asked.peaks_questioned:
        questioned = check_peaks(asked.check, job.peaks, asked.units, UNITS, asked.where)
        if asked.pga_from_batches and not questioned:
            check_record_ranges(
                job.model.name, asked.check, {"pga": job.pga}, asked.where,
                described={"pga": "the PGA (each record's own peak)"},
            )
    verticals = int(asked.vertical.sum())
    if not verticals:
        return ()
    records = f"{verticals} vertical record{'s' if verticals != 1 else ''}"
    if asked.keep_vertical:
        job.out[asked.vertical] = job.records[asked.vertical]
        if job.bin_factors is not None:
            job.bin_factors[asked.vertical] = 1.0
        return (f"{records} left unchanged (vertical='keep')",)
    its = "its" if verticals == 1 else "their"
    if asked.level == "station":
        how = f"with {its} station's factors, set by the horizontals' PGA"
    else:
        how = f"with the factors of {its} own peak" if asked.level == "record" else "with the factors of the PGA given"
    return (f"{records} amplified {how} (vertical='keep' leaves them unchanged)",)


def _keep_in_heap(nbytes: int) -> None:
    """Let the C library keep freed blocks of up to `nbytes` bytes for reuse.

    The FFT allocates and frees work memory of about a batch's size on
    every call. glibc starts a process returning freed memory above 128 KiB
    to the system at once, so every transform of a fresh process paid for
    new pages (over 6,000 heap resizes for 512 records, and transforms at
    half speed). Its own rule raises both limits to the size of a large
    block once one is freed; freeing one here applies that rule before the
    first batch instead of by chance. Other C libraries just allocate and
    free an untouched block.
    """
    block = np.empty(nbytes, dtype=np.uint8)
    del block


def _run(job: _Job, workers: int) -> None:
    """Every batch of `job`, on `workers` threads, each taking the next batch when it is done."""
    # Twice a thread's work arrays, within glibc's largest limit (32 MiB).
    _keep_in_heap(min(2 * BATCH_BYTES + 64 * job.batch * job.n_fft, 32 << 20))
    try:
        _run_batches(job, workers)
    except _NotFinite:
        _refuse_first_not_finite(job.records, job.lead, job.origin)
        raise RuntimeError(
            "acc changed while it was amplified: a sample that was not finite is no longer there "
            "(another thread wrote into the records during the call)"
        ) from None
    if job.overflowed.any():
        first = int(np.flatnonzero(job.overflowed)[0])
        record = f"record {_index(first, job.lead, job.origin)} " if job.lead else "the record "
        peak = float(np.max(np.abs(np.asarray(job.records[first], dtype=np.float64))))
        raise ValueError(
            f"{record}does not stay finite when amplified: its spectrum times the factors overflows float64 "
            f"(its peak |sample| is {peak!r}, vs30 {float(job.vs30[first])!r} m/s, vs30_sim "
            f"{float(job.vs30_sim[first])!r} m/s); are acc, vs30 and vs30_sim in the units asked for?"
        )


def _run_batches(job: _Job, workers: int) -> None:
    count = job.records.shape[0]
    starts = range(0, count, job.batch)

    def run(start: int, scratch: _Scratch) -> None:
        job.run(start, min(start + job.batch, count), scratch)

    # Each thread's work arrays are kept from batch to batch, and freed by
    # that thread when its share is done.
    _threads.for_each(starts, run, min(workers, len(starts)), job.scratch)


def check_match(match: object, model: Model) -> bool | None:
    """`match` checked against `model`: True or False as asked, or None for a response-spectral
    model's default (matched where the records can be, `plan_default_match`); BA18's default is False."""
    if match is None:
        return None if model.response_spectral else False
    if not isinstance(match, (bool, np.bool_)):
        raise TypeError(f"match must be None (the model's default), True or False, not {match!r}")
    if match and not model.response_spectral:
        raise ValueError(
            "match=True is for the response-spectral models (CB14, BSSA14, NGA-East), whose factors are "
            "ratios of response spectra; BA18's are "
            "Fourier-amplitude ratios, which its filter reaches as it is"
        )
    return bool(match)


def unmatched_reason(dt: float, samples: int, model: str) -> str | None:
    """Why records of `samples` samples at `dt` cannot be matched to `model` at all (no period of
    at least 2 dt, or none they are long enough to carry), or None where some period can be."""
    name = model.upper()
    possible = _cb14_matching.matched_periods(dt, model=model)
    if possible.size == 0:
        rate = f" (a rate of {dt:g} Hz is dt={1.0 / dt:g})" if dt >= 1.0 else ""
        return f"dt = {dt:g} s is too coarse for any {name} period (the shortest it can show is 2 dt){rate}"
    if not _cb14_matching.carried(possible, dt, samples).any():
        return (f"records of {samples} samples ({samples * dt:g} s at dt = {dt:g} s) are too short to match "
                f"any {name} period (a period T needs about T/2 of record)")
    # A dt of about 5 s can still show 10 s, while no bin of the padded records reaches the band's 0.1 Hz.
    try:
        frequencies = np.fft.rfftfreq(fft_length(samples, dt), dt)
    except ValueError:
        return None  # an FFT beyond the bound: amplify refuses the records in its own words
    lowest = _model_band(resolve_model(model))[0]
    if not np.any(frequencies >= lowest):
        return (f"dt = {dt:g} s puts no FFT bin of the records at or above {name}'s lowest frequency, "
                f"{lowest:g} Hz (the highest bin is {float(frequencies[-1]):.4g} Hz), so no period can be matched")
    return None


def resolved_match(match: bool | None, model: str, dt: float, samples: int) -> tuple[bool, str | None]:
    """Whether records of `samples` samples at `dt` are matched to `model` under `match` (checked by
    `check_match`), and, where the default cannot match them, why (`unmatched_reason`)."""
    if match is not None:
        return match, None
    reason = unmatched_reason(dt, samples, model)
    return reason is None, reason


def default_fallback_note(reason: str, model: str) -> str:
    """The note of a default run that cannot match: the plain filter is applied instead."""
    return (f"{model.upper()}'s factors applied to the Fourier spectrum, not matched on the response spectra: "
            f"{reason}; match=False asks for the plain filter without this note")


@dataclasses.dataclass(frozen=True)
class _MatchPlan:
    """Which rows a matching run treats how, and the notes on what it leaves out."""

    lone: list[int]  # rows matched on their own PSA
    pairs: list[int]  # a station's two horizontals, consecutive, matched on their RotD50
    followers: list[tuple[int, int]]  # (vertical row, the row whose filter it takes)
    notes: tuple[str, ...]
    matched: bool = True  # False: a default run that cannot match, amplified with the plain filter


def _station_name(lead: tuple[int, ...], per_station: int, station: int, origin: tuple[int, ...] = ()) -> str:
    if per_station == 1 or len(lead) < 2:
        return "the station"
    index = tuple(int(k) + (origin[axis] if origin else 0)
                  for axis, k in enumerate(np.unravel_index(station, lead[:-1])))
    return f"station {index[0] if len(index) == 1 else index}"


def _plan_match(job: _Job, dt: float, asked: _Asked, default: bool = False) -> _MatchPlan:
    """The rows' roles in matching, refusing what it cannot do before any of it is done.

    A station's rows that share one filter (its pair, and the verticals that
    take it) must share vs30 and vs30_sim: the filter is matched to one
    target. A dt with no model period of at least 2 dt, or records too short
    to carry any, are refused; periods a record is too short for are left
    out, and noted. With `default` (match=None: the model's default) nothing
    is refused that the plain filter takes: records that cannot be matched
    get the plain filter (the plan says so, `matched` False, with a note),
    and a station whose rows differ in vs30 or vs30_sim has each matched on
    its own.
    """
    samples = job.records.shape[1]
    name = job.model.name.upper()
    if default:
        reason = unmatched_reason(dt, samples, job.model.name)
        if reason is not None:
            return _MatchPlan([], [], [], (default_fallback_note(reason, job.model.name),), matched=False)
    stations, per_station = component_layout(job.lead, asked.components)
    count = job.records.shape[0]
    lone: list[int] = []
    pairs: list[int] = []
    followers: list[tuple[int, int]] = []
    apart: list[str] = []  # stations matched record by record, their sites differing
    if per_station == 1:
        lone = list(range(count))
    else:
        for station in range(stations):
            rows = range(station * per_station, (station + 1) * per_station)
            horizontals = [row for row in rows if not asked.vertical[row]]
            verticals = [row for row in rows if asked.vertical[row]]
            shared = (horizontals if len(horizontals) == 2 else horizontals[:1]) + (
                [] if asked.keep_vertical or len(horizontals) not in (1, 2) else verticals
            )
            differing = [(site, found) for site, values in (("vs30", job.vs30), ("vs30_sim", job.vs30_sim))
                         if len(found := sorted({float(values[row]) for row in shared})) > 1]
            if differing and default:
                apart.append(_station_name(job.lead, per_station, station, job.origin))
                lone += horizontals + ([] if asked.keep_vertical else verticals)
                continue
            for site_name, found in differing[:1]:
                raise ValueError(
                    f"{site_name} differs within {_station_name(job.lead, per_station, station, job.origin)} "
                    f"({', '.join(f'{v:g}' for v in found)} m/s), whose records share one matched filter: "
                    f"give one {site_name} a station with match=True, or amplify its records as stations of their own"
                )
            if len(horizontals) == 2:
                pairs += horizontals
            else:
                lone += horizontals
            if len(horizontals) in (1, 2):
                followers += [(row, horizontals[0]) for row in verticals]
            else:
                lone += verticals
    reason = unmatched_reason(dt, samples, job.model.name)
    possible = _cb14_matching.matched_periods(dt, model=job.model.name)
    if reason is not None:
        raise ValueError(f"{reason}, so match=True has nothing to match" if possible.size == 0 else
                         reason.replace("so no period can be matched", "so match=True has nothing to match"))
    kept = _cb14_matching.carried(possible, dt, samples)
    notes: tuple[str, ...] = ()
    if not kept.all():
        left = ", ".join(f"{p:g}" for p in possible[~kept])
        notes = (
            f"matched at {name}'s periods up to {float(possible[kept].max()):g} s only: records of "
            f"{samples * dt:g} s cannot carry {left} s (a period T needs about T/2 of record), which "
            "keep the filter's correction at the longest matched period",
        )
    if apart:
        shown = ", ".join(apart[:3]) + (f" and {len(apart) - 3} more" if len(apart) > 3 else "")
        notes += (
            f"vs30 or vs30_sim differs within {shown}: each of {'its' if len(apart) == 1 else 'their'} records "
            "matched on its own response spectrum, not as a station sharing one filter",
        )
    return _MatchPlan(lone, pairs, followers, notes)


def _match(job: _Job, dt: float, asked: _Asked, workers: int, plan: _MatchPlan) -> None:
    """Replace the job's output and factors by CB14's factors matched on the records' response spectra.

    A station's two horizontals share one filter, matched on their RotD50;
    a station's lone horizontal, and every record of one-record stations,
    is matched on its own PSA. A station's verticals take its horizontals'
    matched filter (or stay as they are with ``vertical="keep"``).
    """
    assert job.bin_factors is not None
    lone, pairs, followers = plan.lone, plan.pairs, plan.followers
    records = np.asarray(job.records, dtype=np.float64)
    frequencies = np.fft.rfftfreq(job.n_fft, dt)
    parts: list[tuple[np.ndarray, int]] = []
    for rows, members in ((lone, 1), (pairs, 2)):
        groups = len(rows) // members
        # Each group's matching is its own, so the groups are shared among the workers in parts
        # (about four a worker, for balance: the time stage runs on some groups only).
        size = max(1, -(-groups // (4 * workers))) if workers > 1 else max(groups, 1)
        parts += [(np.array(rows[start * members:(start + size) * members]), members)
                  for start in range(0, groups, size)]

    def run(part: tuple[np.ndarray, int], _: object) -> None:
        chosen, members = part
        out, factors = _cb14_matching.match_records(
            records[chosen], chosen.size // members, dt, job.n_fft, frequencies, job.bin_factors[chosen],
            job.vs30[chosen], job.vs30_sim[chosen], job.pga[chosen], job.minimum_phase, job.low_taper,
            job.transforms, job.model.name,
        )
        job.out[chosen] = out
        job.bin_factors[chosen] = factors

    _threads.for_each(parts, run, min(workers, len(parts)), lambda: None)
    if followers and not asked.keep_vertical:
        verticals = np.array([row for row, _ in followers])
        leaders = np.array([row for _, row in followers])
        job.bin_factors[verticals] = job.bin_factors[leaders]
        job.out[verticals] = _cb14_matching.filtered(
            records[verticals], job.bin_factors[verticals], job.n_fft, job.minimum_phase, job.transforms
        )


_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def _planned(job: _Job, dt: float, asked: _Asked, matched: bool | None) -> _MatchPlan | None:
    """The matching plan of a run whose `match` was checked (`check_match`): None for the plain filter
    asked for (or BA18's), else `_plan_match`'s, with the default's fallbacks where `matched` is None."""
    return None if matched is False else _plan_match(job, dt, asked, default=matched is None)


def _run_match(job: _Job, dt: float, asked: _Asked, workers: int, plan: _MatchPlan | None) -> None:
    """After the plain filter's run: the matching the plan asks for, and its notes warned."""
    if plan is None:
        return
    if plan.matched:
        _match(job, dt, asked, workers, plan)
    for note in plan.notes:
        warnings.warn(note, UserWarning, skip_file_prefixes=(_PACKAGE,))


def amplify_records(
    acc: "ArrayLike",
    dt: float,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    *,
    model: "str | Model" = "ba18",
    pga: "ArrayLike | str | None" = None,
    units: str = "g",
    workers: int | None = None,
    fft: str = "numpy",
    check: str = "warn",
    convention: str = "module",
    components: "Sequence[str] | None" = None,
    vertical: str = "amplify",
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
) -> AmplifiedRecords:
    """Amplify records as `amplify` does, and tell what was used.

    Parameters
    ----------
    acc, dt, vs30, vs30_sim, model, pga, units, workers, fft, check, convention, components, vertical, low, phase, match
        As for `amplify`.

    Returns
    -------
    AmplifiedRecords
        The amplified records (``.acc``) with the PGA of each record in g
        (``.pga``), the filter's amplitude at every FFT bin of every record
        (``.factors``, with the bins' frequencies in ``.frequencies``: the
        tapered factors, or the matched ones), the FFT length (``.n_fft``),
        the filter's ``.low`` and ``.phase``, whether it was matched
        (``.match``), the FFT library used (``.fft``), which records are
        vertical (``.vertical``) and how they were treated (``.notes``).

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> acc = np.random.default_rng(2).standard_normal((1, 3, 2000)) * 0.1
    >>> used = siteamp.amplify_records(acc, 0.01, 400, 760, components=["E", "N", "Z"])
    >>> bool(used.pga[0, 0] == used.pga[0, 2]), used.vertical.tolist()
    (True, [[False, False, True]])
    >>> used.notes
    ("1 vertical record amplified with its station's factors, set by the horizontals' PGA (vertical='keep' leaves them unchanged)",)
    >>> one = siteamp.amplify_records(acc[0, 0], 0.01, vs30=300, vs30_sim=760)
    >>> one.n_fft, float(one.factors[0]), one.low, one.phase, one.fft
    (4000, 1.0, 'taper', 'minimum', 'numpy')

    See Also
    --------
    amplify : the records alone, without holding the factors at the bins.
    """
    count = check_workers(workers)
    found = resolve_model(model)
    matched = check_match(match, found)
    job, lead, interval, unit, asked = _prepare(
        acc, dt, vs30, vs30_sim, model, pga, units, fft, keep_factors=True, check=check, convention=convention,
        components=components, vertical=vertical, workers=count, low=low, phase=phase,
    )
    plan = _planned(job, interval, asked, matched)
    _run(job, count)
    _run_match(job, interval, asked, count, plan)
    notes = _finish(job, asked) + (plan.notes if plan is not None else ())
    assert job.bin_factors is not None
    frequencies = np.fft.rfftfreq(job.n_fft, interval)
    arrays = {
        "acc": job.out.reshape(*lead, job.records.shape[1]),
        "pga": job.pga.reshape(lead),
        "vs30": job.vs30.reshape(lead),
        "vs30_sim": job.vs30_sim.reshape(lead),
        "frequencies": frequencies,
        "factors": job.bin_factors.reshape(*lead, frequencies.size),
        "vertical": asked.vertical.reshape(lead),
    }
    for array in arrays.values():
        array.flags.writeable = array is arrays["acc"]
    return AmplifiedRecords(
        **arrays, n_fft=job.n_fft, dt=interval, units=unit, model=job.model, convention=asked.convention,
        level=asked.level, components=asked.components, notes=notes,
        low="hold" if job.low_taper is None else "taper", phase="minimum" if job.minimum_phase else "zero",
        fft=job.transforms.library, match=plan is not None and plan.matched,
    )


def amplify(
    acc: "ArrayLike",
    dt: float,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    *,
    model: "str | Model" = "ba18",
    pga: "ArrayLike | str | None" = None,
    units: str = "g",
    workers: int | None = None,
    fft: str = "numpy",
    check: str = "warn",
    convention: str = "module",
    components: "Sequence[str] | None" = None,
    vertical: str = "amplify",
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
) -> "NDArray[np.float64]":
    """Carry acceleration records over to their sites' Vs30 with the model's factors.

    Each record's Fourier spectrum is multiplied by the factors of its site
    (see the module documentation for the method): zero-padding to
    `fft_length` samples, real FFT, the factor at every bin by the package's
    interpolation rule (log factor linear in log frequency, held at the
    band's upper end), below the band's 0.1 Hz the factor tapered to 1 at
    0 Hz, the causal (minimum-phase) filter of those amplitudes, inverse
    FFT, cut back to the record's length.

    Parameters
    ----------
    acc : array_like or list of Trace
        One record (1-D) or many, time on the last axis (for example
        stations x components x samples), of any real dtype. Or the records
        `siteamp.read_records` gives: each carries its dt, units and
        component, a station's components (by network, station and
        location) share one level as the command gives them, and the result
        is the list of records amplified, which `siteamp.write_records`
        writes; `vs30` and `pga` are then a number or a mapping of station
        codes to theirs, and `units` overrides the files' units.
    dt : float
        Sample interval, s (not given for records read from files).
    vs30 : array_like
        Vs30 of each record's site, m/s: a single value, or values along
        acc's first axes (one per station of stations x components x
        samples, or one per record), broadcast over the remaining axes.
    vs30_sim : array_like
        Vs30 of the simulation's site condition, m/s, broadcast as `vs30`.
    model : {"ba18", "cb14", "bssa14", "nga_east"} or Model
        BA18, the Fourier-amplitude model (default), or a response-spectral
        model, CB14, BSSA14 (without its basin term) or NGA-East (by name,
        any case, or as ``siteamp.MODELS["cb14"]``), whose
        response-spectral factors are matched on the records' response
        spectra by default (`match`).
    pga : array_like or {"station", "record"}, optional
        The shaking level the factors are computed for. By default (None,
        or "station") one level a station, from its horizontals: the RotD50
        PGA of the pair where a station has two horizontals (the median over
        rotation angles 0..179 degrees of the peak of the rotated
        acceleration, as the models' data define PGA, the angles counted
        from the pair's own major axis), the peak of the one
        where it has one, so that all a station's components get the same
        factors and a vertical never sets them. "record": each record's own
        peak absolute sample. Numbers: the PGA of each record's input
        motion, in `units`, broadcast as `vs30`.
    units : {"g", "m/s2", "cm/s2"}
        Units of the records and of `pga` (standard gravity 9.80665 m/s**2).
        The amplified records are in the same units.
    workers : int, optional
        Threads amplifying batches of records at once (default 1), and
        matching stations on them in turn. The result
        has the same bits for any number.
    fft : {"numpy", "scipy", "ducc0"}
        The FFT library: `numpy.fft` (default), `scipy.fft` or ducc0's (both
        optional: ``pip install 'siteamp[fft]'``; ducc0's takes 0.7-1.0 the
        time of NumPy's here). Each gives the same bits for any worker count,
        batch and layout; they differ from each other by rounding only (a few
        units in the last place: docs/usage.md gives the figures), so the
        choice is recorded (`AmplifiedRecords.fft`, the command's outputs).
        ducc0 runs on the package's threads (`workers`), one each.
    check : {"warn", "raise", "off"}, default "warn"
        As for the factor functions: vs30, vs30_sim and the PGA (in g)
        outside the model's recommended ranges (`RANGES`) give a
        `RangeWarning` ("warn"), a ValueError ("raise") or nothing. So does
        a record whose peak in `units` exceeds 5 g, beyond any recorded
        ground motion, with the units that would make it plausible ("peak
        245 g ...: is acc in cm/s2? pass units='cm/s2'"), and a dt that puts
        no FFT bin in the model's band (5 s or more: most often a sample
        rate, "dt=100.0 s puts no FFT bin ...; is dt a sample rate? 100 Hz
        is dt=0.01"), whatever `low` says.
    convention : {"module", "published"}, default "module"
        BA18's convention, as for `bayless_abrahamson_2018`: "published"
        references the input PGA to 1000 m/s and runs the kappa decay from
        23.988 Hz, as the published model does. CB14 has only "module".
    components : sequence of str, optional
        The components along the axis before time (for stations x
        components x samples; for a 2-D acc, the components of one
        station): codes ending in Z, U, V, UP, UD, U-D, UD1, UD2, DWN, DOWN
        or VER are vertical, codes ending otherwise in E, N, EW, NS, R, T, 1
        or 2 and azimuths ("090") are horizontal (see `is_vertical`). Without it, a station's one or two
        components are its horizontals, and a station of three or more
        must name them (unless `pga` is "record" or given). 1-D and 2-D acc
        without `components` are records of a station each.
    vertical : {"amplify", "keep"}, default "amplify"
        A vertical is amplified with its station's factors ("amplify",
        noted in `AmplifiedRecords.notes`), or left unchanged ("keep").
    low : {"taper", "hold"}
        Below the models' lowest frequency, 0.1 Hz: "taper" (default) takes
        the log factor to 0 over two octaves (``sin(pi x / 2)**2``, x linear
        in log frequency from 0.025 Hz to 0.1 Hz), so that static offsets
        and the longest periods are kept; "hold" keeps the band's lowest
        factor down to 0 Hz, as the factors were first applied.
    phase : {"minimum", "zero"}
        The filter's phase. "minimum" (default): the causal filter of the
        factors' amplitudes, whose response never comes before its input, so
        a fling step keeps its offset and a record that starts with strong
        motion gets the factors as its Fourier ratio; "zero": the factors as
        real numbers, whose response runs ahead of the input and is cut at
        the record's start. The amplitude at every bin is the factor either
        way.
    match : bool, optional
        Whether the filter is matched on the records' response spectra. By
        default (None) the model's own way: matched for the
        response-spectral models (CB14, BSSA14, NGA-East), whose factors
        are ratios of 5%-damped response spectra; never for BA18, a
        Fourier-amplitude model (``match=True`` with BA18 is refused).
        Matched: the filter's amplitude is iterated until the records'
        response-spectral ratio PSA(out) / PSA(in) is the model's factor at
        its periods of at least 2 dt (see `cb14_check`), then, where
        0.2-10 s is still 2% or more off, wavelets are added where the
        oscillators peak (their velocity and displacement return to zero,
        so a fling keeps its offset); stations x 2 x samples share one
        filter per station, matched on the pair's RotD50, the spectrum the
        model predicts, with each wavelet along the pair's strongest
        direction at its period. ``match=False``: the factors applied to
        the Fourier spectrum as they are, the usual approximation and the
        fast path (docs/performance.md gives what matching costs beside
        it; on the benchmark's records its response-spectral ratio is up to
        45-72% off the factors). Periods a short record cannot carry
        (about T/2 of record for period T) are left out and named in a
        warning. By default, records that cannot be matched at all (a dt
        with no model period of at least 2 dt, or records too short for
        any) get the plain filter, with a warning and a note saying why,
        and a station whose records differ in vs30 or vs30_sim has each
        matched on its own; ``match=True`` refuses both.

    Returns
    -------
    ndarray
        New float64 array of acc's shape, in acc's units.

    Raises
    ------
    ValueError
        NaN or infinite samples (the message names the record and sample),
        empty records, dt that is not positive and finite, vs30, vs30_sim or
        pga whose shape does not broadcast over the records, or that is not
        finite (or not positive: vs30, vs30_sim; negative: pga), unknown
        units, model, low or phase; match=True with BA18, with a dt too coarse
        for any of the model's periods, on records too short for any, or with
        vs30 or vs30_sim that differ within a station's shared filter; components that are
        unnamed (three or more a station), unknown or of the wrong count; an
        unknown fft; with ``check="raise"``, an input out of range, a peak
        above 5 g or a dt that puts no bin in the model's band.
    ImportError
        fft="scipy" or "ducc0" where that library is not installed (the
        message says how to install it).
    TypeError
        acc, vs30, vs30_sim or pga that are not real numbers; dt that is not
        a single number; match that is not None or a bool.

    See Also
    --------
    amplify_records : also the PGA, the factors at the bins and the FFT length.
    cb14_check : response spectra of input and output beside CB14's factors.

    Notes
    -----
    Memory: besides the input and the output, about 4 MiB of work arrays
    per thread (at least one record's). Every record is transformed on its
    own row, so its result does not depend on the other records, on the
    batch or on the number of threads.

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> acc = np.random.default_rng(0).standard_normal((3, 2, 4000)) * 0.05   # g
    >>> out = siteamp.amplify(acc, 0.01, vs30=[200, 400, 800], vs30_sim=760)
    >>> out.shape
    (3, 2, 4000)

    Three components a station are named, so that the vertical does not set
    the level; a record in cm/s2 given as g is questioned:

    >>> acc3 = np.random.default_rng(1).standard_normal((2, 3, 4000)) * 0.05
    >>> out = siteamp.amplify(acc3, 0.01, [300, 500], 760, components=["HNE", "HNN", "HNZ"])
    >>> siteamp.amplify(acc3[0] * 981, 0.01, 300, 760, check="raise")
    Traceback (most recent call last):
        ...
    ValueError: peak 184 g of record 0 is above 5 g, beyond any recorded ground motion ... is acc in cm/s2? ...
    """
    return amplify_part(
        acc, dt, vs30, vs30_sim, (), model=model, pga=pga, units=units, workers=workers, fft=fft, check=check,
        convention=convention, components=components, vertical=vertical, low=low, phase=phase, match=match,
    )


def amplify_part(
    acc: "ArrayLike", dt: float, vs30: "ArrayLike", vs30_sim: "ArrayLike", origin: tuple[int, ...], *,
    model: "str | Model" = "ba18", pga: "ArrayLike | str | None" = None, units: str = "g",
    workers: int | None = None, fft: str = "numpy", check: str = "warn", convention: str = "module",
    components: "Sequence[str] | None" = None, vertical: str = "amplify", low: str = "taper",
    phase: str = "minimum", match: bool | None = None,
) -> "NDArray[np.float64]":
    """`amplify` on records that are a part of a larger array, whose first record along each leading
    axis is at `origin` there (``()`` for the records themselves): its warnings and errors name
    records by their index in the whole array, as `amplify` on the whole names them."""
    count = check_workers(workers)
    matched = check_match(match, resolve_model(model))
    job, lead, interval, _, asked = _prepare(
        acc, dt, vs30, vs30_sim, model, pga, units, fft, keep_factors=matched is not False, check=check,
        convention=convention, components=components, vertical=vertical, workers=count, low=low, phase=phase,
        origin=origin,
    )
    plan = _planned(job, interval, asked, matched)
    _run(job, count)
    _run_match(job, interval, asked, count, plan)
    _finish(job, asked)
    return job.out.reshape(*lead, job.records.shape[1])
