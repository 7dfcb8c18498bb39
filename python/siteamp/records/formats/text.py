"""Text record files: one station and one record. Header lines start with ``#``, of which one
says ``dt = 0.01`` (s) and others may say ``station = NAME`` (else the file's name without its
extension is the station) and ``units = m/s2``; then one sample per line."""

import io
import math
import re
from collections.abc import Iterator
from typing import BinaryIO

import numpy as np

from siteamp.core.numbers import NumberError, is_number, read_number
from siteamp.core.waiting_reads import open_text
from siteamp.records.errors import RecordFileError
from siteamp.records.formats.blocks import RecordFile, RecordWriter, WholeWriter, interval, stem

__all__ = ["open_text_records"]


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


def open_text_records(path: str, dt: float | None) -> RecordFile:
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
        dt_s = interval(path, given, "dt")
    except RecordFileError as error:
        raise RecordFileError(path, error.problem, dt_line, dt_column) from None
    if not samples:
        raise RecordFileError(path, "holds an empty record (no samples)")
    station = header["station"][0] if "station" in header else stem(path)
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
        return WholeWriter(lambda block, extra, settings: write(block, extra, settings, stream))

    return RecordFile(path, "text", [station], (1, record.size), dt_s, units, blocks, writer)
