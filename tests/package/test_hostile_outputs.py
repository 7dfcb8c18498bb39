"""Both commands against hostile targets and circumstances: links, devices and pipes as outputs,
header names that would clash in an output, a closed standard output, a full disk, a missing
library behind one that imports, and signals at the input, during the output and at the commit."""

import io
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from siteamp import commands
from siteamp.commands import amplify as amplify_command
from siteamp.commands import factors as cli
from siteamp.io.formats import FORMATS, FormatUnavailable


def _own_folder(tmp_path):
    """A folder of this test's own thread (the suite also runs each test on several threads at once)."""
    path = tmp_path / f"thread-{threading.get_ident()}"
    path.mkdir()
    return path


def _run(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.run([str(arg) for arg in argv], out, err)
    return code, out.getvalue(), err.getvalue()


def _available(name):
    try:
        FORMATS[name].require()
    except FormatUnavailable:
        return False
    return True


def _extension(name):
    return FORMATS[name].extensions[0]


def _command(*argv):
    return [sys.executable, "-m", "siteamp", *map(str, argv)]


@pytest.mark.parametrize("form", ["csv", "netcdf"])
def test_an_output_through_a_symbolic_link_replaces_the_file_it_points_to(tmp_path, form):
    if not _available(form):
        pytest.skip(f"{form} cannot be written here")
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\nB 500\n")
    (folder / "data").mkdir()
    real = folder / "data" / f"real{_extension(form)}"
    real.write_bytes(b"old")
    link = folder / f"link{_extension(form)}"
    link.symlink_to(real)
    code, _, err = _run(folder / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-o", link, "-q")
    assert code == 0, err
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_bytes() != b"old" and real.stat().st_size > 100
    assert sorted(os.listdir(folder / "data")) == [real.name]
    assert sorted(os.listdir(folder)) == ["data", link.name, "st.txt"]


def test_a_symbolic_link_in_a_loop_is_refused_and_kept(tmp_path):
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\n")
    (folder / "a.csv").symlink_to(folder / "b.csv")
    (folder / "b.csv").symlink_to(folder / "a.csv")
    code, _, err = _run(folder / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-o", folder / "a.csv")
    assert code == 1 and err == (f"siteamp: error: cannot write {folder / 'a.csv'}: it is a symbolic link that "
                                 "leads round in a loop\n")
    assert (folder / "a.csv").is_symlink() and sorted(os.listdir(folder)) == ["a.csv", "b.csv", "st.txt"]


@pytest.mark.parametrize("kind", ["device", "named pipe"])
def test_a_device_or_named_pipe_as_output_is_refused_and_kept(tmp_path, kind):
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\n")
    _text = folder / "A.txt"
    _text.write_text("# dt = 0.01\n0.1\n0.2\n-0.1\n")
    if kind == "device":
        # A device of the test's own, like /dev/null (1, 3): never the system's, which a fault
        # would replace with a regular file.
        target = str(folder / "null.txt")
        try:
            os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs root")
    else:
        target = str(folder / "pipe.txt")
        os.mkfifo(target)
    before = os.stat(target)
    code, _, err = _run(folder / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-o", target, "--format", "csv")
    assert code == 1 and err.startswith(f"siteamp: error: cannot write {target}: it is a "), err
    amplify_err = io.StringIO()
    status = amplify_command.run([str(_text), "-s", str(folder / "st.txt"), "--vs30-sim", "760", "-o", target],
                                  stderr=amplify_err)
    assert status == 1 and f"cannot write {target}: it is a " in amplify_err.getvalue()
    after = os.stat(target)
    assert stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode) and after.st_ino == before.st_ino
    assert [entry for entry in os.listdir(os.path.dirname(target)) if entry.endswith(".tmp")] == []


HEADERS = {
    "a column without a name": ("station,vs30,,lat\nA,300,1,2\n", 3, "gives this column no name"),
    "a trailing empty name": ("station,vs30,lat,\nA,300,1,2\n", 4, "gives this column no name"),
    "two columns of one name": ("station,vs30,lat,lat\nA,300,1,2\n", 4, "names two columns 'lat'"),
    "the output's vs30_sim": ("station,vs30,vs30_sim,lat\nA,300,1,2\n", 3, "'vs30_sim' has the name of one of"),
}
WRITTEN = ["csv", "npz", "parquet", "netcdf", "zarr"]


@pytest.mark.parametrize("form", WRITTEN)
@pytest.mark.parametrize(("header", "column", "problem"), HEADERS.values(), ids=HEADERS.keys())
def test_header_names_that_would_clash_in_the_output_are_refused(tmp_path, form, header, column, problem):
    """Each format would have failed its own way: a traceback, an unreadable file, a column lost."""
    if not _available(form):
        pytest.skip(f"{form} cannot be written here")
    folder = _own_folder(tmp_path)
    table = folder / "st.csv"
    table.write_text(header)
    target = folder / f"out{_extension(form)}"
    code, _, err = _run(table, "--vs30-sim", 760, "--pga", 0.1, "-o", target)
    assert code == 1, err
    assert err.startswith(f"siteamp: error: {table}, line 1, column {column}: the ") and problem in err, err
    assert sorted(os.listdir(folder)) == ["st.csv"]


@pytest.mark.parametrize(("form", "clash"), [("npz", "factors"), ("netcdf", "frequency"), ("csv", "0.1")])
def test_each_format_s_own_names_are_refused_only_where_they_clash(tmp_path, form, clash):
    if not _available(form):
        pytest.skip(f"{form} cannot be written here")
    folder = _own_folder(tmp_path)
    table = folder / "st.csv"
    table.write_text(f"station,vs30,{clash}\nA,300,1\n")
    code, _, err = _run(table, "--vs30-sim", 760, "--pga", 0.1, "-o", folder / f"out{_extension(form)}")
    assert code == 1 and f"line 1, column 3: the extra column {clash!r}" in err, err
    code, _, err = _run(table, "--vs30-sim", 760, "--pga", 0.1, "-o", folder / "other.npy")
    assert code == 0, err  # the factors alone: no name to clash with


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_a_closed_standard_output_is_said(tmp_path):
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\n")
    command = " ".join(_command(folder / "st.txt", "--vs30-sim", 760, "--pga", 0.1)) + " >&-"
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and done.stderr == "siteamp: error: standard output is closed; give --output FILE, or open it\n"
    to_file = " ".join(_command(folder / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-q", "-o", folder / "f.csv"))
    done = subprocess.run(["bash", "-c", to_file + " >&-"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and (folder / "f.csv").read_text().startswith("station,")


_FILE_SIZE_LIMIT = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG, as on a full disk
resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
from siteamp.commands import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_a_netcdf_output_that_cannot_be_written_whole_fails_cleanly(tmp_path):
    """HDF5 writing its own file crashed the process as the failed file was freed (status 139)."""
    if not _available("netcdf"):
        pytest.skip("netCDF cannot be written here")
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("".join(f"S{k} {200 + k % 900}\n" for k in range(3000)))
    done = subprocess.run(
        [sys.executable, "-c", _FILE_SIZE_LIMIT, str(folder / "st.txt"), "--vs30-sim", "760", "--pga", "0.1",
         "-o", str(folder / "big.nc"), "-q"], capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 1, done.stderr
    assert done.stderr == f"siteamp: error: cannot write {folder / 'big.nc'}: File too large\n"
    assert sorted(os.listdir(folder)) == ["st.txt"]


@pytest.mark.thread_unsafe(reason="hides a module from every thread")
def test_netcdf_needs_the_library_its_engine_uses(tmp_path, monkeypatch):
    """h5netcdf imports without h5py, and failed only once the file was opened."""
    if not _available("netcdf"):
        pytest.skip("netCDF cannot be written here")
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\n")
    monkeypatch.setitem(sys.modules, "h5py", None)
    monkeypatch.setitem(sys.modules, "netCDF4", None)
    code, _, err = _run(folder / "st.txt", "--vs30-sim", 760, "--pga", 0.1, "-o", folder / "f.nc")
    assert code == 1 and err.startswith("siteamp: error: --output: writing netcdf needs h5netcdf or netCDF4"), err
    assert "h5netcdf: import of h5py halted" in err
    assert sorted(os.listdir(folder)) == ["st.txt"]


@pytest.mark.thread_unsafe(reason="runs subprocesses and sends them signals")
def test_a_stop_after_part_of_standard_output_says_how_much(tmp_path):
    table = "".join(f"S{k} {200 + k % 1000}\n" for k in range(200_000)).encode()
    with subprocess.Popen(_command("-", "--vs30-sim", 760, "--pga", 0.1, "-q"), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        process.stdin.write(table)
        process.stdin.close()
        received = [0]
        started = threading.Event()

        def drain():
            while block := process.stdout.read1(1 << 16):
                received[0] += len(block)
                if received[0] > 200_000:
                    started.set()
            started.set()

        reader = threading.Thread(target=drain)
        reader.start()
        assert started.wait(120)
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=60)
        finally:
            reader.join(60)
        problem = process.stderr.read().decode()
    assert process.returncode == 128 + signal.SIGINT, problem
    assert problem == (f"\nsiteamp: interrupted; standard output was partly written ({received[0]:,} bytes of the "
                       "factors, cut short there); no file written\n")


# The command with its commit interrupted by SIGTERM half-way: once the first target is in place.
_LATE_SIGNAL = """
import os, signal, sys
original = os.replace
sent = []

def replace(source, target):
    original(source, target)
    if not sent:
        sent.append(True)
        os.kill(os.getpid(), signal.SIGTERM)

os.replace = replace
from siteamp.commands import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.thread_unsafe(reason="runs a subprocess and sends it a signal")
@pytest.mark.parametrize("command", ["factors", "amplify"])
def test_a_signal_during_the_commit_is_honoured_once_the_outputs_are_complete(tmp_path, command):
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\nB 500\n")
    (folder / "A.txt").write_text("# dt = 0.01\n0.1\n0.2\n-0.1\n")
    if command == "factors":
        argv = [str(folder / "st.txt"), "--vs30-sim", "760", "--pga", "0.1", "-o", str(folder / "f.csv"), "-q"]
        program, written = "siteamp", folder / "f.csv"
    else:
        argv = ["amplify", str(folder / "A.txt"), "-s", str(folder / "st.txt"), "--vs30-sim", "760",
                "-o", str(folder / "out.txt"), "-q"]
        program, written = "siteamp amplify", folder / "out.txt"
    done = subprocess.run([sys.executable, "-c", _LATE_SIGNAL, *argv], capture_output=True, text=True, timeout=120)
    assert done.returncode == 128 + signal.SIGTERM, done.stderr
    assert done.stderr == f"{program}: SIGTERM received as the outputs were put in place; they are complete\n"
    assert written.read_text().count("\n") >= 3
    assert not [entry for entry in os.listdir(folder) if entry.endswith((".tmp", ".old"))]


def test_each_use_of_stations_takes_one_table(tmp_path):
    """`--stations st.csv rec.txt` once took the record file for a second table."""
    folder = _own_folder(tmp_path)
    (folder / "st.txt").write_text("A 300\n")
    (folder / "more.txt").write_text("B 500\n")
    (folder / "A.txt").write_text("# dt = 0.01\n0.1\n0.2\n-0.1\n")
    err = io.StringIO()
    status = amplify_command.run(["--stations", str(folder / "st.txt"), "-s", str(folder / "more.txt"),
                                   str(folder / "A.txt"), "--vs30-sim", "760", "-o", str(folder / "o.txt")],
                                  stderr=err)
    assert status == 0, err.getvalue()
    assert np.loadtxt(folder / "o.txt", comments="#").size == 3


def _handles(pid, number):
    """True once process `pid` has a handler of its own for signal `number`."""
    try:
        with open(f"/proc/{pid}/status") as status:
            caught = next(line for line in status if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(int(caught.split()[1], 16) >> (number - 1) & 1)


@pytest.mark.thread_unsafe(reason="runs a subprocess and sends it a signal")
def test_amplify_waiting_for_its_station_table_answers_a_signal(tmp_path):
    folder = _own_folder(tmp_path)
    (folder / "A.txt").write_text("# dt = 0.01\n0.1\n0.2\n-0.1\n")
    command = _command("amplify", folder / "A.txt", "--stations", "-", "--vs30-sim", 760, "-o", folder / "o.txt")
    with subprocess.Popen(command, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        deadline = time.monotonic() + 60
        while not _handles(process.pid, signal.SIGTERM):
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.02)
        time.sleep(0.3)  # into the read of its table, which never comes
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        problem = process.stderr.read().decode()
        process.stdin.close()
    assert process.returncode == 128 + signal.SIGTERM, problem
    assert problem == "siteamp amplify: SIGTERM received; stopped, nothing written\n"
    assert sorted(os.listdir(folder)) == ["A.txt"]
