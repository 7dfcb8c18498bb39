"""The types of the commands' numeric arguments, with messages argparse puts after the option's name,
and the options both commands have, declared once."""

import argparse

from siteamp.core.numbers import NumberError, read_number, read_whole_number

__all__ = ["add_common_options", "add_range_check", "add_vs30_sim", "check_rule", "count", "finite_number",
           "non_negative", "positive"]

CHECK_RULES = ("warn", "raise", "off")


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


def check_rule(text: str) -> str:
    """The range check's rule, in any case."""
    rule = text.lower()
    if rule not in CHECK_RULES:
        raise argparse.ArgumentTypeError(f"invalid choice: {text!r} (choose from {', '.join(map(repr, CHECK_RULES))})")
    return rule


def add_vs30_sim(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--vs30-sim", type=positive, required=True, metavar="M/S", help="Vs30 of the simulation's site condition, m/s"
    )


def add_range_check(parser: argparse.ArgumentParser, what: str, *aliases: str, type: object = check_rule) -> None:
    """--check: what to do with `what` outside the model's recommended ranges (and `aliases`, its other names)."""
    parser.add_argument(
        "--check", *aliases, dest="range_check", type=type, choices=CHECK_RULES, default="warn",
        help=f"{what}: warn (default), raise (stop with an error, writing nothing) or off"
        + (f"; {', '.join(aliases)} is the same option" if aliases else ""),
    )


def add_common_options(parser: argparse.ArgumentParser, quiet: str) -> None:
    """The station table's column names, --no-progress and -q (`quiet`: what -q leaves unprinted)."""
    parser.add_argument("--station-column", metavar="NAME", help="header name of the station column")
    parser.add_argument("--vs30-column", metavar="NAME", help="header name of the Vs30 column")
    parser.add_argument("--pga-column", metavar="NAME", help="header name of the PGA column")
    parser.add_argument("--no-progress", action="store_true", help="never draw a progress bar")
    parser.add_argument("-q", "--quiet", action="store_true", help=f"print no summary{quiet}")
