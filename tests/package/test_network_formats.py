"""The networks' record formats: K-NET and KiK-net ASCII, COSMOS V2 and ESM ASCII, read in the
units each states, recognised by name and by content, refused by file and line when cut short or
malformed, and amplified through the command into miniSEED."""

import io
import os
from importlib.util import find_spec

import numpy as np
import pytest
from network_files import (
    cosmos_channel, cosmos_samples, esm_lines, knet_counts, knet_gal, knet_lines, write_lines,
)
from package_support import bits, station_folder

from siteamp.commands import amplify as amplify_command
from siteamp.records.amplify import UNITS, amplify_records
from siteamp.records.errors import RecordFileError
from siteamp.records.files import open_records, record_kind
from siteamp.records.station_level import is_vertical, station_pga

SIM = 760.0
needs_pymseed = pytest.mark.skipif(find_spec("pymseed") is None, reason="writing miniSEED needs pymseed")


def _folder(tmp_path):
    return station_folder(tmp_path, "station,vs30\nABC,300\n13010,450\n")


def _run(folder, *records, extra=()):
    err = io.StringIO()
    status = amplify_command.run([*map(str, records), "-s", str(folder / "stations.csv"), "--vs30-sim", str(SIM),
                                  *map(str, extra)], stderr=err)
    return status, err.getvalue()


# ---------------------------------------------------------------- what each reader gives

def test_knet_gives_gal_less_its_mean_and_the_first_sample_in_utc(tmp_path):
    folder = _folder(tmp_path)
    counts = knet_counts(1000, 0)
    write_lines(folder / "ABC0401010900.EW", knet_lines(counts, direction="E-W", rate=200, duration=5))
    (trace,) = open_records(str(folder / "ABC0401010900.EW")).traces
    assert (trace.name, trace.component, trace.units, trace.dt) == (".ABC..EW", "EW", "cm/s2", 1 / 200)
    assert bits(trace.samples).tobytes() == bits(knet_gal(counts)).tobytes()  # counts x NUM / DEN, less the mean
    assert abs(trace.samples.mean()) < 1e-12
    # Record Time 2024/01/01 09:00:15 JST, less the logger's 15 s: 2024-01-01T00:00:00 UTC.
    assert trace.start_ns == 1_704_067_200 * 10**9


@pytest.mark.parametrize(("direction", "extension", "location", "component"), [
    ("1", "NS1", "01", "NS1"), ("2", "EW1", "01", "EW1"), ("3", "UD1", "01", "UD1"),
    ("4", "NS2", "02", "NS2"), ("5", "EW2", "02", "EW2"), ("6", "UD2", "02", "UD2"),
    ("U-D", "UD", "", "UD"),
])
def test_kiknet_sensors_are_two_stations_by_location(tmp_path, direction, extension, location, component):
    folder = _folder(tmp_path)
    write_lines(folder / f"ABC.{extension}", knet_lines(knet_counts(200, 1), direction=direction))
    (trace,) = open_records(str(folder / f"ABC.{extension}")).traces
    assert (trace.station, trace.location, trace.component) == ("ABC", location, component)
    assert is_vertical(trace.component) is component.startswith("UD")


def test_cosmos_channels_of_one_file_with_dt_orientation_and_units_from_their_headers(tmp_path):
    folder = _folder(tmp_path)
    first, second = cosmos_samples(203, 0), cosmos_samples(50, 1, peak=0.3)
    assert min(first) <= -100  # some values fill their 10 columns and touch the one before
    write_lines(folder / "quake.V2", [*cosmos_channel(first, orientation=360),
                                      *cosmos_channel(second, orientation=400, units=2, dt_ms=None, dt_s=0.02,
                                                      start="no start time here")])
    traces = open_records(str(folder / "quake.V2")).traces
    assert [(t.name, t.component, t.units, t.dt, t.samples.size) for t in traces] == [
        ("CE.13010..360", "360", "cm/s2", 0.005, 203), ("CE.13010..UP", "UP", "g", 0.02, 50)]
    assert bits(traces[0].samples).tobytes() == bits(first).tobytes()
    assert traces[0].start_ns == 758_809_862 * 10**9 and traces[1].start_ns is None  # 1994-01-17T12:31:02 UTC


def test_esm_gives_its_identifiers_units_and_start(tmp_path):
    folder = _folder(tmp_path)
    samples = cosmos_samples(40, 2)
    write_lines(folder / "IT.ABC.HNN.ASC", esm_lines(samples, stream="HNN", location="00", units="m/s^2"))
    (trace,) = open_records(str(folder / "IT.ABC.HNN.ASC")).traces
    assert (trace.name, trace.component, trace.units, trace.dt) == ("IT.ABC.00.HNN", "N", "m/s2", 0.01)
    written = np.array([float(f"{v:.6e}") for v in samples])  # as the file holds them
    assert bits(trace.samples).tobytes() == bits(written).tobytes()
    assert trace.start_ns == 1_477_809_618 * 10**9  # 2016-10-30T06:40:18 UTC


@pytest.mark.parametrize(("name", "lines", "kind"), [
    ("ABC.NS", lambda: knet_lines(knet_counts(100, 0)), "knet"),
    ("ABC.ud2", lambda: knet_lines(knet_counts(100, 0), direction="6"), "knet"),
    ("ABC.V2", lambda: cosmos_channel(cosmos_samples(10, 0)), "cosmos"),
    ("ABC.ASC", lambda: esm_lines(cosmos_samples(10, 0)), "esm"),
    # By content, whatever the name.
    ("ABC-north.data", lambda: knet_lines(knet_counts(100, 0)), "knet"),
    ("ABC.dat", lambda: cosmos_channel(cosmos_samples(10, 0)), "cosmos"),
    ("ABC", lambda: esm_lines(cosmos_samples(10, 0)), "esm"),
])
def test_formats_are_known_by_name_and_by_content(tmp_path, name, lines, kind):
    folder = _folder(tmp_path)
    write_lines(folder / name, lines())
    assert record_kind(str(folder / name)) == kind
    assert open_records(str(folder / name)).format == kind


# ---------------------------------------------------------------- truncated and malformed files

def _edited(lines, edit):
    lines = list(lines)
    edit(lines)
    return lines


KNET = knet_lines(knet_counts(1000, 0))
COSMOS = cosmos_channel(cosmos_samples(100, 0))
ESM = esm_lines(cosmos_samples(30, 0))


@pytest.mark.parametrize(("name", "lines", "message"), [
    ("ABC.NS", KNET[:-2], r"ABC\.NS, line 140: is cut short: Duration 10 s × Sampling Freq 100 Hz is 1000 values, "
                          r"and 984 follow"),
    ("ABC.NS", KNET[:10], r"ABC\.NS: is not a K-NET ASCII file: 10 lines, fewer than its 17 header lines"),
    ("ABC.NS", _edited(KNET, lambda ls: ls.__setitem__(20, ls[20][:12] + "   1.5" + ls[20][18:])),
     r"ABC\.NS, line 21, column 16: count '1.5' is not a whole number"),
    ("ABC.NS", _edited(KNET, lambda ls: ls.__setitem__(13, "Scale Factor      7845/8223790")),
     r"ABC\.NS, line 14: Scale Factor is '7845/8223790', not NUM\(gal\)/DEN"),
    ("ABC.NS", _edited(KNET, lambda ls: ls.__setitem__(9, "Record Time       yesterday")),
     r"ABC\.NS, line 10: Record Time is 'yesterday'"),
    ("ABC.NS", _edited(KNET, lambda ls: ls.pop(4)), r"ABC\.NS, line 5: K-NET header line 5 must start with 'Mag\.'"),
    ("ABC.NS2", KNET, r"ABC\.NS2, line 13: Dir\. N-S is a K-NET direction, but the file's name says NS2"),
    ("ABC.V2", COSMOS[:-3], r"ABC\.V2, line 52: is cut short: it ends where sample 89 of 100 should be"),
    ("ABC.V2", COSMOS[:-1], r"ABC\.V2, line 54: is cut short: it ends where the End-of-data line should be"),
    ("ABC.V2", _edited(COSMOS, lambda ls: ls.__setitem__(42, ls[42][:10] + "   0.1x234" + ls[42][20:])),
     r"ABC\.V2, line 43, column 11: sample '0\.1x234' is not a number"),
    ("ABC.V2", _edited(COSMOS, lambda ls: ls.__setitem__(14, ls[14][:16] + "      11" + ls[14][24:])),
     r"ABC\.V2, line 15: integer header word 3, the units code, is 11;"),
    ("ABC.V2", cosmos_channel(cosmos_samples(10, 0), dt_ms=None),
     r"ABC\.V2, line 33: channel 1 has no sample interval: real header words 62 \(ms\) and 34 \(s\)"),
    ("ABC.V2", cosmos_channel(cosmos_samples(10, 0), orientation=650),
     r"ABC\.V2, line 20: channel 1's orientation \(integer header word 54\) is 650"),
    ("ABC.ASC", ESM[:-1], r"ABC\.ASC, line 93: is cut short: NDATA is 30, and 29 values follow"),
    ("ABC.ASC", _edited(ESM, lambda ls: ls.__setitem__(70, "nan")), r"ABC\.ASC, line 71: sample is NaN"),
    ("ABC.ASC", _edited(ESM, lambda ls: ls.__setitem__(20, "a line that is no key")),
     r"ABC\.ASC, line 21: ESM header line 21 is not 'KEY: value'"),
    ("ABC.ASC", esm_lines(cosmos_samples(10, 0), units="counts"), r"ABC\.ASC, line 11: UNITS is 'counts'"),
    ("ABC.asc", ["# dt = 0.01", "0.1"], r"ABC\.asc: is not an ESM ASCII file: 2 lines, fewer than its 64"),
])
def test_cut_short_or_malformed_files_are_refused_by_file_and_line(tmp_path, name, lines, message):
    folder = _folder(tmp_path)
    write_lines(folder / name, lines)
    with pytest.raises(RecordFileError, match=message):
        open_records(str(folder / name))


def test_a_velocity_channel_is_refused_by_the_command_naming_it_with_nothing_written(tmp_path):
    folder = _folder(tmp_path)
    write_lines(folder / "quake.V2", [*cosmos_channel(cosmos_samples(100, 0)),
                                      *cosmos_channel(cosmos_samples(100, 1), units=5, kind="velocity")])
    status, err = _run(folder, folder / "quake.V2", extra=["-d", folder / "out"])
    assert status != 0
    assert "quake.V2: channel 2 (CE.13010..090, component 090) holds velocity in cm/s, not acceleration" in err
    assert list((folder / "out").iterdir()) == []


# ---------------------------------------------------------------- through the command, into miniSEED

@needs_pymseed
def test_a_kiknet_site_is_amplified_as_two_stations_and_written_as_miniseed(tmp_path):
    folder = _folder(tmp_path)
    directions = dict(zip(["NS1", "EW1", "UD1", "NS2", "EW2", "UD2"], "123456"))
    read = {}
    for seed, (extension, direction) in enumerate(directions.items()):
        path = folder / f"ABC0401010900.{extension}"
        write_lines(path, knet_lines(knet_counts(800, seed, peak=30000 * (seed + 1)), direction=direction))
        (read[extension],) = open_records(str(path)).traces
    status, err = _run(folder, *sorted(folder.glob("ABC0401010900.*")), extra=["-d", folder / "out"])
    assert status == 0, err
    per_g = UNITS["cm/s2"]
    for sensor, location in (("1", "01"), ("2", "02")):
        # Each sensor's level from its own horizontals only, in the files' order (EW before NS).
        level = station_pga([read[f"EW{sensor}"].samples / per_g, read[f"NS{sensor}"].samples / per_g], 0.01) * per_g
        for extension, channel in ((f"NS{sensor}", "HNN"), (f"EW{sensor}", "HNE"), (f"UD{sensor}", "HNZ")):
            (out,) = open_records(str(folder / "out" / f"ABC0401010900.{extension}.mseed")).traces
            assert (out.name, out.dt, out.start_ns) == (f".ABC.{location}.{channel}", 0.01, read[extension].start_ns)
            want = amplify_records(read[extension].samples, 0.01, 300, SIM, pga=level, units="cm/s2").acc
            assert bits(out.samples).tobytes() == bits(want).tobytes()


@needs_pymseed
def test_cosmos_and_esm_are_written_as_miniseed_with_every_bit(tmp_path):
    folder = _folder(tmp_path)
    write_lines(folder / "quake.V2", cosmos_channel(cosmos_samples(300, 0), dt_ms=None, dt_s=0.01))
    write_lines(folder / "IT.ABC.HNE.ASC", esm_lines(cosmos_samples(300, 1)))
    for name, station, vs30 in (("quake.V2", "13010", 450), ("IT.ABC.HNE.ASC", "ABC", 300)):
        status, err = _run(folder, folder / name, extra=["-o", folder / "out" / f"{name}.mseed"])
        assert status == 0, err
        (given,) = open_records(str(folder / name)).traces
        (out,) = open_records(str(folder / "out" / f"{name}.mseed")).traces
        assert (out.station, out.dt, out.start_ns) == (station, given.dt, given.start_ns)
        want = amplify_records(given.samples, given.dt, vs30, SIM, pga="record", units="cm/s2").acc
        assert bits(out.samples).tobytes() == bits(want).tobytes()
    status, err = _run(folder, folder / "quake.V2", extra=["-o", folder / "out" / "quake.V2"])
    assert status != 0 and "written as mseed (cosmos files have no writer of their own; --format names another)" in err


@needs_pymseed
def test_read_amplify_and_write_from_python_in_three_lines(tmp_path):
    import siteamp

    folder = _folder(tmp_path)
    for seed, (extension, direction) in enumerate([("NS2", "4"), ("EW2", "5"), ("UD2", "6")]):
        write_lines(folder / f"ABC.{extension}", knet_lines(knet_counts(600, seed), direction=direction))
    write_lines(folder / "quake.V2", [*cosmos_channel(cosmos_samples(300, 0)),
                                      *cosmos_channel(cosmos_samples(300, 1), units=5, kind="velocity")])
    records = siteamp.read_records(sorted(map(str, folder.glob("ABC.*"))))
    written = siteamp.write_records(siteamp.amplify(records, vs30=300, vs30_sim=SIM), folder / "out")
    assert sorted(os.path.basename(path) for path in written) == ["ABC.EW2.mseed", "ABC.NS2.mseed", "ABC.UD2.mseed"]
    assert [t.name for t in open_records(written[0]).traces] == [".ABC.02.HNE"]
    with pytest.raises(ValueError, match=r"quake\.V2: channel 2 \(CE\.13010\.\.090, component 090\) holds velocity "
                       r"in cm/s, not acceleration"):
        siteamp.amplify(siteamp.read_records(str(folder / "quake.V2")), vs30=450, vs30_sim=SIM)


# ---------------------------------------------------------------- --format and write_records(format=)

@pytest.mark.parametrize(("written", "extension", "kept"), [
    pytest.param("mseed", ".mseed", "bits", marks=needs_pymseed), ("sac", ".sac", "float32"),
    ("at2", ".at2", "bits"), ("text", ".txt", "bits"), ("npz", ".npz", "bits"), ("npy", ".npy", "bits"),
])
def test_network_records_are_written_in_the_format_named_by_the_command_and_the_api_alike(
        tmp_path, written, extension, kept):
    import siteamp

    folder = _folder(tmp_path)
    paths = []
    for seed, (name, direction) in enumerate([("NS2", "4"), ("EW2", "5")]):
        write_lines(folder / f"ABC.{name}", knet_lines(knet_counts(600, seed), direction=direction))
        paths.append(folder / f"ABC.{name}")
    status, err = _run(folder, *paths, extra=["-d", folder / "out", "--format", written])
    assert status == 0, err
    amplified = siteamp.amplify(siteamp.read_records(paths), vs30=300, vs30_sim=SIM)
    (folder / "api").mkdir()
    siteamp.write_records(amplified, folder / "api", format=written)
    for path, record in zip(paths, amplified):
        out = folder / "out" / f"{path.name}{extension}"
        assert out.read_bytes() == (folder / "api" / out.name).read_bytes()
        (back,) = siteamp.read_records(out, dt=0.01 if written == "npy" else None)
        want = record.samples.astype(np.float32).astype(np.float64) if kept == "float32" else record.samples
        assert bits(back.samples).tobytes() == bits(want).tobytes()
        if written in ("mseed", "sac"):  # the identifiers and the start time kept
            assert (back.station, back.location, back.start_ns) == ("ABC", "02", record.start_ns)


def test_a_format_that_cannot_hold_a_file_s_traces_is_refused_naming_it_with_nothing_written(tmp_path):
    import siteamp

    folder = _folder(tmp_path)
    write_lines(folder / "quake.V2", [*cosmos_channel(cosmos_samples(300, 0)),
                                      *cosmos_channel(cosmos_samples(300, 1), orientation=0)])
    status, err = _run(folder, folder / "quake.V2", extra=["-d", folder / "out", "--format", "sac"])
    assert status != 0 and "quake.V2: holds 2 traces, and a SAC file holds one" in err
    assert os.listdir(folder / "out") == []
    write_lines(folder / "ABC.NS", knet_lines(knet_counts(200, 1)))
    np.savez(folder / "ABC.npz", acc=np.ones((1, 50)) * 0.01, dt=0.01, stations=np.array(["ABC"]))
    status, err = _run(folder, folder / "ABC.npz", extra=["-d", folder / "out", "--format", "sac"])
    assert status != 0 and "--format is for the records of K-NET, KiK-net, COSMOS and ESM files" in err
    with pytest.raises(ValueError, match="format must be one of 'npz', 'npy'"):
        siteamp.write_records(siteamp.read_records(folder / "ABC.NS"), folder / "out", format="seed")
    assert os.listdir(folder / "out") == []


def test_an_output_named_for_another_format_is_refused_by_the_api_as_by_the_command(tmp_path):
    import siteamp

    folder = _folder(tmp_path)
    write_lines(folder / "ABC.NS", knet_lines(knet_counts(200, 1)))
    records = siteamp.read_records(folder / "ABC.NS")
    with pytest.raises(RecordFileError, match=r"x\.sac: records from .*ABC\.NS are written as mseed .*format= names"):
        siteamp.write_records(records, folder / "out" / "x.sac")
    status, err = _run(folder, folder / "ABC.NS", extra=["-o", folder / "out" / "x.sac"])
    assert status != 0 and "are written as mseed (knet files have no writer of their own; --format names" in err
    assert os.listdir(folder / "out") == []
    siteamp.write_records(records, folder / "out" / "x.sac", format="sac")
    assert record_kind(str(folder / "out" / "x.sac")) == "sac"
