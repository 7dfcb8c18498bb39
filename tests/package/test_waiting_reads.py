"""Reads of pipes that wait for more input still end at once on a signal."""

import gzip
import os
import subprocess
import sys

import pytest

# A handler that the interpreter has only noted, as when a signal comes just before a read begins:
# here a thread of the reading process takes the signal itself, so the reading thread gets no EINTR.
CHILD = """\
import signal, sys, threading, time
{imports}
class Stop(Exception):
    pass
def stop(number, frame):
    raise Stop
signal.signal(signal.SIGUSR1, stop)
def poke():
    time.sleep(1.0)  # the main thread waits in its read by now
    signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
threading.Thread(target=poke, daemon=True).start()
started = time.monotonic()
try:
    {read}
except Stop:
    print('stopped', time.monotonic() - started < 5)
"""

STATIONS = ("from siteamp.io.stations import read_station_files", "read_station_files([sys.argv[1]])")
RECORDS = ("from siteamp.records.files import open_records", "open_records(sys.argv[1])")
START = b"A 300\nB 400\n"

CASES = {
    # name: (what is read, file name, or None for standard input, the start it is sent)
    "a station table on standard input": (STATIONS, None, START),
    "a gzip station table on standard input, cut short": (STATIONS, None, gzip.compress(START)[:-12]),
    "a station table on a named pipe": (STATIONS, "stations.txt", START),
    "a text record on a named pipe": (RECORDS, "S1.txt", b"# dt 0.01\n0.1\n0.2\n"),
    "a PEER AT2 record on a named pipe": (RECORDS, "S1.AT2", b"PEER NGA STRONG MOTION DATABASE RECORD\n"),
    "a SAC record on a named pipe": (RECORDS, "S1.sac", bytes(300)),
    "a miniSEED record on a named pipe": (RECORDS, "S1.mseed", bytes(300)),
}


@pytest.mark.thread_unsafe(reason="runs a subprocess and signals it")
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize(("reading", "name", "start"), CASES.values(), ids=CASES.keys())
def test_a_noted_signal_ends_a_wait_on_a_pipe(tmp_path, reading, name, start):
    """The handler runs within a step of the wait, not when more input comes, which may be never."""
    imports, read = reading
    if name is not None and name.endswith(".mseed"):
        pytest.importorskip("pymseed", reason="pymseed is not installed (pip install 'siteamp[seismic]')")
    path = "-"
    if name is not None:
        path = str(tmp_path / name)
        os.mkfifo(path)
    command = [sys.executable, "-c", CHILD.format(imports=imports, read=read), path]
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        feed = process.stdin if name is None else open(path, "wb")  # a pipe's writer: the reader waits for it
        try:
            feed.write(start)
            feed.flush()
            try:
                process.wait(timeout=30)  # the input still open: only the signal ends the read
            except subprocess.TimeoutExpired:
                process.kill()
                raise
        finally:
            if feed is not process.stdin:
                feed.close()
        out, problem = process.stdout.read(), process.stderr.read()
    assert out == b"stopped True\n", problem
