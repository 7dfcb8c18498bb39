"""The errors of record files, beneath every format's reader."""

__all__ = ["ReaderUnavailable", "RecordFileError"]


class RecordFileError(ValueError):
    """A record file that cannot be read or written, with the file and the problem."""

    def __init__(self, path: str, problem: str, line: int | None = None, column: int | None = None) -> None:
        self.path = path
        self.problem = problem
        self.line = line
        self.column = column  # of a text file: the character, counted from 1
        where = path
        if line is not None:
            where += f", line {line}"
            if column is not None:
                where += f", column {column}"
        super().__init__(f"{where}: {problem}")

    def __reduce__(self) -> tuple[object, ...]:
        # The constructor's arguments, and the attributes added since (notes), so that it unpickles whole.
        return type(self), (self.path, self.problem, self.line, self.column), self.__dict__


class ReaderUnavailable(RecordFileError):
    """The optional library that reads a format is missing."""
