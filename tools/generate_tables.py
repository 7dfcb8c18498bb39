"""Writes the C++ coefficient tables of the models from their data files.

    python generate_tables.py MODEL DATA.csv OUTPUT

MODEL names the table (see `TABLES`).  Every value is written into the C++
source as an exact hexadecimal floating-point literal, so the compiled table
holds the very doubles that Python reads from the file: no value is ever
typed by hand.

Two forms of data file:

- BA18's (``ba18``), the header ``frequency,c_lin,f3,f4,f5`` and one row for
  each of the 301 frequencies of the model, in ascending order; the linear
  coefficient, undefined above 24 Hz, is the quiet NaN with its sign bit
  clear.  It becomes the definition (a .cpp) of the table declared in
  src/models/bayless_abrahamson_2018_table.hpp.
- A response-spectral model's (``cb14``, ``bssa14``, ...): first one or more
  lines starting with ``#`` that state where the values come from (a paper's
  table, or a peer's table and its version), then the header ``period,...``
  with the coefficient names, then one row per column of the model in the
  model's column order: spectral periods in seconds from the longest down,
  then the row ``pga``.  It becomes a header (a .hpp) of ``constexpr``
  arrays, one per coefficient, plus the periods (0 for PGA) and the column
  frequencies (the double quotient 1.0 / T, and 1000 Hz for PGA, as every
  model labels its PGA column), so the model's code can fold them at compile
  time.

Adding a model's table: write its data file in data/ (from its source by a
script of tools/, never by hand), add a `SpectralTable` entry to `TABLES`
with its coefficient names, and an ``add_custom_command`` in CMakeLists.txt
(the function ``siteamp_model_table`` does it in one line).

A file that does not have exactly this form stops the build: the script names
the line and the fault on standard error, exits with status 1 and leaves no
output file behind.
"""

from __future__ import annotations

import math
import os
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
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


def _text_lines(path: Path) -> list[str]:
    """The lines of an ASCII data file, without the empty one after its last newline; refused if empty."""
    try:
        text = path.read_text(encoding="ascii")
    except UnicodeDecodeError as error:
        raise TableError(None, f"not ASCII text ({error})") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise TableError(None, "the file is empty")
    return lines


def read_table(path: Path) -> dict[str, list[float]]:
    """The five columns of the data file, each a list of 301 floats."""
    lines = _text_lines(path)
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
        f"// Generated by tools/generate_tables.py from {source_name}. Do not edit.",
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


# ---------------------------------------------------------------------------
# Response-spectral models: one row per column, periods from the longest down,
# then PGA.

PGA_ROW = "pga"
# The frequency every model's PGA column is labelled with, Hz.
PGA_FREQUENCY = 1000.0


@dataclass(frozen=True)
class SpectralTable:
    """What a response-spectral model's data file holds and where its table goes.

    Attributes
    ----------
    prefix : str
        Prefix of the C++ names (``CB14`` gives ``CB14_PERIODS``, ``CB14_C11``).
    namespace : str
        C++ namespace of the arrays, under ``siteamp``.
    coefficients : tuple of str
        The data file's columns after ``period``, in order.
    rows : int
        Rows of the file, PGA's included.
    integral : tuple of str
        Columns whose values must be whole numbers (k1 in m/s, say).
    check : callable, optional
        Further checks of the model, given the columns; raises TableError.
    """

    prefix: str
    namespace: str
    coefficients: tuple[str, ...]
    rows: int
    integral: tuple[str, ...] = ()
    check: "Callable[[dict[str, list[float]]], None] | None" = field(default=None)


def read_spectral_table(path: Path, table: SpectralTable) -> tuple[list[str], dict[str, list[float]]]:
    """The source lines (without '#') and the columns of a response-spectral data file."""
    lines = _text_lines(path)
    source: list[str] = []
    while len(source) < len(lines) and lines[len(source)].startswith("#"):
        source.append(lines[len(source)][1:].strip())
    if not any(source):
        raise TableError(1, "the file does not state its source: it must begin with '#' lines saying where "
                            "the values come from")
    header_line = len(source) + 1
    header = ("period", *table.coefficients)
    if len(lines) < header_line or tuple(lines[header_line - 1].split(",")) != header:
        found = lines[header_line - 1] if len(lines) >= header_line else ""
        raise TableError(header_line, f"the header is {found!r}, expected {','.join(header)!r}")
    body = lines[header_line:]
    if len(body) != table.rows:
        raise TableError(None, f"the file has {len(body)} data rows, expected {table.rows}")
    columns: dict[str, list[float]] = {name: [] for name in header}
    for row, record in enumerate(body):
        line = header_line + 1 + row
        fields = record.split(",")
        if len(fields) != len(header):
            raise TableError(line, f"{len(fields)} fields, expected {len(header)}")
        last = row == table.rows - 1
        if last:
            if fields[0] != PGA_ROW:
                raise TableError(line, f"the last row is {fields[0]!r}, expected {PGA_ROW!r}")
            columns["period"].append(0.0)
        else:
            period = _parse_value(fields[0], line, "period", nan_allowed=False)
            if not period > 0.0:
                raise TableError(line, f"period {period!r} is not positive")
            if row > 0 and not period < columns["period"][row - 1]:
                raise TableError(line, f"period {period!r} does not descend from the row before "
                                       f"({columns['period'][row - 1]!r})")
            columns["period"].append(period)
        for name, text_value in zip(table.coefficients, fields[1:]):
            value = _parse_value(text_value, line, name, nan_allowed=False)
            if name in table.integral and value != math.floor(value):
                raise TableError(line, f"{name} is {text_value!r}, which is not a whole number")
            columns[name].append(value)
    if table.check is not None:
        table.check(columns)
    return source, columns


def _cxx_comment(text: str) -> str:
    return "// " + text if text else "//"


def render_spectral(table: SpectralTable, source: list[str], columns: dict[str, list[float]],
                    source_name: str) -> str:
    rows = table.rows
    periods = columns["period"]
    frequencies = [1.0 / period for period in periods[:-1]] + [PGA_FREQUENCY]
    out = [
        f"// Generated by tools/generate_tables.py from {source_name}. Do not edit.",
        "// Each value is the exact double of the data file, as a hexadecimal literal;",
        "// the comment after it is the value as the file writes it. The file's source:",
        *[_cxx_comment(line) for line in source],
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstddef>",
        "",
        f"namespace siteamp::{table.namespace} {{",
        "",
        f"inline constexpr std::size_t rows = {rows};",
        f"inline constexpr std::size_t pga_row = {rows - 1};",
        "",
    ]

    def array(name: str, values: list[float], what: str) -> None:
        out.append(f"// {what}")
        out.append(f"inline constexpr std::array<double, rows> {table.prefix}_{name} = {{")
        for row, value in enumerate(values):
            label = "pga" if row == rows - 1 else repr(periods[row])
            out.append(f"    {value.hex()},  // {label}: {value!r}")
        out.append("};")
        out.append("")

    array("PERIODS", periods, "s, the period of each row; 0 for PGA.")
    array("FREQUENCIES", frequencies, "Hz: 1.0 / T of each period (the double quotient), 1000 for PGA.")
    for name in table.coefficients:
        array(name.upper(), columns[name], f"{name}, as the data file gives it.")
    out += [f"}}  // namespace siteamp::{table.namespace}", ""]
    return "\n".join(out)


def _check_nga_east(columns: dict[str, list[float]]) -> None:
    """NGA-East evaluates PGA as 0.01 s, and its linear term's cases are ordered by V1 < V2 < 2000 m/s."""
    periods = columns["period"]
    if periods[-2] != 0.01:
        raise TableError(None, f"the row before pga is at {periods[-2]!r} s, but NGA-East evaluates PGA as 0.01 s")
    for name in columns:
        if name != "period" and columns[name][-1] != columns[name][-2]:
            raise TableError(None, f"{name} of the pga row differs from the 0.01 s row's, which NGA-East uses for PGA")
    for row, (v1, v2, f3) in enumerate(zip(columns["v1"], columns["v2"], columns["f3"])):
        label = "pga" if row == len(periods) - 1 else f"{periods[row]!r} s"
        if not v1 < v2 < 2000.0:
            raise TableError(None, f"at {label}, v1 < v2 < 2000 m/s does not hold (v1 {v1!r}, v2 {v2!r})")
        if not f3 >= 1e-3:
            raise TableError(None, f"at {label}, f3 is {f3!r}; the model needs it at least 0.001 g")


TABLES: dict[str, SpectralTable | None] = {
    # BA18's own form (read_table and render above).
    "ba18": None,
    "cb14": SpectralTable(prefix="CB14", namespace="cb14", coefficients=("c11", "k1", "k2"), rows=22,
                          integral=("k1",)),
    "cb14_basin": SpectralTable(prefix="CB14_BASIN", namespace="cb14_basin", coefficients=("c14", "c15", "c16", "k3"),
                                rows=22),
    "bssa14": SpectralTable(prefix="BSSA14", namespace="bssa14", coefficients=("c", "Vc", "f4", "f5", "f6", "f7"),
                            rows=106),
    "nga_east": SpectralTable(prefix="NGA_EAST", namespace="nga_east",
                              coefficients=("c", "v1", "v2", "f760i", "f760g", "f3", "f4", "f5", "vc"), rows=22,
                              integral=("v1", "v2", "vc"), check=_check_nga_east),
}


def generate(model: str, source: Path) -> str:
    """The C++ text of `model`'s table from the data file `source`."""
    table = TABLES[model]
    if table is None:
        return render(read_table(source), source.name)
    lines, columns = read_spectral_table(source, table)
    return render_spectral(table, lines, columns, source.name)


def main(argv: list[str]) -> int:
    if len(argv) != 4 or argv[1] not in TABLES:
        print(f"usage: {Path(argv[0]).name} {{{'|'.join(TABLES)}}} DATA.csv OUTPUT", file=sys.stderr)
        return 2
    source, target = Path(argv[2]), Path(argv[3])
    try:
        text = generate(argv[1], source)
    except OSError as error:
        print(f"{argv[0]}: cannot read {source}: {error.strerror or error}", file=sys.stderr)
        return 1
    except TableError as error:
        where = f"{source}:{error.line}" if error.line is not None else f"{source}"
        print(f"{argv[0]}: {where}: {error}", file=sys.stderr)
        return 1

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
