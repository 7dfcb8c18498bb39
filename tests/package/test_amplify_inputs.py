"""Records carried over as the models mean them: ranges and units questioned, one shaking level a
station from its horizontals, verticals named, BA18's published convention."""

import io
import math
import threading
import warnings

import numpy as np
import pytest
from package_support import bits

import siteamp
from siteamp.commands import amplify as amplify_command
from siteamp.io import stations as _stations
from siteamp.records import station_level
from siteamp.records.errors import RecordFileError

DT = 0.01


def _shaking(peak, seed, samples=3000):
    """A record of band-limited noise under an envelope (rise and decay), scaled to `peak` (g)."""
    rng = np.random.default_rng(seed)
    noise = np.convolve(rng.standard_normal(samples), np.hanning(15), mode="same")
    t = np.arange(samples) * DT
    record = noise * t**2 * np.exp(-t / 3.0)
    return record * (peak / np.abs(record).max())


def _station(vertical_peak=0.79, seed=0):
    """One near-fault station: two horizontals of about 0.5 g and a strong vertical, E, N, Z."""
    return np.stack([_shaking(0.52, seed), _shaking(0.47, seed + 1), _shaking(vertical_peak, seed + 2)])


def _brute_rotd50(first, second):
    """The RotD50 peak with every sample rotated at every angle."""
    peaks = [np.max(np.abs(first * math.cos(math.radians(a)) + second * math.sin(math.radians(a))))
             for a in range(180)]
    ordered = np.sort(peaks)
    return 0.5 * (ordered[89] + ordered[90])


def _station_rotd50(first, second):
    """A station's RotD50 PGA: the brute RotD50 of the pair along its own principal axes, so that it
    does not depend on how the sensors were installed."""
    angle = 0.5 * math.atan2(2.0 * float(np.sum(first * second)),
                             float(np.sum(first * first)) - float(np.sum(second * second)))
    c, s = math.cos(angle), math.sin(angle)
    return _brute_rotd50(c * first + s * second, -s * first + c * second)


# ---------------------------------------------------------------- ranges and units


def test_a_record_in_cm_s2_passed_as_g_is_questioned_naming_the_unit():
    record = _shaking(0.25, 3) * 980.665  # 0.25 g, in cm/s2
    with pytest.warns(siteamp.RangeWarning, match=r"peak 245 g of the record .*is acc in cm/s2\? pass units='cm/s2'"):
        siteamp.amplify(record, DT, 400, 760)
    with pytest.raises(ValueError, match=r"is acc in cm/s2\?"):
        siteamp.amplify(record, DT, 400, 760, check="raise")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        siteamp.amplify(record, DT, 400, 760, check="off")
        siteamp.amplify(record, DT, 400, 760, units="cm/s2")  # in its own units, plausible
    # 20 "g" would be m/s2 (2 g) or cm/s2; the nearer is named first.
    with pytest.raises(ValueError, match=r"is acc in m/s2 or cm/s2\? pass units='m/s2'"):
        siteamp.amplify(_shaking(20.0, 4), DT, 400, 760, check="raise")


def test_sites_outside_the_model_ranges_warn_as_the_factor_functions_do():
    record = _shaking(0.2, 5)
    with pytest.warns(siteamp.RangeWarning) as caught:
        siteamp.amplify(record, DT, 100, 2500)
    messages = [str(w.message) for w in caught]
    assert any(m.startswith("vs30 is 100.0, outside the BA18 range of 180 to 1500 m/s") for m in messages)
    assert any(m.startswith("vs30_sim is 2500.0, outside") for m in messages)
    with pytest.raises(ValueError, match=r"vs30 has 1 value \(of 2 records\) outside the CB14 range .* record 1"):
        siteamp.amplify(np.stack([record, record]), DT, [400, 120], 760, model="cb14", check="raise")
    with pytest.raises(ValueError, match="check must be one of"):
        siteamp.amplify(record, DT, 400, 760, check="loud")


def test_a_given_pga_beyond_2_g_is_questioned_as_pga():
    with pytest.raises(ValueError, match=r"pga is 3.0, outside the BA18 range of 0 to 2 g"):
        siteamp.amplify(_shaking(0.2, 6), DT, 400, 760, pga=3.0, check="raise")


@pytest.mark.parametrize(
    ("header", "cell", "vs30", "pga"),
    [
        ("station,Vs30 (ft/s),pga", "A,1000,0.1", 304.8, 0.1),
        ("station,vs30 [km/s],pga", "A,0.45,0.1", 450.0, 0.1),
        ("station,vs30,PGA (cm/s2)", "A,400,245.16625", 400.0, 245.16625 / 980.665),
        ("station,vs30,pga [m/s^2]", "A,400,2.5", 400.0, 2.5 / 9.80665),
        ("station,vs30_km/s,pga_gal", "A,0.3,98.0665", 300.0, 0.1),
        ("station,Vs30 (m/s),PGA (%g)", "A,300,25", 300.0, 0.25),
    ],
)
def test_units_in_a_table_header_are_converted(tmp_path, header, cell, vs30, pga):
    path = tmp_path / f"t{threading.get_ident()}.csv"
    path.write_text(f"{header}\n{cell}\n")
    table = _stations.read_station_files([str(path)])
    assert table.vs30[0] == pytest.approx(vs30, rel=1e-15) and table.pga[0] == pytest.approx(pga, rel=1e-15)


@pytest.mark.parametrize(
    ("header", "message"),
    [
        ("station,Vs30 (furlongs/fortnight)", r"line 1: the Vs30 column 'Vs30 \(furlongs/fortnight\)' gives its unit"),
        ("station,vs30,PGA [mm/s2]", r"the PGA column 'PGA \[mm/s2\]' gives its unit as 'mm/s2'.*g, %g, m/s2"),
    ],
)
def test_an_unknown_unit_in_a_table_header_is_refused_naming_the_column(tmp_path, header, message):
    path = tmp_path / f"t{threading.get_ident()}.csv"
    path.write_text(f"{header}\nA,400,0.1\n" if "PGA" in header else f"{header}\nA,400\n")
    with pytest.raises(_stations.StationFileError, match=message):
        _stations.read_station_files([str(path)])


def test_units_in_a_dataframe_header_are_converted():
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame({"station": ["A", "B"], "Vs30 (ft/s)": [1000.0, 2000.0], "PGA (cm/s2)": [98.0665, 0.0]})
    sites = siteamp.campbell_bozorgnia_2014(frame, 760)
    np.testing.assert_allclose(sites.vs30, [304.8, 609.6], rtol=1e-15)
    np.testing.assert_allclose(sites.pga, [0.1, 0.0], rtol=1e-15)


# ---------------------------------------------------------------- one level a station


@pytest.mark.parametrize(
    "pair",
    [
        (_shaking(0.5, 10), _shaking(0.4, 11)),
        (_shaking(0.5, 12), 0.9 * _shaking(0.5, 12)),  # polarised: the two nearly one motion
        (np.sin(np.arange(2000) * 0.05), np.cos(np.arange(2000) * 0.05)),  # circular: every angle alike
        (np.array([0.3]), np.array([-0.2])),
    ],
    ids=["two records", "polarised", "circular", "one sample"],
)
def test_rotd50_of_the_candidates_has_the_bits_of_rotating_every_sample(pair):
    first, second = (np.ascontiguousarray(x, dtype=np.float64) for x in pair)
    assert station_level.rotd50_peak(first, second) == _brute_rotd50(first, second)


def test_the_two_horizontals_of_a_station_get_one_set_of_factors():
    acc = np.stack([_station()[:2], _station(seed=7)[:2]])  # 2 stations x E, N
    used = siteamp.amplify_records(acc, DT, [250, 500], 760)
    for station in range(2):
        assert used.pga[station, 0] == used.pga[station, 1]
        assert bits(used.factors[station, 0]).tobytes() == bits(used.factors[station, 1]).tobytes()
        assert used.pga[station, 0] == _station_rotd50(acc[station, 0], acc[station, 1])
    # Record by record, the two differ, as before.
    own = siteamp.amplify_records(acc, DT, [250, 500], 760, pga="record")
    assert own.pga[0, 0] != own.pga[0, 1] and own.level == "record"
    # One station alone has the bits it has among others.
    alone = siteamp.amplify(acc[1], DT, 500, 760, components=["E", "N"])
    assert bits(alone).tobytes() == bits(used.acc[1]).tobytes()


def test_a_near_fault_vertical_does_not_set_the_station_level():
    acc = _station(vertical_peak=0.79)[None]  # 1 station x E, N, Z
    used = siteamp.amplify_records(acc, DT, 300, 760, components=["HNE", "HNN", "HNZ"])
    horizontals = _station_rotd50(acc[0, 0], acc[0, 1])
    assert used.pga.tolist() == [[horizontals] * 3] and horizontals < 0.6
    assert used.vertical.tolist() == [[False, False, True]]
    assert bits(used.factors[0, 2]).tobytes() == bits(used.factors[0, 0]).tobytes()
    assert "1 vertical record amplified with its station's factors" in used.notes[0]
    kept = siteamp.amplify_records(acc, DT, 300, 760, components=["E", "N", "UP"], vertical="keep")
    assert bits(kept.acc[0, 2]).tobytes() == bits(acc[0, 2]).tobytes()
    assert bits(kept.acc[0, :2]).tobytes() == bits(used.acc[0, :2]).tobytes()
    assert "left unchanged" in kept.notes[0] and (kept.factors[0, 2] == 1.0).all()
    # Unnamed, three components are refused with the way out.
    with pytest.raises(ValueError, match=r"acc has 3 components a station .* components=\['E', 'N', 'Z'\]"):
        siteamp.amplify(acc, DT, 300, 760)


@pytest.mark.parametrize(
    ("code", "dip", "vertical"),
    [("HNZ", None, True), ("BHE", None, False), ("HN1", None, False), ("UD", None, True), ("NS", None, False),
     ("UP", None, True), ("DWN", None, True), ("090", None, False), ("HHV", None, True), ("HN3", -90.0, True),
     ("HN3", 0.0, False), ("Z", 10.0, False),
     # Every reader's vertical words are these: AT2's DOWN and VER, the NIED networks' U-D, UD1, UD2.
     ("DOWN", None, True), ("VER", None, True), ("U-D", None, True), ("UD1", None, True), ("UD2", None, True),
     ("NS1", None, False), ("EW2", None, False), ("N", None, False)],
)
def test_component_codes(code, dip, vertical):
    assert siteamp.is_vertical(code, dip) is vertical


@pytest.mark.parametrize(
    ("components", "message"),
    [
        (["E", "N", "Q"], "component 'Q' is neither a horizontal"),
        (["E", "N", "HN3"], "a code ending in 3 is vertical or horizontal as the file's orientation says"),
        (["E", "N"], r"components names 2 components \('E', 'N'\), but acc has 3"),
        (["E", "e", "Z"], "components names 'e' twice"),
        (["E", "N", "1"], "components names 3 horizontals a station"),
        (["Z", "U", "V"], "every component is vertical"),
    ],
)
def test_components_that_cannot_set_a_level_are_refused(components, message):
    with pytest.raises(ValueError, match=message):
        siteamp.amplify(_station()[None], DT, 300, 760, components=components)


def test_horizontals_of_different_starts_are_aligned_by_time():
    east, north = _shaking(0.4, 20), _shaking(0.3, 21)
    # North starts 2 s later and is 5 s shorter: only the common 28 s count.
    later = north[200:2800]
    expected = _station_rotd50(east[200:2800], later)
    assert siteamp.station_pga([east, later], DT, starts=[100.0, 102.0]) == expected
    assert siteamp.station_pga([later, east], DT, starts=[102.0, 100.0]) == _station_rotd50(later, east[200:2800])
    with pytest.raises(ValueError, match="do not overlap in time"):
        siteamp.station_pga([east, north], DT, starts=[0.0, 40.0])
    with pytest.raises(ValueError, match="samples: horizontals must be sampled at the same times"):
        siteamp.station_pga([east, north], DT, starts=[0.0, 0.005])
    with pytest.raises(ValueError, match="one or two horizontals, not 3"):
        siteamp.station_pga([east, north, east], DT)


def test_the_dask_form_keeps_a_station_whole():
    da = pytest.importorskip("dask.array", reason="Dask is not installed")
    import siteamp.dask

    acc = np.stack([_station(seed=s) for s in range(4)])
    lazy = siteamp.dask.amplify(da.from_array(acc, chunks=(1, 1, 3000)), DT, 400, 760,
                                components=["E", "N", "Z"], vertical="keep")
    expected = siteamp.amplify(acc, DT, 400, 760, components=["E", "N", "Z"], vertical="keep")
    assert bits(lazy.compute(scheduler="threads")).tobytes() == bits(expected).tobytes()


# ---------------------------------------------------------------- BA18's published convention


def test_records_take_ba18_published_convention():
    acc = np.stack([_shaking(0.3, 30), _shaking(0.1, 31)])
    # The factors held below the band, as interpolate holds them.
    used = siteamp.amplify_records(acc, DT, [300, 900], 760, convention="published", low="hold")
    sites = siteamp.bayless_abrahamson_2018(used.vs30, used.vs30_sim, used.pga, convention="published")
    assert bits(used.factors).tobytes() == bits(sites.interpolate(used.frequencies)).tobytes()
    assert used.convention == "published"
    module = siteamp.amplify_records(acc, DT, [300, 900], 760)
    assert not np.array_equal(module.factors, used.factors)
    with pytest.raises(ValueError, match="applies to BA18 only"):
        siteamp.amplify(acc, DT, 300, 760, model="cb14", convention="published")


# ---------------------------------------------------------------- the command


def _folder(tmp_path, acc, stations="station,vs30\nA,300\nB,600\n"):
    folder = tmp_path / f"thread-{threading.get_ident()}"
    folder.mkdir()
    (folder / "stations.csv").write_text(stations)
    np.savez(folder / "records.npz", acc=acc, dt=DT, stations=np.array(["A", "B"]))
    return folder


def _command(folder, *options):
    err = io.StringIO()
    argv = [str(folder / "records.npz"), "-s", str(folder / "stations.csv"), "--vs30-sim", "760",
            "-o", str(folder / "out.npz"), *options]
    return amplify_command.run(argv, stderr=err), err.getvalue()


def test_the_command_gives_a_station_one_level_and_says_what_it_did_with_verticals(tmp_path):
    acc = np.stack([_station(seed=40), _station(seed=50)])
    folder = _folder(tmp_path, acc)
    status, err = _command(folder, "--components", "E,N,Z", "--chunk-size", "1")
    assert status == 0, err
    expected = siteamp.amplify(acc, DT, [300, 600], 760, components=["E", "N", "Z"])
    out = np.load(folder / "out.npz")
    assert bits(out["acc"]).tobytes() == bits(expected).tobytes()
    assert out["pga"].tolist() == [[_station_rotd50(acc[k, 0], acc[k, 1])] * 3 for k in range(2)]
    assert "2 vertical records amplified with the factors of its station's PGA" in err
    status, err = _command(folder, "--components", "E,N,Z", "--vertical", "keep")
    assert status == 0 and "2 vertical records left unchanged" in err
    assert bits(np.load(folder / "out.npz")["acc"][:, 2]).tobytes() == bits(acc[:, 2]).tobytes()
    (folder / "out.npz").unlink()
    status, err = _command(folder)
    assert status != 0 and "--components E,N,Z" in err and not (folder / "out.npz").exists()


@pytest.mark.parametrize(
    ("per_g", "hint", "units"),
    [(980.665, "are the records in cm/s2? give --units cm/s2", "cm/s2"),
     (9.80665 * 3, "are the records in m/s2 or cm/s2? give --units m/s2", "m/s2")],
    ids=["cm/s2", "m/s2"],
)
def test_the_command_questions_records_in_other_units_taken_as_g_in_its_own_words(tmp_path, per_g, hint, units):
    """The fix is named as the command takes it (--units, --check), not as the API's keywords."""
    acc = np.stack([_station(seed=60)[:2], _station(seed=70)[:2]]) * per_g
    folder = _folder(tmp_path, acc)
    status, err = _command(folder)
    assert status == 0
    assert "siteamp amplify: warning: peak" in err and f"{hint} (--check off to amplify as given)" in err
    assert "units=" not in err and err.count("warning: peak") == 1
    (folder / "out.npz").unlink()
    for option in ("--check", "--range-check"):
        status, err = _command(folder, option, "raise")
        assert status != 0 and hint in err and not (folder / "out.npz").exists()
    status, err = _command(folder, "--units", units, "--convention", "published")
    assert status == 0 and "warning" not in err


def test_the_records_of_a_station_given_one_by_one_share_its_level():
    """A file of blocks may give a station's records as entries of their own (its name repeated):
    they get the level of a station's traces, from its one or two horizontals."""
    import types

    from siteamp.records import record_files

    east, north, up = _station(seed=80)
    records = np.stack([east, north, up, _shaking(0.2, 90)])
    record_file = types.SimpleNamespace(path="event.npz", stations=["A", "A", "B"], dt=DT,
                                        blocks=lambda size: iter([records[[0, 1, 3]]]))
    levels = record_files._trace_levels(record_file, record_pga=False)
    assert levels.levels.tolist() == [_station_rotd50(east, north)] * 2 + [np.abs(records[3]).max()]
    assert levels.vertical.tolist() == [False] * 3
    # Three records of one station cannot be told apart without codes.
    record_file.stations, record_file.blocks = ["A", "A", "A", "B"], lambda size: iter([records])
    with pytest.raises(RecordFileError, match="event.npz: station 'A' has 3 traces and the file names no components"):
        record_files._trace_levels(record_file, record_pga=False)
    own = record_files._trace_levels(record_file, record_pga=True)
    assert own.levels.tolist() == np.abs(records).max(axis=1).tolist()


def test_the_station_levels_have_the_same_bits_on_any_number_of_threads():
    acc = np.stack([_station(seed=100 + 3 * k) for k in range(12)])
    one = siteamp.amplify_records(acc, DT, 400, 760, components=["E", "N", "Z"])
    for workers in (2, 5):
        many = siteamp.amplify_records(acc, DT, 400, 760, components=["E", "N", "Z"], workers=workers)
        assert bits(many.pga).tobytes() == bits(one.pga).tobytes()
        assert bits(many.acc).tobytes() == bits(one.acc).tobytes()


def test_a_station_level_does_not_depend_on_the_sensors_orientation():
    east, north = _shaking(0.4, 30), _shaking(0.3, 31)
    level = siteamp.station_pga([east, north], DT)
    for degrees in (0.5, 27.5, 137.3):
        c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
        turned = siteamp.station_pga([c * east - s * north, s * east + c * north], DT)
        assert abs(turned / level - 1) < 1e-13, degrees


# (dt, low, whether a bin lies in the band, the interval named as a sample rate's):
# a dt of 5 s or more puts every bin below 0.1 Hz.
DT_CASES = {
    "100 Hz given as dt": (100.0, "taper", False, "100 Hz is dt=0.01"),
    "250 Hz given as dt": (250, "taper", False, "250 Hz is dt=0.004"),
    "6 Hz, factors held": (6.0, "hold", False, "6 Hz is dt=0.166667"),
    "4 s reaches the band": (4.0, "taper", True, None),
    "0.01 s": (0.01, "hold", True, None),
}


@pytest.mark.parametrize("model", ["cb14", "ba18"])
@pytest.mark.parametrize(("dt", "low", "in_band", "rate"), DT_CASES.values(), ids=DT_CASES.keys())
def test_a_dt_that_puts_no_bin_in_the_band_is_questioned(model, dt, low, in_band, rate):
    if not siteamp.MODELS[model].available:
        pytest.skip(f"no {model} in this build")
    acc = _shaking(0.2, 5, samples=400)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        siteamp.amplify(acc, dt, 300, 760, model=model, low=low, match=False)
    messages = [str(warning.message) for warning in caught if "FFT bin" in str(warning.message)]
    if in_band:
        assert messages == []
        return
    assert len(messages) == 1 and caught[0].category is siteamp.RangeWarning
    assert messages[0].startswith(f"dt={float(dt)!r} s puts no FFT bin of the records in {model.upper()}'s band "
                                  "of 0.1 to 100 Hz")
    assert (rate in messages[0]) if rate else ("sample rate" not in messages[0])
    with pytest.raises(ValueError, match=r"^dt=.* puts no FFT bin"):
        siteamp.amplify(acc, dt, 300, 760, model=model, low=low, check="raise", match=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        siteamp.amplify(acc, dt, 300, 760, model=model, low=low, check="off", match=False)
