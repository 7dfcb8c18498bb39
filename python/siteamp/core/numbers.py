"""The one way the package reads a number from text: station tables, record files and the commands' options.

A number is plain ASCII decimal: an optional sign, digits with an optional
fraction (or a fraction alone), and an optional exponent, as in ``300``,
``-1.5``, ``.25`` and ``2e-3``. Leading zeros are decimal (``007`` is 7).
Nothing else is a number, though Python's ``float`` and ``int`` take more:
no digits of other scripts (``٣٠٠``, full-width ``３００``), no ``_``
between digits (``1_000``), no spaces inside, no ``inf`` or ``nan`` (which
are named as such in the error, since a table holding them is a common
mistake), no hexadecimal. A whole number is digits alone, with an optional
sign.

`NumberError` tells what is wrong with a text; readers add where it is (the
file, the line and the column), and the commands' options their option.
"""

import math
import re

__all__ = ["NUMBER", "NumberError", "is_number", "read_number", "read_whole_number"]

# The grammar, for readers that check many cells in a loop (`NUMBER.fullmatch`).
NUMBER = _NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?", re.ASCII)
_WHOLE = re.compile(r"[+-]?[0-9]+", re.ASCII)
_INFINITY = re.compile(r"[+-]?inf(?:inity)?", re.ASCII | re.IGNORECASE)
_NAN = re.compile(r"[+-]?nan", re.ASCII | re.IGNORECASE)

# Longer whole numbers are not read: none is needed, and int() of a long run of
# digits costs time that grows with its square.
_LONGEST = 400


class NumberError(ValueError):
    """A text that is not a number of the grammar above.

    Its message says what the text is, as a predicate that a reader puts
    after its subject ("Vs30 'fast' of station 'B' " + "is not a number");
    `quoted` tells whether the subject should quote the text (not when the
    message already does, nor for an empty text).
    """

    def __init__(self, predicate: str, quoted: bool = True) -> None:
        super().__init__(predicate)
        self.quoted = quoted

    def about(self, text: str, subject: str = "") -> str:
        """The whole message: `subject`, the text quoted (where it should be) and the predicate."""
        shown = text.strip()
        shown = shown if len(shown) <= 40 else shown[:40] + "..."
        parts = [subject] if subject else []
        if self.quoted:
            parts.append(repr(shown))
        return " ".join([*parts, str(self)])


def is_number(text: str) -> bool:
    """True when `text` (already stripped) is a number of the grammar (it may still overflow a double)."""
    return _NUMBER.fullmatch(text) is not None


def _refused(text: str, kind: str) -> NumberError:
    shown = text if len(text) <= 40 else text[:40] + "..."
    if not text:
        return NumberError("is empty", quoted=False)
    if _INFINITY.fullmatch(text):
        return NumberError(f"is infinite ({shown!r})", quoted=False)
    if _NAN.fullmatch(text):
        return NumberError(f"is NaN ({shown!r}), not a number", quoted=False)
    if not text.isascii():
        return NumberError(f"is not {kind} (only the ASCII digits 0-9 are digits)")
    return NumberError(f"is not {kind}")


def read_number(text: str) -> float:
    """The finite value of `text`, surrounding blanks ignored.

    Raises
    ------
    NumberError
        `text` is not a number of the grammar, or is too large for a double.

    Examples
    --------
    >>> read_number(" 2.5e2 ")
    250.0
    >>> read_number("1_000")
    Traceback (most recent call last):
    ...
    siteamp.core.numbers.NumberError: is not a number
    """
    text = text.strip()
    if not is_number(text):
        raise _refused(text, "a number")
    value = float(text)
    if math.isinf(value):
        raise NumberError("is too large to be a number")
    return value


def read_whole_number(text: str) -> int:
    """The value of `text` as a whole number (digits, with an optional sign), surrounding blanks ignored.

    Examples
    --------
    >>> read_whole_number("+8")
    8
    """
    text = text.strip()
    if len(text) > _LONGEST or not _WHOLE.fullmatch(text):
        raise _refused(text, "a whole number")
    return int(text)
