"""Response spectra of records, and the check of CB14's factors applied to Fourier spectra.

CB14's factors are ratios of 5%-damped response spectra, while `amplify`
multiplies Fourier spectra by them: the usual approximation in broadband
practice. `cb14_check` shows how close it comes for given records: the
response spectra of input and output, their ratio, and CB14's factors beside
it.

The response of each oscillator is the exact solution for an input that is
linear between samples (Nigam and Jennings, 1969): a recurrence of two states
with constant coefficients, stepped in NumPy over all records and periods at
once.
"""

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np

from siteamp.factors.inputs import real_array as _real_array
from siteamp.factors.models import CB14, amplification
from siteamp.factors.periods import CB14_PERIODS
from siteamp.records.amplify import amplify_records, as_records, time_step
from siteamp.records.oscillators import peak_displacements

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    from numpy.typing import ArrayLike, NDArray

__all__ = ["ResponseSpectrumCheck", "cb14_check", "response_spectra"]

def response_spectra(
    acc: "ArrayLike", dt: float, periods: "ArrayLike", *, damping: float = 0.05
) -> "NDArray[np.float64]":
    """Pseudo-spectral accelerations of records: ``(2 pi / T)**2`` times the peak relative displacement.

    Parameters
    ----------
    acc : array_like
        One record (1-D) or many, time on the last axis, in any units.
    dt : float
        Sample interval, s.
    periods : array_like
        Oscillator periods T, s, positive (1-D, or a single value).
    damping : float
        Fraction of critical damping, 0 <= damping < 1 (default 0.05).

    Returns
    -------
    ndarray
        float64 of shape ``acc.shape[:-1] + (len(periods),)``, in acc's units.

    Notes
    -----
    Each oscillator starts at rest and is stepped by the exact solution for
    an input linear between samples (Nigam and Jennings, 1969), so no
    sub-stepping is needed at short periods. The response after the record's
    end (free vibration) is not followed.

    Examples
    --------
    >>> import numpy as np, siteamp
    >>> t = np.arange(2000) * 0.01
    >>> psa = siteamp.response_spectra(0.1 * np.sin(2 * np.pi * t), 0.01, [0.5, 1.0, 2.0])
    >>> psa.shape
    (3,)
    """
    records = as_records(acc)
    interval = time_step(dt)
    axis = np.asarray(_real_array("periods", periods), dtype=np.float64)
    if axis.ndim > 1 or axis.size == 0:
        raise ValueError(f"periods must be one period or a 1-D array of them, not shape {axis.shape}")
    if not (np.isfinite(axis).all() and (axis > 0).all()):
        raise ValueError("periods must be positive, finite numbers of seconds")
    if not (isinstance(damping, (int, float, np.floating)) and 0 <= damping < 1):
        raise ValueError(f"damping must be a fraction of critical damping, 0 <= damping < 1, not {damping!r}")
    lead = records.shape[:-1]
    flat = np.asarray(records.reshape(-1, records.shape[-1]), dtype=np.float64)
    if not np.isfinite(flat).all():
        raise ValueError("acc holds NaN or infinite samples")
    peaks = peak_displacements(flat, interval, axis.reshape(-1), float(damping))
    psa = peaks * (2.0 * np.pi / axis.reshape(-1)) ** 2
    return psa.reshape(*lead, axis.size) if axis.ndim else psa.reshape(lead)


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class ResponseSpectrumCheck:
    """Response spectra of records before and after CB14's factors, beside the factors.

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
        CB14's factors at the periods (at its own periods, its own values),
        for each record: what the ratio would be if the approximation held.
    pga : ndarray
        PGA in g that the factors were computed for, per record.
    vs30, vs30_sim : ndarray
        Per record, m/s.
    damping : float
        Fraction of critical damping.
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

    def __repr__(self) -> str:
        return f"<ResponseSpectrumCheck: {self.records} records x {self.periods.size} periods>"

    @property
    def records(self) -> int:
        """The number of records."""
        return int(np.prod(self.input.shape[:-1], dtype=np.int64))

    def _flat(self, record: "int | tuple[int, ...]") -> int:
        """The place of `record` (an index along the leading axes) among all records."""
        lead = self.input.shape[:-1]
        if not lead:
            return 0
        index = tuple(int(k) for k in np.atleast_1d(record))
        if len(index) != len(lead) or not all(-n <= k < n for k, n in zip(index, lead)):
            raise IndexError(f"no record {record!r} among records of shape {lead}")
        return int(np.ravel_multi_index(tuple(k % n for k, n in zip(index, lead)), lead))

    def _row(self, name: str, record: "int | tuple[int, ...]") -> "NDArray[np.float64]":
        row: "NDArray[np.float64]" = getattr(self, name).reshape(-1, self.periods.size)[self._flat(record)]
        return row

    def _scalar(self, name: str, record: "int | tuple[int, ...]") -> float:
        return float(getattr(self, name).reshape(-1)[self._flat(record)])

    def table(self, record: "int | tuple[int, ...]" = 0) -> str:
        """The numbers of one record as a text table: period, both spectra, their ratio and the factor."""
        lines = [
            f"Vs30 {self._scalar('vs30', record):g} m/s from {self._scalar('vs30_sim', record):g} m/s, "
            f"PGA {self._scalar('pga', record):.4g} g, damping {self.damping:g}",
            f"{'period s':>9}  {'SA in':>10}  {'SA out':>10}  {'ratio':>7}  {'CB14':>7}  {'ratio/CB14':>10}",
        ]
        rows = zip(
            self.periods, self._row("input", record), self._row("output", record),
            self._row("ratio", record), self._row("factors", record),
        )
        for period, before, after, ratio, factor in rows:
            lines.append(
                f"{period:9.3g}  {before:10.4g}  {after:10.4g}  {ratio:7.3f}  {factor:7.3f}  {ratio / factor:10.3f}"
            )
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
                            marker="o", markerfacecolor="none", label=f"{label}: CB14 factor")
        spectra.set_xlabel("period (s)")
        spectra.set_ylabel(f"pseudo-spectral acceleration, {self.damping:.0%} damping")
        spectra.set_title("Response spectra: input (dotted) and output")
        ratios.set_xlabel("period (s)")
        ratios.set_ylabel("amplification")
        ratios.set_title("Output / input beside CB14's factors (circles)")
        ratios.axhline(1.0, color="0.6", linewidth=0.8)
        for axes in (spectra, ratios):
            axes.grid(True, which="both", linewidth=0.3)
        ratios.legend(fontsize="x-small")
        if path is not None:
            figure.savefig(path, format=file_format)
        return figure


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
    match: bool = False,
) -> ResponseSpectrumCheck:
    """Amplify records with CB14 and compare their response spectra with CB14's factors.

    CB14's factors are ratios of response spectra; `amplify` applies them to
    Fourier spectra, the usual approximation. This check amplifies the
    records as `amplify` does and returns, for each record, the response
    spectra of input and output, their ratio, and CB14's factors at the
    same periods: where ratio and factor agree, the approximation holds.

    Parameters
    ----------
    acc, dt, vs30, vs30_sim, pga, units, workers, check, components, low, phase, match
        As for `amplify` (one level a station by default; the verticals,
        named by `components`, amplified with their station's factors):
        with ``match=True`` the records are amplified with CB14's factors
        matched on their response spectra, and the check shows how close
        the matching came.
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
          0.2      0.1847      0.2452    1.328    1.242       1.069
            1     0.06497       0.136    2.094    2.114       0.990
            2     0.03808      0.0818    2.148    2.221       0.967
    """
    interval = time_step(dt)
    if periods is None:
        axis = np.array(sorted(p for p in CB14_PERIODS if p >= 2 * interval), dtype=np.float64)
        if axis.size == 0:
            raise ValueError(f"dt = {interval:g} s is too coarse for any CB14 period (the shortest it can show is 2 dt)")
    else:
        axis = np.atleast_1d(np.asarray(_real_array("periods", periods), dtype=np.float64))
    used = amplify_records(acc, interval, vs30, vs30_sim, model="cb14", pga=pga, units=units, workers=workers,
                           check=check, components=components, low=low, phase=phase, match=match)
    lead = used.acc.shape[:-1]
    original = as_records(acc)
    before = response_spectra(original, interval, axis, damping=damping)
    after = response_spectra(used.acc, interval, axis, damping=damping)
    sites = amplification(CB14.name, used.vs30.reshape(-1), used.vs30_sim.reshape(-1), used.pga.reshape(-1))
    factors = sites.interpolate(1.0 / axis).reshape(*lead, axis.size)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = after / before
    return ResponseSpectrumCheck(
        periods=axis, input=before, output=after, ratio=ratio, factors=factors,
        pga=used.pga, vs30=used.vs30, vs30_sim=used.vs30_sim, damping=float(damping),
    )
