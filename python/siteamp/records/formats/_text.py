"""What the networks' text formats share: their lines read whole, numbers refused by line and
column when they are not numbers, and times as ns since 1970."""

import datetime
import re

from siteamp.core.numbers import NumberError, read_number, read_whole_number
from siteamp.core.waiting_reads import open_text
from siteamp.records.errors import RecordFileError

__all__ = ["file_lines", "nanoseconds", "number", "whole_numbers"]

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC)
_WORD = re.compile(r"\S+")
_WHOLE = re.compile(r"[-+]?[0-9]+", re.ASCII)


def file_lines(path: str, what: str) -> list[str]:
    """The file's lines, without their ends; a file that is not ASCII text is refused as not `what`."""
    try:
        with open_text(path, encoding="ascii") as stream:
            return stream.read().splitlines()
    except UnicodeDecodeError as error:
        raise RecordFileError(path, f"is not a {what} file (byte {error.start} is not ASCII text)") from None


def nanoseconds(moment: datetime.datetime) -> int:
    """`moment` (aware) as ns since 1970, exact to the microsecond."""
    return (moment - _EPOCH) // datetime.timedelta(microseconds=1) * 1000


def number(path: str, text: str, what: str, line: int, column: int | None = None) -> float:
    """`text` as a finite number, or an error naming `what`, the line and the column."""
    try:
        return read_number(text)
    except NumberError as error:
        raise RecordFileError(path, error.about(text, what), line, column) from None


def whole_numbers(path: str, lines: list[str], first: int, what: str) -> list[int]:
    """The whitespace-separated whole numbers of `lines`, of which the first is line `first` of the
    file (counted from 1); a word that is not one is refused by line and column."""
    words = "\n".join(lines).split()
    if all(map(_WHOLE.fullmatch, words)):
        return [int(word) for word in words]
    for line_number, line in enumerate(lines, start=first):
        for found in _WORD.finditer(line):
            try:
                read_whole_number(found.group())
            except NumberError as error:
                raise RecordFileError(path, error.about(found.group(), what), line_number,
                                      found.start() + 1) from None
    raise AssertionError("a word that is not a whole number was not found")
