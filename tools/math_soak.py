"""Soak test of the vector exp, log and pow (not part of CI): compares the
kernels of every target this CPU runs with the C library, bit for bit, over
COUNT pseudo-random arguments per function and target (default 10^10, drawn
as in the tests: over the whole double range and concentrated where the
models use them), plus the fixed battery once per block, on all cores.

    .venv/bin/python tools/math_soak.py [--count N] [--threads T] [--block B]
                                        [--targets avx2,avx512,avx512-emulated]

`avx512-emulated` is the AVX-512 kernels under SIMDe's emulation of the
instructions (tests/native/avx512_emulated.cpp, built here; it needs SIMDe's
headers), which runs on a CPU with AVX2 and FMA alone.

Prints the counts tested and the first difference found, if any, and exits
with status 1 if there was one.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from siteamp import _math

EMULATED = "avx512-emulated"


def emulated_checker():
    """A check(function, path, count, seed) of the emulated AVX-512 kernels,
    running their native program once per call."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import native_build

    program = native_build.build("avx512_emulated")["avx512_emulated"]

    def check(function, _path, count, seed):
        done = subprocess.run([program, function, str(count), str(seed)], capture_output=True, text=True)
        if done.returncode not in (0, 1):
            raise RuntimeError(f"{program.name} failed ({done.returncode}): {done.stderr.strip()}")
        result = json.loads(done.stdout)
        return {key: float.fromhex(value) if key in ("x", "y", "expected", "got") else value
                for key, value in result.items()}
    return check


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=float, default=1e10, help="arguments per function and target")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--block", type=lambda v: int(float(v)), default=10**8, help="arguments per task (one seed each)")
    parser.add_argument("--seed", type=int, default=1, help="first seed")
    parser.add_argument("--functions", default="exp,log,pow")
    parser.add_argument("--targets", help=f"comma-separated, of avx2, avx512 and {EMULATED} "
                                          "(default: the vector targets this CPU runs)")
    args = parser.parse_args()

    if args.targets is None:
        targets = [path for path in ("avx2", "avx512") if _math.can_run(path)]
        if not targets:
            sys.exit("math_soak: this CPU runs no vector target")
    else:
        targets = args.targets.split(",")
        for path in targets:
            if path not in ("avx2", "avx512", EMULATED):
                sys.exit(f"math_soak: --targets: '{path}' is not one of avx2, avx512, {EMULATED}")
            if path != EMULATED and not _math.can_run(path):
                sys.exit(f"math_soak: --targets: this CPU cannot run the {path} kernels")
    checkers = {path: _math.check for path in targets if path != EMULATED}
    if EMULATED in targets:
        checkers[EMULATED] = emulated_checker()
    print(f"path in use: {_math.decision()[0]}; targets: {', '.join(targets)}; "
          f"{args.count:.3g} arguments per function and target on {args.threads} threads", flush=True)
    count = int(args.count)
    failed = False
    for path in targets:
        check = checkers[path]
        for function in args.functions.split(","):
            tasks = [(args.seed + k, min(args.block, count - k * args.block))
                     for k in range((count + args.block - 1) // args.block)]
            lock = threading.Lock()
            totals = {"tested": 0, "mismatches": 0, "first": None}
            start = time.perf_counter()

            def run(task):
                seed, n = task
                result = check(function, path, n, seed)
                with lock:
                    totals["tested"] += result["tested"]
                    totals["mismatches"] += result["mismatches"]
                    if result["mismatches"] and totals["first"] is None:
                        totals["first"] = (seed, result)

            with ThreadPoolExecutor(args.threads) as pool:
                list(pool.map(run, tasks))
            seconds = time.perf_counter() - start
            print(f"{path} {function}: {totals['tested']:,} tested in {seconds:.0f} s, "
                  f"{totals['mismatches']:,} differing", flush=True)
            if totals["first"] is not None:
                seed, r = totals["first"]
                print(f"  first (seed {seed}): {function}({r['x']!r}, {r['y']!r}) = {r['expected']!r} from the C "
                      f"library, {r['got']!r} from {path}", flush=True)
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
