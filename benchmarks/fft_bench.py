"""The FFT libraries under `siteamp.amplify`: amplify with each against NumPy's
FFT alone, every figure a ratio of times measured in turns in this run.

64 records of 12,000 samples at 0.01 s (FFT length 24,000), BA18, each record
its own Vs30 and PGA, on one worker and on several:

- **NumPy's FFT alone**: the rfft and irfft of the same shapes that amplify
  cannot avoid, the same batches on the same kept threads, nothing else;
- amplify with ``fft="numpy"``, ``"scipy"`` and ``"ducc0"`` (those installed),
  with the filter whose only transforms are that pair (held below the band,
  zero phase), and with the default filter (the taper and the minimum phase,
  whose cepstrum and phase cost two real FFTs of half the length more), against
  the goals of 1.3x NumPy's pair (1.0x with ducc0);
- those transforms alone, and so the default filter's own work beside them;
- the default filter on the same records as stations of three components at
  one level a station, which share one filter and its phase;
- ducc0's FFT alone on the same batches, for the share of the rest.

Then how far the libraries' outputs differ from NumPy's (rounding only): the
largest |difference| over each record's peak, for each filter and for CB14
matched; and the bits of ducc0 over every worker count against one worker.

    python benchmarks/fft_bench.py            about half a minute
    python benchmarks/fft_bench.py --quick    fewer turns
    python benchmarks/fft_bench.py --smoke    tiny: only shows that every part runs
"""
import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import platform
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import siteamp  # noqa: E402
from siteamp.core import threads as _threads  # noqa: E402
from siteamp.records import amplify as _amplify  # noqa: E402
from siteamp.records.transforms import FFT_LIBRARIES, Transforms, available  # noqa: E402

from amplify_bench import DT, best_in_turns, make_records  # noqa: E402
from machine import cpu_name, interpreter_build  # noqa: E402
from markdown_table import print_table  # noqa: E402

HELD = {"low": "hold", "phase": "zero"}
GOAL = 0.8  # amplify with ducc0, time / NumPy's FFT alone
# The default filter (taper, minimum phase), time / NumPy's FFT pair of its batches.
DEFAULT_GOALS = {"numpy": 1.3, "ducc0": 1.0}


def fft_alone(acc, k, rows, library, with_phase=False):
    """`library`'s rfft and irfft of amplify's batches of `rows` records on k of the package's threads;
    `with_phase`: and the minimum phase's two real FFTs of half the length (n_fft a multiple of 4)."""
    samples = acc.shape[-1]
    n_fft = _amplify.fft_length(samples, DT)
    half = n_fft // 2
    transforms = Transforms(library)

    def memory():
        padded = np.zeros((rows, n_fft))
        padded[:, :samples] = acc[:rows]
        halves = (np.zeros((rows, half)), np.empty((rows, half // 2 + 1), dtype=np.complex128))
        return padded, np.empty((rows, n_fft // 2 + 1), dtype=np.complex128), np.empty((rows, n_fft)), halves

    def transform(start, work):
        padded, spectrum, inverse, (folded, transformed) = work
        count = min(rows, acc.shape[0] - start)
        padded[:count, :samples] = acc[start : start + count]  # as amplify copies its batch in
        spectrum = transforms.rfft(padded[:count], spectrum[:count])
        if with_phase:
            for _ in range(2):
                transforms.rfft(folded[:count], transformed[:count])
        transforms.irfft(spectrum, n_fft, inverse[:count])

    _threads.for_each(range(0, acc.shape[0], rows), transform, min(k, -(-acc.shape[0] // rows)), memory)


def batch_rows(count, n_fft, minimum_phase, library):
    """The records of one of amplify's batches (its work memory per record, as `_prepare` counts it)."""
    rows = max(1, min(count, _amplify.BATCH_BYTES // ((40 if minimum_phase else 32) * n_fft)))
    return Transforms(library).batch_rows(rows)


def largest_difference(library, acc, vs30, keywords):
    """max over records of max |library's - NumPy's| / the record's peak."""
    reference = siteamp.amplify(acc, DT, vs30, 760.0, check="off", **keywords)
    other = siteamp.amplify(acc, DT, vs30, 760.0, check="off", fft=library, **keywords)
    peak = np.abs(reference).max(axis=-1, keepdims=True)
    return float(np.max(np.abs(other - reference) / peak))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--threads", type=int, default=8, help="the several workers (default 8)")
    args = parser.parse_args(argv)
    count, samples, turns = (4, 1200, 1) if args.smoke else (64, 12_000, 5 if args.quick else 9)
    several = max(2, min(args.threads, os.cpu_count() or 2))
    workers = (1, several)
    libraries = [library for library in FFT_LIBRARIES if available(library)]
    acc, vs30 = make_records(count, samples)
    n_fft = _amplify.fft_length(samples, DT)
    # The records as stations of three components, each station's at one level (its first's peak).
    stations = acc[: 3 * (count // 3)].reshape(count // 3, 3, samples)
    station_pga = np.repeat(np.abs(stations[:, 0]).max(axis=-1)[:, None], 3, axis=1)

    contenders = {}
    for k in workers:
        for minimum_phase in (False, True):
            for library in ("numpy", "ducc0"):
                if library in libraries:
                    rows = batch_rows(count, n_fft, minimum_phase, library)
                    contenders["alone", library, minimum_phase, k] = (
                        lambda k=k, rows=rows, library=library: fft_alone(acc, k, rows, library))
                    if minimum_phase and n_fft % 4 == 0:
                        contenders["with phase", library, k] = (
                            lambda k=k, rows=rows, library=library: fft_alone(acc, k, rows, library, True))
        for library in libraries:
            for name, keywords in (("held", HELD), ("default", {})):
                contenders[name, library, k] = (lambda k=k, library=library, keywords=keywords: siteamp.amplify(
                    acc, DT, vs30, 760.0, workers=k, fft=library, check="off", **keywords))
            contenders["stations", library, k] = (lambda k=k, library=library: siteamp.amplify(
                stations, DT, vs30[: stations.shape[0]], 760.0, pga=station_pga, workers=k, fft=library,
                check="off"))
    seconds = best_in_turns(contenders, turns)

    rows = []

    def row(label, value, goal=""):
        rows.append((label, value, goal))

    for k in workers:
        alone = seconds["alone", "numpy", False, k]
        row(f"**{k} worker{'s' if k > 1 else ''}: {count} records of {samples:,} samples, n_fft {n_fft:,}**", "", "")
        row("NumPy's FFT alone (rfft and irfft of amplify's batches), ms", f"{alone * 1e3:.1f}")
        if "ducc0" in libraries:
            row("ducc0's FFT alone on the same batches / NumPy's, time",
                f"{seconds['alone', 'ducc0', False, k] / alone:.2f}x")
        for library in libraries:
            ratio = seconds["held", library, k] / alone
            goal = f"<= {GOAL}x" if library == "ducc0" else ""
            verdict = f", {'met' if ratio <= GOAL else 'NOT MET'}" if goal else ""
            row(f"amplify, fft={library!r}, held zero-phase filter (that one pair) / NumPy's FFT alone, time",
                f"{ratio:.2f}x{verdict}", goal)
        # The default filter transforms more: its minimum phase takes two real FFTs of half the length.
        twice = seconds["alone", "numpy", True, k]
        for library in libraries:
            goal = DEFAULT_GOALS.get(library)
            ratio = seconds["default", library, k] / twice
            verdict = f", {'met' if ratio <= goal else 'NOT MET'}" if goal else ""
            row(f"amplify, fft={library!r}, default filter / NumPy's FFT alone (one pair) of its batches, time",
                f"{ratio:.2f}x{verdict}", f"<= {goal}x" if goal else "")
        # What the default filter costs beside its transforms: the pair, and the minimum phase's two of
        # half the length.
        for library in ("numpy", "ducc0"):
            if library in libraries and ("with phase", library, k) in seconds:
                transforms_time = seconds["with phase", library, k]
                row(f"fft={library!r}: the default filter's transforms alone (the pair and two real FFTs of "
                    f"n_fft / 2) / NumPy's FFT pair, time", f"{transforms_time / twice:.2f}x")
                row(f"amplify, fft={library!r}, default filter: its own work beside its transforms / NumPy's FFT "
                    "pair, time", f"{(seconds['default', library, k] - transforms_time) / twice:.2f}x")
        # Stations of three components at one level a station share one filter, and its phase.
        for library in libraries:
            ratio = seconds["stations", library, k] / twice * count / stations[..., 0].size
            row(f"amplify, fft={library!r}, default filter, {count // 3} stations of three components at their "
                "level (one phase a station in a batch) / NumPy's FFT alone, time a record", f"{ratio:.2f}x")

    row("**How far the libraries' outputs differ from NumPy's (largest difference / the record's peak)**", "", "")
    for library in libraries[1:]:
        figures = [largest_difference(library, acc, vs30, keywords) for keywords in (HELD, {})]
        matched = largest_difference(library, acc[: max(2, count // 8)], vs30[: max(2, count // 8)],
                                     {"model": "cb14", "match": True})
        row(f"fft={library!r}: held zero-phase; default filter; CB14 matched ({max(2, count // 8)} records)",
            "; ".join(f"{figure:.2g}" for figure in (*figures, matched)))
    for library in libraries:
        one = siteamp.amplify(acc, DT, vs30, 760.0, workers=1, fft=library, check="off").view(np.uint64)
        differing = sum(int(np.count_nonzero(
            siteamp.amplify(acc, DT, vs30, 760.0, workers=k, fft=library, check="off").view(np.uint64) != one))
            for k in (2, 3, several))
        row(f"fft={library!r}: samples differing from one worker on 2, 3 and {several} workers", str(differing), "0")

    mode = " (smoke)" if args.smoke else " (quick)" if args.quick else ""
    gil = interpreter_build()
    versions = ", ".join(f"{name} {__import__(name).__version__}" for name in libraries)
    cpu = cpu_name()
    print(f"\nsiteamp.amplify's FFT libraries{mode}: {cpu}, {os.cpu_count()} cores; Python {platform.python_version()} "
          f"{gil}; {versions}")
    print_table(("measure", "value", "goal"), rows)


if __name__ == "__main__":
    main()
