"""Site-amplification factors from whatever the caller has at hand.

`siteamp._utils` is exact and strict: it takes three one-dimensional float64
arrays of equal length and returns a bare matrix. This module turns scalars,
sequences and arrays of any real dtype into those three arrays (broadcast
against each other and converted once), calls `_utils`, optionally in chunks on
several threads, and wraps the matrix in a `SiteAmplification` that knows its
frequencies, its model and its inputs.
"""

import dataclasses
import numbers
from collections.abc import Callable
from typing import TYPE_CHECKING, Literal

import numpy as np

from siteamp import _utils

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = [
    "MODELS",
    "Model",
    "SiteAmplification",
    "amplification",
    "bayless_abrahamson_2018",
    "campbell_bozorgnia_2014",
]

# The periods of the 21 spectral columns of CB14, in seconds, in column order.
# Each frequency of `_utils` is 1.0 / T of the period written here.
_CB14_PERIODS = (
    10.0, 7.5, 5.0, 4.0, 3.0, 2.0, 1.5, 1.0, 0.75, 0.5, 0.4,
    0.3, 0.25, 0.2, 0.15, 0.1, 0.075, 0.05, 0.03, 0.02, 0.01,
)


@dataclasses.dataclass(frozen=True)
class Model:
    """One ground-motion model whose site term `_utils` evaluates.

    Attributes:
        name: short name, "cb14" or "ba18".
        title: authors and year.
        quantity: what the factors multiply.
        function: name of the `_utils` function that computes the factors.
        frequencies_function: name of the `_utils` function that returns the
            frequency axis.
        pga_column: index of the column that holds the factor of peak ground
            acceleration (CB14 only), or None.
    """

    name: str
    title: str
    quantity: str
    function: str
    frequencies_function: str
    pga_column: int | None

    def _require(self, attribute: str) -> Callable[..., "NDArray[np.float64]"]:
        found: Callable[..., "NDArray[np.float64]"] | None = getattr(_utils, attribute, None)
        if found is None:
            raise NotImplementedError(
                f"this build of siteamp._utils has no {self.name.upper()} model "
                f"(it lacks {attribute}); rebuild siteamp with it"
            )
        return found

    @property
    def available(self) -> bool:
        """True when this build of `_utils` can compute the model."""
        return hasattr(_utils, self.function) and hasattr(_utils, self.frequencies_function)

    def frequencies(self) -> "NDArray[np.float64]":
        """The model's frequency axis in Hz, a new read-only float64 array."""
        axis = self._require(self.frequencies_function)()
        axis.flags.writeable = False
        return axis


CB14 = Model(
    name="cb14",
    title="Campbell and Bozorgnia (2014)",
    quantity="response spectral acceleration (5% damping) and PGA",
    function="_campbell_bozorgnia_2014",
    frequencies_function="_campbell_bozorgnia_2014_frequencies",
    pga_column=21,
)
BA18 = Model(
    name="ba18",
    title="Bayless and Abrahamson (2018)",
    quantity="Fourier amplitude (effective amplitude spectrum, EAS)",
    function="_bayless_abrahamson_2018_eas",
    frequencies_function="_bayless_abrahamson_2018_frequencies",
    pga_column=None,
)

MODELS: dict[str, Model] = {"cb14": CB14, "ba18": BA18}
_MODEL_ALIASES = {
    "cb14": CB14,
    "campbell_bozorgnia_2014": CB14,
    "ba18": BA18,
    "bayless_abrahamson_2018": BA18,
    "bayless_abrahamson_2018_eas": BA18,
}



def resolve_model(model: object) -> Model:
    """The `Model` that `model` names: a `Model`, or a name such as "cb14" (any case)."""
    if isinstance(model, Model):
        return model
    found = _MODEL_ALIASES.get(model.lower()) if isinstance(model, str) else None
    if found is None:
        raise ValueError(f"unknown model {model!r}; choose 'cb14' or 'ba18', or a Model of siteamp.MODELS")
    return found


Outside = Literal["hold", "nan", "raise"]
_OUTSIDE_RULES = ("hold", "nan", "raise")


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class SiteAmplification:
    """Amplification factors of n sites on one model's frequency axis.

    Every array is float64 and read-only.

    Attributes:
        model: the model (`Model`); `model.name` is "cb14" or "ba18".
        factors: (n, F) multiplicative factors, row i for site i, column j
            for `frequencies[j]`. They carry a motion computed for the
            simulation's site condition (`vs30_sim`) to the site's own (`vs30`).
        frequencies: (F,) frequency axis in Hz, ascending. For CB14 the last
            entry, 1000 Hz, stands for peak ground acceleration.
        periods: (F,) for CB14, the spectral periods in seconds, with 0.0 in
            the PGA column; None for BA18.
        vs30: (n,) Vs30 of each site, m/s, as passed to `_utils`.
        vs30_sim: (n,) Vs30 of the simulation's site condition, m/s.
        pga: (n,) peak ground acceleration of the input motion, g.
    """

    model: Model
    factors: "NDArray[np.float64]"
    frequencies: "NDArray[np.float64]"
    periods: "NDArray[np.float64] | None"
    vs30: "NDArray[np.float64]"
    vs30_sim: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"

    def __len__(self) -> int:
        return int(self.factors.shape[0])

    def __repr__(self) -> str:
        band_low, band_high = self.band
        pga = ", plus PGA" if self.pga_column is not None else ""
        return (
            f"<SiteAmplification {self.model.name}: {len(self)} sites x "
            f"{self.frequencies.size} frequencies ({band_low:g} to {band_high:g} Hz{pga})>"
        )

    @property
    def pga_column(self) -> int | None:
        """Index of the PGA column (21 for CB14), or None (BA18)."""
        return self.model.pga_column

    @property
    def pga_factors(self) -> "NDArray[np.float64]":
        """(n,) factors of peak ground acceleration (CB14 only)."""
        if self.pga_column is None:
            raise ValueError(f"{self.model.name.upper()} has no PGA column")
        return self.factors[:, self.pga_column]

    @property
    def spectral_frequencies(self) -> "NDArray[np.float64]":
        """The frequencies of the spectral columns (all but CB14's PGA), Hz."""
        return self.frequencies[self._spectral]

    @property
    def spectral_factors(self) -> "NDArray[np.float64]":
        """(n, F') factors of the spectral columns (all but CB14's PGA)."""
        return self.factors[:, self._spectral]

    @property
    def band(self) -> tuple[float, float]:
        """Lowest and highest spectral frequency in Hz: the interpolation band."""
        spectral = self.spectral_frequencies
        return float(spectral[0]), float(spectral[-1])

    @property
    def _spectral(self) -> slice:
        return slice(None, self.pga_column)

    def interpolate(self, frequencies: "ArrayLike", *, outside: Outside = "hold") -> "NDArray[np.float64]":
        """Factors at arbitrary frequencies, for example the FFT bins of a waveform.

        Between two neighbouring model frequencies f0 < f < f1 the logarithm
        of the factor is linear in the logarithm of the frequency:

            ln A(f) = ln A0 + (ln f - ln f0) / (ln f1 - ln f0) * (ln A1 - ln A0)

        At a model frequency the model's factor is returned bit for bit. Only
        the spectral columns take part; CB14's PGA column (1000 Hz) does not.

        Outside the band (see `band`) the rule is `outside`:
            "hold"  (default) the factor at the nearest end of the band: below
                    the lowest frequency, 0 Hz included, the lowest frequency's
                    factor; above the highest, the highest's;
            "nan"   NaN;
            "raise" ValueError if any frequency lies outside.

        Args:
            frequencies: frequencies in Hz, any shape, real, >= 0, not NaN
                (for a two-sided FFT axis pass its absolute value).
            outside: the rule outside the band.

        Returns:
            float64 array of shape (n, *frequencies.shape): row i for site i.
        """
        if outside not in _OUTSIDE_RULES:
            raise ValueError(f"outside must be one of {', '.join(map(repr, _OUTSIDE_RULES))}, not {outside!r}")
        query = np.asarray(_real_array("frequencies", frequencies), dtype=np.float64)
        shape = query.shape
        query = query.reshape(-1)
        if np.isnan(query).any():
            raise ValueError("frequencies must not be NaN")
        if (query < 0).any():
            raise ValueError(
                "frequencies must be >= 0 Hz (for a two-sided FFT axis pass np.abs of it)"
            )
        axis = self.spectral_frequencies
        table = self.spectral_factors
        low, high = axis[0], axis[-1]
        below = query < low
        above = query > high
        if outside == "raise" and (below.any() or above.any()):
            offending = query[below | above]
            raise ValueError(
                f"frequencies from {offending.min():g} to {offending.max():g} Hz lie outside "
                f"the {self.model.name.upper()} band of {low:g} to {high:g} Hz"
            )

        # Bracket every query by model frequencies: axis[left] <= f < axis[left + 1],
        # the last interval closed on the right.
        left = np.clip(np.searchsorted(axis, query, side="right") - 1, 0, axis.size - 2)
        right = left + 1
        with np.errstate(divide="ignore", invalid="ignore"):
            log_axis = np.log(axis)
            log_table = np.log(table)
            position = (np.log(query) - log_axis[left]) / (log_axis[right] - log_axis[left])
            result = np.exp(log_table[:, left] + position * (log_table[:, right] - log_table[:, left]))

        # The model's own factors, untouched, wherever a query hits a model frequency.
        on_left = query == axis[left]
        on_right = query == axis[right]
        result[:, on_left] = table[:, left[on_left]]
        result[:, on_right] = table[:, right[on_right]]

        if outside == "hold":
            result[:, below] = table[:, :1]
            result[:, above] = table[:, -1:]
        else:
            result[:, below | above] = np.nan
        shaped: "NDArray[np.float64]" = result.reshape((len(self), *shape))
        return shaped


def _real_array(name: str, value: object) -> np.ndarray:
    """`value` as a NumPy array of real numbers (not yet float64), or a clear error."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} cannot be read as numbers: {error}") from None
    kind = array.dtype.kind
    if kind in "iuf":
        return array
    if kind == "c":
        raise TypeError(f"{name} is complex ({array.dtype}); site values must be real numbers")
    if kind == "b":
        raise TypeError(f"{name} is boolean; give numbers")
    if kind == "O":
        for index, element in np.ndenumerate(array):
            # Real numbers, and numbers that are not complex (decimal.Decimal).
            real = isinstance(element, numbers.Real) or (
                isinstance(element, numbers.Number) and not isinstance(element, numbers.Complex)
            )
            if isinstance(element, bool) or not real:
                where = f" at index {index[0] if len(index) == 1 else index}" if index else ""
                raise TypeError(
                    f"{name} holds {element!r}{where}, which is not a real number"
                )
        return array
    if kind in "US":
        raise TypeError(f"{name} holds text ({array.dtype}), not numbers")
    raise TypeError(f"{name} must hold real numbers, not {array.dtype}")


def _site_count(lengths: dict[str, int]) -> int:
    """The number of sites that the per-site lengths broadcast to (1 when all are single values)."""
    distinct = set(lengths.values()) - {1}
    if len(distinct) > 1:
        described = ", ".join(f"{name} has {length}" for name, length in lengths.items())
        raise ValueError(
            f"vs30, vs30_sim and pga do not broadcast to one set of sites: {described} values; "
            "give one value per site or a single value for all"
        )
    return distinct.pop() if distinct else 1


def _site_arrays(
    vs30: object, vs30_sim: object, pga: object
) -> tuple["NDArray[np.float64]", "NDArray[np.float64]", "NDArray[np.float64]"]:
    """The three inputs broadcast to n sites, each a new contiguous float64 array."""
    named = {"vs30": vs30, "vs30_sim": vs30_sim, "pga": pga}
    arrays = {}
    for name, value in named.items():
        array = _real_array(name, value)
        if array.ndim > 1:
            raise ValueError(
                f"{name} must be a single value or one value per site (one-dimensional), "
                f"not an array of shape {array.shape}"
            )
        arrays[name] = array
    n = _site_count({name: array.shape[0] for name, array in arrays.items() if array.ndim == 1})
    converted = []
    for array in arrays.values():
        site_values = np.empty(n, dtype=np.float64)
        site_values[...] = array
        site_values.flags.writeable = False
        converted.append(site_values)
    return converted[0], converted[1], converted[2]


def _check_workers(workers: object) -> int:
    if workers is None:
        return 1
    if isinstance(workers, bool):
        raise TypeError("workers must be a positive integer or None, not a bool")
    if not isinstance(workers, numbers.Integral):
        raise TypeError(f"workers must be a positive integer or None, not {type(workers).__name__}")
    count = int(workers)
    if count < 1:
        raise ValueError(f"workers must be at least 1, not {count}")
    return count


def _chunk_bounds(n: int, chunks: int) -> list[tuple[int, int]]:
    """`chunks` contiguous, nearly equal ranges covering 0..n (fewer if n is small)."""
    chunks = max(1, min(chunks, n))
    size, extra = divmod(n, chunks)
    bounds = []
    start = 0
    for k in range(chunks):
        stop = start + size + (1 if k < extra else 0)
        bounds.append((start, stop))
        start = stop
    return bounds


def _evaluate(
    function: Callable[..., "NDArray[np.float64]"],
    vs30: "NDArray[np.float64]",
    vs30_sim: "NDArray[np.float64]",
    pga: "NDArray[np.float64]",
    width: int,
    workers: int,
    chunks: int | None = None,
    progress: Callable[[int], object] | None = None,
) -> "NDArray[np.float64]":
    """Factors of all sites: one `_utils` call, or contiguous chunks of sites.

    Each chunk's rows are exactly the rows one call over all sites gives, since
    every row depends on its own site alone. `progress`, if given, is called on
    the calling thread with the number of sites of each finished chunk.
    """
    n = vs30.shape[0]
    bounds = _chunk_bounds(n, chunks if chunks is not None else workers)
    if len(bounds) == 1:
        factors = function(vs30, vs30_sim, pga)
        if progress is not None:
            progress(n)
        return factors

    factors = np.empty((n, width), dtype=np.float64)

    def run(start: int, stop: int) -> int:
        factors[start:stop] = function(vs30[start:stop], vs30_sim[start:stop], pga[start:stop])
        return stop - start

    if workers == 1:
        for start, stop in bounds:
            done = run(start, stop)
            if progress is not None:
                progress(done)
        return factors

    from concurrent.futures import ThreadPoolExecutor, as_completed

    with ThreadPoolExecutor(max_workers=min(workers, len(bounds)), thread_name_prefix="siteamp") as pool:
        pending = [pool.submit(run, start, stop) for start, stop in bounds]
        try:
            for finished in as_completed(pending):
                done = finished.result()
                if progress is not None:
                    progress(done)
        except BaseException:
            for future in pending:
                future.cancel()
            raise
    return factors


def _compute(
    model: Model,
    vs30: object,
    vs30_sim: object,
    pga: object,
    workers: object = None,
    chunks: int | None = None,
    progress: Callable[[int], object] | None = None,
) -> SiteAmplification:
    function = model._require(model.function)
    frequencies = model.frequencies()
    count = _check_workers(workers)
    vs30_sites, vs30_sim_sites, pga_sites = _site_arrays(vs30, vs30_sim, pga)
    factors = _evaluate(
        function, vs30_sites, vs30_sim_sites, pga_sites, frequencies.size, count, chunks, progress
    )
    factors.flags.writeable = False
    periods = None
    if model == CB14:
        periods = np.array(_CB14_PERIODS + (0.0,), dtype=np.float64)
        periods.flags.writeable = False
    return SiteAmplification(
        model=model,
        factors=factors,
        frequencies=frequencies,
        periods=periods,
        vs30=vs30_sites,
        vs30_sim=vs30_sim_sites,
        pga=pga_sites,
    )


def campbell_bozorgnia_2014(
    vs30: "ArrayLike", vs30_sim: "ArrayLike", pga: "ArrayLike", *, workers: int | None = None
) -> SiteAmplification:
    """CB14 site-amplification factors of response spectra, 21 periods and PGA.

    Args:
        vs30: Vs30 of each site, m/s.
        vs30_sim: Vs30 of the site condition of the simulation, m/s.
        pga: peak ground acceleration of the input motion, g.
        workers: None (default) for one call on the calling thread; an
            integer k > 1 splits the sites into k contiguous chunks evaluated
            by k threads at once (in parallel on the free-threaded
            interpreter). The factors are bit for bit those of one call.

    Each argument is a number, a sequence or an array of any real dtype, with
    a single value or one value per site; single values apply to every site.
    They are converted once to float64 (so integers and float32 are exact).
    Values are not checked: NaN, zero and negative values give what the model
    arithmetic gives.

    Returns:
        A `SiteAmplification` with factors of shape (n, 22): columns for the
        periods 10 s to 0.01 s (0.1 Hz to 100 Hz), then PGA (at 1000 Hz).
        n is 1 when every argument is a single value.

    Raises:
        TypeError: an argument is complex, boolean, text or otherwise not real
            numbers, or workers is not an integer.
        ValueError: an argument has more than one dimension, or the lengths
            do not broadcast, or workers < 1.
    """
    return _compute(CB14, vs30, vs30_sim, pga, workers)


def bayless_abrahamson_2018(
    vs30: "ArrayLike", vs30_sim: "ArrayLike", pga: "ArrayLike", *, workers: int | None = None
) -> SiteAmplification:
    """BA18 site-amplification factors of Fourier amplitude spectra (EAS).

    The arguments are those of `campbell_bozorgnia_2014`: Vs30 of each site
    (m/s), Vs30 of the simulation's site condition (m/s), PGA of the input
    motion (g), each a single value or one per site, and `workers`.

    Returns:
        A `SiteAmplification` with factors of shape (n, 301) at 301
        frequencies from 0.1 Hz to 100 Hz, 100 per decade.
    """
    return _compute(BA18, vs30, vs30_sim, pga, workers)


def amplification(
    model: str,
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    pga: "ArrayLike",
    *,
    workers: int | None = None,
) -> SiteAmplification:
    """Factors of the model named `model` ("cb14" or "ba18", or the function names)."""
    return _compute(resolve_model(model), vs30, vs30_sim, pga, workers)
