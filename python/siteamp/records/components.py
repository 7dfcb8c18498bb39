"""A station's traces amplified together: one shaking level for all its components, set by its
horizontals, each trace of its own length and sample interval.

Every trace of a station gets the factors of one PGA: the station's from its table (or the
command's --pga) where one is given, else the geometric mean of its horizontals' peaks (the peak
of the one where there is one). A vertical never sets the level: it is amplified with its
station's factors. Only a station with no horizontal at all takes its level from its verticals.
"""

import dataclasses
import math
from collections.abc import Sequence

import numpy as np

from siteamp.records.amplify import UNITS, AmplifiedRecords, amplify_records
from siteamp.records.traces import Trace, is_vertical

__all__ = ["StationRecords", "amplify_station", "station_pga"]


@dataclasses.dataclass(frozen=True)
class StationRecords:
    """A station's amplified traces, in the order given, and the PGA (g) their factors are of."""

    records: list[AmplifiedRecords]
    pga: float
    verticals: int


def station_pga(traces: Sequence[Trace], components: Sequence[str], units: Sequence[str]) -> float:
    """The station's PGA in g from its horizontals' peaks (their geometric mean), or from its
    verticals' where it has no horizontal."""
    horizontal = [k for k, name in enumerate(components) if not is_vertical(name)]
    chosen = horizontal or list(range(len(traces)))
    peaks = [float(np.max(np.abs(traces[k].samples))) / UNITS[units[k]] for k in chosen]
    if any(peak == 0.0 for peak in peaks):
        return 0.0
    return math.exp(sum(math.log(peak) for peak in peaks) / len(peaks))


def amplify_station(
    traces: Sequence[Trace],
    components: Sequence[str],
    vs30: float,
    vs30_sim: float,
    *,
    model: str,
    pga: float | None,
    units: Sequence[str],
    workers: int | None = None,
    low: str = "taper",
    phase: str = "minimum",
    match: bool = False,
) -> StationRecords:
    """Amplify one station's traces with the factors of one PGA (`pga` in g, else `station_pga`).

    `components` names each trace's component (its code: HNE, HNZ, 090, UP, ...); `units` each
    trace's units. `low`, `phase` and `match` are amplify's; traces may
    differ in length, so with ``match=True`` each is matched on its own PSA.
    """
    level = station_pga(traces, components, units) if pga is None else float(pga)
    records = [
        amplify_records(trace.samples, trace.dt, vs30, vs30_sim, model=model, pga=level * UNITS[unit], units=unit,
                        workers=workers, low=low, phase=phase, match=match)
        for trace, unit in zip(traces, units)
    ]
    return StationRecords(records, level, sum(1 for name in components if is_vertical(name)))
