"""The names a column of stations goes by, in a station table or a DataFrame:
one rule for the command's tables and the functions' DataFrames."""

import re

__all__ = ["PGA_NAMES", "STATION_NAMES", "VS30_NAMES", "normalise_column"]

# Header names recognised for each column, after normalisation (lower case,
# units in brackets set aside, spaces and dashes turned into underscores).
# A unit in brackets, or after the name (vs30_km/s), is converted
# (`siteamp.factors.column_units`), never dropped.
STATION_NAMES = ("station", "station_name", "station_id", "name", "stat", "sta", "site", "site_name", "id")
VS30_NAMES = (
    "vs30", "vs_30", "vs30_m/s", "vs30_mps", "vs30_ms", "vs30_km/s", "vs30_kms", "vs30_ft/s", "vs30_fps",
)
PGA_NAMES = ("pga", "pga_g", "pga_%g", "pga_m/s2", "pga_cm/s2", "pga_gal")


def normalise_column(name: str) -> str:
    """A header name in the form the recognised names are written in."""
    name = re.sub(r"[\(\[\{].*?[\)\]\}]", "", name)  # "Vs30 (m/s)" -> "Vs30 "
    name = name.strip().lower()
    return re.sub(r"[\s\-]+", "_", name)
