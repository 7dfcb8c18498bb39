"""Units in a station table's header: read, converted, or refused; never dropped.

A header such as ``Vs30 (ft/s)``, ``vs30 [km/s]``, ``PGA (cm/s2)`` or
``pga_gal`` says the column's unit, and its values are converted to the
package's own (Vs30 in m/s, PGA in g). A unit that is not one of these is
refused with an error naming the column: read as m/s or g, a Vs30 in ft/s
would be 3.3 times too large, and a PGA in cm/s² 981 times.
"""

import re

__all__ = ["Conversion", "column_unit", "conversion", "convert"]

STANDARD_GRAVITY = 9.80665

# (multiplier, divisor) from each unit to the package's: the value times the
# one, divided by the other (each operation rounded once; 1.0 where not used).
Conversion = tuple[float, float]
_SAME: Conversion = (1.0, 1.0)

_VS30_UNITS: dict[str, Conversion] = {
    "m/s": _SAME, "mps": _SAME, "ms": _SAME, "m/sec": _SAME, "ms-1": _SAME, "m.s-1": _SAME,
    "km/s": (1000.0, 1.0), "kps": (1000.0, 1.0), "kms": (1000.0, 1.0), "km/sec": (1000.0, 1.0),
    "ft/s": (0.3048, 1.0), "fps": (0.3048, 1.0), "ft/sec": (0.3048, 1.0),
}
_PGA_UNITS: dict[str, Conversion] = {
    "g": _SAME,
    "%g": (1.0, 100.0),
    "m/s2": (1.0, STANDARD_GRAVITY), "ms-2": (1.0, STANDARD_GRAVITY), "m.s-2": (1.0, STANDARD_GRAVITY),
    "cm/s2": (1.0, 100.0 * STANDARD_GRAVITY), "gal": (1.0, 100.0 * STANDARD_GRAVITY),
    "cms-2": (1.0, 100.0 * STANDARD_GRAVITY), "cm.s-2": (1.0, 100.0 * STANDARD_GRAVITY),
}
UNITS = {"vs30": _VS30_UNITS, "pga": _PGA_UNITS}
# The unit each column is in once converted, and the units named in messages.
_OWN = {"vs30": "m/s", "pga": "g"}
_LISTED = {"vs30": "m/s, km/s or ft/s", "pga": "g, %g, m/s2, cm/s2 or gal"}

_BRACKETED = re.compile(r"[\(\[\{](.*?)[\)\]\}]")
# Names of the columns without their unit, as `normalise_column` writes them.
_BASES = {"vs30": ("vs30", "vs_30"), "pga": ("pga",)}


def _unit_text(unit: str) -> str:
    """A unit as the tables above write it: lower case, no spaces, powers without ^, ** or ²."""
    text = unit.strip().lower().replace(" ", "").replace("²", "2").replace("**", "").replace("^", "")
    return text.replace("sec2", "s2")


def column_unit(header: str, normalised: str, column: str) -> str | None:
    """The unit a header names for `column` ("vs30" or "pga"), or None where it names none.

    `normalised` is the header as `normalise_column` gives it (brackets
    dropped): a unit may also follow the name after an underscore
    (``vs30_km/s``, ``pga_gal``).
    """
    bracketed = _BRACKETED.search(header)
    if bracketed is not None:
        return bracketed.group(1).strip()
    for base in _BASES[column]:
        # Only a known unit after the name: vs30_measured, named by --vs30-column, is a plain name.
        if normalised.startswith(base + "_") and _unit_text(normalised[len(base) + 1 :]) in UNITS[column]:
            return normalised[len(base) + 1 :]
    return None


def conversion(header: str, normalised: str, column: str) -> Conversion:
    """How the values of a column of this header become m/s (vs30) or g (pga).

    Raises
    ------
    ValueError
        A unit that is none of the known ones; the message names the column
        and the units known.

    Examples
    --------
    >>> conversion("Vs30 (ft/s)", "vs30", "vs30")
    (0.3048, 1.0)
    >>> conversion("PGA [cm/s^2]", "pga", "pga")
    (1.0, 980.665)
    """
    unit = column_unit(header, normalised, column)
    if unit is None:
        return _SAME
    found = UNITS[column].get(_unit_text(unit))
    if found is None:
        what = "Vs30" if column == "vs30" else "PGA"
        raise ValueError(
            f"the {what} column {header.strip()!r} gives its unit as {unit!r}, which siteamp does not convert: "
            f"give {what} in {_LISTED[column]} (converted to {_OWN[column]})"
        )
    return found


def convert(value: float, how: Conversion) -> float:
    """One value in the package's unit."""
    multiplier, divisor = how
    if how == _SAME:
        return value
    return value * multiplier / divisor if divisor != 1.0 else value * multiplier
