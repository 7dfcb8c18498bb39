"""Files that appear whole or not at all."""

import os
import tempfile
from collections.abc import Callable, Sequence
from typing import BinaryIO

__all__ = ["OutputError", "write_all"]


class OutputError(OSError):
    """An output that could not be written; `path` is its target."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"cannot write {path}: {reason}")
        self.path = path
        self.reason = reason


def _umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


def write_all(outputs: Sequence[tuple[str, Callable[[BinaryIO], object]]]) -> None:
    """Write every (path, writer) pair, or none of them.

    Each writer fills a temporary file beside its target; only when every
    writer has succeeded are the temporary files renamed onto their targets.
    On any failure the temporary files are removed and the targets are left
    as they were; an OSError is raised as OutputError naming the target.
    """
    pending: list[tuple[str, str]] = []
    path = ""
    try:
        for path, writer in outputs:
            directory = os.path.dirname(os.path.abspath(path))
            descriptor, temporary = tempfile.mkstemp(
                dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp"
            )
            pending.append((temporary, path))
            with os.fdopen(descriptor, "wb") as stream:
                writer(stream)
                stream.flush()
                os.fsync(stream.fileno())
            try:
                mode = os.stat(path).st_mode & 0o7777
            except OSError:
                mode = 0o666 & ~_umask()
            os.chmod(temporary, mode)
        for temporary, path in pending:
            os.replace(temporary, path)
    except BaseException as error:
        for temporary, _ in pending:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
        if isinstance(error, OSError) and not isinstance(error, OutputError):
            raise OutputError(path, error.strerror or str(error)) from error
        raise
