"""The benchmark of `siteamp.response_spectra`: every figure a ratio against a
baseline measured in this run on this machine.

1. One record of 12,000 samples at 0.005 s and CB14's 21 periods (0.01-10 s,
   5% damping): response_spectra against the plain scalar C loop of the same
   recurrence (benchmarks/native/spectra_native.cpp, the same bits), and
   against pyrotd (frequency domain) where it is installed.
2. Threads: many such records in one call, `workers=` 1, 2, 4, ... up to the
   core count; the speedup beside the speedup of the package's own kernel on
   as many native threads (the machine's bound), and the ratio of the two;
   the bits of every worker count against one thread.

Contenders are timed in turns, the best of several turns kept, so a busy
machine slows all of them alike.

    python benchmarks/spectra_bench.py            under a minute
    python benchmarks/spectra_bench.py --quick    fewer records, fewer turns
    python benchmarks/spectra_bench.py --smoke    tiny: only shows that every part runs
"""
import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import ctypes
import importlib.util
import math
import platform
import sys
import sysconfig
import time
import warnings
from pathlib import Path

import numpy as np

import siteamp

from markdown_table import print_table

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DT = 0.005
DAMPING = 0.05
CB14_PERIODS = np.array([0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.75, 1.0, 1.5,
                         2.0, 3.0, 4.0, 5.0, 7.5, 10.0])


def native_library():
    spec = importlib.util.spec_from_file_location("native_build", ROOT / "tools" / "native_build.py")
    native_build = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(native_build)
    lib = ctypes.CDLL(str(native_build.build("spectra_native")["spectra_native"]))
    pointer, size = ctypes.c_void_p, ctypes.c_size_t
    lib.spectra_scalar_floor.argtypes = [pointer, size, pointer, size, size, pointer]
    lib.spectra_scalar_floor.restype = ctypes.c_double
    lib.spectra_kernel_threads_seconds.argtypes = [pointer, size, size, pointer, size, ctypes.c_double,
                                                   ctypes.c_double, size]
    lib.spectra_kernel_threads_seconds.restype = ctypes.c_double
    return lib


def step_coefficients(periods, damping, dt):
    """(P, 8) a, b, c0, d0, a1, b1, c1, d1 of the exact step, in the package's order of operations
    (the C library's exp, sin and cos through the math module)."""
    rows = []
    for period in periods.tolist():
        w = 2.0 * math.pi / period
        z = damping
        root = math.sqrt(1.0 - z * z)
        wd = w * root
        decay = math.exp(-z * w * dt)
        s, c = math.sin(wd * dt), math.cos(wd * dt)
        q = z / root
        k = w * w
        rows.append([
            decay * (q * s + c),
            decay * s / wd,
            (2 * z / (w * dt) + decay * (((1 - 2 * z * z) / (wd * dt) - q) * s - (1 + 2 * z / (w * dt)) * c)) / k,
            (1 - 2 * z / (w * dt) + decay * ((2 * z * z - 1) / (wd * dt) * s + 2 * z / (w * dt) * c)) / k,
            -decay * (w / root) * s,
            decay * (c - q * s),
            (-1 / dt + decay * ((w / root + q / dt) * s + c / dt)) / k,
            (1 - decay * (q * s + c)) / (k * dt),
        ])
    return np.ascontiguousarray(rows, dtype=np.float64)


def make_records(count, samples, seed=20261219):
    """Noise under a rise-and-decay envelope, PGA 0.05-0.6 g."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) * DT
    duration = samples * DT
    acc = rng.standard_normal((count, samples)) * (t / (0.2 * duration)) ** 2 * np.exp(-t / (0.1 * duration))
    acc *= (rng.uniform(0.05, 0.6, count) / np.abs(acc).max(axis=1))[:, None]
    return np.ascontiguousarray(acc)


def best_in_turns(contenders, turns, repeats=1):
    best = {name: math.inf for name in contenders}
    for _ in range(turns):
        for name, call in contenders.items():
            start = time.perf_counter()
            for _ in range(repeats):
                call()
            best[name] = min(best[name], (time.perf_counter() - start) / repeats)
    return best


def pyrotd_module():
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # its import of pkg_resources warns
            import pyrotd
    except ImportError:
        return None
    return pyrotd


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args(argv)
    if args.smoke:
        samples, turns, repeats, thread_records = 1200, 1, 2, 8
    elif args.quick:
        samples, turns, repeats, thread_records = 12_000, 3, 20, 256
    else:
        samples, turns, repeats, thread_records = 12_000, 7, 50, 1024
    limit = min(args.threads, 2) if args.smoke else args.threads
    counts = sorted({1, *[2**k for k in range(1, 5) if 2**k < limit], limit})
    lib = native_library()

    record = make_records(1, samples)[0]
    periods = CB14_PERIODS
    coefficients = step_coefficients(periods, DAMPING, DT)
    floor_peaks = np.empty(periods.size)
    floor_seconds = lib.spectra_scalar_floor(record.ctypes.data, samples, coefficients.ctypes.data, periods.size,
                                             max(3, turns * repeats // 4), floor_peaks.ctypes.data)
    stopped = siteamp.response_spectra(record, DT, periods, free_vibration=False)
    same_bits = np.array_equal((floor_peaks * (2.0 * np.pi / periods) ** 2).view(np.uint64), stopped.view(np.uint64))
    contenders = {
        "ours": lambda: siteamp.response_spectra(record, DT, periods),
        "ours, stopping at the end": lambda: siteamp.response_spectra(record, DT, periods, free_vibration=False),
        "rotd": lambda: siteamp.response_spectra(np.stack([record, record[::-1]]), DT, periods, rotd=(50, 100)),
    }
    seconds = best_in_turns(contenders, turns, repeats)
    pyrotd = pyrotd_module()
    if pyrotd is not None:
        # Hundreds of milliseconds a call: a few turns of one call each.
        frequencies = 1 / periods
        seconds.update(best_in_turns({
            "pyrotd": lambda: pyrotd.calc_spec_accels(DT, record, frequencies, DAMPING),
            "pyrotd rotd": lambda: pyrotd.calc_rotated_spec_accels(
                DT, record, record[::-1], frequencies, DAMPING, percentiles=[50, 100]),
        }, min(turns, 3)))

    many = make_records(thread_records, samples, seed=7)
    reference = siteamp.response_spectra(many, DT, periods, workers=1)
    threaded = {k: (lambda k=k: siteamp.response_spectra(many, DT, periods, workers=k)) for k in counts}
    threaded.update({("native", k): (lambda k=k: lib.spectra_kernel_threads_seconds(
        many.ctypes.data, thread_records, samples, periods.ctypes.data, periods.size, DAMPING, DT, k))
        for k in counts})
    scaling = best_in_turns(threaded, turns)
    differing = sum(int(np.count_nonzero(siteamp.response_spectra(many, DT, periods, workers=k).view(np.uint64)
                                         != reference.view(np.uint64))) for k in counts if k > 1)

    rows = []

    def row(label, value, goal=""):
        rows.append((label, value, goal))

    work = samples * periods.size
    row(f"**1. One record: {samples:,} samples at {DT} s, CB14's {periods.size} periods, {DAMPING:.0%} damping**",
        "", "")
    row("scalar C loop of the same recurrence (the floor): ms; M sample-periods/s",
        f"{floor_seconds * 1e3:.3f}; {work / floor_seconds / 1e6:.0f}")
    row("its PSA has the bits of response_spectra(free_vibration=False)", "yes" if same_bits else "NO", "yes")
    for name, label in (("ours", "response_spectra (free vibration followed)"),
                        ("ours, stopping at the end", "response_spectra(free_vibration=False)")):
        ratio = floor_seconds / seconds[name]
        goal = ">= 2x" if name == "ours" else ""
        verdict = f", {'met' if ratio >= 2 else 'NOT MET'}" if goal else ""
        row(f"{label}: ms; / the floor", f"{seconds[name] * 1e3:.3f}; {ratio:.2f}x{verdict}", goal)
    if pyrotd is not None:
        ratio = seconds["pyrotd"] / seconds["ours"]
        row("pyrotd.calc_spec_accels: ms; response_spectra's speedup",
            f"{seconds['pyrotd'] * 1e3:.2f}; {ratio:.1f}x, {'met' if ratio >= 10 else 'NOT MET'}", ">= 10x")
        ratio = seconds["pyrotd rotd"] / seconds["rotd"]
        row("a pair's RotD50 and RotD100: ms; pyrotd's ms; speedup",
            f"{seconds['rotd'] * 1e3:.2f}; {seconds['pyrotd rotd'] * 1e3:.1f}; {ratio:.1f}x")
    else:
        row("pyrotd", "not installed: not measured")
        row("a pair's RotD50 and RotD100: ms", f"{seconds['rotd'] * 1e3:.2f}")
    row(f"**2. Threads: {thread_records} records in one call**", "", "")
    for k in counts:
        ours = scaling[1] / scaling[k]
        bound = scaling["native", 1] / scaling["native", k]
        goal = ">= 0.9" if k == counts[-1] else ""
        verdict = f", {'met' if ours / bound >= 0.9 else 'NOT MET'}" if goal else ""
        row(f"{k} thread{'s' if k > 1 else ''}: M sample-periods/s; speedup; the kernel's on native threads; "
            "ratio", f"{thread_records * work / scaling[k] / 1e6:,.0f}; {ours:.2f}x; {bound:.2f}x; "
            f"{ours / bound:.2f}{verdict}", goal)
    row("values differing from one thread, all worker counts", str(differing), "0")

    mode = " (smoke)" if args.smoke else " (quick)" if args.quick else ""
    gil = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with GIL"
    print(f"\nsiteamp.response_spectra benchmark{mode}: {os.cpu_count()} cores; path {siteamp.math_path()}; "
          f"Python {platform.python_version()} {gil}; NumPy {np.__version__}")
    print_table(("measure", "value", "goal"), rows)


if __name__ == "__main__":
    main()
