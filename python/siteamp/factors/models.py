"""Site-amplification factors from whatever the caller has at hand.

Adding a model: its native part first (src/models/spectral_models.hpp says
how: the coefficient table from data/, the site term in plain C++, one entry
of the native list), then one `Model` entry below in `MODELS` (its native
name, its title, its `Depth` keywords and regions), its `RANGES` entry
(`siteamp.factors.ranges`), and a function of its own made by
`model_function`. `amplification`, `SiteAmplification` (labels, pandas,
xarray, the writers), `siteamp.dask` and the command read the entry. A model
whose nonlinear term needs the rock spectrum at each period declares that
input natively as per-column (``_models.inputs`` says so) and computes it in
a `Model.prepare` step of its entry, whose arrays `_compute` passes on after
the depths.

`siteamp._utils` is exact and strict: it takes three one-dimensional float64
arrays of equal length and returns a bare matrix. This module has the inputs
made into those three arrays (`siteamp.factors.inputs`) and checked against the
model's ranges (`siteamp.factors.ranges`), calls `_utils`, optionally in chunks on
several threads, and wraps the matrix in a `SiteAmplification` that knows its
frequencies, its model, its inputs and its stations.
"""

import dataclasses
import numbers
import textwrap
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from siteamp import _models, _utils
from siteamp.core import exact as _exact
from siteamp.factors import pieces as _pieces
from siteamp.factors.conventions import Convention, check_convention, published_kappa, published_pga
from siteamp.factors.depths import Depth, check_region, depth_arrays
# The conversions under the names they had here, which siteamp.dask and
# other modules of the package import.
from siteamp.factors.inputs import real_array as _real_array
from siteamp.factors.inputs import sites as _sites
from siteamp.factors.inputs import to_float64 as _to_float64
from siteamp.factors.ranges import RANGES, Check, Range, check_ranges

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = [
    "MODELS",
    "Model",
    "SiteAmplification",
    "amplification",
    "bayless_abrahamson_2018",
    "boore_stewart_seyhan_atkinson_2014",
    "campbell_bozorgnia_2014",
    "nga_east",
]



@dataclasses.dataclass(frozen=True)
class Model:
    """One ground-motion model whose site term `siteamp._utils` evaluates.

    The two models are ``MODELS["cb14"]`` and ``MODELS["ba18"]``; a `Model`
    is accepted wherever a model's name is.

    Attributes
    ----------
    name : str
        Short name, "cb14" or "ba18".
    title : str
        Authors and year.
    quantity : str
        What the factors multiply.
    function : str or None
        Name of the `_utils` function that computes the factors, or None
        for a model that `siteamp._models` computes.
    frequencies_function : str or None
        Name of the `_utils` function that returns the frequency axis, or
        None (the axis comes from `siteamp._models`).
    pga_column : int or None
        Index of the column that holds the factor of peak ground
        acceleration (the last of a response-spectral model), or None.
    native : str or None
        The model's name in `siteamp._models`, which gives the periods of
        every response-spectral model (and computes the models `_utils`
        does not have).
    depths : tuple of Depth
        The basin-depth keywords the model takes (`siteamp.factors.depths`).
    regions : tuple of str
        The regions the model's `region` keyword takes, its default first;
        empty for a model without regional terms.
    basin : str or None
        For a model whose `_utils` factors a basin term multiplies (CB14),
        the name of that factor in `siteamp._models`; None otherwise.
    """

    name: str
    title: str
    quantity: str
    function: str | None
    frequencies_function: str | None
    pga_column: int | None
    native: str | None = None
    depths: tuple[Depth, ...] = ()
    regions: tuple[str, ...] = ()
    basin: str | None = None

    @property
    def response_spectral(self) -> bool:
        """True for a model of response spectra (with a PGA column), False for BA18's EAS."""
        return self.pga_column is not None

    @property
    def keywords(self) -> tuple[str, ...]:
        """The model's depth keywords, site's and simulation's, in order."""
        return tuple(name for depth in self.depths for name in (depth.name, depth.simulation))

    def periods(self) -> "NDArray[np.float64] | None":
        """Each column's period in seconds (0.0 for PGA), from `siteamp._models`; None for BA18.

        Returns
        -------
        numpy.ndarray or None
            A new read-only float64 array, one period per column.
        """
        if self.native is None:
            return None
        periods = np.array(_models.periods(self.native), dtype=np.float64)
        periods.flags.writeable = False
        return periods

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
        """True when this build of siteamp can compute the model."""
        if self.function is None:
            return self.native in _models.names()
        return hasattr(_utils, self.function) and hasattr(_utils, str(self.frequencies_function))

    @property
    def ranges(self) -> "dict[str, Range]":
        """The recommended ranges of Vs30 and PGA, with their sources (`RANGES`)."""
        return RANGES[self.name]

    def site_function(self, region: str = "california") -> Callable[..., "NDArray[np.float64]"]:
        """The function of (vs30, vs30_sim, pga, *inputs) slices that gives their factors.

        `_utils`'s own function for CB14 and BA18 (which takes no further
        inputs); for a model of `siteamp._models`, one that fills a new
        matrix through it.
        """
        if self.function is not None:
            return self._require(self.function)
        return native_function(str(self.native), region)

    def plain_function(self, region: str = "california") -> Callable[..., "NDArray[np.float64]"]:
        """The function of (vs30, vs30_sim, pga) slices alone: the model without its depths."""
        function = self.site_function(region)
        if self.function is not None or not self.depths:
            return function
        count = 2 * len(self.depths)

        def plain(vs30: "NDArray[np.float64]", vs30_sim: "NDArray[np.float64]",
                  pga: "NDArray[np.float64]") -> "NDArray[np.float64]":
            missing = np.full(vs30.shape[0], np.nan)
            return function(vs30, vs30_sim, pga, *([missing] * count))

        return plain

    def frequencies(self) -> "NDArray[np.float64]":
        """The model's frequency axis.

        Returns
        -------
        numpy.ndarray
            A new read-only float64 array of the frequencies in Hz,
            ascending, one per column of the factors.
        """
        if self.frequencies_function is None:
            axis = np.array(_models.frequencies(str(self.native)), dtype=np.float64)
        else:
            axis = self._require(self.frequencies_function)()
        axis.flags.writeable = False
        return axis


def native_function(native: str, region: str) -> Callable[..., "NDArray[np.float64]"]:
    """The function of (vs30, vs30_sim, pga, *inputs) slices that `siteamp._models` computes `native` with."""
    width = len(_models.periods(native))

    def compute(vs30: "NDArray[np.float64]", vs30_sim: "NDArray[np.float64]", pga: "NDArray[np.float64]",
                *inputs: "NDArray[np.float64]") -> "NDArray[np.float64]":
        out = np.empty((vs30.shape[0], width), dtype=np.float64)
        # `_models` reads C-contiguous arrays (a broadcast single value has stride 0: copied).
        contiguous = [np.ascontiguousarray(a, dtype=np.float64) for a in (vs30, vs30_sim, pga, *inputs)]
        _models.fill(native, out, *contiguous[:3], tuple(contiguous[3:]), region)
        return out

    return compute


Z2P5 = Depth("z2p5", "z2p5_sim", "km", "depth to a shear-wave velocity of 2.5 km/s")
Z1 = Depth("z1", "z1_sim", "m", "depth to a shear-wave velocity of 1 km/s")

CB14 = Model(
    name="cb14",
    title="Campbell and Bozorgnia (2014)",
    quantity="response spectral acceleration (5% damping) and PGA",
    function="_campbell_bozorgnia_2014",
    frequencies_function="_campbell_bozorgnia_2014_frequencies",
    pga_column=21,
    native="cb14",
    depths=(Z2P5,),
    regions=("california", "japan"),
    basin="cb14_basin",
)
BA18 = Model(
    name="ba18",
    title="Bayless and Abrahamson (2018)",
    quantity="Fourier amplitude (effective amplitude spectrum, EAS)",
    function="_bayless_abrahamson_2018_eas",
    frequencies_function="_bayless_abrahamson_2018_frequencies",
    pga_column=None,
)

BSSA14 = Model(
    name="bssa14",
    title="Boore, Stewart, Seyhan and Atkinson (2014)",
    quantity="response spectral acceleration (5% damping) and PGA",
    function=None,
    frequencies_function=None,
    pga_column=105,
    native="bssa14",
    depths=(Z1,),
    regions=("california", "japan"),
)

NGA_EAST = Model(
    name="nga_east",
    title="NGA-East: Stewart et al. (2020) and Hashash et al. (2020)",
    quantity="response spectral acceleration (5% damping) and PGA",
    function=None,
    frequencies_function=None,
    pga_column=21,
    native="nga_east",
)

# The models by short name; a new model is one entry here (and its function below).
MODELS: dict[str, Model] = {"cb14": CB14, "ba18": BA18, "bssa14": BSSA14, "nga_east": NGA_EAST}
_MODEL_ALIASES = {
    "cb14": CB14,
    "campbell_bozorgnia_2014": CB14,
    "ba18": BA18,
    "bayless_abrahamson_2018": BA18,
    "bayless_abrahamson_2018_eas": BA18,
    "bssa14": BSSA14,
    "boore_stewart_seyhan_atkinson_2014": BSSA14,
    "nga_east": NGA_EAST,
}
_CHOICES = ", ".join(repr(name) for name in MODELS)


def resolve_model(model: object) -> Model:
    """The `Model` that `model` names: a `Model` of `MODELS`, or a name such as "cb14" (any case).

    A `Model` made otherwise is refused: its fields (the `_utils` function,
    the PGA column) would be trusted for factors they do not describe.
    """
    if isinstance(model, Model):
        if model not in MODELS.values():
            raise ValueError(f"unknown model {model!r}: not one of siteamp.MODELS; choose {_CHOICES}")
        return model
    found = _MODEL_ALIASES.get(model.lower()) if isinstance(model, str) else None
    if found is None:
        raise ValueError(f"unknown model {model!r}; choose {_CHOICES}, or a Model of siteamp.MODELS")
    return found


Outside = Literal["hold", "nan", "raise"]
_OUTSIDE_RULES = ("hold", "nan", "raise")


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class SiteAmplification:
    """Amplification factors of n sites on one model's frequency axis.

    Made by `campbell_bozorgnia_2014`, `bayless_abrahamson_2018` and
    `amplification`. Every array is read-only.

    Attributes
    ----------
    model : Model
        The model; ``model.name`` is "cb14" or "ba18".
    factors : numpy.ndarray
        (n, F) float64 multiplicative factors, row i for site i, column j
        for ``frequencies[j]``. They carry a motion computed for the
        simulation's site condition (`vs30_sim`) to the site's own (`vs30`).
    frequencies : numpy.ndarray
        (F,) frequency axis in Hz, ascending. For CB14 the last entry,
        1000 Hz, stands for peak ground acceleration.
    periods : numpy.ndarray or None
        (F,) for CB14, the spectral periods in seconds, with 0.0 in the PGA
        column; None for BA18.
    vs30 : numpy.ndarray
        (n,) Vs30 of each site, m/s, as passed to `_utils`.
    vs30_sim : numpy.ndarray
        (n,) Vs30 of the simulation's site condition, m/s.
    pga : numpy.ndarray
        (n,) peak ground acceleration of the input motion, g, as given
        (before any change of reference by ``convention="published"``).
    stations : numpy.ndarray or None
        (n,) station names, where the inputs gave them (a pandas index or
        station column, or a DataArray coordinate); None otherwise.
    convention : {"module", "published"}
        BA18's convention the factors follow; "module" for CB14.
    """

    model: Model
    factors: "NDArray[np.float64]"
    frequencies: "NDArray[np.float64]"
    periods: "NDArray[np.float64] | None"
    vs30: "NDArray[np.float64]"
    vs30_sim: "NDArray[np.float64]"
    pga: "NDArray[np.float64]"
    stations: "NDArray[Any] | None" = None
    convention: str = "module"

    def __len__(self) -> int:
        return int(self.factors.shape[0])

    def __repr__(self) -> str:
        band_low, band_high = self.band
        pga = ", plus PGA" if self.pga_column is not None else ""
        convention = f" ({self.convention} convention)" if self.convention != "module" else ""
        return (
            f"<SiteAmplification {self.model.name}{convention}: {len(self)} sites x "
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

    def to_pandas(self, frequencies: "ArrayLike | None" = None, *, outside: Outside = "hold") -> Any:
        """The factors as a pandas DataFrame, one row per station.

        Parameters
        ----------
        frequencies : array_like, optional
            One-dimensional frequencies in Hz to interpolate the factors to
            (see `interpolate`); the columns are then labelled by frequency.
            By default the model's own columns.
        outside : {"hold", "nan", "raise"}, default "hold"
            The rule outside the band, as in `interpolate`.

        Returns
        -------
        pandas.DataFrame
            Indexed by the station names (`stations`), or by 0 to n-1,
            under the index name "station". The model's own columns are
            labelled by period for CB14 (``SA(10.0)`` ... ``SA(0.01)``,
            then ``PGA``) and by frequency in Hz for BA18 (floats).

        Raises
        ------
        ImportError
            If pandas is not installed (``pip install 'siteamp[pandas]'``).
        """
        from siteamp.factors.labelled import to_pandas

        return to_pandas(self, frequencies, outside)

    def to_xarray(self, frequencies: "ArrayLike | None" = None, *, outside: Outside = "hold") -> Any:
        """The factors as an xarray DataArray with dims ("station", "frequency").

        Parameters
        ----------
        frequencies : array_like, optional
            One-dimensional frequencies in Hz to interpolate the factors to
            (see `interpolate`). By default the model's own columns.
        outside : {"hold", "nan", "raise"}, default "hold"
            The rule outside the band, as in `interpolate`.

        Returns
        -------
        xarray.DataArray
            Named "amplification", with coordinates ``station`` (the names,
            or 0 to n-1), ``frequency`` (Hz), ``period`` (s, CB14's own
            columns only; 0 for PGA), and the inputs ``vs30``, ``vs30_sim``
            and ``pga`` along ``station``. Attributes follow the CF
            conventions (``long_name``, ``units``) and name the model and
            its convention. ``.to_netcdf()`` (with the h5netcdf engine on the
            free-threaded interpreter) and ``.to_zarr()`` write it.

        Raises
        ------
        ImportError
            If xarray is not installed (``pip install 'siteamp[xarray]'``).
        """
        from siteamp.factors.labelled import to_xarray

        return to_xarray(self, frequencies, outside)

    def interpolate(self, frequencies: "ArrayLike", *, outside: Outside = "hold") -> "NDArray[np.float64]":
        """Factors at arbitrary frequencies, for example the FFT bins of a waveform.

        Parameters
        ----------
        frequencies : array_like
            Frequencies in Hz, any shape, real, >= 0, not NaN (for a
            two-sided FFT axis pass its absolute value).
        outside : {"hold", "nan", "raise"}, default "hold"
            The rule outside the band (see `band`). "hold": the factor at
            the nearest end of the band (below the lowest frequency, 0 Hz
            included, the lowest frequency's factor; above the highest, the
            highest's). "nan": NaN. "raise": ValueError if any frequency
            lies outside.

        Returns
        -------
        numpy.ndarray
            The float64 factors, of shape ``(n, *frequencies.shape)``: row i for
            site i (station ``stations[i]``). `to_pandas` and `to_xarray`
            with `frequencies` give the same values labelled by station.

        Raises
        ------
        ValueError
            If a frequency is NaN or negative, or lies outside the band
            with ``outside="raise"``.

        Notes
        -----
        Between two neighbouring model frequencies f0 < f < f1 the
        logarithm of the factor is linear in the logarithm of the
        frequency::

            ln A(f) = ln A0 + (ln f - ln f0) / (ln f1 - ln f0) * (ln A1 - ln A0)

        At a model frequency the model's factor is returned bit for bit.
        Only the spectral columns take part; CB14's PGA column (1000 Hz)
        does not.
        """
        if outside not in _OUTSIDE_RULES:
            raise ValueError(f"outside must be one of {', '.join(map(repr, _OUTSIDE_RULES))}, not {outside!r}")
        given = _real_array("frequencies", frequencies)
        query = np.empty(given.shape, dtype=np.float64)
        _to_float64("frequencies", given, query)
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
            log_axis = _exact.log(axis)
            log_table = _exact.log(table)
            position = (_exact.log(query) - log_axis[left]) / (log_axis[right] - log_axis[left])
            result = _exact.exp(log_table[:, left] + position * (log_table[:, right] - log_table[:, left]))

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


def check_workers(workers: object) -> int:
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
    extra: "tuple[NDArray[np.float64], ...]" = (),
) -> "NDArray[np.float64]":
    """Factors of all sites, in contiguous chunks of sites, each chunk in pieces.

    Each chunk's rows are exactly the rows one call over all sites gives, since
    every row depends on its own site alone. No `_utils` call gets more than
    one piece of sites (see `_pieces`), so that no thread stays long in native
    code; with several workers, the threads take the pieces in turn.
    `progress`, if given, is called on the calling thread with the number of
    sites of each finished chunk.
    """
    n = vs30.shape[0]
    bounds = _chunk_bounds(n, chunks if chunks is not None else workers)
    if len(bounds) == 1:
        factors = _pieces.evaluate(function, vs30, vs30_sim, pga, width, extra)
        if progress is not None:
            progress(n)
        return factors

    factors = np.empty((n, width), dtype=np.float64)
    if workers == 1:
        for start, stop in bounds:
            _pieces.fill(function, vs30, vs30_sim, pga, factors, start, stop, extra)
            if progress is not None:
                progress(stop - start)
    else:
        _pieces.fill_on_threads(function, vs30, vs30_sim, pga, factors, bounds, workers, progress, extra)
    return factors


def with_basin(model: Model, keywords: "dict[str, object]") -> bool:
    """Whether `model`'s factors are multiplied by a basin factor of their own for these keywords."""
    return model.basin is not None and keywords.get(model.depths[0].name) is not None


def block_factors(model: Model, region: str, vs30: "NDArray[np.float64]", vs30_sim: "NDArray[np.float64]",
                  pga: "NDArray[np.float64]", extra: "tuple[NDArray[np.float64], ...]", basin: bool,
                  width: int) -> "NDArray[np.float64]":
    """The factors of one block of checked sites on the calling thread (`siteamp.dask`'s blocks).

    The same calls as `amplification` makes on one thread, so the same bits.
    """
    factors = _pieces.evaluate(model.site_function(region), vs30, vs30_sim, pga, width,
                               () if model.function is not None else extra)
    if basin:
        factors = np.array(factors)
        np.multiply(factors, _pieces.evaluate(native_function(str(model.basin), region), vs30, vs30_sim, pga,
                                              width, extra), out=factors)
    return factors


def _compute(
    model: Model,
    vs30: object,
    vs30_sim: object,
    pga: object,
    workers: object = None,
    chunks: int | None = None,
    progress: Callable[[int], object] | None = None,
    *,
    check: object = "off",
    convention: object = "module",
    region: object = None,
    **keywords: object,
) -> SiteAmplification:
    unknown = [name for name, value in keywords.items() if name not in model.keywords and value is not None]
    if unknown:
        takes = f"it takes {', '.join(model.keywords)}" if model.keywords else "it takes no depths"
        raise TypeError(f"{model.name.upper()} has no keyword {unknown[0]!r}; {takes}")
    rule = check_convention(convention, model.name)
    chosen_region = check_region(model.name, model.regions, region)
    function = model.site_function(chosen_region)
    frequencies = model.frequencies()
    count = check_workers(workers)
    sites = _sites(vs30, vs30_sim, pga, count)
    extra = depth_arrays(model.name, model.depths, keywords, sites.vs30.shape[0])
    check_ranges(model.name, sites, check)
    pga_given = published_pga(sites.pga) if rule == "published" else sites.pga
    basin = with_basin(model, keywords)
    factors = _evaluate(
        function, sites.vs30, sites.vs30_sim, pga_given, frequencies.size, count, chunks,
        None if basin else progress, () if model.function is not None else extra,
    )
    if basin:
        # The basin term is linear: its factor multiplies the model's, one rounding.
        basin = _evaluate(native_function(str(model.basin), chosen_region), sites.vs30, sites.vs30_sim, pga_given,
                          frequencies.size, count, chunks, progress, extra)
        np.multiply(factors, basin, out=factors)
    if rule == "published":
        published_kappa(factors, sites.vs30, sites.vs30_sim)
    factors.flags.writeable = False
    return SiteAmplification(
        model=model,
        factors=factors,
        frequencies=frequencies,
        periods=model.periods(),
        vs30=sites.vs30,
        vs30_sim=sites.vs30_sim,
        pga=sites.pga,
        stations=sites.stations,
        convention=rule,
    )


_INPUTS_DOC = """vs30 : array_like or pandas.DataFrame
    Vs30 of each site, m/s. A DataFrame is a table of stations: its
    Vs30 column, its PGA column (if it has one) and its station column
    (if it has one; else its index names the stations) are found by
    name as the ``siteamp`` command finds them in a station table
    (``vs30``, ``Vs30 (m/s)``, ``pga``, ``PGA (g)``, ``station``,
    ``name``, ``site``, ``id``, ...).
vs30_sim : array_like
    Vs30 of the site condition of the simulation, m/s.
pga : array_like, optional
    Peak ground acceleration of the input motion, g. Required unless
    `vs30` is a DataFrame with a PGA column."""

_COMMON_DOC = """workers : int, optional
    None (default) to compute on the calling thread; an integer k > 1
    computes the sites on k threads at once (in parallel on the
    free-threaded interpreter). Either way `_utils` gets a bounded
    piece of sites at a time, so that no thread waits long for it at a
    garbage collection. The factors are bit for bit those of one call.
check : {"warn", "raise", "off"}, default "warn"
    What to do with inputs outside the model's recommended ranges
    (`RANGES`): warn with a `RangeWarning`, raise ValueError, or
    nothing. The factors do not depend on it. NaN, and values no site
    has (below), are refused whatever it says."""

_CONVERSION_DOC = """Each argument is a number, a sequence, a NumPy array (an (n, 1)
column included) of any real dtype, a pandas Series or an xarray
DataArray, holding a single value or one value per site; single values
apply to every site. They are converted once to float64, so integers
and float32 are exact. pandas objects are aligned by their index: two
with different indexes are refused, and the index names the stations
(`SiteAmplification.stations`). Masked values, NA in pandas objects
and NaN anywhere are refused, naming the argument and the index."""

_RAISES_DOC = """TypeError
    An argument is complex, boolean, text or otherwise not real
    numbers, `pga` is missing, or `workers` is not an integer.
ValueError
    An argument has more than one dimension (an (n, 1) column aside),
    the lengths do not broadcast, pandas indexes differ, a value is
    masked, NA or NaN, a Vs30 or vs30_sim is not positive and finite, a
    PGA is negative or infinite, a DataFrame lacks a Vs30 column or gives PGA twice,
    `workers` < 1, or ``check="raise"`` and a value lies outside the
    recommended range.
OverflowError
    A value is too large for a float64 (an int such as ``10**400``)."""


_WARNS_DOC = ("With ``check=\"warn\"``, for each argument with values outside the recommended range: {vs30} and "
              "PGA 0 to 2 g (siteamp's bound).")


def _warns_section(vs30_range: str) -> str:
    entry = textwrap.fill(_WARNS_DOC.format(vs30=vs30_range), width=71, initial_indent="    ",
                          subsequent_indent="    ")
    return f"Warns\n-----\nRangeWarning\n{entry}"


def _documented(vs30_range: str | None = None) -> Callable[[Callable[..., object]], Callable[..., object]]:
    """Fills a factor function's docstring with the shared texts; `vs30_range` words its Warns section."""

    def fill(function: Callable[..., object]) -> Callable[..., object]:
        assert function.__doc__ is not None
        doc = (
            function.__doc__.replace("{inputs}", _INPUTS_DOC)
            .replace("{common}", _COMMON_DOC)
            .replace("{conversion}", _CONVERSION_DOC)
            .replace("{raises}", _RAISES_DOC)
        )
        if vs30_range is not None:
            doc = doc.replace("{warns}", _warns_section(vs30_range))
        function.__doc__ = doc
        return function

    return fill


@_documented("Vs30 150 to 1500 m/s (Campbell and Bozorgnia, 2014)")
def campbell_bozorgnia_2014(
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    pga: "ArrayLike | None" = None,
    *,
    z2p5: "ArrayLike | None" = None,
    z2p5_sim: "ArrayLike | None" = None,
    region: str = "california",
    workers: int | None = None,
    check: Check = "warn",
) -> SiteAmplification:
    """CB14 site-amplification factors of response spectra, at 21 periods and PGA.

    Parameters
    ----------
    {inputs}
    z2p5 : array_like, optional
        Depth to a shear-wave velocity of 2.5 km/s at each site, km: adds
        CB14's basin term f_sed (its eq. 20). NaN at a site: not known
        there, and that site is computed without it. Without `z2p5` the
        factors are `siteamp._utils`'s, bit for bit, whatever `region` says.
    z2p5_sim : array_like, optional
        The simulation's depth, km; without it, CB14's default depth for
        vs30_sim (eq. 33, or eq. 34 in Japan). Refused without `z2p5`.
    region : {"california", "japan"}, default "california"
        "japan" takes the basin term's Japan parts (eq. 34 and c15's
        term below 1 km). The shallow site term has no regional part here.
    {common}

    Returns
    -------
    SiteAmplification
        Factors of shape (n, 22): columns for the periods 10 s to 0.01 s
        (0.1 Hz to 100 Hz), then PGA (at 1000 Hz). n is 1 when every
        argument is a single value.

    Raises
    ------
    {raises}

    {warns}

    See Also
    --------
    bayless_abrahamson_2018 : Factors of Fourier amplitude spectra.
    amplification : The model chosen by name.

    Notes
    -----
    {conversion}

    One rule holds for every function and command of the package, whatever
    `check` says: Vs30 and vs30_sim must be positive and finite (m/s), and
    PGA finite and not negative (g); anything else is refused with a
    ValueError naming the argument, the first such value and its index
    ("vs30 must be finite and positive; it is -300.0 (at index 0)"). Other
    values are passed on to `siteamp._utils` as they are, however far
    outside the recommended ranges. `siteamp._utils` itself checks no value.

    Examples
    --------
    >>> import siteamp
    >>> result = siteamp.campbell_bozorgnia_2014([300, 560, 760], vs30_sim=760, pga=0.2)
    >>> result.factors.shape
    (3, 22)
    >>> deep = siteamp.campbell_bozorgnia_2014([300, 560], 760, 0.2, z2p5=[5.0, 0.5])
    >>> bool(deep.factors[0, 0] > result.factors[0, 0])
    True
    """
    return _compute(CB14, vs30, vs30_sim, pga, workers, check=check, region=region, z2p5=z2p5,
                    z2p5_sim=z2p5_sim)


@_documented("Vs30 150 to 1500 m/s (Boore et al., 2014)")
def boore_stewart_seyhan_atkinson_2014(
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    pga: "ArrayLike | None" = None,
    *,
    z1: "ArrayLike | None" = None,
    z1_sim: "ArrayLike | None" = None,
    region: str = "california",
    workers: int | None = None,
    check: Check = "warn",
) -> SiteAmplification:
    """BSSA14 site-amplification factors of response spectra, at 105 periods and PGA.

    The site term of Boore, Stewart, Seyhan and Atkinson (2014), which is
    Seyhan and Stewart's (2014): linear in Vs30 up to each period's Vc, a
    nonlinear term driven by the PGA on 760 m/s rock, and the basin term
    in the depth z1 from 0.65 s up.

    Parameters
    ----------
    {inputs}
    z1 : array_like, optional
        Depth to a shear-wave velocity of 1 km/s at each site, m: adds the
        basin term, in dz1 = z1 - mu_z1(Vs30). Without it the basin term is
        zero; NaN at a site: not known there, and that site is computed
        without it. 0 is taken as given.
    z1_sim : array_like, optional
        The simulation's z1, m; without it the simulation's dz1 is 0.
        Refused without `z1`.
    region : {"california", "japan"}, default "california"
        The relation mu_z1(Vs30): BSSA14's eq. 11 or eq. 12.
    {common}

    Returns
    -------
    SiteAmplification
        Factors of shape (n, 106): 105 periods from 10 s down to 0.01 s
        (the columns in ascending frequency), then PGA (at 1000 Hz).

    Raises
    ------
    {raises}
    ValueError
        Also for a negative or infinite depth, `z1_sim` without `z1`, or
        an unknown region.

    {warns}

    Notes
    -----
    {conversion}

    The coefficients are OpenQuake hazardlib 3.26's table of the model
    (data/bssa14_site_coefficients.csv); docs/models.md gives the
    equations in the order they are computed.

    Examples
    --------
    >>> import siteamp
    >>> result = siteamp.boore_stewart_seyhan_atkinson_2014([300, 760], vs30_sim=760, pga=0.2, z1=[400.0, 40.0])
    >>> result.factors.shape
    (2, 106)
    >>> float(result.factors[1, -1])
    1.0
    """
    return _compute(BSSA14, vs30, vs30_sim, pga, workers, check=check, region=region, z1=z1, z1_sim=z1_sim)


@_documented("Vs30 180 to 1500 m/s (Bayless and Abrahamson, 2018)")
def bayless_abrahamson_2018(
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    pga: "ArrayLike | None" = None,
    *,
    workers: int | None = None,
    check: Check = "warn",
    convention: Convention = "module",
) -> SiteAmplification:
    """BA18 site-amplification factors of Fourier amplitude spectra (EAS).

    Parameters
    ----------
    {inputs}
    {common}
    convention : {"module", "published"}, default "module"
        "module" gives the factors of `siteamp._utils`, bit for bit: the
        input PGA is referenced to 760 m/s, and above 24 Hz the kappa
        decay runs from 24 Hz. "published" gives the model as published:
        the PGA referenced to the linear condition of 1000 m/s, and the
        decay run from the last coefficient frequency, 23.988321 Hz.
        docs/usage.md states both, with the sizes of the differences.

    Returns
    -------
    SiteAmplification
        Factors of shape (n, 301) at 301 frequencies from 0.1 Hz to
        100 Hz, 100 per decade.

    Raises
    ------
    {raises}

    {warns}

    See Also
    --------
    campbell_bozorgnia_2014 : Factors of response spectra.
    amplification : The model chosen by name.

    Notes
    -----
    {conversion}

    Examples
    --------
    >>> import siteamp
    >>> result = siteamp.bayless_abrahamson_2018([300, 760], vs30_sim=760, pga=0.3)
    >>> result.factors.shape
    (2, 301)
    >>> published = siteamp.bayless_abrahamson_2018([300, 760], 760, 0.3, convention="published")
    """
    return _compute(BA18, vs30, vs30_sim, pga, workers, check=check, convention=convention)


@_documented("Vs30 200 to 3000 m/s, where the model is defined (Stewart et al., 2020),")
def nga_east(
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    pga: "ArrayLike | None" = None,
    *,
    workers: int | None = None,
    check: Check = "warn",
) -> SiteAmplification:
    """NGA-East site-amplification factors of response spectra, at 21 periods and PGA.

    The linear term of Stewart et al. (2020), with its impedance weight
    between 400 and 600 m/s, and the nonlinear term of Hashash et al.
    (2020), driven by the PGA on the 3000 m/s reference rock, as
    OpenQuake's hazardlib 3.26 computes them (``gsim/nga_east.py``).

    Parameters
    ----------
    {inputs}
    {common}

    Returns
    -------
    SiteAmplification
        Factors of shape (n, 22): columns for CB14's periods 10 s to 0.01 s
        (0.1 Hz to 100 Hz), then PGA (at 1000 Hz), which the model takes
        as 0.01 s: the last two columns are equal. n is 1 when every
        argument is a single value.

    Raises
    ------
    {raises}

    {warns}

    See Also
    --------
    campbell_bozorgnia_2014 : CB14's factors of response spectra.
    amplification : The model chosen by name.

    Notes
    -----
    {conversion}

    The input PGA is that of the motion at vs30_sim; it is carried
    linearly to the reference rock, r = pga exp(-F_PGA(vs30_sim, 0)), and
    the factor of each column is exp(F(vs30, r) - F(vs30_sim, 0)).
    docs/nga_east.md gives the equations in the order they are computed,
    and the differences from OpenQuake's other version of the model
    (``gsim/mgmpe/``).

    Examples
    --------
    >>> import siteamp
    >>> result = siteamp.nga_east([300, 760, 2000], vs30_sim=3000, pga=0.2)
    >>> result.factors.shape
    (3, 22)
    >>> bool((result.factors[:, 21] == result.factors[:, 20]).all())   # PGA is 0.01 s
    True
    """
    return _compute(NGA_EAST, vs30, vs30_sim, pga, workers, check=check)


@_documented()
def amplification(
    model: "str | Model",
    vs30: "ArrayLike",
    vs30_sim: "ArrayLike",
    pga: "ArrayLike | None" = None,
    *,
    z1: "ArrayLike | None" = None,
    z1_sim: "ArrayLike | None" = None,
    z2p5: "ArrayLike | None" = None,
    z2p5_sim: "ArrayLike | None" = None,
    region: str | None = None,
    workers: int | None = None,
    check: Check = "warn",
    convention: Convention = "module",
) -> SiteAmplification:
    """Site-amplification factors of the model `model`.

    Parameters
    ----------
    model : str or Model
        "cb14", "ba18", "bssa14" or "nga_east" (any case), a function name such as
        "campbell_bozorgnia_2014", or a `Model` of `MODELS`.
    {inputs}
    z1, z1_sim : array_like, optional
        BSSA14's depths, m (see `boore_stewart_seyhan_atkinson_2014`).
    z2p5, z2p5_sim : array_like, optional
        CB14's depths, km (see `campbell_bozorgnia_2014`). A depth the
        model does not take is refused with a TypeError.
    region : {"california", "japan"}, optional
        The region of CB14's and BSSA14's basin terms (default
        "california"); refused for BA18.
    {common}
    convention : {"module", "published"}, default "module"
        BA18's conventions (see `bayless_abrahamson_2018`); CB14 has only
        "module".

    Returns
    -------
    SiteAmplification
        The factors of `campbell_bozorgnia_2014`,
        `bayless_abrahamson_2018`, `boore_stewart_seyhan_atkinson_2014` or
        `nga_east`.

    Raises
    ------
    {raises}
    ValueError
        Also when `model` names no model.

    Examples
    --------
    >>> import siteamp
    >>> siteamp.amplification("ba18", [300, 450], 760, 0.2)
    <SiteAmplification ba18: 2 sites x 301 frequencies (0.1 to 100 Hz)>
    """
    return _compute(resolve_model(model), vs30, vs30_sim, pga, workers, check=check, convention=convention,
                    region=region, z1=z1, z1_sim=z1_sim, z2p5=z2p5, z2p5_sim=z2p5_sim)
