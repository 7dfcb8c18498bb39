"""Record files from Python: read_records, amplify of what it gives, write_records; the same
records, levels and bits as the command's."""

import io
import os

import numpy as np
import pytest
from package_support import bits, station_folder
from test_record_formats import _mseed, _record, _sac

import siteamp
from siteamp.records.errors import RecordFileError
from siteamp.commands import amplify as amplify_command


def _folder(tmp_path):
    return station_folder(tmp_path, "station,vs30\nABC,300\nXYZ,900\n")


def _station_files(folder):
    for k, name in enumerate(("HNE", "HNN", "HNZ")):
        _sac(folder / f"ABC.{name}.sac", _record(600, 10 + k, 0.1 + 0.05 * k), 0.01, channel=name, b=1.5 + 0.25 * k)
    return [folder / f"ABC.{name}.sac" for name in ("HNE", "HNN", "HNZ")]


def test_a_station_is_read_amplified_and_written_in_three_lines_as_the_command_does(tmp_path):
    folder = _folder(tmp_path)
    paths = _station_files(folder)
    records = siteamp.read_records(paths)
    assert [(r.station, r.component, r.dt, r.units) for r in records] == [
        ("ABC", name, float(np.float32(0.01)), None) for name in ("HNE", "HNN", "HNZ")]
    assert [r.start_ns - records[0].start_ns for r in records] == [0, 250_000_000, 500_000_000]
    out = siteamp.amplify(records, vs30=300, vs30_sim=760)
    (folder / "api").mkdir()
    written = siteamp.write_records(out, folder / "api")
    assert sorted(map(os.path.basename, written)) == sorted(p.name for p in paths)
    status = amplify_command.run([*map(str, paths), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
                                  "-d", str(folder / "out"), "-q"], stderr=io.StringIO())
    assert status == 0
    for path in paths:
        assert (folder / "api" / path.name).read_bytes() == (folder / "out" / path.name).read_bytes()


@pytest.mark.parametrize("samples", [600, 3])
def test_a_station_of_traces_is_matched_by_default_or_given_the_plain_filter_where_it_cannot_be(tmp_path, samples):
    """CB14 from Python and the command alike: a station's traces matched (its pair on one clock), or, too
    short to match at all, the plain filter with a warning naming why and the station."""
    import warnings

    folder = _folder(tmp_path)
    paths = _station_files(folder)
    for k, (path, name) in enumerate(zip(paths, ("HNE", "HNN", "HNZ"))):
        _sac(path, _record(samples, 20 + k, 0.1), 0.01, channel=name, b=1.5)
    records = siteamp.read_records(paths)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = siteamp.amplify(records, vs30=300, vs30_sim=760, model="cb14")
    said = [str(w.message) for w in caught if w.category is UserWarning]
    plain = siteamp.amplify(records, vs30=300, vs30_sim=760, model="cb14", match=False)
    differs = [not np.array_equal(a.samples, b.samples) for a, b in zip(out, plain)]
    assert differs == [samples > 3] * 3
    (folder / "api").mkdir()
    siteamp.write_records(out, folder / "api")
    err = io.StringIO()
    status = amplify_command.run([*map(str, paths), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
                                  "-m", "cb14", "-d", str(folder / "out")], stderr=err)
    assert status == 0, err.getvalue()
    for path in paths:
        assert (folder / "api" / path.name).read_bytes() == (folder / "out" / path.name).read_bytes()
    if samples > 3:
        assert said == [] and "matched on the records' response spectra;" in err.getvalue()
    else:
        reason = "records of 3 samples (0.03 s at dt = 0.01 s) are too short to match any CB14 period"
        assert len(said) == 2 and all(reason in message for message in said)  # the pair, and the vertical
        assert (f"siteamp amplify: warning: station 'ABC' of {paths[0]}: CB14's factors applied to the Fourier "
                f"spectrum, not matched on the response spectra: {reason}") in err.getvalue()


def test_arrays_read_as_records_come_out_with_amplify_s_bits(tmp_path):
    folder = _folder(tmp_path)
    acc = np.random.default_rng(3).standard_normal((2, 3, 500)) * 0.05
    np.savez(folder / "event.npz", acc=acc, dt=0.01, stations=np.array(["ABC", "XYZ"]), event=np.array("M6"))
    records = siteamp.read_records(folder / "event.npz", components=["E", "N", "Z"])
    assert [(r.station, r.component) for r in records[:4]] == [("ABC", "E"), ("ABC", "N"), ("ABC", "Z"), ("XYZ", "E")]
    out = siteamp.amplify(records, vs30={"ABC": 300, "XYZ": 900}, vs30_sim=760)
    siteamp.write_records(out, folder / "out.npz")
    written = np.load(folder / "out.npz")
    want = siteamp.amplify(acc, 0.01, [300, 900], 760, components=["E", "N", "Z"])
    assert bits(written["acc"]).tobytes() == bits(want).tobytes()
    assert str(written["event"]) == "M6"
    siteamp.write_records(records, folder / "same.npz")  # unamplified: the file's own records
    assert bits(np.load(folder / "same.npz")["acc"]).tobytes() == bits(acc).tobytes()


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda r, f: siteamp.write_records(r[:4], f / "out"), ValueError, "holds 2 records, and 1 of them"),
        (lambda r, f: siteamp.write_records(r, f / "out" / "x.sac"), ValueError, "are written into a folder"),
        (lambda r, f: siteamp.amplify(r, 0.01, 300, 760), TypeError, "hold their own dt"),
        (lambda r, f: siteamp.amplify(r, vs30={"XYZ": 900}, vs30_sim=760), ValueError, "no value for station 'ABC'"),
        (lambda r, f: siteamp.amplify(r, vs30=300, vs30_sim=760, pga="peak"), ValueError, "pga must be"),
        (lambda r, f: siteamp.write_records([*r, "x"], f / "out"), ValueError, "records that read_records gave"),
        (lambda r, f: siteamp.amplify(r[:4], vs30=300, vs30_sim=760), ValueError,
         r"two\.npz holds 2 records a station, and 1 of station 'XYZ'"),
    ],
    ids=["some of a file", "several files, one name", "dt given", "no vs30", "bad pga", "not records",
         "some of a station of blocks"],
)
def test_misused_records_are_refused_with_nothing_written(tmp_path, call, error, message):
    folder = _folder(tmp_path)
    np.savez(folder / "two.npz", acc=np.ones((1, 2, 50)) * 0.01, dt=0.01, stations=np.array(["XYZ"]))
    records = siteamp.read_records([*_station_files(folder), folder / "two.npz"])
    with pytest.raises(error, match=message):
        call(records, folder)
    assert os.listdir(folder / "out") == []


def test_miniseed_stations_are_grouped_by_location_from_python_too(tmp_path):
    pytest.importorskip("pymseed")
    folder = _folder(tmp_path)
    traces = [(f"FDSN:XX_ABC_{loc}_H_N_{c}", _record(400, seed, peak), 100.0, "2024-01-01T00:00:00Z")
              for loc, c, seed, peak in (("00", "E", 1, 0.05), ("00", "N", 2, 0.04), ("10", "E", 3, 0.3),
                                         ("10", "N", 4, 0.2))]
    _mseed(folder / "two.mseed", traces, 3)
    out = siteamp.amplify(siteamp.read_records(folder / "two.mseed"), vs30=300, vs30_sim=760)
    for pair, done in ((traces[:2], out[:2]), (traces[2:], out[2:])):
        level = siteamp.station_pga([t[1] for t in pair], 0.01)
        want = siteamp.amplify(np.stack([t[1] for t in pair])[None], 0.01, 300, 760, pga=level)[0]
        assert bits(np.stack([r.samples for r in done])).tobytes() == bits(want).tobytes()


def _kiknet_and_sac(folder):
    """A KiK-net site (borehole and surface: two stations under one code) and a SAC station."""
    from network_files import knet_counts, knet_lines, write_lines

    paths = []
    for seed, (extension, direction) in enumerate(
            [("NS1", "1"), ("EW1", "2"), ("UD1", "3"), ("NS2", "4"), ("EW2", "5"), ("UD2", "6")]):
        write_lines(folder / f"ABC.{extension}", knet_lines(knet_counts(600, seed, 3000 * (seed + 1)),
                                                            direction=direction))
        paths.append(folder / f"ABC.{extension}")
    for k, name in enumerate(("HNE", "HNN")):
        _sac(folder / f"XYZ.{name}.sac", _record(500, 20 + k, 0.2 - 0.05 * k), 0.01, station="XYZ", channel=name)
        paths.append(folder / f"XYZ.{name}.sac")
    return paths, {}, []


def _entries_of_a_station(folder):
    """A file of blocks whose station ABC is given as two entries, and XYZ as one."""
    acc = np.stack([_record(400, 30, 0.1), _record(400, 31, 0.3), _record(400, 32, 0.2)])
    np.savez(folder / "event.npz", acc=acc, dt=0.01, stations=np.array(["ABC", "ABC", "XYZ"]))
    return [folder / "event.npz"], {}, []


def _named_components(folder):
    acc = np.random.default_rng(5).standard_normal((2, 3, 300)) * 0.05
    np.savez(folder / "event.npz", acc=acc, dt=0.01, stations=np.array(["ABC", "XYZ"]))
    return [folder / "event.npz"], {"components": ["E", "N", "Z"]}, ["--components", "E,N,Z"]


@pytest.mark.parametrize("files", [_kiknet_and_sac, _entries_of_a_station, _named_components],
                         ids=["kiknet and sac", "a station's entries", "named components"])
def test_the_api_and_the_command_group_check_and_amplify_alike(tmp_path, files):
    """The same files through amplify of records and through the command: the same stations (one PGA
    each), the same range warnings and the same bytes written."""
    if files is _kiknet_and_sac:
        pytest.importorskip("pymseed")
    folder = station_folder(tmp_path, "station,vs30\nABC,300\nXYZ,150\n")  # 150 m/s is below BA18's range
    paths, read_options, command_options = files(folder)
    with pytest.warns(siteamp.RangeWarning) as caught:
        out = siteamp.amplify(siteamp.read_records(paths, **read_options), vs30={"ABC": 300, "XYZ": 150},
                              vs30_sim=760)
    (folder / "api").mkdir()
    siteamp.write_records(out, folder / "api")
    err = io.StringIO()
    status = amplify_command.run([*map(str, paths), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
                                  "-d", str(folder / "out"), *command_options], stderr=err)
    assert status == 0, err.getvalue()
    assert sorted(os.listdir(folder / "api")) == sorted(os.listdir(folder / "out"))
    for name in os.listdir(folder / "out"):
        assert (folder / "api" / name).read_bytes() == (folder / "out" / name).read_bytes(), name
    said = [line.removeprefix("siteamp amplify: warning: ") for line in err.getvalue().splitlines()
            if line.startswith("siteamp amplify: warning: vs30 ")]
    assert [str(w.message) for w in caught if str(w.message).startswith("vs30 ")] == said != []
    levels: dict[tuple[str, str], set[float]] = {}
    for record in out:
        levels.setdefault((record.station, record.location), set()).add(record.pga)
    assert all(len(found) == 1 for found in levels.values())  # one PGA a station
    if files is _kiknet_and_sac:  # the borehole and the surface are two stations
        assert len({levels["ABC", "01"].pop(), levels["ABC", "02"].pop()}) == 2


def test_a_channel_given_twice_is_refused_alike_by_the_api_and_the_command(tmp_path):
    folder = _folder(tmp_path)
    paths = _station_files(folder)
    (folder / "again").mkdir()
    again = folder / "again" / "copy.sac"
    again.write_bytes(paths[0].read_bytes())
    with pytest.raises(RecordFileError) as refused:
        siteamp.amplify(siteamp.read_records([*paths, again]), vs30=300, vs30_sim=760)
    err = io.StringIO()
    status = amplify_command.run([*map(str, paths), str(again), "-s", str(folder / "stations.csv"), "--vs30-sim",
                                  "760", "-d", str(folder / "out")], stderr=err)
    assert status != 0 and str(refused.value) in err.getvalue()
    assert "trace XX.ABC..HNE is also in" in str(refused.value)


@pytest.mark.filterwarnings("ignore:matched at CB14's periods up to")  # 4-s records: both runs say it alike
@pytest.mark.parametrize("vertical", ["amplify", "keep"])
@pytest.mark.parametrize(("shape", "stations", "components"), [
    ((2, 3, 400), ["ABC", "XYZ"], ["E", "N", "Z"]), ((3, 400), ["ABC", "ABC", "XYZ"], None),
], ids=["named components", "a station's entries"])
def test_records_of_a_file_of_blocks_are_matched_from_python_as_the_command_matches_them(
        tmp_path, shape, stations, components, vertical):
    """CB14 matched: a .npz's records from Python and through the command give the same bytes, its
    kept verticals too (the records of one file are matched, or not, together)."""
    folder = _folder(tmp_path)
    acc = np.random.default_rng(8).standard_normal(shape) * 0.05
    np.savez(folder / "event.npz", acc=acc, dt=0.01, stations=np.array(stations))
    records = siteamp.read_records(folder / "event.npz", components=components)
    out = siteamp.amplify(records, vs30={"ABC": 300, "XYZ": 900}, vs30_sim=760, model="cb14", vertical=vertical)
    siteamp.write_records(out, folder / "api.npz")
    err = io.StringIO()
    named = ["--components", ",".join(components)] if components else []
    status = amplify_command.run([str(folder / "event.npz"), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
                                  "-m", "cb14", *named, "--vertical", vertical, "-o", str(folder / "out.npz"), "-q"],
                                 stderr=err)
    assert status == 0, err.getvalue()
    assert (folder / "api.npz").read_bytes() == (folder / "out.npz").read_bytes()
