"""Large calls hold no other thread for long at a stop-the-world pause.

A native call stays attached to the interpreter, so a thread inside one keeps
every other thread waiting at the next stop-the-world pause (which every
garbage collection causes) until the call returns. The package's functions
and the command therefore hand `_utils` a bounded piece of sites at a time.
"""

import json

import numpy as np
import pytest
from package_support import DIRECT, MODELS, bits, needs_ba18

from siteamp.factors import pieces as _pieces
from siteamp.factors.models import _evaluate
from support import SANITIZED, run_python

# Runs in a fresh interpreter: its collections are short, its memory is its own.
_PAUSES = r"""
import gc, json, sys, threading, time
import numpy as np
import siteamp
from siteamp import _utils
from siteamp.commands import factors as cli

how, folder = sys.argv[1], sys.argv[2]

def timed(call):
    begin = time.perf_counter()
    call()
    return time.perf_counter() - begin

# Enough sites that one native call over them all would take about 0.75 s here.
probe = np.full(2000, 400.0)
cost = min(timed(lambda: _utils._bayless_abrahamson_2018_eas(probe, probe, probe)) for _ in range(3)) / probe.size
n = int(min(150_000 if how == "command" else 250_000, max(10_000, 0.75 / cost)))
rng = np.random.default_rng(5)
vs30, vs30_sim, pga = rng.uniform(150, 1500, n), rng.uniform(300, 1100, n), rng.uniform(0.01, 1.5, n)
if how == "command":
    stations = f"{folder}/stations.txt"
    with open(stations, "w") as table:
        table.writelines(f"S{k} {v!r}\n" for k, v in enumerate(vs30.tolist()))

def target():
    if how == "function":
        return siteamp.bayless_abrahamson_2018(vs30, vs30_sim, pga)
    if how == "workers":
        return siteamp.bayless_abrahamson_2018(vs30, vs30_sim, pga, workers=2)
    code = cli.run([stations, "--model", "ba18", "--vs30-sim", "760", "--pga", "0.1", "-q",
                    "--output", f"{folder}/factors.npy"], sys.stdout, sys.stderr)
    assert code == 0, code

done = threading.Event()
ticks = []

def tick():
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.005)

def collect():
    # A moment between collections lets the other threads run at all.
    while not done.is_set():
        gc.collect()
        time.sleep(0.001)

threads = [threading.Thread(target=tick), threading.Thread(target=collect)]
for thread in threads:
    thread.start()
time.sleep(0.05)
try:
    start = time.perf_counter()
    target()
    stop = time.perf_counter()
finally:
    done.set()
    for thread in threads:
        thread.join()
during = [t for t in ticks if start <= t <= stop]
edges = [start, *during, stop]
print(json.dumps({"sites": n, "seconds": stop - start, "single_call_seconds": cost * n,
                  "longest_gap": max(b - a for a, b in zip(edges, edges[1:]))}))
"""

WIDTHS = {"cb14": 22, "ba18": 301}

@needs_ba18
@pytest.mark.thread_unsafe(reason="measures pauses of a whole process")
@pytest.mark.skipif(bool(SANITIZED), reason="sanitizers stretch every collection and every piece")
@pytest.mark.parametrize("how", ["function", "workers", "command"])
def test_a_ticking_thread_keeps_ticking_through_a_large_call_and_collections(tmp_path, how):
    done = run_python(f"import sys; sys.argv = ['pauses', {how!r}, {str(tmp_path)!r}]\n" + _PAUSES, timeout=300)
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if report["single_call_seconds"] < 0.4:
        pytest.skip(f"one call over all sites would take only {report['single_call_seconds']:.2f} s here, too "
                    "short for holding the world through it to show")
    # One call over all sites would hold the ticking thread for all of single_call_seconds; a busy
    # machine alone stretched a gap to 0.33 s. Half the single call tells the two apart.
    assert report["longest_gap"] < max(0.25, 0.5 * report["single_call_seconds"]), report


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize(("workers", "chunks"), [(1, None), (3, None), (2, 5)])
def test_no_native_call_gets_more_than_a_piece_and_the_rows_are_those_of_one_call(model, workers, chunks):
    function, width = DIRECT[model], WIDTHS[model]
    piece = _pieces.sites_per_piece(width)
    n = 3 * piece + 7
    rng = np.random.default_rng(3)
    vs30, vs30_sim, pga = rng.uniform(150, 1500, n), rng.uniform(300, 1100, n), rng.uniform(0.01, 1.5, n)
    vs30[::97] = np.nan
    sizes = []

    def recording(*arrays):
        sizes.append(arrays[0].size)
        return function(*arrays)

    factors = _evaluate(recording, vs30, vs30_sim, pga, width, workers, chunks)
    assert max(sizes) <= piece and sum(sizes) == n
    assert bits(factors).tobytes() == bits(function(vs30, vs30_sim, pga)).tobytes()
    assert factors.shape == (n, width) and factors.flags.c_contiguous


def test_a_piece_holds_a_bounded_number_of_bytes():
    for width in (1, 22, 301, 10**6):
        sites = _pieces.sites_per_piece(width)
        assert sites >= 1 and (sites == 1 or sites * width * 8 <= _pieces.PIECE_BYTES < (sites + 1) * width * 8)
        assert list(_pieces.piece_bounds(5, 5 + 2 * sites + 1, width)) == [
            (5, 5 + sites), (5 + sites, 5 + 2 * sites), (5 + 2 * sites, 6 + 2 * sites)]
        assert list(_pieces.piece_bounds(5, 5, width)) == []
