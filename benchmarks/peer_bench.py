"""The new response-spectral models against OpenQuake's own site-term functions.

For each model with a peer in OpenQuake's hazardlib: siteamp's factors for
10^5 sites at all of the model's periods on one thread (the package's
function, ``workers=1``), beside OpenQuake's site-term function called at
every period for the same Vs30 and PGA (tools/openquake_peer.py ``time``), in
OpenQuake's CPython 3.11 environment (tools/openquake_env.py). siteamp's
side does more work: it computes the simulation's side and the rock PGA as
well. Goal: at least 5x. Where OpenQuake's environment is missing (``./dev
peers`` makes it), the table says so and shows siteamp's times alone.

    python peer_bench.py [--quick | --smoke]
"""

from __future__ import annotations

import json
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tools"))
import openquake_env  # noqa: E402
from openquake_peer import best_of  # noqa: E402
from markdown_table import print_table  # noqa: E402

GOAL = 5.0
# (label, siteamp's name, the key of tools/openquake_peer.py's timing)
MODELS = (("NGA-East", "nga_east", "nga_east"), ("BSSA14 (no z1)", "bssa14", "bssa14"))


def sites(n, seed=20260101):
    """The main benchmark's sites: Vs30 log-uniform 150-1500 m/s, PGA log-uniform 0.01-2 g."""
    rng = np.random.default_rng(seed)
    vs30 = np.exp(rng.uniform(math.log(150.0), math.log(1500.0), n))
    pga = np.exp(rng.uniform(math.log(0.01), math.log(2.0), n))
    return vs30, pga


def main(argv=()):
    import siteamp

    n = 1000 if "--smoke" in argv else 10**5
    repeat = 2 if "--smoke" in argv else 5
    vs30, pga = sites(n)
    available = [model for model in MODELS if model[1] in siteamp.MODELS]
    if not available:
        print("peer benchmark: none of its models is in this build of siteamp", file=sys.stderr)
        return
    ours = {}
    for label, name, _ in available:
        def factors():
            siteamp.amplification(name, vs30, 500.0, pga, check="off", workers=1)

        factors()   # once before timing, as OpenQuake's side does
        ours[label] = best_of(factors, repeat)

    python = openquake_env.find()
    theirs, note = {}, ""
    if python is None:
        note = "OpenQuake's environment is missing (./dev peers makes it): siteamp's times alone"
    else:
        with tempfile.TemporaryDirectory(prefix="siteamp-peer-bench-") as work:
            path = Path(work) / "sites.npz"
            extra = {"bssa14_periods": siteamp.MODELS["bssa14"].periods()} if "bssa14" in siteamp.MODELS else {}
            np.savez(path, vs30=vs30, pga=pga, **extra)
            done = subprocess.run([str(python), str(ROOT / "tools" / "openquake_peer.py"), "time", str(path),
                                   "--repeat", str(repeat)], capture_output=True, text=True)
        if done.returncode != 0:
            note = f"OpenQuake's timing failed: {done.stderr.strip().splitlines()[-1:]}"
        else:
            theirs = json.loads(done.stdout)
            note = f"OpenQuake {theirs['version']} in {python}"

    rows = []
    for label, _, key in available:
        seconds = ours[label]
        if key in theirs:
            ratio = theirs[key] / seconds
            rows.append((label, f"{seconds * 1e3:.1f} ms", f"{theirs[key] * 1e3:.1f} ms",
                         f"{ratio:.1f}x, {'met' if ratio >= GOAL else 'MISSED'}", f">= {GOAL:g}x"))
        else:
            rows.append((label, f"{seconds * 1e3:.1f} ms", "n/a", "n/a", f">= {GOAL:g}x"))
    print(f"\nThe new models against OpenQuake's site-term functions: {n:,} sites, every period, one thread; "
          f"{note}.")
    print_table(("model", "siteamp (factors, workers=1)", "OpenQuake (site term at every period)",
                 "OpenQuake / siteamp", "goal"), rows)


if __name__ == "__main__":
    main(sys.argv[1:])
