"""The errors of record files, beneath every format's reader."""

__all__ = ["ReaderUnavailable", "RecordFileError"]


class RecordFileError(ValueError):
    """A record file that cannot be read or written, with the file and the problem."""

    def __init__(self, path: str, problem: str, line: int | None = None) -> None:
        self.path = path
        self.problem = problem
        self.line = line
        where = f"{path}, line {line}" if line is not None else path
        super().__init__(f"{where}: {problem}")


class ReaderUnavailable(RecordFileError):
    """The optional library that reads a format is missing."""
