"""Checking that the station names of a stream of any length are unique, in 8 bytes a name."""

import mmap
from array import array
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

from siteamp.io.table_rows import StationFileError, display_name, is_regular_file

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

__all__ = ["SortedRuns", "UniqueNames", "name_hash"]

# Where a name was read: (index of its table, line).
Where = tuple[int, int]


class SortedRuns:
    """A set of 64-bit integers, 8 bytes a member, as sorted runs in one buffer.

    A new batch of members is sorted onto the end of the buffer as a run of
    its own; then the last runs are merged (sorted in place) for as long as
    the one before is no longer than them together. So there are O(log n)
    runs, a look-up is a binary search in each, and every member takes part
    in O(log n) merges. Sorting in place needs no second copy of the
    members, and the buffer is anonymous memory that grows by remapping
    (without copying) where the platform can, so the memory held is the
    members' 8 bytes each, with no peaks while merging or growing.
    """

    _INITIAL = 1 << 17  # members

    def __init__(self) -> None:
        self._size = 0
        self._starts: list[int] = []  # where each run begins; the last one ends at _size
        self._memory = self._allocate(self._INITIAL)

    @staticmethod
    def _allocate(members: int) -> "mmap.mmap | bytearray":
        try:
            return mmap.mmap(-1, members * 8, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        except (AttributeError, OSError, ValueError):
            return bytearray(members * 8)

    def _view(self) -> "NDArray[np.int64]":
        import numpy as np

        return np.frombuffer(self._memory, dtype=np.int64)

    def _reserve(self, members: int) -> None:
        capacity = len(self._memory) // 8
        if members <= capacity:
            return
        while capacity < members:
            capacity *= 2
        if isinstance(self._memory, mmap.mmap):
            try:
                self._memory.resize(capacity * 8)
                return
            except (BufferError, OSError, SystemError, ValueError):
                pass  # copied below
        grown = self._allocate(capacity)
        memoryview(grown)[: self._size * 8] = memoryview(self._memory)[: self._size * 8]
        if isinstance(self._memory, mmap.mmap):
            self._memory.close()
        self._memory = grown

    def contains(self, values: "NDArray[np.int64]") -> "NDArray[np.bool_]":
        """Whether each of `values` is a member."""
        import numpy as np

        found = np.zeros(values.shape, dtype=bool)
        members = self._view()
        for start, stop in zip(self._starts, [*self._starts[1:], self._size]):
            run = members[start:stop]
            at = np.minimum(np.searchsorted(run, values), run.size - 1)
            found |= run[at] == values
        return found

    def add(self, values: "NDArray[np.int64]") -> None:
        """Make every one of `values` a member."""
        if values.size == 0:
            return
        self._reserve(self._size + values.size)
        members = self._view()
        start = self._size
        members[start:start + values.size] = values
        self._size += values.size
        while self._starts and start - self._starts[-1] <= self._size - start:
            start = self._starts.pop()
        members[start:self._size].sort()
        self._starts.append(start)


def name_hash(name: str) -> int:
    """The 64-bit hash kept for a name."""
    return hash(name)


def _hashes(names: list[str]) -> "NDArray[np.int64]":
    import numpy as np

    return np.fromiter(map(name_hash, names), dtype=np.int64, count=len(names))


class UniqueNames:
    """Checks that no station name of a stream repeats an earlier one.

    Where every table is a regular file only a 64-bit hash of each name is
    kept (8 bytes a station, in `SortedRuns`); a name whose hash was seen
    before is confirmed by reading the tables again up to it (`reread`), so a
    duplicate is reported exactly, with the line of its first appearance, and
    names whose hashes merely collide pass. Tables that cannot be read twice
    (pipes, standard input) keep the names themselves.

    Parameters
    ----------
    paths : sequence of str
        The tables, in reading order.
    reread : callable
        ``reread(value, before)``: every name read before `before` (table,
        line) whose hash is `value`, with where it first appears.
    """

    def __init__(self, paths: Sequence[str], reread: Callable[[int, Where], dict[str, Where]]) -> None:
        self._paths = list(paths)
        self._reread = reread
        self._hashed = all(is_regular_file(path) for path in self._paths)
        self._seen: dict[str, Where] = {}
        self._hashes = SortedRuns()
        # Hashes confirmed by reading again: every name with that hash seen so far.
        self._confirmed: dict[int, dict[str, Where]] = {}
        # The names noted since the last check, with the table and line of each.
        self._names: list[str] = []
        self._files = array("q")
        self._lines = array("q")

    def note(self, name: str, file: int, line: int) -> None:
        """A name just read; checked at the next `check` (or now, when names are kept)."""
        if self._hashed:
            self._names.append(name)
            self._files.append(file)
            self._lines.append(line)
            return
        first = self._seen.get(name)
        if first is not None:
            raise self.duplicate(name, (file, line), first)
        self._seen[name] = (file, line)

    def check(self) -> None:
        """Check the names noted since the last check; raise on the first duplicate."""
        if not self._names:
            return
        import numpy as np

        names, files, lines = self._names, self._files, self._lines
        self._names, self._files, self._lines = [], array("q"), array("q")
        hashes = _hashes(names)
        suspect = self._hashes.contains(hashes)
        order = np.argsort(hashes, kind="stable")
        ordered = hashes[order]
        suspect[order[1:][ordered[1:] == ordered[:-1]]] = True  # later ones of equal hashes
        for index in np.flatnonzero(suspect).tolist():
            self._confirm(names[index], int(hashes[index]), (files[index], lines[index]))
        self._hashes.add(hashes)

    def _confirm(self, name: str, value: int, where: Where) -> None:
        same_hash = self._confirmed.get(value)
        if same_hash is None:
            same_hash = self._reread(value, where)
            self._confirmed[value] = same_hash
        first = same_hash.get(name)
        if first is not None:
            raise self.duplicate(name, where, first)
        same_hash[name] = where

    def duplicate(self, name: str, where: Where, first: Where) -> StationFileError:
        """The error for `name` at `where`, first read at `first`."""
        path = self._paths[where[0]]
        if first[0] == where[0]:
            return StationFileError(path, where[1], f"station {name!r} is listed twice (also on line {first[1]})")
        other = display_name(self._paths[first[0]])
        return StationFileError(path, where[1], f"station {name!r} is listed twice (also in {other}, line {first[1]})")
