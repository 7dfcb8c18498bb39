"""The benchmark of `siteamp.amplify`: records per second, every figure a ratio
against a baseline measured in this run on this machine.

1. One thread: records/s for 16,384-sample records at 0.01 s (BA18 and CB14,
   each record its own Vs30 and its own PGA), against the plain NumPy script
   a user would write: per record rfft, np.interp of the log factors in log
   frequency, exp, irfft (the factors of all records from one siteamp call,
   the log frequencies of the bins computed once). Both FFT libraries of
   amplify: numpy.fft (its default), and scipy.fft where installed; all with
   the scripts' filter (held below the band, zero phase), and beside them
   amplify's default filter (the taper and the minimum phase).
2. Threads: 2,048 records (one call, 256 MiB of them) on 1, 2, 4, 8, ...
   threads (`workers=`), and a call of a quarter of them on 8; the
   speedup and the efficiency (speedup / threads), and the bits of every
   worker count against one thread. Beside them the efficiency of NumPy's
   FFT alone on the same batches and threads: the bound that the machine
   and the FFT library set.
3. Memory of the command streaming records: peak resident memory of
   `siteamp amplify` for a file of R records and for one of 4R records.

The contenders are timed in turns, and the best of several turns is kept,
so that a busy machine slows all of them alike.

    python benchmarks/amplify_bench.py            about a minute
    python benchmarks/amplify_bench.py --quick    fewer records, fewer turns
    python benchmarks/amplify_bench.py --smoke    tiny: only shows that every part runs
"""
import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import math
import platform
import subprocess
import sys
import sysconfig
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import siteamp
from siteamp.records import amplify as _amplify
from siteamp.core import threads as _threads

from markdown_table import print_table

DT = 0.01
# The filter the NumPy scripts state; amplify's default tapers the factor below 0.1 Hz and adds
# the minimum phase (see physics_bench.py for what that reaches).
SCRIPTS_FILTER = {"low": "hold", "phase": "zero", "match": False}  # CB14's too: the scripts are the plain filter


def make_records(count, samples, seed=20261218):
    """Band-limited noise records (g) under a rise-and-decay envelope, PGA 0.05-0.6 g;
    Vs30 log-uniform 150-1500 m/s."""
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal((count, samples))
    # A short moving average: most energy below 10 Hz, as in a simulated record.
    kernel = np.ones(5) / 5
    noise = np.apply_along_axis(lambda row: np.convolve(row, kernel, mode="same"), 1, noise)
    t = np.arange(samples) * DT
    duration = samples * DT
    envelope = (t / (0.2 * duration)) ** 2 * np.exp(-t / (0.1 * duration))
    acc = noise * envelope
    acc *= (rng.uniform(0.05, 0.6, count) / np.abs(acc).max(axis=1))[:, None]
    vs30 = np.exp(rng.uniform(math.log(150.0), math.log(1500.0), count))
    return acc, vs30


def plain_script(acc, dt, vs30, vs30_sim, model):
    """What a user writes first: record by record, the site's factors, rfft, np.interp of the log
    factors in log frequency, exp, irfft. The same FFT length as siteamp."""
    samples = acc.shape[-1]
    n_fft = _amplify.fft_length(samples, dt)
    out = np.empty(acc.shape)
    for row in range(acc.shape[0]):
        record = acc[row]
        sites = siteamp.amplification(model, vs30[row], vs30_sim, np.abs(record).max(), check="off")
        model_frequencies = sites.spectral_frequencies
        frequencies = np.fft.rfftfreq(n_fft, dt)
        log_bins = np.log(np.clip(frequencies, model_frequencies[0], model_frequencies[-1]))
        factors = np.exp(np.interp(log_bins, np.log(model_frequencies), np.log(sites.spectral_factors[0])))
        out[row] = np.fft.irfft(np.fft.rfft(record, n_fft) * factors, n_fft)[:samples]
    return out


def tuned_script(acc, dt, vs30, vs30_sim, model):
    """The same, with all that does not change from record to record taken out of the loop:
    one siteamp call for the factors of all records, the log frequencies of the bins once."""
    samples = acc.shape[-1]
    n_fft = _amplify.fft_length(samples, dt)
    frequencies = np.fft.rfftfreq(n_fft, dt)
    pga = np.abs(acc).max(axis=-1)
    sites = siteamp.amplification(model, vs30, vs30_sim, pga, check="off")
    model_frequencies = sites.spectral_frequencies
    log_model = np.log(model_frequencies)
    log_bins = np.log(np.clip(frequencies, model_frequencies[0], model_frequencies[-1]))
    log_factors = np.log(sites.spectral_factors)
    out = np.empty(acc.shape)
    for row in range(acc.shape[0]):
        spectrum = np.fft.rfft(acc[row], n_fft)
        factors = np.exp(np.interp(log_bins, log_model, log_factors[row]))
        out[row] = np.fft.irfft(spectrum * factors, n_fft)[:samples]
    return out


def best_in_turns(contenders, turns):
    """The best time of each named call, the calls timed in turns."""
    best = {name: math.inf for name in contenders}
    for _ in range(turns):
        for name, call in contenders.items():
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def one_thread(acc, vs30, turns):
    libraries = ["numpy"]
    try:
        import scipy.fft  # noqa: F401
        libraries.append("scipy")
    except ImportError:
        pass
    rows = {}
    for model in ("ba18", "cb14"):
        contenders = {
            "plain script": lambda model=model: plain_script(acc, DT, vs30, 760.0, model),
            "tuned script": lambda model=model: tuned_script(acc, DT, vs30, 760.0, model),
        }
        # The scripts' filter: the factors held below the band, zero phase.
        for library in libraries:
            contenders[library] = lambda model=model, library=library: siteamp.amplify(
                acc, DT, vs30, 760.0, model=model, fft=library, check="off", **SCRIPTS_FILTER
            )
        # The default filter (taper, minimum phase), not matched: CB14's matching has a benchmark of its own.
        contenders["default filter"] = lambda model=model: siteamp.amplify(acc, DT, vs30, 760.0, model=model, check="off",
                                                                           match=False)
        seconds = best_in_turns(contenders, turns)
        reference = plain_script(acc, DT, vs30, 760.0, model)
        ours = siteamp.amplify(acc, DT, vs30, 760.0, model=model, check="off", **SCRIPTS_FILTER)
        difference = float(np.max(np.abs(ours - reference)) / np.max(np.abs(reference)))
        rows[model] = (seconds, difference)
    return rows, libraries


def on_threads(call, acc, vs30, k):
    """`call` on k threads at once, each on its own contiguous share of the records."""
    bounds = np.linspace(0, acc.shape[0], k + 1).astype(int)
    with ThreadPoolExecutor(k) as pool:
        list(pool.map(lambda i: call(acc[bounds[i]:bounds[i + 1]], DT, vs30[bounds[i]:bounds[i + 1]], 760.0, "ba18"),
                      range(k)))


def fft_alone(acc, k):
    """NumPy's rfft and irfft of amplify's batches on k of the package's threads, and nothing
    else: how far the FFT library itself scales on this machine, the bound of amplify's scaling."""
    samples = acc.shape[-1]
    n_fft = _amplify.fft_length(samples, DT)
    rows = max(1, min(acc.shape[0], _amplify.BATCH_BYTES // (40 * n_fft)))  # as amplify batches them

    def memory():
        padded = np.zeros((rows, n_fft))
        padded[:, :samples] = acc[:rows]
        return padded, np.empty((rows, n_fft // 2 + 1), dtype=np.complex128), np.empty((rows, n_fft))

    def transform(start, work):
        padded, spectrum, inverse = work
        np.fft.rfft(padded, axis=-1, out=spectrum)
        np.fft.irfft(spectrum, n_fft, axis=-1, out=inverse)

    _threads.for_each(range(0, acc.shape[0], rows), transform, k, memory)


def threads(acc, vs30, counts, turns):
    contenders = {("amplify", k): (lambda k=k: siteamp.amplify(acc, DT, vs30, 760.0, workers=k, check="off")) for k in counts}
    # What a user gets by sharing the tuned script's records out to k threads of their own.
    contenders.update({("script", k): (lambda k=k: on_threads(tuned_script, acc, vs30, k)) for k in counts})
    contenders.update({("fft", k): (lambda k=k: fft_alone(acc, k)) for k in counts})
    # A short call: a quarter of the records, on one thread and on the most threads up to 8.
    short, short_vs30 = acc[: acc.shape[0] // 4], vs30[: acc.shape[0] // 4]
    for k in (1, max(k for k in counts if k <= 8)):
        contenders["short", k] = lambda k=k: siteamp.amplify(short, DT, short_vs30, 760.0, workers=k, check="off")
    seconds = best_in_turns(contenders, turns)
    reference = siteamp.amplify(acc, DT, vs30, 760.0, workers=1, check="off").view(np.uint64)
    differing = sum(
        int(np.count_nonzero(siteamp.amplify(acc, DT, vs30, 760.0, workers=k, check="off").view(np.uint64) != reference))
        for k in counts if k > 1
    )
    return seconds, differing


def peak_memory_of_command(records, samples, chunk):
    """Peak resident memory (bytes) of `siteamp amplify` streaming a .npz of `records` records."""
    with tempfile.TemporaryDirectory(prefix="siteamp-amplify-bench-") as tmp:
        folder = Path(tmp)
        names = [f"S{k:06d}" for k in range(records)]
        table = folder / "stations.csv"
        table.write_text("station,vs30\n" + "".join(f"{name},{300 + k % 700}\n" for k, name in enumerate(names)))
        rng = np.random.default_rng(1)
        source = folder / "records.npz"
        np.savez(source, acc=rng.standard_normal((records, samples)) * 0.01, dt=DT, stations=np.array(names))
        # The high-water mark of the process's own memory (getrusage's would count the parent's
        # memory where the child was started by vfork).
        code = (
            "import sys\n"
            "from siteamp.commands import main\n"
            "status = main(sys.argv[1:])\n"
            "hwm = next(l for l in open('/proc/self/status') if l.startswith('VmHWM:'))\n"
            "print(int(hwm.split()[1]) * 1024)\n"
            "sys.exit(status)\n"
        )
        done = subprocess.run(
            [sys.executable, "-c", code, "amplify", str(source), "--stations", str(table), "--vs30-sim", "760",
             "--output", str(folder / "out.npz"), "--chunk-size", str(chunk), "--quiet"],
            capture_output=True, text=True,
        )
        if done.returncode != 0:
            return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
        return int(done.stdout.strip().splitlines()[-1]), None


def station_level(acc, vs30, turns):
    """Stations of two horizontals: amplify with one level a station (the RotD50 of the pair) beside
    each record's own peak, both on one thread; and the level alone."""
    from siteamp.records import station_level as _level

    pairs = acc[: acc.shape[0] // 2 * 2].reshape(-1, 2, acc.shape[-1])
    sites = vs30[: pairs.shape[0]]
    contenders = {
        "station": lambda: siteamp.amplify(pairs, DT, sites, 760.0, check="off"),
        "record": lambda: siteamp.amplify(pairs, DT, sites, 760.0, pga="record", check="off"),
        "level": lambda: [_level.rotd50_peak(pair[0], pair[1]) for pair in pairs],
    }
    return best_in_turns(contenders, turns), pairs.shape[0]


def rate(count, seconds):
    return f"{count / seconds:,.0f}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args(argv)

    if args.smoke:
        count, samples, turns, thread_records, memory_records = 4, 1024, 1, 8, 16
    elif args.quick:
        count, samples, turns, thread_records, memory_records = 32, 16384, 3, 512, 64
    else:
        count, samples, turns, thread_records, memory_records = 64, 16384, 5, 2048, 256
    limit = min(args.threads, 2) if args.smoke else args.threads
    counts = sorted({1, *[2**k for k in range(1, 5) if 2**k < limit], limit})

    acc, vs30 = make_records(count, samples)
    single, libraries = one_thread(acc, vs30, turns)
    many, many_vs30 = make_records(thread_records, samples, seed=7)
    scaling, differing = threads(many, many_vs30, counts, turns)
    levels, level_stations = station_level(acc, vs30, turns)
    small_memory, memory_error = peak_memory_of_command(memory_records, samples, 16)
    large_memory, _ = (None, None) if memory_error else peak_memory_of_command(4 * memory_records, samples, 16)

    rows = []

    def row(label, value, goal=""):
        rows.append((label, value, goal))

    row(f"**1. One thread: {count} records of {samples:,} samples, n_fft {_amplify.fft_length(samples, DT):,}**",
        "", "")
    for model, (seconds, difference) in single.items():
        plain, tuned = seconds["plain script"], seconds["tuned script"]
        row(f"{model.upper()}: plain script / tuned script, records/s", f"{rate(count, plain)} / {rate(count, tuned)}")
        for library in libraries:
            ratio, tuned_ratio = plain / seconds[library], tuned / seconds[library]
            default = " (default)" if library == libraries[0] else ""
            row(f"{model.upper()}: amplify with {library}.fft{default}, records/s; / plain script; / tuned script",
                f"{rate(count, seconds[library])}; {ratio:.2f}x, {'met' if ratio >= 1.5 else 'NOT MET'}; "
                f"{tuned_ratio:.2f}x", ">= 1.5x" if default else "")
        row(f"{model.upper()}: largest difference from the plain script / peak", f"{difference:.2g}")
        held = seconds[libraries[0]]
        row(f"{model.upper()}: amplify's default filter (taper, minimum phase), records/s; time / the held "
            "zero-phase filter's", f"{rate(count, seconds['default filter'])}; {seconds['default filter'] / held:.2f}x")
    row(f"**2. Threads: {thread_records} records of {samples:,} samples (BA18)**", "", "")
    for k in counts:
        ours = scaling["amplify", 1] / scaling["amplify", k]
        script = scaling["script", 1] / scaling["script", k]
        fft = scaling["fft", 1] / scaling["fft", k]
        goal = ">= 0.8" if k == 8 or (k == counts[-1] and 8 not in counts) else ""
        verdict = f", {'met' if ours / k >= 0.8 else 'NOT MET'}" if goal else ""
        row(f"{k} thread{'s' if k > 1 else ''}: records/s, speedup, efficiency{verdict and ''} "
            "(the tuned script on as many threads; NumPy's FFT alone on the same batches)",
            f"{rate(thread_records, scaling['amplify', k])}, {ours:.2f}x, {ours / k:.2f}{verdict} "
            f"({script / k:.2f}; {fft / k:.2f})", goal)
    widest = max(k for k in counts if k <= 8)
    short = scaling["short", 1] / scaling["short", widest] / widest
    row(f"a call of a quarter of the records ({thread_records // 4}), {widest} threads: efficiency "
        "(a short call pays for waking threads that were idle)", f"{short:.2f}")
    row("samples differing from one thread, all worker counts", str(differing), "0")
    row(f"**3. Command memory, streaming chunks of 16 records of {samples:,} samples**", "", "")
    if memory_error:
        row("siteamp amplify", f"not measured: {memory_error}")
    else:
        row(f"peak resident memory, {memory_records} / {4 * memory_records} records",
            f"{small_memory / 2**20:.0f} MiB / {large_memory / 2**20:.0f} MiB")
        growth = large_memory / small_memory
        row("ratio (4x the records)", f"{growth:.2f}, {'met' if growth <= 1.1 else 'NOT MET'}", "<= 1.1")

    row(f"**4. One level a station: {level_stations} stations x 2 horizontals of {samples:,} samples (BA18)**", "", "")
    row("amplify, one level a station (default) / each record's own peak (pga='record'), time",
        f"{levels['station'] / levels['record']:.2f}x")
    row("the RotD50 levels alone / amplify with pga='record', time", f"{levels['level'] / levels['record']:.3f}x")

    mode = " (smoke)" if args.smoke else " (quick)" if args.quick else ""
    gil = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with GIL"
    print(f"\nsiteamp.amplify benchmark{mode}: {os.cpu_count()} cores; Python {platform.python_version()} {gil}; "
          f"NumPy {np.__version__}")
    print_table(("measure", "value", "goal"), rows)


if __name__ == "__main__":
    main()
