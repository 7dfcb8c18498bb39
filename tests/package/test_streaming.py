"""`siteamp --chunk-size`: the streamed outputs are the in-memory ones byte for byte, a failure
anywhere in the stream leaves nothing behind, and the reader finds what the whole-file reader finds."""

import errno
import io
import os
import re

import numpy as np
import pytest
from package_support import MODELS, bits
from test_stations import BAD

import siteamp
from siteamp.factors import models as _amplification
from siteamp.io import writers as _output
from siteamp.io import plot as _plot
from siteamp.io import unique_names as _unique_names
from siteamp.commands import factors as cli
from siteamp.io.stations import StationFileError, StationStream, read_station_files


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.run([str(arg) for arg in argv], out, err)
    return code, out.getvalue(), err.getvalue()


def _table(n, start=0, pga_every=3):
    """A CSV table of n stations with comments, blank lines and some stations' own PGA."""
    lines = ["# generated", "station,lat,vs30,pga"]
    for k in range(start, start + n):
        if k % 97 == 0:
            lines += ["", "# a comment"]
        pga = f"{0.05 + (k % 11) / 20:g}" if k % pga_every == 0 else ""
        lines.append(f"S{k},{k % 90},{150 + (k * 37) % 1400}.5,{pga}")
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tables")
    first, second = folder / "first.csv", folder / "second.txt"
    first.write_text(_table(1000))
    second.write_text("name vs30 pga\n" + "".join(f"T{k} {200 + k} {'0.3' if k % 2 else ''}\n" for k in range(37)))
    return first, second


@pytest.fixture(scope="module")
def in_memory(tables, tmp_path_factory):
    """The outputs of the command without --chunk-size, by model and format."""
    folder = tmp_path_factory.mktemp("in_memory")
    outputs = {}
    for model in ("cb14", "ba18"):
        for form in ("csv", "npy"):
            path = folder / f"{model}.{form}"
            code, _, err = run(*tables, "-m", model, "--vs30-sim", 560, "--pga", 0.1, "-o", path)
            assert code == 0, err
            outputs[model, form] = (path, path.read_bytes(), err)
    return outputs


# 1037 stations: chunks that divide them (1, 1037), that divide the first table (500, 1000), that
# straddle the two tables (7), and one larger than the input; BA18 (slower) on two of them; with
# several workers (computing threads, and a thread reading ahead) on two.
CHUNKS = [("cb14", chunk, 1) for chunk in (1, 7, 500, 1000, 1037, 4096)] + [
    ("cb14", 7, 3), ("cb14", 1000, 2),
    *(pytest.param("ba18", chunk, workers, marks=MODELS[1].marks) for chunk, workers in ((7, 1), (1037, 4))),
]


@pytest.mark.parametrize("form", ["csv", "npy"])
@pytest.mark.parametrize(("model", "chunk", "workers"), CHUNKS)
def test_streamed_output_is_the_in_memory_output(tables, in_memory, tmp_path, model, form, chunk, workers):
    path = tmp_path / f"streamed.{form}"
    code, out, err = run(*tables, "-m", model, "--vs30-sim", 560, "--pga", 0.1, "-o", path, "--chunk-size", chunk,
                         "--workers", workers)
    assert (code, out) == (0, "")
    expected_path, expected, expected_err = in_memory[model, form]
    assert path.read_bytes() == expected
    assert os.listdir(tmp_path) == [path.name]
    # The same summary, which says how the output was streamed.
    chunks = -(-1037 // chunk)
    assert err == expected_err.replace(f"to {expected_path}\n", f"to {path}, streamed in {chunks} chunks of up to {chunk}\n")


def test_npy_maps_and_matches_the_api(tables, tmp_path):
    path = tmp_path / "f.npy"
    assert run(*tables, "--vs30-sim", 760, "--pga", 0.2, "-o", path, "--chunk-size", 300, "-q")[0] == 0
    stations = read_station_files(tables)
    pga = [0.2 if value is None else value for value in stations.pga]
    expected = siteamp.campbell_bozorgnia_2014(stations.vs30, 760, pga, check="off").factors
    mapped = np.load(path, mmap_mode="r")
    assert isinstance(mapped, np.memmap) and mapped.shape == (1037, 22) and mapped.offset == _output.NPY_HEADER_SIZE
    assert bits(mapped).tobytes() == bits(expected).tobytes()


@pytest.mark.parametrize("names", [None, "T36,S3,S999"], ids=["first ten", "named, found in late chunks"])
def test_streamed_plot_draws_the_in_memory_curves(tables, tmp_path, monkeypatch, names):
    extra = ["--plot-stations", names] if names else []
    drawn = []

    def draw(stream, result, station_names, file_format):
        drawn.append((list(station_names), bits(result.factors).tobytes(), result.vs30.tolist(), result.pga.tolist(),
                      result.model, file_format))
        stream.write(b"picture")

    monkeypatch.setattr(_plot, "draw", draw)
    for streamed in ([], ["--chunk-size", "64", "--workers", "3"]):
        code, _, err = run(*tables, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv", "--plot",
                           tmp_path / "p.png", *extra, *streamed)
        assert code == 0, err
        assert f"plotted {3 if names else 10} stations" in err
        assert ("plotting the first 10 of 1037 stations" in err) == (names is None)
    assert drawn[0] == drawn[1] and drawn[0][0] == (names.split(",") if names else [f"S{k}" for k in range(10)])
    if names:  # and drawn for real
        monkeypatch.undo()
        assert run(*tables, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.npy", "--plot", tmp_path / "p.png",
                   *extra, "--chunk-size", "100")[0] == 0
        assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


class TestFailuresLeaveNothing:
    """A failure at any point of a stream: the target keeps its old contents and no temporary file remains."""

    BODY = "".join(f"S{k} {200 + k}\n" for k in range(1, 41))

    CASES = {
        "malformed line late in the table": (BODY + "S41 fast\n", [],
                                             "{table}, line 41, column 2: Vs30 'fast' of station 'S41' is not a number"),
        "duplicate across chunks": (BODY + "S3 500\n", [],
                                    "{table}, line 41: station 'S3' is listed twice (also on line 3)"),
        "duplicate before a malformed field on its line": (BODY + "S3 slow\n", [],
                                                            "{table}, line 41: station 'S3' is listed twice (also on line 3)"),
        "not UTF-8 late in the table": (BODY + "S\xff 300\n", [], "{table}, line 41: is not UTF-8 text (byte 0xff)"),
        "no PGA late in the table": ("station,vs30,pga\n" + "".join(f"S{k},300,0.1\n" for k in range(30)) + "X,300,\n",
                                     ["--no-pga"], "{table}, line 32: station 'X' has no PGA; give --pga G (or a pga column)"),
        "plot station never found": (BODY, ["--plot", "{tmp}/p.png", "--plot-stations", "S2,NOPE"],
                                     "--plot-stations: no station 'NOPE' in the input"),
        "second table empty": (BODY, ["{tmp}/empty.txt"], "{tmp}/empty.txt: holds no stations"),
    }

    @pytest.mark.parametrize(("form", "workers"), [("csv", 1), ("npy", 1), ("csv", 3)])
    @pytest.mark.parametrize(("content", "extra", "message"), CASES.values(), ids=CASES.keys())
    def test_a_bad_input_anywhere(self, tmp_path, form, workers, content, extra, message):
        table = tmp_path / ("table.csv" if content.startswith("station,") else "table.txt")
        table.write_text(content, encoding="latin-1" if "\xff" in content else "utf-8")
        (tmp_path / "empty.txt").write_text("# nothing\n")
        target = tmp_path / f"kept.{form}"
        target.write_text("old contents\n")
        before = sorted(os.listdir(tmp_path))
        places = {"tmp": tmp_path, "table": table}
        pga = [] if "--no-pga" in extra else ["--pga", "0.1"]
        extra = [arg.format(**places) for arg in extra if arg != "--no-pga"]
        argv = [table, *extra, "--vs30-sim", 760, *pga, "-o", target, "--chunk-size", 8, "--workers", workers]
        code, out, err = run(*argv)
        assert (code, out, err) == (1, "", f"siteamp: error: {message.format(**places)}\n")
        assert sorted(os.listdir(tmp_path)) == before
        assert target.read_text() == "old contents\n"

    @pytest.mark.parametrize("workers", [1, 2])
    def test_interrupted_midway(self, tmp_path, monkeypatch, workers):
        import threading

        calls = []
        counting = threading.Lock()
        compute = _amplification._compute

        def interrupted_at_the_third_call(*args, **kwargs):
            with counting:  # parts are computed on several threads
                calls.append(1)
                third = len(calls) == 3
            if third:
                raise KeyboardInterrupt
            return compute(*args, **kwargs)

        monkeypatch.setattr(_amplification, "_compute", interrupted_at_the_third_call)
        (tmp_path / "st.txt").write_text(self.BODY)
        code, _, err = run(tmp_path / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv",
                           "--chunk-size", 5, "--workers", workers)
        assert (code, err) == (130, "\nsiteamp: interrupted; nothing written\n")
        assert os.listdir(tmp_path) == ["st.txt"]

    def test_disk_full_midway(self, tmp_path, monkeypatch):
        write = _output.NpyWriter.put
        written = []

        def full_at_the_fourth_chunk(self, factors):
            written.append(1)
            if len(written) == 4:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            write(self, factors)

        monkeypatch.setattr(_output.NpyWriter, "put", full_at_the_fourth_chunk)
        (tmp_path / "st.txt").write_text(self.BODY)
        code, _, err = run(tmp_path / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.npy",
                           "--chunk-size", 5)
        assert (code, err) == (1, f"siteamp: error: cannot write {tmp_path / 'f.npy'}: No space left on device\n")
        assert os.listdir(tmp_path) == ["st.txt"]


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--chunk-size", "10"], "--chunk-size needs --output FILE"),
        (["--chunk-size", "10", "-o", "{tmp}/f.npz"],
         "--chunk-size streams to csv, csv.gz, npy, parquet; npz cannot be written a chunk at a time"),
        (["--format", "npy"], "--format npy needs --output FILE"),
    ],
)
def test_outputs_that_cannot_be_streamed(tmp_path, examples, argv, message):
    code, out, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1,
                         *(arg.format(tmp=tmp_path) for arg in argv))
    assert (code, out) == (1, "") and err.startswith(f"siteamp: error: {message.format(tmp=tmp_path)}")
    assert os.listdir(tmp_path) == []


def test_chunk_size_must_be_positive(capsys, examples):
    assert cli.run([str(examples / "stations.csv"), "--vs30-sim", "760", "--chunk-size", "0"]) == 2
    assert "argument --chunk-size: must be at least 1, not 0" in capsys.readouterr().err


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.thread_unsafe(reason="sets the progress module's threshold")
def test_a_terminal_gets_one_bar_for_the_stream(tmp_path, monkeypatch):
    from siteamp.commands import progress

    monkeypatch.setattr(progress, "LONG_RUN", 0.0)  # any work draws
    table = tmp_path / "large.txt"
    table.write_text("".join(f"S{k} {200 + k % 1000}\n" for k in range(2000)))
    err = Terminal()
    code = cli.run([str(table), "--vs30-sim", "760", "--pga", "0.1", "--chunk-size", "300", "-o",
                    str(tmp_path / "f.npy"), "-q"], io.StringIO(), err)
    assert code == 0
    size = f"{table.stat().st_size / 1e6:,.1f} MB"
    assert re.search(rf"\rsiteamp: streaming  \[{'#' * 30}\] 100%  {size}/{size}  \d+:\d\d elapsed *\n$",
                     err.getvalue())
    assert err.getvalue().count("\n") == 1


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize(
    ("extra", "message"),
    [("", None), ("P7 300\n", "{pipe}, line 503: station 'P7' is listed twice (also on line 10)")],
    ids=["read once", "a duplicate found in a pipe"],
)
@pytest.mark.parametrize("streamed", [["--chunk-size", "64"], []], ids=["streamed", "in memory"])
def test_a_pipe_is_read_once(tmp_path, extra, message, streamed):
    """A pipe cannot be read twice: the dialect comes from the lines kept, names are kept whole."""
    import threading

    text = "# a comment\nname vs30\n" + "".join(f"P{k} {200 + k}\n" for k in range(500)) + extra
    regular = tmp_path / "stations.txt"
    regular.write_text(text)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)

    def feed():
        with open(pipe, "w") as stream:
            try:
                stream.write(text)
            except BrokenPipeError:
                pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        code, _, err = run(pipe, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "piped.npy", *streamed, "-q")
    finally:
        feeder.join(timeout=30)
        if feeder.is_alive():  # never opened: let the feeder go
            with open(pipe, "rb"):
                pass
    if message is None:
        assert (code, err) == (0, "")
        assert run(regular, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "whole.npy", "-q")[0] == 0
        assert (tmp_path / "piped.npy").read_bytes() == (tmp_path / "whole.npy").read_bytes()
    else:
        assert (code, err) == (1, f"siteamp: error: {message.format(pipe=pipe)}\n")
        assert not (tmp_path / "piped.npy").exists()


class TestReader:
    """`StationStream` against the whole-file reader."""

    @pytest.mark.parametrize(("name", "content", "line", "problem"), BAD.values(), ids=BAD.keys())
    def test_the_same_problems_at_the_same_lines(self, tmp_path, name, content, line, problem):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        options = {"pga_column": "shaking"} if "shaking" in problem else {}
        with pytest.raises(StationFileError) as whole:
            read_station_files([path], **options)
        with pytest.raises(StationFileError) as streamed:
            for _ in StationStream([path], default_pga=0.1, **options).chunks(1):
                pass
        assert (str(streamed.value), streamed.value.line) == (str(whole.value), whole.value.line)

    @pytest.mark.parametrize(
        "content",
        [
            '# c\r\n\r\nstation, vs30, pga\r\n"A", 300, 0.2\r\n B ,+7.605e2,\r\n',  # CRLF, quoted, spaced
            "station,vs30\rA,300\rB,400\r",  # old Mac line ends
            'station,vs30\n"two\nlines",300\nB,400\n',  # a quoted line break
            "\ufeffname vs30\nA 300\x85B 400\n\n",  # byte order mark, NEL as a line break
        ],
        ids=["crlf", "cr", "quoted newline", "bom and nel"],
    )
    @pytest.mark.parametrize("suffix", [".csv", ".txt"])
    def test_the_same_stations(self, tmp_path, content, suffix):
        path = tmp_path / f"t{suffix}"
        path.write_bytes(content.encode())
        try:
            whole = read_station_files([path])
        except StationFileError as error:
            with pytest.raises(StationFileError) as streamed:
                list(StationStream([path], default_pga=0.5).chunks(2))
            assert str(streamed.value) == str(error)
            return
        chunks = list(StationStream([path], default_pga=0.5).chunks(2))
        assert [name for chunk in chunks for name in chunk.names] == list(whole.names)
        assert np.concatenate([chunk.vs30 for chunk in chunks]).tolist() == list(whole.vs30)
        assert np.concatenate([chunk.pga for chunk in chunks]).tolist() == [0.5 if p is None else p for p in whole.pga]
        assert sum(chunk.own_pga for chunk in chunks) == sum(p is not None for p in whole.pga)

    @pytest.mark.thread_unsafe(reason="replaces the module's hash function")
    @pytest.mark.parametrize("regular", [True, False], ids=["hashed names", "names kept (a pipe)"])
    def test_duplicates_are_exact_when_every_hash_collides(self, tmp_path, monkeypatch, regular):
        """With a hash that collides for every pair of names of equal length, names that merely collide
        pass and the duplicate is still reported at its line, with its first appearance."""
        monkeypatch.setattr(_unique_names, "name_hash", len)
        monkeypatch.setattr(_unique_names, "is_regular_file", lambda path: regular)
        first, second = tmp_path / "a.txt", tmp_path / "b.txt"
        first.write_text("".join(f"N{k:03d} 300\n" for k in range(50)))
        second.write_text("# more\n" + "".join(f"M{k:03d} 400\n" for k in range(50)) + "N017 500\nM000 1\n")
        stream = StationStream([first, second], default_pga=0.1)
        with pytest.raises(StationFileError) as caught:
            list(stream.chunks(16))
        assert str(caught.value) == f"{second}, line 52: station 'N017' is listed twice (also in {first}, line 18)"
        second.write_text("M000 400\nM001 400\nM000 1\n")
        with pytest.raises(StationFileError, match=r"line 3: station 'M000' is listed twice \(also on line 1\)$"):
            list(StationStream([first, second], default_pga=0.1).chunks(7))


def test_sorted_runs_are_a_set():
    runs = _unique_names.SortedRuns()
    rng = np.random.default_rng(5)
    members: set[int] = set()
    for size in [0, 1, 3, 1, 200, 5, 5, 5, 7000, 2, 30_000, 9]:
        batch = rng.integers(-(2**63), 2**63 - 1, size, dtype=np.int64)
        queries = np.concatenate([batch, np.array(sorted(members)[:50], dtype=np.int64)])
        assert runs.contains(queries).tolist() == [int(value) in members for value in queries]
        runs.add(batch)
        members |= set(batch.tolist())
    assert runs.contains(np.array(sorted(members), dtype=np.int64)).all()
    assert len(runs._starts) <= 4  # O(log n) runs


# Runs a command and prints its peak resident memory. A child's peak counts the memory of the process
# it was started from up to its exec, so the command is started from this small fresh process rather
# than from the test's.
_MEASURE = """
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(done.returncode)
"""


@pytest.mark.thread_unsafe(reason="measures whole processes; one at a time")
@pytest.mark.skipif(not os.uname().sysname == "Linux", reason="ru_maxrss is in kilobytes on Linux only")
@pytest.mark.skipif(bool(os.environ.get("SITEAMP_SANITIZED")),
                    reason="a sanitizer's quarantine and shadow memory make resident memory meaningless")
def test_memory_stays_flat_as_the_input_grows(tmp_path):
    """Peak resident memory of the streaming command for 10^5 and 10^6 stations (CB14, .npy) differs by
    less than one chunk's factors: nothing of the size of the input is held but 8 bytes a station."""
    import sys

    import subprocess

    chunk = 100_000
    chunk_result = chunk * 22 * 8  # 17.6 MB
    runs = {}
    for n in (10**5, 10**6):
        table = tmp_path / f"{n}.txt"
        with table.open("w") as stream:
            for start in range(0, n, 10_000):
                stream.write("".join(f"STATION{k:07d} {150 + k % 1351}\n" for k in range(start, start + 10_000)))
        command = [sys.executable, "-m", "siteamp", str(table), "--vs30-sim", "760", "--pga", "0.1",
                   "--chunk-size", str(chunk), "-o", str(tmp_path / f"{n}.npy"), "-q"]
        runs[n] = subprocess.Popen([sys.executable, "-c", _MEASURE, *command], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)  # the two at once
    peaks = {}
    for n, process in runs.items():
        out, problem = process.communicate(timeout=300)
        assert process.returncode == 0, problem
        peaks[n] = int(out) * 1024  # kilobytes on Linux
        factors = np.load(tmp_path / f"{n}.npy", mmap_mode="r")
        assert factors.shape == (n, 22)
        assert bits(factors[-1:]).tobytes() == bits(
            siteamp.campbell_bozorgnia_2014(150 + (n - 1) % 1351, 760, 0.1).factors).tobytes()
    grown = peaks[10**6] - peaks[10**5]
    assert grown < chunk_result, (
        f"peak resident memory {peaks[10**5] / 2**20:.1f} MiB for 10^5 stations, "
        f"{peaks[10**6] / 2**20:.1f} MiB for 10^6: grew by {grown / 2**20:.1f} MiB, "
        f"one chunk's factors are {chunk_result / 2**20:.1f} MiB"
    )


def test_reading_ahead_hands_over_in_order_and_stops_with_its_consumer():
    from siteamp.commands.pipeline import ahead

    produced, closed = [], []

    def items(fail_at=None):
        try:
            for k in range(100):
                if k == fail_at:
                    raise ValueError(f"item {k} is bad")
                produced.append(k)
                yield k
        finally:
            closed.append(True)

    assert list(ahead(items())) == list(range(100)) and closed == [True]
    produced.clear()
    consumer = ahead(items())
    assert [next(consumer) for _ in range(3)] == [0, 1, 2]
    consumer.close()  # the producer is told to stop, and waited for
    assert closed == [True, True] and len(produced) <= 5
    received = []
    with pytest.raises(ValueError, match="item 4 is bad"):
        for item in ahead(items(fail_at=4)):
            received.append(item)
    assert received == [0, 1, 2, 3]
