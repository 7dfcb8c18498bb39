"""The factors of a station table as CSV or NumPy .npz."""

import csv
import io
from collections.abc import Callable, Sequence
from typing import Any, BinaryIO, cast

import numpy as np

from siteamp._amplification import SiteAmplification

__all__ = ["INPUT_COLUMNS", "frequency_labels", "write_csv", "write_npz"]

INPUT_COLUMNS = ("station", "vs30", "vs30_sim", "pga")


def frequency_labels(result: SiteAmplification) -> list[str]:
    """Column names of the factors: each frequency in Hz as the shortest
    decimal that reads back to the same double, and "PGA" for CB14's PGA column."""
    labels = [repr(float(frequency)) for frequency in result.frequencies]
    if result.pga_column is not None:
        labels[result.pga_column] = "PGA"
    return labels


def write_csv(
    stream: BinaryIO,
    names: Sequence[str],
    result: SiteAmplification,
    rows_written: Callable[[int], object] | None = None,
) -> None:
    """One row per station: its name, its three inputs, then its factors.

    Numbers are written as the shortest decimal that reads back to the same
    double, so the file holds the factors bit for bit.
    """
    text = io.TextIOWrapper(stream, encoding="utf-8", newline="", write_through=False)
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow([*INPUT_COLUMNS, *frequency_labels(result)])
    factors = result.factors
    vs30, vs30_sim, pga = result.vs30.tolist(), result.vs30_sim.tolist(), result.pga.tolist()
    step = 1024
    for start in range(0, len(names), step):
        stop = min(start + step, len(names))
        block = factors[start:stop].tolist()
        writer.writerows(
            [names[i], repr(vs30[i]), repr(vs30_sim[i]), repr(pga[i]), *map(repr, block[i - start])]
            for i in range(start, stop)
        )
        if rows_written is not None:
            rows_written(stop - start)
    text.flush()
    text.detach()


def write_npz(stream: BinaryIO, names: Sequence[str], result: SiteAmplification) -> None:
    """The arrays `station`, `vs30`, `vs30_sim`, `pga`, `frequencies`,
    `factors` and `model` (and for CB14 `periods` and `pga_column`); none
    needs pickling to load."""
    arrays: dict[str, np.ndarray] = {
        "model": np.array(result.model.name),
        "station": np.array(list(names), dtype=str) if names else np.array([], dtype="<U1"),
        "vs30": result.vs30,
        "vs30_sim": result.vs30_sim,
        "pga": result.pga,
        "frequencies": result.frequencies,
        "factors": result.factors,
    }
    if result.periods is not None:
        arrays["periods"] = result.periods
    if result.pga_column is not None:
        arrays["pga_column"] = np.array(result.pga_column)
    np.savez(stream, **cast(dict[str, Any], arrays))
