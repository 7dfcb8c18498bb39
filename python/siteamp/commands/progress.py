"""A progress bar on a terminal for long work, silence everywhere else."""

import time
from types import TracebackType
from typing import TextIO

__all__ = ["LONG_RUN", "Progress"]

# Work expected to take at least this many seconds, at the pace it has gone
# so far, draws a bar; shorter work draws nothing. The pace, not the amount,
# decides: a thousand matched records take longer than a million stations.
LONG_RUN = 2.0
# The clock the pace is measured on.
_now = time.monotonic


def _duration(seconds: float) -> str:
    """`seconds` as m:ss, or h:mm:ss from an hour."""
    whole = int(seconds + 0.5)
    hours, rest = divmod(whole, 3600)
    minutes, seconds_left = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds_left:02d}" if hours else f"{minutes}:{seconds_left:02d}"


class Progress:
    """One line on `stream`, redrawn at most ten times a second, once the work looks long.

    The bar appears as soon as the pace of the work done so far says that
    the whole will take `LONG_RUN` seconds or more, and shows the time gone
    by and an estimate of the time left. It is completed only by `close`:
    leaving the block by an exception (an error, Ctrl-C) ends the line where
    the work stopped.

    Parameters
    ----------
    stream : text stream
        Where the bar is drawn.
    label : str
        What is being done.
    total : int
        The amount of work, in stations or records (or, with `in_bytes`, bytes).
    enabled : bool
        Whether to draw at all; `Progress.for_stream` decides it.
    in_bytes : bool, default False
        Show the amounts as megabytes.
    """

    WIDTH = 30

    def __init__(self, stream: TextIO, label: str, total: int, enabled: bool, *, in_bytes: bool = False) -> None:
        self.stream = stream
        self.label = label
        self.total = max(total, 0)
        self.enabled = enabled
        self.in_bytes = in_bytes
        self.done = 0
        self.shown = False  # whether the work has looked long enough to draw
        self._started = _now()
        self._drawn_at = float("-inf")
        self._width = 0  # of the line drawn last, so that a shorter one covers it
        self._drawn_done = -1  # the amount done when the line was drawn last

    @staticmethod
    def is_terminal(stream: TextIO) -> bool:
        try:
            return bool(stream.isatty())
        except (AttributeError, ValueError):
            return False

    @classmethod
    def for_stream(
        cls, stream: TextIO, label: str, total: int | None, allowed: bool = True, *, in_bytes: bool = False
    ) -> "Progress":
        """A bar that draws when `allowed`, on a terminal, for a known total, should the work take long."""
        enabled = allowed and bool(total) and cls.is_terminal(stream)
        return cls(stream, label, total or 0, enabled, in_bytes=in_bytes)

    def _expected(self, elapsed: float) -> float:
        """The whole work's time, at the pace so far."""
        return elapsed * self.total / self.done if self.done else elapsed

    def advance(self, count: int) -> None:
        self.done = min(self.total, self.done + count)
        if not self.enabled:
            return
        now = _now()
        if not self.shown:
            if self._expected(now - self._started) < LONG_RUN:
                return
            self.shown = True
        if now - self._drawn_at >= 0.1 or self.done == self.total:
            self._drawn_at = now
            self._draw(now)

    def close(self) -> None:
        """The work is complete: a bar drawn is drawn full, and its line ended."""
        if self.enabled and self.shown:
            self.done = self.total
            if self._drawn_done != self.total:
                self._draw(_now())
            self._end()
        self.enabled = False

    def stop(self) -> None:
        """The work stopped short: a bar drawn shows where the work stopped, and its line is ended."""
        if self.enabled and self.shown:
            if self._drawn_done != self.done:
                self._draw(_now())
            self._end()
        self.enabled = False

    def _end(self) -> None:
        self.stream.write("\n")
        self.stream.flush()

    def _amount(self, value: int) -> str:
        return f"{value / 1e6:,.1f} MB" if self.in_bytes else f"{value:,}"

    def _draw(self, now: float) -> None:
        share = self.done / self.total if self.total else 1.0
        filled = int(share * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        amounts = f"{self._amount(self.done)}/{self._amount(self.total)}"
        elapsed = now - self._started
        times = f"{_duration(elapsed)} elapsed"
        if 0 < self.done < self.total:
            times += f", about {_duration(self._expected(elapsed) - elapsed)} left"
        line = f"siteamp: {self.label:<10} [{bar}] {share:4.0%}  {amounts}  {times}"
        self.stream.write(f"\r{line:<{self._width}}")
        self.stream.flush()
        self._width = len(line)
        self._drawn_done = self.done

    def __enter__(self) -> "Progress":
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if error is None:
            self.close()
        else:
            self.stop()
