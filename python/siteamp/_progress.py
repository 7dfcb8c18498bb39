"""A progress bar on a terminal, silence everywhere else."""

import time
from typing import TextIO

__all__ = ["LARGE", "Progress"]

# Inputs of at least this many stations (or lines) count as large.
LARGE = 20_000


class Progress:
    """One line on `stream`, redrawn at most ten times a second.

    It draws only when `enabled`; `Progress.for_stream` enables it for large
    totals on a terminal.
    """

    WIDTH = 30

    def __init__(self, stream: TextIO, label: str, total: int, enabled: bool) -> None:
        self.stream = stream
        self.label = label
        self.total = max(total, 0)
        self.enabled = enabled
        self.done = 0
        self._drawn_at = float("-inf")

    @classmethod
    def for_stream(cls, stream: TextIO, label: str, total: int, allowed: bool = True) -> "Progress":
        try:
            terminal = stream.isatty()
        except (AttributeError, ValueError):
            terminal = False
        return cls(stream, label, total, allowed and terminal and total >= LARGE)

    def advance(self, count: int) -> None:
        self.done = min(self.total, self.done + count)
        if self.enabled:
            now = time.monotonic()
            if now - self._drawn_at >= 0.1 or self.done == self.total:
                self._drawn_at = now
                self._draw()

    def close(self) -> None:
        if self.enabled:
            self.done = self.total
            self._draw()
            self.stream.write("\n")
            self.stream.flush()
            self.enabled = False

    def _draw(self) -> None:
        share = self.done / self.total if self.total else 1.0
        filled = int(share * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\rsiteamp: {self.label:<10} [{bar}] {share:4.0%}  {self.done:,}/{self.total:,}")
        self.stream.flush()

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
