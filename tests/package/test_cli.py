"""The `siteamp` command: round trips on the bundled example, failures that leave nothing
behind, atomic outputs, the progress bar."""

import contextlib
import csv
import errno
import io
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from package_support import MODELS, bits

import siteamp
from siteamp.io import atomic as _atomic
from siteamp.commands import factors as cli
from siteamp.commands import progress

# The PGA of each example station with --pga 0.1: two stations give their own.
EXAMPLE_PGA = [0.1, 0.25, 0.1, 0.1, 0.15, 0.1, 0.1, 0.1, 0.1, 0.1]
EXAMPLE_VS30 = [180.0, 240.0, 300.0, 360.0, 450.0, 560.0, 760.0, 900.0, 1200.0, 1500.0]


class Terminal(io.StringIO):
    def isatty(self):
        return True


def run(*argv, stderr=None):
    out, err = io.StringIO(), stderr if stderr is not None else io.StringIO()
    code = cli.run([str(arg) for arg in argv], out, err)
    return code, out.getvalue(), err.getvalue()


def _read_csv(path_or_text):
    """The header, the station names and the numbers (inputs and factors) of a CSV output."""
    text = path_or_text.read_text() if isinstance(path_or_text, Path) else path_or_text
    rows = list(csv.reader(io.StringIO(text)))
    first = rows[0].index("vs30")
    return rows[0], [row[0] for row in rows[1:]], np.array([[float(x) for x in row[first:]] for row in rows[1:]])


@pytest.mark.parametrize("model", MODELS)
def test_csv_round_trip_on_the_example(tmp_path, examples, model):
    output, plot = tmp_path / "factors.csv", tmp_path / "curves.png"
    code, out, err = run(examples / "stations.csv", "--model", model, "--vs30-sim", 760, "--pga", 0.1,
                         "--output", output, "--plot", plot)
    assert (code, out) == (0, "")
    expected = siteamp.amplification(model, EXAMPLE_VS30, 760, EXAMPLE_PGA)
    header, names, values = _read_csv(output)
    labels = [repr(f) for f in expected.frequencies.tolist()]
    if model == "cb14":
        labels[21] = "PGA"
    assert header == ["station", "latitude", "longitude", "vs30", "vs30_sim", "pga", *labels]
    assert names == [f"{prefix}{k:02d}" for k, prefix in
                     enumerate(["BAY"] * 2 + ["VAL"] * 2 + ["TER"] * 2 + ["FTH"] * 2 + ["RCK"] * 2, start=1)]
    assert bits(values[:, 3:]).tobytes() == bits(expected.factors).tobytes()
    assert values[:, 0].tolist() == EXAMPLE_VS30 and values[:, 2].tolist() == EXAMPLE_PGA
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(tmp_path)) == ["curves.png", "factors.csv"]
    assert f"siteamp: 10 stations from {examples / 'stations.csv'}" in err
    assert f"siteamp: wrote 10 stations x {expected.frequencies.size} frequencies (CSV) to {output}" in err
    assert f"siteamp: plotted 10 stations to {plot}" in err


def test_summary_lists_the_factors_at_round_frequencies(examples, tmp_path):
    code, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv")
    lines = err.splitlines()
    assert lines[2].split() == ["station", "Vs30", "m/s", "PGA", "g", "0.1", "Hz", "1", "Hz", "10", "Hz", "PGA"]
    # 300 m/s from 760 m/s at 10 s does not depend on PGA: 1.708153072.
    assert lines[5].split()[:4] == ["VAL03", "300", "0.1", "1.708"]
    assert "(2 of 10 stations give their own)" in lines[1]


@pytest.mark.parametrize("model", MODELS)
def test_npz_round_trip(tmp_path, examples, model):
    output = tmp_path / "factors.npz"
    code, _, _ = run(examples / "stations.csv", "-m", model, "--vs30-sim", 400, "--pga", 0.1, "-o", output, "-q")
    assert code == 0
    expected = siteamp.amplification(model, EXAMPLE_VS30, 400, EXAMPLE_PGA)
    with np.load(output, allow_pickle=False) as saved:
        assert str(saved["model"]) == model
        assert saved["station"].tolist()[:2] == ["BAY01", "BAY02"]
        for name in ("factors", "frequencies", "vs30", "vs30_sim", "pga"):
            assert bits(saved[name]).tobytes() == bits(getattr(expected, name)).tobytes()
        if model == "cb14":
            assert int(saved["pga_column"]) == 21 and saved["periods"][0] == 10.0
        else:
            assert "periods" not in saved and "pga_column" not in saved


def test_both_formats_and_stdout_agree(tmp_path, examples):
    code, from_csv, _ = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-q")
    assert code == 0
    code, from_txt, _ = run(examples / "stations.txt", "--vs30-sim", 760, "--pga", 0.1, "-q", "--workers", 4)
    assert code == 0
    header, names, csv_values = _read_csv(from_csv)
    _, txt_names, txt_values = _read_csv(from_txt)
    assert names == txt_names
    defaults = [k for k, pga in enumerate(EXAMPLE_PGA) if pga == 0.1]
    assert bits(csv_values[defaults]).tobytes() == bits(txt_values[defaults]).tobytes()
    code, _, _ = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-q", "-o", tmp_path / "f.csv")
    assert (tmp_path / "f.csv").read_text() == from_csv


def test_stations_may_bring_all_their_pga(tmp_path):
    table = tmp_path / "st.csv"
    table.write_text("station,vs30,pga\nA,300,0.3\nB,500,0.2\n")
    code, out, err = run(table, "--vs30-sim", 760)
    assert code == 0 and "PGA from the table" in err
    assert bits(_read_csv(out)[2][:, 3:]).tobytes() == bits(
        siteamp.campbell_bozorgnia_2014([300, 500], 760, [0.3, 0.2]).factors).tobytes()


def test_chosen_stations_are_plotted(tmp_path, examples):
    code, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv",
                       "--plot", tmp_path / "p.png", "--plot-stations", "RCK10,BAY01", "--plot-stations", "VAL03")
    assert code == 0 and "plotted 3 stations" in err


OUTPUTS = ["-o", "{tmp}/kept.csv", "--plot", "{tmp}/p.png"]
FAILING = {
    "malformed table": (["{tmp}/bad.csv", "--vs30-sim", "760", "--pga", "0.1", *OUTPUTS],
                        "{tmp}/bad.csv, line 3, column 2: Vs30 'x' of station 'B' is not a number"),
    "one of two tables malformed": (["{table}", "{tmp}/bad.csv", "--vs30-sim", "760", "--pga", "0.1", *OUTPUTS],
                                    "{tmp}/bad.csv, line 3, column 2: Vs30 'x' of station 'B' is not a number"),
    "missing table": (["{tmp}/none.csv", "--vs30-sim", "760", "--pga", "0.1", *OUTPUTS], "{tmp}/none.csv: no such file"),
    "no PGA anywhere": (["{table}", "--vs30-sim", "760", *OUTPUTS],
                        "{table}, line 5: station 'BAY01' has no PGA; give --pga G (or a pga column)"),
    "unknown plot station": (["{table}", "--vs30-sim", "760", "--pga", "0.1", *OUTPUTS, "--plot-stations", "NOPE"],
                             "--plot-stations: no station 'NOPE' in the input"),
    "no output directory": (["{table}", "--vs30-sim", "760", "--pga", "0.1", "-o", "{tmp}/kept.csv",
                             "--plot", "{tmp}/no/p.png"],
                            "cannot write {tmp}/no/p.png: no such directory {tmp}/no"),
    "output is an input": (["{tmp}/bad.csv", "--vs30-sim", "760", "-o", "{tmp}/bad.csv"],
                           "{tmp}/bad.csv is an input; refusing to overwrite it"),
    "npz to standard output": (["{table}", "--vs30-sim", "760", "--format", "npz"], "--format npz needs --output FILE"),
}


@pytest.mark.parametrize(("argv", "message"), FAILING.values(), ids=FAILING.keys())
def test_a_failing_input_writes_nothing(tmp_path, examples, argv, message):
    (tmp_path / "bad.csv").write_text("station,vs30\nA,300\nB,x\n")
    (tmp_path / "kept.csv").write_text("old contents\n")
    before = sorted(os.listdir(tmp_path))
    places = {"tmp": tmp_path, "table": examples / "stations.csv"}
    code, out, err = run(*(arg.format(**places) for arg in argv))
    assert (code, out) == (1, "")
    assert err == f"siteamp: error: {message.format(**places)}\n"
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "kept.csv").read_text() == "old contents\n"


def test_missing_matplotlib_is_reported_before_anything_is_written(tmp_path, examples, monkeypatch):
    for name in ("matplotlib", "matplotlib.figure", "matplotlib.backends", "matplotlib.backends.backend_agg"):
        monkeypatch.setitem(sys.modules, name, None)
    code, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1,
                       "-o", tmp_path / "f.csv", "--plot", tmp_path / "p.png")
    assert code == 1
    assert err.startswith("siteamp: error: --plot: plotting needs matplotlib, which cannot be imported")
    assert err.endswith("install it with: pip install 'siteamp[plot]'\n")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["st.csv"], "the following arguments are required: --vs30-sim"),
        (["st.csv", "--vs30-sim", "-5"], "argument --vs30-sim: must be a positive number, not '-5'"),
        (["st.csv", "--vs30-sim", "760", "--pga", "lots"], "argument --pga: 'lots' is not a number"),
        (["st.csv", "--vs30-sim", "inf"], "argument --vs30-sim: must be a finite number, not 'inf'"),
        (["st.csv", "--vs30-sim", "760", "--workers", "0"], "argument --workers: must be at least 1, not 0"),
        # The one grammar of numbers, as in the tables: ASCII digits, no underscores.
        (["st.csv", "--vs30-sim", "1_000"], "argument --vs30-sim: '1_000' is not a number"),
        (["st.csv", "--vs30-sim", "\uff17\uff16\uff10"], "is not a number (only the ASCII digits 0-9 are digits)"),
        (["st.csv", "--vs30-sim", "760", "--workers", "1_0"], "argument --workers: '1_0' is not a whole number"),
        (["st.csv", "--vs30-sim", "760", "--chunk-size", "\u0663"], "argument --chunk-size: '\u0663' is not a whole"),
        (["st.csv", "--vs30-sim", "760", "--model", "nga"], "argument -m/--model: invalid choice: 'nga'"),
    ],
)
def test_usage_errors(capsys, argv, message):
    assert cli.run(argv, io.StringIO(), io.StringIO()) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("argv", [["--help"], []], ids=["help", "a usage error"])
def test_the_usage_names_both_subcommands(capsys, argv):
    assert cli.run(argv, io.StringIO(), io.StringIO()) in (0, 2)
    usage = capsys.readouterr()
    text = usage.out if argv else usage.err
    lines = text.splitlines()
    usage = lines[: next(k for k, line in enumerate(lines[1:], 1) if not line.startswith(" "))]
    assert usage[0].startswith("usage: siteamp [-h]") and usage[-1].startswith("       siteamp amplify RECORDS...")


def _write_all(outputs):
    """Every (path, writer) pair written, or none of them."""
    with _atomic.Outputs() as pending:
        for path, writer in outputs:
            pending.write(path, writer)
        pending.commit()


class TestAtomicWrites:
    def test_a_failing_writer_leaves_every_target_as_it_was(self, tmp_path):
        kept = tmp_path / "kept.csv"
        kept.write_text("old\n")

        def half_then_fail(stream):
            stream.write(b"partial")
            raise RuntimeError("disk on fire")

        with pytest.raises(RuntimeError, match="disk on fire"):
            _write_all([(str(tmp_path / "new.png"), lambda s: s.write(b"png")), (str(kept), half_then_fail)])
        assert os.listdir(tmp_path) == ["kept.csv"] and kept.read_text() == "old\n"

    def test_targets_appear_whole_and_keep_their_mode(self, tmp_path):
        kept = tmp_path / "kept.csv"
        kept.write_text("old\n")
        kept.chmod(0o640)
        _write_all([(str(kept), lambda s: s.write(b"new\n")), (str(tmp_path / "n.bin"), lambda s: s.write(b"x"))])
        assert kept.read_text() == "new\n" and (kept.stat().st_mode & 0o777) == 0o640
        assert sorted(os.listdir(tmp_path)) == ["kept.csv", "n.bin"]

    @pytest.mark.thread_unsafe(reason="replaces os.replace")
    @pytest.mark.parametrize("failing", [1, 2, 3])
    def test_a_failed_rename_puts_every_target_back(self, tmp_path, monkeypatch, failing):
        """All or nothing across targets: when the k-th rename fails, the targets already replaced
        get their old contents back, and no temporary or old copy is left."""
        (tmp_path / "a.csv").write_text("old a\n")
        (tmp_path / "store.zarr").mkdir()
        (tmp_path / "store.zarr" / "zarr.json").write_text("old store\n")
        before = {name: _tree(tmp_path / name) for name in os.listdir(tmp_path)}
        replace, calls = os.replace, []

        def fails_at_the_kth_rename_onto_a_target(source, target):
            if source.endswith(".tmp"):
                calls.append(target)
                if len(calls) == failing:
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
            replace(source, target)

        monkeypatch.setattr(os, "replace", fails_at_the_kth_rename_onto_a_target)
        with pytest.raises(_atomic.OutputError, match=f"^cannot write .*: {os.strerror(errno.EIO)}$"):
            with _atomic.Outputs() as outputs:
                outputs.open(str(tmp_path / "a.csv")).write(b"new a\n")
                outputs.open(str(tmp_path / "b.npy")).write(b"new b\n")
                store = outputs.reserve(str(tmp_path / "store.zarr"), folder=True)
                os.mkdir(store)
                (Path(store) / "zarr.json").write_text("new store\n")
                outputs.commit()
        assert {name: _tree(tmp_path / name) for name in os.listdir(tmp_path)} == before

    def test_a_target_that_cannot_be_replaced_is_named(self, tmp_path):
        (tmp_path / "taken").mkdir()
        with pytest.raises(_atomic.OutputError, match=f"^cannot write {tmp_path}/taken: Is a directory$"):
            _write_all([(str(tmp_path / "taken"), lambda s: s.write(b"x"))])
        assert os.listdir(tmp_path) == ["taken"]


def _tree(path):
    """The contents of a file, or of every file in a folder."""
    if path.is_dir():
        return {str(item.relative_to(path)): item.read_text() for item in sorted(path.rglob("*")) if item.is_file()}
    return path.read_text()


@pytest.fixture(scope="module")
def table_of_2000(tmp_path_factory):
    path = tmp_path_factory.mktemp("table") / "stations.txt"
    path.write_text("".join(f"S{k} {200 + k % 1000}\n" for k in range(2000)))
    return path


class SlowClock:
    """A clock on which every reading is `step` seconds after the last: work of any size looks long."""

    def __init__(self, step):
        self.now, self.step = 0.0, step

    def __call__(self):
        self.now += self.step
        return self.now


# A bar's line: its label, the share and amounts done, the time gone by and, short of the end, the time left.
BAR = re.compile(r"siteamp: (\w+) +\[[#-]{30}\] +(\d+)%  ([\d,.]+(?: MB)?)/([\d,.]+(?: MB)?)  "
                 r"(\d+:\d\d) elapsed(?:, about (\d+:\d\d) left)? *")


@pytest.mark.thread_unsafe(reason="sets the progress module's threshold or clock")
class TestProgress:
    def test_long_work_on_a_terminal_gets_a_bar_for_reading_and_computing(self, table_of_2000, tmp_path,
                                                                           monkeypatch):
        monkeypatch.setattr(progress, "LONG_RUN", 0.0)
        code, _, err = run(table_of_2000, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv", "-q",
                           "--workers", 3, stderr=Terminal())
        assert code == 0
        size = f"{table_of_2000.stat().st_size / 1e6:,.1f} MB"
        lines = err.split("\n")
        assert len(lines) == 3 and lines[2] == ""  # the two bars, each ended by a line end
        finals = [BAR.fullmatch(line.rsplit("\r", 1)[-1]).groups() for line in lines[:2]]
        assert [final[:4] for final in finals] == [("reading", "100", size, size),
                                                  ("computing", "100", "2,000", "2,000")]
        assert all(final[5] is None for final in finals)  # nothing is left at the end
        _, names, values = _read_csv(tmp_path / "f.csv")
        assert len(names) == 2000
        expected = siteamp.campbell_bozorgnia_2014([200 + k % 1000 for k in range(2000)], 760, 0.1)
        assert bits(values[:, 3:]).tobytes() == bits(expected.factors).tobytes()

    @pytest.mark.parametrize(("stream", "extra"), [(io.StringIO, []), (Terminal, ["--no-progress"])])
    def test_quiet_when_not_a_terminal_or_asked(self, table_of_2000, tmp_path, stream, extra, monkeypatch):
        monkeypatch.setattr(progress, "LONG_RUN", 0.0)
        code, _, err = run(table_of_2000, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv", "-q", *extra,
                           stderr=stream())
        assert (code, err) == (0, "")

    def test_short_work_gets_no_bar(self, examples, tmp_path):
        _, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv",
                        stderr=Terminal())
        assert "\r" not in err

    @pytest.mark.parametrize(
        ("step", "interrupted", "drawn"),
        [
            (1e-4, False, []),  # ten steps in a millisecond: nothing drawn
            (1.0, False, [("10", "1", "0:01", "0:09"), ("50", "5", "0:05", "0:05"), ("100", "10", "0:10", None)]),
            (1.0, True, [("10", "1", "0:01", "0:09"), ("50", "5", "0:05", "0:05")]),  # stopped at 5 of 10
        ],
        ids=["fast", "slow", "slow and interrupted"],
    )
    def test_the_pace_decides_and_an_interrupted_bar_stays_where_the_work_was(self, monkeypatch, step,
                                                                             interrupted, drawn):
        monkeypatch.setattr(progress, "_now", SlowClock(step))
        stream = Terminal()
        with contextlib.suppress(KeyboardInterrupt), progress.Progress(stream, "computing", 10, True) as bar:
            for done in range(1, 11):
                bar.advance(1)
                if interrupted and done == 5:
                    raise KeyboardInterrupt
        text = stream.getvalue()
        assert text.endswith("\n") == bool(drawn) and text.count("\n") == min(len(drawn), 1)
        lines = [BAR.fullmatch(line) for line in text.rstrip("\n").split("\r")[1:]]
        picked = [(m[2], m[3], m[5], m[6]) for m in lines if m[3] in ("1", "5", "10")]
        assert picked == drawn

    def test_an_interrupted_run_draws_no_completed_bar(self, table_of_2000, tmp_path, monkeypatch):
        from siteamp.commands import pipeline

        monkeypatch.setattr(progress, "LONG_RUN", 0.0)
        monkeypatch.setattr(pipeline, "PART_NUMBERS", 22 * 200)  # parts of 200 stations
        delivered = cli._Bars.stations_done

        def interrupted_at_the_fourth_part(bars, count):
            delivered(bars, count)
            if bars._stations.done >= 800:
                raise KeyboardInterrupt

        monkeypatch.setattr(cli._Bars, "stations_done", interrupted_at_the_fourth_part)
        code, _, err = run(table_of_2000, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.csv", "-q",
                           stderr=Terminal())
        assert code == 130 and err.endswith("\nsiteamp: interrupted; nothing written\n"), err
        computing = err.split("\n")[1].rsplit("\r", 1)[-1]
        assert BAR.fullmatch(computing).groups()[:4] == ("computing", "40", "800", "2,000")
        assert not (tmp_path / "f.csv").exists()


@pytest.mark.parametrize(
    "command",
    [[str(Path(sys.executable).with_name("siteamp"))], [sys.executable, "-m", "siteamp"]],
    ids=["console script", "python -m"],
)
def test_entry_points(command, examples):
    version = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=120, check=True)
    assert version.stdout == f"siteamp {siteamp.__version__}\n"
    done = subprocess.run([*command, str(examples / "stations.txt"), "--vs30-sim", "760", "--pga", "0.2", "-q"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.startswith("station,vs30,vs30_sim,pga,0.1,")
    failed = subprocess.run([*command, "missing.txt", "--vs30-sim", "760", "--pga", "0.2"],
                            capture_output=True, text=True, timeout=120)
    assert (failed.returncode, failed.stderr) == (1, "siteamp: error: missing.txt: no such file\n")


@pytest.mark.thread_unsafe(reason="runs subprocesses")
@pytest.mark.parametrize("name", ["-", "/dev/stdin"])
def test_standard_input_is_read_once(examples, name):
    """A table on standard input, as '-' or as /dev/stdin (a pipe either way), gives what the file gives."""
    command = [sys.executable, "-m", "siteamp", name, "--vs30-sim", "760", "--pga", "0.1", "-q"]
    piped = subprocess.run(command, input=(examples / "stations.csv").read_bytes(), capture_output=True, timeout=120)
    assert piped.returncode == 0, piped.stderr
    code, out, _ = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-q")
    assert piped.stdout.decode() == out
    bad = subprocess.run(command, input=b"A 300\nB 1e999\n", capture_output=True, timeout=120)
    assert (bad.returncode, bad.stdout) == (1, b"")
    shown = "standard input" if name == "-" else name
    assert bad.stderr.decode() == (
        f"siteamp: error: {shown}, line 2, column 2: Vs30 '1e999' of station 'B' is too large to be a number\n"
    )


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_a_closed_standard_output_ends_the_run_quietly(tmp_path):
    """`siteamp ... | head`: no traceback, the status of a broken pipe, and no file written."""
    table = tmp_path / "st.txt"
    table.write_text("".join(f"S{k} {200 + k % 1000}\n" for k in range(30_000)))
    command = [sys.executable, "-m", "siteamp", str(table), "--vs30-sim", "760", "--pga", "0.1", "-q",
               "--plot", str(tmp_path / "p.png")]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        assert process.stdout.readline().startswith(b"station,vs30,")
        process.stdout.close()
        try:
            _, problem = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        assert process.returncode == 128 + 13, problem
    assert problem == b""
    assert sorted(os.listdir(tmp_path)) == ["st.txt"]


@pytest.mark.thread_unsafe(reason="runs subprocesses and sends them signals")
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda n: signal.Signals(n).name)
@pytest.mark.parametrize(("streamed", "workers"), [([], 1), (["--chunk-size", "50"], 1), (["--chunk-size", "50"], 3)],
                         ids=["in memory", "streamed", "streamed, 3 workers"])
def test_a_signal_ends_the_run_and_leaves_nothing_behind(tmp_path, number, streamed, workers):
    """A batch scheduler's SIGTERM, a closed terminal's SIGHUP and Ctrl-C, while the output is half
    written and the input still open: the old target stays, and no temporary remains."""
    import time

    target = tmp_path / "f.csv"
    target.write_text("old contents\n")
    command = [sys.executable, "-m", "siteamp", "-", "--vs30-sim", "760", "--pga", "0.1", "-o", str(target),
               "--workers", str(workers), *streamed]
    with subprocess.Popen(command, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        process.stdin.write("".join(f"S{k} {200 + k}\n" for k in range(1000)).encode())
        process.stdin.flush()
        deadline = time.monotonic() + 60
        while True:  # until the temporary output holds something: the run is well under way
            temporaries = [entry for entry in os.listdir(tmp_path) if entry.endswith(".tmp")]
            if temporaries and (not streamed or os.path.getsize(tmp_path / temporaries[0]) > 1000):
                break
            assert time.monotonic() < deadline and process.poll() is None, process.stderr.read()
            time.sleep(0.01)
        process.send_signal(number)
        try:
            process.wait(timeout=60)  # its input still open: only the signal ends it
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        problem = process.stderr.read().decode()
        assert process.returncode == 128 + number, problem
        process.stdin.close()
    name = signal.Signals(number).name
    expected = "\nsiteamp: interrupted; nothing written\n" if number == signal.SIGINT else (
        f"siteamp: {name} received; stopped, nothing written\n")
    assert problem == expected
    assert os.listdir(tmp_path) == ["f.csv"] and target.read_text() == "old contents\n"


@pytest.mark.parametrize("spelling", ["CB14", "Ba18", "ba18"])
def test_the_model_may_be_written_in_any_case(examples, spelling):
    code, out, _ = run(examples / "stations.csv", "--model", spelling, "--vs30-sim", 760, "--pga", 0.1, "-q")
    assert code == 0
    assert out == run(examples / "stations.csv", "--model", spelling.lower(), "--vs30-sim", 760, "--pga", 0.1, "-q")[1]


# Stations whose inputs stray outside CB14's recommended ranges (Vs30 150 to
# 1500 m/s, PGA up to 2 g), one chunk each with --chunk-size 1.
STRAYING = "station,vs30,pga\nIN1,300,0.1\nLOW,100,0.1\nSOFT,120,0.3\nHOT,300,5\n"


@pytest.mark.parametrize("streamed", [False, True])
def test_inputs_outside_the_ranges_are_counted_over_the_whole_run(tmp_path, streamed):
    table = tmp_path / "stations.csv"
    table.write_text(STRAYING)
    chunking = ["--chunk-size", 1] if streamed else []
    code, _, err = run(table, "--vs30-sim", 760, "-o", tmp_path / "f.csv", "-q", *chunking)
    assert code == 0 and (tmp_path / "f.csv").exists()
    warnings = [line for line in err.splitlines() if line.startswith("siteamp: warning:")]
    assert len(warnings) == 2, err
    assert "vs30 has 2 values (of 4 read)" in warnings[0] and f"'LOW' ({table} line 3)" in warnings[0]
    assert "first is 100.0" in warnings[0] and "150 to 1500 m/s" in warnings[0]
    assert "pga has 1 value (of 4 read)" in warnings[1] and f"'HOT' ({table} line 5)" in warnings[1]


@pytest.mark.parametrize(
    ("table", "vs30_sim", "message"),
    [
        (STRAYING, 760, "vs30 has 1 value (of 2 read) outside the CB14 range"),
        ("station,vs30,pga\nA,300,0.1\nB,300,3\n", 760, "first is 3.0, at station 'B'"),
        ("station,vs30,pga\nA,300,0.1\n", 3000, "vs30_sim is 3000.0, outside the CB14 range"),
    ],
)
def test_check_raise_stops_at_the_first_value_outside_and_writes_nothing(tmp_path, table, vs30_sim, message):
    path = tmp_path / "stations.csv"
    path.write_text(table)
    code, _, err = run(path, "--vs30-sim", vs30_sim, "-o", tmp_path / "f.csv", "--check", "raise",
                       "--chunk-size", 1)
    assert code == 1 and message in err and "(--check raise)" in err, err
    assert sorted(os.listdir(tmp_path)) == ["stations.csv"]


def test_check_off_says_nothing(tmp_path):
    (tmp_path / "stations.csv").write_text(STRAYING)
    code, _, err = run(tmp_path / "stations.csv", "--vs30-sim", 760, "-o", tmp_path / "f.csv", "--check", "off")
    assert code == 0 and "warning" not in err


def test_published_convention_gives_the_api_s_factors(tmp_path, examples):
    output = tmp_path / "f.npz"
    code, _, err = run(examples / "stations.csv", "-m", "ba18", "--vs30-sim", 760, "--pga", 0.1,
                       "--convention", "published", "-o", output, "-q")
    assert code == 0, err
    with np.load(output) as saved:
        expected = siteamp.bayless_abrahamson_2018(EXAMPLE_VS30, 760.0, EXAMPLE_PGA, convention="published")
        assert np.array_equal(bits(saved["factors"]), bits(expected.factors))
        module = siteamp.bayless_abrahamson_2018(EXAMPLE_VS30, 760.0, EXAMPLE_PGA)
        assert not np.array_equal(bits(saved["factors"]), bits(module.factors))
    code, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "--convention", "published",
                       "-o", tmp_path / "g.csv")
    assert code == 1 and "applies to BA18 only" in err and not (tmp_path / "g.csv").exists()


# A station table in the wrong units: (table, options, the unit hint the message
# must carry, or None where the values are not the table's).
UNIT_MIXUPS = {
    "Vs30 in km/s": ("station,vs30\nA,0.3\nB,0.8\nC,300\n", ["--pga", "0.1"],
                     "Vs30 values of 0.3–0.8 look like km/s: give the column a unit, 'Vs30 (km/s)', or convert"),
    "one Vs30 in km/s": ("station,vs30\nA,0.45\nB,300\n", ["--pga", "0.1"],
                         "a Vs30 of 0.45 looks like km/s: give the column a unit, 'Vs30 (km/s)', or convert"),
    "PGA in cm/s2": ("station,vs30,pga\nA,300,196\nB,400,0.1\nC,500,300\n", [],
                     "PGA values of 196–300 look like cm/s² or m/s², not g: give the column a unit, "
                     "'PGA (cm/s2)' or 'PGA (m/s2)', or convert"),
    "PGA of 3 g is only outside the range": ("station,vs30,pga\nA,300,3\n", [], None),
    "a Vs30 of 100 m/s is only outside the range": ("station,vs30\nA,100\n", ["--pga", "0.1"], None),
}


@pytest.mark.parametrize("check", ["warn", "raise"])
@pytest.mark.parametrize(("table", "options", "hint"), UNIT_MIXUPS.values(), ids=UNIT_MIXUPS.keys())
def test_a_station_table_in_other_units_is_questioned_naming_them(tmp_path, table, options, hint, check):
    stations, output = tmp_path / "stations.csv", tmp_path / "factors.csv"
    stations.write_text(table)
    code, _, err = run(stations, "--model", "cb14", "--vs30-sim", 760, "--check", check, "-o", output, *options)
    assert code == (1 if check == "raise" else 0), err
    assert "outside the CB14 range" in err
    if hint is None:
        assert "look like" not in err and "looks like" not in err
    else:
        assert hint in err, err
    assert output.exists() == (check == "warn")


def test_nga_east_gives_the_api_s_factors(tmp_path, examples):
    output = tmp_path / "f.npz"
    code, _, err = run(examples / "stations.csv", "-m", "NGA_EAST", "--vs30-sim", 760, "--pga", 0.1,
                       "-o", output, "-q", "--check", "off")
    assert code == 0, err
    with np.load(output) as saved:
        expected = siteamp.nga_east(EXAMPLE_VS30, 760.0, EXAMPLE_PGA, check="off")
        assert np.array_equal(bits(saved["factors"]), bits(expected.factors))


def test_the_options_both_commands_have_mean_the_same_in_both():
    """Declared once: the same destination, type, choices and default in `siteamp` and `siteamp amplify`."""
    from siteamp.commands import amplify as amplify_command
    from siteamp.commands import factors

    def options(parser):
        return {string: action for action in parser._actions for string in action.option_strings}

    factor_options, amplify_options = options(factors._parser()), options(amplify_command._parser())
    for name in ("--vs30-sim", "--check", "--station-column", "--vs30-column", "--pga-column", "--no-progress", "-q"):
        one, other = factor_options[name], amplify_options[name]
        assert (one.dest, one.choices, one.default, one.required) == (other.dest, other.choices, other.default,
                                                                      other.required), name
