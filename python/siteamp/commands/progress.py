"""A progress bar on a terminal, silence everywhere else."""

import time
from typing import TextIO

__all__ = ["LARGE", "LARGE_INPUT", "Progress"]

# Runs of at least this many stations count as large.
LARGE = 20_000
# Inputs of at least this many bytes count as large.
LARGE_INPUT = 200_000


class Progress:
    """One line on `stream`, redrawn at most ten times a second.

    Parameters
    ----------
    stream : text stream
        Where the bar is drawn.
    label : str
        What is being done.
    total : int
        The amount of work, in stations or (with `in_bytes`) bytes.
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
        self._drawn_at = float("-inf")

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
        """A bar that draws when `allowed`, on a terminal, for a known, large total."""
        large = LARGE_INPUT if in_bytes else LARGE
        enabled = allowed and total is not None and total >= large and cls.is_terminal(stream)
        return cls(stream, label, total or 0, enabled, in_bytes=in_bytes)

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

    def _amount(self, value: int) -> str:
        return f"{value / 1e6:,.1f} MB" if self.in_bytes else f"{value:,}"

    def _draw(self) -> None:
        share = self.done / self.total if self.total else 1.0
        filled = int(share * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        amounts = f"{self._amount(self.done)}/{self._amount(self.total)}"
        self.stream.write(f"\rsiteamp: {self.label:<10} [{bar}] {share:4.0%}  {amounts}")
        self.stream.flush()

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
