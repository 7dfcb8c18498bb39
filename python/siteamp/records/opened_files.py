"""Record files opened and checked before anything is amplified or written.

A run of record files (the command's) first opens every file and asks all
that can be asked of it without amplifying: that it reads, holds
accelerations, names stations that the station table has, states units
that agree with those given and that siteamp knows, can be written where
it is to go, and has a sample interval that reaches the model's band.
Every refusal is a `RecordFileError` naming the file, or a `ValueError`
of the band check under ``check="raise"``.
"""

import contextlib
from collections.abc import Callable, Collection, Sequence
from typing import ContextManager

from siteamp.records.amplify import UNITS, band_question
from siteamp.records.errors import RecordFileError
from siteamp.records.files import RecordFile, open_records, output_kind, record_kind, written_format
from siteamp.records.traces import TraceFile, refuse_other_quantity

__all__ = ["band_questions", "check_outputs", "default_stations", "open_checked"]


def open_checked(
    paths: Sequence[str],
    stations: Collection[str],
    *,
    dt: float | None = None,
    units: str | None = None,
    tables: str = "",
    waiting: Callable[[], ContextManager[object]] | None = None,
) -> "list[RecordFile | TraceFile]":
    """Open every record file of a run and check it against the station table and the units.

    Parameters
    ----------
    paths : sequence of str
        The record files.
    stations : collection of str
        The stations of the table; each file's must be among them.
    dt : float, optional
        The sample interval of .npy files (``--dt``).
    units : str, optional
        The units given for every file (``--units``), which a file stating others refuses.
    tables : str
        The station tables, as a message names them.
    waiting : callable, optional
        A context in which a file is opened (one that a signal ends, for a file on a pipe).

    Raises
    ------
    RecordFileError
        Naming the first file that cannot be read or amplified, and why.
    """
    opened: "list[RecordFile | TraceFile]" = []
    for path in paths:
        with waiting() if waiting is not None else contextlib.nullcontext():
            record_file = open_records(path, dt if record_kind(path) == "npy" else None)
        if isinstance(record_file, TraceFile):
            for number, trace in enumerate(record_file.traces, start=1):
                refuse_other_quantity(path, number, trace)
        missing = [name for name in record_file.stations if name not in stations]
        if missing:
            more = f" (and {len(missing) - 1} more)" if len(missing) > 1 else ""
            raise RecordFileError(path, f"station {missing[0]!r}{more} is not in the station table ({tables})")
        if units is not None and record_file.units is not None and record_file.units != units:
            raise RecordFileError(path, f"states units {record_file.units!r}, but --units is {units!r}")
        used = units or record_file.units or "g"
        if used not in UNITS:
            raise RecordFileError(path, f"states units {used!r}; siteamp knows {', '.join(map(repr, UNITS))}")
        opened.append(record_file)
    return opened


def check_outputs(
    files: "Sequence[RecordFile | TraceFile]", targets: Sequence[str], requested: str | None, option: str = "--format"
) -> None:
    """Refuse an output whose name asks for another format than its file's records are written in:
    their own, or for a format read only, `requested` (given by `option`) or else miniSEED.

    Raises
    ------
    RecordFileError
        Naming the output.
    """
    for record_file, target in zip(files, targets):
        written = written_format(record_file.format, requested)
        if output_kind(target, written) != written:
            how = (f"in its format ({written})" if written == record_file.format
                   else f"as {written} ({record_file.format} files have no writer of their own"
                   f"{'' if requested is not None else f'; {option} names another'})")
            raise RecordFileError(target, f"records from {record_file.path} are written {how}; give the output a "
                                  "name of that format")


def band_questions(
    files: "Sequence[RecordFile | TraceFile]", model: str, check: str, dt_given: bool = False
) -> list[str]:
    """The band check of `amplify`, asked of each file's dt before anything is amplified: the
    warnings to give (one for a ``--dt`` given, `dt_given`), none with ``check="off"``.

    Raises
    ------
    ValueError
        The first question, with ``check="raise"``.
    """
    if check == "off":
        return []
    found: dict[str, None] = {}
    for record_file in files:
        from_option = record_file.format == "npy" and dt_given
        if isinstance(record_file, TraceFile):
            shapes = [(trace.dt, trace.samples.shape[-1]) for trace in record_file.traces]
        else:
            shapes = [(record_file.dt, record_file.shape[-1])]
        for dt, samples in dict.fromkeys(shapes):
            message = band_question(dt, samples, model, "--dt" if from_option else record_file.path)
            if message is None:
                continue
            if check == "raise":
                raise ValueError(message)
            if not (from_option and any(text.startswith("--dt ") for text in found)):
                found[message] = None
            break
    return list(found)


def default_stations(files: "Sequence[RecordFile | TraceFile]", count: int) -> list[str]:
    """The first `count` stations of the files, in file order (those drawn where none are named)."""
    names: dict[str, None] = {}
    for record_file in files:
        for name in record_file.stations:
            names.setdefault(name)
            if len(names) == count:
                return list(names)
    return list(names)
