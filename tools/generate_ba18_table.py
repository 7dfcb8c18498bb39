"""Writes the C++ definition of the BA18 coefficient table from its data file.

    python generate_ba18_table.py DATA.csv OUTPUT.cpp

The data file has the header ``frequency,c_lin,f3,f4,f5`` and one row for each
of the 301 frequencies of the model, in ascending order.  Every value is
written into the C++ source as an exact hexadecimal floating-point literal, so
the compiled table holds the very doubles that Python reads from the file; the
linear coefficient, undefined above 24 Hz, is the quiet NaN with its sign bit
clear.

A file that does not have exactly this form stops the build: the script names
the line and the fault on standard error, exits with status 1 and leaves no
output file behind.
"""

from __future__ import annotations

import math
import os
import re
import sys
from pathlib import Path

HEADER = ("frequency", "c_lin", "f3", "f4", "f5")
ROWS = 301
# Rows 0 to LAST_LINEAR_ROW carry a linear coefficient; the rows above it lie
# above LINEAR_LIMIT_HZ, where the model extrapolates and the file holds nan.
LAST_LINEAR_ROW = 238
LINEAR_LIMIT_HZ = 24.0
# The model's code takes these rows' linear terms for two powers it states
# with exponents of its own: row 170's for the conversion of the input PGA,
# and row 238's for the extrapolation above 24 Hz. A table whose c_lin there
# differs would make the two disagree, so it is refused.
FIXED_C_LIN = {170: -0.484947178274669, 238: 0.501182975301589}

# A plain decimal number: optional minus, digits with an optional fraction,
# optional exponent.  No spaces, underscores, signs other than '-', or words.
_NUMBER = re.compile(r"-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")
_NAN = "nan"


class TableError(Exception):
    """A fault in the data file, with the line it was found on."""

    def __init__(self, line: int | None, message: str) -> None:
        super().__init__(message)
        self.line = line


def _parse_value(text: str, line: int, column: str, *, nan_allowed: bool) -> float:
    if text == _NAN:
        if not nan_allowed:
            raise TableError(line, f"{column} is nan, which only c_lin above row {LAST_LINEAR_ROW} may be")
        return math.nan
    if not _NUMBER.fullmatch(text):
        raise TableError(line, f"{column} is {text!r}, which is not a decimal number")
    value = float(text)
    if not math.isfinite(value):
        raise TableError(line, f"{column} is {text!r}, which is not a finite double")
    return value


def read_table(path: Path) -> dict[str, list[float]]:
    """The five columns of the data file, each a list of 301 floats."""
    try:
        text = path.read_text(encoding="ascii")
    except UnicodeDecodeError as error:
        raise TableError(None, f"not ASCII text ({error})") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise TableError(None, "the file is empty")
    if tuple(lines[0].split(",")) != HEADER:
        raise TableError(1, f"the header is {lines[0]!r}, expected {','.join(HEADER)!r}")
    body = lines[1:]
    if len(body) != ROWS:
        raise TableError(None, f"the file has {len(body)} data rows, expected {ROWS}")

    columns: dict[str, list[float]] = {name: [] for name in HEADER}
    for row, record in enumerate(body):
        line = row + 2
        fields = record.split(",")
        if len(fields) != len(HEADER):
            raise TableError(line, f"{len(fields)} fields, expected {len(HEADER)}")
        for name, field in zip(HEADER, fields):
            value = _parse_value(field, line, name, nan_allowed=name == "c_lin")
            columns[name].append(value)

        frequency = columns["frequency"][row]
        if frequency <= 0.0:
            raise TableError(line, f"frequency {frequency!r} is not positive")
        if row > 0 and not frequency > columns["frequency"][row - 1]:
            raise TableError(line, f"frequency {frequency!r} does not ascend from the row before "
                                   f"({columns['frequency'][row - 1]!r})")
        c_lin = columns["c_lin"][row]
        if row <= LAST_LINEAR_ROW:
            if math.isnan(c_lin):
                raise TableError(line, f"c_lin is nan in row {row}, but rows 0 to {LAST_LINEAR_ROW} need a value")
            if not frequency < LINEAR_LIMIT_HZ:
                raise TableError(line, f"row {row} is at {frequency!r} Hz, but rows 0 to {LAST_LINEAR_ROW} "
                                       f"must lie below {LINEAR_LIMIT_HZ!r} Hz")
        else:
            if not math.isnan(c_lin):
                raise TableError(line, f"c_lin is {c_lin!r} in row {row}, but rows above {LAST_LINEAR_ROW} must be nan")
            if not frequency > LINEAR_LIMIT_HZ:
                raise TableError(line, f"row {row} is at {frequency!r} Hz, but rows above {LAST_LINEAR_ROW} "
                                       f"must lie above {LINEAR_LIMIT_HZ!r} Hz")
        if columns["f3"][row] == 0.0:
            raise TableError(line, "f3 is zero, and the nonlinear term divides by it")
        if row in FIXED_C_LIN and c_lin != FIXED_C_LIN[row]:
            raise TableError(line, f"c_lin is {c_lin!r} in row {row}, but the model takes it to be "
                                   f"{FIXED_C_LIN[row]!r}")
    return columns


def _literal(value: float) -> str:
    if math.isnan(value):
        return "quiet_nan"
    return value.hex()


def render(columns: dict[str, list[float]], source_name: str) -> str:
    units = {
        "frequency": "frequency of the row, Hz",
        "c_lin": "linear site coefficient (nan above 24 Hz)",
        "f3": "nonlinear reference acceleration, g",
        "f4": "nonlinear exponent scale",
        "f5": "nonlinear Vs30 rate, per m/s",
    }
    out = [
        f"// Generated by tools/generate_ba18_table.py from {source_name}. Do not edit.",
        "// Each value is the exact double of the data file, as a hexadecimal literal;",
        "// the comment after it is the value as the file writes it.",
        '#include "models/bayless_abrahamson_2018_table.hpp"',
        "",
        "#include <bit>",
        "#include <cstdint>",
        "",
        "namespace siteamp {",
        "",
        "namespace {",
        "// The quiet NaN with its sign bit clear.",
        "constexpr double quiet_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});",
        "}  // namespace",
        "",
        "constinit const BaylessAbrahamson2018Coefficients bayless_abrahamson_2018_coefficients = {",
    ]
    for name in HEADER:
        out.append(f"    // {name}: {units[name]}")
        out.append("    {")
        for row, value in enumerate(columns[name]):
            out.append(f"        {_literal(value)},  // {row}: {value!r}")
        out.append("    },")
    out += ["};", "", "}  // namespace siteamp", ""]
    return "\n".join(out)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(f"usage: {Path(argv[0]).name} DATA.csv OUTPUT.cpp", file=sys.stderr)
        return 2
    source, target = Path(argv[1]), Path(argv[2])
    try:
        columns = read_table(source)
    except OSError as error:
        print(f"{argv[0]}: cannot read {source}: {error.strerror or error}", file=sys.stderr)
        return 1
    except TableError as error:
        where = f"{source}:{error.line}" if error.line is not None else f"{source}"
        print(f"{argv[0]}: {where}: {error}", file=sys.stderr)
        return 1

    text = render(columns, source.name)
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + ".partial")
    try:
        partial.write_text(text, encoding="ascii")
        os.replace(partial, target)
    except OSError as error:
        partial.unlink(missing_ok=True)
        print(f"{argv[0]}: cannot write {target}: {error.strerror or error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
