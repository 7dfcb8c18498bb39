"""The checks of records and their sites before (and as) they are amplified.

The same rule as the factor functions' (`check=`, `RangeWarning`): Vs30,
vs30_sim and the PGA against the model's recommended ranges, and each
record's peak against what ground motion reaches. No recorded horizontal
PGA exceeds about 4 g, so a peak above 5 g in the given units is taken for
a unit mix-up (cm/s² read as g, most often), and the message names the units
that would make it plausible.
"""

import os
import warnings
from typing import TYPE_CHECKING

import numpy as np

from siteamp.factors.ranges import RANGES, Range, RangeWarning, check_rule

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import NDArray

__all__ = ["PLAUSIBLE_PEAK", "PeakTally", "band_message", "check_band", "check_peaks", "check_record_ranges", "check_rule",
           "first_not_finite"]

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep

# The largest peak acceleration taken as ground motion, g.
PLAUSIBLE_PEAK = 5.0



def first_not_finite(records: "NDArray[np.floating]", rows: int | None = None) -> tuple[tuple[int, ...], float] | None:
    """The index (time last) and value of the first NaN or infinite sample of `records`, in C order;
    None where every sample is finite. `rows` entries of the first axis are looked at a time (all
    by default), so that a check of records read lazily takes bounded memory."""
    step = max(1, records.shape[0] if rows is None else rows)
    for start in range(0, records.shape[0], step):
        block = np.asarray(records[start : start + step], dtype=np.float64)
        bad = ~np.isfinite(block)
        if bad.any():
            where = tuple(int(i) for i in np.argwhere(bad)[0])
            return (start + where[0], *where[1:]), float(block[where])
    return None


def _report(check: str, message: str) -> None:
    if check == "raise":
        raise ValueError(message)
    # Attributed to the caller's line: the first frame outside the package.
    warnings.warn(message, RangeWarning, skip_file_prefixes=(_PACKAGE,))


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'s' if count != 1 else ''}"


def check_record_ranges(
    model: str, check: str, values: "dict[str, NDArray[np.float64]]", where: "Callable[[int], str]",
    single: frozenset[str] = frozenset(), described: "dict[str, str] | None" = None,
) -> None:
    """Warn about (or refuse) the records' vs30, vs30_sim and pga outside the model's ranges.

    `values` holds one flat array per record (pga in g) under the names
    "vs30", "vs30_sim", "pga"; `where(k)` names record k in a message; the
    names in `single` were one value for every record, and `described`
    gives some a longer name (the PGA taken from the records, say).
    """
    if check == "off":
        return
    ranges = RANGES[model]
    for name, array in values.items():
        rule: Range = ranges["pga" if name == "pga" else "vs30"]
        if array.size == 0 or rule.holds(array[:1] if name in single else array):
            continue
        label = (described or {}).get(name, name)
        bounds = f"outside the {model.upper()} range of {rule.low:g} to {rule.high:g} {rule.unit} ({rule.source})"
        if name in single:
            _report(check, f"{label} is {float(array[0])!r}, {bounds}, and applies to every record")
            continue
        outside = rule.outside(array)
        first = int(np.flatnonzero(outside)[0])
        _report(
            check,
            f"{label} has {_plural(int(outside.sum()), 'value')} (of {array.size} records) {bounds}; "
            f"the first is {float(array[first])!r}, of {where(first)}",
        )


def check_band(check: str, dt: float, frequencies: "NDArray[np.float64]", band: tuple[float, float],
               model: str) -> None:
    """Warn about (or refuse) a `dt` that puts none of the records' FFT bins in the model's band.

    No factor of the model reaches such records, only the filter's
    extension below the band (with the default taper they come out all but
    unchanged, whatever the site): most often
    the dt given is a sample rate (100 for 100 Hz), so the message names the
    interval that rate gives where dt is 1 or more.
    """
    if check == "off":
        return
    message = band_message(dt, frequencies, band, model)
    if message is not None:
        _report(check, message)


def band_message(dt: float, frequencies: "NDArray[np.float64]", band: tuple[float, float], model: str,
                 source: str | None = None) -> str | None:
    """What `check_band` says of `dt`, or None where a bin lies in the band.

    In the API's words by default; in the command's where `source` is given:
    "--dt" for the option's value, or the file whose header states dt.
    """
    if frequencies.size == 0 or np.any((frequencies >= band[0]) & (frequencies <= band[1])):
        return None
    if source is None:
        given, rate, off = f"dt={dt!r} s", f"is dt a sample rate? {dt:g} Hz is dt={1.0 / dt:g}", "check='off'"
    elif source == "--dt":
        given, rate, off = f"--dt {dt:g}", f"is --dt a sample rate? {dt:g} Hz is --dt {1.0 / dt:g}", "--check off"
    else:
        given = f"the dt of {source}, {dt:g} s,"
        rate, off = f"is it a sample rate? {dt:g} Hz is dt={1.0 / dt:g}", "--check off"
    return (
        f"{given} puts no FFT bin of the records in {model.upper()}'s band of {band[0]:g} to {band[1]:g} Hz "
        f"(the highest bin is {float(frequencies[-1]):.3g} Hz), so no factor of the model reaches them, only "
        f"the filter's extension below the band{'; ' + rate if dt >= 1.0 else ''} "
        f"({off} to amplify as given)"
    )


def _likely_units(peak_g: float, units: str, per_g: dict[str, float]) -> list[str]:
    """The units smaller than `units` in which a peak of `peak_g` (read in `units`) is plausible, nearest first."""
    given = per_g[units]
    found = []
    for other, other_per_g in sorted(per_g.items(), key=lambda item: item[1]):
        if other_per_g > given and peak_g * given / other_per_g <= PLAUSIBLE_PEAK:
            found.append(other)
    return found


def _peak_message(peak: float, units: str, per_g: dict[str, float], where: str, count: int, total: int,
                  off: str, command: bool = False) -> str:
    value = peak / per_g[units]
    likely = _likely_units(value, units, per_g)
    if likely and command:
        hint = f"are the records in {' or '.join(likely)}? give --units {likely[0]}"
    elif likely:
        hint = f"is acc in {' or '.join(likely)}? pass units={likely[0]!r}"
    elif command:
        hint = "are the records in a unit other than the ones siteamp knows (g, m/s2, cm/s2)? convert them"
    else:
        hint = "is acc in a unit other than the ones siteamp knows (g, m/s2, cm/s2)? convert it"
    shown = f"{value:.3g} g" if units == "g" else f"{peak:.4g} {units} ({value:.3g} g)"
    others = f" ({_plural(count, 'record')} of {total} above)" if count > 1 else ""
    return (
        f"peak {shown} of {where} is above {PLAUSIBLE_PEAK:g} g, beyond any recorded ground motion"
        f"{others}: {hint} ({off} to amplify as given)"
    )


def _above(peaks: "NDArray[np.float64]", units: str, per_g: dict[str, float]) -> "NDArray[np.bool_]":
    above: "NDArray[np.bool_]" = ~(peaks / per_g[units] <= PLAUSIBLE_PEAK)
    return above


def check_peaks(
    check: str, peaks: "NDArray[np.float64]", units: str, per_g: dict[str, float], where: "Callable[[int], str]"
) -> bool:
    """Question records whose peak |acc| in `units` exceeds 5 g; True if any does.

    `peaks` holds each record's peak absolute sample in `units`, and
    `per_g` one g in every unit known.
    """
    if check == "off" or peaks.size == 0:
        return False
    above = _above(peaks, units, per_g)
    if not above.any():
        return False
    first = int(np.flatnonzero(above)[0])
    _report(check, _peak_message(float(peaks[first]), units, per_g, where(first), int(above.sum()), peaks.size,
                                 "check='off'"))
    return True


class PeakTally:
    """The peak check of a stream of records, a block at a time (in the command's words, naming
    --units and --check, or with ``command=False`` in the API's, naming units= and check=).

    Parameters
    ----------
    check : {"warn", "raise", "off"}
        "raise" raises at the first block with a peak above 5 g; "warn"
        keeps one message for the whole stream (`messages`).
    """

    def __init__(self, check: str, *, command: bool = True) -> None:
        self.check = check_rule(check)
        self._command = command
        self._first: tuple[float, str, str] | None = None
        self._count = 0
        self._total = 0
        self._per_g: dict[str, float] = {}

    def add(self, peaks: "NDArray[np.float64]", units: str, per_g: dict[str, float],
            where: "Callable[[int], str]") -> None:
        if self.check == "off" or peaks.size == 0:
            return
        self._total += peaks.size
        above = _above(peaks, units, per_g)
        if not above.any():
            return
        self._count += int(above.sum())
        if self._first is None:
            first = int(np.flatnonzero(above)[0])
            self._first = (float(peaks[first]), units, where(first))
            self._per_g = per_g
        if self.check == "raise":
            raise ValueError(self.messages()[0])

    def messages(self) -> list[str]:
        if self._first is None:
            return []
        peak, units, where = self._first
        off = "--check off" if self._command else "check='off'"
        return [_peak_message(peak, units, self._per_g, where, self._count, self._total, off,
                              command=self._command)]
