"""What both subcommands of `siteamp` share: exit statuses, the failure a
command reports, how a run's end becomes a message, and the signals that stop it."""

import os
import signal
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TextIO

__all__ = [
    "EXIT_FAILED",
    "EXIT_OK",
    "EXIT_USAGE",
    "STOPS",
    "CommandError",
    "StopSignals",
    "Terminated",
    "run_reporting",
    "same_file",
]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class CommandError(Exception):
    """A failure reported as 'siteamp: error: ...' with exit status 1."""


class Terminated(BaseException):
    """A signal that ends the run as Ctrl-C does: SIGTERM or SIGHUP."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def same_file(a: str, b: str) -> bool:
    """Whether two paths name one file (or, where either is missing, one path)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def run_reporting(
    program: str, err: TextIO, work: "Callable[[], int]", left: "Callable[[], str] | None" = None
) -> int:
    """Run `work`, and turn how it ended into a message on `err` and an exit status.

    Both commands end the same way: a `CommandError` is "PROGRAM: error: ..."
    with status 1, Ctrl-C, SIGTERM and SIGHUP say that nothing was written
    (128 plus the signal), and a reader of standard output that has gone
    (`siteamp ... | head`) stops the run quietly, as other commands do.
    `left()`, when given, says what a stop leaves behind in place of
    "nothing written" (part of standard output, say).
    """
    try:
        return work()
    except CommandError as error:
        print(f"{program}: error: {error}", file=err)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(f"\n{program}: interrupted; {left() if left else 'nothing written'}", file=err)
        return 128 + signal.SIGINT
    except Terminated as stop:
        print(f"{program}: {signal.Signals(stop.number).name} received; stopped, "
              f"{left() if left else 'nothing written'}", file=err)
        return 128 + stop.number
    except BrokenPipeError:
        return 128 + signal.SIGPIPE


def late_stop(program: str, stops: "StopSignals", err: TextIO) -> int:
    """The status of a run whose outputs are all in place: 0, or the status of a signal that came
    while they were put in place (or after), which is honoured now that they are complete."""
    number = stops.noted()
    if number is None:
        return EXIT_OK
    print(f"{program}: {signal.Signals(number).name} received as the outputs were put in place; they are "
          "complete", file=err)
    return 128 + number


class StopSignals:
    """SIGINT (Ctrl-C), SIGTERM (a batch scheduler's stop) and SIGHUP (a closed terminal) end the
    run: the exception unwinds it and every temporary output is removed.

    An exception raised at any point could leave a lock of the thread machinery taken (between its
    acquisition and the block that releases it), so a signal is only noted, and raised at the
    pipeline's next `check`, between two parts; only where the command waits on its input, which may
    never come, is it raised at once (`interruptible`). Once a stop is raised, further signals are
    ignored, so that the clean-up runs to its end.
    """

    NUMBERS = tuple(
        number for number in (getattr(signal, name, None) for name in ("SIGINT", "SIGTERM", "SIGHUP")) if number
    )

    def __init__(self) -> None:
        self._interruptible = 0
        self._pending: int | None = None

    def _noted(self, number: int, frame: object) -> None:
        self._pending = self._pending or number
        if self._interruptible:
            self.check()

    def noted(self) -> int | None:
        """The signal noted and not yet raised, if any."""
        return self._pending

    def check(self) -> None:
        """Raise the stop noted, if any."""
        if self._pending is None:
            return
        number = self._pending
        for each in self.NUMBERS:
            signal.signal(each, signal.SIG_IGN)
        if number == signal.SIGINT:
            raise KeyboardInterrupt
        raise Terminated(number)

    @contextmanager
    def interruptible(self) -> Iterator[None]:
        """A block where a stop is raised as soon as it comes (and at once, if one is noted)."""
        self.check()
        self._interruptible += 1
        try:
            yield
        finally:
            self._interruptible -= 1

    @contextmanager
    def installed(self) -> Iterator[None]:
        previous = {number: signal.signal(number, self._noted) for number in self.NUMBERS}
        try:
            yield
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
            self._pending = None


# Signals reach the main thread of the process only, so one object serves the whole command.
STOPS = StopSignals()
