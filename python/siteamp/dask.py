"""Site-amplification factors as Dask arrays, for more sites than one machine holds.

    >>> import dask.array as da
    >>> import siteamp.dask
    >>> vs30 = da.random.default_rng(0).uniform(150, 1500, 10_000, chunks=1_000)
    >>> factors = siteamp.dask.bayless_abrahamson_2018(vs30, vs30_sim=760, pga=0.2)
    >>> factors.shape, factors.chunksize
    ((10000, 301), (1000, 301))
    >>> da.to_zarr(factors, "factors.zarr")      # or .compute() a part of it, da.store, ...

The functions take what `siteamp.campbell_bozorgnia_2014` takes, per site or
a single value for all sites, as Dask arrays or as anything else Dask can
wrap (numbers, sequences, NumPy arrays), and return a Dask array of factors
of shape (n, F): one block per chunk of sites, the frequency axis whole in
every block. Nothing is computed until the result is (with any scheduler:
threads, processes, or `dask.distributed` workers on other machines), and
each block is computed as the in-memory functions compute their sites (in
`siteamp._utils` calls of a bounded number of sites each), so the factors
are bit for bit those of one in-memory call, whatever the chunks.

Dask is an optional extra (`pip install 'siteamp[dask]'`); `import siteamp`
never imports it.
"""

from typing import TYPE_CHECKING, Any

try:
    import dask
    import dask.array
except ImportError as error:
    raise ImportError(
        f"siteamp.dask needs Dask, which cannot be imported ({error}); "
        "install it with: pip install 'siteamp[dask]'"
    ) from error

import numpy as np
from dask.array import Array

from siteamp import _utils
from siteamp.factors import pieces as _pieces
from siteamp.factors.conventions import check_convention, published_kappa, published_pga
from siteamp.factors.inputs import (
    Inputs, checked_block, labelled_kind, read_inputs, refuse_impossible, refuse_kind, to_float64,
)
from siteamp.factors.inputs import site_count as _site_count
from siteamp.factors.depths import check_region, depth_arrays
from siteamp.factors.inputs import real_array
from siteamp.factors.models import MODELS, Model, block_factors, resolve_model, with_basin
from siteamp.records.amplify_dask import amplify  # records chunked by station

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = [
    "amplification", "amplify", "bayless_abrahamson_2018", "boore_stewart_seyhan_atkinson_2014",
    "campbell_bozorgnia_2014", "frequencies",
]

da: Any = dask.array  # Dask has no type annotations: called through Any

_NAMES = ("vs30", "vs30_sim", "pga")


def _block(
    vs30: object,
    vs30_sim: object,
    pga: object,
    *depth_blocks: object,
    model: str,
    width: int,
    convention: str = "module",
    lazy: tuple[str, ...] = (),
    single: tuple[str, ...] = (),
    depth_names: tuple[str, ...] = (),
    region: str = "california",
    block_info: Any = None,
) -> "NDArray[np.float64]":
    """The factors of one chunk of sites, in native calls of one piece each. Runs on the workers.

    The inputs named in `lazy` come from the caller's Dask arrays as they
    are: they are checked here, by the rules of in-memory inputs (those in
    `single` are one value broadcast to every site). Depths (`depth_names`,
    after pga) are checked by the depths' own rules.
    """
    found = MODELS[model]
    blocks = {}
    for index, (name, value) in enumerate(zip(_NAMES, (vs30, vs30_sim, pga))):
        if name in lazy:
            offset = block_info[index]["array-location"][0][0] if block_info and index in block_info else 0
            blocks[name] = checked_block(name, value, offset, name in single)
        else:
            blocks[name] = np.asarray(value, dtype=np.float64)
    vs30, vs30_sim, pga = blocks["vs30"], blocks["vs30_sim"], blocks["pga"]
    given = dict(zip(depth_names, depth_blocks))
    extra = depth_arrays(found.name, found.depths, given, vs30.shape[0])
    published = convention == "published"
    factors: "NDArray[np.float64]" = block_factors(
        found, region, vs30, vs30_sim, published_pga(pga) if published else pga, extra,
        with_basin(found, given), width,
    )
    if published:
        published_kappa(factors, vs30, vs30_sim)
    return factors


def _dask_input(name: str, value: object) -> "Array | None":
    """A Dask array argument, its dtype checked now and its values block by block; None for
    anything else, which the in-memory rules read."""
    if not isinstance(value, Array):
        return None
    refuse_kind(name, value.dtype)
    return value


def _factors(
    model: Model, vs30: object, vs30_sim: object, pga: object, chunks: Any, convention: object = "module",
    region: object = None, **depths: object,
) -> Any:
    """The lazy factors; a DataArray of them, labelled by station, where an input is a DataArray."""
    if model.function is not None:
        model._require(model.function)  # a clear error where this build lacks the model
    check_convention(convention, model.name)
    chosen_region = check_region(model.name, model.regions, region)
    given = {name: value for name, value in depths.items() if value is not None}
    unknown = [name for name in given if name not in model.keywords]
    if unknown:
        takes = f"it takes {', '.join(model.keywords)}" if model.keywords else "it takes no depths"
        raise TypeError(f"{model.name.upper()} has no keyword {unknown[0]!r}; {takes}")
    for depth in model.depths:
        if depth.simulation in given and depth.name not in given:
            depth_arrays(model.name, model.depths, given, 1)  # raises, naming both
    read = read_inputs(vs30, vs30_sim, pga, _dask_input)
    factors = _lazy_factors(model, read, chunks, convention, chosen_region, given)
    if not any(labelled_kind(value) == "data_array" for value in (vs30, vs30_sim, pga)):
        return factors
    from siteamp.factors.labelled import lazy_data_array

    stations = read.names
    if stations is not None and np.shape(stations) != (factors.shape[0],):
        stations = None  # the labels of a single value for all sites
    return lazy_data_array(model, factors, stations, str(convention))


def _lazy_factors(model: Model, read: Inputs, chunks: Any, convention: object, region: str = "california",
                  depths: "dict[str, object] | None" = None) -> "Array":
    width = int(model.frequencies().size)
    depth_inputs: dict[str, Any] = {}
    for name, value in (depths or {}).items():
        if isinstance(value, Array):
            refuse_kind(name, value.dtype)
        else:
            given = real_array(name, value)
            value = np.empty(given.shape, dtype=np.float64)
            to_float64(name, given, value)
            value = value.reshape(-1) if value.ndim == 2 and value.shape[1] == 1 else value
        depth_inputs[name] = value

    inputs: dict[str, Any] = {}  # Dask arrays as given, and float64 NumPy arrays
    for name, value in read.arrays.items():
        if not isinstance(value, Array):
            converted = np.empty(value.shape, dtype=np.float64)
            to_float64(name, value, converted)  # the conversion of the in-memory functions
            value = converted
        inputs[name] = value

    lengths: dict[str, float] = {
        name: value.shape[0] for name, value in {**inputs, **depth_inputs}.items() if value.ndim == 1
    }
    unknown = [name for name, length in lengths.items() if np.isnan(length)]
    if unknown:
        raise ValueError(
            f"{unknown[0]} has chunks of unknown size; call its compute_chunk_sizes() first"
        )
    n = _site_count({name: int(length) for name, length in lengths.items()})
    for name, value in inputs.items():
        if not isinstance(value, Array):  # in memory: checked now, as the in-memory functions check
            single = value.ndim == 0 or value.shape[0] == 1
            refuse_impossible(name, value.reshape(-1)[:1] if single else value, read.where[name], single and n != 1)

    if chunks is not None:
        try:
            site_chunks = da.core.normalize_chunks(chunks, (n,), dtype=np.float64)[0]
        except (TypeError, ValueError, ZeroDivisionError) as error:  # Dask's own, which name no argument
            raise ValueError(f"chunks={chunks!r} cannot cut {n} sites into blocks: {error or 'no size'}") from None
    else:
        per_site = [
            value for value in inputs.values()
            if isinstance(value, Array) and value.ndim == 1 and value.shape[0] == n
        ]
        if per_site:
            site_chunks = per_site[0].chunks[0]
        else:
            # Blocks of factors of about Dask's preferred chunk size.
            limit = dask.utils.parse_bytes(dask.config.get("array.chunk-size"))
            site_chunks = da.core.normalize_chunks(max(1, limit // (8 * width)), (n,))[0]

    aligned = []
    for value in [*inputs.values(), *depth_inputs.values()]:
        if value.ndim == 1 and value.shape[0] == n:
            if isinstance(value, Array):
                value = da.Array.rechunk(value, (site_chunks,))
            else:
                value = da.from_array(value, chunks=(site_chunks,))
        else:  # a single value for every site
            value = da.broadcast_to(value, (n,), chunks=(site_chunks,))
        aligned.append(value)

    factors: Array = da.map_blocks(
        _block,
        *aligned,
        model=model.name,
        width=width,
        convention=convention,
        lazy=tuple(name for name, value in inputs.items() if isinstance(value, Array)),
        single=tuple(name for name, value in inputs.items() if n != 1 and not (value.ndim == 1 and value.shape[0] == n)),
        depth_names=tuple(depth_inputs),
        region=region,
        token=f"siteamp-{model.name}",
        dtype=np.float64,
        chunks=(site_chunks, (width,)),
        new_axis=1,
        meta=np.empty((0, 0), dtype=np.float64),
    )
    return factors


def campbell_bozorgnia_2014(
    vs30: object, vs30_sim: object, pga: object = None, *, z2p5: object = None, z2p5_sim: object = None,
    region: str = "california", chunks: Any = None,
) -> Any:
    """CB14 factors of response spectra as a Dask array of shape (n, 22).

    Parameters
    ----------
    vs30 : dask.array.Array, xarray.DataArray, array_like or pandas.DataFrame
        Vs30 of each site, m/s; a DataFrame is a table of stations, as
        for `siteamp.campbell_bozorgnia_2014`.
    vs30_sim : dask.array.Array, xarray.DataArray or array_like
        Vs30 of the site condition of the simulation, m/s.
    pga : dask.array.Array, xarray.DataArray or array_like, optional
        Peak ground acceleration of the input motion, g. Required unless
        `vs30` is a DataFrame with a PGA column.
    z2p5, z2p5_sim : dask.array.Array or array_like, optional
        CB14's basin depths, km, and `region`, as in
        `siteamp.campbell_bozorgnia_2014` (a Dask array's depths are checked
        block by block when the factors are computed).
    region : {"california", "japan"}, default "california"
        The basin term's region.
    chunks : int or tuple of int, optional
        Sites per block (a number, or a tuple of block lengths). By default
        the blocks are the chunks of the first of `vs30`, `vs30_sim` and
        `pga` that is a Dask array with one value per site; when none is,
        blocks of factors of about Dask's ``array.chunk-size``.

    Returns
    -------
    dask.array.Array or xarray.DataArray
        Lazy float64 factors: columns for the periods 10 s to 0.01 s
        (0.1 Hz to 100 Hz), then PGA; ``frequencies("cb14")`` gives the
        axis. One block per chunk of sites, the columns whole in each.
        Where an input is a DataArray, the factors come as a DataArray
        over that Dask array, with dims ("station", "frequency"), the
        station coordinate of the first DataArray input that has one,
        and the frequency and period coordinates and attributes of
        `siteamp.SiteAmplification.to_xarray`.

    Raises
    ------
    TypeError
        An argument is complex, boolean, text or otherwise not real numbers.
    ValueError
        An argument has more than one dimension (an (n, 1) column aside),
        the lengths do not broadcast, pandas indexes differ, a value is
        masked, NA or NaN, a Vs30 or vs30_sim is not positive and finite, a
        PGA is negative or infinite, or a Dask array's length is unknown. A
        Dask array's values are looked at only when the factors are
        computed: such a value raises then, from its block, naming its index.

    Notes
    -----
    The arguments are read by the rules of `siteamp.campbell_bozorgnia_2014`:
    what it refuses is refused here, and what it takes is taken. Each is
    also allowed to be a Dask array (or a DataArray over one), of any real
    dtype, holding one value per site or a single value for all sites.
    The ranges are not checked here (that would compute the inputs);
    `siteamp.RANGES` gives them.
    """
    return _factors(MODELS["cb14"], vs30, vs30_sim, pga, chunks, region=region, z2p5=z2p5, z2p5_sim=z2p5_sim)


def bayless_abrahamson_2018(
    vs30: object, vs30_sim: object, pga: object = None, *, chunks: Any = None, convention: str = "module"
) -> Any:
    """BA18 factors of Fourier amplitude spectra (EAS) as a Dask array of shape (n, 301).

    Parameters
    ----------
    vs30, vs30_sim, pga : dask.array.Array, xarray.DataArray or array_like
        As in `campbell_bozorgnia_2014`.
    chunks : int or tuple of int, optional
        As in `campbell_bozorgnia_2014`.
    convention : {"module", "published"}, default "module"
        BA18's convention, as in `siteamp.bayless_abrahamson_2018`.

    Returns
    -------
    dask.array.Array or xarray.DataArray
        Lazy float64 factors at 301 frequencies from 0.1 Hz to 100 Hz;
        ``frequencies("ba18")`` gives the axis. A DataArray where an input
        is one, as in `campbell_bozorgnia_2014`.
    """
    return _factors(MODELS["ba18"], vs30, vs30_sim, pga, chunks, convention)


def boore_stewart_seyhan_atkinson_2014(
    vs30: object, vs30_sim: object, pga: object = None, *, z1: object = None, z1_sim: object = None,
    region: str = "california", chunks: Any = None,
) -> Any:
    """BSSA14 factors of response spectra as a Dask array of shape (n, 106).

    Parameters
    ----------
    vs30, vs30_sim, pga : dask.array.Array, xarray.DataArray or array_like
        As in `campbell_bozorgnia_2014`.
    z1, z1_sim : dask.array.Array or array_like, optional
        BSSA14's basin depths, m, as in
        `siteamp.boore_stewart_seyhan_atkinson_2014`.
    region : {"california", "japan"}, default "california"
        The relation mu_z1(Vs30).
    chunks : int or tuple of int, optional
        As in `campbell_bozorgnia_2014`.

    Returns
    -------
    dask.array.Array or xarray.DataArray
        Lazy float64 factors at 105 periods from 10 s to 0.01 s, then PGA;
        ``frequencies("bssa14")`` gives the axis.
    """
    return _factors(MODELS["bssa14"], vs30, vs30_sim, pga, chunks, region=region, z1=z1, z1_sim=z1_sim)


def amplification(
    model: "str | Model",
    vs30: object,
    vs30_sim: object,
    pga: object = None,
    *,
    z1: object = None,
    z1_sim: object = None,
    z2p5: object = None,
    z2p5_sim: object = None,
    region: str | None = None,
    chunks: Any = None,
    convention: str = "module",
) -> Any:
    """Factors of the model `model` as a Dask array.

    Parameters
    ----------
    model : str or Model
        "cb14", "ba18" or "bssa14" (any case), a function name such as
        "campbell_bozorgnia_2014", or a `siteamp.Model`.
    vs30, vs30_sim, pga : dask.array.Array, xarray.DataArray or array_like
        As in `campbell_bozorgnia_2014`.
    z1, z1_sim, z2p5, z2p5_sim : dask.array.Array or array_like, optional
        The model's depths (BSSA14's in m, CB14's in km); one the model
        does not take is refused with a TypeError.
    region : {"california", "japan"}, optional
        CB14's and BSSA14's region (default "california").
    chunks : int or tuple of int, optional
        As in `campbell_bozorgnia_2014`.
    convention : {"module", "published"}, default "module"
        BA18's convention; CB14 has only "module".

    Returns
    -------
    dask.array.Array or xarray.DataArray
        The lazy factors of `campbell_bozorgnia_2014`,
        `bayless_abrahamson_2018` or `boore_stewart_seyhan_atkinson_2014`.
    """
    return _factors(resolve_model(model), vs30, vs30_sim, pga, chunks, convention, region, z1=z1, z1_sim=z1_sim,
                    z2p5=z2p5, z2p5_sim=z2p5_sim)


def frequencies(model: "str | Model") -> "NDArray[np.float64]":
    """The frequency axis of the model's columns.

    Parameters
    ----------
    model : str or Model
        The model, as in `amplification`.

    Returns
    -------
    numpy.ndarray
        The frequencies in Hz, read-only.
    """
    return resolve_model(model).frequencies()
