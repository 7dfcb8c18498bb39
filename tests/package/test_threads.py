"""`workers=`: sites in contiguous chunks on several threads, the same bits as one call."""

import gc
import os
import signal
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from package_support import DIRECT, MODELS, bits

import siteamp
from siteamp.factors import pieces as _pieces
from siteamp.core import threads as _threads
from siteamp.factors.models import _evaluate


def _sites(n, seed=11):
    rng = np.random.default_rng(seed)
    return rng.uniform(150, 1500, n), rng.uniform(300, 1100, n), rng.uniform(0, 1.5, n)


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize(("n", "workers"), [(0, 4), (1, 4), (5, 2), (5, 8), (1000, 3), (1000, 7), (20_000, 16)])
def test_threads_give_the_bits_of_one_call(model, n, workers):
    vs30, vs30_sim, pga = _sites(n)
    alone = siteamp.amplification(model, vs30, vs30_sim, pga, check="off")  # Vs30 from 150: BA18's lie from 180
    chunked = siteamp.amplification(model, vs30, vs30_sim, pga, workers=workers, check="off")
    assert bits(chunked.factors).tobytes() == bits(alone.factors).tobytes()
    assert bits(alone.factors).tobytes() == bits(DIRECT[model](vs30, vs30_sim, pga)).tobytes()


@pytest.mark.parametrize(
    "vs30",
    [
        pytest.param(np.linspace(150, 1500, 300_001), id="float64"),
        pytest.param(np.arange(300_001, dtype=np.int32) % 1300 + 200, id="int32"),
        pytest.param(np.linspace(150, 1500, 600_002, dtype=np.float32)[::-2], id="float32, reversed, strided"),
        pytest.param(np.array([420.0]), id="one value"),
    ],
)
def test_large_inputs_copied_on_threads_are_the_inputs_copied_on_one(vs30):
    pga = np.linspace(0.01, 1.5, 300_001)  # sets the number of sites where vs30 is one value
    one = siteamp.campbell_bozorgnia_2014(vs30, 760, pga)
    many = siteamp.campbell_bozorgnia_2014(vs30, 760, pga, workers=5)
    for name in ("vs30", "vs30_sim", "pga", "factors"):
        got, want = getattr(many, name), getattr(one, name)
        assert got.flags.c_contiguous and not got.flags.writeable
        assert bits(got).tobytes() == bits(want).tobytes(), name


def test_chunks_are_contiguous_cover_every_site_and_run_off_the_calling_thread():
    seen = []
    gate = threading.Barrier(4, timeout=30)

    def recording(vs30, vs30_sim, pga):
        seen.append((vs30[0], vs30.size, threading.get_ident()))
        gate.wait()  # all four chunks are in flight at once, or this times out
        return np.repeat(vs30[:, None], 2, axis=1)

    vs30 = np.arange(10.0)
    factors = _evaluate(recording, vs30, vs30, vs30, width=2, workers=4)
    assert sorted((first, size) for first, size, _ in seen) == [(0.0, 3), (3.0, 3), (6.0, 2), (8.0, 2)]
    assert threading.get_ident() not in {ident for *_, ident in seen}
    assert len({ident for *_, ident in seen}) == 4
    assert factors.tolist() == [[k, k] for k in vs30]


def test_default_is_one_call_on_the_calling_thread():
    calls = []

    def recording(vs30, vs30_sim, pga):
        calls.append(threading.get_ident())
        return np.zeros((vs30.size, 1))

    _evaluate(recording, *_sites(100), width=1, workers=1)
    assert calls == [threading.get_ident()]


def test_progress_counts_every_site_and_a_failing_chunk_raises():
    done = []
    _evaluate(lambda v, s, p: np.zeros((v.size, 3)), *_sites(1000), width=3, workers=3, chunks=7, progress=done.append)
    assert sum(done) == 1000 and len(done) == 7

    def failing(vs30, vs30_sim, pga):
        if vs30.size and vs30[0] >= 500:
            raise ValueError("chunk failed")
        return np.zeros((vs30.size, 1))

    with pytest.raises(ValueError, match="chunk failed"):
        _evaluate(failing, np.arange(1000.0), np.ones(1000), np.ones(1000), width=1, workers=4)


def test_many_callers_with_workers_at_once():
    vs30, vs30_sim, pga = _sites(5000)
    expected = bits(siteamp.campbell_bozorgnia_2014(vs30, vs30_sim, pga).factors).tobytes()
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(
            lambda k: siteamp.campbell_bozorgnia_2014(vs30, vs30_sim, pga, workers=1 + k % 4).factors, range(32)
        ))
    assert all(bits(factors).tobytes() == expected for factors in results)


def test_a_thread_held_back_delays_no_more_than_its_piece():
    # Sites in 12 pieces of one site; the first piece taken waits until every
    # other piece is done, which only other threads can do.
    width = _pieces.PIECE_BYTES // 8
    vs30 = np.arange(12.0)
    held, rest_done, ran = threading.Event(), threading.Event(), []
    lock = threading.Lock()

    def recording(vs30, vs30_sim, pga):
        with lock:
            first = not held.is_set()
            held.set()
            ran.append((vs30[0], threading.get_ident()))
            if len(ran) == 12:
                rest_done.set()
        if first:
            assert rest_done.wait(timeout=30)
        return np.repeat(vs30[:, None], width, axis=1)

    factors = _evaluate(recording, vs30, vs30, vs30, width=width, workers=3)
    assert sorted(site for site, _ in ran) == vs30.tolist()
    assert len({ident for _, ident in ran}) >= 2
    assert (factors == vs30[:, None]).all()


def test_an_exception_on_the_calling_thread_stops_every_thread_after_its_piece():
    width = _pieces.PIECE_BYTES // 8  # one site a piece
    calls = []
    inside = []
    lock = threading.Lock()

    def slow(vs30, vs30_sim, pga):
        with lock:
            inside.append(1)
        calls.append(vs30[0])
        threading.Event().wait(0.002)
        with lock:
            inside.pop()
        return np.zeros((vs30.size, width))

    def interrupt(done):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _evaluate(slow, np.arange(400.0), np.ones(400), np.ones(400), width=width, workers=4, chunks=400,
                  progress=interrupt)
    assert not inside  # every piece had ended when the call raised
    stopped_at = len(calls)
    threading.Event().wait(0.05)
    assert len(calls) == stopped_at < 40  # and no thread took another


@pytest.mark.thread_unsafe(reason="watches the threads the package keeps, which every test shares")
def test_kept_threads_serve_later_calls_and_calls_from_several_threads_at_once():
    """Calls reuse the threads of earlier calls, and calls at once never wait for
    each other's threads: eight calls of four workers, each holding its four
    threads until all 32 pieces are in flight, finish only if 32 threads run."""
    width = _pieces.PIECE_BYTES // 8  # one site a piece
    gate = threading.Barrier(32, timeout=30)
    used = set()

    def held(vs30, vs30_sim, pga):
        used.add(threading.get_ident())
        gate.wait()
        return np.zeros((vs30.size, width))

    def call():
        _evaluate(held, np.arange(4.0), np.ones(4), np.ones(4), width=width, workers=4)

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda _: call(), range(8)))
    assert len(used) == 32
    first = set(used)
    used.clear()
    gate = threading.Barrier(4, timeout=30)
    call()
    assert used <= first  # the same threads again, none new


def test_a_task_that_raises_leaves_its_thread_serving():
    team = _threads.Team(lambda: 1 / 0)
    team.start(3)
    with pytest.raises(ZeroDivisionError):
        team.join()
    ran = []
    team = _threads.Team(lambda: ran.append(threading.current_thread().name))
    team.start(3)
    team.join()
    assert len(ran) == 3 and all(name.startswith("siteamp-worker-") for name in ran)


def test_idle_threads_hold_nothing_of_the_calls_they_served():
    """A kept thread waiting for work must not keep its last call's task alive:
    that would hold the call's arrays (its result, its work arrays) for as long
    as the thread waits."""

    class Marker:
        pass

    marker = Marker()
    held = weakref.ref(marker)
    _threads.for_each(range(8), lambda item, work, marker=marker: None, 4, list)
    del marker
    gc.collect()  # not a cycle that a collection would free: a reference from a waiting thread
    assert held() is None


@pytest.mark.thread_unsafe(reason="forks the process")
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(os.environ.get("SITEAMP_SANITIZED") == "thread",
                    reason="ThreadSanitizer forbids starting threads in a forked child")
def test_a_forked_child_starts_threads_of_its_own():
    """The parent's kept threads do not exist in a forked child: a child that
    handed work to them would wait for ever."""
    siteamp.campbell_bozorgnia_2014(np.full(10_000, 400.0), 760, 0.2, workers=4)  # threads kept
    code = (
        "import numpy as np, siteamp\n"
        "siteamp.campbell_bozorgnia_2014(np.full(10_000, 400.0), 760, 0.2, workers=4)\n"
    )
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:
        try:
            exec(code, {})
            os._exit(0)
        except BaseException:
            os._exit(1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung handing work to its parent's threads")


def test_a_pool_runs_at_most_its_workers_at_once_and_keeps_each_outcome():
    running, most, lock = 0, 0, threading.Lock()

    def task(value):
        nonlocal running, most
        with lock:
            running += 1
            most = max(most, running)
        time.sleep(0.01)
        with lock:
            running -= 1
        if value == 3:
            raise ValueError("three")
        return value * 10

    pool = _threads.Pool(2)
    try:
        futures = [pool.submit(task, value) for value in range(6)]
        outcomes = [future.exception() or future.result() for future in futures]
    finally:
        pool.shutdown()
    assert most == 2
    assert outcomes[:3] + outcomes[4:] == [0, 10, 20, 40, 50]
    assert isinstance(outcomes[3], ValueError)


def test_a_pool_shut_down_cancels_what_has_not_begun_and_waits_for_what_runs():
    release, begun = threading.Event(), threading.Event()

    def hold():
        begun.set()
        release.wait(5)
        return "held"

    pool = _threads.Pool(1)
    first = pool.submit(hold)
    later = pool.submit(hold)
    assert begun.wait(5)
    # The first task is released only once shutdown has cancelled the later
    # one, whatever the machine's load: a fixed delay let it finish first.
    closing = threading.Thread(target=pool.shutdown)
    closing.start()
    deadline = time.monotonic() + 5
    while not later.cancelled() and time.monotonic() < deadline:
        time.sleep(0.001)
    assert closing.is_alive() and not first.done()
    release.set()
    closing.join(5)
    assert first.result(timeout=0) == "held" and later.cancelled()
