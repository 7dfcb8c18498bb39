"""Record files read a block of stations at a time (.npz, .npy, text): what their readers give,
and the helpers they share."""

import dataclasses
import math
import os
from collections.abc import Callable, Iterator
from typing import BinaryIO

import numpy as np

from siteamp.records.errors import RecordFileError

__all__ = ["RecordFile", "RecordWriter", "WholeWriter", "check_samples", "interval", "stem"]


@dataclasses.dataclass
class RecordFile:
    """The records of one file, and how to write amplified ones in its format.

    Attributes
    ----------
    path : str
        The file.
    format : str
        "npz", "npy", "text", "sac" or "mseed".
    stations : list of str
        The station of each entry of the first axis of `shape`.
    shape : tuple of int
        The shape of all the file's records: stations first, time last.
    dt : float
        Sample interval, s.
    units : str or None
        The units the file states, if it states any.
    """

    path: str
    format: str
    stations: list[str]
    shape: tuple[int, ...]
    dt: float
    units: str | None
    _blocks: Callable[[int], Iterator[np.ndarray]]
    _writer: Callable[[BinaryIO], "RecordWriter"]

    def blocks(self, stations: int) -> Iterator[np.ndarray]:
        """The records, `stations` stations at a time (the last block may be shorter)."""
        return self._blocks(max(1, stations))

    def writer(self, stream: BinaryIO) -> "RecordWriter":
        """A writer of amplified records, block by block, into `stream` in this file's format."""
        return self._writer(stream)


class RecordWriter:
    """Writes blocks of amplified records; `close` finishes the file. `extra` arrays (per
    station: vs30, pga, ...) are given with each block and kept where the format can hold them."""

    def write(self, block: "np.ndarray", extra: dict[str, np.ndarray]) -> None:
        raise NotImplementedError

    def close(self, settings: dict[str, object]) -> None:
        raise NotImplementedError

    def abort(self) -> None:
        """Let go of what an unfinished file holds (its output is being discarded)."""


def stem(path: str) -> str:
    name = os.path.basename(path)
    return name.rsplit(".", 1)[0] if "." in name else name


def interval(path: str, value: object, where: str) -> float:
    try:
        dt = float(np.asarray(value, dtype=np.float64).reshape(()))
    except (TypeError, ValueError):
        raise RecordFileError(path, f"{where} is not a single number: {value!r}") from None
    if not (math.isfinite(dt) and dt > 0):
        raise RecordFileError(path, f"{where} must be a positive, finite number of seconds, not {dt!r}")
    return dt


def check_samples(path: str, shape: tuple[int, ...]) -> None:
    if len(shape) == 0:
        raise RecordFileError(path, "holds a single number, not records (time on the last axis)")
    if shape[-1] == 0:
        raise RecordFileError(path, f"holds empty records (shape {shape}: no samples on the last axis)")


class WholeWriter(RecordWriter):
    """A format written whole from its one block."""

    def __init__(self, write: Callable[[np.ndarray, dict[str, np.ndarray], dict[str, object]], object]) -> None:
        self._write = write
        self._block: np.ndarray | None = None
        self._extra: dict[str, np.ndarray] = {}

    def write(self, block: np.ndarray, extra: dict[str, np.ndarray]) -> None:
        self._block = block
        self._extra = extra

    def close(self, settings: dict[str, object]) -> None:
        assert self._block is not None
        self._write(self._block, self._extra, settings)


