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
`numpy.fft`, or `scipy.fft` on request.
"""

import dataclasses
import math
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np

from siteamp import _filter
from siteamp.core import exact as _exact
from siteamp.core import threads as _threads
from siteamp.factors.inputs import real_array as _real_array
from siteamp.factors.models import CB14, Model, check_workers, resolve_model
from siteamp.records import causal_filter as _causal_filter
from siteamp.records import cb14_matching as _cb14_matching

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["STANDARD_GRAVITY", "UNITS", "AmplifiedRecords", "amplify", "amplify_records", "fft_length"]

STANDARD_GRAVITY = 9.80665
# One g in each unit of acceleration the records may be in.
UNITS: dict[str, float] = {"g": 1.0, "m/s2": STANDARD_GRAVITY, "cm/s2": 100.0 * STANDARD_GRAVITY}

# The longest period of both models' band (their lowest frequency is 0.1 Hz), s.
LONGEST_PERIOD = 10.0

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
    return _smooth_length(samples + max(samples, math.ceil(padding)))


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
    low : str
        "taper" (the factors go to 1 below the band) or "hold".
    phase : str
        "minimum" (the causal filter of the factors) or "zero".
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
    low: str = "taper"
    phase: str = "minimum"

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


def _per_record(name: str, value: object, lead: tuple[int, ...], low: str) -> "NDArray[np.float64]":
    """`value` broadcast over the records' leading axes, aligned on the left, as a flat float64 array.

    A single value (of any shape, size 1) applies to every record; otherwise
    the value's axes are the first axes of `lead` (one value per station of
    stations x components x samples, say), each of their length or 1. Every
    value must be finite and, as `low` says, "positive" or "non-negative".
    """
    array = _real_array(name, value)
    converted = np.empty(array.shape, dtype=np.float64)
    converted[...] = array
    bad = ~np.isfinite(converted) | ((converted <= 0) if low == "positive" else (converted < 0))
    if bad.any():
        where = np.argwhere(bad)[0]
        index = "" if array.size == 1 else f" (at index {', '.join(map(str, where))})"
        need = "positive" if low == "positive" else "zero or positive"
        raise ValueError(f"{name} must be finite and {need}; it is {float(converted[tuple(where)])!r}{index}")
    count = math.prod(lead)
    if array.size == 1:
        return np.full(count, converted.reshape(()), dtype=np.float64)
    check_broadcast(name, array.shape, lead)
    aligned = converted.reshape(array.shape + (1,) * (len(lead) - array.ndim))
    return np.ascontiguousarray(np.broadcast_to(aligned, lead)).reshape(-1)


def _index(flat: int, lead: tuple[int, ...]) -> str:
    position = np.unravel_index(flat, lead) if lead else ()
    return str(tuple(int(k) for k in position)) if len(lead) != 1 else str(int(position[0]))


# ---------------------------------------------------------------- the FFT

FFT_LIBRARIES = ("numpy", "scipy")


def _scipy_available() -> bool:
    import importlib.util

    try:
        return importlib.util.find_spec("scipy.fft") is not None
    except (ImportError, ValueError):
        return False


class _Transforms:
    """rfft and irfft along the last axis of a batch, on the calling thread.

    NumPy's write into buffers given to them, which a thread keeps from batch
    to batch: no memory is mapped and unmapped per batch, which would make the
    threads wait for each other. SciPy's return new arrays.
    """

    def __init__(self, library: object) -> None:
        if not isinstance(library, str) or library not in FFT_LIBRARIES:
            raise ValueError(f"unknown fft {library!r}; choose 'numpy' or 'scipy'")
        self.library = library
        if library == "scipy":
            try:
                import scipy.fft
            except ImportError as error:
                raise ImportError(
                    f"fft='scipy' needs SciPy, which cannot be imported ({error}); "
                    "install it with: pip install 'siteamp[fft]', or use fft='numpy'"
                ) from None
            self._scipy = scipy.fft

    def rfft(self, x: "NDArray[np.float64]", out: "NDArray[np.complex128]") -> "NDArray[np.complex128]":
        if self.library == "numpy":
            return np.fft.rfft(x, axis=-1, out=out)
        result: "NDArray[np.complex128]" = self._scipy.rfft(x, axis=-1, workers=1)
        return result

    def irfft(self, x: "NDArray[np.complex128]", n: int, out: "NDArray[np.float64]") -> "NDArray[np.float64]":
        if self.library == "numpy":
            return np.fft.irfft(x, n, axis=-1, out=out)
        result: "NDArray[np.float64]" = self._scipy.irfft(x, n, axis=-1, overwrite_x=True, workers=1)
        return result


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
        self, table: "NDArray[np.float64]", factors: "NDArray[np.float64]", spectrum: "NDArray[np.complex128]"
    ) -> None:
        """Each record's factors at the bins, and its spectrum times them, in place.

        Row r of `table` holds the factors of record r's site on the model's
        axis (and maybe more columns after them), row r of `factors` receives
        its factors at the bins and row r of `spectrum` is multiplied by them.
        Bit for bit ``SiteAmplification.interpolate`` and NumPy's complex
        product, the same operations on the same numbers, with the site's
        logarithms taken once; each row on its own, so that a record's
        result does not depend on its neighbours.
        """
        _filter.apply_factors(table, self.per_interval, self.position, self.exact, self.column, factors, spectrum)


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


@dataclasses.dataclass
class _Job:
    """One call's records and what every batch of them shares."""

    records: np.ndarray  # (R, N), any real dtype
    lead: tuple[int, ...]  # the leading axes of acc, which name a record in messages
    vs30: "NDArray[np.float64]"  # (R,)
    vs30_sim: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"  # (R,), g; each batch fills its own when `per_g` is set
    per_g: float | None  # one g in the records' units, where each record's PGA is its own peak
    model: Model
    n_fft: int
    bins: _Bins
    model_factors: Callable[..., "NDArray[np.float64]"]  # the `_utils` function, on checked float64 sites
    transforms: _Transforms
    out: "NDArray[np.float64]"  # (R, N)
    bin_factors: "NDArray[np.float64] | None"  # (R, bins), kept when asked for
    batch: int
    low_taper: "_causal_filter.LowTaper | None"  # None: the factors held below the band
    minimum_phase: bool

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
        self.bins.apply(table, factors, spectrum)
        if taper is not None:
            taper.apply(factors, spectrum, held)
        if self.minimum_phase:
            assert scratch.rotation is not None
            _causal_filter.minimum_phase_rotation(
                factors, spectrum, self.n_fft, self.transforms, scratch.inverse[:count], scratch.rotation[:count]
            )
        inverse = self.transforms.irfft(spectrum, self.n_fft, scratch.inverse[:count])
        self.out[start:stop] = inverse[:, :samples]


class _NotFinite(Exception):
    """A batch holds a NaN or infinite sample; `_refuse_first_not_finite` names the first."""


def _refuse_first_not_finite(records: np.ndarray, lead: tuple[int, ...]) -> None:
    """The error for the first record, in record order, that holds a NaN or infinite sample."""
    step = max(1, BATCH_BYTES // (8 * records.shape[1]))
    for start in range(0, records.shape[0], step):
        block = np.asarray(records[start : start + step], dtype=np.float64)
        bad = ~np.isfinite(block)
        if bad.any():
            row, sample = (int(i) for i in np.argwhere(bad)[0])
            first = start + row
            record = f"record {_index(first, lead)}, " if lead else ""
            raise ValueError(
                f"acc holds a {float(block[row, sample])!r} sample ({record}sample {sample}); "
                "records must hold finite numbers"
            )


def _prepare(
    acc: object, dt: object, vs30: object, vs30_sim: object, model: object, pga: object, units: object,
    fft: object, keep_factors: bool, low: object = "taper", phase: object = "minimum",
) -> tuple[_Job, tuple[int, ...], float, str]:
    found = resolve_model(model)
    low_end = _causal_filter.check_low(low)
    minimum_phase = _causal_filter.check_phase(phase) == "minimum"
    transforms = _Transforms(fft)
    per_g = unit_scale(units)
    interval = time_step(dt)
    array = as_records(acc)
    lead = array.shape[:-1]
    samples = array.shape[-1]
    site_vs30 = _per_record("vs30", vs30, lead, "positive")
    site_vs30_sim = _per_record("vs30_sim", vs30_sim, lead, "positive")
    given = None if pga is None else _per_record("pga", pga, lead, "non-negative")
    n_fft = fft_length(samples, interval)
    records = array.reshape(-1, samples)
    site_pga = np.empty(records.shape[0], dtype=np.float64) if given is None else given / per_g

    frequencies = np.fft.rfftfreq(n_fft, interval)
    axis = found.frequencies()[slice(None, found.pga_column)]
    bins = _Bins.of(axis, frequencies)
    count = records.shape[0]
    out = np.empty((count, samples), dtype=np.float64)
    bin_factors = np.empty((count, frequencies.size), dtype=np.float64) if keep_factors else None
    # Per record: the padded record, its spectrum, the inverse and the factors
    # (28 bytes per sample of n_fft), and the rotation of a minimum phase (8).
    batch = max(1, min(count, BATCH_BYTES // ((40 if minimum_phase else 32) * n_fft)))
    taper = _causal_filter.LowTaper(frequencies, float(axis[0])) if low_end == "taper" else None
    job = _Job(
        records, lead, site_vs30, site_vs30_sim, site_pga, per_g if given is None else None, found, n_fft, bins,
        found._require(found.function), transforms, out, bin_factors, batch, taper, minimum_phase,
    )
    return job, lead, interval, str(units)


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
        _refuse_first_not_finite(job.records, job.lead)
        raise AssertionError("a batch found a sample that is not finite, and no record holds one") from None


def _run_batches(job: _Job, workers: int) -> None:
    count = job.records.shape[0]
    starts = range(0, count, job.batch)

    def run(start: int, scratch: _Scratch) -> None:
        job.run(start, min(start + job.batch, count), scratch)

    # Each thread's work arrays are kept from batch to batch, and freed by
    # that thread when its share is done.
    _threads.for_each(starts, run, min(workers, len(starts)), job.scratch)


def check_match(match: object, model: Model) -> bool:
    if not isinstance(match, (bool, np.bool_)):
        raise TypeError(f"match must be True or False, not {match!r}")
    if match and model is not CB14:
        raise ValueError(
            "match=True is for CB14, whose factors are ratios of response spectra; BA18's are "
            "Fourier-amplitude ratios, which its filter reaches as it is"
        )
    return bool(match)


def _match(job: _Job, dt: float) -> None:
    """Replace the job's output and factors by CB14's factors matched on the records' response spectra.

    A station of stations x 2 x samples is a pair of horizontals and shares
    one filter; any other record is matched on its own.
    """
    assert job.bin_factors is not None
    records = np.asarray(job.records, dtype=np.float64)
    pairs = len(job.lead) >= 2 and job.lead[-1] == 2
    groups = records.shape[0] // 2 if pairs else records.shape[0]
    frequencies = np.fft.rfftfreq(job.n_fft, dt)
    out, factors = _cb14_matching.match_records(
        records, groups, dt, job.n_fft, frequencies, job.bin_factors, job.vs30, job.vs30_sim, job.pga,
        job.minimum_phase, job.low_taper, job.transforms,
    )
    job.out[...] = out
    job.bin_factors[...] = factors


def amplify_records(
    acc: "ArrayLike",
    dt: float,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    *,
    model: str = "ba18",
    pga: "ArrayLike | None" = None,
    units: str = "g",
    workers: int | None = None,
    fft: str = "numpy",
    low: str = "taper",
    phase: str = "minimum",
    match: bool = False,
) -> AmplifiedRecords:
    """Amplify records as `amplify` does, and tell what was used.

    Parameters
    ----------
    acc, dt, vs30, vs30_sim, model, pga, units, workers, fft, low, phase, match
        As for `amplify`.

    Returns
    -------
    AmplifiedRecords
        The amplified records (``.acc``) with the PGA of each record in g
        (``.pga``), the filter's amplitude at every FFT bin of every record
        (``.factors``, with the bins' frequencies in ``.frequencies``: the
        tapered factors, or CB14's matched ones with ``match=True``), the
        FFT length (``.n_fft``) and the filter's ``.low`` and ``.phase``.

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> acc = np.random.default_rng(0).standard_normal(3000) * 0.05 * np.hanning(3000)
    >>> used = siteamp.amplify_records(acc, 0.01, vs30=300, vs30_sim=760)
    >>> used.n_fft, float(used.factors[0]), used.low, used.phase
    (6000, 1.0, 'taper', 'minimum')

    See Also
    --------
    amplify : the records alone, without holding the factors at the bins.
    """
    job, lead, interval, unit = _prepare(
        acc, dt, vs30, vs30_sim, model, pga, units, fft, keep_factors=True, low=low, phase=phase
    )
    matched = check_match(match, job.model)
    _run(job, check_workers(workers))
    if matched:
        _match(job, interval)
    assert job.bin_factors is not None
    frequencies = np.fft.rfftfreq(job.n_fft, interval)
    arrays = {
        "acc": job.out.reshape(*lead, job.records.shape[1]),
        "pga": job.pga.reshape(lead),
        "vs30": job.vs30.reshape(lead),
        "vs30_sim": job.vs30_sim.reshape(lead),
        "frequencies": frequencies,
        "factors": job.bin_factors.reshape(*lead, frequencies.size),
    }
    for array in arrays.values():
        array.flags.writeable = array is arrays["acc"]
    return AmplifiedRecords(
        **arrays, n_fft=job.n_fft, dt=interval, units=unit, model=job.model,
        low="hold" if job.low_taper is None else "taper", phase="minimum" if job.minimum_phase else "zero",
    )


def amplify(
    acc: "ArrayLike",
    dt: float,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    *,
    model: str = "ba18",
    pga: "ArrayLike | None" = None,
    units: str = "g",
    workers: int | None = None,
    fft: str = "numpy",
    low: str = "taper",
    phase: str = "minimum",
    match: bool = False,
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
    acc : array_like
        One record (1-D) or many, time on the last axis (for example
        stations x components x samples), of any real dtype.
    dt : float
        Sample interval, s.
    vs30 : array_like
        Vs30 of each record's site, m/s: a single value, or values along
        acc's first axes (one per station of stations x components x
        samples, or one per record), broadcast over the remaining axes.
    vs30_sim : array_like
        Vs30 of the simulation's site condition, m/s, broadcast as `vs30`.
    model : {"ba18", "cb14"}
        BA18, the Fourier-amplitude model (default), or CB14, whose
        response-spectral factors applied to a Fourier spectrum are the usual
        approximation (see `cb14_check`).
    pga : array_like, optional
        PGA of each record's input motion, in `units`, broadcast as `vs30`.
        By default each record's own peak absolute sample.
    units : {"g", "m/s2", "cm/s2"}
        Units of the records and of `pga` (standard gravity 9.80665 m/s**2).
        The amplified records are in the same units.
    workers : int, optional
        Threads amplifying batches of records at once (default 1). The
        result has the same bits for any number.
    fft : {"numpy", "scipy"}
        The FFT library: `numpy.fft` (default, the faster here, as it writes
        into work arrays kept from batch to batch) or `scipy.fft` (an optional
        extra). Either gives the same bits for any worker count and batch;
        the two differ from each other by round-off.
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
    match : bool
        CB14 only: iterate the filter's amplitude until the records' 5%-damped
        response-spectral ratio PSA(out) / PSA(in) is CB14's factor at its
        periods of at least 2 dt (see `cb14_check`); stations x 2 x samples
        share one filter per station, matched on the pair's RotD50, the
        spectrum CB14 predicts. Default False: CB14's factors applied to the
        Fourier spectrum, the usual approximation.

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
        units, model, low or phase; match=True with BA18.
    TypeError
        acc, vs30, vs30_sim or pga that are not real numbers; dt that is not
        a single number; match that is not a bool.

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
    """
    matched = check_match(match, resolve_model(model))
    job, lead, interval, _ = _prepare(
        acc, dt, vs30, vs30_sim, model, pga, units, fft, keep_factors=matched, low=low, phase=phase
    )
    _run(job, check_workers(workers))
    if matched:
        _match(job, interval)
    return job.out.reshape(*lead, job.records.shape[1])
