"""The CSV text of the command's output: a header, then one row per station.

Each row holds the station's name, its extra columns (as the table gave
them), its three inputs and its factors. Numbers are written as the shortest
decimal that reads back to the same double (Python's ``repr``), so the text
holds every factor bit for bit.
"""

import csv
import io
import re
from collections.abc import Sequence
from typing import TYPE_CHECKING

from siteamp import _text

if TYPE_CHECKING:
    from siteamp.factors.models import Model, SiteAmplification

__all__ = ["INPUT_COLUMNS", "frequency_labels", "header", "rows"]

INPUT_COLUMNS = ("vs30", "vs30_sim", "pga")

# Fields that a CSV writer leaves unquoted, whatever its version.
_PLAIN = re.compile(r"[A-Za-z0-9_.+\-/@]*")


def frequency_labels(model: "Model") -> list[str]:
    """Column names of the factors: each frequency in Hz as the shortest
    decimal that reads back to the same double, and "PGA" for CB14's PGA column."""
    labels = [repr(float(frequency)) for frequency in model.frequencies()]
    if model.pga_column is not None:
        labels[model.pga_column] = "PGA"
    return labels


def _quoted(field: str) -> str:
    """`field` as a CSV writer writes it among other fields."""
    if _PLAIN.fullmatch(field):
        return field
    text = io.StringIO(newline="")
    csv.writer(text, lineterminator="\n").writerow([field, ""])
    return text.getvalue()[:-2]  # less the empty field and the line end


def header(model: "Model", extra_columns: Sequence[str]) -> bytes:
    """The header line: station, the extra columns, the inputs and the frequency labels."""
    fields = ["station", *extra_columns, *INPUT_COLUMNS, *frequency_labels(model)]
    return (",".join(map(_quoted, fields)) + "\n").encode("utf-8")


def rows(names: Sequence[str], extras: Sequence[tuple[str, ...]], result: "SiteAmplification") -> bytes:
    """The rows of stations `names`, whose extra columns are `extras` and whose factors are `result`'s."""
    if extras and extras[0]:
        prefixes = [",".join(map(_quoted, (name, *cells))).encode("utf-8") for name, cells in zip(names, extras)]
    else:
        prefixes = [_quoted(name).encode("utf-8") for name in names]
    return _text.csv_rows(prefixes, result.vs30, result.vs30_sim, result.pga, result.factors)
