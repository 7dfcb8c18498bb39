"""ESM ASCII files (the Engineering Strong Motion database): one channel a file.

64 header lines ``KEY: value`` (a value may itself hold ":"), among them::

    NETWORK: IT
    STATION_CODE: NRC
    LOCATION:
    STREAM: HNE
    DATE_TIME_FIRST_SAMPLE_YYYYMMDD_HHMMSS: 20161030_064018.000
    SAMPLING_INTERVAL_S: 0.005000
    NDATA: 11000
    UNITS: cm/s^2

then the samples, one a line. The samples are in the UNITS stated (cm/s^2,
m/s^2 or g; a velocity's cm/s or a displacement's cm is read, and refused by
`siteamp amplify` naming the channel). The component is STREAM's last letter,
the start time (UTC) DATE_TIME_FIRST_SAMPLE_YYYYMMDD_HHMMSS where given.
Fewer values than NDATA, or more, and the file is refused.

Nothing is written back in this format: amplified records are written as
miniSEED (see `siteamp.records.formats.mseed`), or in the format named
(see `siteamp.records.formats.written_as`).
"""

import datetime
import re

import numpy as np

from siteamp.core.numbers import NUMBER
from siteamp.records.errors import RecordFileError
from siteamp.records.formats._text import file_lines, nanoseconds, number
from siteamp.records.formats.mseed import miniseed_writer
from siteamp.records.traces import Trace, TraceFile

__all__ = ["looks_like_esm", "open_esm"]

HEADER_LINES = 64
NEEDED = ("NETWORK", "STATION_CODE", "STREAM", "UNITS", "SAMPLING_INTERVAL_S", "NDATA")
_KEY = re.compile(r"^([A-Z][A-Z0-9_]*)\s*:(.*)$")
UNITS = {"cm/s^2": "cm/s2", "cm/s2": "cm/s2", "cm/sec^2": "cm/s2", "gal": "cm/s2", "m/s^2": "m/s2",
         "m/s2": "m/s2", "g": "g", "cm/s": "cm/s", "m/s": "m/s", "cm": "cm", "m": "m"}
START_KEY = "DATE_TIME_FIRST_SAMPLE_YYYYMMDD_HHMMSS"


def looks_like_esm(head: bytes) -> bool:
    """Whether a file's first bytes are an ESM ASCII header: lines of ``KEY: value`` from the first,
    naming the event, the network or the station."""
    keys = []
    for line in head.decode("ascii", "replace").splitlines():
        found = _KEY.match(line)
        if found is None:
            break
        keys.append(found.group(1))
    return len(keys) >= 2 and bool({"EVENT_NAME", "NETWORK", "STATION_CODE"} & set(keys))


def open_esm(path: str) -> TraceFile:
    """The one trace of an ESM ASCII file, in the units its header states.

    Raises
    ------
    RecordFileError
        A header line that is not ``KEY: value``, a key missing, units
        this reader does not know, a value that is not a number (named by
        its line), or a number of values other than NDATA.
    """
    lines = file_lines(path, "ESM ASCII")
    if len(lines) < HEADER_LINES:
        raise RecordFileError(path, f"is not an ESM ASCII file: {len(lines)} lines, fewer than its "
                              f"{HEADER_LINES} header lines")
    header: dict[str, tuple[str, int]] = {}
    for line_number, line in enumerate(lines[:HEADER_LINES], start=1):
        found = _KEY.match(line)
        if found is None:
            raise RecordFileError(path, f"ESM header line {line_number} is not 'KEY: value': {line.strip()[:40]!r}",
                                  line_number)
        header[found.group(1)] = (found.group(2).strip(), line_number)
    for key in NEEDED:
        if key not in header:
            raise RecordFileError(path, f"its header has no {key}")
    stated, units_line = header["UNITS"]
    units = UNITS.get(stated.lower().replace(" ", ""))
    if units is None:
        raise RecordFileError(path, f"UNITS is {stated!r}; siteamp reads cm/s^2, m/s^2 or g (and cm/s, cm)",
                              units_line)
    dt_text, dt_line = header["SAMPLING_INTERVAL_S"]
    dt = number(path, dt_text, "SAMPLING_INTERVAL_S", dt_line)
    if not dt > 0:
        raise RecordFileError(path, f"SAMPLING_INTERVAL_S is {dt_text!r}; a record needs a positive interval", dt_line)
    ndata_text, ndata_line = header["NDATA"]
    if not re.fullmatch(r"[0-9]+", ndata_text, re.ASCII) or int(ndata_text) == 0:
        raise RecordFileError(path, f"NDATA is {ndata_text!r}, not a positive whole number", ndata_line)
    ndata = int(ndata_text)
    words = [line.strip() for line in lines[HEADER_LINES:]]
    while words and not words[-1]:
        words.pop()
    samples = np.array(words, dtype=np.float64) if all(map(NUMBER.fullmatch, words)) else None
    if samples is None or not np.isfinite(samples).all():
        # One by one only to name the line of the word that is not a finite number.
        samples = np.array([number(path, word, "sample", HEADER_LINES + k + 1) for k, word in enumerate(words)])
    if samples.size != ndata:
        problem = "is cut short" if samples.size < ndata else "holds more values than its header says"
        raise RecordFileError(path, f"{problem}: NDATA is {ndata}, and {samples.size} values follow", len(lines))
    stream = header["STREAM"][0]
    if not stream:
        raise RecordFileError(path, "STREAM is empty: the component is its last letter", header["STREAM"][1])
    trace = Trace(header["NETWORK"][0], header["STATION_CODE"][0], header.get("LOCATION", ("", 0))[0], stream,
                  stream[-1:], dt, samples, units, None, _start(path, header.get(START_KEY)))
    return TraceFile(path, "esm", [trace], miniseed_writer(path, [trace]))

def _start(path: str, given: tuple[str, int] | None) -> int | None:
    if given is None or not given[0]:
        return None
    text, line = given
    try:
        moment = datetime.datetime.strptime(text, "%Y%m%d_%H%M%S.%f" if "." in text else "%Y%m%d_%H%M%S")
    except ValueError:
        raise RecordFileError(path, f"{START_KEY} is {text!r}, not YYYYMMDD_HHMMSS.sss", line) from None
    return nanoseconds(moment.replace(tzinfo=datetime.UTC))
