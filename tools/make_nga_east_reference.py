"""Writes the suite's NGA-East reference factors from OpenQuake's own code.

    python make_nga_east_reference.py OUTPUT.csv

Runs in OpenQuake's CPython 3.11 environment (tools/openquake_env.py; the
suite's free-threaded environment cannot install OpenQuake, so the suite
reads this file instead). Each row is one site of a small grid that passes
through every regime of the model: below V1, the w_imp band (400-600 m/s),
at 760 m/s, between V2 and 2000 m/s, between 2000 and 3000 m/s, at and above
3000 m/s, just below and at Vc; the simulation on soil, at 760 m/s, on the
reference rock; PGA from 0 to 1.5 g. Its 22 factors are those of
``nga_east.get_site_amplification`` in siteamp's frame (tools/openquake_peer.py)
with NumPy's exp and log replaced by the C library's (Python's math module),
written with repr(): siteamp's factors must have the same bits.
"""

from __future__ import annotations

import importlib.metadata
import itertools
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import openquake_peer  # noqa: E402

VS30 = (150.0, 216.9, 300.0, 450.0, 599.9, 760.0, 1200.0, 1517.0, 2100.0, 2989.99, 2990.0, 3000.0, 3500.0)
VS30_SIM = (300.0, 760.0, 3000.0)
PGA = (0.0, 0.1, 1.5)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    rows = list(itertools.product(VS30, VS30_SIM, PGA))
    vs30, vs30_sim, pga = (np.array(column) for column in zip(*rows))
    _, factors = openquake_peer.nga_east_factors(vs30, vs30_sim, pga)
    version = importlib.metadata.version("openquake.engine")
    lines = [
        f"# NGA-East factors of OpenQuake {version}'s nga_east.get_site_amplification in siteamp's frame,",
        "# with the C library's exp and log; written by tools/make_nga_east_reference.py: never edit.",
        ",".join(["vs30", "vs30_sim", "pga"] + [f"f{j}" for j in range(factors.shape[1])]),
    ]
    for (v, u, p), row in zip(rows, factors):
        lines.append(",".join(repr(float(x)) for x in (v, u, p, *row)))
    target = Path(argv[1])
    partial = target.with_name(target.name + ".partial")
    partial.write_text("\n".join(lines) + "\n", encoding="ascii")
    os.replace(partial, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
