"""The package's worker threads, kept from call to call.

A call with ``workers=k`` runs its work on k threads at once. Starting k new
threads for every call costs more than it seems: a new thread has to be
placed on a core while the call's other threads already keep cores busy, and
on virtual machines that placement was seen to take tens of milliseconds a
thread, so that the last of eight threads of a 50 ms call began when the call
was nearly over. The package therefore keeps the threads it started: a
thread that has finished its share of a call waits, idle, for the next one,
and is handed work in about a tenth of a millisecond. A thread idle for
`IDLE_SECONDS` ends, so a process that stopped calling holds no threads.

Calls from several threads at once never wait for each other's threads: a
call takes idle threads if there are enough and starts new ones for the rest.
"""

import os
import queue
import threading
from collections import deque
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from concurrent.futures import Future

__all__ = ["IDLE_SECONDS", "Pool", "Team", "for_each"]

# How long a kept thread waits for work before it ends, seconds.
IDLE_SECONDS = 30.0

Task = Callable[[], object]
Item = TypeVar("Item")
Result = TypeVar("Result")
Memory = TypeVar("Memory")

_lock = threading.Lock()
# The task queue of every idle thread; a thread is handed work by a put on its queue.
_idle: list["queue.SimpleQueue[tuple[Task, Task]]"] = []
_started = 0  # threads started in this process, for their names


def _serve(tasks: "queue.SimpleQueue[tuple[Task, Task]]") -> None:
    while True:
        try:
            run, finished = tasks.get(timeout=IDLE_SECONDS)
        except queue.Empty:
            with _lock:
                if any(idle is tasks for idle in _idle):
                    _idle.remove(tasks)
                    return
            run, finished = tasks.get()  # taken off the idle list just as the wait ended: work is on its way
        try:
            run()
        finally:
            # Idle again before the caller hears that the run is over, so that
            # its next call finds this thread rather than starting another.
            with _lock:
                _idle.append(tasks)
            finished()
            # An idle thread holds nothing of the call it served (its work
            # arrays, its results) while it waits for the next one.
            del run, finished


def _hand(run: Task, finished: Task) -> None:
    """Run `run` on an idle kept thread, or on a new one; then `finished`, once the thread is idle again."""
    global _started
    with _lock:
        if _idle:
            _idle.pop().put((run, finished))
            return
        _started += 1
        name = f"siteamp-worker-{_started}"
    tasks: "queue.SimpleQueue[tuple[Task, Task]]" = queue.SimpleQueue()
    tasks.put((run, finished))
    threading.Thread(target=_serve, args=(tasks,), name=name, daemon=True).start()


def _forget_threads() -> None:
    # A forked child has only the thread that forked: the kept threads, and
    # whatever state of the lock they left, stayed with the parent.
    global _lock, _idle, _started
    _lock = threading.Lock()
    _idle = []
    _started = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_threads)


class Team:
    """Runs of one task on kept threads at once, and a wait for all of them.

    ``start(k)`` hands the task to k threads; `wait` waits until every run
    handed out has returned, and `join` also raises the first exception a
    run raised. Wait whatever stops the call (a ``finally`` or an
    ``except BaseException``), so that no run outlives it.
    """

    def __init__(self, task: Task) -> None:
        self._task = task
        self._running = 0
        self._done = threading.Condition(threading.Lock())
        self._failures: list[BaseException] = []

    def start(self, count: int) -> None:
        """Hand the task to `count` more threads (an error starting a thread is raised)."""
        for _ in range(count):
            with self._done:
                self._running += 1
            try:
                _hand(self._run, self._finished)
            except BaseException:
                with self._done:
                    self._running -= 1
                raise

    def _run(self) -> None:
        try:
            self._task()
        except BaseException as error:  # the thread itself lives on for the next call
            with self._done:
                self._failures.append(error)

    def _finished(self) -> None:
        with self._done:
            self._running -= 1
            if self._running == 0:
                self._done.notify_all()

    def wait(self) -> None:
        """Wait until every run handed out has returned."""
        with self._done:
            while self._running > 0:
                self._done.wait()

    def join(self) -> None:
        """Wait until every run handed out has returned; raise the first exception one raised."""
        self.wait()
        if self._failures:
            raise self._failures[0]


def for_each(
    items: Iterable[Item], handle: Callable[[Item, Memory], object], workers: int, memory: Callable[[], Memory]
) -> None:
    """``handle(item, work)`` for every item, the items taken in turn by `workers` kept threads.

    Each thread makes its work memory ``work = memory()`` once, at its first
    item, and drops it when its share is done. The thread that made an
    object frees it at once when it drops the last reference; dropped by
    another thread, the object would wait for its maker, and a kept thread
    may wait idle for a long time.

    With one worker the items are handled on the calling thread. An exception
    from a run of `handle`, or one raised on the calling thread while it waits
    (KeyboardInterrupt), stops every thread after its current item and is
    raised once all have stopped.
    """
    if workers <= 1:
        work: Memory | None = None
        for item in items:
            if work is None:
                work = memory()
            handle(item, work)
        return
    lock = threading.Lock()
    following = iter(items)
    stopping = False

    def share() -> None:
        nonlocal stopping
        work: Memory | None = None
        while True:
            with lock:
                if stopping:
                    return
                try:
                    item = next(following)
                except StopIteration:
                    return
            if work is None:
                work = memory()
            try:
                handle(item, work)
            except BaseException:
                with lock:
                    stopping = True  # the other threads stop after their item
                raise

    team = Team(share)
    try:
        team.start(workers)
        team.join()
    except BaseException:
        with lock:
            stopping = True
        team.wait()
        raise


class Pool:
    """Tasks submitted one at a time, run on at most `workers` kept threads at once.

    `submit` returns a `concurrent.futures.Future` of the task's result (or
    its exception); the tasks start in the order submitted. `shutdown`
    cancels the tasks not yet begun and waits for those running, so that
    none outlives the caller's use of the pool: call it whatever stops the
    caller (a ``finally``).
    """

    def __init__(self, workers: int) -> None:
        self._workers = max(1, workers)
        self._changed = threading.Condition(threading.Lock())
        self._pending: "deque[tuple[Future[Any], Callable[..., Any], tuple[Any, ...]]]" = deque()
        self._serving = 0  # threads taking tasks off the queue

    def submit(self, task: "Callable[..., Result]", *args: object) -> "Future[Result]":
        """Queue ``task(*args)``; a kept thread takes it up as soon as one of the pool's is free."""
        from concurrent.futures import Future  # here, for the factors alone never need it

        future: "Future[Result]" = Future()
        with self._changed:
            self._pending.append((future, task, args))
            another = self._serving < self._workers
            if another:
                self._serving += 1
        if another:
            try:
                _hand(self._serve, _nothing)
            except BaseException:
                with self._changed:
                    self._serving -= 1
                    self._changed.notify_all()
                raise
        return future

    def _serve(self) -> None:
        while True:
            with self._changed:
                if not self._pending:
                    self._serving -= 1
                    self._changed.notify_all()
                    return
                future, task, args = self._pending.popleft()
            if future.set_running_or_notify_cancel():
                try:
                    future.set_result(task(*args))
                except BaseException as error:  # the caller sees it through the future
                    future.set_exception(error)
            # Nothing of a task stays with the thread while it takes the next one.
            del future, task, args

    def shutdown(self) -> None:
        """Cancel the tasks not yet begun, and wait for those running."""
        with self._changed:
            for future, _, _ in self._pending:
                future.cancel()
            self._pending.clear()
            while self._serving:
                self._changed.wait()


def _nothing() -> None:
    pass
