"""One shaking level a station: the PGA its horizontal components give.

Both models were fitted to the PGA of a station's horizontal motion, not to
the peak of one component: BA18 and CB14 take the RotD50 PGA of the pair
(NGA-West2's definition), and a vertical does not enter it. Computed record
by record, the two horizontals of one station get two different PGAs and so
two different sets of factors, and a near-fault vertical sets a level of
its own; taken once a station, every component of the station gets the
same factors.

The RotD50 PGA of two horizontals a1, a2 sampled at the same times is the
median over the 180 angles 0, 1, ..., 179 degrees of the peak of
|a1 cos(t) + a2 sin(t)|, the angles counted from the pair's own major axis
(pair_axes), so that the level does not depend on how the sensors were
installed; of 180 values the median is the mean of the 90th and the 91st. The cosines and sines are the C library's (Python's `math`),
each product and sum rounded on its own, so the bits do not depend on the
machine's vector units.
"""

import math
import re
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

import numpy as np

from siteamp.records.pair_axes import principal_angles, to_axes

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["HORIZONTAL_CODES", "VERTICAL_CODES", "classify_components", "is_vertical", "rotd50_peak", "start_offset",
           "station_pga", "unnamed_verticals"]

ANGLES = 180
_COS = np.array([math.cos(math.radians(angle)) for angle in range(ANGLES)], dtype=np.float64)
_SIN = np.array([math.sin(math.radians(angle)) for angle in range(ANGLES)], dtype=np.float64)

# Samples tried first for a lower bound of every angle's peak, and samples
# of the remaining candidates rotated at once (180 rows of them).
_FIRST_CANDIDATES = 64
_ROTATED_AT_ONCE = 512

# Component codes, upper case, matched at the end of the code: SEED's
# channel codes (HNZ, HN1), the NIED networks' (EW, NS, UD; KiK-net's UD1 and
# UD2, and U-D), and the words some files use (UP, DWN, DOWN, VER). Every
# reader that picks a component out of a name takes its vertical words from
# here, so a reader and `is_vertical` never disagree. A vertical ending is
# tried before a horizontal one: DOWN ends in N, VER in R, UD1 in 1.
VERTICAL_CODES = ("DOWN", "DWN", "VER", "U-D", "UD1", "UD2", "UP", "UD", "Z", "U", "V")
HORIZONTAL_CODES = ("EW", "NS", "E", "N", "1", "2", "R", "T")
_AZIMUTH = re.compile(r"\d{1,3}")  # a horizontal's azimuth in degrees, "000" to "360"
_ORIENTATION_DEFINED_BY_FILE = ("3",)


def is_vertical(code: str, dip: float | None = None) -> bool:
    """Whether component `code` is vertical.

    Parameters
    ----------
    code : str
        The component's code, a channel code (``"HNZ"``, ``"HN1"``) or its
        last letters (``"Z"``, ``"E"``, ``"UD"``, ``"UP"``, ``"DWN"``) or an
        azimuth (``"090"``). Codes ending in Z, U, V, UP, UD, U-D, UD1, UD2,
        DWN, DOWN or VER are vertical (`VERTICAL_CODES`, which every reader
        of record files shares); codes ending otherwise in E, N, EW, NS, R,
        T, 1 or 2, and azimuths, are horizontal.
    dip : float, optional
        The component's dip in degrees below the horizontal (-90 is up, 90
        down, 0 horizontal), where the file gives it: it decides over the
        code (vertical where ``abs(dip) >= 45``). Codes ending in 3 need it.

    Returns
    -------
    bool

    Raises
    ------
    ValueError
        A code that says neither (the message names it), or a 3 without a dip.

    Examples
    --------
    >>> from siteamp import is_vertical
    >>> is_vertical("HNZ"), is_vertical("HNE"), is_vertical("UD"), is_vertical("HN3", dip=-90)
    (True, False, True, True)
    >>> is_vertical("DOWN"), is_vertical("VER"), is_vertical("UD2"), is_vertical("NS2")
    (True, True, True, False)
    """
    if dip is not None:
        dip = float(dip)
        if not math.isfinite(dip):
            raise ValueError(f"component {code!r} has a dip of {dip!r}; give a finite number of degrees")
        return abs(dip) >= 45.0
    if not isinstance(code, str):
        raise TypeError(f"a component code is a string, not {code!r}")
    upper = code.strip().upper()
    if upper.endswith(VERTICAL_CODES):
        return True
    if _AZIMUTH.fullmatch(upper) and upper not in _ORIENTATION_DEFINED_BY_FILE and int(upper) <= 360:
        return False
    if upper.endswith(HORIZONTAL_CODES):
        return False
    if upper.endswith(_ORIENTATION_DEFINED_BY_FILE):
        raise ValueError(
            f"component {code!r}: a code ending in 3 is vertical or horizontal as the file's orientation says, "
            "and none is given; name it Z (vertical) or E/N (horizontal)"
        )
    raise ValueError(
        f"component {code!r} is neither a horizontal (a code ending in E, N, EW, NS, R, T, 1 or 2, or an "
        "azimuth such as '090') nor a vertical (ending in Z, U, V, UP, UD, U-D, UD1, UD2, DWN, DOWN or VER)"
    )


def classify_components(
    components: "Sequence[str]", count: int, dips: "Sequence[float | None] | None" = None
) -> "NDArray[np.bool_]":
    """Which of a station's `count` components are vertical, from their codes (and dips).

    Raises
    ------
    ValueError
        `components` not of `count` codes, a code repeated, or one that
        names no orientation.
    """
    if isinstance(components, str) or not isinstance(components, Sequence):
        raise TypeError(f"components must be a sequence of component codes such as ['E', 'N', 'Z'], not {components!r}")
    codes = list(components)
    if len(codes) != count:
        raise ValueError(
            f"components names {len(codes)} components ({', '.join(map(repr, codes))}), but acc has {count} "
            "along its components axis (the one before time)"
        )
    seen = [code.strip().upper() if isinstance(code, str) else code for code in codes]
    for position, code in enumerate(seen):
        if code in seen[:position]:
            raise ValueError(f"components names {codes[position]!r} twice")
    if dips is not None and len(dips) != count:
        raise ValueError(f"{len(dips)} dips are given for {count} components")
    return np.array(
        [is_vertical(code, None if dips is None else dips[k]) for k, code in enumerate(codes)], dtype=np.bool_
    )


def rotd50_peak(first: "NDArray[np.float64]", second: "NDArray[np.float64]") -> float:
    """The RotD50 peak of two horizontals sampled at the same times (float64, equal lengths).

    Only the samples that can hold an angle's peak are rotated at that
    angle. A rotated sample, each product and the sum rounded, never exceeds
    the sample's distance from zero r by more than a few units in the last
    place (the cosines and sines are within an ulp of a unit vector), so
    with r enlarged by 1e-12 it bounds the sample at every angle; an angle's
    peak is at least the largest rotated value among the samples of largest
    r. The samples are taken in order of r, and each angle rotates only
    those whose bound reaches its lower bound: the result has the bits of
    rotating every sample at every angle.
    """
    size = first.size
    with np.errstate(invalid="ignore", over="ignore"):
        # |a1| + |a2| bounds a rotated sample too (rounding is monotonic): a cheap first cut.
        coarse = np.abs(first) + np.abs(second)
        finite = bool(np.isfinite(coarse).all()) and bool(np.isfinite(coarse.max() * (1.0 + 1e-12)))
    if not finite:
        # NaN, infinite or near-overflow samples: every sample at every angle (NaN where the
        # caller will refuse a sample).
        peaks = np.zeros(ANGLES, dtype=np.float64)
        with np.errstate(invalid="ignore", over="ignore"):
            for start in range(0, size, _ROTATED_AT_ONCE):
                np.maximum(peaks, _peaks(first[start : start + _ROTATED_AT_ONCE],
                                         second[start : start + _ROTATED_AT_ONCE]), out=peaks)
    else:
        few = min(size, _FIRST_CANDIDATES)
        top = np.argpartition(coarse, size - few)[size - few :]
        peaks = _peaks(first[top], second[top])
        candidates = np.flatnonzero(coarse >= peaks.min())
        bound = np.hypot(first[candidates], second[candidates]) * (1.0 + 1e-12)
        ranking = np.argsort(-bound, kind="stable")
        order = candidates[ranking]
        descending = -bound[ranking]
        start = 0
        while True:
            # At each angle, samples ranked at or beyond `reach` are below its peak so far.
            reach = np.searchsorted(descending, -peaks, side="right")
            angles = np.flatnonzero(reach > start)
            if angles.size == 0:
                break
            stop = min(start + _ROTATED_AT_ONCE, int(reach[angles].max()))
            chosen = order[start:stop]
            rotated = np.multiply.outer(_COS[angles], first[chosen])
            rotated += np.multiply.outer(_SIN[angles], second[chosen])
            peaks[angles] = np.maximum(peaks[angles], np.abs(rotated, out=rotated).max(axis=1))
            start = stop
    ordered = np.sort(peaks)
    return float(0.5 * (ordered[ANGLES // 2 - 1] + ordered[ANGLES // 2]))


def _peaks(first: "NDArray[np.float64]", second: "NDArray[np.float64]") -> "NDArray[np.float64]":
    """The peak of |first cos(t) + second sin(t)| at every angle t."""
    # Infinite samples give NaN here quietly: the caller refuses them, naming the sample.
    with np.errstate(invalid="ignore", over="ignore"):
        rotated = np.multiply.outer(_COS, first)
        rotated += np.multiply.outer(_SIN, second)
    peaks: "NDArray[np.float64]" = np.abs(rotated, out=rotated).max(axis=1)
    return peaks


# Start times closer than this to a whole number of samples apart are taken as on one clock.
SAME_CLOCK = 1e-3  # samples


def _whole_samples(offset: float, dt: float, what: str, tolerance: float = 0.0) -> int:
    samples = offset / dt
    whole = round(samples)
    if abs(samples - whole) > SAME_CLOCK + tolerance / dt:
        raise ValueError(
            f"{what} starts {offset!r} s after the first, {samples:.4f} samples: horizontals must be sampled "
            "at the same times (resample one of them)"
        )
    return int(whole)


def start_offset(starts: "Sequence[float]", dt: float, tolerance: float = 0.0) -> int:
    """The samples by which the second of two horizontals (`starts`, s) starts after the first.

    `tolerance` (s) is how far apart the two start times may be from what they
    state, by the precision their files store them in (a SAC header's 4-byte
    float, say); beyond it and a thousandth of a sample they are refused.

    Raises
    ------
    ValueError
        Start times not a whole number of samples apart.
    """
    return _whole_samples(float(starts[1]) - float(starts[0]), dt, "the second horizontal", tolerance)


def overlap(first: int, second: int, offset: int) -> tuple[int, int]:
    """The samples (begin, end) of the first's clock that two horizontals of `first` and `second`
    samples both cover, the second starting `offset` samples after the first.

    Raises
    ------
    ValueError
        They cover no time in common.
    """
    begin = max(0, offset)
    end = min(first, offset + second)
    if end <= begin:
        raise ValueError(
            f"the two horizontals do not overlap in time (samples 0 to {first} and {offset} to "
            f"{offset + second} of the first's clock): a station's PGA needs both at the same times"
        )
    return begin, end


def station_pga(
    horizontals: "Sequence[ArrayLike]", dt: float, starts: "Sequence[float] | None" = None,
    tolerance: float = 0.0,
) -> float:
    """The PGA of a station from its horizontal components, in the records' units.

    The RotD50 peak of the pair where there are two (its angles counted
    from the pair's own major axis, so that it does not depend on the
    sensors' orientation), the peak of the one where there is one. Two horizontals of different start times or lengths
    are aligned by time, and only the time both cover counts.

    Parameters
    ----------
    horizontals : sequence of array_like
        One or two 1-D acceleration records of the station's horizontals
        (verticals left out).
    dt : float
        Their sample interval, s.
    starts : sequence of float, optional
        The start time of each, s (any common origin, e.g. seconds since an
        epoch). By default both start at the same time.
    tolerance : float, optional
        How far apart the start times may be from what they state, s, by the
        precision their files keep them in (0: exact).

    Returns
    -------
    float
        The PGA, in the records' units.

    Raises
    ------
    ValueError
        No horizontal or more than two, empty records, start times not a
        whole number of samples apart, or horizontals whose times do not
        overlap.

    Examples
    --------
    >>> import numpy as np
    >>> from siteamp import station_pga
    >>> east = np.array([0.0, 0.3, -0.1, 0.0])
    >>> station_pga([east], 0.01)
    0.3
    >>> north = np.array([0.0, 0.1, 0.2, 0.0])
    >>> round(station_pga([east, north], 0.01), 6)   # the median over angles of the rotated peaks
    0.22451
    >>> round(station_pga([east, np.array([0.2, 0.0])], 0.01, starts=[0.0, 0.02]), 6)  # two samples overlap
    0.158114
    """
    records = [np.asarray(record, dtype=np.float64).reshape(-1) for record in horizontals]
    if not 1 <= len(records) <= 2:
        raise ValueError(
            f"a station's PGA is taken from one or two horizontals, not {len(records)}: "
            "name the components so that a vertical is left out, or give pga="
        )
    if any(record.size == 0 for record in records):
        raise ValueError("a horizontal record is empty")
    if len(records) == 1:
        return float(np.max(np.abs(records[0])))
    first, second = records
    if starts is None:
        offset = 0
    else:
        if len(starts) != 2:
            raise ValueError(f"{len(starts)} start times are given for 2 horizontals")
        offset = start_offset(starts, dt, tolerance)
    begin, end = overlap(first.size, second.size, offset)
    # In the pair's own principal axes, so that the level does not depend on how the sensors were
    # installed (the 180 whole degrees of another frame sample the angles elsewhere).
    pair = np.stack([first[begin:end], second[begin - offset : end - offset]])[None]
    major, minor = to_axes(pair, principal_angles(pair))[0]
    return rotd50_peak(np.ascontiguousarray(major), np.ascontiguousarray(minor))


# ---------------------------------------------------------------- the levels of an array of records

PGA_RULES = ("station", "record")
VERTICAL_RULES = ("amplify", "keep")


def component_layout(lead: tuple[int, ...], components: object) -> tuple[int, int]:
    """(stations, components a station) of records whose leading axes are `lead`.

    With `components` named, or acc of three or more dimensions, the axis
    before time holds a station's components; otherwise (one record, or
    records x samples) each record is a station of its own.
    """
    if components is not None:
        if not lead:
            raise ValueError(
                "components names the components along the axis before time, and acc is a single record"
            )
        return math.prod(lead[:-1]), lead[-1]
    if len(lead) >= 2:
        return math.prod(lead[:-1]), lead[-1]
    return math.prod(lead), 1


def vertical_components(
    per_station: int, components: object, *, needed: bool
) -> "NDArray[np.bool_]":
    """Which of a station's components are vertical (a mask of `per_station`).

    Without `components`, one or two components are the horizontals; three
    or more must be named where the answer is `needed` (for the station's
    PGA, or to keep the verticals).
    """
    if components is not None:
        return classify_components(components, per_station)  # type: ignore[arg-type]
    mask = unnamed_verticals(per_station, needed=needed)
    if mask is None:
        example = ["E", "N", "Z", "X", "Y"][:per_station] if per_station <= 5 else ["..."]
        raise ValueError(
            f"acc has {per_station} components a station (the axis before time), and siteamp cannot tell which "
            f"is vertical: name them with components= (for example components={example!r}) so that the "
            "station's PGA comes from its horizontals, or pass pga='record' for each record's own peak"
        )
    return mask


def unnamed_verticals(count: int, *, needed: bool) -> "NDArray[np.bool_] | None":
    """Which of a station's `count` records are vertical where their codes do not tell: none.

    The one rule of every caller (arrays without `components`, the traces of
    record files whose codes say nothing): one or two records are the
    station's horizontals, and so are any number where nothing depends on it.
    Three or more, where it is `needed` (the station's PGA comes from its
    horizontals, or its verticals are kept), cannot be told apart: None, for
    the caller to refuse in its own words.
    """
    if count >= 3 and needed:
        return None
    return np.zeros(count, dtype=np.bool_)


def station_levels(
    records: "NDArray", stations: int, vertical: "NDArray[np.bool_]",
    for_each: "Callable[[Sequence[int], Callable[[int, object], object]], None]",
) -> "NDArray[np.float64]":
    """The PGA of each station (in the records' units) from its horizontal rows of `records`.

    `records` holds the stations' components one after the other (stations
    x components rows); `for_each(starts, handle)` runs ``handle(start,
    work)`` for a set of starts, on threads or not.
    """
    per_station = vertical.size
    horizontal = np.flatnonzero(~vertical).tolist()
    if not horizontal:
        raise ValueError(
            "every component is vertical, and a station's PGA is taken from its horizontals: "
            "give pga= (in the records' units) or pga='record'"
        )
    if len(horizontal) > 2:
        raise ValueError(
            f"components names {len(horizontal)} horizontals a station; its PGA is the RotD50 of a pair: "
            "give one or two horizontals a station, or pga='record'"
        )
    levels = np.empty(stations, dtype=np.float64)
    step = max(1, 256 // per_station)

    def handle(start: int, _: object) -> None:
        for station in range(start, min(start + step, stations)):
            rows = records[station * per_station : (station + 1) * per_station]
            levels[station] = station_pga([rows[k] for k in horizontal], 1.0)

    for_each(range(0, stations, step), handle)
    return levels
