"""Each model's recommended ranges of its inputs, and the check against them.

Campbell and Bozorgnia (2014, Earthquake Spectra 30(3), 1087-1115) state
their model valid for Vs30 from 150 to 1500 m/s. NGA-East's linear model
(Stewart et al., 2020, Earthquake Spectra 36(1), 42-68) is defined from
200 m/s up to its 3000 m/s reference rock. Bayless and Abrahamson
(2018, PEER Report 2018/07, and its summary in BSSA 109(5), 2088-2105,
2019) state theirs applicable for Vs30 from 180 to 1500 m/s. Neither paper
gives a range for PGA: the bound used here, 0 to 2 g, is this package's.
Rock PGAs above 2 g lie beyond nearly all recorded motion, and a PGA given
in cm/s² instead of g lands far above it.

A value outside gives a `RangeWarning` (or a ValueError, or
nothing). `siteamp._utils` itself never checks.
"""

import dataclasses
import math
import os
import warnings
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import NDArray

    from siteamp.factors.inputs import Sites

__all__ = ["RANGES", "Check", "Range", "RangeTally", "RangeWarning", "check_ranges", "check_rule"]

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep

Check = Literal["warn", "raise", "off"]
_CHECKS = ("warn", "raise", "off")


class RangeWarning(UserWarning):
    """An input outside the recommended range of the model it is given to.

    The factors are computed all the same; the warning names the argument,
    how many values lie outside, and the first of them with its index.
    Outside the range the model is extrapolated beyond the data it was
    fitted to, and values such as Vs30 in km/s or PGA in cm/s² land there.
    """


@dataclasses.dataclass(frozen=True)
class Range:
    """The recommended range of one input of a model, bounds included.

    Attributes
    ----------
    low, high : float
        The bounds, in `unit`.
    unit : str
        "m/s" for Vs30, "g" for PGA.
    source : str
        Where the range is stated.
    """

    low: float
    high: float
    unit: str
    source: str

    def outside(self, values: "NDArray[np.float64]") -> "NDArray[np.bool_]":
        """True where a value lies outside the range (NaN does)."""
        inside: "NDArray[np.bool_]" = (values >= self.low) & (values <= self.high)
        return ~inside

    def holds(self, values: "NDArray[np.float64]") -> bool:
        """True when every value lies inside: the quick test before `outside`."""
        if values.size <= 32:  # a few values: Python's comparisons beat NumPy's calls
            return all(self.low <= value <= self.high for value in values.tolist())
        # NaN makes the minimum or maximum NaN, and the comparison False.
        return bool(self.low <= values.min() and values.max() <= self.high)


_PGA = Range(0.0, 2.0, "g", "siteamp's bound: the papers give no PGA range")

RANGES: dict[str, dict[str, Range]] = {
    "cb14": {
        "vs30": Range(150.0, 1500.0, "m/s", "Campbell and Bozorgnia (2014), Earthquake Spectra 30(3)"),
        "pga": _PGA,
    },
    "ba18": {
        "vs30": Range(180.0, 1500.0, "m/s", "Bayless and Abrahamson (2018), PEER Report 2018/07"),
        "pga": _PGA,
    },
    "bssa14": {
        "vs30": Range(150.0, 1500.0, "m/s", "Boore, Stewart, Seyhan and Atkinson (2014), Earthquake Spectra 30(3)"),
        "pga": _PGA,
    },
    "nga_east": {
        "vs30": Range(200.0, 3000.0, "m/s", "Stewart et al. (2020), Earthquake Spectra 36(1): the range of "
                      "the linear model, 200 m/s to the 3000 m/s reference rock"),
        "pga": _PGA,
    },
}


def check_rule(check: object) -> Check:
    """`check` if it is one of the three rules; a ValueError naming them otherwise."""
    if check not in _CHECKS:
        raise ValueError(f"check must be one of {', '.join(map(repr, _CHECKS))}, not {check!r}")
    return check  # type: ignore[return-value]


def _message(model: str, name: str, values: "NDArray[np.float64]", single: bool,
             stations: "NDArray[Any] | None", rule: Range, outside: "NDArray[np.bool_]") -> str:
    bounds = f"{rule.low:g} to {rule.high:g} {rule.unit}"
    where = f"outside the {model.upper()} range of {bounds} ({rule.source})"
    if single:
        return f"{name} is {float(values[0])!r}, {where}, and applies to every site"
    first = int(np.flatnonzero(outside)[0])
    count = int(outside.sum())
    station = ""
    if stations is not None:
        label = stations[first]
        station = f" (station {label.item() if isinstance(label, np.generic) else label!r})"
    return (
        f"{name} has {count} value{'s' if count != 1 else ''} (of {values.size}) {where}; "
        f"the first is {float(values[first])!r} at index {first}{station}"
    )


def check_ranges(model: str, sites: "Sites", check: object) -> None:
    """Warn about (or refuse) inputs outside the model's recommended ranges.

    Parameters
    ----------
    model : str
        "cb14" or "ba18".
    sites : Sites
        The converted inputs.
    check : {"warn", "raise", "off"}
        What to do with a value outside.

    Raises
    ------
    ValueError
        If `check` is "raise" and a value lies outside, or `check` is not one
        of the three rules.
    """
    rule_of_check = check_rule(check)
    if rule_of_check == "off":
        return
    ranges = RANGES.get(model)
    if ranges is None:
        return
    for name, values in (("vs30", sites.vs30), ("vs30_sim", sites.vs30_sim), ("pga", sites.pga)):
        if values.size == 0:
            continue
        rule = ranges["pga" if name == "pga" else "vs30"]
        if rule.holds(values[:1] if name in sites.single else values):
            continue
        outside = rule.outside(values)
        message = _message(model, name, values, name in sites.single, sites.stations, rule, outside)
        if rule_of_check == "raise":
            raise ValueError(message)
        # Attributed to the caller's line: the first frame outside the package.
        warnings.warn(message, RangeWarning, skip_file_prefixes=(_PACKAGE,))


# Station-table values that no site has in the package's units but that are
# ordinary in another: no site is softer than 10 m/s, so a Vs30 below that is
# km/s; a PGA above 5 g is beyond any recorded motion (the records' own rule),
# so it is cm/s² or m/s².
_SUSPECT_VS30_BELOW = 10.0
_SUSPECT_PGA_ABOVE = 5.0


def _unit_hint(name: str, low: float, high: float) -> str:
    """What a table's suspect values of `name` look like, and the fix."""
    quantity = "Vs30" if name == "vs30" else "PGA"
    values = f"{quantity} values of {low:g}–{high:g} look" if low != high else f"a {quantity} of {low:g} looks"
    if name == "vs30":
        return f"{values} like km/s: give the column a unit, 'Vs30 (km/s)', or convert"
    return (f"{values} like cm/s² or m/s², not g: give the column a unit, 'PGA (cm/s2)' or 'PGA (m/s2)', "
            "or convert")


class RangeTally:
    """The range check of a stream of stations, a chunk at a time.

    The command reads its stations in chunks and computes them in parts, so
    the API's check, which counts from the start of each call, would warn
    once per part with indexes of its own. This one counts over the whole
    stream and names the first station outside by its table and line.

    Parameters
    ----------
    model : str
        "cb14" or "ba18".
    check : {"warn", "raise", "off"}
        What to do with a value outside.
    """

    def __init__(self, model: str, check: object) -> None:
        self.model = model
        self.check = check_rule(check)
        self._ranges = RANGES.get(model, {})
        self._counts: dict[str, list[int]] = {}
        self._first: dict[str, tuple[float, str]] = {}
        self._single: dict[str, float] = {}
        self._suspect: dict[str, list[float]] = {}  # the lowest and highest value that looks like another unit

    def _rule(self, name: str) -> Range | None:
        return self._ranges.get("pga" if name == "pga" else "vs30")

    def _where(self, rule: Range) -> str:
        return f"outside the {self.model.upper()} range of {rule.low:g} to {rule.high:g} {rule.unit} ({rule.source})"

    def add_single(self, name: str, value: float) -> None:
        """Check one value that applies to every station (vs30_sim)."""
        rule = self._rule(name)
        if self.check == "off" or rule is None or rule.holds(np.array([value])):
            return
        self._single[name] = value
        if self.check == "raise":
            raise ValueError(self._message(name))

    def add(self, name: str, values: "NDArray[np.float64]", where: "Callable[[int], str]",
            from_table: "bool | NDArray[np.bool_]" = False) -> None:
        """Check the next `values` of the stream; `where(k)` names the station of value k.

        `from_table` marks the values (all, or those where a mask is True)
        that a station table gave: a Vs30 below 10 or a PGA above 5 among
        them is named as the other unit it looks like.
        """
        rule = self._rule(name)
        if self.check == "off" or rule is None or values.size == 0:
            return
        counts = self._counts.setdefault(name, [0, 0])
        counts[1] += values.size
        if rule.holds(values):
            return
        outside = rule.outside(values)
        counts[0] += int(outside.sum())
        if name in ("vs30", "pga") and np.any(from_table):
            suspect = (values < _SUSPECT_VS30_BELOW) if name == "vs30" else (values > _SUSPECT_PGA_ABOVE)
            suspect &= from_table
            if suspect.any():
                found = values[suspect]
                seen = self._suspect.setdefault(name, [math.inf, -math.inf])
                seen[0], seen[1] = min(seen[0], float(found.min())), max(seen[1], float(found.max()))
        if name not in self._first:
            first = int(np.flatnonzero(outside)[0])
            self._first[name] = (float(values[first]), where(first))
        if self.check == "raise":
            raise ValueError(self._message(name))

    def _message(self, name: str) -> str:
        rule = self._rule(name)
        assert rule is not None
        if name in self._single:
            return f"{name} is {self._single[name]!r}, {self._where(rule)}, and applies to every station"
        value, where = self._first[name]
        count, total = self._counts[name]
        hint = f". {_unit_hint(name, *self._suspect[name])}" if name in self._suspect else ""
        return (
            f"{name} has {count} value{'s' if count != 1 else ''} (of {total} read) {self._where(rule)}; "
            f"the first is {value!r}, at {where}{hint}"
        )

    def messages(self) -> list[str]:
        """One message for each input with values outside, in the order found."""
        return [self._message(name) for name in [*self._single, *self._first]]
