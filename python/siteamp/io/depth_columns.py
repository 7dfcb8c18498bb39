"""Basin depths from a station table's columns, by name and unit.

A station table may carry the depths a model takes (BSSA14's z1, CB14's
z2.5) among its other columns: ``z1``, ``Z1.0 (m)``, ``z1p0``, ``z2p5``,
``Z2.5 (km)``, ``z2.5_km``, ... The unit comes from the name (brackets, or
after an underscore); without one, the model's own unit (m for z1, km for
z2.5) is taken. A value in the other unit is converted by one rounded
multiplication or division by 1000. An empty cell is a depth not known
there (NaN): that station is computed without it.
"""

import re
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from siteamp.factors.columns import normalise_column

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["DepthColumn", "DepthColumnError", "find_depth_columns"]

# The depth a keyword names, as table headers write it (normalised, without a unit).
_NAMES = {
    "z1": ("z1", "z1.0", "z1p0", "z1_0", "z1000", "z1pt0"),
    "z2p5": ("z2p5", "z2.5", "z2_5", "z2500", "z2pt5"),
}
_UNITS = {"m": 1.0, "km": 1000.0}
_OWN_UNIT = {"z1": "m", "z2p5": "km"}
_BRACKETED = re.compile(r"[\(\[\{]\s*([A-Za-z]+)\s*[\)\]\}]")


class DepthColumnError(ValueError):
    """A depth cell that is not a number."""


class DepthColumn:
    """One depth column of the tables: its keyword, its position among the extra columns, its unit."""

    def __init__(self, keyword: str, position: int, name: str, unit: str) -> None:
        self.keyword = keyword
        self.position = position
        self.name = name
        self.unit = unit

    def values(self, extras: "Sequence[tuple[str, ...]]", where: "Sequence[str]") -> "NDArray[np.float64]":
        """The depths of these stations in the keyword's unit (NaN for an empty cell)."""
        values = np.empty(len(extras), dtype=np.float64)
        for k, row in enumerate(extras):
            text = row[self.position].strip() if self.position < len(row) else ""
            if text == "":
                values[k] = np.nan
                continue
            try:
                values[k] = float(text)
            except ValueError:
                raise DepthColumnError(f"column {self.name!r} is {text!r} at {where[k]}, which is not a depth") from None
        own, given = _UNITS[_OWN_UNIT[self.keyword]], _UNITS[self.unit]
        if given > own:
            values = values * (given / own)
        elif given < own:
            values = values / (own / given)
        return values


def _split(header: str) -> tuple[str, str | None]:
    bracketed = _BRACKETED.search(header)
    name = normalise_column(header)
    unit = bracketed.group(1).lower() if bracketed else None
    if unit is None:
        for candidate in _UNITS:
            if name.endswith("_" + candidate):
                return name[: -len(candidate) - 1], candidate
    return name, unit


def find_depth_columns(extra_columns: "Sequence[str]", keywords: "Sequence[str]") -> "list[DepthColumn]":
    """The columns among `extra_columns` that hold the depths `keywords` (at most one each).

    Raises
    ------
    ValueError
        If two columns give the same depth, or a depth column's unit is neither m nor km.
    """
    found: dict[str, DepthColumn] = {}
    for position, header in enumerate(extra_columns):
        name, unit = _split(header)
        for keyword in keywords:
            if name in _NAMES.get(keyword, ()):
                if unit is not None and unit not in _UNITS:
                    raise ValueError(f"column {header!r} gives {keyword} in {unit!r}; write it in m or km")
                if keyword in found:
                    raise ValueError(f"columns {found[keyword].name!r} and {header!r} both give {keyword}; keep one")
                found[keyword] = DepthColumn(keyword, position, header, unit or _OWN_UNIT[keyword])
    return list(found.values())
