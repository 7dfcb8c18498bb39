"""``.npz`` record files: many stations, an array ``acc`` (stations first, time last, any axes
between, such as components), ``dt`` (s) and ``stations`` (one name per entry of the first axis);
optionally ``units``. Other arrays are copied to the output as they are. ``acc`` is read and
written a block of stations at a time, so a file of any size takes bounded memory. Where ``acc``
has axes between (a station's components), each station is named once: its entry's records share
its PGA.
"""

import math
import zipfile
from collections.abc import Iterator
from typing import Any, BinaryIO

import numpy as np

from siteamp.records.errors import RecordFileError
from siteamp.records.formats.blocks import RecordFile, RecordWriter, check_samples, interval

__all__ = ["open_npz"]


def _npy_header(stream: BinaryIO) -> tuple[tuple[int, ...], bool, np.dtype[Any]]:
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        return np.lib.format.read_array_header_1_0(stream)  # type: ignore[no-any-return]
    return np.lib.format.read_array_header_2_0(stream)  # type: ignore[no-any-return]


def open_npz(path: str, dt: float | None) -> RecordFile:
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise RecordFileError(path, "is not a .npz file (not a zip archive)") from None
    with archive:
        members = {name[:-4]: name for name in archive.namelist() if name.endswith(".npy")}
        for needed in ("acc", "dt", "stations"):
            if needed not in members:
                raise RecordFileError(
                    path, f"has no array {needed!r} (a .npz of records holds acc, dt and stations)"
                )
        with archive.open(members["acc"]) as member:
            try:
                shape, fortran, dtype = _npy_header(member)  # type: ignore[arg-type]
            except ValueError as error:
                raise RecordFileError(path, f"array 'acc' is not a NumPy array: {error}") from None
        compression = archive.getinfo(members["acc"]).compress_type
        small = {}
        with np.load(path, allow_pickle=False) as data:
            for name in ("dt", "stations", "units"):
                if name in members:
                    try:
                        small[name] = data[name]
                    except ValueError as error:
                        raise RecordFileError(path, f"array {name!r} cannot be read: {error}") from None
    if dtype.kind not in "iuf":
        raise RecordFileError(path, f"array 'acc' holds {dtype}, not real numbers")
    check_samples(path, shape)
    if dt is not None:
        raise RecordFileError(path, "holds its own dt; --dt is for .npy files")
    dt_s = interval(path, small["dt"], "array 'dt'")
    names = small["stations"]
    if names.dtype.kind not in "US" or names.ndim != 1:
        raise RecordFileError(path, "array 'stations' must be a 1-D array of names")
    if len(shape) < 2 or names.shape[0] != shape[0]:
        raise RecordFileError(
            path, f"array 'stations' names {names.shape[0]} stations, but 'acc' of shape {shape} "
            "does not have them on its first axis"
        )
    units = str(small["units"]) if "units" in small else None
    stations = [name.decode("utf-8", "replace") if isinstance(name, bytes) else str(name) for name in names.tolist()]
    if len(shape) >= 3:
        _refuse_repeats(path, stations)

    def blocks(size: int) -> Iterator[np.ndarray]:
        if fortran:  # not stored station by station: read whole
            with np.load(path, allow_pickle=False) as data:
                whole = data["acc"]
            for start in range(0, shape[0], size):
                yield whole[start : start + size]
            return
        per_station = math.prod(shape[1:]) * dtype.itemsize
        with zipfile.ZipFile(path) as archive, archive.open(members["acc"]) as member:
            _npy_header(member)  # type: ignore[arg-type]
            for start in range(0, shape[0], size):
                count = min(size, shape[0] - start)
                data = member.read(count * per_station)
                if len(data) != count * per_station:
                    raise RecordFileError(path, "array 'acc' is cut short")
                yield np.frombuffer(data, dtype=dtype).reshape(count, *shape[1:])

    def writer(stream: BinaryIO) -> RecordWriter:
        return _NpzWriter(path, stream, shape, members, compression)

    return RecordFile(path, "npz", stations, tuple(shape), dt_s, units, blocks, writer)


def _refuse_repeats(path: str, stations: list[str]) -> None:
    """Each entry of a file whose entries hold a station's components is that station's alone: two
    entries of one name (two events, say) would share one PGA, taken from both."""
    first: dict[str, int] = {}
    for entry, name in enumerate(stations):
        if name in first:
            raise RecordFileError(
                path, f"array 'stations' names {name!r} twice (entries {first[name]} and {entry}); each entry of "
                "'acc' holds all the records of one station, whose PGA they set: give each station once (the "
                "records of another event in a file of their own)"
            )
        first[name] = entry


class _NpzWriter(RecordWriter):
    """A .npz with the amplified 'acc' written block by block, the input's other arrays copied,
    and arrays of what was used added."""

    def __init__(
        self, source: str, stream: BinaryIO, shape: tuple[int, ...], members: dict[str, str], compression: int
    ) -> None:
        self.source = source
        self.members = members
        self.archive = zipfile.ZipFile(stream, "w", compression=compression, allowZip64=True)
        self.member = self.archive.open("acc.npy", "w", force_zip64=True)
        header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.float64)), "fortran_order": False,
                  "shape": tuple(shape)}
        np.lib.format.write_array_header_2_0(self.member, header)  # type: ignore[arg-type]
        self.extra: dict[str, list[np.ndarray]] = {}

    def write(self, block: np.ndarray, extra: dict[str, np.ndarray]) -> None:
        self.member.write(np.ascontiguousarray(block, dtype=np.float64).tobytes())
        for name, values in extra.items():
            self.extra.setdefault(name, []).append(values)

    def close(self, settings: dict[str, object]) -> None:
        self.member.close()
        added = {name: np.concatenate(parts) for name, parts in self.extra.items()}
        added.update({name: np.asarray(value) for name, value in settings.items()})
        with zipfile.ZipFile(self.source) as original:
            for name, member in self.members.items():
                if name == "acc" or name in added:
                    continue
                with original.open(member) as source, self.archive.open(member, "w", force_zip64=True) as target:
                    while chunk := source.read(1 << 20):
                        target.write(chunk)
        for name, value in added.items():
            with self.archive.open(f"{name}.npy", "w", force_zip64=True) as target:
                np.lib.format.write_array(target, value, allow_pickle=False)  # type: ignore[arg-type]
        self.archive.close()

    def abort(self) -> None:
        for part in (self.member, self.archive):
            try:
                part.close()
            except (OSError, ValueError, zipfile.BadZipFile):
                pass  # the output is discarded anyway
