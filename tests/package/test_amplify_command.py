"""`siteamp amplify`: record files in, amplified record files out in the same
format, whole or nothing, with clear refusals."""

import io
import os
import re
import threading
import zipfile

import numpy as np
import pytest
from package_support import bits

import siteamp
from siteamp.commands import amplify as amplify_command
from siteamp import commands
from siteamp.commands import factors as cli
from siteamp.records.transforms import available

DT = 0.01
VS30 = {"A": 200.0, "B": 350.0, "C": 800.0, "D": 1200.0}


def _own_folder(tmp_path):
    """An empty folder of this test's own thread (the suite also runs each test on several threads
    at once, sharing tmp_path)."""
    path = tmp_path / f"thread-{threading.get_ident()}"
    path.mkdir()
    return path


def _workspace(tmp_path):
    """A station table, and records of stations A-C (3 components) in a .npz."""
    tmp_path = _own_folder(tmp_path)
    (tmp_path / "stations.csv").write_text(
        "station,vs30,pga\n" + "".join(f"{name},{vs30:g},{'0.25' if name == 'C' else ''}\n" for name, vs30 in VS30.items())
    )
    rng = np.random.default_rng(8)
    acc = rng.standard_normal((3, 3, 700)) * 0.05 * np.hanning(700)
    np.savez(tmp_path / "records.npz", acc=acc, dt=DT, stations=np.array(["A", "B", "C"]), event=np.array("M6"))
    return tmp_path


def _run(*argv, record_pga=True):
    """The command; by default with --record-pga, each record's own peak, as the expected outputs here
    take it (the station's one level is tested on its own)."""
    err = io.StringIO()
    status = amplify_command.run([str(a) for a in argv] + (["--record-pga"] if record_pga else []), stderr=err)
    return status, err.getvalue()


def _text_record(path, samples, header="# dt = 0.01\n"):
    path.write_text(header + "".join(f"{float(x)!r}\n" for x in samples))


def test_an_npz_comes_out_amplified_in_its_own_format(tmp_path):
    folder = _workspace(tmp_path)
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "out.npz", "--chunk-size", 2)
    assert status == 0, err
    assert "9 records of 3 stations" in err
    source = np.load(folder / "records.npz")
    out = np.load(folder / "out.npz")
    # A and B have no PGA in the table: their own peaks; C's is the table's.
    pga = np.abs(source["acc"]).max(axis=-1)
    pga[2] = 0.25
    expected_a_b = siteamp.amplify(source["acc"][:2], DT, [200, 350], 760, pga="record")
    expected_c = siteamp.amplify(source["acc"][2:], DT, 800, 760, pga=0.25)
    assert bits(out["acc"][:2]).tobytes() == bits(expected_a_b).tobytes()
    assert bits(out["acc"][2:]).tobytes() == bits(expected_c).tobytes()
    np.testing.assert_array_equal(out["pga"], pga)
    np.testing.assert_array_equal(out["vs30"], [200, 350, 800])
    assert str(out["event"]) == "M6" and list(out["stations"]) == ["A", "B", "C"] and float(out["dt"]) == DT
    assert float(out["vs30_sim"]) == 760 and str(out["model"]) == "ba18"


@pytest.mark.parametrize(
    ("argv", "keywords"),
    [
        (["--low", "hold", "--phase", "zero"], {"low": "hold", "phase": "zero"}),
        (["-m", "cb14", "--match"], {"model": "cb14", "match": True}),
        (["-m", "cb14"], {"model": "cb14"}),  # matched: the response-spectral models' default
        (["-m", "cb14", "--no-match"], {"model": "cb14", "match": False}),
        (["-m", "NGA_EAST", "--match"], {"model": "nga_east", "match": True}),
        pytest.param(["--fft", "ducc0"], {"fft": "ducc0"}, marks=[
            pytest.mark.skipif(not available("ducc0"), reason="ducc0 is not installed"),
            # As in test_amplify: ducc0's thread pool and the sanitizers do not go together.
            pytest.mark.skipif(bool(os.environ.get("SITEAMP_SANITIZED")),
                               reason="ducc0's thread pool: ThreadSanitizer refuses it in forked children, "
                               "LeakSanitizer's scan at exit crashes"),
        ]),
    ],
)
def test_the_filter_options_reach_amplify_and_the_output_says_them(tmp_path, argv, keywords):
    folder = _workspace(tmp_path)
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "out.npz", *argv)
    assert status == 0, err
    source = np.load(folder / "records.npz")
    out = np.load(folder / "out.npz")
    expected = siteamp.amplify(source["acc"][:2], DT, [200, 350], 760, pga="record", **keywords)
    assert bits(out["acc"][:2]).tobytes() == bits(expected).tobytes()
    matched = keywords.get("match", siteamp.MODELS[keywords.get("model", "ba18")].response_spectral)
    assert str(out["low"]) == keywords.get("low", "taper") and bool(out["match"]) == matched
    assert str(out["fft"]) == keywords.get("fft", "numpy")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "o2.npz", "--match")
    assert status == 1 and "--match matches a response-spectral model's factors; it needs --model cb14" in err


def test_records_that_cannot_be_matched_get_the_plain_filter_by_default_and_the_summary_says_so(tmp_path):
    folder = _workspace(tmp_path)
    acc = np.load(folder / "records.npz")["acc"]
    np.savez(folder / "short.npz", acc=acc[:2, :2, :2], dt=DT, stations=np.array(["A", "B"]))  # 2 samples each
    (folder / "out").mkdir()
    status, err = _run(folder / "records.npz", folder / "short.npz", "-s", folder / "stations.csv",
                       "--vs30-sim", 760, "-m", "cb14", "-d", folder / "out")
    assert status == 0, err
    assert (f"siteamp amplify: warning: {folder / 'short.npz'}: CB14's factors applied to the Fourier spectrum, "
            "not matched on the response spectra: records of 2 samples (0.02 s at dt = 0.01 s) are too short to "
            "match any CB14 period (a period T needs about T/2 of record); --no-match asks for the plain filter "
            "without this warning") in err
    assert ("13 records of 5 stations from 2 files, CB14 from Vs30 760 m/s, 9 records matched on their response "
            "spectra, the others given the factors on their Fourier spectra (they cannot be matched: see the "
            "warnings); written to") in err
    short, whole = (np.load(folder / "out" / name) for name in ("short.npz", "records.npz"))
    assert not bool(short["match"]) and bool(whole["match"])
    expected = siteamp.amplify(acc[:2, :2, :2], DT, [200, 350], 760, model="cb14", pga="record", match=False)
    assert bits(short["acc"]).tobytes() == bits(expected).tobytes()
    # --match refuses them; --no-match says nothing of matching but what was done.
    status, err = _run(folder / "short.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-m", "cb14",
                       "-o", folder / "o.npz", "--match")
    assert status == 1 and "are too short to match any CB14 period" in err
    status, err = _run(folder / "short.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-m", "cb14",
                       "-o", folder / "o.npz", "--no-match")
    assert status == 0 and "warning" not in err, err
    assert "CB14 from Vs30 760 m/s, its factors applied to the Fourier spectra (--no-match); written to" in err
    status, err = _run(folder / "short.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-o", folder / "o.npz",
                       "--match", "--no-match")
    assert status == 2  # one or the other


@pytest.mark.thread_unsafe(reason="hides ducc0 from the whole process")
def test_an_fft_library_that_is_missing_is_refused_before_anything_is_written(tmp_path, monkeypatch):
    import sys

    folder = _workspace(tmp_path)
    monkeypatch.setitem(sys.modules, "ducc0", None)
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "out.npz", "--fft", "ducc0")
    assert status == 1 and re.search(r"--fft ducc0: it needs ducc0, .*pip install 'siteamp\[fft\]'", err), err
    assert sorted(path.name for path in folder.iterdir()) == ["records.npz", "stations.csv"]


def test_blocks_of_stations_and_threads_do_not_change_the_output(tmp_path):
    folder = _workspace(tmp_path)
    outputs = []
    for chunk, workers in ((1, 1), (2, 3), (64, 2)):
        target = folder / f"out{chunk}.npz"
        status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 500, "-m", "cb14",
                           "-o", target, "--chunk-size", chunk, "--workers", workers)
        assert status == 0, err
        outputs.append(np.load(target)["acc"])
    assert bits(outputs[0]).tobytes() == bits(outputs[1]).tobytes() == bits(outputs[2]).tobytes()


def test_station_names_stored_as_bytes_are_read_as_text(tmp_path):
    folder = _workspace(tmp_path)
    source = np.load(folder / "records.npz")
    np.savez(folder / "bytes.npz", acc=source["acc"], dt=DT, stations=np.array([b"A", b"B", b"C"]))
    status, err = _run(folder / "bytes.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-o", folder / "o.npz")
    assert status == 0, err
    np.testing.assert_array_equal(np.load(folder / "o.npz")["vs30"], [200, 350, 800])


def test_a_compressed_npz_stays_compressed(tmp_path):
    folder = _workspace(tmp_path)
    source = np.load(folder / "records.npz")
    np.savez_compressed(folder / "packed.npz", acc=source["acc"], dt=DT, stations=source["stations"])
    status, err = _run(folder / "packed.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-o", folder / "o.npz")
    assert status == 0, err
    with zipfile.ZipFile(folder / "o.npz") as archive:
        assert archive.getinfo("acc.npy").compress_type == zipfile.ZIP_DEFLATED


def test_npy_and_text_records_take_their_station_from_the_name_or_the_header(tmp_path):
    folder = _workspace(tmp_path)
    acc = np.load(folder / "records.npz")["acc"]
    np.save(folder / "D.npy", acc[0])
    _text_record(folder / "quay.txt", acc[1, 0], "# dt = 0.01\n# station = B\n# units = m/s2\n")
    (folder / "out").mkdir()
    status, err = _run(folder / "D.npy", folder / "quay.txt", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-d", folder / "out", "--dt", DT)
    assert status == 0, err
    np.testing.assert_array_equal(np.load(folder / "out" / "D.npy"), siteamp.amplify(acc[0], DT, 1200, 760))
    lines = (folder / "out" / "quay.txt").read_text().splitlines()
    assert lines[:3] == ["# dt = 0.01", "# station = B", "# units = m/s2"]
    assert lines[3].startswith("# amplified by siteamp: ") and "phase = minimum, match = False, fft = numpy" in lines[3]
    samples = np.array([float(line) for line in lines[4:]])
    expected = siteamp.amplify(acc[1, 0], DT, 350, 760, units="m/s2")
    assert bits(samples).tobytes() == bits(expected).tobytes()


DRAWN_FORMATS = [("png", b"\x89PNG"), ("pdf", b"%PDF"), ("svg", b"<?xml")]


@pytest.mark.parametrize(("extension", "start"), DRAWN_FORMATS)
def test_a_plot_of_chosen_stations_in_the_format_of_its_name(tmp_path, extension, start):
    folder = _workspace(tmp_path)
    pytest.importorskip("matplotlib")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-o",
                       folder / "o.npz", "--plot", folder / f"p.{extension.upper()}", "--plot-stations", "C,A")
    assert status == 0, err
    assert (folder / f"p.{extension.upper()}").read_bytes().startswith(start)
    assert "plotted 2 stations" in err


@pytest.mark.parametrize("option", ["--plot", "--check-plot"])
def test_a_drawing_of_no_known_format_is_refused_before_anything_is_written(tmp_path, option):
    folder = _workspace(tmp_path)
    pytest.importorskip("matplotlib")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-m", "cb14",
                       "-o", folder / "o.npz", option, folder / "p.drawing")
    assert status == 1
    assert f"{option} {folder / 'p.drawing'}: cannot tell the format" in err and ".svg" in err
    assert sorted(os.listdir(folder)) == ["records.npz", "stations.csv"]


def test_the_cb14_check_of_chosen_stations(tmp_path):
    pytest.importorskip("matplotlib")
    folder = _workspace(tmp_path)
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-m", "cb14",
                       "-o", folder / "o.npz", "--check-plot", folder / "c.svg", "--plot-stations", "B,C")
    assert status == 0, err
    assert (folder / "c.svg").read_bytes().startswith(b"<?xml")
    assert "response spectra of B's first record, Vs30 350 m/s from 760 m/s" in err
    assert "C's first record, Vs30 800 m/s from 760 m/s, PGA 0.25 g" in err  # the table's PGA
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "o.npz", "--check-plot", folder / "c.png")
    assert status == 1 and "it needs --model cb14" in err


def _records_with(folder, **arrays):
    source = dict(np.load(folder / "records.npz"))
    source.update(arrays)
    np.savez(folder / "bad.npz", **source)
    return folder / "bad.npz"


def _nan_at(folder):
    acc = np.load(folder / "records.npz")["acc"].copy()
    acc[1, 2, 33] = np.nan
    return _records_with(folder, acc=acc)


@pytest.mark.parametrize(
    ("make", "extra", "message"),
    [
        (_nan_at, [], r"bad.npz: station 'B', record 2, sample 33 is nan; records must hold finite numbers"),
        (lambda f: _records_with(f, dt=np.array(-0.01)), [], r"bad.npz: array 'dt' must be a positive, finite number"),
        (lambda f: _records_with(f, dt=np.array(np.nan)), [], r"array 'dt' must be a positive, finite number of seconds, not nan"),
        (lambda f: _records_with(f, acc=np.zeros((3, 3, 0))), [], r"holds empty records \(shape \(3, 3, 0\)"),
        (lambda f: _records_with(f, stations=np.array(["A", "B", "Z"])), [], r"station 'Z' is not in the station table"),
        (lambda f: _records_with(f, stations=np.array(["A", "B"])), [], r"'stations' names 2 stations, but 'acc'"),
        (lambda f: _records_with(f, units=np.array("cm/s2")), ["--units", "g"], r"states units 'cm/s2', but --units is 'g'"),
        (lambda f: _records_with(f, units=np.array("ft/s2")), [], r"states units 'ft/s2'; siteamp knows"),
    ],
    ids=["NaN sample", "dt <= 0", "dt NaN", "empty records", "station missing from the table",
         "a station count that does not fit", "units that disagree", "unknown units in the file"],
)
def test_bad_records_are_refused_and_nothing_is_written(tmp_path, make, extra, message):
    folder = _workspace(tmp_path)
    bad = make(folder)
    (folder / "out").mkdir()
    # A good file first: its output must not appear either.
    status, err = _run(folder / "records.npz", bad, "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-d", folder / "out", *extra)
    assert status == 1
    assert err.startswith("siteamp amplify: error: ")
    assert re.search(message, err), err
    assert os.listdir(folder / "out") == []


@pytest.mark.parametrize(
    ("lines", "message"),
    [
        ("0.1\n0.2\n", "has no 'dt' in its header"),
        ("# dt = 0\n0.1\n", r"line 1, column 8: dt must be a positive, finite number of seconds, not 0.0"),
        ("# dt = fast\n0.1\n", r"line 1, column 8: dt 'fast' is not a number"),
        ("# dt = 1_0e-3\n0.1\n", r"line 1, column 8: dt '1_0e-3' is not a number"),
        ("# dt = 0.01\n0.1\n\u0663\n", r"line 3, column 1: sample '\u0663' is not a number \(only the ASCII"),
        ("# dt = 0.01\n0.1\nnan\n", r"line 3, column 1: sample is NaN \('nan'\)"),
        ("# dt = 0.01\n0.1\n0.2 0.3\n", r"S.txt, line 3, column 5: a second field '0.3' after the sample \(one sample"),
        ("# dt = 0.01\n0.1\n  1_0\n", r"S.txt, line 3, column 3: sample '1_0' is not a number"),
        ("# dt = 0.01\n", "holds an empty record"),
        ("# dt = 0.01\n" + "1" * (2 << 20), r"S.txt, line 2: the line is longer than 1 MiB with no end"),
    ],
)
def test_bad_text_records_name_the_file_and_line(tmp_path, lines, message):
    tmp_path = _own_folder(tmp_path)
    (tmp_path / "stations.txt").write_text("S 400\n")
    (tmp_path / "S.txt").write_text(lines)
    status, err = _run(tmp_path / "S.txt", "-s", tmp_path / "stations.txt", "--vs30-sim", 760, "-o", tmp_path / "o.txt")
    assert status == 1 and re.search(message, err), err
    assert not (tmp_path / "o.txt").exists()


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--units", "gal"], "invalid choice: 'gal'"),
        (["--dt", "0"], "--dt: must be a positive"),
    ],
)
def test_bad_options_are_usage_errors(tmp_path, argv, message, capsys):
    folder = _workspace(tmp_path)
    status, _ = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-o", folder / "o.npz", *argv)
    assert status == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["-o", "{f}/o.npz", "-d", "{f}"], "not both"),
        ([], "give --output FILE"),
        (["-o", "{f}/records.npz"], "is an input; refusing to overwrite it"),
        (["-o", "{f}/o.npz", "--dt", "0.01"], "--dt is for .npy record files"),
        (["-o", "{f}/nowhere/o.npz"], "no such directory"),
        (["-o", "{f}/o.npz", "--plot", "{f}/nowhere/p.png"], "no such directory"),  # made only within -d
        (["-o", "{f}/o.txt"], "are written in its format (npz)"),
        (["-o", "{f}/o.npz", "--plot", "{f}/p.png", "--plot-stations", "Q"], "--plot-stations: no station 'Q'"),
    ],
)
def test_bad_outputs_are_refused(tmp_path, argv, message):
    folder = _workspace(tmp_path)
    argv = [a.format(f=folder) for a in argv]
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, *argv)
    assert status == 1 and message in err, err
    assert not (folder / "o.npz").exists()


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        ([], None),
        (["--plot", "{out}/p.png", "--plot-stations", "A"], None),
        (["--plot", "{out}/plots/p.png", "--plot-stations", "A"], None),
        (["--plot", "{out}/p.png", "--plot-stations", "Q"], "--plot-stations: no station 'Q'"),  # fails once writing
    ],
    ids=["made", "made with a plot in it", "made with a plot in a folder of it", "removed again on a failure"],
)
def test_a_missing_output_dir_is_made_with_its_parents(tmp_path, extra, message):
    folder = _workspace(tmp_path)
    out = folder / "new" / "deeper"
    if extra:
        pytest.importorskip("matplotlib")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760, "-d", out,
                       *[a.format(out=out) for a in extra])
    if message is None:
        assert status == 0, err
        plots = [os.path.relpath(a.format(out=out), out).split(os.sep)[0] for a in extra if a.endswith(".png")]
        assert sorted(os.listdir(out)) == sorted(["records.npz", *plots])
        assert np.load(out / "records.npz")["acc"].shape == (3, 3, 700)
    else:
        assert status == 1 and message in err, err
        assert not (folder / "new").exists()


@pytest.mark.parametrize(
    ("given", "message"),
    [
        ("--dt", "--dt 100 puts no FFT bin of the records in BA18's band of 0.1 to 100 Hz"),
        ("header", "the dt of {f}/B.txt, 100 s, puts no FFT bin of the records in BA18's band"),
    ],
)
@pytest.mark.parametrize("check", ["warn", "raise"])
def test_a_sample_rate_given_as_dt_is_questioned(tmp_path, given, message, check):
    folder = _workspace(tmp_path)
    if given == "--dt":
        np.save(folder / "B.npy", np.load(folder / "records.npz")["acc"][1])
        argv = [folder / "B.npy", "--dt", 100]
        hint = "is --dt a sample rate? 100 Hz is --dt 0.01 (--check off to amplify as given)"
    else:
        _text_record(folder / "B.txt", np.load(folder / "records.npz")["acc"][1, 0], "# dt = 100\n# station = B\n")
        argv = [folder / "B.txt"]
        hint = "is it a sample rate? 100 Hz is dt=0.01 (--check off to amplify as given)"
    status, err = _run(*argv, "-s", folder / "stations.csv", "--vs30-sim", 760, "-d", folder / "out", "--check", check)
    assert message.format(f=folder) in err and hint in err, err
    if check == "warn":
        assert status == 0 and err.count("puts no FFT bin") == 1, err
    else:
        assert status == 1 and not (folder / "out").exists(), err


def test_an_output_dir_that_is_a_file_is_refused(tmp_path):
    folder = _workspace(tmp_path)
    (folder / "taken").write_text("kept\n")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-d", folder / "taken")
    assert status == 1 and f"--output-dir {folder / 'taken'}: not a directory" in err, err
    assert (folder / "taken").read_text() == "kept\n"


def test_the_siteamp_command_hands_amplify_to_its_own_parser(tmp_path, capsys):
    folder = _workspace(tmp_path)
    assert commands.main(["amplify", str(folder / "records.npz"), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
                     "-o", str(folder / "o.npz"), "-q", "--record-pga"]) == 0
    assert (folder / "o.npz").exists() and capsys.readouterr().err == ""
    assert commands.main(["amplify", "--help"]) == 0
    assert "siteamp amplify" in capsys.readouterr().out


@pytest.mark.thread_unsafe(reason="sets the progress module's clock")
def test_a_long_run_on_a_terminal_shows_progress(tmp_path, monkeypatch):
    from siteamp.commands import progress

    class SlowClock:  # a second between readings: a few records at this pace are long work
        now = 0.0

        def __call__(self):
            self.now += 1.0
            return self.now

    monkeypatch.setattr(progress, "_now", SlowClock())
    folder = _own_folder(tmp_path)
    (folder / "stations.csv").write_text("station,vs30\nA,300\nB,500\n")
    acc = np.random.default_rng(1).standard_normal((2, 3, 8)) * 0.01  # 6 short records
    np.savez(folder / "records.npz", acc=acc, dt=1.0, stations=np.array(["A", "B"]))

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    err = Terminal()
    status = amplify_command.run(
        [str(folder / "records.npz"), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
         "-o", str(folder / "o.npz"), "--chunk-size", "1", "--record-pga"], stderr=err,
    )
    assert status == 0
    assert re.search(r"\rsiteamp: amplifying \[#{15}-{15}\]  50%  3/6  0:0\d elapsed, about 0:0\d left", err.getvalue())
    assert re.search(r"\rsiteamp: amplifying \[#{30}\] 100%  6/6  0:0\d elapsed *\n", err.getvalue())
    plain = io.StringIO()
    assert amplify_command.run(
        [str(folder / "records.npz"), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
         "-o", str(folder / "o.npz"), "-q", "--record-pga"], stderr=plain) == 0
    assert plain.getvalue() == ""


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_a_terminated_run_leaves_nothing_behind(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    folder = _own_folder(tmp_path)
    names = [f"S{k}" for k in range(400)]
    (folder / "stations.csv").write_text("station,vs30\n" + "".join(f"{name},400\n" for name in names))
    acc = np.random.default_rng(0).standard_normal((400, 3, 4000)) * 0.01
    np.savez(folder / "records.npz", acc=acc, dt=DT, stations=np.array(names))
    (folder / "out").mkdir()
    run = subprocess.Popen(
        [sys.executable, "-m", "siteamp", "amplify", str(folder / "records.npz"), "-s", str(folder / "stations.csv"),
         "--vs30-sim", "760", "-d", str(folder / "out"), "--chunk-size", "1", "--components", "E,N,Z"],
        stderr=subprocess.PIPE, text=True,
    )
    # Wait until the output has been started beside its target, then stop the run.
    deadline = time.monotonic() + 60
    while not os.listdir(folder / "out") and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    run.send_signal(signal.SIGTERM)
    _, err = run.communicate(timeout=60)
    if run.returncode == 0:
        pytest.skip("the run finished before it could be stopped")
    assert run.returncode == 128 + signal.SIGTERM and "SIGTERM received; stopped, nothing written" in err
    assert os.listdir(folder / "out") == []



def test_a_station_table_in_other_units_is_questioned_by_amplify_too(tmp_path):
    folder = _workspace(tmp_path)
    (folder / "stations.csv").write_text("station,vs30,pga\nA,0.2,\nB,0.35,\nC,800,245\n")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "out.npz", "--range-check", "raise")
    assert status == 1
    assert "Vs30 values of 0.2–0.35 look like km/s: give the column a unit, 'Vs30 (km/s)', or convert" in err
    (folder / "stations.csv").write_text("station,vs30,pga\nA,200,\nB,350,\nC,800,245\n")
    status, err = _run(folder / "records.npz", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-o", folder / "out.npz", "--range-check", "raise")
    assert status == 1
    assert "a PGA of 245 looks like cm/s² or m/s², not g: give the column a unit, 'PGA (cm/s2)'" in err


@pytest.mark.parametrize("quiet", [False, True])
def test_the_package_warnings_of_a_run_are_the_commands_own_lines_each_once(tmp_path, quiet):
    # Records of 4 s in blocks of one station (matched short of CB14's 10 s, said once for the file),
    # and a text record at a dt no CB14 period can be matched at (the plain filter, said by the command);
    # A's drawn check misses CB14's 10 s, where its 4 s cannot be matched.
    folder = _workspace(tmp_path)
    acc = np.load(folder / "records.npz")["acc"][:, :, :400]
    np.savez(folder / "short.npz", acc=acc, dt=DT, stations=np.array(["A", "B", "C"]))
    _text_record(folder / "D.txt", acc[0, 0, :40], header="# dt = 6\n")
    (folder / "out").mkdir()
    status, err = _run(folder / "short.npz", folder / "D.txt", "-s", folder / "stations.csv", "--vs30-sim", 760,
                       "-m", "cb14", "-d", folder / "out", "--chunk-size", 1, "--check-plot", folder / "check.svg",
                       "--plot-stations", "A", *(["-q"] if quiet else []))
    assert status == 0, err
    assert "UserWarning" not in err and "Warning:" not in err, err
    # The drawing's note on what matching left names the station and its file, in the command's words.
    left = err.count(f"warning: --check-plot: matching left 1 of 1 record more than 5% off CB14's factors at 0.2-10 s, "
                     f"each at its worst period: station 'A' of {folder / 'short.npz'} ")
    assert left == (0 if quiet else 1), err
    assert "ResponseSpectrumCheck" not in err and "record 0" not in err, err
    note = (f"siteamp amplify: warning: {folder / 'short.npz'}: matched at CB14's periods up to 7.5 s only: "
            "records of 4 s cannot carry 10 s")
    assert err.count(note) == (0 if quiet else 1), err
    assert (f"siteamp amplify: warning: {folder / 'D.txt'}: CB14's factors applied to the Fourier spectrum, not "
            "matched on the response spectra: dt = 6 s is too coarse for any CB14 period") in err
