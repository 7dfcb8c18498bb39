"""Large calls of `_utils` in pieces of bounded duration.

A `_utils` call stays attached to the interpreter from its start to its end.
On the free-threaded interpreter a thread inside a long native call therefore
holds every other thread at the next stop-the-world pause, and any garbage
collection in any thread causes one: a single 300,000-site BA18 call stalled an
unrelated thread for seconds. The package never hands `_utils` more than one
piece of sites at a time. Each piece's rows go into one result matrix
allocated up front, so no pause waits longer than one piece, and since every
row depends on its own site alone the result has the bits of one call over all
sites.

Pieces also let large calls scale over threads as small ones do. One call over
many sites makes one large matrix: fresh memory from the system, faulted in
page by page while the model writes it, and returned to the system (a TLB
shootdown on every core that runs the process) when it is freed. A piece's
matrix is small: it comes from the calling thread's own heap arena, is reused
from piece to piece while it is still in that core's cache, and only the
result itself is fresh memory, first touched by the thread that fills its rows.
"""

import queue
import threading
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING

import numpy as np

from siteamp.core import threads as _threads

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["PIECE_BYTES", "evaluate", "fill", "fill_on_threads", "piece_bounds", "sites_per_piece"]

Function = Callable[..., "NDArray[np.float64]"]

# Bytes of factors per piece. The cost of a site is close to proportional to
# the columns it fills (one thread on a 2.2 GHz EPYC core: about 2.4 ns per
# byte of factors for CB14's 22 columns and 1.8 ns for BA18's 301 with the
# vector math, 5 and 6 ns with the C library's scalar functions), so one
# budget of bytes bounds the duration of a piece of either model: one to three
# milliseconds, sanitizer builds included a few tens. A piece's matrix is also about the
# size of a core's L2 cache (512 KiB on that EPYC), so it is still cached when
# it is copied into the result, and the per-call cost of `_utils`
# (microseconds) stays well under 1% of a piece.
PIECE_BYTES = 512 * 1024


def sites_per_piece(width: int) -> int:
    """The most sites one `_utils` call gets when each site fills `width` columns."""
    return max(1, PIECE_BYTES // (8 * max(1, width)))


def piece_bounds(start: int, stop: int, width: int) -> Iterator[tuple[int, int]]:
    """Contiguous ranges of at most `sites_per_piece(width)` sites covering start..stop."""
    step = sites_per_piece(width)
    for low in range(start, stop, step):
        yield low, min(low + step, stop)


def fill(
    function: Function,
    vs30: "NDArray[np.float64]",
    vs30_sim: "NDArray[np.float64]",
    pga: "NDArray[np.float64]",
    out: "NDArray[np.float64]",
    start: int,
    stop: int,
    extra: "Sequence[NDArray[np.float64]]" = (),
) -> None:
    """Write the factors of sites start..stop into the same rows of `out`, piece by piece.

    `extra` holds a model's further site inputs (depths, say), each with a
    first axis of sites: `function` gets their rows of the piece after pga.
    """
    for low, high in piece_bounds(start, stop, out.shape[1]):
        out[low:high] = function(vs30[low:high], vs30_sim[low:high], pga[low:high], *(e[low:high] for e in extra))


def evaluate(
    function: Function,
    vs30: "NDArray[np.float64]",
    vs30_sim: "NDArray[np.float64]",
    pga: "NDArray[np.float64]",
    width: int,
    extra: "Sequence[NDArray[np.float64]]" = (),
) -> "NDArray[np.float64]":
    """The (n, width) factors of all sites on the calling thread, in pieces.

    Up to one piece of sites is a single call, whose matrix is returned as it
    is; more sites fill a matrix allocated once for them all.
    """
    n = vs30.shape[0]
    if n <= sites_per_piece(width):
        return function(vs30, vs30_sim, pga, *extra)
    out = np.empty((n, width), dtype=np.float64)
    fill(function, vs30, vs30_sim, pga, out, 0, n, extra)
    return out


def fill_on_threads(
    function: Function,
    vs30: "NDArray[np.float64]",
    vs30_sim: "NDArray[np.float64]",
    pga: "NDArray[np.float64]",
    out: "NDArray[np.float64]",
    chunks: Sequence[tuple[int, int]],
    workers: int,
    progress: Callable[[int], object] | None = None,
    extra: "Sequence[NDArray[np.float64]]" = (),
) -> None:
    """Write the factors of the sites of `chunks` into the same rows of `out` on `workers` threads.

    The chunks' pieces are taken in order by whichever thread is free, so a
    thread that the system holds back delays the call by one piece at most,
    and rows are first touched by the thread that computes them.
    `progress`, if given, is called on the calling thread with the number of
    sites of each chunk whose every piece is done. An exception from a piece,
    or one raised on the calling thread (KeyboardInterrupt, or from
    `progress`), stops every thread after its current piece and is raised.
    """
    width = out.shape[1]
    pieces = [(index, low, high) for index, (start, stop) in enumerate(chunks)
              for low, high in piece_bounds(start, stop, width)]
    pieces_left = [0] * len(chunks)
    for index, _, _ in pieces:
        pieces_left[index] += 1
    lock = threading.Lock()
    next_piece = 0
    stopped = False
    finished: queue.SimpleQueue[int | None] = queue.SimpleQueue()  # chunk indices; None: a piece failed

    def work() -> None:
        nonlocal next_piece, stopped
        while True:
            with lock:
                if stopped or next_piece == len(pieces):
                    return
                index, low, high = pieces[next_piece]
                next_piece += 1
            try:
                out[low:high] = function(vs30[low:high], vs30_sim[low:high], pga[low:high],
                                         *(e[low:high] for e in extra))
            except BaseException:
                with lock:
                    stopped = True
                finished.put(None)
                raise  # the team keeps it for join()
            with lock:
                pieces_left[index] -= 1
                chunk_done = pieces_left[index] == 0
            if chunk_done:
                finished.put(index)

    team = _threads.Team(work)
    try:
        team.start(min(workers, len(pieces)))
        for _ in chunks:
            index = finished.get()
            if index is None:
                break
            if progress is not None:
                start, stop = chunks[index]
                progress(stop - start)
    finally:
        with lock:
            stopped = True
        team.wait()
    team.join()  # every run has returned: raises the first failure of one
