"""COSMOS V2 files (the COSMOS strong-motion data format's processed records): channels one after
another, each of them:

- 13 text lines: the first gives the data's kind and ``(Format v01.20 with
  13 text lines)``; the fifth holds the network code in columns 26-27 and
  the station code in columns 29-34;
- an integer header block: a line ``100 Integer-header values follow on 10
  lines, Format= (10I8)``, then the values in that Fortran format;
- a real header block the same way (``Real-header values``);
- a line ``N Comment line(s) follow ...`` and those N lines;
- a data line, ``4000 acceleration pts, approx 20 secs, units=cm/sec2(04),
  Format=(8F10.5)``, then the values in fixed-width fields, which may touch
  (``-0.12345-0.23456``);
- a line starting ``End-of-data``.

What is read from the headers (words counted from 1, -999 meaning none):

- dt: real word 62, the sample interval in ms (÷ 1000), or where that is
  missing real word 34, in s. The data line's duration is rounded and is not
  used.
- The units: integer word 3 (2 = g, 4 = cm/s², 5 = cm/s, 6 = cm, 7 = in/s²,
  8 = in/s, 9 = in). The samples are in them, as the file has them.
  Velocity and displacement channels are read; `siteamp amplify` refuses
  them, naming the channel.
- The component: integer word 54, the orientation: an azimuth of 0 to 360
  degrees (component ``000`` to ``360``), 400 up (``UP``), 500 down
  (``DOWN``).
- The start time: the text header's ``start time: M/D/YYYY, hh:mm:ss.sss
  UTC`` where it has one; else none.

Nothing is written back in this format: amplified records are written as
miniSEED (see `siteamp.records.formats.mseed`), or in the format named
(see `siteamp.records.formats.written_as`).
"""

import datetime
import math
import re

import numpy as np

from siteamp.core.numbers import NUMBER, NumberError, read_number
from siteamp.records.errors import RecordFileError
from siteamp.records.formats._text import file_lines, nanoseconds
from siteamp.records.formats.mseed import miniseed_writer
from siteamp.records.traces import Trace, TraceFile

__all__ = ["looks_like_cosmos", "open_cosmos"]

TEXT_LINES = 13
NULL = -999
INTERVAL_MS, INTERVAL_S = 62, 34  # real header words
UNITS_WORD, ORIENTATION_WORD = 3, 54  # integer header words
UNITS = {2: "g", 4: "cm/s2", 5: "cm/s", 6: "cm", 7: "in/s2", 8: "in/s", 9: "in"}
QUANTITIES = {"g": "acceleration", "cm/s2": "acceleration", "in/s2": "acceleration", "cm/s": "velocity",
              "in/s": "velocity", "cm": "displacement", "in": "displacement"}
UP, DOWN = 400, 500
_WHOLE = re.compile(r"[-+]?[0-9]+", re.ASCII)

_FIRST_LINE = re.compile(rb"\(Format v\d+\.\d+ with \d+ text lines\)", re.IGNORECASE)
_FORMAT = re.compile(r"Format\s*=\s*\(\s*(?:\d*P\s*,?\s*)?(\d*)\s*([IFEDG])\s*(\d+)(?:\.\d+)?\s*\)", re.IGNORECASE)
_BLOCK = re.compile(r"^\s*(\d+)\s+(Integer|Real)-header values follow", re.IGNORECASE)
_COMMENTS = re.compile(r"^\s*(\d+)\s+Comment line", re.IGNORECASE)
_DATA = re.compile(r"^\s*(\d+)\s+([A-Za-z]+)\s+(?:pts|points|values)", re.IGNORECASE)
_START = re.compile(
    r"start time:?\s*(\d{1,2})/(\d{1,2})/(\d{4}),?\s+(\d{1,2}):(\d{2}):(\d{1,2}(?:\.\d*)?)\s*(?:UTC|GMT)",
    re.IGNORECASE)


def looks_like_cosmos(head: bytes) -> bool:
    """Whether a file's first bytes are a COSMOS file's first line."""
    return _FIRST_LINE.search(head.split(b"\n", 1)[0]) is not None


class _Lines:
    """The file's lines, taken in order, with the number of the next (counted from 1)."""

    def __init__(self, path: str, lines: list[str]) -> None:
        self.path, self.lines, self.next = path, lines, 0

    def take(self, what: str) -> str:
        if self.next >= len(self.lines):
            raise RecordFileError(self.path, f"is cut short: it ends where {what} should be", len(self.lines))
        self.next += 1
        return self.lines[self.next - 1]

    def error(self, problem: str, line: int | None = None, column: int | None = None) -> RecordFileError:
        return RecordFileError(self.path, problem, self.next if line is None else line, column)


def open_cosmos(path: str) -> TraceFile:
    """The traces of a COSMOS V2 file, one a channel, in the units the file states.

    Raises
    ------
    RecordFileError
        A block or line missing or cut short, a value that is not a number
        (named by line and column), a units code or an orientation this
        reader does not know, or no sample interval.
    """
    lines = _Lines(path, file_lines(path, "COSMOS"))
    traces: list[Trace] = []
    while lines.next < len(lines.lines):
        if not lines.lines[lines.next].strip():
            lines.next += 1
            continue
        traces.append(_channel(lines, len(traces) + 1))
    if not traces:
        raise RecordFileError(path, "holds no COSMOS channel")
    return TraceFile(path, "cosmos", traces, miniseed_writer(path, traces))


def _channel(lines: _Lines, channel: int) -> Trace:
    first = lines.next + 1
    text = [lines.take(f"channel {channel}'s text header") for _ in range(TEXT_LINES)]
    if _FIRST_LINE.search(text[0].encode()) is None:
        raise lines.error(f"channel {channel} does not start with a COSMOS text header "
                          "('(Format v01.20 with 13 text lines)')", first)
    network, station = text[4][25:27].strip(), text[4][28:34].strip()
    if not station:
        raise lines.error(f"channel {channel}'s text header has no station code (line 5, columns 29-34)",
                          first + 4, 29)
    integers, integer_lines = _block(lines, "Integer", int)
    reals, real_lines = _block(lines, "Real", float)
    heading = lines.take("the comment lines' count")
    found = _COMMENTS.match(heading)
    if found is None:
        raise lines.error(f"expected 'N Comment line(s) follow', not {heading.strip()[:40]!r}")
    for _ in range(int(found.group(1))):
        lines.take("a comment line")
    data_line = lines.take("the data line")
    data_number = lines.next
    counted = _DATA.match(data_line)
    if counted is None:
        raise lines.error(f"expected the data line ('N acceleration pts, ..., Format=(8F10.5)'), not "
                          f"{data_line.strip()[:40]!r}")
    values = _values(lines, data_line, int(counted.group(1)), float, "sample")
    end = lines.take("the End-of-data line")
    if not end.lstrip().lower().startswith("end-of-data"):
        raise lines.error(f"expected 'End-of-data' after {len(values)} values, not {end.strip()[:40]!r}: "
                          "more values than the data line says, or a malformed file")
    units = _units(lines, integers, integer_lines)
    said = counted.group(2).lower()
    if said in ("velocity", "displacement") and QUANTITIES[units] != said:
        raise lines.error(f"channel {channel}'s data line says {said}, but its units are {units}", data_number)
    dt = _interval(lines, reals, real_lines, channel)
    component = _orientation(lines, integers, integer_lines, channel)
    start = _start(text)
    return Trace(network, station, "", component, component, dt, np.array(values, dtype=np.float64), units,
                 None, start)


def _block(lines: _Lines, kind: str, convert: type) -> tuple[list, list[int]]:
    heading = lines.take(f"the {kind.lower()} header")
    found = _BLOCK.match(heading)
    if found is None or found.group(2).lower() != kind.lower():
        raise lines.error(f"expected 'N {kind}-header values follow ...', not {heading.strip()[:40]!r}")
    first = lines.next + 1
    values = _values(lines, heading, int(found.group(1)), convert, f"{kind.lower()} header value")
    per_line, _ = _layout(lines, heading)
    return values, [first + k // per_line for k in range(len(values))]


def _layout(lines: _Lines, heading: str) -> tuple[int, int]:
    found = _FORMAT.search(heading)
    if found is None:
        raise lines.error(f"no Fortran format ('Format=(8F10.5)') in {heading.strip()[:60]!r}")
    per_line, width = int(found.group(1) or 1), int(found.group(3))
    if per_line == 0 or width == 0:
        raise lines.error(f"the format {found.group(0)!r} gives no field")
    return per_line, width


def _values(lines: _Lines, heading: str, count: int, convert: type, what: str) -> list:
    """`count` values in fixed-width fields, `per_line` a line, as the heading's format says."""
    per_line, width = _layout(lines, heading)
    first = lines.next
    rows = [lines.take(f"{what} {k * per_line + 1} of {count}") for k in range(math.ceil(count / per_line))]
    fields = [row[field * width : (field + 1) * width].strip()
              for k, row in enumerate(rows) for field in range(min(per_line, count - k * per_line))]
    grammar = _WHOLE if convert is int else NUMBER
    if convert is not int:
        fields = [field.replace("D", "E").replace("d", "e") for field in fields]
    if all(map(grammar.fullmatch, fields)):
        values = list(map(convert, fields))
        if convert is int or all(map(math.isfinite, values)):
            return values
    # One by one only to name the line and column of the first field that is not a number.
    for k, field in enumerate(fields):
        number, column = first + 1 + k // per_line, (k % per_line) * width + 1
        if convert is int:
            if not _WHOLE.fullmatch(field):
                raise RecordFileError(lines.path, f"{what} {field!r} is not a whole number", number, column)
            continue
        try:
            read_number(field)
        except NumberError as error:
            raise RecordFileError(lines.path, error.about(field, what), number, column) from None
    raise AssertionError("a field that is not a number was not found")


def _word(values: list, word: int) -> object:
    value = values[word - 1] if word <= len(values) else NULL
    return None if value == NULL else value


def _units(lines: _Lines, integers: list[int], at: list[int]) -> str:
    code = _word(integers, UNITS_WORD)
    if code not in UNITS:
        raise lines.error(f"integer header word {UNITS_WORD}, the units code, is {code}; siteamp reads "
                          f"{', '.join(f'{k} ({v})' for k, v in UNITS.items())}", at[UNITS_WORD - 1]
                          if UNITS_WORD <= len(at) else None)
    return UNITS[code]  # type: ignore[index]


def _interval(lines: _Lines, reals: list[float], at: list[int], channel: int) -> float:
    milliseconds = _word(reals, INTERVAL_MS)
    if milliseconds is not None and float(milliseconds) > 0:  # type: ignore[arg-type]
        return float(milliseconds) / 1000.0  # type: ignore[arg-type]
    seconds = _word(reals, INTERVAL_S)
    if seconds is not None and float(seconds) > 0:  # type: ignore[arg-type]
        return float(seconds)  # type: ignore[arg-type]
    raise lines.error(f"channel {channel} has no sample interval: real header words {INTERVAL_MS} (ms) "
                      f"and {INTERVAL_S} (s) are missing or not positive",
                      at[INTERVAL_MS - 1] if INTERVAL_MS <= len(at) else None)


def _orientation(lines: _Lines, integers: list[int], at: list[int], channel: int) -> str:
    value = _word(integers, ORIENTATION_WORD)
    if isinstance(value, int) and 0 <= value <= 360:
        return f"{value:03d}"
    if value == UP:
        return "UP"
    if value == DOWN:
        return "DOWN"
    raise lines.error(f"channel {channel}'s orientation (integer header word {ORIENTATION_WORD}) is {value}: "
                      f"an azimuth of 0 to 360, {UP} (up) or {DOWN} (down) is read",
                      at[ORIENTATION_WORD - 1] if ORIENTATION_WORD <= len(at) else None)


def _start(text: list[str]) -> int | None:
    for line in text:
        found = _START.search(line)
        if found:
            month, day, year, hour, minute = (int(found.group(k)) for k in range(1, 6))
            seconds = float(found.group(6))
            try:
                moment = datetime.datetime(year, month, day, hour, minute, tzinfo=datetime.UTC)
            except ValueError:
                return None
            return nanoseconds(moment) + round(seconds * 1_000_000) * 1000
    return None
