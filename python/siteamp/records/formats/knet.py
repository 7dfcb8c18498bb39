"""K-NET and KiK-net ASCII files (NIED's strong-motion networks): one channel a file.

Seventeen header lines, each a name in its first 18 columns and a value
after it, then the samples as counts, eight a line::

    Origin Time       2011/03/11 14:46:00
    Lat.              38.103
    Long.             142.861
    Depth. (km)       24
    Mag.              9.0
    Station Code      MYG004
    Station Lat.      38.7293
    Station Long.     141.0217
    Station Height(m) 240
    Record Time       2011/03/11 14:47:14
    Sampling Freq(Hz) 100Hz
    Duration Time(s)  300
    Dir.              N-S
    Scale Factor      3920(gal)/6182761
    Max. Acc. (gal)   2699.042
    Last Correction   2011/03/11 14:46:59
    Memo.
        -1463   -1463   -1464 ...

The samples are in gal (cm/s²): counts × NUM / DEN of the Scale Factor
``NUM(gal)/DEN``, each product and quotient rounded on its own, less their
mean (the logger's offset). dt is 1 / Sampling Freq, and the file holds
Duration × Sampling Freq values: fewer, or more, and it is refused.

K-NET's Dir. is N-S, E-W or U-D (components NS, EW and UD). A KiK-net site
has two sensors under one Station Code: 1, the borehole's, with Dir. 1-3
(NS1, EW1, UD1; files ``.NS1``, ``.EW1``, ``.UD1``) and 2, the surface's,
with Dir. 4-6 (NS2, EW2, UD2). The two are two stations: the code with
location 01 (borehole) or 02 (surface), so that a station's level never mixes
them; both take the code's row of a station table.

The start time given is the first sample's, in UTC: Record Time, which is
Japan Standard Time (UTC+9) and includes the logger's 15-s delay, less 9 h
and less 15 s.

Nothing is written back in this format: amplified records are written as
miniSEED (see `siteamp.records.formats.mseed`), or in the format named
(see `siteamp.records.formats.written_as`).
"""

import datetime
import os
import re

import numpy as np

from siteamp.records.errors import RecordFileError
from siteamp.records.formats.mseed import miniseed_writer
from siteamp.records.formats._text import file_lines, nanoseconds, number, whole_numbers
from siteamp.records.traces import Trace, TraceFile

__all__ = ["looks_like_knet", "open_knet"]

HEADER_LINES = 17
NAME_COLUMNS = 18
NAMES = ("Origin Time", "Lat.", "Long.", "Depth. (km)", "Mag.", "Station Code", "Station Lat.",
         "Station Long.", "Station Height(m)", "Record Time", "Sampling Freq(Hz)", "Duration Time(s)", "Dir.",
         "Scale Factor", "Max. Acc. (gal)", "Last Correction", "Memo.")
_DIRECTIONS = {"N-S": "NS", "E-W": "EW", "U-D": "UD", "1": "NS1", "2": "EW1", "3": "UD1", "4": "NS2",
               "5": "EW2", "6": "UD2"}
_SENSOR_LOCATIONS = {"1": "01", "2": "02"}
_SCALE = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?)\s*\(gal\)\s*/\s*([0-9]+(?:\.[0-9]*)?)\s*$", re.ASCII)
_FREQUENCY = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?)\s*(?:Hz)?\s*$", re.ASCII | re.IGNORECASE)
JST = datetime.timezone(datetime.timedelta(hours=9))
LOGGER_DELAY = datetime.timedelta(seconds=15)


def looks_like_knet(head: bytes) -> bool:
    """Whether a file's first bytes are a K-NET or KiK-net ASCII header."""
    return head.startswith(b"Origin Time")


def open_knet(path: str) -> TraceFile:
    """The one trace of a K-NET or KiK-net ASCII file, in gal (cm/s²), its mean removed.

    Its start time (`Trace.start_ns`) is the first sample's in UTC: the
    header's Record Time (JST) less 9 h and the logger's 15-s delay.

    Raises
    ------
    RecordFileError
        A header line missing or out of its place, a value that is not a
        number, a count that is not a whole number, or fewer or more
        values than Duration × Sampling Freq; the message names the file
        and the line.
    """
    lines = file_lines(path, "K-NET ASCII")
    if len(lines) < HEADER_LINES:
        raise RecordFileError(path, f"is not a K-NET ASCII file: {len(lines)} lines, fewer than its "
                              f"{HEADER_LINES} header lines")
    values: dict[str, str] = {}
    for line_number, (name, line) in enumerate(zip(NAMES, lines), start=1):
        if not line.startswith(name):
            raise RecordFileError(path, f"K-NET header line {line_number} must start with {name!r}, "
                                  f"not {line[:NAME_COLUMNS].strip()!r}", line_number)
        values[name] = line[len(name):].strip()
    station = values["Station Code"]
    if not station:
        raise RecordFileError(path, "has no Station Code", 6)
    start = _record_time(path, values["Record Time"]) - LOGGER_DELAY
    rate_found = _FREQUENCY.fullmatch(values["Sampling Freq(Hz)"])
    if rate_found is None:
        raise RecordFileError(path, f"Sampling Freq is {values['Sampling Freq(Hz)']!r}, not a number of Hz", 11)
    rate = number(path, rate_found.group(1), "Sampling Freq", 11)
    duration = number(path, values["Duration Time(s)"], "Duration Time", 12)
    if not rate > 0 or not duration > 0:
        raise RecordFileError(path, "Sampling Freq and Duration Time must be positive", 11 if not rate > 0 else 12)
    direction = values["Dir."]
    component = _DIRECTIONS.get(direction)
    if component is None:
        raise RecordFileError(path, f"Dir. is {direction!r}; a K-NET file's is N-S, E-W or U-D, a KiK-net "
                              "file's 1 to 6", 13)
    location = _SENSOR_LOCATIONS.get(component[2:], "")
    extension = os.path.splitext(path)[1].upper().lstrip(".")
    if extension in _DIRECTIONS.values() and extension[2:] != component[2:]:
        given = f"KiK-net's sensor {component[2:]}" if component[2:] else "a K-NET direction"
        raise RecordFileError(path, f"Dir. {direction} is {given}, but the file's name says {extension}", 13)
    scale = _SCALE.fullmatch(values["Scale Factor"])
    if scale is None:
        raise RecordFileError(path, f"Scale Factor is {values['Scale Factor']!r}, not NUM(gal)/DEN", 14)
    numerator = number(path, scale.group(1), "the Scale Factor's NUM", 14)
    denominator = number(path, scale.group(2), "the Scale Factor's DEN", 14)
    if denominator == 0:
        raise RecordFileError(path, "the Scale Factor's DEN is 0", 14)
    counts = np.array(whole_numbers(path, lines[HEADER_LINES:], HEADER_LINES + 1, "count"), dtype=np.float64)
    expected = round(duration * rate)
    if counts.size != expected:
        short = counts.size < expected
        raise RecordFileError(
            path, f"is {'cut short' if short else 'longer than its header says'}: Duration {duration:g} s × "
            f"Sampling Freq {rate:g} Hz is {expected} values, and {counts.size} follow", len(lines),
        )
    gal = counts * numerator / denominator
    gal -= gal.mean()
    trace = Trace("", station, location, component, component, 1.0 / rate, gal, "cm/s2", None,
                  nanoseconds(start))
    return TraceFile(path, "knet", [trace], miniseed_writer(path, [trace]))


def _record_time(path: str, text: str) -> datetime.datetime:
    try:
        moment = datetime.datetime.strptime(text, "%Y/%m/%d %H:%M:%S")
    except ValueError:
        raise RecordFileError(path, f"Record Time is {text!r}, not YYYY/MM/DD hh:mm:ss", 10) from None
    return moment.replace(tzinfo=JST)

