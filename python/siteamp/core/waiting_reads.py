"""Files opened for reading so that a wait on a pipe, a terminal or a socket never hides a signal.

A signal that comes just before a blocking read begins (or that the kernel
gives to another thread) does not interrupt the read: its C handler has run,
and the Python handler that ends the run waits for the interpreter's next
check, which a read of a pipe that sends nothing more never reaches. So these
files wait for data in `poll`, `WAIT_STEP` seconds at a time, and the
interpreter makes that check between the steps: a stop is seen within one
step. Regular files are opened as `open` opens them.
"""

import io
import os
import select
import stat
from typing import Any, BinaryIO, TextIO

__all__ = ["WAIT_STEP", "open_binary", "open_text", "waiting_if_not_a_file"]

WAIT_STEP = 0.1  # seconds


class _WaitingReads(io.RawIOBase):
    """The raw reads of `stream`, each after a wait in steps until it has data (or has ended)."""

    def __init__(self, stream: BinaryIO) -> None:
        super().__init__()
        self._stream = stream
        self._ready = select.poll()
        self._ready.register(stream.fileno(), select.POLLIN)

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._stream.fileno()

    def readinto(self, buffer: Any) -> int:
        while not self._ready.poll(WAIT_STEP * 1000):
            pass  # the loop's own check runs a handler that is due
        return os.readinto(self._stream.fileno(), buffer)

    def close(self) -> None:
        if not self.closed:
            super().close()
            self._stream.close()


def waiting_if_not_a_file(stream: BinaryIO) -> BinaryIO:
    """`stream` (buffered, not yet read from), or where a read of it can wait for ever (it is not a
    regular file), a buffered stream of the same bytes that waits in steps; closing it closes `stream`."""
    if not hasattr(select, "poll") or not hasattr(os, "readinto"):
        return stream
    try:
        regular = stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except OSError:
        return stream
    return stream if regular else io.BufferedReader(_WaitingReads(stream))  # type: ignore[return-value]


def open_binary(path: "str | os.PathLike[str]") -> BinaryIO:
    """`open(path, "rb")`, waiting in steps where `path` is not a regular file."""
    return waiting_if_not_a_file(open(path, "rb"))


def open_text(path: "str | os.PathLike[str]", *, encoding: str, errors: str = "strict") -> TextIO:
    """`open(path, encoding=encoding, errors=errors)`, waiting in steps where `path` is not a regular file."""
    return io.TextIOWrapper(open_binary(path), encoding=encoding, errors=errors)
