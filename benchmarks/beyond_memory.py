"""The command and Dask beyond memory, measured: every figure from this run on this machine.

1. The streaming command (--chunk-size 100000, CB14, .npy): peak resident
   memory and time for 10^5, 10^6 and 10^7 stations, beside the command
   without --chunk-size (all in memory) on the same tables.
2. CSV text: numbers a second of the native writer on one thread, against
   Python's repr on the same numbers (the text must be the same).
3. CSV against .npy: BA18, 50,000 stations, in memory and streamed
   (--chunk-size 10000), one worker and eight: time and peak memory.
4. Dask: CB14 factors of 10^7 sites in blocks of 10^6 summed per column,
   on the threaded scheduler and on `dask.distributed` workers in two and
   four processes on loopback, beside one in-memory call and in-memory
   calls with workers=.

    python benchmarks/beyond_memory.py            the full run (about five minutes)
    python benchmarks/beyond_memory.py --quick    ten times fewer sites
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import siteamp

# Runs a command and prints its peak resident memory. A child's peak counts the memory of the process
# it was started from up to its exec, so commands are started from this small fresh process.
MEASURE = """
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(done.returncode)
"""


def write_table(path: Path, n: int) -> None:
    with path.open("w") as stream:
        for start in range(0, n, 10_000):
            stream.write("".join(f"STATION{k:08d} {150 + k % 1351}\n" for k in range(start, min(n, start + 10_000))))


def command(*argv: str) -> tuple[float, float]:
    """Peak resident memory (MiB) and wall time (s) of the siteamp command with argv."""
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", MEASURE, sys.executable, "-m", "siteamp", *argv],
                          capture_output=True, text=True, check=True)
    return int(done.stdout) / 1024, time.perf_counter() - started


def row(*cells: object) -> None:
    print("| " + " | ".join(f"{cell}" for cell in cells) + " |")


def streaming(folder: Path, sizes: list[int]) -> None:
    print("\n**1. Streaming command: CB14, .npy, --chunk-size 100000, one worker**\n")
    row("stations", "streamed: peak", "time", "in memory: peak", "time", "streamed / in memory")
    row("---:", "---:", "---:", "---:", "---:", "---:")
    previous = None
    for n in sizes:
        table = folder / f"{n}.txt"
        write_table(table, n)
        peak, seconds = command(str(table), "--vs30-sim", "760", "--pga", "0.1", "--chunk-size", "100000",
                                "-o", str(folder / "streamed.npy"), "-q")
        if n <= 10**6:
            whole_peak, whole_seconds = command(str(table), "--vs30-sim", "760", "--pga", "0.1",
                                                "-o", str(folder / "whole.npy"), "-q")
            same = (folder / "streamed.npy").read_bytes() == (folder / "whole.npy").read_bytes()
            assert same, "the streamed .npy differs from the in-memory one"
            whole = [f"{whole_peak:.1f} MiB", f"{whole_seconds:.2f} s", f"{peak / whole_peak:.2f}x memory"]
        else:
            whole = ["", "", ""]
        row(f"{n:,}", f"{peak:.1f} MiB", f"{seconds:.2f} s", *whole)
        if previous is not None:
            grown = (peak - previous[1]) * 2**20 / (n - previous[0])
            print(f"|  | grew {grown:.1f} bytes a station since {previous[0]:,} |  |  |  |  |")
        previous = (n, peak)
        table.unlink()
    print(f"\nOne chunk's factors: {100_000 * 22 * 8 / 2**20:.1f} MiB.")


def text_speed(numbers: int) -> None:
    from siteamp import _text

    print(f"\n**2. CSV text on one thread: {numbers:,} numbers like BA18's factors**\n")
    rng = np.random.default_rng(1)
    rows = numbers // 301
    factors = rng.uniform(0.2, 4.0, (rows, 301))
    prefixes = [b"STATION%07d" % k for k in range(rows)]
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        for start in range(0, rows, 870):  # the parts the command makes: 2^18 numbers each
            text = _text.csv_rows(prefixes[start:start + 870], factors[start:start + 870])
        best = min(best, time.perf_counter() - started)
    sample = factors[:2000]
    started = time.perf_counter()
    python_text = "".join(
        name.decode() + "".join("," + repr(value) for value in values) + "\n"
        for name, values in zip(prefixes, sample.tolist())
    )
    python_seconds = (time.perf_counter() - started) * rows / sample.shape[0]
    assert _text.csv_rows(prefixes[:2000], sample).decode() == python_text, "the text differs from repr's"
    del text
    row("writer", "numbers a second", "against repr")
    row("---", "---:", "---:")
    row("siteamp._text", f"{numbers / best / 1e6:.1f} million", f"{python_seconds / best:.1f}x")
    row("repr and str.join", f"{numbers / python_seconds / 1e6:.1f} million", "1.0x")


def csv_against_npy(folder: Path, n: int) -> None:
    print(f"\n**3. CSV against .npy: BA18, {n:,} stations**\n")
    table = folder / "ba18.txt"
    write_table(table, n)
    row("run", "workers", ".npy: time", "peak", "CSV: time", "peak", "CSV / .npy")
    row("---", "---:", "---:", "---:", "---:", "---:", "---:")
    texts = []
    for streamed in ([], ["--chunk-size", "10000"]):
        for workers in (1, 8):
            times = {}
            for form in ("npy", "csv"):
                best = (float("inf"), 0.0)
                for _ in range(2):
                    peak, seconds = command(str(table), "-m", "ba18", "--vs30-sim", "760", "--pga", "0.1",
                                            "-o", str(folder / f"out.{form}"), "-q", "--workers", str(workers),
                                            *streamed)
                    best = min(best, (seconds, peak))
                times[form] = best
            texts.append((folder / "out.csv").read_bytes())
            row("streamed, --chunk-size 10000" if streamed else "in memory", workers,
                f"{times['npy'][0]:.2f} s", f"{times['npy'][1]:.0f} MiB",
                f"{times['csv'][0]:.2f} s", f"{times['csv'][1]:.0f} MiB",
                f"{times['csv'][0] / times['npy'][0]:.2f}x")
    assert all(text == texts[0] for text in texts), "CSV differs between runs"
    print(f"\nOne chunk of 10,000 stations holds {10_000 * 301 * 8 / 2**20:.0f} MiB of factors; "
          f"all {n:,} stations {n * 301 * 8 / 2**20:.0f} MiB.")
    table.unlink()


def dask_runs(n: int, block: int) -> None:
    import dask.array as da
    import distributed

    import siteamp.dask

    print(f"\n**4. Dask: CB14, {n:,} sites in blocks of {block:,}, factors summed per column**\n")
    vs30 = np.random.default_rng(0).uniform(150, 1500, n)
    pga = 0.2
    lazy = siteamp.dask.campbell_bozorgnia_2014(da.from_array(vs30, chunks=block), 760, pga)
    reference = siteamp.campbell_bozorgnia_2014(vs30[:block], 760, pga).factors
    row("how", "time", "against one in-memory call")
    row("---", "---:", "---:")

    def timed(run: "Callable[[], object]") -> float:
        """Best of two runs."""
        best = float("inf")
        for _ in range(2):
            started = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - started)
        return best

    baseline = timed(lambda: siteamp.campbell_bozorgnia_2014(vs30, 760, pga).factors.sum(axis=0))
    row("in memory, one call", f"{baseline:.2f} s", "1.00x")
    cores = os.cpu_count() or 1
    for workers in sorted({4, cores}):
        seconds = timed(lambda: siteamp.campbell_bozorgnia_2014(vs30, 760, pga, workers=workers).factors.sum(axis=0))
        row(f"in memory, workers={workers}", f"{seconds:.2f} s", f"{baseline / seconds:.2f}x")
    for threads in sorted({4, cores}):
        seconds = timed(lambda: lazy.sum(axis=0).compute(scheduler="threads", num_workers=threads))
        row(f"Dask threaded scheduler, {threads} threads", f"{seconds:.2f} s", f"{baseline / seconds:.2f}x")
    assert (lazy[:block].compute(scheduler="threads").view(np.uint64) == reference.view(np.uint64)).all()
    for processes, threads in ((2, 2), (4, 2)):
        with (
            distributed.LocalCluster(n_workers=processes, threads_per_worker=threads, processes=True,
                                     host="127.0.0.1", dashboard_address=None, silence_logs=40) as cluster,
            distributed.Client(cluster) as client,
        ):
            scattered = siteamp.dask.campbell_bozorgnia_2014(
                da.random.default_rng(0).uniform(150, 1500, n, chunks=block), 760, pga)
            seconds = timed(lambda: client.compute(scattered.sum(axis=0)).result())
            row(f"dask.distributed, {processes} processes x {threads} threads", f"{seconds:.2f} s",
                f"{baseline / seconds:.2f}x")
            first = client.compute(lazy[:block]).result()
            assert (first.view(np.uint64) == reference.view(np.uint64)).all()
    print("\n(The distributed runs draw their Vs30 on the workers, so no input travels to them.)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="ten times fewer sites")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    print(f"siteamp {siteamp.__version__}: streaming and Dask on {os.cpu_count()} cores, Python {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory() as folder:
        streaming(Path(folder), [10**5, 10**6, 10**7 // scale] if not args.quick else [10**5, 10**6])
        text_speed(10**7 // scale)
        csv_against_npy(Path(folder), 50_000 // scale)
    dask_runs(10**7 // scale, 10**6 // scale)


if __name__ == "__main__":
    main()
