"""The siteamp benchmark: one table, every figure measured in this run on this
machine.

1. Throughput of both models for 1, 100, 10^4 and 10^6 sites, with one
   vs30_sim shared by all sites and with a different vs30_sim per site; the
   per-call overhead for one site beside a trivial NumPy call.
2. The libm floor: the log, pow and exp calls an exact evaluation needs for
   the same sites (benchmarks/native/floor_models.hpp says which), counted
   and replayed in tight native loops; each model's ratio to it. The vector
   floor: the same calls replayed through the package's vector functions
   (in the path this process chose, printed at the top).
3. A NumPy-vectorised statement of the same formulas (numpy_baseline.py).
4. Thread scaling: the same total work over 1, 2, 4, ... threads up to the
   core count, all calling at once: the module in small calls (4,096 sites),
   the package in large ones (10^5 CB14 sites, or as many bytes of BA18
   factors), and one large call of the package split over `workers=`
   threads. Each beside the same work in native threads, calls of the same
   size: what the machine allows.
5. Memory: peak resident memory per site of a call, and heap allocations
   per call.

Then the tables of amplify (amplify_bench.py), of its FFT libraries
(fft_bench.py), of the response spectra (spectra_bench.py) and of the new
spectral models against OpenQuake's site-term functions (peer_bench.py),
each with its own baselines.

    ./dev bench            the full run (about two minutes)
    ./dev bench --quick    sizes up to 10^4, short timings
    ./dev bench --smoke    tiny sizes: every part runs, no figure means much

Then the amplify benchmark (amplify_bench.py) and what the filters reach on
realistic records (physics_bench.py).
"""
import os

# One thread per NumPy call: a BLAS thread pool would only compete for cores.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import ctypes
import functools
import importlib.util
import json
import math
import platform
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import siteamp
from siteamp import _math, _utils
from siteamp.factors import pieces as _pieces

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import numpy_baseline  # noqa: E402
from machine import cpu_name, interpreter_build  # noqa: E402
from markdown_table import print_table  # noqa: E402

class FloorResult(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in
                ("log_calls", "pow_calls", "exp_calls", "log_seconds", "pow_seconds", "exp_seconds",
                 "mismatches", "vector_log_seconds", "vector_pow_seconds", "vector_exp_seconds")]


# ---------------------------------------------------------------- native parts

def build_native():
    """The floor and native timing library, and the allocation counter: the
    project's CMake build, with the module's model library and flags."""
    spec = importlib.util.spec_from_file_location("native_build", ROOT / "tools" / "native_build.py")
    native_build = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(native_build)
    try:
        built = native_build.build("bench_native", "count_allocations")
    except RuntimeError as failure:
        sys.exit(f"bench: building the native parts failed: {failure}")
    library, counter = built["bench_native"], built["count_allocations"]
    lib = ctypes.CDLL(str(library))
    for name in ("cb14_floor", "ba18_floor"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.POINTER(FloorResult)]
    for name in ("cb14_native_seconds", "ba18_native_seconds"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
        getattr(lib, name).restype = ctypes.c_double
    for name in ("cb14_native_threads_seconds", "ba18_native_threads_seconds"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t]
        getattr(lib, name).restype = ctypes.c_double
    return lib, counter


# ---------------------------------------------------------------- inputs

def make_sites(n, shared, seed=20260101):
    """Log-uniform Vs30 150-1500 m/s and PGA 0.01-2 g; vs30_sim 500 m/s for
    all sites, or uniform 300-1100 m/s per site."""
    rng = np.random.default_rng(seed)
    vs30 = np.exp(rng.uniform(math.log(150.0), math.log(1500.0), n))
    pga = np.exp(rng.uniform(math.log(0.01), math.log(2.0), n))
    vs30_sim = np.full(n, 500.0) if shared else rng.uniform(300.0, 1100.0, n)
    return vs30, vs30_sim, pga


def site_list(vs30, vs30_sim, pga):
    return np.ascontiguousarray(np.column_stack([vs30, vs30_sim, pga]))


# ---------------------------------------------------------------- timing

def best_seconds_per_call(call, budget, at_least=1, once=None):
    """Best mean over batches of calls: five batches about budget / 5 long,
    or, for a call longer than that, single calls within the budget (after a
    first, warming call, and at least `at_least` of them). `once` is the time
    of a warming call already made."""
    if once is None:
        start = time.perf_counter()
        call()
        once = time.perf_counter() - start
    once = max(once, 1e-7)
    if once * 5 > budget:
        count = max(at_least, int(budget / once))
        return min(timed(call, 1) for _ in range(count))
    per_batch = max(1, int(budget / 5 / once))
    return min(timed(call, per_batch) for _ in range(5))


def timed(call, count):
    start = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - start) / count


def peak_resident_growth(call):
    """Bytes by which the peak resident set grew during call() (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # resets the peak to the current resident set
    except OSError:
        return None

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        return None

    before = status("VmRSS:")
    result = call()
    peak = status("VmHWM:")
    del result
    return peak - before


@dataclass
class Model:
    name: str
    columns: int
    function: object
    floor: str
    native: str
    baseline: object
    native_threads: str
    package: object  # the package's function, which takes workers= (its range check off: the sites span 150-1500 m/s)


def models(lib):
    found = [Model("CB14", 22, _utils._campbell_bozorgnia_2014, "cb14_floor", "cb14_native_seconds",
                   numpy_baseline.cb14, "cb14_native_threads_seconds",
                   functools.partial(siteamp.campbell_bozorgnia_2014, check="off"))]
    try:
        one = np.array([300.0])
        _utils._bayless_abrahamson_2018_eas(one, one, one)
        data = np.genfromtxt(ROOT / "data/ba18_site_coefficients.csv", delimiter=",", names=True)
        table = numpy_baseline.Ba18Table(_utils._bayless_abrahamson_2018_frequencies(), data["c_lin"], data["f3"],
                                         data["f4"], data["f5"])
        found.append(Model("BA18", 301, _utils._bayless_abrahamson_2018_eas, "ba18_floor", "ba18_native_seconds",
                           lambda v, u, p: numpy_baseline.ba18(table, v, u, p), "ba18_native_threads_seconds",
                           functools.partial(siteamp.bayless_abrahamson_2018, check="off")))
    except BaseException as fault:  # noqa: BLE001 - the model may not be built yet
        print(f"bench: BA18 left out: {fault}", file=sys.stderr)
    return found


# ---------------------------------------------------------------- sections

def throughput(model, sizes, budget, large_budget):
    """sites/s by (n, shared); the sites of the largest size for the floor;
    and the peak resident growth of the first largest per-site call."""
    rates, largest, memory = {}, {}, None
    for n in sizes:
        for shared in (True, False):
            arrays = make_sites(n, shared)
            call = lambda: model.function(*arrays)  # noqa: E731
            if n < sizes[-1]:
                seconds = best_seconds_per_call(call, budget)
            else:
                largest[shared] = arrays
                start = time.perf_counter()
                if shared:
                    call()
                else:
                    memory = (n, peak_resident_growth(call))
                seconds = best_seconds_per_call(call, large_budget, once=time.perf_counter() - start)
            rates[n, shared] = n / seconds
    return rates, largest, memory


def floor(lib, model, arrays, checked=20000):
    """The floor for the sites; the rows rebuilt for the first `checked`
    sites are compared with the module's."""
    sites = site_list(*arrays)
    checked = min(checked, len(sites))
    expected = model.function(*(a[:checked] for a in arrays))
    result = FloorResult()
    getattr(lib, model.floor)(sites.ctypes.data, len(sites), expected.ctypes.data, checked, ctypes.byref(result))
    n = len(sites)
    return {
        "calls": (result.log_calls / n, result.pow_calls / n, result.exp_calls / n),
        "seconds_per_site": (result.log_seconds + result.pow_seconds + result.exp_seconds) / n,
        "vector_seconds_per_site": (result.vector_log_seconds + result.vector_pow_seconds
                                    + result.vector_exp_seconds) / n,
        "mismatches": int(result.mismatches),
        "checked": checked,
    }


def fresh_memory(model, n, budget):
    """Seconds per site to get, fault in and write a result's worth of fresh
    memory with NumPy (np.empty, then fill): part of any call of that size,
    and not in the floor."""
    def make():
        block = np.empty((n, model.columns))
        block.fill(1.0)
    return best_seconds_per_call(make, budget, at_least=2) / n


def overhead(lib, model, budget):
    """Seconds of a one-site call, of the native model function on that site,
    and of np.empty((1, 22))."""
    arrays = make_sites(1, False)
    call = best_seconds_per_call(lambda: model.function(*arrays), budget)
    sites = site_list(*arrays)
    repeats = max(1000, int(budget / max(call, 1e-7)))
    native = getattr(lib, model.native)(sites.ctypes.data, 1, repeats)
    empty = best_seconds_per_call(lambda: np.empty((1, 22)), budget)
    return call, native, empty


def against_numpy(model, n, budget):
    out = {}
    for shared in (True, False):
        arrays = make_sites(n, shared)
        ours = best_seconds_per_call(lambda: model.function(*arrays), budget)
        theirs = best_seconds_per_call(lambda: numpy_baseline.in_blocks(model.baseline, *arrays), budget)
        exact = model.function(*arrays)
        approx = numpy_baseline.in_blocks(model.baseline, *arrays)
        finite = np.isfinite(exact) & (exact != 0)
        with np.errstate(all="ignore"):
            rel = np.abs(approx[finite] - exact[finite]) / np.abs(exact[finite])
        out[shared] = {"ratio": theirs / ours, "baseline_rate": n / theirs,
                       "largest_relative_difference": float(rel.max()) if rel.size else 0.0}
    return out


def thread_scaling(lib, model, total, chunk, thread_counts, runs=3, function=None):
    """Best wall time of `runs` runs for each thread count: `function` (by
    default the module's) called from Python threads, and the model function
    in native threads (the same work without the interpreter: what the
    machine allows), taken in turns so that both see the same machine."""
    function = function or model.function
    arrays = make_sites(total, False)
    sites = site_list(*arrays)
    times = {k: math.inf for k in thread_counts}
    native = {k: math.inf for k in thread_counts}
    for k in thread_counts:
        bounds = np.linspace(0, total, k + 1).astype(int)
        barrier = threading.Barrier(k + 1)

        def work(lo, hi):
            parts = [tuple(a[i:min(i + chunk, hi)] for a in arrays) for i in range(lo, hi, chunk)]
            barrier.wait()
            for part in parts:
                function(*part)
            barrier.wait()

        for _ in range(runs):
            native[k] = min(native[k], getattr(lib, model.native_threads)(sites.ctypes.data, total, chunk, k))
            threads = [threading.Thread(target=work, args=(bounds[i], bounds[i + 1])) for i in range(k)]
            for t in threads:
                t.start()
            barrier.wait()
            start = time.perf_counter()
            barrier.wait()
            times[k] = min(times[k], time.perf_counter() - start)
            for t in threads:
                t.join()
    return times, native


def threaded_seconds(task, total, k, runs):
    """Best wall time of `runs` runs of `total` units of `task(units)` split
    evenly over k Python threads that start together."""
    bounds = np.linspace(0, total, k + 1).astype(int)
    best = math.inf
    for _ in range(runs):
        barrier = threading.Barrier(k + 1)

        def work(units):
            barrier.wait()
            task(units)
            barrier.wait()

        threads = [threading.Thread(target=work, args=(bounds[i + 1] - bounds[i],)) for i in range(k)]
        for t in threads:
            t.start()
        barrier.wait()
        start = time.perf_counter()
        barrier.wait()
        best = min(best, time.perf_counter() - start)
        for t in threads:
            t.join()
    return best


def machine_bound(thread_counts, seconds, result_rows, runs=3):
    """What the machine itself gives k threads, without this package: the
    best wall time of the same total work over k threads for (a) plain NumPy
    exp and log on an array that stays in cache (4,096 values, out= given),
    and (b) getting fresh memory for a result of `result_rows` CB14 rows
    (np.empty) and filling it. Each total is about `seconds` on one thread."""
    x = np.linspace(0.5, 2.0, 4096)

    def in_cache(units):
        out = np.empty_like(x)
        for _ in range(units):
            np.exp(x, out=out)
            np.log(x, out=out)

    def fresh(units):
        for _ in range(units):
            block = np.empty((result_rows, 22))
            block.fill(1.0)

    bound = {}
    for name, task in (("in_cache", in_cache), ("fresh", fresh)):
        once = best_seconds_per_call(lambda: task(1), min(0.2, seconds / 4))  # noqa: B023
        total = max(max(thread_counts), round(seconds / once))
        bound[name] = (total, {k: threaded_seconds(task, total, k, runs) for k in thread_counts})
    return bound


def workers_scaling(lib, model, n, thread_counts, runs=5):
    """Best wall time of `runs` (more than the other thread rows: one call is
    short, and a busy machine's noise falls on it whole) package calls over n sites with workers=k for
    each thread count, and of the same pieces of work in k native threads,
    taken in turns; and the peak resident growth of a call with one worker
    and with the most."""
    arrays = make_sites(n, False)
    sites = site_list(*arrays)
    piece = _pieces.sites_per_piece(model.columns)
    memory = {k: peak_resident_growth(lambda: model.package(*arrays, workers=k)) for k in (1, thread_counts[-1])}
    times = {k: math.inf for k in thread_counts}
    native = {k: math.inf for k in thread_counts}
    for k in thread_counts:
        for _ in range(runs):
            native[k] = min(native[k], getattr(lib, model.native_threads)(sites.ctypes.data, n, piece, k))
            start = time.perf_counter()
            model.package(*arrays, workers=k)
            times[k] = min(times[k], time.perf_counter() - start)
    return times, native, memory


def allocations_per_call(counter, sizes):
    """Heap allocations (malloc, calloc, realloc, memalign) per call, counted
    in a child interpreter with the counter preloaded, each put down to the
    library that made it: the module itself, or another (NumPy making the
    array object)."""
    child = f"""
import ctypes, json, numpy as np
from siteamp import _utils
lib = ctypes.CDLL(None)
lib.allocation_count.restype = ctypes.c_long
lib.allocation_caller.restype = ctypes.c_void_p
lib.allocation_caller.argtypes = [ctypes.c_long]
class Info(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p), ("sname", ctypes.c_char_p),
                ("saddr", ctypes.c_void_p)]
lib.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(Info)]
def per_call(f, calls=200):
    f(); f()
    own = other = 0
    for _ in range(calls):
        before = lib.allocation_count()
        f()
        for k in range(before, lib.allocation_count()):
            info = Info()
            lib.dladdr(lib.allocation_caller(k), ctypes.byref(info))
            if info.fname and b"_utils" in info.fname:
                own += 1
            else:
                other += 1
    return own / calls, other / calls
out = {{}}
for name in ("_campbell_bozorgnia_2014", "_bayless_abrahamson_2018_eas"):
    function = getattr(_utils, name)
    for n in {list(sizes)}:
        a = np.linspace(200.0, 900.0, n)
        try:
            out[f"{{name}} {{n}}"] = per_call(lambda: function(a, a, a))
        except BaseException:
            pass
out["np.empty((1, 22))"] = per_call(lambda: np.empty((1, 22)))
print(json.dumps(out))
"""
    env = dict(os.environ, LD_PRELOAD=str(counter))
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout)


# ---------------------------------------------------------------- report

def si(x, unit=""):
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(x) >= factor:
            return f"{x / factor:.3g} {prefix}{unit}".strip()
    return f"{x:.3g} {unit}".strip()


def duration(seconds):
    for factor, unit in ((1.0, "s"), (1e-3, "ms"), (1e-6, "µs")):
        if seconds >= factor * 0.9995:  # 999.7 ms reads 1 s, not 1e+03 ms
            return f"{seconds / factor:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


# Goals that depend on the math path: model / libm floor, and module / NumPy
# baseline with per-site and with shared vs30_sim.
FLOOR_GOAL = {"avx512": 0.5, "avx2": 0.7, "scalar": 1.2}
NUMPY_GOALS = {"avx512": (2.5, 3.5), "avx2": (2.0, 3.0), "scalar": (2.0, 3.0)}


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^4 and short timings")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: only shows that every part runs")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="most threads (default: cores)")
    args = parser.parse_args()

    quick = args.quick or args.smoke
    # large_call: CB14 sites of a large call from each thread; workers_n: CB14
    # sites of the one call split over workers= (BA18: as many bytes of factors).
    if args.smoke:
        sizes, budget, large_budget, numpy_n, thread_seconds = [1, 100], 0.005, 0.01, 100, 0.01
        large_call, workers_n = 100, 1000
    elif args.quick:
        sizes, budget, large_budget, numpy_n, thread_seconds = [1, 100, 10**4], 0.05, 0.3, 10**3, 0.15
        large_call, workers_n = 10**4, 10**5
    else:
        sizes, budget, large_budget, numpy_n, thread_seconds = [1, 100, 10**4, 10**6], 0.3, 2.0, 10**4, 1.5
        large_call, workers_n = 10**5, 10**6
    thread_limit = min(args.threads, 2) if args.smoke else args.threads

    lib, counter = build_native()
    found = models(lib)
    results = {}
    counts = sorted({1, *[2**k for k in range(1, 8) if 2**k < thread_limit], thread_limit})
    for model in found:
        r = results[model.name] = {}
        r["rates"], largest, r["memory"] = throughput(model, sizes, budget, large_budget)
        r["floor"] = {shared: floor(lib, model, largest[shared]) for shared in (True, False)}
        r["fresh"] = fresh_memory(model, sizes[-1], large_budget / 2)
        r["overhead"] = overhead(lib, model, budget)
        r["numpy"] = against_numpy(model, numpy_n, budget)
        per_thread_seconds = 1.0 / r["rates"][sizes[-1], False]
        total = max(4, int(thread_seconds / per_thread_seconds))
        chunk = max(1, min(total // 64, 4096))
        r["threads"] = (total, chunk, *thread_scaling(lib, model, total, chunk, counts))
        same_bytes = 22 / model.columns
        large = max(1, round(large_call * same_bytes))
        large_total = large * max(counts[-1], round(thread_seconds / (large * per_thread_seconds)))
        r["large_threads"] = (large_total, large,
                              *thread_scaling(lib, model, large_total, large, counts, function=model.package))
        n_workers = max(1, round(workers_n * same_bytes))
        *r["workers"], r["package_memory"] = (n_workers, _pieces.sites_per_piece(model.columns),
                                              *workers_scaling(lib, model, n_workers, counts))
    # The machine's own bound, measured after the models' thread rows (the
    # same machine state as near as one run allows).
    bound = machine_bound(counts, thread_seconds, large_call)
    allocations = allocations_per_call(counter, (0, 1, 1000))

    report(found, results, sizes, numpy_n, allocations, bound, "smoke" if args.smoke else "quick" if quick else "")

    import amplify_bench  # records through the FFT: a table of its own
    amplify_bench.main(["--smoke"] if args.smoke else ["--quick"] if args.quick else [])
    import fft_bench  # amplify with each FFT library against NumPy's FFT alone
    fft_bench.main(["--smoke"] if args.smoke else ["--quick"] if args.quick else [])
    import spectra_bench  # response spectra: a table of its own
    spectra_bench.main(["--smoke"] if args.smoke else ["--quick"] if args.quick else [])
    import peer_bench  # the new spectral models against OpenQuake's site-term functions
    peer_bench.main(["--smoke"] if args.smoke else [])

    import physics_bench  # what the filters reach on realistic records
    physics_bench.main(["--smoke"] if args.smoke or args.quick else [])


def large_call_rows(results, names):
    """CB14 sites of each large call (section 4): the rows of the fresh
    result in the machine bound."""
    return f"{results[names[0]]['large_threads'][1]:,}"


def report(found, results, sizes, numpy_n, allocations, bound, mode):
    names = [m.name for m in found]
    rows = []
    path, reason, _ = _math.decision()

    def row(label, *cells, goal=""):
        rows.append((label, *cells, goal))

    def section(title):
        rows.append((f"**{title}**", *([""] * len(names)), ""))

    big = sizes[-1]
    big_label = f"10^{round(math.log10(big))}"
    section("1. Throughput, sites/s (one thread)")
    for n in sizes:
        for shared in (True, False):
            row(f"n = {n:,}, {'shared' if shared else 'per-site'} vs30_sim",
                *[si(results[m]["rates"][n, shared]) for m in names])
    ratios = {m: results[m]["rates"][big, True] / results[m]["rates"][big, False] for m in names}
    row(f"shared / per-site vs30_sim at n = {big_label}",
        *[f"{ratios[m]:.2f}x, {verdict(ratios[m] >= 1.3)}" for m in names], goal=">= 1.3x")
    row("one-site call", *[duration(results[m]["overhead"][0]) for m in names])
    row("native model function on that site", *[duration(results[m]["overhead"][1]) for m in names])
    row("np.empty((1, 22)) beside it", *[duration(results[m]["overhead"][2]) for m in names])
    over = {m: (results[m]["overhead"][0] - results[m]["overhead"][1]) / results[m]["overhead"][2] for m in names}
    row("per-call overhead (call - native) / np.empty",
        *[f"{duration(results[m]['overhead'][0] - results[m]['overhead'][1])} = {over[m]:.2f}x, "
          f"{verdict(over[m] <= 3)}" for m in names], goal="<= 3x")

    section(f"2. libm floor at n = {big_label}")
    for shared in (True, False):
        case = "shared" if shared else "per-site"
        row(f"log / pow / exp calls per site, {case}",
            *[" / ".join(f"{c:.1f}" for c in results[m]["floor"][shared]["calls"]) for m in names])
        row(f"floor per site, {case}", *[duration(results[m]["floor"][shared]["seconds_per_site"]) for m in names])
        ratio = {m: (1.0 / results[m]["rates"][big, shared]) / results[m]["floor"][shared]["seconds_per_site"]
                 for m in names}
        floor_goal = FLOOR_GOAL[path]
        row(f"model / floor, {case}", *[f"{ratio[m]:.2f}x, {verdict(ratio[m] <= floor_goal)}" for m in names],
            goal=f"<= {floor_goal:g}x")
        row(f"vector floor per site, {case}",
            *[duration(results[m]["floor"][shared]["vector_seconds_per_site"]) for m in names])
        vector_ratio = {m: (1.0 / results[m]["rates"][big, shared])
                        / results[m]["floor"][shared]["vector_seconds_per_site"] for m in names}
        row(f"model / vector floor, {case}", *[f"{vector_ratio[m]:.2f}x" for m in names])
    row("fresh result memory per site (np.empty + fill), not in the floor",
        *[duration(results[m]["fresh"]) for m in names])
    row(f"floor rows rebuilt from the recorded calls (first {results[names[0]]['floor'][True]['checked']:,} "
        "sites), bits differing",
        *[str(results[m]["floor"][True]["mismatches"] + results[m]["floor"][False]["mismatches"]) for m in names],
        goal="0")

    section(f"3. NumPy baseline at n = {numpy_n:,} (one thread, blocks of 4096 sites)")
    for shared, goal in zip((False, True), NUMPY_GOALS[path]):
        case = "shared" if shared else "per-site"
        row(f"baseline sites/s, {case} vs30_sim", *[si(results[m]["numpy"][shared]["baseline_rate"]) for m in names])
        row(f"module / baseline, {case}",
            *[f"{results[m]['numpy'][shared]['ratio']:.1f}x, {verdict(results[m]['numpy'][shared]['ratio'] >= goal)}"
              for m in names], goal=f">= {goal:g}x")
    row("baseline's largest relative difference",
        *[f"{max(results[m]['numpy'][s]['largest_relative_difference'] for s in (True, False)):.2g}"
          for m in names])

    section("4. Thread scaling (per-site vs30_sim, same total work)")
    counts = sorted(results[names[0]]["threads"][2])
    # The goal holds up to 8 threads, or every thread there is on a smaller machine.
    goal_counts = [k for k in counts if k <= 8]

    def efficiency(times, k):
        return times[1] / times[k] / k

    # The machine's own bound: what the same total work of plain NumPy gets
    # from k threads, in cache and with fresh memory.
    bound_eff = {name: {k: efficiency(times, k) for k in counts} for name, (_, times) in bound.items()}
    row(f"machine bound: units of work (NumPy exp + log of 4,096 in cache / a fresh {large_call_rows(results, names)}"
        f"-row CB14 result got and filled)", f"{bound['in_cache'][0]:,} / {bound['fresh'][0]:,}",
        *([""] * (len(names) - 1)))
    for k in counts:
        row(f"machine bound, {k} thread{'s' if k > 1 else ''}: efficiency in cache / fresh memory",
            f"{bound_eff['in_cache'][k]:.2f} / {bound_eff['fresh'][k]:.2f}", *([""] * (len(names) - 1)))
    groups = (("threads", "small calls", "module calls from k threads"),
              ("large_threads", "large calls", "package calls from k threads"),
              ("workers", "workers=k", "one package call; sites per piece"))
    for key, title, what in groups:
        row(f"{title}: total sites / {what}",
            *[f"{results[m][key][0]:,} / {results[m][key][1]:,}" for m in names])
        for k in counts:
            cells = []
            for m in names:
                times, native = results[m][key][2], results[m][key][3]
                speedup = times[1] / times[k]
                cells.append(f"{duration(times[k])}, {speedup:.2f}x, eff {speedup / k:.2f} "
                             f"(native {native[1] / native[k] / k:.2f})")
            row(f"{title}, {k} thread{'s' if k > 1 else ''}: time, speedup, efficiency (native threads)", *cells)
        worst = {m: min(efficiency(results[m][key][2], k) for k in goal_counts) for m in names}
        worst_native = {m: min(efficiency(results[m][key][3], k) for k in goal_counts) for m in names}
        row(f"{title}: lowest efficiency up to {goal_counts[-1]} threads (native threads)",
            *[f"{worst[m]:.2f} ({worst_native[m]:.2f}), {verdict(worst[m] >= 0.8)}" for m in names], goal=">= 0.8")
        # Small calls are bound by computing in cache; large ones also get
        # and fill their fresh result, so their bound is the lower of the two.
        names_of_bound = ("in_cache",) if key == "threads" else ("in_cache", "fresh")
        # One thread is the bound itself (1.00 by definition): the ratio is taken over more.
        to_bound = {m: min(efficiency(results[m][key][2], k) / min(bound_eff[b][k] for b in names_of_bound)
                           for k in goal_counts if k > 1 or len(goal_counts) == 1) for m in names}
        row(f"{title}: lowest efficiency / the machine bound's at the same k, up to {goal_counts[-1]} threads "
            f"({' and '.join(names_of_bound).replace('_', ' ')})",
            *[f"{to_bound[m]:.2f}, {verdict(to_bound[m] >= 0.95)}" for m in names], goal=">= 0.95")
        large_over_small = {m: min(efficiency(results[m][key][2], k) for k in goal_counts) /
                            min(efficiency(results[m]["threads"][2], k) for k in goal_counts)
                            for m in names}
        if key != "threads":
            row(f"{title}: lowest efficiency / that of small calls",
                *[f"{large_over_small[m]:.2f}x, {verdict(large_over_small[m] >= 0.95)}" for m in names],
                goal=">= 0.95x")

    section(f"5. Memory (n = {big_label}, per-site vs30_sim)")
    for m, model in zip(names, found):
        n, grown = results[m]["memory"]
        results[m]["expected_bytes"] = model.columns * 8 + 24
    row("peak resident growth per site", *[
        ("n/a" if results[m]["memory"][1] is None else f"{results[m]['memory'][1] / results[m]['memory'][0]:.1f} B")
        for m in names])
    row("result row + site record", *[f"{results[m]['expected_bytes']} B" for m in names])
    row("peak / (result + site list)", *[
        ("n/a" if results[m]["memory"][1] is None else
         f"{results[m]['memory'][1] / results[m]['memory'][0] / results[m]['expected_bytes']:.3f}")
        for m in names], goal="1")
    most = max(results[names[0]]["package_memory"])
    row(f"package call of {results[names[0]]['workers'][0]:,} / {results[names[-1]]['workers'][0]:,} sites: "
        f"peak growth per site, workers=1 / {most}", *[
            " / ".join("n/a" if grown is None else f"{grown / results[m]['workers'][0]:.1f} B"
                       for grown in results[m]["package_memory"].values()) for m in names])
    row("result row + the package's float64 inputs", *[f"{model.columns * 8 + 24} B" for model in found])
    func = {"CB14": "_campbell_bozorgnia_2014", "BA18": "_bayless_abrahamson_2018_eas"}
    def allocation_cell(key):
        own, other = allocations.get(key, (math.nan, math.nan))
        return f"{own:g} + {other:g}"

    for n in (0, 1, 1000):
        row(f"heap allocations per call, n = {n:,}: the module's + NumPy's",
            *[allocation_cell(f"{func[m]} {n}") for m in names], goal="2 + 1 (site list, result)" if n == 1 else "")
    row("heap allocations of np.empty((1, 22)), all NumPy's",
        f"{sum(allocations.get('np.empty((1, 22))', (math.nan, math.nan))):g}", *([""] * (len(names) - 1)))

    cpu = cpu_name()
    gil = interpreter_build()
    print(f"siteamp benchmark{f' ({mode})' if mode else ''}: {cpu}, {os.cpu_count()} cores; "
          f"Python {platform.python_version()} {gil}; NumPy {np.__version__}; {platform.libc_ver()[0]} "
          f"{platform.libc_ver()[1]}")
    print(f"Math path: {path} ({reason})")
    print("Sites: Vs30 log-uniform 150-1500 m/s, PGA log-uniform 0.01-2 g, vs30_sim 500 m/s (shared) or "
          "uniform 300-1100 m/s (per site).")
    print_table(("measure", *names, "goal"), rows)


if __name__ == "__main__":
    main()
