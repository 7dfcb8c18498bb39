"""The types of the commands' numeric arguments, with messages argparse puts after the option's name."""

import argparse

from siteamp.core.numbers import NumberError, read_number, read_whole_number

__all__ = ["count", "finite_number", "non_negative", "positive"]


def positive(text: str) -> float:
    value = finite_number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


def non_negative(text: str) -> float:
    value = finite_number(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be zero or a positive number, not {text!r}")
    return value


def finite_number(text: str) -> float:
    try:
        return read_number(text)
    except NumberError as error:
        raise argparse.ArgumentTypeError(_message(text, error)) from None


def count(text: str) -> int:
    try:
        value = read_whole_number(text)
    except NumberError as error:
        raise argparse.ArgumentTypeError(_message(text, error)) from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _message(text: str, error: NumberError) -> str:
    if error.quoted:
        return error.about(text)
    if not text.strip():
        return f"{text!r} is not a number"
    return f"must be a finite number, not {text!r}"  # inf or NaN
