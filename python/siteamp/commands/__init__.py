"""The `siteamp` command: `siteamp STATIONS...` computes site-amplification
factors for station tables (`siteamp.commands.factors`), and `siteamp amplify
RECORDS...` applies them to ground-motion records (`siteamp.commands.amplify`).
The first word picks the subcommand; both share the exit statuses, the
reporting and the signal handling of `siteamp.commands.common`."""

import os
import signal
import sys
from collections.abc import Sequence

from siteamp.commands import amplify, factors
from siteamp.commands.common import STOPS

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `siteamp` console script and of `python -m siteamp`.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments (default: those of the process); a first word
        ``amplify`` runs the records' subcommand on the rest.

    Returns
    -------
    int
        The exit status, as `siteamp.commands.factors.run` gives it.
    """
    arguments = list(sys.argv[1:] if argv is None else argv)
    with STOPS.installed():
        if arguments[:1] == ["amplify"]:  # records rather than factors: a command of its own
            status = amplify.run(arguments[1:], stops=STOPS)
        else:
            status = factors.run(arguments)
    if status == 128 + signal.SIGPIPE:
        # Standard output is gone: point it at nothing, so that flushing it at exit cannot fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    return status
