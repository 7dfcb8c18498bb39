"""The shipped AVX-512 kernels of exp, log and pow run on an emulated CPU and
compared byte for byte with the C library (not part of CI; `./dev
emulate-avx512`). For a machine without AVX-512, and as a check of the
machine code itself rather than of its source: the installed
libsiteamp_math.so (the file the wheel ships) is laid out and relocated in
the memory of Bochs' CPU (PyPI's bochscpu-python), and each kernel is
called through the library's own table of AVX-512 kernels, the one the
dispatch uses (tools/emulated_kernels.py). Its results are compared with the
scalar C library of this process (glibc's exp, log and pow, called one
element at a time) on a battery of special arguments and `--count`
pseudo-random ones a function (tools/math_arguments.py,
tools/kernel_comparison.py). Last, exp is called once more with XCR0
enabling no AVX-512 state, and must stop at its first AVX-512 instruction
with an invalid-opcode fault.

bochscpu-python's wheel is for CPython 3.11 and needs glibc 2.38: a virtual
environment of the system's python3.11 is made in CACHE/emulate/, and it
runs under the loader of Debian trixie's libc6, unpacked into CACHE/glibc/
as `./dev glibc-soak` does. Nothing outside CACHE and the checkout is
touched.

    python tools/emulate_avx512.py --cache DIR [--count N] [--workers W] [--seed S]

Prints the emulated CPU, a line a kernel (arguments, the lanes given to the
library, differing results) and the fault check, and exits 1 on any
difference or fault.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

TOOLS = Path(__file__).resolve().parent
ROOT = TOOLS.parent
sys.path.insert(0, str(TOOLS))
import glibc_soak  # noqa: E402
import math_arguments  # noqa: E402
from elf_image import ElfImage  # noqa: E402
from kernel_comparison import compare  # noqa: E402

BOCHSCPU = "bochscpu-python==0.4.0"
LOADER_SUITE = "trixie"          # glibc 2.41: bochscpu-python needs 2.38 or later
TABLE = "_ZN7siteamp4math14avx512_kernelsE"
SCALAR_TABLE = "_ZN7siteamp4math14scalar_kernelsE"
KERNELS = ("exp", "log", "pow", "pow_y", "pow_x")
ROUND = 4 * 10**6                # random arguments a function in one round (memory)


def say(message):
    print(message, flush=True)


def emulator_python(cache):
    """The interpreter of a CPython 3.11 environment with bochscpu-python,
    made on first use."""
    venv = cache / "emulate" / BOCHSCPU.replace("==", "-")
    python = venv / "bin" / "python"
    if (venv / ".complete").exists():
        return python
    base = next((found for found in map(shutil.which, ("python3.11", "python3")) if found and subprocess.run(
        [found, "-c", "import sys; sys.exit(sys.version_info[:2] != (3, 11))"]).returncode == 0), None)
    if base is None:
        sys.exit("emulate_avx512: no CPython 3.11 on PATH as python3.11 or python3 "
                 "(bochscpu-python's wheels are for CPython 3.11)")
    say(f"making {venv} with {base} and {BOCHSCPU} (once) ...")
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([base, "-m", "venv", str(venv)], check=True)
    done = subprocess.run([str(python), "-m", "pip", "install", "--quiet", BOCHSCPU], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"emulate_avx512: installing {BOCHSCPU} failed:\n{done.stderr}")
    (venv / ".complete").touch()
    return python


def library_files():
    """The installed math library and the unstripped build of the same file
    (same build ID, same loadable bytes), whose symbols name the table."""
    import siteamp

    installed = Path(siteamp.__file__).resolve().parent / "libsiteamp_math.so"
    if not installed.exists():
        sys.exit(f"emulate_avx512: {installed} does not exist (run ./dev setup)")
    shipped = ElfImage(installed)
    for candidate in sorted(ROOT.glob("build/*/libsiteamp_math.so")):
        built = ElfImage(candidate)
        if built.build_id() == shipped.build_id() and built.loadable_bytes() == shipped.loadable_bytes():
            return installed, built
    sys.exit(f"emulate_avx512: no build of {installed.name} under {ROOT / 'build'} matches the installed one "
             "(run ./dev setup)")


class Reference:
    """The C library's values: the math library's scalar kernels (glibc's
    exp, log and pow of this process, called element by element), reached
    through the library's table of them in this process, split over threads;
    checked on a sample against the C library called directly."""

    SAMPLE = 1000

    def __init__(self, installed, built, threads):
        library = ctypes.CDLL(str(installed))
        anchor = "_ZN7siteamp4math7can_runENS0_4PathE"
        base = ctypes.cast(getattr(library, anchor), ctypes.c_void_p).value - built.symbol(anchor)[0]
        table = (ctypes.c_void_p * 5).from_address(base + built.symbol(SCALAR_TABLE)[0])
        pointer, size, double = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double
        kinds = {"exp": (pointer, pointer, size), "log": (pointer, pointer, size),
                 "pow": (pointer, pointer, pointer, size), "pow_y": (pointer, double, pointer, size),
                 "pow_x": (double, pointer, pointer, size)}
        self.kernels = {name: ctypes.CFUNCTYPE(None, *kinds[name])(table[i]) for i, name in enumerate(KERNELS)}
        self.libm = ctypes.CDLL(ctypes.util.find_library("m"))
        for name in ("exp", "log", "pow"):
            function = getattr(self.libm, name)
            function.restype = double
            function.argtypes = [double] * (2 if name == "pow" else 1)
        self.threads = threads

    def _run(self, kernel, x, y, scalar, out):
        f = self.kernels[kernel]
        n = len(out)
        if kernel in ("exp", "log"):
            f(x.ctypes.data, out.ctypes.data, n)
        elif kernel == "pow":
            f(x.ctypes.data, y.ctypes.data, out.ctypes.data, n)
        elif kernel == "pow_y":
            f(x.ctypes.data, scalar, out.ctypes.data, n)
        else:
            f(scalar, y.ctypes.data, out.ctypes.data, n)

    def __call__(self, kernel, x, y, scalar):
        x = None if x is None else np.ascontiguousarray(x)
        y = None if y is None else np.ascontiguousarray(y)
        out = np.empty(len(x if x is not None else y))
        bounds = np.linspace(0, len(out), self.threads + 1).astype(int)

        def part(k):
            lo, hi = bounds[k], bounds[k + 1]
            self._run(kernel, None if x is None else x[lo:hi], None if y is None else y[lo:hi], scalar, out[lo:hi])
        with ThreadPoolExecutor(self.threads) as pool:
            list(pool.map(part, range(self.threads)))
        self._spot_check(kernel, x, y, scalar, out)
        return out

    def _spot_check(self, kernel, x, y, scalar, out):
        n = min(len(out), self.SAMPLE)
        if kernel in ("exp", "log"):
            f = getattr(self.libm, kernel)
            direct = [f(v) for v in x[:n].tolist()]
        else:
            xs = [scalar] * n if kernel == "pow_x" else x[:n].tolist()
            ys = [scalar] * n if kernel == "pow_y" else y[:n].tolist()
            direct = [self.libm.pow(a, b) for a, b in zip(xs, ys)]
        if not np.array_equal(np.array(direct, dtype=np.float64).view(np.uint64), out[:n].view(np.uint64)):
            sys.exit(f"emulate_avx512: the scalar kernels' {kernel} is not the C library's")


def tasks(count, seed, battery):
    """(kernel, x, y, scalar) for every kernel: the battery (where asked),
    then `count` random arguments (half as many for pow_y and pow_x, over
    their shared values)."""
    out = []
    for number, kernel in enumerate(("exp", "log", "pow")):
        rx, ry = math_arguments.random(kernel, count, seed + number)
        if battery:
            sx, sy = math_arguments.special(kernel)
            rx, ry = np.concatenate([sx, rx]), None if sy is None else np.concatenate([sy, ry])
        out.append((kernel, rx, ry, None))
    ones, _ = math_arguments.special("exp")
    for number, kernel in enumerate(("pow_y", "pow_x")):
        values = math_arguments.scalars(kernel)
        for k, scalar in enumerate(values):
            rx, ry = math_arguments.random(kernel, count // (2 * len(values)), seed + 10 + 100 * number + k)
            arguments = rx if kernel == "pow_y" else ry
            if battery:
                arguments = np.concatenate([ones, arguments])
            out.append((kernel, arguments if kernel == "pow_y" else None,
                        arguments if kernel == "pow_x" else None, scalar))
    return out


def launch(python, library_dir, installed, table, work, slices, fault_check):
    """Writes a worker's job and starts its emulator."""
    work.mkdir(parents=True)
    job = {"library": str(installed), "table_offset": table, "fault_check": fault_check, "tasks": []}
    for number, (kernel, x, y, scalar) in enumerate(slices):
        task = {"kernel": kernel, "out": f"{number}.out", "calls": f"{number}.calls"}
        if x is not None:
            x.tofile(work / f"{number}.x")
            task["x"] = f"{number}.x"
        if y is not None:
            y.tofile(work / f"{number}.y")
            task["y"] = f"{number}.y"
        if scalar is not None:
            task["scalar"] = float(scalar).hex()
        job["tasks"].append(task)
    (work / "job.json").write_text(json.dumps(job))
    command = [str(library_dir / "ld-linux-x86-64.so.2"), "--library-path", str(library_dir), str(python),
               str(TOOLS / "emulated_kernels.py"), str(work)]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def instruction_at(built, offset):
    """The disassembly of the instruction at `offset` of the build, or ''."""
    objdump = shutil.which("objdump")
    if objdump is None:
        return ""
    done = subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--start-address={offset:#x}",
                           f"--stop-address={offset + 16:#x}", str(built.path)], capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.strip().startswith(f"{offset:x}:")]
    return " ".join(lines[0].split(":", 1)[1].split()) if lines else ""


def call_rows(log, run):
    """The emulator's call log (x, y, tag, number within the chunk, a row a
    call, chunk after chunk) as the comparison's rows of (first element of
    the chunk, number, tag, x bits, y bits)."""
    log = log.reshape(-1, 4)
    counts = np.asarray(run["calls_per_chunk"], dtype=np.int64)
    firsts = np.repeat(np.arange(len(counts), dtype=np.uint64) * np.uint64(run["chunk"]), counts)
    return np.stack([firsts, log[:, 3], log[:, 2], log[:, 0], log[:, 1]], axis=1)


def run_round(everything, work_root, workers, python, library_dir, installed, table, reference, totals,
              fault_check):
    """Runs the tasks split over `workers` emulators, checks every result and
    adds the counts to `totals`."""
    running = []
    for j in range(workers):
        slices = []
        for kernel, x, y, scalar in everything:
            length = len(x if x is not None else y)
            lo, hi = length * j // workers, length * (j + 1) // workers
            slices.append((kernel, None if x is None else x[lo:hi], None if y is None else y[lo:hi], scalar))
        running.append((slices, launch(python, library_dir, installed, table, work_root / str(j), slices,
                                       fault_check=fault_check and j == 0)))
    # The library's values while the emulators run.
    expected = [[reference(kernel, x, y, scalar) for kernel, x, y, scalar in slices] for slices, _ in running]
    found = {"firsts": [], "cpu": None, "fault": None, "failed": False}
    for j, (slices, process) in enumerate(running):
        # A kernel that never returns would hold the emulator forever: the
        # time allowed is some 30 times what the slowest kernel needs here.
        arguments = sum(len(x if x is not None else y) for _, x, y, _ in slices)
        try:
            stdout, stderr = process.communicate(timeout=120 + arguments / 5000)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            sys.exit(f"emulate_avx512: emulator {j} did not finish in time:\n{stdout[-2000:]}{stderr[-2000:]}")
        lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
        if not lines or "cpu" not in lines[0]:
            sys.exit(f"emulate_avx512: emulator {j} failed ({process.returncode}):\n{stderr[-3000:]}")
        found["cpu"] = lines[0]
        runs = [line for line in lines[1:] if "kernel" in line]
        found["fault"] = next((line["fault_check"] for line in lines if "fault_check" in line), found["fault"])
        spent = {}
        for number, ((kernel, x, y, scalar), run) in enumerate(zip(slices, runs)):
            if "fault" in run:
                say(f"  {kernel}: the emulated CPU stopped: {run}")
                found["failed"] = True
                continue
            work = work_root / str(j)
            results = np.fromfile(work / f"{number}.out", dtype=np.float64)
            calls = call_rows(np.fromfile(work / f"{number}.calls", dtype=np.uint64), run)
            counts = compare(kernel, x, y, scalar, results, calls, expected[j][number], run["chunk"])
            for key in ("tested", "library_calls", "bad_calls", "differing"):
                totals[kernel][key] += counts[key]
            spent[kernel] = spent.get(kernel, 0.0) + run["seconds"]
            if "first" in counts:
                found["firsts"].append(counts)
        for kernel, seconds in spent.items():
            totals[kernel]["seconds"] += seconds
        if len(runs) != len(slices):
            say(f"  emulator {j} ran {len(runs)} of {len(slices)} tasks: {stderr[-2000:]}")
            found["failed"] = True
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cache", type=Path, required=True, help="the project's cache (~/.cache/siteamp)")
    parser.add_argument("--count", type=lambda v: int(float(v)), default=3 * 10**7,
                        help="random arguments for exp, log and pow each, half as many for pow_y and pow_x "
                             "(default 3e7)")
    parser.add_argument("--workers", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                        help="emulators run at once")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    cache = args.cache.resolve()
    started = time.perf_counter()

    python = emulator_python(cache)
    _, library_dir = glibc_soak.unpacked_library(cache / "glibc", LOADER_SUITE)
    installed, built = library_files()
    table, _ = built.symbol(TABLE)
    say(f"library: {installed} (build ID {built.build_id()[:16]}, the same bytes as {built.path})")
    say(f"emulator: {BOCHSCPU} under {LOADER_SUITE}'s loader ({library_dir})")

    reference = Reference(installed, built, args.workers)
    totals = {kernel: {"tested": 0, "library_calls": 0, "bad_calls": 0, "differing": 0, "seconds": 0.0}
              for kernel in KERNELS}
    rounds = max(1, -(-args.count // ROUND))
    emulators = f"{args.workers} emulator{'s' if args.workers != 1 else ''}"
    say(f"{emulators}, {rounds} round{'s' if rounds != 1 else ''} of at most {ROUND:,} random arguments a function ...")
    firsts, cpu, fault, failed = [], None, None, False
    for number in range(rounds):
        count = args.count * (number + 1) // rounds - args.count * number // rounds
        work = Path(tempfile.mkdtemp(prefix="work-", dir=cache / "emulate"))
        try:
            found = run_round(tasks(count, args.seed + 1000 * number, battery=number == 0), work, args.workers,
                              python, library_dir, installed, table, reference, totals, fault_check=number == 0)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        say(f"  round {number + 1} of {rounds}: {count:,} random arguments a function, "
            f"{time.perf_counter() - started:.0f} s so far")
        firsts += found["firsts"]
        cpu = found["cpu"]
        fault = found["fault"] or fault
        failed |= found["failed"]

    say(f"emulated CPU: {cpu['cpu']} ({', '.join(cpu['features'])})")
    say(f"{'kernel':8} {'arguments':>12} {'to the library':>15} {'bad calls':>10} {'differing':>10} "
        f"{'emulator s':>11} {'arguments/s':>12}")
    for kernel, t in totals.items():
        say(f"{kernel:8} {t['tested']:>12,} {t['library_calls']:>15,} {t['bad_calls']:>10} {t['differing']:>10} "
            f"{t['seconds']:>11.1f} {t['tested'] / max(t['seconds'], 1e-9):>12,.0f}")
        failed |= t["bad_calls"] > 0 or t["differing"] > 0
    say("  (emulator s: the seconds of all emulators added up; arguments/s: one emulator's rate; the lanes "
        "given to the library are checked to have had their own call with their own arguments)")
    for first in firsts[:5]:
        say(f"  first difference of {first['kernel']}: {first['first']}")
    if fault is not None:
        where = int(fault["at"], 16) if fault["at"] else None
        text = instruction_at(built, int(cpu["entries"]["exp"], 16) + where) if where is not None else ""
        ok = fault["stop"] == "exception" and fault["vector"] == 6
        say(f"exp with XCR0 = {fault['xcr0']} (no AVX-512 state enabled): "
            + (f"invalid-opcode fault at exp+{where:#x}" + (f" ({text})" if text else "") if ok
               else f"no invalid-opcode fault: {fault}"))
        failed |= not ok
    say(f"done in {time.perf_counter() - started:.0f} s, {emulators}: "
        + ("DIFFERENCES OR FAULTS" if failed else "no difference"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
