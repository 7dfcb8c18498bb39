"""Record files: ground-motion records read a block of stations at a time, and
written back in the format they came in.

Formats, known by the file's name (the networks' formats by their content too):

``.npz``
    Many stations: an array ``acc`` (stations first, time last, any axes
    between, such as components), ``dt`` (s) and ``stations`` (one name per
    entry of the first axis); optionally ``units``. Other arrays are copied
    to the output as they are. ``acc`` is read and written a block of
    stations at a time, so a file of any size takes bounded memory.
``.npy``
    One station, named by the file (``ABC.npy`` is station ABC): its records,
    time last. The sample interval comes from the command line (``--dt``).
``.sac``, ``.mseed``, ``.miniseed``, ``.ms``, ``.at2``, and the networks' formats
    SAC (a reader and writer of its own), miniSEED 2 and 3 (with pymseed, an
    optional extra) and PEER NGA ``.AT2``: one trace per channel, each of
    its own length, start time and sample interval, read whole as a
    `TraceFile` (see `siteamp.records.traces`) and written back with the
    input's headers. SAC keeps 4-byte samples, so amplified SAC records are
    rounded to float32; miniSEED ones are written as 8-byte floats and AT2
    ones with 17 significant digits, every bit kept. K-NET and KiK-net
    ASCII (``.NS``, ``.EW``, ``.UD``, ``.NS1`` ... ``.UD2``), COSMOS V2
    (``.V2``) and ESM ASCII (``.ASC``) files are read the same way
    (`siteamp.records.formats`), and recognised by their first bytes
    whatever their name; their amplified records are written as miniSEED.
anything else: text
    One station and one record: header lines starting with ``#``, of which
    one says ``dt = 0.01`` (s) and may others say ``station = NAME`` (else
    the file's name without its extension is the station) and
    ``units = m/s2``; then one sample per line.

Every problem is a `RecordFileError` that names the file (and the line, or
the array, where there is one).
"""

import dataclasses
import io
import math
import os
import re
import zipfile
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np

from siteamp.core.numbers import NumberError, is_number, read_number
from siteamp.core.waiting_reads import open_text
from siteamp.records.errors import ReaderUnavailable, RecordFileError
from siteamp.records.formats.knet import EXTENSIONS as KNET_EXTENSIONS

if TYPE_CHECKING:
    from siteamp.records.traces import TraceFile

__all__ = ["ReaderUnavailable", "RecordFile", "RecordFileError", "open_records", "record_kind"]

SEISMIC = {".sac": "sac", ".mseed": "mseed", ".miniseed": "mseed", ".ms": "mseed", ".at2": "at2",
           **{extension: "knet" for extension in KNET_EXTENSIONS}, ".v2": "cosmos"}
# Formats read but not written: their amplified records are written in this one.
WRITTEN_AS = {"knet": "mseed", "cosmos": "mseed", "esm": "mseed"}
# How many bytes of a file tell its format by content.
_SNIFFED_BYTES = 4096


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


def record_kind(path: str) -> str:
    """The format of a record file: by its extension, else (for a regular file) by its first bytes.

    An ``.asc`` file is ESM ASCII when its content says so, text otherwise.
    """
    lower = path.lower()
    for suffix, kind in SEISMIC.items():
        if lower.endswith(suffix):
            return kind
    if lower.endswith(".npz"):
        return "npz"
    if lower.endswith(".npy"):
        return "npy"
    return _kind_by_content(path) or "text"


def _kind_by_content(path: str) -> str | None:
    """The network format whose header the file starts with, if any (never reading a pipe, whose
    bytes a look would take)."""
    if not os.path.isfile(path):
        return None
    from siteamp.records.formats.cosmos import looks_like_cosmos
    from siteamp.records.formats.esm import looks_like_esm
    from siteamp.records.formats.knet import looks_like_knet

    try:
        with open(path, "rb") as stream:
            head = stream.read(_SNIFFED_BYTES)
    except OSError:
        return None  # the reader says why
    for kind, looks in (("knet", looks_like_knet), ("cosmos", looks_like_cosmos), ("esm", looks_like_esm)):
        if looks(head):
            return kind
    return None


def output_kind(kind: str) -> str:
    """The format the amplified records of a `kind` file are written in."""
    return WRITTEN_AS.get(kind, kind)


def _stem(path: str) -> str:
    name = os.path.basename(path)
    return name.rsplit(".", 1)[0] if "." in name else name


def _interval(path: str, value: object, where: str) -> float:
    try:
        dt = float(np.asarray(value, dtype=np.float64).reshape(()))
    except (TypeError, ValueError):
        raise RecordFileError(path, f"{where} is not a single number: {value!r}") from None
    if not (math.isfinite(dt) and dt > 0):
        raise RecordFileError(path, f"{where} must be a positive, finite number of seconds, not {dt!r}")
    return dt


def open_records(path: str, dt: float | None = None) -> "RecordFile | TraceFile":
    """Open a record file (see the module documentation for the formats).

    Parameters
    ----------
    path : str
        The file.
    dt : float, optional
        The sample interval for files that do not hold one (.npy); refused
        for files that do.

    Raises
    ------
    RecordFileError
        The file cannot be read, or is not a record file of its format.
    """
    kind = record_kind(path)
    if not os.path.exists(path):
        raise RecordFileError(path, "no such file")
    if os.path.isdir(path):
        raise RecordFileError(path, "is a directory")
    opener = {"npz": _open_npz, "npy": _open_npy, "text": _open_text}.get(kind, _open_traces)
    try:
        return opener(path, dt)
    except OSError as error:
        raise RecordFileError(path, f"cannot be read: {error.strerror or error}") from None


def _check_samples(path: str, shape: tuple[int, ...]) -> None:
    if len(shape) == 0:
        raise RecordFileError(path, "holds a single number, not records (time on the last axis)")
    if shape[-1] == 0:
        raise RecordFileError(path, f"holds empty records (shape {shape}: no samples on the last axis)")


# ---------------------------------------------------------------- .npz


def _npy_header(stream: BinaryIO) -> tuple[tuple[int, ...], bool, np.dtype[Any]]:
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        return np.lib.format.read_array_header_1_0(stream)  # type: ignore[no-any-return]
    return np.lib.format.read_array_header_2_0(stream)  # type: ignore[no-any-return]


def _open_npz(path: str, dt: float | None) -> RecordFile:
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
    _check_samples(path, shape)
    if dt is not None:
        raise RecordFileError(path, "holds its own dt; --dt is for .npy files")
    interval = _interval(path, small["dt"], "array 'dt'")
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

    return RecordFile(path, "npz", stations, tuple(shape), interval, units, blocks, writer)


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


# ---------------------------------------------------------------- .npy


def _open_npy(path: str, dt: float | None) -> RecordFile:
    if dt is None:
        raise RecordFileError(path, "a .npy file holds no sample interval; give --dt S")
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except ValueError as error:
        raise RecordFileError(path, f"is not a NumPy array file: {error}") from None
    if array.dtype.kind not in "iuf":
        raise RecordFileError(path, f"holds {array.dtype}, not real numbers")
    _check_samples(path, array.shape)

    def blocks(size: int) -> Iterator[np.ndarray]:
        yield np.asarray(array)[None]

    def writer(stream: BinaryIO) -> RecordWriter:
        return _WholeWriter(lambda block, extra, settings: np.save(stream, block[0], allow_pickle=False))

    return RecordFile(path, "npy", [_stem(path)], (1, *array.shape), dt, None, blocks, writer)


class _WholeWriter(RecordWriter):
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


# ---------------------------------------------------------------- text

_HEADER = re.compile(r"^#\s*([A-Za-z_][\w ]*?)\s*[=:]\s*(.*?)\s*$")


def _sample(path: str, line: str, number: int) -> float:
    """The one sample of a line of a text file (`number`, counted from 1), or an error naming its column."""
    text = line.strip()
    if is_number(text):
        value = float(text)
        if math.isfinite(value):
            return value
    start = len(line) - len(line.lstrip()) + 1
    fields = text.split()
    if len(fields) > 1:
        second = line.index(fields[1], start - 1 + len(fields[0]))
        raise RecordFileError(
            path, f"a second field {fields[1]!r} after the sample (one sample per line)", number, second + 1
        )
    try:
        return read_number(text)
    except NumberError as error:
        raise RecordFileError(path, error.about(text, "sample"), number, start) from None


# The longest line a text record file may hold, in characters: a sample's line
# is short, and a file without line ends (a device, say) is refused once this
# much of it is read rather than gathered whole.
LONGEST_LINE = 1 << 20


def _text_lines(path: str) -> list[str]:
    lines = []
    with open_text(path, encoding="utf-8-sig") as stream:
        while line := stream.readline(LONGEST_LINE + 1):
            if len(line) > LONGEST_LINE:
                raise RecordFileError(
                    path, f"the line is longer than {LONGEST_LINE >> 20} MiB with no end, far longer than a "
                    "sample's line; is this a text file of records?", len(lines) + 1,
                )
            lines.append(line.rstrip("\r\n"))
    return lines


def _open_text(path: str, dt: float | None) -> RecordFile:
    try:
        lines = _text_lines(path)
    except UnicodeDecodeError:
        raise RecordFileError(path, "is not a text file of records (not UTF-8 text); give .npz, .npy, .sac or .mseed by name") from None
    header: dict[str, tuple[str, int, int]] = {}
    header_lines: list[str] = []
    samples: list[float] = []
    for number, line in enumerate(lines, start=1):
        text = line.strip()
        if not text:
            continue
        if text.startswith("#"):
            if samples:
                continue  # a comment among the samples
            header_lines.append(line)
            found = _HEADER.match(text)
            if found:
                column = len(line) - len(line.lstrip()) + found.start(2) + 1
                header[found.group(1).strip().lower()] = (found.group(2), number, column)
            continue
        samples.append(_sample(path, line, number))
    if "dt" not in header:
        raise RecordFileError(path, "has no 'dt' in its header (a line '# dt = 0.01' before the samples)")
    if dt is not None:
        raise RecordFileError(path, "gives its own dt in its header; --dt is for .npy files")
    dt_text, dt_line, dt_column = header["dt"]
    try:
        given = read_number(dt_text)
    except NumberError as error:
        raise RecordFileError(path, error.about(dt_text, "dt"), dt_line, dt_column) from None
    try:
        interval = _interval(path, given, "dt")
    except RecordFileError as error:
        raise RecordFileError(path, error.problem, dt_line, dt_column) from None
    if not samples:
        raise RecordFileError(path, "holds an empty record (no samples)")
    station = header["station"][0] if "station" in header else _stem(path)
    units = header["units"][0] if "units" in header else None
    record = np.array(samples)

    def blocks(size: int) -> Iterator[np.ndarray]:
        yield record[None]

    def write(block: np.ndarray, extra: dict[str, np.ndarray], settings: dict[str, object], stream: BinaryIO) -> None:
        text = io.StringIO()
        for kept in header_lines:
            text.write(kept.rstrip("\n") + "\n")
        used = {**settings, **{name: float(np.asarray(values).reshape(-1)[0]) for name, values in extra.items()}}
        text.write("# amplified by siteamp: " + ", ".join(f"{name} = {value}" for name, value in used.items()) + "\n")
        for sample in block.reshape(-1):
            text.write(f"{float(sample)!r}\n")
        stream.write(text.getvalue().encode("utf-8"))

    def writer(stream: BinaryIO) -> RecordWriter:
        return _WholeWriter(lambda block, extra, settings: write(block, extra, settings, stream))

    return RecordFile(path, "text", [station], (1, record.size), interval, units, blocks, writer)


# ---------------------------------------------------------------- SAC, miniSEED and AT2


def _open_traces(path: str, dt: float | None) -> "TraceFile":
    """A file of the field's formats, one trace per channel (see `siteamp.records.traces`)."""
    kind = record_kind(path)
    if dt is not None:
        raise RecordFileError(path, "a file of this format gives its own sample interval; --dt is for .npy files")
    if kind in WRITTEN_AS:
        from siteamp.records.formats import cosmos, esm, knet

        return {"knet": knet.open_knet, "cosmos": cosmos.open_cosmos, "esm": esm.open_esm}[kind](path)
    if kind == "sac":
        from siteamp.records.sac import open_sac

        return open_sac(path)
    if kind == "at2":
        from siteamp.records.at2 import open_at2

        return open_at2(path)
    from siteamp.records.mseed import open_mseed

    return open_mseed(path)
