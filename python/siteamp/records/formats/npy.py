"""``.npy`` record files: one station, named by the file (``ABC.npy`` is station ABC), its
records with time last. The sample interval comes from the caller (the command's ``--dt``)."""

from collections.abc import Iterator
from typing import BinaryIO

import numpy as np

from siteamp.records.errors import RecordFileError
from siteamp.records.formats.blocks import RecordFile, RecordWriter, WholeWriter, check_samples, stem

__all__ = ["open_npy"]


def open_npy(path: str, dt: float | None) -> RecordFile:
    if dt is None:
        raise RecordFileError(path, "a .npy file holds no sample interval; give --dt S")
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except ValueError as error:
        raise RecordFileError(path, f"is not a NumPy array file: {error}") from None
    if array.dtype.kind not in "iuf":
        raise RecordFileError(path, f"holds {array.dtype}, not real numbers")
    check_samples(path, array.shape)

    def blocks(size: int) -> Iterator[np.ndarray]:
        yield np.asarray(array)[None]

    def writer(stream: BinaryIO) -> RecordWriter:
        return WholeWriter(lambda block, extra, settings: np.save(stream, block[0], allow_pickle=False))

    return RecordFile(path, "npy", [stem(path)], (1, *array.shape), dt, None, blocks, writer)
