"""`workers=` of the API, measured: the figures of the user guide's "Threads" section, from this run.

2 million CB14 sites (Vs30 uniform from 150 to 1500 m/s, vs30_sim 760 m/s, PGA 0.2 g): one call, and
workers=2, 4 and 8, each the best of three; and the wrapper against a direct `_utils` call on the same
float64 arrays.

    python benchmarks/api_workers.py
"""

import os
import sys
import time
from collections.abc import Callable

import numpy as np

import siteamp
from siteamp import _utils


def best(run: Callable[[], object], repeats: int = 3) -> float:
    seconds = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        seconds = min(seconds, time.perf_counter() - started)
    return seconds


def main() -> None:
    n = 2_000_000
    vs30 = np.random.default_rng(0).uniform(150, 1500, n)
    sim, pga = np.full(n, 760.0), np.full(n, 0.2)
    print(f"siteamp {siteamp.__version__}: {n:,} CB14 sites on {os.cpu_count()} cores, Python {sys.version.split()[0]}\n")
    one = best(lambda: siteamp.campbell_bozorgnia_2014(vs30, 760, 0.2))
    print("| workers | time | speed-up |\n| ---: | ---: | ---: |")
    print(f"| 1 | {one:.2f} s | 1.00x |")
    for workers in (2, 4, 8):
        seconds = best(lambda: siteamp.campbell_bozorgnia_2014(vs30, 760, 0.2, workers=workers))
        print(f"| {workers} | {seconds:.2f} s | {one / seconds:.2f}x |")
    direct = best(lambda: _utils._campbell_bozorgnia_2014(vs30, sim, pga))
    print(f"\nA direct _utils call: {direct:.2f} s; the wrapper adds {100 * (one / direct - 1):.1f} %.")


if __name__ == "__main__":
    main()
