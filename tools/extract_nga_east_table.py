"""Writes NGA-East's site-amplification coefficients from OpenQuake's own tables.

    python extract_nga_east_table.py OUTPUT.csv      write the data file
    python extract_nga_east_table.py --check FILE    compare FILE with OpenQuake's tables

Runs in a CPython 3.11 environment with ``openquake.engine`` (its hazardlib),
not in siteamp's own: ``./dev peers`` makes one in the cache.  The values are
read from ``openquake/hazardlib/gsim/nga_east.py`` (``COEFFS_LINEAR``,
``COEFFS_F760``, ``COEFFS_NONLINEAR``) and written with ``repr``, the
shortest decimal that reads back as the same double, so no value is ever
typed by hand.  The rows are the model's columns in siteamp's order: the 21
spectral periods from 10 s down to 0.01 s, then PGA.  PGV is not a column.

``--check`` exits with status 1, naming the first value that differs, when
the file is not what this script would write from the installed OpenQuake
(its source lines aside, which name the version).
"""

from __future__ import annotations

import importlib.metadata
import os
import sys
from pathlib import Path

# The data file's columns after the period, each with the OpenQuake table it
# is read from and that table's name for it.
COLUMNS = (
    ("c", "COEFFS_LINEAR", "c"),
    ("v1", "COEFFS_LINEAR", "v1"),
    ("v2", "COEFFS_LINEAR", "v2"),
    ("f760i", "COEFFS_F760", "f760i"),
    ("f760g", "COEFFS_F760", "f760g"),
    ("f3", "COEFFS_NONLINEAR", "f3"),
    ("f4", "COEFFS_NONLINEAR", "f4"),
    ("f5", "COEFFS_NONLINEAR", "f5"),
    ("vc", "COEFFS_NONLINEAR", "Vc"),
)
# siteamp's columns: CB14's 21 periods, longest first, then PGA.
PERIODS = (10.0, 7.5, 5.0, 4.0, 3.0, 2.0, 1.5, 1.0, 0.75, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1, 0.075, 0.05,
           0.03, 0.02, 0.01)


def rows():
    """The table's rows as (label, values): OpenQuake's doubles, unrounded."""
    from openquake.hazardlib.gsim import nga_east
    from openquake.hazardlib.imt import PGA, SA

    tables = {name: getattr(nga_east, name) for name in ("COEFFS_LINEAR", "COEFFS_F760", "COEFFS_NONLINEAR")}
    out = []
    for label, imt in [(repr(period), SA(period)) for period in PERIODS] + [("pga", PGA())]:
        values = []
        for _, table, field in COLUMNS:
            coefficients = tables[table]
            if imt != PGA() and imt not in coefficients.sa_coeffs:
                raise SystemExit(f"extract_nga_east_table: {table} has no row at {imt}")
            values.append(float(coefficients[imt][field]))
        out.append((label, values))
    return out


def source_lines():
    version = importlib.metadata.version("openquake.engine")
    return [
        "NGA-East site amplification (linear: Stewart et al. 2020; nonlinear: Hashash et al. 2020),",
        f"as OpenQuake's hazardlib {version} tabulates it in openquake/hazardlib/gsim/nga_east.py:",
        "c, v1, v2 from COEFFS_LINEAR; f760i, f760g from COEFFS_F760 (f760i at 0.1 s is the smoothed",
        "0.521 of the US NSHMP software); f3, f4, f5, vc from COEFFS_NONLINEAR (its Vc). Written by",
        "tools/extract_nga_east_table.py with repr(), the shortest decimal of each double: never edit.",
    ]


def render():
    lines = ["# " + line for line in source_lines()]
    lines.append(",".join(["period"] + [name for name, _, _ in COLUMNS]))
    for label, values in rows():
        lines.append(",".join([label] + [repr(value) for value in values]))
    return "\n".join(lines) + "\n"


def check(path: Path) -> int:
    body = [line for line in path.read_text(encoding="ascii").splitlines() if not line.startswith("#")]
    header = ",".join(["period"] + [name for name, _, _ in COLUMNS])
    if not body or body[0] != header:
        print(f"{path}: the header is not {header!r}", file=sys.stderr)
        return 1
    expected = rows()
    if len(body) - 1 != len(expected):
        print(f"{path}: {len(body) - 1} rows, OpenQuake's table gives {len(expected)}", file=sys.stderr)
        return 1
    for line_number, (line, (label, values)) in enumerate(zip(body[1:], expected), start=2):
        fields = line.split(",")
        if fields[0] != label:
            print(f"{path}: row {fields[0]!r} where OpenQuake's table has {label!r}", file=sys.stderr)
            return 1
        for (name, _, _), text, value in zip(COLUMNS, fields[1:], values):
            if float(text) != value:
                print(f"{path}: {name} at {label} is {text}, OpenQuake's table has {value!r}", file=sys.stderr)
                return 1
    print(f"{path}: every value is OpenQuake {importlib.metadata.version('openquake.engine')}'s")
    return 0


def main(argv: list[str]) -> int:
    if len(argv) == 3 and argv[1] == "--check":
        return check(Path(argv[2]))
    if len(argv) != 2 or argv[1].startswith("-"):
        print("\n".join(__doc__.strip().splitlines()[2:4]), file=sys.stderr)
        return 2
    target = Path(argv[1])
    partial = target.with_name(target.name + ".partial")
    partial.write_text(render(), encoding="ascii")
    os.replace(partial, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
