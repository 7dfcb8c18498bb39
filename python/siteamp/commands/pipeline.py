"""The command's one pipeline: chunks of stations in, factors computed a part at a time, one writer out.

A chunk of stations (all of them, when the command is not streaming) is cut
into parts of a bounded number of factors. Each part is computed and made
into its output (CSV text, an array, a table) on a worker thread, and handed
to the writer in input order. At most one part per worker, and one more, are
in flight, together no more than half the chunk, so the memory held besides
the chunk is bounded by the chunk itself, whatever the number of workers; and no single call into the model runs long, so a
pause of the interpreter for garbage collection never waits long for it.
"""

import contextlib
import dataclasses
import math
import queue
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, wait
from typing import TYPE_CHECKING, ContextManager, Protocol, TypeVar

from siteamp.core.threads import Pool
from siteamp.io.writers import Part

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

    from siteamp.factors.models import Model, SiteAmplification
    from siteamp.io.station_stream import StationChunk

__all__ = ["PART_NUMBERS", "Kept", "Totals", "Writer", "ahead", "run"]

T = TypeVar("T")

# The most factors a part holds (2 MiB of them, and about 5 MB of CSV text):
# about ten milliseconds of computing and as many of text.
PART_NUMBERS = 1 << 18


class Stops(Protocol):
    """Where a stop of the run (a signal) may be raised."""

    def check(self) -> None:
        """Raise a stop that has come, if any."""

    def interruptible(self) -> ContextManager[None]:
        """A block where a stop is raised as soon as it comes."""


class _NoStops:
    def check(self) -> None:
        pass

    def interruptible(self) -> ContextManager[None]:
        return contextlib.nullcontext()


class Writer(Protocol):
    """One output format, written a part at a time."""

    def start(self, model: "Model", extra_columns: Sequence[str], first: "StationChunk") -> None:
        """Called once, on the first chunk, before any part."""

    def make(self, part: Part) -> object:
        """The output of one part; called on a worker thread."""

    def put(self, made: object) -> None:
        """Write what `make` made; called in input order."""

    def finish(self) -> None:
        """Called once after the last part."""


def _pick(result: "SiteAmplification", rows: "Sequence[int] | slice") -> "SiteAmplification":
    """Rows `rows` of `result`, copied (so that the rest can be freed)."""
    import numpy as np

    picked = np.arange(len(result))[rows] if isinstance(rows, slice) else np.asarray(rows, dtype=np.intp)
    return dataclasses.replace(
        result,
        factors=result.factors[picked], vs30=result.vs30[picked],
        vs30_sim=result.vs30_sim[picked], pga=result.pga[picked],
    )


class Kept:
    """A few stations' factors kept from the stream, for the summary and the plot."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self._parts: list["SiteAmplification"] = []

    def __len__(self) -> int:
        return len(self.names)

    def add(self, names: Sequence[str], result: "SiteAmplification") -> None:
        if names:
            self.names += names
            self._parts.append(result)

    def result(self, order: Sequence[int] | None = None) -> "SiteAmplification":
        """The kept rows as one result, in the order kept (or rows `order` of it)."""
        import numpy as np

        stacked = {
            name: np.concatenate([getattr(part, name) for part in self._parts])
            for name in ("factors", "vs30", "vs30_sim", "pga")
        }
        if order is not None:
            stacked = {name: array[list(order)] for name, array in stacked.items()}
        for array in stacked.values():
            array.flags.writeable = False
        return dataclasses.replace(
            self._parts[0], factors=stacked["factors"], vs30=stacked["vs30"],
            vs30_sim=stacked["vs30_sim"], pga=stacked["pga"],
        )


@dataclasses.dataclass
class Totals:
    """What a run of the pipeline saw.

    Attributes
    ----------
    stations : int
        Stations read.
    own_pga : int
        How many of them gave their own PGA.
    chunks : int
        Chunks read.
    head : Kept
        The first stations (up to the number asked for).
    named : Kept
        The stations asked for by name, in the order met.
    """

    stations: int = 0
    own_pga: int = 0
    chunks: int = 0
    head: Kept = dataclasses.field(default_factory=Kept)
    named: Kept = dataclasses.field(default_factory=Kept)


@dataclasses.dataclass
class _Made:
    output: object
    head: tuple[list[str], "SiteAmplification"]
    named: tuple[list[str], "SiteAmplification"]
    stations: int


def _in_flight(workers: int) -> int:
    """The most parts computed or waiting to be written at once: one a worker, and the next."""
    return workers + 1


def _part_bounds(stations: int, width: int, workers: int) -> Iterator[tuple[int, int]]:
    """Parts of a chunk: at most PART_NUMBERS factors, and small enough that the parts in flight
    hold no more than half the chunk."""
    share = math.ceil(stations / (2 * _in_flight(workers))) if workers > 1 else stations
    size = max(1, min(PART_NUMBERS // max(width, 1), share))
    for start in range(0, stations, size):
        yield start, min(start + size, stations)


def run(
    chunks: Iterable["StationChunk"],
    model: "Model",
    compute: Callable[["NDArray[np.float64]", "NDArray[np.float64]"], "SiteAmplification"],
    writer: Writer,
    extra_columns: Callable[[], Sequence[str]],
    *,
    workers: int = 1,
    keep_first: int = 0,
    wanted: frozenset[str] = frozenset(),
    stations_done: Callable[[int], object] | None = None,
    chunk_read: Callable[["StationChunk"], object] | None = None,
    stops: Stops | None = None,
) -> Totals:
    """Compute and write every station of `chunks`.

    Parameters
    ----------
    chunks : iterable of StationChunk
        The stations.
    model : Model
        The model computed.
    compute : callable
        ``compute(vs30, pga, extras, tables, lines)``: the factors of a part's stations, given
        their extra columns (for the depths a model takes) and each station's table and line.
    writer : Writer
        Where the factors go.
    extra_columns : callable
        The names of the extra columns, asked for once the first chunk is read.
    workers : int, default 1
        Threads computing and making output at once.
    keep_first : int, default 0
        How many of the first stations to keep (`Totals.head`).
    wanted : frozenset of str
        Names of stations to keep wherever they are (`Totals.named`).
    stations_done : callable, optional
        Called on this thread with the number of stations of each part written.
    chunk_read : callable, optional
        Called on this thread with each chunk as it arrives.
    stops : Stops, optional
        Checked between parts, and while waiting; reading on this thread is interruptible.

    Returns
    -------
    Totals
    """
    totals = Totals()
    width = model.frequencies().size
    pool = Pool(workers) if workers > 1 else None
    started = False

    def made(part_names: Sequence[str], part: Part, skipped: int) -> _Made:
        head_rows = max(0, keep_first - skipped)
        found = [row for row, name in enumerate(part_names) if name in wanted] if wanted else []
        return _Made(
            writer.make(part),
            (list(part_names[:head_rows]), _pick(part.result, slice(0, head_rows))),
            ([part_names[row] for row in found], _pick(part.result, found)),
            len(part_names),
        )

    def work(chunk: "StationChunk", start: int, stop: int, skipped: int) -> _Made:
        whole = start == 0 and stop == len(chunk)
        names = chunk.names if whole else chunk.names[start:stop]
        extras = chunk.extras if whole else chunk.extras[start:stop]
        result = compute(chunk.vs30[start:stop], chunk.pga[start:stop], extras, chunk.tables[start:stop],
                         chunk.lines[start:stop])
        return made(names, Part(names, extras, result, chunk.tables[start:stop], chunk.lines[start:stop]), skipped)

    def deliver(done: _Made) -> None:
        writer.put(done.output)
        totals.head.add(*done.head)
        totals.named.add(*done.named)
        if stations_done is not None:
            stations_done(done.stations)

    stops = stops or _NoStops()

    def finished(future: "Future[_Made]") -> _Made:
        while True:  # waits in short steps, so that a stop is seen; no exception cuts a lock's use short
            stops.check()
            done, _ = wait([future], timeout=0.05)
            if done:
                return future.result()

    def next_chunk(source: Iterator["StationChunk"]) -> "StationChunk | None":
        if pool is not None:  # on the reading thread: waited for in short steps
            return next(source, None)
        with stops.interruptible():  # read here: a pipe that never ends can be left at once
            return next(source, None)

    try:
        source = iter(ahead(chunks, stops=stops) if pool is not None else chunks)
        chunks = source  # closed at the end
        in_flight: deque[Future[_Made]] = deque()
        while (chunk := next_chunk(source)) is not None:
            if chunk_read is not None:
                chunk_read(chunk)
            if not started:
                writer.start(model, extra_columns(), chunk)
                started = True
            for start, stop in _part_bounds(len(chunk), width, workers):
                stops.check()
                skipped = totals.stations + start
                if pool is None:
                    deliver(work(chunk, start, stop, skipped))
                    continue
                if len(in_flight) >= _in_flight(workers):
                    deliver(finished(in_flight.popleft()))  # each part is let go once written
                in_flight.append(pool.submit(work, chunk, start, stop, skipped))
            totals.stations += len(chunk)
            totals.own_pga += chunk.own_pga
            totals.chunks += 1
            del chunk  # nothing of this chunk outlives its parts
        while in_flight:
            deliver(finished(in_flight.popleft()))
        if started:
            writer.finish()
    finally:
        close = getattr(chunks, "close", None)
        if close is not None:
            close()
        if pool is not None:
            pool.shutdown()
    return totals


_DONE = object()


class _Failed:
    def __init__(self, error: BaseException) -> None:
        self.error = error


def ahead(items: Iterable[T], depth: int = 1, stops: Stops | None = None) -> Iterator[T]:
    """The items of `items`, in order, produced on a thread of their own up
    to `depth` items ahead of the consumer (in parallel with it on the
    free-threaded interpreter).

    An exception raised by `items` is raised here when its turn comes. When
    the consumer stops early (an exception, or closing this generator), the
    producer stops at its next item, and this waits for it to finish. The
    consumer waits in short steps, checking `stops` at each.
    """
    stops = stops or _NoStops()
    handoff: queue.Queue[object] = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def put(item: object) -> bool:
        while not stop.is_set():
            try:
                handoff.put(item, timeout=0.05)
                return True
            except queue.Full:
                pass
        return False

    def produce() -> None:
        try:
            for item in items:
                if not put(item):
                    return
            put(_DONE)
        except BaseException as error:  # handed to the consumer, raised there
            put(_Failed(error))
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()

    # A thread of its own, not a kept worker: reading may block for ever on a
    # pipe that never ends, and it is then left to end with the process.
    producer = threading.Thread(target=produce, name="siteamp-reader", daemon=True)
    producer.start()
    try:
        while True:
            stops.check()
            try:
                item = handoff.get(timeout=0.05)
            except queue.Empty:
                continue
            if item is _DONE:
                break
            if isinstance(item, _Failed):
                raise item.error
            yield item  # type: ignore[misc]
    except BaseException:
        # Stopped early: the producer may be blocked reading a pipe that never ends, so it is
        # given a moment to stop, and otherwise left to end with the process (it is a daemon).
        stop.set()
        producer.join(timeout=1.0)
        raise
    stop.set()
    producer.join()
