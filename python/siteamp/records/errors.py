"""The errors of record files, beneath every format's reader."""

from siteamp.core.input_files import InputFileError

__all__ = ["ReaderUnavailable", "RecordFileError"]


class RecordFileError(InputFileError):
    """A record file that cannot be read or written, with the file and the problem (and the line and
    column of a text file's, counted from 1)."""

    def __reduce__(self) -> tuple[object, ...]:
        # The constructor's arguments, and the attributes added since (notes), so that it unpickles whole.
        return type(self), (self.path, self.problem, self.line, self.column), self.__dict__


class ReaderUnavailable(RecordFileError):
    """The optional library that reads a format is missing."""
