"""Response spectra of records, and the check of a response-spectral model's factors (CB14's,
BSSA14's) applied to Fourier spectra (`response_spectrum_check`; `cb14_check` is its CB14 form).

CB14's factors are ratios of 5%-damped response spectra: `amplify` matches
its filter on the records' response spectra by default, or multiplies
Fourier spectra by the factors as they are (``match=False``), the usual
approximation in broadband practice. `cb14_check` shows how close either
comes for given records: the response spectra of input and output, their
ratio, and CB14's factors beside it, and it warns of matched records left
more than 5% off at 0.2-10 s, naming each one's worst period.

The response of each oscillator is the exact solution for an input that is
linear between samples (Nigam and Jennings, 1969): a recurrence of two states
with constant coefficients, stepped in native code (siteamp._spectra), many
oscillators at once in vector lanes, with the same bits on every path.
"""

import dataclasses
import os
import warnings
from typing import TYPE_CHECKING, Any

import numpy as np

from siteamp import _spectra
from siteamp.core import exact as _exact
from siteamp.core import threads as _threads
from siteamp.factors.inputs import real_array as _real_array
from siteamp.factors.models import CB14, Model, amplification, check_workers, resolve_model
from siteamp.records.amplify import amplify_records, as_records, time_step
from siteamp.records.cb14_matching import MATCHED_BAND, matched_periods
from siteamp.records.oscillators import rotd50
from siteamp.records.station_level import component_layout

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    from numpy.typing import ArrayLike, NDArray

__all__ = ["ResponseSpectrumCheck", "cb14_check", "response_spectra", "response_spectrum_check"]

# What response_spectra can report, and the power of w = 2 pi / T that turns
# the peak relative displacement into it (None: the peak total acceleration,
# a quantity of its own).
_OUTPUTS: dict[str, int | None] = {"sd": 0, "psv": 1, "psa": 2, "total": None}
# NGA-West2's rotation angles of a pair of horizontals, degrees.
_ANGLES = np.arange(180, dtype=np.float64)
_ROTD = (50, 100)
# The longest free swing after a record, in samples: one natural period is
# stepped sample by sample (about 2 ns a step), so a period of 1e12 s at
# 100 Hz would take days. 2**24 samples is 167,772 s at dt = 0.01 s.
MAX_FREE_SWING = 1 << 24
# Below this period an oscillator is rigid: it follows the ground, its PSA and
# total acceleration are the record's peak. Below about 5e-154 s w**2 would
# overflow while SD underflows; the recurrence at this period already gives the
# record's peak to the last bit, and SD and PSV of shorter ones are that peak
# over w**2 and w.
RIGID_PERIOD = 1e-100
_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep
# The largest error of a matched record's response-spectral ratio at 0.2-10 s that the check lets pass
# without a warning: the matching reaches it on nearly every record.
MATCH_GOAL = 0.05


def response_spectra(
    acc: "ArrayLike",
    dt: float,
    periods: "ArrayLike",
    *,
    damping: "float | ArrayLike" = 0.05,
    output: "str | Sequence[str]" = "psa",
    free_vibration: bool = True,
    rotd: "int | Sequence[int] | None" = None,
    workers: int | None = None,
) -> "NDArray[np.float64] | dict[str, NDArray[np.float64]]":
    """Response spectra of records: the peaks of damped oscillators under them.

    Parameters
    ----------
    acc : array_like
        One record (1-D) or many, time on the last axis, in any units (with
        `rotd`, pairs of horizontals on the second-to-last axis).
    dt : float
        Sample interval, s.
    periods : array_like
        Oscillator periods T, s, positive (1-D, or a single value). A period
        shorter than two samples gives a warning: above the Nyquist
        frequency, its peak follows the record's peak (below 1e-100 s the
        oscillator is taken as rigid: PSA and total are the peak of the
        record, SD and PSV that peak over w**2 and w). With
        `free_vibration`, a period may be at most 2**24 samples of dt
        (167,772 s at 100 Hz).
    damping : float or array_like
        Fraction of critical damping, 0 <= damping < 1 (default 0.05), or a
        1-D array of them: the results then have an axis of dampings before
        the periods.
    output : str or sequence of str
        ``"psa"`` (default): pseudo-spectral acceleration ``w**2 SD``, in
        acc's units; ``"psv"``: pseudo-spectral velocity ``w SD``, acc's
        units times s; ``"sd"``: the peak relative displacement SD, acc's
        units times s**2; ``"total"``: the peak total (absolute)
        acceleration of the oscillator, acc's units. A sequence of them
        gives a dict of one array each.
    free_vibration : bool
        Follow each oscillator after the record ends (default): the load
        returns to zero over one sample interval and the oscillator swings
        freely from its final state for one natural period (in whole
        samples, so its cost bounds the periods), long enough for the free
        decay's largest swing. False
        stops at the record's last sample (as before: a record ending in a
        pulse then loses the long periods' peak).
    rotd : {50, 100} or sequence of them, optional
        RotD50 and RotD100 of pairs of horizontals (NGA-West2): each pair
        (the second-to-last axis of acc, of length 2) rotated to every angle
        from 0 to 179 degrees in steps of 1, the peak of each rotated
        oscillator, and the median (50) or the largest (100) of the 180
        peaks. The pair axis is replaced by nothing (one value) or, for a
        sequence, by an axis of its percentiles.
    workers : int, optional
        Threads to share the records among (default 1); the results have
        the same bits whatever the number.

    Returns
    -------
    ndarray or dict of ndarray
        float64 of shape ``acc.shape[:-1]`` (less the pair axis with
        `rotd`), then the percentiles (a sequence `rotd`), the dampings
        (an array `damping`) and the periods (a 1-D `periods`).

    Notes
    -----
    Each oscillator starts at rest and is stepped by the exact solution for
    an input linear between samples (Nigam and Jennings, 1969), so no
    sub-stepping is needed at short periods; peaks are those at the
    samples. The oscillators are stepped in native code, several at once in
    vector lanes where the CPU has them (the path of `siteamp.math_path`),
    each lane rounding exactly as the scalar code does: the same bits on
    every path, thread count and layout. With ``free_vibration=False`` the
    PSA has the bits of the NumPy recurrence this package used before.

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> t = np.arange(2000) * 0.01
    >>> psa = siteamp.response_spectra(0.1 * np.sin(2 * np.pi * t), 0.01, [0.5, 1.0, 2.0])
    >>> psa.shape
    (3,)
    >>> both = siteamp.response_spectra(np.stack([np.sin(t), np.cos(3 * t)]), 0.01, [0.5, 1.0],
    ...                                 rotd=(50, 100), damping=[0.02, 0.05], output=("psa", "sd"))
    >>> both["psa"].shape  # percentiles, dampings, periods
    (2, 2, 2)
    """
    records = as_records(acc)
    interval = time_step(dt)
    threads = check_workers(workers)
    axis = np.asarray(_real_array("periods", periods), dtype=np.float64)
    if axis.ndim > 1 or axis.size == 0:
        raise ValueError(f"periods must be one period or a 1-D array of them, not shape {axis.shape}")
    if not (np.isfinite(axis).all() and (axis > 0).all()):
        raise ValueError("periods must be positive, finite numbers of seconds")
    dampings = _dampings(damping)
    kinds = _kinds(output)
    if not isinstance(free_vibration, (bool, np.bool_)):
        raise TypeError(f"free_vibration must be True or False, not {free_vibration!r}")
    longest = float(axis.max())
    if free_vibration and longest / interval > MAX_FREE_SWING:
        raise ValueError(
            f"period {longest:g} s is {longest / interval:.3g} samples of dt = {interval:g} s: the free swing after "
            f"the record (one natural period, sample by sample) is limited to {MAX_FREE_SWING} samples, "
            f"{MAX_FREE_SWING * interval:g} s here; give shorter periods, or free_vibration=False"
        )
    percentiles = _percentiles(rotd)
    if percentiles is not None and (records.ndim < 2 or records.shape[-2] != 2):
        raise ValueError(
            f"acc must hold pairs of horizontals on its second-to-last axis for rotd (length 2), not shape "
            f"{records.shape}"
        )
    short = axis.reshape(-1)[axis.reshape(-1) < 2 * interval]
    if short.size:
        warnings.warn(
            f"{'periods' if short.size > 1 else 'period'} {', '.join(f'{p:g}' for p in short)} s "
            f"{'are' if short.size > 1 else 'is'} shorter than two samples (2 dt = "
            f"{2 * interval:g} s): above the Nyquist frequency, their peaks only follow the record's",
            RuntimeWarning, stacklevel=2,
        )
    samples = records.shape[-1]
    flat = np.ascontiguousarray(records.reshape(-1, samples), dtype=np.float64)
    period_axis = np.maximum(axis.reshape(-1), RIGID_PERIOD)  # rigid oscillators: see below
    lead = records.shape[:-1]
    try:
        # The kernel refuses non-finite samples (on the threads, in the pass it makes anyway).
        if percentiles is not None:
            lead = lead[:-1]
            pairs = flat.reshape(-1, 2, samples)
            peaks = {
                quantity: _rotated(pairs, interval, period_axis, dampings.reshape(-1), bool(free_vibration),
                                   quantity, percentiles, threads)
                for quantity in {"total" if kind == "total" else "displacement" for kind in kinds}
            }
        else:
            total = "total" in kinds
            displacement, total_peaks = _peaks(flat, interval, period_axis, dampings.reshape(-1),
                                               bool(free_vibration), total, threads)
            peaks = {"displacement": displacement[:, None], "total": total_peaks[:, None] if total else None}
    except ValueError:
        finite = np.isfinite(flat)
        if finite.all():
            raise
        where = np.unravel_index(int(np.argmin(finite.reshape(-1))), records.shape)
        raise ValueError(
            f"acc holds NaN or infinite samples (the first at index {tuple(int(k) for k in where)})"
        ) from None
    shape = (
        lead
        + ((len(percentiles),) if percentiles is not None and not np.isscalar(rotd) else ())
        + dampings.shape
        + axis.shape
    )
    w = 2.0 * np.pi / np.tile(period_axis, dampings.size)
    rigid = np.tile(axis.reshape(-1) < RIGID_PERIOD, dampings.size)
    if rigid.any():
        # Stepped at RIGID_PERIOD, whose PSA is the record's peak: SD and PSV from it at the true w.
        with np.errstate(over="ignore"):  # w (and w**2) of the shortest periods are infinite: SD, PSV 0
            w_rigid = 2.0 * np.pi / np.tile(axis.reshape(-1), dampings.size)[rigid]
            w_rigid_squared = w_rigid**2
        psa_rigid = peaks["displacement"][..., rigid] * w[rigid] ** 2
    results = {}
    for kind in kinds:
        power = _OUTPUTS[kind]
        if power is None:
            value = peaks["total"]
        elif power == 0:
            value = peaks["displacement"]
        elif power == 1:
            value = peaks["displacement"] * w
        else:
            value = peaks["displacement"] * w**2
        if rigid.any() and power in (0, 1):
            value = value.copy()
            value[..., rigid] = psa_rigid / w_rigid if power == 1 else psa_rigid / w_rigid_squared
        results[kind] = np.ascontiguousarray(value).reshape(shape)
    return results if not isinstance(output, str) else results[output]


def _dampings(damping: object) -> "NDArray[np.float64]":
    """`damping` as a float64 array of shape () or (D,), every value in [0, 1)."""
    if isinstance(damping, (bool, np.bool_)):
        raise TypeError("damping must be a fraction of critical damping (or a 1-D array of them), not a bool")
    values = np.asarray(_real_array("damping", damping), dtype=np.float64)
    if values.ndim > 1 or values.size == 0:
        raise ValueError(f"damping must be one fraction of critical damping or a 1-D array of them, not shape "
                         f"{values.shape}")
    bad = ~((values >= 0) & (values < 1))
    if bad.any():
        raise ValueError(f"damping must be a fraction of critical damping, 0 <= damping < 1, not "
                         f"{damping if values.ndim == 0 else values[bad][0]!r}")
    return values


def _kinds(output: object) -> list[str]:
    kinds = [output] if isinstance(output, str) else list(output)  # type: ignore[call-overload]
    for kind in kinds:
        if kind not in _OUTPUTS:
            raise ValueError(f"output must be one of {', '.join(map(repr, _OUTPUTS))} (or a sequence of them), "
                             f"not {kind!r}")
    if not kinds:
        raise ValueError("output names no quantity")
    return kinds


def _percentiles(rotd: object) -> "list[int] | None":
    if rotd is None:
        return None
    chosen = [rotd] if np.isscalar(rotd) else list(rotd)  # type: ignore[call-overload]
    for value in chosen:
        if isinstance(value, (bool, np.bool_)) or value not in _ROTD:
            raise ValueError(f"rotd must be 50, 100 or a sequence of them (RotD50, RotD100), not {value!r}")
    if not chosen:
        raise ValueError("rotd names no percentile")
    return [int(value) for value in chosen]


def _split(count: int, workers: int) -> list[tuple[int, int]]:
    # Each record's peaks are its own: the bytes do not depend on the split.
    if workers <= 1:
        return [(0, count)]
    edges = np.linspace(0, count, min(count, 4 * workers) + 1).astype(int).tolist()
    return [(start, stop) for start, stop in zip(edges[:-1], edges[1:]) if stop > start]


def _peaks(
    records: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]", dampings: "NDArray[np.float64]",
    free_vibration: bool, total: bool, workers: int,
) -> "tuple[NDArray[np.float64], NDArray[np.float64] | None]":
    """(R, D * P) peak |u| (and peak total acceleration) of every oscillator under every record (R, N)."""
    width = periods.size * dampings.size
    displacement = np.empty((records.shape[0], width), dtype=np.float64)
    total_peaks = np.empty_like(displacement) if total else None
    axis = np.ascontiguousarray(periods)
    fractions = np.ascontiguousarray(dampings)

    def run(bounds: tuple[int, int], _work: None) -> None:
        start, stop = bounds
        _spectra.respond(records[start:stop], dt, axis, fractions, free_vibration, displacement[start:stop],
                         None if total_peaks is None else total_peaks[start:stop])

    chunks = _split(records.shape[0], workers)
    _threads.for_each(chunks, run, min(workers, len(chunks)), lambda: None)
    return displacement, total_peaks


def _rotated(
    pairs: "NDArray[np.float64]", dt: float, periods: "NDArray[np.float64]", dampings: "NDArray[np.float64]",
    free_vibration: bool, quantity: str, percentiles: list[int], workers: int,
) -> "NDArray[np.float64]":
    """(R, len(percentiles), D * P): RotD of every oscillator under every pair (R, 2, N)."""
    width = periods.size * dampings.size
    peaks = np.empty((pairs.shape[0], _ANGLES.size, width), dtype=np.float64)
    axis = np.ascontiguousarray(periods)
    fractions = np.ascontiguousarray(dampings)

    def run(bounds: tuple[int, int], _work: None) -> None:
        start, stop = bounds
        _spectra.rotated(pairs[start:stop], dt, axis, fractions, free_vibration, quantity == "total", _ANGLES,
                         peaks[start:stop])

    chunks = _split(pairs.shape[0], workers)
    _threads.for_each(chunks, run, min(workers, len(chunks)), lambda: None)
    chosen = [np.median(peaks, axis=1) if value == 50 else peaks.max(axis=1) for value in percentiles]
    return np.stack(chosen, axis=1)


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class ResponseSpectrumCheck:
    """Response spectra of records before and after a response-spectral model's factors, beside the factors.

    Attributes
    ----------
    periods : ndarray
        (P,) oscillator periods, s.
    input, output : ndarray
        Pseudo-spectral accelerations (5% damping unless chosen otherwise)
        of the records before and after amplification, in the records' units:
        the records' leading axes, then the periods.
    ratio : ndarray
        ``output / input``: the amplification of response spectra achieved.
    factors : ndarray
        The model's factors at the periods (at its own periods, its own values),
        for each record: what the ratio would be if the approximation held.
    pga : ndarray
        PGA in g that the factors were computed for, per record.
    vs30, vs30_sim : ndarray
        Per record, m/s.
    damping : float
        Fraction of critical damping.
    model : Model
        The model whose factors these are (CB14 by default).
    match : bool
        Whether the records were matched on their response spectra (the
        response-spectral models' default), as `AmplifiedRecords.match`.
    """

    periods: "NDArray[np.float64]"
    input: "NDArray[np.float64]"
    output: "NDArray[np.float64]"
    ratio: "NDArray[np.float64]"
    factors: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"
    vs30: "NDArray[np.float64]"
    vs30_sim: "NDArray[np.float64]"
    damping: float
    model: Model = CB14
    match: bool = False

    def __repr__(self) -> str:
        return f"<ResponseSpectrumCheck: {self.records} records x {self.periods.size} periods>"

    def worst(self, band: "tuple[float, float]" = MATCHED_BAND) -> "tuple[NDArray[np.float64], NDArray[np.float64]]":
        """Each record's worst period within `band` (s, both ends included) and its error there.

        Returns
        -------
        periods, errors : ndarray
            Of the records' leading axes: the period at which ``ratio /
            factors`` is furthest from 1, and ``ratio / factors - 1`` there
            (-0.125: the output's response spectrum 12.5% below the
            factor's). NaN where no period of the check lies in `band`, or
            where a record is silent (its ratio is not a number).
        """
        lead = self.input.shape[:-1]
        inside = (self.periods >= band[0]) & (self.periods <= band[1])
        error = (self.ratio / self.factors - 1.0).reshape(-1, self.periods.size)[:, inside]
        periods = np.full(error.shape[0], np.nan)
        errors = np.full(error.shape[0], np.nan)
        if inside.any():
            known = ~np.isnan(error).any(axis=1)
            at = np.argmax(np.abs(np.where(np.isnan(error), 0.0, error)), axis=1)
            rows = np.flatnonzero(known)
            periods[rows] = self.periods[inside][at[rows]]
            errors[rows] = error[rows, at[rows]]
        return periods.reshape(lead), errors.reshape(lead)

    def misses(
        self, tolerance: float = MATCH_GOAL, band: "tuple[float, float]" = MATCHED_BAND
    ) -> "list[tuple[int | tuple[int, ...], float, float]]":
        """The records whose ratio is further than `tolerance` from the factors somewhere in `band`.

        Each as (record, period, error): the record's index along the leading
        axes (an int for one axis, a tuple for more, 0 for a single record),
        its worst period in `band` (s) and ``ratio / factors - 1`` there
        (`worst`). By default those the matching leaves more than 5% off at
        0.2-10 s (docs/usage.md states the records it cannot bring there).
        """
        periods, errors = self.worst(band)
        lead = self.input.shape[:-1]
        found: list[tuple[int | tuple[int, ...], float, float]] = []
        for flat in np.flatnonzero(np.abs(errors.reshape(-1)) > tolerance).tolist():
            index = tuple(int(k) for k in np.unravel_index(flat, lead)) if lead else ()
            record: int | tuple[int, ...] = index[0] if len(index) == 1 else (index if index else 0)
            found.append((record, float(periods.reshape(-1)[flat]), float(errors.reshape(-1)[flat])))
        return found

    @property
    def records(self) -> int:
        """The number of records."""
        return int(np.prod(self.input.shape[:-1], dtype=np.int64))

    def _flat(self, record: "int | tuple[int, ...] | None") -> int:
        """The place of `record` (an index along the leading axes; None, the first) among all records."""
        lead = self.input.shape[:-1]
        if not lead or record is None:
            return 0
        index = tuple(int(k) for k in np.atleast_1d(record))
        if len(index) != len(lead) or not all(-n <= k < n for k, n in zip(index, lead)):
            raise IndexError(f"no record {record!r} among records of shape {lead}")
        return int(np.ravel_multi_index(tuple(k % n for k, n in zip(index, lead)), lead))

    def _row(self, name: str, record: "int | tuple[int, ...] | None") -> "NDArray[np.float64]":
        row: "NDArray[np.float64]" = getattr(self, name).reshape(-1, self.periods.size)[self._flat(record)]
        return row

    def _scalar(self, name: str, record: "int | tuple[int, ...] | None") -> float:
        return float(getattr(self, name).reshape(-1)[self._flat(record)])

    def table(self, record: "int | tuple[int, ...] | None" = None) -> str:
        """The numbers of one record as a text table: period, both spectra, their ratio and the factor.

        `record` is an index along the records' leading axes (an int for
        one axis, a tuple for more); by default the first record.
        """
        name = self.model.name.upper()
        lines = [
            f"Vs30 {self._scalar('vs30', record):g} m/s from {self._scalar('vs30_sim', record):g} m/s, "
            f"PGA {self._scalar('pga', record):.4g} g, damping {self.damping:g}",
            f"{'period s':>9}  {'SA in':>10}  {'SA out':>10}  {'ratio':>7}  {name:>7}  {'ratio/' + name:>10}",
        ]
        rows = zip(
            self.periods, self._row("input", record), self._row("output", record),
            self._row("ratio", record), self._row("factors", record),
        )
        for period, before, after, ratio, factor in rows:
            lines.append(
                f"{period:9.3g}  {before:10.4g}  {after:10.4g}  {ratio:7.3f}  {factor:7.3f}  {ratio / factor:10.3f}"
            )
        periods, errors = self.worst()
        at, off = float(periods.reshape(-1)[self._flat(record)]), float(errors.reshape(-1)[self._flat(record)])
        if not np.isnan(off):
            how = "matched" if self.match else "the plain filter"
            lines.append(f"worst at {MATCHED_BAND[0]:g}-{MATCHED_BAND[1]:g} s: {off:+.1%} at {at:g} s ({how})")
        return "\n".join(lines)

    def plot(
        self, path: Any = None, *, records: "list[int | tuple[int, ...]] | None" = None, file_format: str = "png"
    ) -> Any:
        """Draw the check: response spectra of input and output, and their ratio beside CB14's factors.

        Parameters
        ----------
        path : str or path-like or binary file, optional
            Where to write the figure.
        records : list, optional
            The records to draw (indices along the leading axes); by default
            the first (up to 6).
        file_format : str, optional
            The format written to `path`: "png" (the default), "pdf", "svg"
            or any other format matplotlib writes.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from siteamp.io.plot import require_matplotlib

        require_matplotlib()
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        lead = self.input.shape[:-1]
        chosen = records if records is not None else [
            tuple(int(k) for k in np.unravel_index(flat, lead)) if lead else 0 for flat in range(min(self.records, 6))
        ]
        figure = Figure(figsize=(11.0, 4.8), dpi=110, layout="constrained")
        FigureCanvasAgg(figure)
        spectra, ratios = figure.subplots(1, 2)
        for record in chosen:
            key = tuple(int(k) for k in np.atleast_1d(record))
            name = "" if not lead else f"record {key[0] if len(key) == 1 else key}, "
            label = f"{name}Vs30 {self._scalar('vs30', record):g} m/s"
            (line,) = spectra.loglog(self.periods, self._row("output", record), label=f"{label}: output")
            spectra.loglog(self.periods, self._row("input", record), color=line.get_color(), linestyle=":",
                           label=f"{label}: input")
            ratios.semilogx(self.periods, self._row("ratio", record), color=line.get_color(), label=f"{label}: SA ratio")
            ratios.semilogx(self.periods, self._row("factors", record), color=line.get_color(), linestyle="none",
                            marker="o", markerfacecolor="none", label=f"{label}: {self.model.name.upper()} factor")
        spectra.set_xlabel("period (s)")
        spectra.set_ylabel(f"pseudo-spectral acceleration, {self.damping:.0%} damping")
        spectra.set_title("Response spectra: input (dotted) and output")
        ratios.set_xlabel("period (s)")
        ratios.set_ylabel("amplification")
        ratios.set_title(f"Output / input beside {self.model.name.upper()}'s factors (circles)")
        ratios.axhline(1.0, color="0.6", linewidth=0.8)
        for axes in (spectra, ratios):
            axes.grid(True, which="both", linewidth=0.3)
        ratios.legend(fontsize="x-small")
        if path is not None:
            figure.savefig(path, format=file_format)
        return figure


def response_spectrum_check(
    acc: "ArrayLike",
    dt: float,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    *,
    model: "str | Model" = "cb14",
    pga: "ArrayLike | None" = None,
    units: str = "g",
    periods: "ArrayLike | None" = None,
    damping: float = 0.05,
    workers: int | None = None,
    check: str = "warn",
    components: "Sequence[str] | None" = None,
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
    fft: str = "numpy",
) -> ResponseSpectrumCheck:
    """Amplify records with a response-spectral model and compare their response spectra with its factors.

    The response-spectral models' factors (CB14's, BSSA14's, NGA-East's)
    are ratios of response spectra; `amplify` matches its filter on the
    records' response spectra by default, or applies the factors to
    Fourier spectra as they are (``match=False``, the usual
    approximation). This check amplifies the records as `amplify` does and
    returns, for each record, the response spectra of input and output,
    their ratio, and the model's factors at the same periods: where ratio
    and factor agree, the matching (or the approximation) holds.

    Parameters
    ----------
    acc, dt, vs30, vs30_sim, pga, units, workers, check, components, low, phase, match, fft
        As for `amplify` (one level a station by default; the verticals,
        named by `components`, amplified with their station's factors):
        matched by default, and the check shows how close the matching
        came; with 5% damping, matched records whose ratio stays more than
        5% off the factors somewhere at 0.2-10 s are named in a
        `UserWarning` with their worst period and error
        (`ResponseSpectrumCheck.misses`). A station's pair is matched on its
        RotD50, and the warning judges it so ("the pair of station 0 (its
        RotD50) ..."); the check's own figures (`ratio`, `worst`, `misses`)
        are each record's, and a pair's components may each be further off
        than their RotD50.
    model : str or Model, default "cb14"
        A response-spectral model: "cb14", "bssa14" or "nga_east" (any
        case), or a `Model` of `MODELS`.
    periods : array_like, optional
        Periods, s. By default the model's own periods from 0.01 s to 10 s
        that are at least twice dt (shorter ones lie above the Nyquist
        frequency).
    damping : float
        Fraction of critical damping of the spectra (default 0.05, the
        models').

    Returns
    -------
    ResponseSpectrumCheck
        With ``.table(record)`` for the numbers of a record and
        ``.plot(path)`` for a figure.

    Raises
    ------
    ValueError
        If `model` is not a response-spectral model, or dt is too coarse for
        any of its periods; and what `amplify` raises.

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> acc = np.random.default_rng(0).standard_normal(3000) * 0.05 * np.hanning(3000)
    >>> check = siteamp.response_spectrum_check(acc, 0.01, 300, 760, model="bssa14", periods=[0.2, 1.0])
    >>> check.factors.shape
    (2,)
    """
    return _spectrum_check(acc, dt, vs30, vs30_sim, model=model, pga=pga, units=units, periods=periods,
                           damping=damping, workers=workers, check=check, components=components, low=low,
                           phase=phase, match=match, fft=fft)


def stations_spectrum_check(acc: "ArrayLike", dt: float, vs30: "ArrayLike", vs30_sim: "ArrayLike",
                            names: "Sequence[str]", **options: Any) -> ResponseSpectrumCheck:
    """`response_spectrum_check` of one record a station (`acc` of shape (stations, samples)) for
    the command, whose warning of what matching left names each record by `names` (its station and
    file) in the command's words rather than by its index and the Python API's."""
    return _spectrum_check(acc, dt, vs30, vs30_sim, named=list(names), **options)


def _spectrum_check(
    acc: "ArrayLike", dt: float, vs30: "ArrayLike", vs30_sim: "ArrayLike", *, model: "str | Model" = "cb14",
    pga: "ArrayLike | None" = None, units: str = "g", periods: "ArrayLike | None" = None, damping: float = 0.05,
    workers: int | None = None, check: str = "warn", components: "Sequence[str] | None" = None,
    low: str = "taper", phase: str = "minimum", match: bool | None = None, fft: str = "numpy",
    named: "list[str] | None" = None,
) -> ResponseSpectrumCheck:
    found = resolve_model(model)
    if not found.response_spectral:
        raise ValueError(f"model must be a response-spectral model (CB14, BSSA14, NGA-East), not {found.name.upper()}, "
                         "whose factors are not ratios of response spectra")
    interval = time_step(dt)
    if periods is None:
        axis = matched_periods(interval, model=str(found.native))
        if axis.size == 0:
            raise ValueError(f"dt = {interval:g} s is too coarse for any {found.name.upper()} period "
                             "(the shortest it can show is 2 dt)")
    else:
        axis = np.atleast_1d(np.asarray(_real_array("periods", periods), dtype=np.float64))
    used = amplify_records(acc, interval, vs30, vs30_sim, model=found.name, pga=pga, units=units, workers=workers,
                           check=check, components=components, low=low, phase=phase, match=match, fft=fft)
    lead = used.acc.shape[:-1]
    original = as_records(acc)
    before = response_spectra(original, interval, axis, damping=damping, workers=workers)
    after = response_spectra(used.acc, interval, axis, damping=damping, workers=workers)
    sites = amplification(found.name, used.vs30.reshape(-1), used.vs30_sim.reshape(-1), used.pga.reshape(-1))
    factors = sites.interpolate(1.0 / axis).reshape(*lead, axis.size)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = after / before
    checked = ResponseSpectrumCheck(
        periods=axis, input=before, output=after, ratio=ratio, factors=factors,
        pga=used.pga, vs30=used.vs30, vs30_sim=used.vs30_sim, damping=float(damping), model=found,
        match=used.match,
    )
    if used.match and damping == 0.05:
        _report_misses(checked, original, used, interval, components, named)
    return checked


def _index(flat: int, shape: tuple[int, ...]) -> "int | tuple[int, ...]":
    index = tuple(int(k) for k in np.unravel_index(flat, shape))
    return index[0] if len(index) == 1 else index


def _matched_misses(
    checked: ResponseSpectrumCheck, original: "NDArray[np.float64]", used: Any, dt: float, components: object,
    named: "list[str] | None" = None,
) -> "tuple[list[tuple[str, float, float]], int, int]":
    """What matching left more than `MATCH_GOAL` off the factors at 0.2-10 s, judged as it matched: a
    station's pair of horizontals by its RotD50 (both records share one filter), every other record
    by its own PSA; a vertical that took its horizontals' filter is not judged. Each as (what, worst
    period, error there; a record named by `named`, one name a record, where given); and the numbers
    of records and of pairs judged."""
    lead = used.acc.shape[:-1]
    samples = used.acc.shape[-1]
    inside = (checked.periods >= MATCHED_BAND[0]) & (checked.periods <= MATCHED_BAND[1])
    if not inside.any():
        return [], 0, 0
    stations, per_station = component_layout(lead, components) if lead else (1, 1)
    vertical = np.zeros(max(1, stations * per_station), dtype=bool) if used.vertical is None else \
        np.asarray(used.vertical).reshape(-1)
    before, after = original.reshape(-1, samples), used.acc.reshape(-1, samples)
    vs30, vs30_sim, pga = (np.asarray(values).reshape(-1) for values in (used.vs30, used.vs30_sim, used.pga))
    periods = checked.periods[inside]
    skipped: set[int] = set()
    pairs = 0
    found: list[tuple[str, float, float]] = []
    for station in range(stations if per_station > 1 else 0):
        rows = [station * per_station + k for k in range(per_station)]
        horizontals = [row for row in rows if not vertical[row]]
        if len(horizontals) in (1, 2):
            skipped.update(row for row in rows if vertical[row])
        if len(horizontals) != 2 or len({float(vs30[r]) for r in horizontals}) > 1 or \
                len({float(vs30_sim[r]) for r in horizontals}) > 1:
            continue
        skipped.update(horizontals)
        pairs += 1
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = rotd50(after[horizontals][None], dt, periods)[0] / rotd50(before[horizontals][None], dt, periods)[0]
        level = float(_exact.exp(np.mean(_exact.log(np.maximum(pga[horizontals], 1e-300))))) if pga[horizontals].min() > 0 else 0.0
        target = amplification(checked.model.name, float(vs30[horizontals[0]]), float(vs30_sim[horizontals[0]]),
                               level).interpolate(1.0 / periods)[0]
        error = ratio / target - 1.0
        if np.isnan(error).any():
            continue
        worst = int(np.argmax(np.abs(error)))
        if abs(error[worst]) > MATCH_GOAL:
            name = f"the pair of station {_index(station, lead[:-1])}" if len(lead) > 1 else "the pair"
            found.append((f"{name} (its RotD50)", float(periods[worst]), float(error[worst])))
    worst_periods, worst_errors = checked.worst()
    for flat in range(before.shape[0]):
        error = float(np.reshape(worst_errors, -1)[flat])
        if flat not in skipped and abs(error) > MATCH_GOAL:  # NaN, a silent record, is not
            name = named[flat] if named is not None else f"record {_index(flat, lead)}" if lead else "the record"
            found.append((name, float(np.reshape(worst_periods, -1)[flat]), error))
    return found, before.shape[0] - len(skipped), pairs


def _report_misses(
    checked: ResponseSpectrumCheck, original: "NDArray[np.float64]", used: Any, dt: float, components: object,
    named: "list[str] | None" = None,
) -> None:
    """Warn of what matching left more than `MATCH_GOAL` off the factors at 0.2-10 s, with each one's
    figure: from Python by the records' indices, for the command (`named`) by their stations."""
    missed, records, pairs = _matched_misses(checked, original, used, dt, components, named)
    if not missed:
        return
    judged = " and ".join(part for part in (f"{records} record{'s' if records != 1 else ''}" if records else "",
                                            f"{pairs} pair{'s' if pairs != 1 else ''}" if pairs else "") if part)
    name = checked.model.name.upper()
    shown = "; ".join(
        f"{what} {abs(error):.1%} {'below' if error < 0 else 'above'} at {period:g} s"
        for what, period, error in missed[:5]
    ) + (f"; and {len(missed) - 5} more" if len(missed) > 5 else "")
    left = (f"matching left {len(missed)} of {judged} more than {MATCH_GOAL:.0%} off {name}'s factors "
            f"at {MATCHED_BAND[0]:g}-{MATCHED_BAND[1]:g} s, each at its worst period: {shown}")
    if named is not None:  # the command's drawing: its stations' first records, in its words
        warnings.warn(f"--check-plot: {left} (docs/usage.md states what matching cannot reach)",
                      UserWarning, skip_file_prefixes=(_PACKAGE,))
        return
    warnings.warn(
        f"{left} (ResponseSpectrumCheck.misses lists them; docs/usage.md states what matching cannot reach)",
        UserWarning, skip_file_prefixes=(_PACKAGE,),
    )


def cb14_check(
    acc: "ArrayLike",
    dt: float,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    *,
    pga: "ArrayLike | None" = None,
    units: str = "g",
    periods: "ArrayLike | None" = None,
    damping: float = 0.05,
    workers: int | None = None,
    check: str = "warn",
    components: "Sequence[str] | None" = None,
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
    fft: str = "numpy",
) -> ResponseSpectrumCheck:
    """Amplify records with CB14 and compare their response spectra with CB14's factors.

    `response_spectrum_check` with ``model="cb14"``.

    CB14's factors are ratios of response spectra; `amplify` matches its
    filter on the records' response spectra by default, or applies them to
    Fourier spectra as they are (``match=False``, the usual approximation).
    This check amplifies the records as `amplify` does and returns, for
    each record, the response spectra of input and output, their ratio,
    and CB14's factors at the same periods: where ratio and factor agree,
    the matching (or the approximation) holds.

    Parameters
    ----------
    acc, dt, vs30, vs30_sim, pga, units, workers, check, components, low, phase, match, fft
        As for `response_spectrum_check`: matched by default, and matched
        records left more than 5% off CB14's factors at 0.2-10 s are named
        in a warning with their worst period and error.
    periods : array_like, optional
        Periods, s. By default CB14's own periods from 0.01 s to 10 s that
        are at least twice dt (shorter ones lie above the Nyquist frequency).
    damping : float
        Fraction of critical damping of the spectra (default 0.05, CB14's).

    Returns
    -------
    ResponseSpectrumCheck
        With ``.table(record)`` for the numbers of a record and
        ``.plot(path)`` for a figure.

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> acc = np.random.default_rng(0).standard_normal(3000) * 0.05 * np.hanning(3000)
    >>> check = siteamp.cb14_check(acc, 0.01, vs30=300, vs30_sim=760, periods=[0.2, 1.0, 2.0])
    >>> print(check.table())
    Vs30 300 m/s from 760 m/s, PGA 0.1468 g, damping 0.05
     period s       SA in      SA out    ratio     CB14  ratio/CB14
          0.2      0.1847      0.2302    1.247    1.242       1.004
            1     0.06497      0.1371    2.110    2.114       0.998
            2     0.03808     0.08457    2.221    2.221       1.000
    worst at 0.2-10 s: +0.4% at 0.2 s (matched)

    The plain filter, CB14's factors on the Fourier spectrum (``match=False``):

    >>> plain = siteamp.cb14_check(acc, 0.01, vs30=300, vs30_sim=760, periods=[0.2, 1.0, 2.0], match=False)
    >>> print(plain.table().splitlines()[-1])
    worst at 0.2-10 s: +5.9% at 0.2 s (the plain filter)
    >>> plain.misses()
    [(0, 0.2, 0.05853101013044881)]
    """
    return response_spectrum_check(acc, dt, vs30, vs30_sim, model=CB14, pga=pga, units=units, periods=periods,
                                   damping=damping, workers=workers, check=check, components=components, low=low,
                                   phase=phase, match=match, fft=fft)
