"""Many threads at once, for a bounded time: every call gives the bits or the
exception a single thread gets, and nothing crashes or waits forever.

SITEAMP_STRESS_SECONDS sets how long the stress test runs (default 3)."""
import collections
import ctypes
import gc
import os
import random
import threading
import time

import numpy as np
import pytest

from siteamp import _utils
import borrow_client
from borrow_client import WritableBorrow
from support import bits, run_python

pytestmark = pytest.mark.thread_unsafe(reason="starts threads of its own")

cb14 = _utils._campbell_bozorgnia_2014
ba18 = _utils._bayless_abrahamson_2018_eas
THREADS = max(8, 4 * (os.process_cpu_count() or 1))
SECONDS = float(os.environ.get("SITEAMP_STRESS_SECONDS", "3"))
NAN, INF = float("nan"), float("inf")

VS30 = np.array([760.0, 300.0, 150.0, 1500.0, 400.0, 865.0, NAN, -5.0, 0.0, INF, 5e-324, 999.0])
SIM = np.array([760.0, 760.0, 400.0, 1100.0, 300.0, 1000.0, 760.0, 760.0, 500.0, 760.0, 760.0, NAN])
PGA = np.array([0.1, 0.3, 2.0, 0.0, 0.05, 0.7, 0.2, 0.2, 0.1, 0.1, -0.0, INF])
EMPTY = np.zeros(0)
CONTESTED = VS30.copy()  # a writer thread borrows it for writing now and then


def strided(values, step):
    spread = np.full(values.size * abs(step), -1.0)
    spread[::step] = values if step > 0 else values
    return spread[::step]


def unaligned(values):
    raw = np.zeros(values.size * 8 + 3, dtype=np.uint8)
    view = raw[3:].view(np.float64)
    view[:] = values
    return view


def structured(values):
    records = np.zeros(values.size, dtype=[("pad", "u4"), ("x", "f8")])
    records["x"] = values
    return records["x"]


def column(values):
    table = np.zeros((values.size, 3))
    table[:, 1] = values
    return table[:, 1]


LAYOUTS = [np.copy, lambda v: strided(v, 2), lambda v: strided(v, -1), lambda v: strided(v, -3), unaligned,
           structured, column]


class Case:
    """A call and what it must end with. `make(rng)` gives (args, kwargs):
    rng None for the shared arrays, or a thread's own random source for
    private copies in a layout of its choosing."""

    def __init__(self, name, function, make, error=None, contested=False):
        self.name, self.function, self.make, self.error, self.contested = name, function, make, error, contested
        self.expected = None

    def call(self, rng):
        args, kwargs = self.make(rng)
        return self.function(*args, **kwargs)


def sites(arrays, positional=3):
    """A maker for the three site arrays: the first `positional` by position,
    the others by keyword, in reverse order."""
    names = ("vs30_py", "vs30_sim_py", "pga_py")

    def make(rng):
        chosen = arrays if rng is None else [rng.choice(LAYOUTS)(a) for a in arrays]
        kwargs = {name: chosen[i] for i, name in reversed(list(enumerate(names))) if i >= positional}
        return chosen[:positional], kwargs
    return make


def fixed(*args, **kwargs):
    return lambda rng: (args, kwargs)


def note(parameter):
    return [f"while processing '{parameter}'"]


CASES = []
for function in (cb14, ba18):
    name = function.__name__
    CASES += [
        Case(f"{name} positional", function, sites([VS30, SIM, PGA])),
        Case(f"{name} keywords", function, sites([VS30, SIM, PGA], positional=0)),
        Case(f"{name} one by position", function, sites([VS30, SIM, PGA], positional=1)),
        Case(f"{name} one array thrice", function, sites([SIM, SIM, SIM])),
        Case(f"{name} shared views", function,
             fixed(VS30[::-1], np.broadcast_to(SIM[:1], VS30.shape), unaligned(PGA[::-1]))),
        Case(f"{name} empty", function, sites([EMPTY, EMPTY, EMPTY])),
        Case(f"{name} contested", function, sites([CONTESTED, SIM, PGA]), contested=True),
        Case(f"{name} list", function, fixed(VS30, [1.0], PGA),
             (TypeError, ("'list' object is not an instance of 'ndarray'",), note("vs30_sim_py"))),
        Case(f"{name} float32", function, fixed(VS30, SIM, PGA.astype(np.float32)),
             (TypeError, ("'ndarray' object is not an instance of 'ndarray'",), note("pga_py"))),
        Case(f"{name} None first", function, fixed(None, [1.0], PGA),
             (TypeError, ("'None' is not an instance of 'ndarray'",), note("vs30_py"))),
        Case(f"{name} 2-D", function, fixed(VS30.reshape(3, 4), SIM, PGA),
             (TypeError, ("'ndarray' object is not an instance of 'ndarray'",), note("vs30_py"))),
        Case(f"{name} lengths", function, fixed(VS30, SIM, PGA[:5]),
             (ValueError, ("vs30, vs30_sim, and pga arrays must have the same length",), None)),
        Case(f"{name} missing", function, fixed(VS30, pga_py=PGA),
             (TypeError, (f"{name}() missing 1 required positional argument: 'vs30_sim_py'",), None)),
        Case(f"{name} too many", function, fixed(VS30, SIM, PGA, PGA),
             (TypeError, (f"{name}() takes 3 positional arguments but 4 were given",), None)),
        Case(f"{name} unexpected", function, fixed(VS30, SIM, PGA, vs30=VS30),
             (TypeError, (f"{name}() got an unexpected keyword argument 'vs30'",), None)),
        Case(f"{name} twice", function, fixed(VS30, SIM, vs30_py=VS30),
             (TypeError, (f"{name}() got multiple values for argument 'vs30_py'",), None)),
    ]
for function in (_utils._campbell_bozorgnia_2014_frequencies, _utils._bayless_abrahamson_2018_frequencies):
    CASES += [
        Case(function.__name__, function, fixed()),
        Case(f"{function.__name__} with an argument", function, fixed(1),
             (TypeError, (f"{function.__module__}.{function.__name__}() takes no arguments (1 given)",), None)),
    ]


def check(case, outcome):
    """None when `outcome` (a result or an exception) is what the case must
    give, otherwise a description of the difference."""
    if case.error is not None:
        kind, args, notes = case.error
        if type(outcome) is not kind or outcome.args != args or getattr(outcome, "__notes__", None) != notes:
            return f"{case.name}: expected {kind.__name__}{args} notes={notes}, got {outcome!r}"
        return None
    if isinstance(outcome, BaseException):
        if case.contested and type(outcome).__name__ == "NativeFault" and "already borrowed" in outcome.args[0]:
            return None
        return f"{case.name}: unexpected {outcome!r}"
    if type(outcome) is not np.ndarray or not np.array_equal(bits(outcome), case.expected):
        return f"{case.name}: other bits than a single thread's"
    return None


def outcome_of(case, rng):
    try:
        return case.call(rng)
    except BaseException as raised:  # noqa: BLE001 - every outcome is checked
        return raised


@pytest.fixture(scope="module")
def expected_cases():
    for case in CASES:
        if case.error is None:
            case.expected = bits(case.call(None)).copy()
        assert check(case, outcome_of(case, None)) is None, case.name
    return CASES


def test_stress_every_call_gives_the_single_threaded_outcome(expected_cases):
    deadline = time.monotonic() + SECONDS
    start = threading.Barrier(THREADS + 2)
    graveyard = collections.deque(maxlen=THREADS)   # results die in other threads than their own
    calls = [0] * THREADS
    refused = [0] * THREADS
    problems = []
    writes = [0]

    def worker(k):
        rng = random.Random(k)
        start.wait()
        while time.monotonic() < deadline:
            case = rng.choice(expected_cases)
            outcome = outcome_of(case, rng if rng.random() < 0.5 else None)
            calls[k] += 1
            if isinstance(outcome, BaseException) and case.contested and case.error is None:
                refused[k] += 1
            problem = check(case, outcome)
            if problem is not None:
                problems.append(problem)
                return
            graveyard.append(outcome)

    def writer():
        # Another module writing to CONTESTED now and then (when no read
        # borrow is held), and the collector stopping the world in between.
        registry, key = borrow_client.registry(), borrow_client.Key()
        start.wait()
        collections_made = 0
        try:
            while time.monotonic() < deadline:
                status = registry.acquire(registry.context, CONTESTED, 1, ctypes.byref(key))
                if status == 0:
                    writes[0] += 1
                    time.sleep(0.0005)
                    registry.release(registry.context, ctypes.byref(key))
                else:
                    assert status == 1, status
                time.sleep(0.0005)
                if collections_made < 200 and random.random() < 0.02:
                    gc.collect()
                    collections_made += 1
        except BaseException as error:  # noqa: BLE001 - reported by the test
            problems.append(f"writer: {error!r}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    threads.append(threading.Thread(target=writer))
    for thread in threads:
        thread.start()
    began = time.monotonic()
    start.wait()
    for thread in threads:
        thread.join(timeout=SECONDS + 120)
    elapsed = time.monotonic() - began
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"threads still running long after the deadline: {stuck}"
    assert not problems, problems[:10]
    total = sum(calls)
    assert total > THREADS and writes[0] > 0
    print(f"\nstress: {THREADS} threads, {total} calls in {elapsed:.1f} s, "
          f"{writes[0]} writable borrows taken, {sum(refused)} reads refused by them")


def test_first_use_race():
    # Every process-wide item is first made while all threads reach for it at
    # once: the fault type and a failing NumPy acquisition, then the NumPy
    # table, the registry and the owner type, then a refused borrow.
    code = f"""
import sys, threading
sys.modules["numpy"] = None
from siteamp import _utils
THREADS = {THREADS}
barrier = threading.Barrier(THREADS + 1)
phase = {{}}
outcomes = [[None] * THREADS for _ in range(3)]

def attempt(call):
    try:
        return call()
    except BaseException as raised:
        return raised

def worker(k):
    functions = [_utils._campbell_bozorgnia_2014_frequencies, _utils._bayless_abrahamson_2018_frequencies]
    barrier.wait()
    outcomes[0][k] = attempt(functions[k % 2])
    barrier.wait(); barrier.wait()
    cb14, ba18 = _utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas
    a = phase["arrays"]
    calls = [lambda: cb14(*a), lambda: ba18(*a), functions[0], functions[1]]
    outcomes[1][k] = attempt(calls[k % 4])
    barrier.wait(); barrier.wait()
    outcomes[2][k] = attempt(lambda: cb14(*phase["arrays"]))
    barrier.wait()

threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
for t in threads: t.start()
barrier.wait(); barrier.wait()               # phase 0: no NumPy
faults = outcomes[0]
assert len({{type(f) for f in faults}}) == 1, faults
assert all(type(f).__bases__ == (BaseException,) for f in faults), faults
assert all(f.args[0].startswith("Failed to access NumPy array API capsule: ") for f in faults)

del sys.modules["numpy"]
import numpy as np
import borrow_client
from borrow_client import WritableBorrow
arrays = [np.array([300.0, 760.0, 150.0]), np.array([760.0, 400.0, 1100.0]), np.array([0.3, 0.1, 2.0])]
phase["arrays"] = arrays
barrier.wait(); barrier.wait()               # phase 1: first real use, all at once
expected = [_utils._campbell_bozorgnia_2014(*arrays), _utils._bayless_abrahamson_2018_eas(*arrays),
            _utils._campbell_bozorgnia_2014_frequencies(), _utils._bayless_abrahamson_2018_frequencies()]
for k, got in enumerate(outcomes[1]):
    assert isinstance(got, np.ndarray), got
    assert np.array_equal(got.view(np.uint64), expected[k % 4].view(np.uint64)), k
owners = {{type(got.base) for got in outcomes[1][:2]}} | {{type(got.base) for got in outcomes[1][1::4]}}
assert len(owners) == 1, owners

with WritableBorrow(arrays[2]):
    barrier.wait(); barrier.wait()           # phase 2: every read refused
for fault in outcomes[2]:
    assert type(fault) is type(faults[0]) and "already borrowed" in fault.args[0], fault
for t in threads: t.join()
"""
    for _ in range(3):   # the interleaving differs from run to run
        run_python(code, timeout=300)
