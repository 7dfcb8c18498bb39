"""PEER NGA ``.AT2`` acceleration files: four header lines, then the samples in g, five a line.

    PEER NGA STRONG MOTION DATABASE RECORD
    Northridge-01, 1/17/1994, Rinaldi Receiving Sta, 228
    ACCELERATION TIME SERIES IN UNITS OF G
    NPTS=  7990, DT=   .0050 SEC
      .2157800E-03  .2149800E-03 ...

The fourth line may also read ``7990  0.0050  NPTS, DT`` (the older layout).
The third line's ``UNITS OF ...`` gives the samples' units: G, or cm/s² in
any of its spellings (``CM/SEC/SEC``, ``CM/S/S``, ``CM/S2``, ``CM/SEC**2``,
``GAL``), or m/s² likewise; a header that names no unit is in g, as PEER's
files are, and one that names another (a velocity's CM/SEC) is refused.
The station is the file's name less its component, and the component the
name's or the second line's last word: an azimuth such as 000, 090 or 228, a
vertical word of `siteamp.records.station_level.VERTICAL_CODES` (UP, DWN,
DOWN, VER, V, ...), or N or E after a dash. ``RSN1063_NORTHR_RRS228.AT2`` is
station RRS, component 228; ``RSN1063_NORTHR_RRS-UP.AT2`` is station RRS,
component UP; ``RSN1500_CHICHI_CHY101-N.AT2`` is station CHY101, component N.

Amplified records are written in the same layout, the header lines as they
were, five values a line; each value carries 17 significant digits, so the
float64 samples are kept to the bit (a reader that splits the lines on
whitespace, as most do, reads them all).
"""

import os
import re
from collections.abc import Sequence
from typing import BinaryIO

import numpy as np

from siteamp.core.numbers import NUMBER, NumberError, read_number
from siteamp.core.waiting_reads import open_text
from siteamp.records.errors import RecordFileError
from siteamp.records.station_level import VERTICAL_CODES
from siteamp.records.traces import Trace, TraceFile

__all__ = ["layout", "open_at2"]

_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[EeDd][-+]?\d+)?"
_NPTS_DT = re.compile(rf"NPTS\s*=\s*(\d+)\s*,?\s*DT\s*=\s*({_NUMBER})", re.IGNORECASE)
_OLD_NPTS_DT = re.compile(rf"^\s*(\d+)\s+({_NUMBER})\s+NPTS", re.IGNORECASE)
# A component's word: a vertical one (the list `is_vertical` decides by), or a horizontal's
# letters; longest first, so that UD1 is not read as U.
_WORDS = "|".join(sorted({*VERTICAL_CODES, "NS", "EW", "N", "E"}, key=lambda word: (-len(word), word)))
# A component at the end of the name or of the second header line: an azimuth, or a word after a
# separator.
_COMPONENT = re.compile(rf"(?:[-_ ]({_WORDS})|[-_ ]?(\d{{1,3}}))$", re.IGNORECASE)
_TITLE_COMPONENT = re.compile(rf"{_WORDS}|\d{{1,3}}", re.IGNORECASE)
_UNITS_OF = re.compile(r"UNITS\s+OF\s+(\S+)", re.IGNORECASE)
# A unit as the third line spells it, without spaces, upper case: (units, what follows the metre).
_PER_SECOND_SQUARED = r"/S(?:EC)?(?:/S(?:EC)?|\*\*2|\^2|2)"
_STATED_UNITS = ((re.compile(r"G"), "g"), (re.compile(rf"CM{_PER_SECOND_SQUARED}|GALS?"), "cm/s2"),
                 (re.compile(rf"M{_PER_SECOND_SQUARED}"), "m/s2"))
HEADER_LINES = 4
PER_LINE = 5


def _station_and_component(path: str, title: str) -> tuple[str, str]:
    stem = os.path.basename(path)
    stem = stem[: -len(".at2")] if stem.lower().endswith(".at2") else stem
    last = stem.rsplit("_", 1)[-1]
    found = _COMPONENT.search(last)
    if found and found.start() > 0:
        return last[: found.start()], (found.group(1) or found.group(2)).upper()
    word = title.rsplit(",", 1)[-1].strip().upper()
    return last, word if _TITLE_COMPONENT.fullmatch(word) else ""


def _units(path: str, line: str) -> str:
    """The units the third header line states ("g" where it names none)."""
    found = _UNITS_OF.search(line)
    if found is None:
        return "g"
    spelled = found.group(1).strip(".,;()").upper()
    for pattern, units in _STATED_UNITS:
        if pattern.fullmatch(spelled):
            return units
    raise RecordFileError(
        path, f"its header states units {found.group(1)!r}, not an acceleration siteamp reads "
        "(G, CM/SEC/SEC or M/SEC/SEC)", 3, found.start(1) + 1,
    )


def _exponent_as_e(text: str) -> str:
    """Fortran's double-precision exponent (1.0D-03) as the grammar's (1.0E-03)."""
    return text.replace("D", "E").replace("d", "e")


def open_at2(path: str) -> TraceFile:
    """The one trace of a PEER NGA ``.AT2`` file.

    Raises
    ------
    RecordFileError
        A header without NPTS and DT or with units other than an
        acceleration's, a value that is not a number, or a number of values
        other than NPTS.
    """
    try:
        with open_text(path, encoding="utf-8-sig") as stream:
            lines = stream.read().splitlines()
    except UnicodeDecodeError:
        raise RecordFileError(path, "is not an AT2 file (not text)") from None
    if len(lines) < HEADER_LINES:
        raise RecordFileError(path, f"is not an AT2 file: {len(lines)} lines, fewer than its {HEADER_LINES} header lines")
    found = _NPTS_DT.search(lines[3]) or _OLD_NPTS_DT.search(lines[3])
    if found is None:
        raise RecordFileError(path, f"has no 'NPTS= N, DT= S' in its fourth line: {lines[3].strip()!r}", 4)
    units = _units(path, lines[2])
    npts = int(found.group(1))
    dt_text = found.group(2)
    try:
        dt = read_number(_exponent_as_e(dt_text))
    except NumberError as error:
        raise RecordFileError(path, error.about(dt_text, "DT"), 4, lines[3].index(dt_text) + 1) from None
    if not (np.isfinite(dt) and dt > 0):
        raise RecordFileError(path, f"DT is {dt!r}; a record needs a positive sample interval", 4)
    body = "\n".join(lines[HEADER_LINES:])
    # All at once; line by line only to name the line and column of a word that is not a number.
    words = _exponent_as_e(body).split()
    values = list(map(float, words)) if all(map(NUMBER.fullmatch, words)) else []
    if len(values) != len(words) or not np.isfinite(values).all():
        for number, line in enumerate(lines[HEADER_LINES:], start=HEADER_LINES + 1):
            for found_word in re.finditer(r"\S+", line):
                try:
                    read_number(_exponent_as_e(found_word.group()))
                except NumberError as error:
                    raise RecordFileError(path, error.about(found_word.group()), number, found_word.start() + 1) from None
    if len(values) != npts:
        raise RecordFileError(path, f"its header says NPTS = {npts}, but {len(values)} values follow", 4)
    if npts == 0:
        raise RecordFileError(path, "holds an empty record (NPTS = 0)", 4)
    station, component = _station_and_component(path, lines[1])
    header = lines[:HEADER_LINES]
    trace = Trace("", station, "", component, component, dt, np.array(values), units, header)

    def write(stream: BinaryIO, amplified: Sequence[np.ndarray], pga: Sequence[float | None] | None = None) -> None:
        (out,) = amplified  # the four header lines have no place for the PGA
        stream.write(layout(header, out).encode("ascii"))

    return TraceFile(path, "at2", [trace], write)


def layout(header: Sequence[str], samples: np.ndarray) -> str:
    values = np.asarray(samples, dtype=np.float64).tolist()
    whole = len(values) - len(values) % PER_LINE
    line = " ".join(["% .16E"] * PER_LINE) + "\n"
    text = [item.rstrip("\n") + "\n" for item in header]
    text.extend(line % tuple(values[k : k + PER_LINE]) for k in range(0, whole, PER_LINE))
    if whole < len(values):
        text.append(" ".join(["% .16E"] * (len(values) - whole)) % tuple(values[whole:]) + "\n")
    return "".join(text)
