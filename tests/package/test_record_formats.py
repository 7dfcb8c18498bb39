"""The field's record formats through `siteamp amplify`: SAC, miniSEED 2 and 3, PEER NGA .AT2;
traces of their own lengths and start times, a station's components sharing one PGA, headers
kept, bad files refused by name with nothing written, and the GIL left off."""

import io
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from network_files import cosmos_channel, cosmos_samples, esm_lines, knet_counts, knet_lines, write_lines
from package_support import bits, station_folder

from siteamp.commands import amplify as amplify_command
from siteamp.records.amplify import UNITS, amplify_records
from siteamp.records.station_level import station_pga

VS30 = {"ABC": 300.0, "XYZ": 900.0}
SIM = 760.0


def _folder(tmp_path):
    return station_folder(tmp_path, "station,vs30\n" + "".join(f"{k},{v:g}\n" for k, v in VS30.items()))


def _run(folder, *records, extra=()):
    err = io.StringIO()
    status = amplify_command.run(
        [*map(str, records), "-s", str(folder / "stations.csv"), "--vs30-sim", str(SIM), "-d", str(folder / "out"),
         *map(str, extra)], stderr=err)
    return status, err.getvalue()


def _record(n, seed, peak):
    samples = np.random.default_rng(seed).standard_normal(n) * np.hanning(n)
    return samples * (peak / np.abs(samples).max())


def _expected(traces, vs30, pga_g):
    return [amplify_records(t, dt, vs30, SIM, pga=pga_g).acc for t, dt in traces]


# ---------------------------------------------------------------- SAC, made from its layout here

def _sac(path, samples, delta, *, order="<", station="ABC", channel="HNE", network="XX", version=6, leven=1,
         b=1.5, user0=-12345.0, kuser0="-12345"):
    floats = np.full(70, -12345.0, dtype=f"{order}f4")
    floats[0], floats[5], floats[40] = delta, b, user0
    integers = np.full(40, -12345, dtype=f"{order}i4")
    integers[[0, 1, 2, 3, 4, 5]] = [2024, 100, 1, 2, 3, 456]
    integers[6], integers[9], integers[15], integers[35] = version, len(samples), 1, leven
    text = bytearray(b"-12345  " * 24)
    for start, value, width in ((0, station, 8), (160, channel, 8), (168, network, 8), (8, "an event", 16),
                                (136, kuser0, 8)):
        text[start:start + width] = value.encode().ljust(width)
    footer = np.array([0.005] + [-12345.0] * 21, dtype=f"{order}f8").tobytes() if version == 7 else b""
    path.write_bytes(floats.tobytes() + integers.tobytes() + bytes(text)
                     + np.asarray(samples, dtype=f"{order}f4").tobytes() + footer)


def _sac_samples(path, order):
    content = path.read_bytes()
    return content[:632], np.frombuffer(content, dtype=f"{order}f4", offset=632,
                                        count=int(np.frombuffer(content, f"{order}i4", 1, 316)[0]))


@pytest.mark.parametrize("order", ["<", ">"])
def test_sac_components_share_their_horizontals_pga_and_keep_every_header_field(tmp_path, order):
    folder = _folder(tmp_path)
    east, north, up = _record(900, 1, 0.2), _record(700, 2, 0.05), _record(800, 3, 0.9)
    for name, samples, b in (("HNE", east, 1.5), ("HNN", north, 2.0), ("HNZ", up, 1.5)):
        _sac(folder / f"ABC.{name}.sac", samples, 0.01, order=order, channel=name, b=b)
    status, err = _run(folder, *(folder / f"ABC.{c}.sac" for c in ("HNE", "HNN", "HNZ")))
    assert status == 0, err
    assert "1 vertical record amplified with the factors of its station's PGA" in err
    dt = float(np.float32(0.01))  # the header's delta, a 4-byte float, is the interval used
    read = [np.float32(s).astype(np.float64) for s in (east, north, up)]
    # The RotD50 PGA of the horizontals, the north one 0.5 s later; the vertical's 0.9 g sets nothing.
    level = station_pga(read[:2], dt, [0.0, 0.5])
    for name, samples, want in zip(("HNE", "HNN", "HNZ"), read, _expected([(r, dt) for r in read], 300, level)):
        original = (folder / f"ABC.{name}.sac").read_bytes()[:632]
        header, data = _sac_samples(folder / "out" / f"ABC.{name}.sac", order)
        np.testing.assert_array_equal(data, want.astype(np.float32))
        kept = np.ones(632, dtype=bool)
        for field in (1, 2, 56, 40):  # depmin, depmax, depmen: those of the samples written; user0: the PGA
            kept[4 * field : 4 * field + 4] = False
        kept[440 + 136 : 440 + 144] = False  # kuser0, which names user0
        assert np.frombuffer(header, np.uint8)[kept].tobytes() == np.frombuffer(original, np.uint8)[kept].tobytes()
        depmin, depmax = np.frombuffer(header, f"{order}f4", 2, 4)
        assert (depmin, depmax) == (data.min(), data.max())
        assert np.frombuffer(header, f"{order}f4", 1, 4 * 40)[0] == np.float32(level)
        assert header[440 + 136 : 440 + 144] == b"PGA_G   "


@pytest.mark.parametrize(("user0", "kuser0", "recorded"), [
    (-12345.0, "-12345", True), (0.5, "PGA_G", True), (7.0, "-12345", False), (-12345.0, "MYNOTE", False),
], ids=["unset", "an earlier run's", "a value of the file's", "a name of the file's"])
def test_a_sac_files_user0_gets_the_pga_only_where_the_file_leaves_it(tmp_path, user0, kuser0, recorded):
    folder = _folder(tmp_path)
    samples = _record(600, 4, 0.1)
    _sac(folder / "ABC.sac", samples, 0.01, user0=user0, kuser0=kuser0)
    status, err = _run(folder, folder / "ABC.sac")
    assert status == 0, err
    original, out = (folder / "ABC.sac").read_bytes()[:632], (folder / "out" / "ABC.sac").read_bytes()[:632]
    stored = (np.frombuffer(out, "<f4", 1, 160)[0], out[576:584])
    if recorded:
        assert stored == (np.float32(np.abs(np.float32(samples)).max()), b"PGA_G   ")
    else:
        assert (out[160:164], out[576:584]) == (original[160:164], original[576:584])


def test_a_version_7_sac_file_gives_its_interval_in_full_and_keeps_its_footer(tmp_path):
    folder = _folder(tmp_path)
    samples = _record(600, 4, 0.1)
    _sac(folder / "ABC.sac", samples, 0.005, version=7)
    status, err = _run(folder, folder / "ABC.sac")
    assert status == 0, err
    out = (folder / "out" / "ABC.sac").read_bytes()
    assert out[-22 * 8:] == (folder / "ABC.sac").read_bytes()[-22 * 8:]
    read = np.float32(samples).astype(np.float64)
    want = _expected([(read, 0.005)], 300, np.abs(read).max())[0]
    np.testing.assert_array_equal(np.frombuffer(out, "<f4", 600, 632), want.astype(np.float32))


# ---------------------------------------------------------------- PEER NGA .AT2

def _at2(path, samples, dt, title="Test quake, 1/2/2003, Station ABC, 090", npts=None, old=False):
    count = len(samples) if npts is None else npts
    fourth = f"{count}    {dt:.4f}    NPTS, DT" if old else f"NPTS=  {count}, DT=   {dt:.4f} SEC"
    lines = ["PEER NGA STRONG MOTION DATABASE RECORD", title, "ACCELERATION TIME SERIES IN UNITS OF G", fourth]
    values = [f"{v:15.7E}" for v in samples]
    lines += ["".join(values[k:k + 5]) for k in range(0, len(values), 5)]
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("old", [False, True], ids=["npts-dt", "older-layout"])
def test_at2_files_of_one_station_are_read_by_name_and_written_in_their_layout(tmp_path, old):
    folder = _folder(tmp_path)
    names = ["RSN1_TEST_ABC090.AT2", "RSN1_TEST_ABC000.AT2", "RSN1_TEST_ABC-UP.AT2"]
    written = {}
    for seed, name in enumerate(names):
        _at2(folder / name, _record(503, seed, 0.1 * (seed + 1)), 0.005, old=old)
        written[name] = np.array([float(w) for line in (folder / name).read_text().splitlines()[4:]
                                  for w in line.split()])
    status, err = _run(folder, *(folder / name for name in names))
    assert status == 0, err
    level = station_pga([written[names[0]], written[names[1]]], 0.005)
    for name, want in zip(names, _expected([(written[n], 0.005) for n in names], 300, level)):
        lines = (folder / "out" / name).read_text().splitlines()
        assert lines[:4] == (folder / name).read_text().splitlines()[:4]
        assert [len(line.split()) for line in lines[4:]] == [5] * 100 + [3]
        back = np.array([float(w) for line in lines[4:] for w in line.split()])
        assert bits(back).tobytes() == bits(want).tobytes()  # 17 digits: every bit kept


@pytest.mark.parametrize(("name", "station", "component"), [
    ("RSN1063_NORTHR_RRS228.AT2", "RRS", "228"),
    ("RSN1063_NORTHR_RRS-UP.AT2", "RRS", "UP"),
    ("RSN6_IMPVALL.I_I-ELC180.AT2", "I-ELC", "180"),
    ("ABC.AT2", "ABC", "090"),  # no component in the name: the title's last word
    # Chi-Chi's names: every suffix splits alike, and the vertical words are is_vertical's.
    ("RSN1500_CHICHI_CHY101-N.AT2", "CHY101", "N"),
    ("RSN1500_CHICHI_CHY101-E.AT2", "CHY101", "E"),
    ("RSN1500_CHICHI_CHY101-V.AT2", "CHY101", "V"),
    ("RSN1_TEST_ABC-DOWN.AT2", "ABC", "DOWN"),
    ("RSN1_TEST_ABC-VER.AT2", "ABC", "VER"),
    ("RSN1_TEST_ABC-UD1.AT2", "ABC", "UD1"),
])
def test_at2_station_and_component_from_the_name_and_title(tmp_path, name, station, component):
    from siteamp.records.formats.at2 import open_at2
    from siteamp.records.station_level import is_vertical

    folder = _folder(tmp_path)
    _at2(folder / name, [0.1, 0.2], 0.01)
    (trace,) = open_at2(str(folder / name)).traces
    assert (trace.station, trace.component, trace.units) == (station, component, "g")
    assert is_vertical(trace.component) is (component in ("UP", "V", "DOWN", "VER", "UD1"))


@pytest.mark.parametrize(("stated", "units"), [
    ("ACCELERATION TIME SERIES IN UNITS OF G", "g"),
    ("ACCELERATION TIME SERIES IN UNITS OF CM/SEC/SEC", "cm/s2"),
    ("ACCELERATION TIME SERIES IN UNITS OF cm/s/s", "cm/s2"),
    ("ACCELERATION TIME SERIES IN UNITS OF CM/SEC**2", "cm/s2"),
    ("ACCELERATION TIME SERIES IN UNITS OF GAL", "cm/s2"),
    ("ACCELERATION TIME SERIES IN UNITS OF M/S2", "m/s2"),
    ("ACCELERATION TIME SERIES", "g"),  # no unit stated: PEER's g
    ("VELOCITY TIME SERIES IN UNITS OF CM/SEC", None),
])
def test_at2_units_are_those_the_header_states(tmp_path, stated, units):
    from siteamp.records.formats.at2 import open_at2
    from siteamp.records.errors import RecordFileError

    folder = _folder(tmp_path)
    _at2(folder / "ABC090.AT2", [0.1, 0.2], 0.01)
    lines = (folder / "ABC090.AT2").read_text().splitlines()
    (folder / "ABC090.AT2").write_text("\n".join([*lines[:2], stated, *lines[3:]]) + "\n")
    if units is None:
        with pytest.raises(RecordFileError, match=r"line 3, column 34: its header states units 'CM/SEC'"):
            open_at2(str(folder / "ABC090.AT2"))
        return
    (trace,) = open_at2(str(folder / "ABC090.AT2")).traces
    assert trace.units == units


def test_a_chi_chi_station_in_cm_s2_is_one_station_with_its_vertical_left_out(tmp_path):
    folder = _folder(tmp_path)
    (folder / "stations.csv").write_text("station,vs30\nCHY101,258.9\n")
    names = [f"RSN1500_CHICHI_CHY101-{c}.AT2" for c in "NEV"]
    peaks = {"N": 300.0, "E": 200.0, "V": 900.0}
    written = {}
    for seed, name in enumerate(names):
        _at2(folder / name, _record(400, seed, peaks[name[-5]]), 0.005)
        lines = (folder / name).read_text().splitlines()
        lines[2] = "ACCELERATION TIME SERIES IN UNITS OF CM/SEC/SEC"
        (folder / name).write_text("\n".join(lines) + "\n")
        written[name] = np.array([float(w) for line in lines[4:] for w in line.split()])
    status, err = _run(folder, *(folder / name for name in names), extra=["--vertical", "keep"])
    assert status == 0, err
    per_g = UNITS["cm/s2"]
    level = station_pga([written[names[0]] / per_g, written[names[1]] / per_g], 0.005) * per_g
    horizontals = [amplify_records(written[n], 0.005, 258.9, SIM, pga=level, units="cm/s2").acc for n in names[:2]]
    for name, want in zip(names, [*horizontals, written[names[2]]]):
        back = np.array([float(w) for line in (folder / "out" / name).read_text().splitlines()[4:] for w in line.split()])
        assert bits(back).tobytes() == bits(want).tobytes()


# ---------------------------------------------------------------- miniSEED

def _mseed(path, traces, version, record_length=512):
    pymseed = pytest.importorskip("pymseed", reason="pymseed is not installed (pip install 'siteamp[seismic]')")
    out = pymseed.MS3TraceList()
    for sourceid, samples, rate, start in traces:
        out.add_data(sourceid, np.asarray(samples, dtype=np.float64), "d", rate, start_time_str=start)
    path.write_bytes(b"".join(out.generate(record_length=record_length, encoding=pymseed.DataEncoding.FLOAT64,
                                           format_version=version)))


def _read_mseed(path):
    import pymseed

    found = {}
    with pymseed.MS3RecordReader(str(path), unpack_data=True) as reader:
        for record in reader:
            entry = found.setdefault(record.sourceid, {"version": record.formatversion, "rate": record.samprate_raw,
                                                       "start": record.starttime, "parts": []})
            entry["parts"].append(np.array(record.np_datasamples, dtype=np.float64))
    return found


MSEED_TRACES = [
    ("FDSN:XX_ABC_00_H_N_E", 1000, 100.0, "2024-01-02T03:04:05.006Z"),
    ("FDSN:XX_ABC_00_H_N_N", 1210, 100.0, "2024-01-02T03:04:04.506Z"),
    ("FDSN:XX_ABC_00_H_N_Z", 900, 100.0, "2024-01-02T03:04:05Z"),
    ("FDSN:YY_XYZ__H_N_1", 333, 200.0, "2024-01-02T03:04:07.125Z"),
]


@pytest.mark.parametrize("version", [2, 3])
def test_miniseed_stations_of_different_lengths_come_out_with_every_identifier_and_bit(tmp_path, version):
    folder = _folder(tmp_path)
    given = [(sid, _record(n, k, 0.1 + 0.3 * k), rate, start) for k, (sid, n, rate, start) in enumerate(MSEED_TRACES)]
    _mseed(folder / "event.mseed", given, version)
    status, err = _run(folder, folder / "event.mseed", extra=["--workers", 2])
    assert status == 0, err
    source, out = _read_mseed(folder / "event.mseed"), _read_mseed(folder / "out" / "event.mseed")
    assert list(out) == [sid for sid, *_ in given]
    level_abc = station_pga([given[0][1], given[1][1]], 0.01, [0.5, 0.0])  # aligned by their start times
    for sid, samples, rate, _ in given:
        assert {k: out[sid][k] for k in ("version", "rate", "start")} == \
               {k: source[sid][k] for k in ("version", "rate", "start")}
        assert out[sid]["version"] == version
        vs30, level = (300, level_abc) if "ABC" in sid else (900, np.abs(samples).max())
        want = amplify_records(samples, 1.0 / rate, vs30, SIM, pga=level).acc
        assert bits(np.concatenate(out[sid]["parts"])).tobytes() == bits(want).tobytes()


def test_a_vertical_sets_nothing_the_horizontals_get(tmp_path):
    folder = _folder(tmp_path)
    given = [(sid, _record(n, k, 0.1 + 0.3 * k), rate, start) for k, (sid, n, rate, start) in enumerate(MSEED_TRACES)]
    _mseed(folder / "all.mseed", given[:3], 3)
    _mseed(folder / "horizontal.mseed", given[:2], 3)
    status, err = _run(folder, folder / "all.mseed", folder / "horizontal.mseed")
    assert status == 1 and f"{folder / 'horizontal.mseed'}: trace XX.ABC.00.HNE is also in {folder / 'all.mseed'}" in err
    status, err = _run(folder, folder / "all.mseed")
    assert status == 0, err
    with_vertical = _read_mseed(folder / "out" / "all.mseed")
    os.remove(folder / "out" / "all.mseed")
    assert _run(folder, folder / "horizontal.mseed")[0] == 0
    alone = _read_mseed(folder / "out" / "horizontal.mseed")
    for sid in alone:
        assert bits(np.concatenate(alone[sid]["parts"])).tobytes() == \
               bits(np.concatenate(with_vertical[sid]["parts"])).tobytes()
    os.remove(folder / "out" / "horizontal.mseed")
    status, err = _run(folder, folder / "all.mseed", extra=["--vertical", "keep"])
    assert status == 0 and "1 vertical record left unchanged" in err, err
    kept = _read_mseed(folder / "out" / "all.mseed")
    assert bits(np.concatenate(kept[given[2][0]]["parts"])).tobytes() == bits(given[2][1]).tobytes()
    for sid in alone:
        assert bits(np.concatenate(kept[sid]["parts"])).tobytes() == bits(np.concatenate(alone[sid]["parts"])).tobytes()


def test_horizontals_that_never_overlap_are_refused_by_station(tmp_path):
    folder = _folder(tmp_path)
    _mseed(folder / "apart.mseed", [("FDSN:XX_ABC_00_H_N_E", np.ones(100), 100.0, "2024-01-01T00:00:00Z"),
                                    ("FDSN:XX_ABC_00_H_N_N", np.ones(100), 100.0, "2024-01-01T00:00:05Z")], 3)
    status, err = _run(folder, folder / "apart.mseed")
    assert status == 1 and f"{folder / 'apart.mseed'}: station 'ABC' " in err and "do not overlap" in err, err
    status, err = _run(folder, folder / "apart.mseed", extra=["--record-pga"])
    assert status == 0, err


# ---------------------------------------------------------------- bad files


def _truncated_mseed(path):
    _mseed(path, [MSEED_TRACES[0][:1] + (np.ones(300), 100.0, "2024-01-01T00:00:00Z")], 3)
    path.write_bytes(path.read_bytes()[:-40])


def _gap_mseed(path):
    _mseed(path, [("FDSN:XX_ABC_00_H_N_E", np.ones(300), 100.0, "2024-01-01T00:00:00Z"),
                  ("FDSN:XX_ABC_00_H_N_E", np.ones(300), 100.0, "2024-01-01T00:00:10Z")], 3)


BAD_FILES = [
    ("ABC.sac", lambda p: _sac(p, np.ones(50), 0.0), "SAC header: delta is 0.0"),
    ("ABC.sac", lambda p: (_sac(p, np.ones(50), 0.01), p.write_bytes(p.read_bytes()[:-8])),
     "is cut short: its header says npts 50"),
    ("ABC.sac", lambda p: p.write_bytes(b"\0" * 100), "shorter than a SAC header"),
    ("ABC.sac", lambda p: _sac(p, np.ones(50), 0.01, leven=0), "not an evenly sampled time series"),
    ("ABC.AT2", lambda p: _at2(p, np.ones(12), 0.01, npts=13), "line 4: its header says NPTS = 13, but 12 values"),
    ("ABC.AT2", lambda p: (_at2(p, np.ones(12), 0.01), p.write_text(p.read_text() + "0.1 x\n")),
     "line 8, column 5: 'x' is not a number"),
    ("ABC.AT2", lambda p: (_at2(p, np.ones(12), 0.01), p.write_text(p.read_text() + "  1_0\n")),
     "line 8, column 3: '1_0' is not a number"),
    ("ABC.AT2", lambda p: (_at2(p, np.ones(12), 0.01), p.write_text(p.read_text() + "nan\n")),
     "line 8, column 1: is NaN ('nan'), not a number"),
    ("ABC.AT2", lambda p: (_at2(p, np.ones(12), 0.01), p.write_text(p.read_text() + "\uff11\n")),
     "line 8, column 1: '\uff11' is not a number (only the ASCII digits"),
    ("ABC.AT2", lambda p: p.write_text("one\ntwo\nthree\nNPTS missing\n1\n"), "line 4: has no 'NPTS= N, DT= S'"),
    ("ABC.mseed", _truncated_mseed, "record 6 (from byte 2540) is cut short: the file ends 180 bytes into it, of its 220 bytes"),
    ("ABC.mseed", lambda p: _mseed(p, [("FDSN:XX_ABC_00_H_N_E", np.ones(9), 0.0, "2024-01-01T00:00:00Z")], 3),
     "record 1 (FDSN:XX_ABC_00_H_N_E) has a sample rate of 0"),
    ("ABC.mseed", _gap_mseed, "a gap of 7 s"),
    ("ABC.mseed", lambda p: p.write_bytes(b"not miniSEED at all" * 30), "record 1 (from byte 0) is not a miniSEED"),
]


@pytest.mark.parametrize(("name", "make", "message"), BAD_FILES)
def test_bad_files_are_refused_by_name_and_record_with_nothing_written(tmp_path, name, make, message):
    folder = _folder(tmp_path)
    _at2(folder / "ABC090.AT2", _record(100, 0, 0.1), 0.01)  # a good file beside: not written either
    make(folder / name)
    status, err = _run(folder, folder / "ABC090.AT2", folder / name)
    assert status == 1
    assert str(folder / name) in err and message in err, err
    assert os.listdir(folder / "out") == []


@pytest.mark.thread_unsafe(reason="hides pymseed from the whole process")
def test_without_pymseed_miniseed_is_refused_with_the_way_to_get_it(tmp_path, monkeypatch):
    folder = _folder(tmp_path)
    monkeypatch.setitem(sys.modules, "pymseed", None)
    (folder / "ABC.mseed").write_bytes(b"\0" * 64)
    status, err = _run(folder, folder / "ABC.mseed")
    assert status == 1
    assert "reading miniSEED needs pymseed" in err and "pip install 'siteamp[seismic]'" in err


# ---------------------------------------------------------------- the GIL, and ObsPy beside


_GIL_SCRIPT = textwrap.dedent("""
    import importlib.util, json, sys
    from siteamp.commands import amplify as amplify_command
    folder, files = sys.argv[1], json.loads(sys.argv[2])
    states = {}
    for name in files:
        output = name if name.endswith((".sac", ".AT2", ".mseed")) else f"{name}.mseed"  # the networks' as miniSEED
        status = amplify_command.run([f"{folder}/{name}", "-s", f"{folder}/stations.csv", "--vs30-sim", "760",
                                       "-o", f"{folder}/out/{output}", "-q"])
        states[name] = [status, sys._is_gil_enabled()]
    if importlib.util.find_spec("matplotlib") is not None:  # a PDF's fonts: fontTools, which may load lxml
        status = amplify_command.run([f"{folder}/{files[0]}", "-s", f"{folder}/stations.csv", "--vs30-sim", "760",
                                      "-o", f"{folder}/out/plotted-{files[0]}", "--plot", f"{folder}/p.pdf", "-q"])
        states["plot"] = [status, sys._is_gil_enabled()]
    states["lxml"] = any(name.split(".")[0] == "lxml" for name in sys.modules)
    print(json.dumps(states))
""")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_the_gil_stays_off_after_reading_and_writing_each_format(tmp_path):
    if not hasattr(sys, "_is_gil_enabled") or sys._is_gil_enabled():
        pytest.skip("not a free-threaded interpreter with its GIL off")
    folder = _folder(tmp_path)
    _sac(folder / "ABC.sac", _record(300, 0, 0.1), 0.01)
    _at2(folder / "ABC090.AT2", _record(300, 1, 0.1), 0.01)
    files = ["ABC.sac", "ABC090.AT2"]
    if __import__("importlib").util.find_spec("pymseed") is not None:
        for version in (2, 3):
            _mseed(folder / f"v{version}.mseed", [MSEED_TRACES[0][:1] + (_record(300, 2, 0.1), 100.0,
                                                                          "2024-01-01T00:00:00Z")], version)
            files.append(f"v{version}.mseed")
        # The networks' formats, read in Python and NumPy, written as miniSEED.
        write_lines(folder / "ABC.NS", knet_lines(knet_counts(300, 3)))
        write_lines(folder / "ABC.EW2", knet_lines(knet_counts(300, 4), direction="5"))
        write_lines(folder / "ABC.V2", cosmos_channel(cosmos_samples(300, 5), station="ABC"))
        write_lines(folder / "ABC.ASC", esm_lines(cosmos_samples(300, 6)))
        files += ["ABC.NS", "ABC.EW2", "ABC.V2", "ABC.ASC"]
    env = None
    if "address" in os.environ.get("SITEAMP_SANITIZED", ""):
        # LeakSanitizer's scan at this child's exit has crashed ("Tracer caught signal 11") among the
        # threads its libraries leave behind. The child is here for the GIL; the suite's own process
        # keeps the leak checks.
        env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    done = subprocess.run([sys.executable, "-c", _GIL_SCRIPT, str(folder), json.dumps(files)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    states = json.loads(done.stdout)
    assert states.pop("lxml") is False
    assert states.pop("plot", [0, False]) == [0, False]
    assert states == {name: [0, False] for name in files}


_OBSPY_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import obspy
    sac, mseed = sys.argv[1], sys.argv[2]
    out = {}
    for path, form in ((sac, "SAC"), (mseed, "MSEED")):
        out[form] = [{"id": t.id, "start": str(t.stats.starttime), "delta": float(t.stats.delta),
                      "data": np.asarray(t.data, dtype=np.float64).view(np.uint64).tolist()}
                     for t in obspy.read(path, format=form)]
    made = obspy.Trace(np.linspace(-0.1, 0.2, 250).astype(np.float32))
    made.stats.network, made.stats.station, made.stats.channel, made.stats.delta = "XX", "ABC", "HNN", 0.01
    made.write(sys.argv[3], format="SAC")
    print(json.dumps(out))
""")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_obspy_reads_what_siteamp_writes_as_siteamp_does(tmp_path):
    from importlib.util import find_spec

    if find_spec("obspy") is None or find_spec("pymseed") is None:
        pytest.skip("ObsPy and pymseed are not both installed")
    folder = _folder(tmp_path)
    _sac(folder / "ABC.sac", _record(400, 0, 0.1), 0.01)
    given = [(sid, _record(n, k, 0.2), rate, start) for k, (sid, n, rate, start) in enumerate(MSEED_TRACES)]
    _mseed(folder / "ABC.mseed", given, 2)
    for name in ("ABC.sac", "ABC.mseed"):
        status, err = _run(folder, folder / name)
        assert status == 0, err
    # In its own interpreter: ObsPy's readers bring lxml, and lxml the GIL.
    done = subprocess.run([sys.executable, "-c", _OBSPY_SCRIPT, str(folder / "out" / "ABC.sac"),
                           str(folder / "out" / "ABC.mseed"), str(folder / "obspy.sac")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    from siteamp.records.files import open_records

    for form, name in (("SAC", "ABC.sac"), ("MSEED", "ABC.mseed")):
        ours = open_records(str(folder / "out" / name)).traces
        assert [entry["id"] for entry in seen[form]] == [t.name for t in ours]
        for entry, trace in zip(seen[form], ours):
            # ObsPy rounds SAC's 4-byte delta to its shortest decimal (0.0099999998 to 0.01).
            assert (np.float32(entry["delta"]) if form == "SAC" else entry["delta"]) == trace.dt
            assert entry["data"] == bits(trace.samples).tolist()
    assert seen["MSEED"][0]["start"] == "2024-01-02T03:04:05.006000Z"
    (made,) = open_records(str(folder / "obspy.sac")).traces
    assert (made.name, made.dt) == ("XX.ABC..HNN", float(np.float32(0.01)))
    np.testing.assert_array_equal(made.samples, np.linspace(-0.1, 0.2, 250).astype(np.float32))


_OBSPY_KNET_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import obspy
    out = []
    for path in sys.argv[1:]:
        (trace,) = obspy.read(path, format="KNET")
        out.append({"station": trace.stats.station, "channel": trace.stats.channel,
                    "start": trace.stats.starttime.ns, "delta": float(trace.stats.delta),
                    "calib": float(trace.stats.calib), "data": np.asarray(trace.data, dtype=np.float64).tolist()})
    print(json.dumps(out))
""")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_obspy_reads_knet_and_kiknet_files_as_siteamp_does(tmp_path):
    from importlib.util import find_spec

    if find_spec("obspy") is None:
        pytest.skip("ObsPy is not installed")
    from siteamp.records.files import open_records

    folder = _folder(tmp_path)
    paths = [folder / "ABC0401010900.NS", folder / "ABC0401010900.UD2"]
    write_lines(paths[0], knet_lines(knet_counts(1200, 0), rate=200, duration=6))
    write_lines(paths[1], knet_lines(knet_counts(800, 1), direction="6"))
    # In its own interpreter: ObsPy's readers bring lxml, and lxml the GIL.
    done = subprocess.run([sys.executable, "-c", _OBSPY_KNET_SCRIPT, *map(str, paths)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for path, seen in zip(paths, json.loads(done.stdout)):
        (ours,) = open_records(str(path)).traces
        assert (seen["station"], seen["channel"]) == (ours.station, ours.component)
        assert (seen["start"], seen["delta"]) == (ours.start_ns, ours.dt)  # UTC, less the logger's 15 s
        # ObsPy keeps counts and the mean, with a calibration to m/s²: gal less the mean after both.
        gal = np.array(seen["data"]) * seen["calib"] * 100.0
        np.testing.assert_allclose(gal - gal.mean(), ours.samples, rtol=0, atol=1e-12 * np.abs(gal).max())


_OBSPY_SAC_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import obspy
    out = []
    for path in sys.argv[1:]:
        (trace,) = obspy.read(path, format="SAC")
        out.append({"id": trace.id, "start": trace.stats.starttime.ns, "delta": float(trace.stats.delta),
                    "user0": float(trace.stats.sac.user0), "kuser0": trace.stats.sac.kuser0.strip(),
                    "data": np.asarray(trace.data, dtype=np.float64).view(np.uint64).tolist()})
    print(json.dumps(out))
""")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_obspy_reads_the_sac_files_written_from_knet_records_as_siteamp_does(tmp_path):
    from importlib.util import find_spec

    if find_spec("obspy") is None:
        pytest.skip("ObsPy is not installed")
    from siteamp.records.files import open_records

    folder = _folder(tmp_path)
    paths = [folder / "ABC0401010900.EW2", folder / "ABC0401010900.NS2"]
    write_lines(paths[0], knet_lines(knet_counts(600, 0), direction="5"))
    write_lines(paths[1], knet_lines(knet_counts(600, 1), direction="4"))
    status, err = _run(folder, *paths, extra=["--format", "sac"])
    assert status == 0, err
    written = [folder / "out" / f"{path.name}.sac" for path in paths]
    # In its own interpreter: ObsPy's readers bring lxml, and lxml the GIL.
    done = subprocess.run([sys.executable, "-c", _OBSPY_SAC_SCRIPT, *map(str, written)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for path, seen in zip(written, json.loads(done.stdout)):
        (ours,) = open_records(str(path)).traces
        assert (seen["id"], seen["start"], np.float32(seen["delta"])) == (ours.name, ours.start_ns, ours.dt)
        assert seen["data"] == bits(ours.samples).tolist()
        assert seen["kuser0"] == "PGA_G" and seen["user0"] > 0
    assert json.loads(done.stdout)[0]["id"] == ".ABC.02.HNE"


# ---------------------------------------------------------------- what the summary says was assumed

ASSUMED_UNITS = "siteamp amplify: records in g, assumed, for no file states them (--units gives them)"
FROM_RECORDS = "siteamp amplify: PGA of 1 station from its records, the RotD50 of its horizontals"
VERTICAL = "siteamp amplify: 1 vertical record amplified with the factors of its station's PGA"


@pytest.mark.parametrize(
    ("text_units", "extra", "lines"),
    [
        (None, [], [ASSUMED_UNITS, FROM_RECORDS, VERTICAL]),
        (None, ["--units", "m/s2"], ["siteamp amplify: records in m/s2, as --units gives", FROM_RECORDS, VERTICAL]),
        (None, ["--pga", "0.2"], [ASSUMED_UNITS, "siteamp amplify: PGA of 1 station given by --pga", VERTICAL]),
        (None, ["--vertical", "keep"], [ASSUMED_UNITS, FROM_RECORDS, "1 vertical record left unchanged"]),
        ("m/s2", [], ["siteamp amplify: records in g for 3 records, assumed, for no file states them "
                      "(--units gives them); m/s2 for 1 record, as the files state",
                      "siteamp amplify: PGA of 2 stations from their records", VERTICAL]),
        (None, ["-q"], []),
    ],
    ids=["assumed", "given", "--pga", "kept", "stated", "quiet"],
)
def test_the_summary_says_what_was_assumed_and_quiet_says_nothing(tmp_path, text_units, extra, lines):
    """A SAC file states no units: the run says it took g, where each PGA came from and what became of
    the verticals; -q silences all of it."""
    folder = _folder(tmp_path)
    records = []
    for k, name in enumerate(("HNE", "HNN", "HNZ")):
        _sac(folder / f"ABC.{name}.sac", _record(400, 20 + k, 0.1), 0.01, channel=name)
        records.append(folder / f"ABC.{name}.sac")
    if text_units is not None:
        (folder / "XYZ.txt").write_text(f"# dt = 0.01\n# units = {text_units}\n"
                                        + "".join(f"{float(x)!r}\n" for x in _record(300, 30, 0.5)))
        records.append(folder / "XYZ.txt")
    status, err = _run(folder, *records, extra=extra)
    assert status == 0, err
    for line in lines:
        assert line in err, err
    if not lines:
        assert err == ""
    if text_units is not None:  # the station's PGA goes to the output's metadata
        header = (folder / "out" / "XYZ.txt").read_text().splitlines()[2]
        assert f"pga = {float(np.abs(_record(300, 30, 0.5)).max()) / 9.80665!r}" in header


# ---------------------------------------------------------------- SAC times and ranges


def _sac_pair(folder, version, b_north, delta=0.01):
    """Two horizontals of station ABC, the east starting at b = 400 s; a version-7 footer gives the times in full."""
    east, north = _record(800, 40, 0.2), _record(800, 41, 0.1)
    for name, samples, b in (("HNE", east, 400.0), ("HNN", north, b_north)):
        path = folder / f"ABC.{name}.sac"
        _sac(path, samples, delta, channel=name, b=b, version=version)
        if version == 7:
            content = bytearray(path.read_bytes())
            content[-22 * 8 : -20 * 8] = np.array([delta, b], dtype="<f8").tobytes()
            path.write_bytes(bytes(content))
    return [folder / f"ABC.{name}.sac" for name in ("HNE", "HNN")], east, north


@pytest.mark.parametrize(
    ("version", "b_north", "samples_later"),
    [(7, 400.02, 2), (6, 400.02, 2), (6, 400.0 + 0.01 * 37, 37), (7, 400.025, None), (6, 400.025, None)],
    ids=["v7 footer", "v6 header near 400 s", "v6, 37 samples", "v7 half a sample", "v6 half a sample"],
)
def test_sac_start_times_are_compared_as_precisely_as_the_file_keeps_them(tmp_path, version, b_north, samples_later):
    folder = _folder(tmp_path)
    paths, east, north = _sac_pair(folder, version, b_north)
    status, err = _run(folder, *paths)
    if samples_later is None:
        assert status == 1 and "horizontals must be sampled at the same times" in err, err
        assert os.listdir(folder / "out") == []
        return
    assert status == 0, err
    dt = 0.01 if version == 7 else float(np.float32(0.01))
    read = [np.float32(s).astype(np.float64) for s in (east, north)]
    level = station_pga(read, dt, [0.0, samples_later * dt])
    want = _expected([(read[0], dt)], 300, level)[0]
    np.testing.assert_array_equal(_sac_samples(folder / "out" / "ABC.HNE.sac", "<")[1], want.astype(np.float32))


def test_sac_samples_beyond_a_4_byte_float_are_refused_naming_the_trace(tmp_path):
    folder = _folder(tmp_path)
    pulse = np.sin(2 * np.pi * np.arange(600) * 0.01) * np.hanning(600)  # 1 Hz, which Vs30 300 m/s amplifies
    _sac(folder / "ABC.sac", pulse * 3e38, 0.01)
    status, err = _run(folder, folder / "ABC.sac", extra=["--check", "off", "--pga", "0.1"])
    assert status == 1, err
    assert f"{folder / 'ABC.sac'}: trace XX.ABC..HNE: amplified sample" in err
    assert "beyond the range of SAC's 4-byte samples" in err
    assert os.listdir(folder / "out") == []


@pytest.mark.thread_unsafe(reason="runs a subprocess that reads a named pipe")
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_miniseed_file_on_a_named_pipe_is_read_once_and_amplified_as_the_file_is(tmp_path):
    folder = _folder(tmp_path)
    traces = [(sid, _record(n, 50 + k, 0.1), rate, start) for k, (sid, n, rate, start) in enumerate(MSEED_TRACES)]
    _mseed(folder / "file.mseed", traces, 3)
    pipe = folder / "pipe.mseed"
    os.mkfifo(pipe)
    command = [sys.executable, "-m", "siteamp", "amplify", str(pipe), "-s", str(folder / "stations.csv"),
               "--vs30-sim", str(SIM), "-o", str(folder / "out" / "piped.mseed")]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        with open(pipe, "wb") as feed:
            feed.write((folder / "file.mseed").read_bytes())
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        problem = process.stderr.read().decode()
    assert process.returncode == 0, problem
    status, err = _run(folder, folder / "file.mseed")
    assert status == 0, err
    assert (folder / "out" / "piped.mseed").read_bytes() == (folder / "out" / "file.mseed").read_bytes()


# ---------------------------------------------------------------- what one station is


def _two_locations(path):
    """Station ABC's horizontals at two location codes (a borehole and a surface sensor, say)."""
    traces = [(f"FDSN:XX_ABC_{location}_H_N_{c}", _record(500, seed, peak), 100.0, "2024-01-01T00:00:00Z")
              for location, base in (("00", 60), ("10", 70))
              for c, seed, peak in (("E", base, 0.05 if location == "00" else 0.3), ("N", base + 1, 0.04))]
    _mseed(path, traces, 3)
    return traces


def test_two_location_codes_are_two_stations_each_of_its_own_level(tmp_path):
    folder = _folder(tmp_path)
    traces = _two_locations(folder / "two.mseed")
    status, err = _run(folder, folder / "two.mseed")
    assert status == 0, err
    assert "4 records of 2 stations" in err
    out = _read_mseed(folder / "out" / "two.mseed")
    for pair in (traces[:2], traces[2:]):
        level = station_pga([t[1] for t in pair], 0.01)
        for (sid, samples, _, _), want in zip(pair, _expected([(t[1], 0.01) for t in pair], 300, level)):
            assert bits(np.concatenate(out[sid]["parts"])).tobytes() == bits(want).tobytes()


def test_an_npz_naming_a_station_twice_is_refused(tmp_path):
    """Two events of station S00 in one (2, 2, N) file would share one PGA, the RotD50 of both joined."""
    folder = _folder(tmp_path)
    acc = np.stack([[_record(400, 80, 0.12), _record(400, 81, 0.1)], [_record(400, 82, 0.8), _record(400, 83, 0.7)]])
    np.savez(folder / "twice.npz", acc=acc, dt=0.01, stations=np.array(["ABC", "ABC"]))
    status, err = _run(folder, folder / "twice.npz")
    assert status == 1
    assert f"{folder / 'twice.npz'}: array 'stations' names 'ABC' twice (entries 0 and 1)" in err
    assert os.listdir(folder / "out") == []


@pytest.mark.parametrize("extra", [[], ["--pga", "0.1"]], ids=["PGA from the horizontals", "PGA given"])
def test_matched_horizontals_a_year_apart_are_refused_whatever_sets_the_pga(tmp_path, extra):
    folder = _folder(tmp_path)
    for name, b in (("HNE", 1.5), ("HNN", 1.5 + 365 * 86400)):
        _sac(folder / f"ABC.{name}.sac", _record(300, 90, 0.1), 0.01, channel=name, b=b)
    status, err = _run(folder, folder / "ABC.HNE.sac", folder / "ABC.HNN.sac",
                       extra=["-m", "cb14", "--match", *extra])
    assert status == 1
    assert "station 'ABC' the two horizontals do not overlap in time" in err, err
    assert os.listdir(folder / "out") == []


# ---------------------------------------------------------------- formats told by their content


def _npz_file(path):
    with open(path, "wb") as stream:
        np.savez(stream, acc=np.ones((1, 8)), dt=0.01, stations=np.array(["ABC"]))


CONTENTS = {
    "SAC, little-endian": (lambda p: _sac(p, _record(50, 1, 0.1), 0.01), "sac"),
    "SAC, big-endian": (lambda p: _sac(p, _record(50, 1, 0.1), 0.01, order=">"), "sac"),
    "miniSEED 3": (lambda p: _mseed(p, [MSEED_TRACES[0][:1] + (np.ones(30), 100.0, "2024-01-01T00:00:00Z")], 3), "mseed"),
    "miniSEED 2": (lambda p: _mseed(p, [MSEED_TRACES[0][:1] + (np.ones(30), 100.0, "2024-01-01T00:00:00Z")], 2), "mseed"),
    "AT2": (lambda p: _at2(p, _record(20, 2, 0.1), 0.01), "at2"),
    "npz": (_npz_file, "npz"),
    "text": (lambda p: p.write_text("# dt = 0.01\n0.1\n0.2\n"), "text"),
}


@pytest.mark.parametrize(("make", "kind"), CONTENTS.values(), ids=CONTENTS.keys())
@pytest.mark.parametrize("name", ["ABC.HNE", "ABC"], ids=["unknown extension", "no extension"])
def test_a_file_whose_name_names_no_format_is_known_by_its_content(tmp_path, make, kind, name):
    from siteamp.records.files import open_records

    folder = _folder(tmp_path)
    make(folder / name)
    assert open_records(str(folder / name)).format == kind
    if kind == "sac":  # amplified in its own format, under its own name
        status, err = _run(folder, folder / name)
        assert status == 0, err
        assert open_records(str(folder / "out" / name)).format == kind
