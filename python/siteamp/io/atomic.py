"""Outputs that appear whole or not at all, all of them or none.

Every output is written beside its target under a temporary name. At the
commit each is flushed to disk; then each old target is kept aside (as a
hard link where it can be, so that the target never goes missing), and each
temporary is renamed onto its target. Should any rename fail, the targets
already replaced are put back as they were, and the old ones are removed
only once every rename has succeeded. Leaving without a commit, by an error,
Ctrl-C or a signal turned into an exception, removes every temporary, and
every folder made for the outputs.

A target that is a symbolic link is written through it: the temporary is
made beside the file the link points to, and renamed onto that file, so the
link stays a link. A target that is neither a regular file nor a folder (a
device such as /dev/null, a named pipe, a socket) is refused: renaming onto
it would replace it with a file.
"""

import errno
import os
import shutil
import stat
import tempfile
from collections.abc import Callable
from types import TracebackType
from typing import BinaryIO

__all__ = ["OutputError", "Outputs"]


class OutputError(OSError):
    """An output that could not be written.

    Parameters
    ----------
    path : str
        Its target.
    reason : str
        Why.
    """

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"cannot write {path}: {reason}")
        self.path = path
        self.reason = reason

    def __reduce__(self) -> tuple[object, ...]:
        # The constructor's arguments, not the message, and the attributes
        # added since (notes), so that it unpickles whole.
        return type(self), (self.path, self.reason), self.__dict__

    def __str__(self) -> str:
        return f"cannot write {self.path}: {self.reason}"


def _umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


def _remove(path: str) -> None:
    """Remove a file or a folder, if there."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


class _Pending:
    """One output: its temporary, its target, and the stream while it is open."""

    def __init__(self, temporary: str, target: str, stream: BinaryIO | None, folder: bool, given: str) -> None:
        self.temporary = temporary
        self.target = target  # the file written: where a symbolic link given points
        self.given = given  # the target as given, which messages name
        self.stream = stream
        self.folder = folder
        self.aside: str | None = None  # the old target, kept until every rename succeeds
        self.placed = False


class Outputs:
    """Files (and folders) written beside their targets and renamed onto them together.

    Used as a context manager: `open` gives a temporary file beside a
    target, `reserve` a temporary name for a library to write, and `commit`
    puts them all in place. Leaving the block without `commit` removes the
    temporaries and leaves every target as it was. An OSError while opening,
    closing or renaming is raised as OutputError naming its target.
    """

    def __init__(self) -> None:
        self._pending: list[_Pending] = []
        self._made: list[str] = []  # folders made for the outputs, parents first
        self._committed = False

    def __enter__(self) -> "Outputs":
        return self

    @staticmethod
    def _resolved(path: str) -> str:
        """The file that `path` names: where a symbolic link points (however many links lead there)."""
        if not os.path.islink(path):
            return path
        resolved = os.path.realpath(path)
        if os.path.islink(resolved):  # realpath stops at a link that leads back to itself
            raise OutputError(path, "it is a symbolic link that leads round in a loop")
        return resolved

    @staticmethod
    def _check_kind(path: str, resolved: str) -> None:
        try:
            mode = os.stat(resolved).st_mode
        except OSError:
            return  # not there yet (or not to be seen): it is made at the commit
        if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
            return
        kind = (
            "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode)
            else "a named pipe (FIFO)" if stat.S_ISFIFO(mode)
            else "a socket" if stat.S_ISSOCK(mode)
            else "not a regular file"
        )
        raise OutputError(path, f"it is {kind}, which an output written whole and then put in place would replace; "
                                "refusing (give a regular file)")

    def _target(self, path: str) -> str:
        resolved = self._resolved(path)
        self._check_kind(path, resolved)
        return resolved

    @staticmethod
    def _temporary_name(path: str) -> tuple[str, str]:
        directory = os.path.dirname(os.path.abspath(path))
        return directory, f".{os.path.basename(os.path.normpath(path))}."

    def make_folder(self, path: str) -> None:
        """Make the folder `path`, and its missing parents, for outputs to go into. Unless the
        outputs are committed, the folders made are removed again with the temporaries."""
        missing = []
        head = os.path.abspath(path)
        while not os.path.lexists(head):
            missing.append(head)
            head = os.path.dirname(head)
        if not os.path.isdir(head):
            raise OutputError(path, f"{head} is not a folder")
        for folder in reversed(missing):
            try:
                os.mkdir(folder)
            except OSError as error:
                raise OutputError(path, _reason(error)) from error
            self._made.append(folder)

    def open(self, path: str) -> BinaryIO:
        """A new temporary file, open for writing, that becomes `path` at `commit`."""
        target = self._target(path)
        directory, prefix = self._temporary_name(target)
        try:
            descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=prefix, suffix=".tmp")
        except OSError as error:
            raise OutputError(path, _reason(error)) from error
        stream = os.fdopen(descriptor, "wb")
        self._pending.append(_Pending(temporary, target, stream, folder=False, given=path))
        return stream

    def reserve(self, path: str, *, folder: bool = False) -> str:
        """A temporary name beside `path` for a library to write (a file, or a folder when
        `folder`); it becomes `path` at `commit`. Nothing is there yet."""
        target = self._target(path)
        directory, prefix = self._temporary_name(target)
        try:
            holder = tempfile.mkdtemp(dir=directory, prefix=prefix, suffix=".tmp")
        except OSError as error:
            raise OutputError(path, _reason(error)) from error
        os.rmdir(holder)  # the name is ours; the library makes the file or folder
        self._pending.append(_Pending(holder, target, None, folder=folder, given=path))
        return holder

    def write(self, path: str, writer: Callable[[BinaryIO], object]) -> None:
        """Fill a temporary file for `path` with `writer` now, and close it."""
        stream = self.open(path)
        try:
            writer(stream)
            self._close(self._pending[-1])
        except OSError as error:
            if isinstance(error, OutputError):
                raise
            raise OutputError(path, _reason(error)) from error

    @staticmethod
    def _close(pending: _Pending) -> None:
        """Flush a temporary to disk, close it and give it the target's mode."""
        stream = pending.stream
        if stream is not None and not stream.closed:
            stream.flush()
            os.fsync(stream.fileno())
            stream.close()
        if not os.path.lexists(pending.temporary):
            raise OutputError(pending.given, "nothing was written")
        if pending.folder:
            return
        if stream is None:
            with open(pending.temporary, "rb") as written:
                os.fsync(written.fileno())
        try:
            mode = os.stat(pending.target).st_mode & 0o7777
        except OSError:
            mode = 0o666 & ~_umask()
        os.chmod(pending.temporary, mode)

    def _set_aside(self, pending: _Pending) -> None:
        """Keep the old target under a name of its own, so that it can be put back."""
        if not os.path.lexists(pending.target):
            return
        if not pending.folder and os.path.isdir(pending.target):
            raise OutputError(pending.given, os.strerror(errno.EISDIR))
        directory, prefix = self._temporary_name(pending.target)
        holder = tempfile.mkdtemp(dir=directory, prefix=prefix, suffix=".old")
        os.rmdir(holder)
        if not pending.folder:
            try:
                os.link(pending.target, holder)  # the target stays in place until it is replaced
                pending.aside = holder
                return
            except OSError:
                pass
        os.rename(pending.target, holder)
        pending.aside = holder

    def commit(self) -> None:
        """Flush every output to disk and put each in place of its target, or none of them."""
        current: _Pending | None = None
        try:
            for current in self._pending:
                self._close(current)
            for current in self._pending:
                self._set_aside(current)
                if current.folder and os.path.lexists(current.target):
                    raise OutputError(current.given, "the old target could not be moved aside")
                os.replace(current.temporary, current.target)
                current.placed = True
        except OSError as error:
            self._restore()
            if isinstance(error, OutputError):
                raise
            raise OutputError(current.given if current else "", _reason(error)) from error
        except BaseException:
            self._restore()
            raise
        self._committed = True
        for pending in self._pending:
            if pending.aside is not None:
                _remove(pending.aside)

    def _restore(self) -> None:
        """Put every old target back as it was, after a failed commit."""
        for pending in reversed(self._pending):
            if pending.placed:
                _remove(pending.target)
                pending.placed = False
            if pending.aside is not None:
                try:
                    if os.path.lexists(pending.target) and os.path.samefile(pending.aside, pending.target):
                        os.unlink(pending.aside)  # a second link to the target, which was never replaced
                    else:
                        os.replace(pending.aside, pending.target)
                except OSError:
                    pass  # left beside the target under its .old name, the best that can be done
                pending.aside = None

    def discard(self) -> None:
        """Close and remove every temporary not yet renamed."""
        for pending in self._pending:
            if pending.stream is not None:
                try:
                    pending.stream.close()
                except OSError:
                    pass
            if not pending.placed:
                _remove(pending.temporary)
        self._pending = []
        for folder in reversed(self._made):
            try:
                os.rmdir(folder)  # only if empty: what others put there stays
            except OSError:
                pass
        self._made = []

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if not self._committed:
            self.discard()
