"""`siteamp.dask.amplify`: records chunked by station, amplified block by block.

Each block of records is one `siteamp.amplify` call on the block's records
and their sites' values. As every record is amplified on its own, the result
has the bits of one in-memory call, whatever the chunks and the scheduler.
"""

import os
import warnings
from typing import TYPE_CHECKING, Any

import dask
import dask.array
import numpy as np
from dask.array import Array

from siteamp.factors.inputs import real_array as _real_array
from siteamp.factors.models import resolve_model
from siteamp.records import amplify as _amplify
from siteamp.records import causal_filter as _causal_filter
from siteamp.records.amplify import check_broadcast, pga_rule, time_step, unit_scale
from siteamp.factors.conventions import check_convention
from siteamp.records.checks import check_rule
from siteamp.records.station_level import VERTICAL_RULES, component_layout, vertical_components
from siteamp.records.transforms import Transforms

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["amplify"]

da: Any = dask.array

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def _block(
    acc: "NDArray[Any]", vs30: "NDArray[np.float64]", vs30_sim: "NDArray[np.float64]",
    pga: "NDArray[np.float64] | None", *, dt: float, model: str, units: str, fft: str, level: str | None,
    check: str, convention: str, components: "tuple[str, ...] | None", vertical: str, low: str, phase: str,
    match: bool | None, block_info: "dict[Any, Any] | None" = None,
) -> "NDArray[np.float64]":
    """One block: records (..., N) and their sites' values (..., 1). Runs on the workers. Its
    messages name records by their index in the whole array (`block_info`: Dask's, of acc), as the
    in-memory call does."""
    origin = () if block_info is None else tuple(int(start) for start, _ in block_info[0]["array-location"][:-1])
    amplified: "NDArray[np.float64]" = _amplify.amplify_part(
        acc, dt, vs30[..., 0], vs30_sim[..., 0], origin, pga=level if pga is None else pga[..., 0],
        model=model, units=units, fft=fft, check=check, convention=convention, components=components,
        vertical=vertical, low=low, phase=phase, match=match,
    )
    return amplified


def _per_record(name: str, value: object, acc: "Array") -> "Array":
    """`value` broadcast over acc's records (aligned on the left, as `amplify` does), with a last
    axis of 1 and acc's chunks."""
    lead = acc.shape[:-1]
    if isinstance(value, Array):
        kind = value.dtype.kind
        if kind not in "iuf":
            raise TypeError(f"{name} is a Dask array of {value.dtype}; give real numbers")
        array: Any = value.astype(np.float64)
    else:
        array = np.asarray(_real_array(name, value), dtype=np.float64)
    if array.size == 1:
        array = array.reshape(())
    shape = tuple(array.shape)
    check_broadcast(name, shape, lead)
    aligned = array.reshape(shape + (1,) * (len(lead) - len(shape)) + (1,))
    chunks = acc.chunks[:-1] + ((1,),)
    if isinstance(aligned, Array):
        # Each axis the value has is first given acc's chunks, then the others are broadcast.
        own = tuple(chunks[axis] if length != 1 else (1,) for axis, length in enumerate(aligned.shape))
        return da.broadcast_to(aligned.rechunk(own), lead + (1,), chunks=chunks)
    return da.from_array(np.broadcast_to(aligned, lead + (1,)), chunks=chunks)


def amplify(
    acc: Any,
    dt: float,
    vs30: Any,
    vs30_sim: Any,
    *,
    model: "str | _amplify.Model" = "ba18",
    pga: Any = None,
    units: str = "g",
    fft: str = "numpy",
    check: str = "warn",
    convention: str = "module",
    components: Any = None,
    vertical: str = "amplify",
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
) -> "Array":
    """`siteamp.amplify` on a Dask array of records: lazily, one call per block.

    Parameters
    ----------
    acc : dask.array.Array or array_like
        Records, time on the last axis, chunked along the leading axes (by
        station, say). The time axis is made one chunk (each record is
        transformed whole).
    dt, model, units, fft, check, convention, components, vertical, low, phase, match
        As for `siteamp.amplify`. A station's components (the axis before
        time) are kept in one chunk, as they share a level and, matched, a
        filter. Records that cannot be matched (a dt too coarse for any of
        the model's periods, records too short for any) are found when the
        graph is built: by default they get the plain filter, with one
        warning.
    vs30, vs30_sim, pga
        As for `siteamp.amplify` (a single value, or values along acc's first
        axes), as Dask arrays or anything NumPy reads; `pga` may also be
        "station" (the default) or "record".

    Returns
    -------
    dask.array.Array
        float64 records of acc's shape, chunked as acc along its leading axes.
        Computed, they have the bits of ``siteamp.amplify`` on the whole.

    Notes
    -----
    The values are not looked at until the result is computed: a NaN sample
    or a Vs30 out of range raises then (or warns, once for each block that
    holds one), from the block that holds it, naming the record by its
    index in the whole array, as the in-memory call does.

    A station is kept whole in one block: the axis before time (a
    station's components, for acc of three or more dimensions, or every
    record of a 2-D acc with `components`) is made one chunk, so that a
    station's one PGA comes from all its horizontals as in memory.

    Examples
    --------
    >>> import dask.array as da, siteamp.dask
    >>> acc = da.random.default_rng(0).standard_normal((100, 3, 4096), chunks=(25, 3, 4096)) * 0.05
    >>> out = siteamp.dask.amplify(acc, 0.01, vs30=da.full(100, 400.0, chunks=25), vs30_sim=760,
    ...                            components=["E", "N", "Z"])
    >>> out.chunks[0][:2]
    (25, 25)
    """
    interval = time_step(dt)
    found = resolve_model(model)
    unit_scale(units)
    check_rule(check)
    check_convention(convention, found.name)
    if vertical not in VERTICAL_RULES:
        raise ValueError(f"vertical must be 'amplify' or 'keep', not {vertical!r}")
    level = pga_rule(pga) if isinstance(pga, str) else None
    named = None if components is None else tuple(components)
    Transforms(fft)  # an unknown or missing FFT library refused now, not in a block
    records = acc if isinstance(acc, Array) else da.from_array(np.asarray(_real_array("acc", acc)))
    if records.dtype.kind not in "iuf":
        raise TypeError(f"acc is a Dask array of {records.dtype}; give real numbers")
    if records.ndim == 0:
        raise ValueError("acc must hold records, time on the last axis; it is a single number")
    if any(np.isnan(length) for length in records.shape):
        raise ValueError("acc has chunks of unknown size; call its compute_chunk_sizes() first")
    if records.shape[-1] == 0:
        raise ValueError(f"acc holds empty records (shape {records.shape}: no samples on the last axis)")
    _causal_filter.check_low(low)
    _causal_filter.check_phase(phase)
    matched = _amplify.check_match(match, found)
    if matched is None:
        # The default's fallback depends on dt and the records' length alone: decided once, for every block.
        reason = _amplify.unmatched_reason(interval, int(records.shape[-1]), found.name)
        if reason is not None:
            warnings.warn(_amplify.default_fallback_note(reason, found.name), UserWarning,
                          skip_file_prefixes=(_PACKAGE,))
            matched = False
    _amplify.fft_length(int(records.shape[-1]), interval)  # an FFT beyond the bound refused now, not in a block
    whole = list(records.chunks[:-1]) + [(records.shape[-1],)]
    if named is not None or records.ndim >= 3:
        station_axis = records.ndim - 2  # a station's components, one chunk
        if station_axis >= 0:
            whole[station_axis] = (records.shape[station_axis],)
    records = records.rechunk(tuple(whole))
    sites = [_per_record(name, value, records) for name, value in (("vs30", vs30), ("vs30_sim", vs30_sim))]
    given = None if pga is None or isinstance(pga, str) else _per_record("pga", pga, records)
    stations, per_station = component_layout(tuple(records.shape[:-1]), named)
    needed = (level == "station" or (pga is None) or vertical == "keep") and stations > 0
    vertical_components(per_station, named, needed=needed)  # unnamed or unknown components refused now
    amplified: Array = da.map_blocks(
        _block, records, *sites, given,
        dt=interval, model=found.name, units=units, fft=fft, level=level, check=check, convention=convention,
        components=named, vertical=vertical, low=low, phase=phase,
        match=matched,
        dtype=np.float64, chunks=records.chunks, meta=np.empty((0,) * records.ndim, dtype=np.float64),
        token=f"siteamp-amplify-{found.name}",
    )
    return amplified
