"""The error of an input file that cannot be read: a station table or a record file.

Both kinds name the file and, where there is one, the line and the column of
the problem, in one form: ``stations.csv, line 4, column 2: ...``. Catch
`InputFileError` for either.
"""

__all__ = ["InputFileError"]


class InputFileError(ValueError):
    """An input file that cannot be read, with the file, the problem and where it lies.

    Parameters
    ----------
    path : str
        The file, as given.
    problem : str
        What is wrong.
    line : int or None
        The line of the problem, counted from 1, or None for the whole file.
    column : int or None
        Where on the line (counted from 1), or None for the whole line.
    shown : str, optional
        The file's name as a message gives it (standard input, say), by
        default `path`.
    """

    def __init__(
        self, path: str, problem: str, line: int | None = None, column: int | None = None, *, shown: str | None = None
    ) -> None:
        self.path = path
        self.problem = problem
        self.line = line
        self.column = column
        where = path if shown is None else shown
        if line is not None:
            where += f", line {line}"
            if column is not None:
                where += f", column {column}"
        super().__init__(f"{where}: {problem}")
