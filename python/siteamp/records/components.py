"""A station's traces amplified together: one shaking level for all its components, set by its
horizontals, each trace of its own length, start time and sample interval.

Every trace of a station gets the factors of one PGA: the station's from its table (or the
command's --pga) where one is given, else the RotD50 PGA of its two horizontals, aligned by their
start times (the peak of the one where there is one; see `station_level.station_pga`). A
vertical never sets the level: it is amplified with its station's factors, or kept unchanged
with ``vertical="keep"``. With ``record_pga=True`` every trace takes its own peak instead.
"""

import dataclasses
from collections.abc import Sequence

import numpy as np

from siteamp.factors.models import resolve_model
from siteamp.records.amplify import UNITS, AmplifiedRecords, amplify_records, check_match
from siteamp.records.station_level import (
    classify_components,
    overlap,
    start_offset,
    station_pga,
    unnamed_verticals,
)
from siteamp.records.traces import Trace

__all__ = ["StationRecords", "amplify_station", "matched_pair", "trace_levels"]

NANOSECONDS = 1_000_000_000


@dataclasses.dataclass(frozen=True)
class StationRecords:
    """A station's traces after amplification, in the order given.

    `samples` holds each trace's output (a kept vertical's own samples); `records` what
    amplify gave each trace (None for a kept vertical); `levels` the PGA in g each trace's
    factors are of; `vertical` which traces are vertical.
    """

    samples: list[np.ndarray]
    records: list[AmplifiedRecords | None]
    levels: list[float]
    vertical: list[bool]


def _verticals(traces: Sequence[Trace], needed: bool) -> list[bool]:
    """Which traces are vertical, from their codes. A station of one or two traces whose codes say
    nothing is taken for its horizontals, as amplify takes one without names."""
    codes = [trace.component for trace in traces]
    try:
        return [bool(flag) for flag in classify_components(codes, len(codes))]
    except ValueError as error:
        unnamed = unnamed_verticals(len(traces), needed=needed)
        if unnamed is not None:
            return [bool(flag) for flag in unnamed]
        if not any(code.strip() for code in codes):
            raise ValueError(
                f"has {len(traces)} traces and the file names no components; its PGA needs to know which is "
                "vertical (use --record-pga, or give the station a PGA)"
            ) from None
        raise ValueError(
            f"{len(traces)} traces whose components ({', '.join(map(repr, codes))}) do not all say whether "
            f"they are vertical ({error}); its PGA needs to know (use --record-pga, or give the station a PGA)"
        ) from None


def trace_levels(
    traces: Sequence[Trace], units: Sequence[str], *, pga: float | None = None, record_pga: bool = False
) -> tuple[list[float], list[bool]]:
    """The PGA in g each of a station's traces is amplified for, and which traces are vertical.

    Raises
    ------
    ValueError
        Components that cannot be told apart where it matters, no horizontal, horizontals of
        different sample intervals, or horizontals that do not overlap in time.
    """
    vertical = _verticals(traces, needed=pga is None and not record_pga)
    if pga is not None:
        return [float(pga)] * len(traces), vertical
    if record_pga:
        return [float(np.max(np.abs(t.samples))) / UNITS[unit] for t, unit in zip(traces, units)], vertical
    horizontal = [k for k, up in enumerate(vertical) if not up]
    if not horizontal:
        raise ValueError("has no horizontal trace (use --record-pga, or give the station a PGA)")
    intervals = {traces[k].dt for k in horizontal}
    if len(intervals) > 1:
        raise ValueError(f"has horizontals of different sample intervals ({', '.join(map(repr, sorted(intervals)))} s): "
                         "its PGA needs them sampled at the same times")
    starts_ns = [traces[k].start_ns for k in horizontal]
    starts = None
    if all(start is not None for start in starts_ns):
        origin = min(start for start in starts_ns if start is not None)
        starts = [(start - origin) / NANOSECONDS for start in starts_ns if start is not None]
    level = station_pga([traces[k].samples / UNITS[units[k]] for k in horizontal], intervals.pop(), starts,
                        tolerance=sum(traces[k].start_error for k in horizontal))
    return [level] * len(traces), vertical


def amplify_station(
    traces: Sequence[Trace],
    vs30: float,
    vs30_sim: float,
    *,
    model: str,
    units: Sequence[str],
    pga: float | None = None,
    record_pga: bool = False,
    vertical: str = "amplify",
    convention: str = "module",
    workers: int | None = None,
    low: str = "taper",
    phase: str = "minimum",
    match: bool | None = None,
    fft: str = "numpy",
) -> StationRecords:
    """Amplify one station's traces with the factors of one PGA (`pga` in g, else `trace_levels`).

    Each trace's component is its code (HNE, HNZ, 090, UP, ...); `units` gives each trace's units.
    `low`, `phase`, `match` and `fft` are amplify's. Matched (a response-spectral model's default, or
    ``match=True``), a station's two horizontals of one sample interval and units are matched as a pair
    (`matched_pair`), whatever their lengths and start times; any other trace (a vertical, a lone
    horizontal) on its own PSA.
    """
    levels, up = trace_levels(traces, units, pga=pga, record_pga=record_pga)
    samples: list[np.ndarray] = []
    records: list[AmplifiedRecords | None] = []
    paired: dict[int, AmplifiedRecords] = {}
    wanted = check_match(match, resolve_model(model))
    if wanted is not False:
        paired = matched_pair(traces, units, levels, up, vs30, vs30_sim, model=model, convention=convention,
                              workers=workers, low=low, phase=phase, fft=fft, match=wanted)
    for k, (trace, unit, level, is_up) in enumerate(zip(traces, units, levels, up)):
        if is_up and vertical == "keep":
            samples.append(trace.samples)
            records.append(None)
            continue
        if k in paired:
            samples.append(paired[k].acc)
            records.append(paired[k])
            continue
        done = amplify_records(trace.samples, trace.dt, vs30, vs30_sim, model=model, pga=level * UNITS[unit],
                               units=unit, workers=workers, check="off", convention=convention, low=low,
                               phase=phase, match=match, fft=fft)
        samples.append(done.acc)
        records.append(done)
    return StationRecords(samples, records, levels, up)


def matched_pair(
    traces: Sequence[Trace], units: Sequence[str], levels: Sequence[float], vertical: Sequence[bool],
    vs30: float, vs30_sim: float, *, model: str, convention: str, workers: int | None, low: str, phase: str,
    fft: str = "numpy", match: bool | None = True,
) -> dict[int, AmplifiedRecords]:
    """A station's two horizontals matched to CB14 as one pair, by trace index; empty where the
    station has not exactly two horizontals of one sample interval and units.

    The pair is laid on one clock, by their start times where both give one (else both start
    together), over the time either covers, with zeros where one has no samples; it is matched on
    its RotD50 as amplify matches a station's pair (one filter, each wavelet along the pair's
    strongest direction), and each trace is cut back to its own samples. `match` is amplify's,
    True or None (the default: the plain filter, with a note, where the pair cannot be matched).
    """
    horizontal = [k for k, up in enumerate(vertical) if not up]
    if len(horizontal) != 2:
        return {}
    first, second = (traces[k] for k in horizontal)
    if first.dt != second.dt or units[horizontal[0]] != units[horizontal[1]]:
        return {}
    offset = 0
    if first.start_ns is not None and second.start_ns is not None:
        offset = start_offset([0.0, (second.start_ns - first.start_ns) / NANOSECONDS], first.dt,
                              first.start_error + second.start_error)
    # Matched or not, a pair's level needs the two at the same times: refused alike where they never are.
    overlap(first.samples.size, second.samples.size, offset)
    begin = min(0, offset)
    end = max(first.samples.size, offset + second.samples.size)
    spans = [(-begin, -begin + first.samples.size), (offset - begin, offset - begin + second.samples.size)]
    clock = np.zeros((1, 2, end - begin))
    for row, (trace, (start, stop)) in enumerate(zip((first, second), spans)):
        clock[0, row, start:stop] = trace.samples
    unit = units[horizontal[0]]
    scale = UNITS[unit]
    done = amplify_records(clock, first.dt, vs30, vs30_sim, model=model,
                           pga=np.array([[levels[k] * scale for k in horizontal]]), units=unit, workers=workers,
                           check="off", convention=convention, low=low, phase=phase, match=match, fft=fft)
    return {
        k: dataclasses.replace(done, acc=np.ascontiguousarray(done.acc[0, row, start:stop]), pga=done.pga[0, row],
                               vs30=done.vs30[0, row], vs30_sim=done.vs30_sim[0, row],
                               factors=done.factors[0, row],
                               vertical=None if done.vertical is None else done.vertical[0, row])
        for row, (k, (start, stop)) in enumerate(zip(horizontal, spans))
    }
