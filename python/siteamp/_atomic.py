"""Files that appear whole or not at all."""

import os
import tempfile
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import BinaryIO

__all__ = ["OutputError", "Outputs", "write_all"]


class OutputError(OSError):
    """An output that could not be written; `path` is its target."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"cannot write {path}: {reason}")
        self.path = path
        self.reason = reason

    def __reduce__(self) -> tuple[object, ...]:
        # The constructor's arguments, not the message, so that it unpickles.
        return type(self), (self.path, self.reason), self.__dict__


def _umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


class Outputs:
    """Files written beside their targets and renamed onto them together.

    Used as a context manager: `open` gives a temporary file beside a
    target, and `commit` (at the end of the block) flushes every one to disk
    and renames each onto its target. Leaving the block by an exception, or
    without `commit`, removes the temporary files and leaves every target as
    it was. An OSError while opening, closing or renaming a file is raised as
    OutputError naming its target.
    """

    def __init__(self) -> None:
        self._pending: list[tuple[BinaryIO, str, str]] = []
        self._committed = False

    def __enter__(self) -> "Outputs":
        return self

    def open(self, path: str) -> BinaryIO:
        """A new temporary file, open for writing, that becomes `path` at `commit`."""
        directory = os.path.dirname(os.path.abspath(path))
        try:
            descriptor, temporary = tempfile.mkstemp(
                dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp"
            )
        except OSError as error:
            raise OutputError(path, error.strerror or str(error)) from error
        stream = os.fdopen(descriptor, "wb")
        self._pending.append((stream, temporary, path))
        return stream

    def write(self, path: str, writer: Callable[[BinaryIO], object]) -> None:
        """Fill a temporary file for `path` with `writer` now, and close it."""
        stream = self.open(path)
        try:
            writer(stream)
            self._close(*self._pending[-1])
        except OSError as error:
            if isinstance(error, OutputError):
                raise
            raise OutputError(path, error.strerror or str(error)) from error

    @staticmethod
    def _close(stream: BinaryIO, temporary: str, path: str) -> None:
        """Flush a temporary file to disk, close it and give it the target's mode."""
        if stream.closed:
            return
        stream.flush()
        os.fsync(stream.fileno())
        stream.close()
        try:
            mode = os.stat(path).st_mode & 0o7777
        except OSError:
            mode = 0o666 & ~_umask()
        os.chmod(temporary, mode)

    def commit(self) -> None:
        """Flush every file to disk and rename each onto its target."""
        path = ""
        try:
            for stream, temporary, path in self._pending:
                self._close(stream, temporary, path)
            for _, temporary, path in self._pending:
                os.replace(temporary, path)
        except OSError as error:
            raise OutputError(path, error.strerror or str(error)) from error
        self._committed = True

    def discard(self) -> None:
        """Close and remove every temporary file not yet renamed."""
        for stream, temporary, _ in self._pending:
            try:
                stream.close()
            except OSError:
                pass
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
        self._pending = []

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if not self._committed:
            self.discard()


def write_all(outputs: Sequence[tuple[str, Callable[[BinaryIO], object]]]) -> None:
    """Write every (path, writer) pair, or none of them.

    Each writer fills a temporary file beside its target; only when every
    writer has succeeded are the temporary files renamed onto their targets.
    On any failure the temporary files are removed and the targets are left
    as they were; an OSError is raised as OutputError naming the target.
    """
    with Outputs() as pending:
        for path, writer in outputs:
            pending.write(path, writer)
        pending.commit()
