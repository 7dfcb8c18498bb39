"""Inputs beyond plain arrays: pandas DataFrames of stations and Series aligned by index, (n, 1)
columns, masked values and NA, xarray DataArrays, and numbers no float64 holds."""

import numpy as np
import pytest
from package_support import bits

import siteamp

pd = pytest.importorskip("pandas", reason="pandas is not installed (pip install 'siteamp[pandas]')")


def _same(result, vs30, vs30_sim, pga, stations=None):
    """`result` holds the factors of the plain arrays, and the station names."""
    plain = siteamp.campbell_bozorgnia_2014(np.array(vs30, float), vs30_sim, np.array(pga, float))
    assert bits(result.factors).tobytes() == bits(plain.factors).tobytes()
    if stations is None:
        assert result.stations is None
    else:
        assert list(result.stations) == list(stations) and not result.stations.flags.writeable


# Headers as station tables write them: matched by name after the command's
# normalisation, in any order, with other columns ignored.
FRAMES = {
    "plain names": {"station": ["A", "B", "C"], "vs30": [300, 450, 760], "pga": [0.1, 0.2, 0.3]},
    "units and case": {"Vs30 (m/s)": [300, 450, 760], "PGA (g)": [0.1, 0.2, 0.3], "Station Name": ["A", "B", "C"]},
    "other columns": {"lon": [1.0, 2.0, 3.0], "Site": ["A", "B", "C"], "VS30": [300, 450, 760], "pga_g": [0.1, 0.2, 0.3]},
}


@pytest.mark.parametrize("columns", FRAMES.values(), ids=FRAMES.keys())
def test_a_dataframe_of_stations_is_read_by_column_names(columns):
    frame = pd.DataFrame(columns)
    _same(siteamp.campbell_bozorgnia_2014(frame, vs30_sim=760), [300, 450, 760], 760, [0.1, 0.2, 0.3], "ABC")


def test_a_dataframe_without_pga_takes_it_as_an_argument_and_names_stations_by_its_index():
    frame = pd.DataFrame({"vs30": [300, 450]}, index=pd.Index(["X", "Y"], name="code"))
    _same(siteamp.campbell_bozorgnia_2014(frame, 760, 0.2), [300, 450], 760, [0.2, 0.2], "XY")
    per_site = pd.Series([0.1, 0.3], index=frame.index)
    _same(siteamp.campbell_bozorgnia_2014(frame, 760, per_site), [300, 450], 760, [0.1, 0.3], "XY")


FRAME_ERRORS = {
    "no Vs30 column": ({"station": ["A"], "velocity": [300]}, {}, ValueError,
                       r"^vs30 is a DataFrame without a Vs30 column .*; its columns are 'station', 'velocity'$"),
    "PGA twice": ({"vs30": [300], "pga": [0.1]}, {"pga": 0.2}, ValueError,
                  r"^pga is given twice: as the argument and as the DataFrame's column 'pga'; give one$"),
    "no PGA anywhere": ({"vs30": [300], "x": [1]}, {}, TypeError, r"^pga is missing: give pga=, or a PGA column"),
    "Vs30 column twice": ({"vs30": [300], "VS30": [310]}, {"pga": 0.1}, ValueError,
                          r"^the DataFrame has more than one 'vs30' column: \['vs30', 'VS30'\]$"),
}


@pytest.mark.parametrize(("columns", "extra", "error", "message"), FRAME_ERRORS.values(), ids=FRAME_ERRORS.keys())
def test_a_dataframe_that_does_not_say_what_is_what_is_refused(columns, extra, error, message):
    with pytest.raises(error, match=message):
        siteamp.campbell_bozorgnia_2014(pd.DataFrame(columns), vs30_sim=760, **extra)


def test_series_pair_by_index_and_name_the_stations():
    vs30 = pd.Series([300.0, 450.0], index=["A", "B"])
    pga = pd.Series([0.1, 0.3], index=["A", "B"])
    _same(siteamp.campbell_bozorgnia_2014(vs30, 760, pga), [300, 450], 760, [0.1, 0.3], "AB")
    # A Series with a single scalar beside it, and an integer index.
    _same(siteamp.campbell_bozorgnia_2014(pd.Series([300, 450], index=[7, 9]), 760, 0.1), [300, 450], 760,
          [0.1, 0.1], [7, 9])


@pytest.mark.parametrize(
    ("pga_index", "message"),
    [(["B", "A"], r"\['A', 'B'\], pga: \['B', 'A'\]"), (["A", "C"], r"\['A', 'B'\], pga: \['A', 'C'\]"),
     ([0, 1], r"\['A', 'B'\], pga: \[0, 1\]")],
    ids=["same labels in another order", "another label", "a default index"],
)
def test_misaligned_series_are_refused_naming_both_indexes(pga_index, message):
    vs30 = pd.Series([300.0, 450.0], index=["A", "B"])
    pga = pd.Series([0.1, 0.3], index=pga_index)
    with pytest.raises(ValueError, match=r"^vs30 and pga are pandas objects with different indexes \(vs30: " + message):
        siteamp.campbell_bozorgnia_2014(vs30, 760, pga)


@pytest.mark.parametrize(
    "column",
    [np.array([[300.0], [450.0]]), [[300], [450]], "frame column"],
    ids=["array (n, 1)", "nested list (n, 1)", "df[['vs30']]"],
)
def test_n_by_1_columns_are_sites(column):
    if isinstance(column, str):
        column = pd.DataFrame({"vs30": [300.0, 450.0]})[["vs30"]]
    result = siteamp.campbell_bozorgnia_2014(column, 760, np.array([[0.1], [0.3]]))
    _same(result, [300, 450], 760, [0.1, 0.3], None if isinstance(column, (np.ndarray, list)) else [0, 1])


MISSING = {
    "masked array": (dict(vs30=np.ma.masked_array([300.0, 450.0, 500.0], mask=[0, 1, 1])),
                     r"^vs30 has 2 masked values, the first at index 1; drop or fill them first$"),
    "NaN in a float Series": (dict(pga=pd.Series([0.1, np.nan, 0.2], index=["A", "B", "C"])),
                              r"^pga has 1 missing \(NA\) value, the first at index 'B' \(position 1\)"),
    "pd.NA in an Int64 Series": (dict(vs30=pd.Series([300, None, 500], dtype="Int64")),
                                 r"^vs30 has 1 missing \(NA\) value, the first at index 1;"),
    "None in a DataFrame": (dict(vs30=pd.DataFrame({"vs30": [300, 450, 500], "pga": [0.1, None, 0.1]})),
                            r"^pga has 1 missing \(NA\) value, the first at index 1;"),
}


@pytest.mark.parametrize(("arguments", "message"), MISSING.values(), ids=MISSING.keys())
def test_masked_and_missing_values_are_refused_naming_argument_and_index(arguments, message):
    call = {"vs30": [300.0, 450.0, 500.0], "vs30_sim": 760.0, "pga": 0.1, **arguments}
    if isinstance(call["vs30"], pd.DataFrame):
        del call["pga"]
    with pytest.raises(ValueError, match=message):
        siteamp.campbell_bozorgnia_2014(**call)


def test_a_masked_array_without_masked_values_is_its_data():
    _same(siteamp.campbell_bozorgnia_2014(np.ma.masked_array([300.0, 450.0]), 760, 0.1), [300, 450], 760, [0.1, 0.1])


@pytest.mark.parametrize(
    ("arguments", "message"),
    [(dict(vs30=[300, 10**400]), r"^vs30 holds an integer of 1329 bits at index 1, too large for a float64$"),
     (dict(pga=10**400), r"^pga holds an integer of 1329 bits, too large for a float64$"),
     (dict(vs30_sim=[760, -(10**5000)]), r"^vs30_sim holds an integer of 16610 bits at index 1")],
    ids=["in a list", "a single value", "negative, beyond str()'s digit limit"],
)
def test_numbers_no_float64_holds_are_refused_naming_the_argument(arguments, message):
    call = {"vs30": [300, 450], "vs30_sim": 760, "pga": 0.1, **arguments}
    with pytest.raises(OverflowError, match=message):
        siteamp.campbell_bozorgnia_2014(**call)
    dask_module = pytest.importorskip("siteamp.dask", reason="Dask is not installed")
    with pytest.raises(OverflowError, match=message):
        dask_module.campbell_bozorgnia_2014(**call)


def test_data_arrays_name_stations_by_their_coordinate():
    xr = pytest.importorskip("xarray", reason="xarray is not installed")
    vs30 = xr.DataArray([300.0, 450.0], dims="station", coords={"station": ["A", "B"]})
    _same(siteamp.campbell_bozorgnia_2014(vs30, 760, 0.1), [300, 450], 760, [0.1, 0.1], "AB")
    with pytest.raises(ValueError, match=r"^pga has 1 NaN value, the first at index 'B' \(position 1\)"):
        siteamp.campbell_bozorgnia_2014(vs30, 760, vs30.copy(data=[0.1, np.nan]))


@pytest.mark.parametrize(
    "header",
    ["station,vs30,pga", "Station Name,Vs30 (m/s),PGA (g)", "lat,SITE,VS-30,pga [g],lon", "id,vs30_mps,PGA_G"],
)
def test_a_dataframe_is_read_as_the_command_reads_the_same_table(header, tmp_path):
    from siteamp.io.stations import read_station_file

    def cell(column, name, vs30, pga):
        lowered = column.lower()
        if "vs" in lowered:
            return vs30
        if "pga" in lowered:
            return pga
        return 1.5 if lowered in ("lat", "lon") else name

    rows = {"A": (300.0, 0.1), "B": (455.5, 0.25), "C": (1020.0, 0.4)}
    lines = [header] + [",".join(str(cell(column, name, *values)) for column in header.split(","))
                        for name, values in rows.items()]
    path = tmp_path / "stations.csv"
    path.write_text("\n".join(lines) + "\n")

    table = read_station_file(path)
    result = siteamp.campbell_bozorgnia_2014(pd.read_csv(path), vs30_sim=760)
    assert list(result.stations) == list(table.names)
    assert list(result.vs30) == list(table.vs30) and list(result.pga) == list(table.pga)


@pytest.mark.thread_unsafe(reason="puts half-made modules in sys.modules")
def test_a_library_another_thread_is_still_importing_breaks_no_call_that_does_not_use_it(monkeypatch):
    """While a thread runs `import pandas`, sys.modules holds pandas before its classes exist."""
    import sys
    import types

    for library in ("pandas", "xarray"):
        monkeypatch.setitem(sys.modules, library, types.ModuleType(library))  # no Series, DataFrame, DataArray yet
    expected = siteamp.campbell_bozorgnia_2014(np.array([300.0, 450.0]), 760.0, 0.1).factors
    for vs30 in ([300, 450], np.array([300.0, 450.0]), (300.0, 450.0)):
        assert bits(siteamp.campbell_bozorgnia_2014(vs30, 760, 0.1).factors).tobytes() == bits(expected).tobytes()


NAN = {
    "one of a list": (dict(vs30=[300.0, np.nan, 450.0]), r"^vs30 has 1 NaN value, the first at index 1; drop or fill"),
    "the single value for every site": (dict(vs30_sim=np.nan), r"^vs30_sim is NaN \(a single value for every site\)"),
    "a single site": (dict(vs30=[300.0], pga=[np.nan]), r"^pga has 1 NaN value, the first at index 0;"),
    "float32": (dict(pga=np.array([0.1, np.nan, np.nan], dtype=np.float32)), r"^pga has 2 NaN values, the first at index 1;"),
    "a DataArray's, by its label": (
        dict(pga="DataArray"), r"^pga has 1 NaN value, the first at index 'B' \(position 1\)"),
}


@pytest.mark.parametrize("model", ["cb14", "ba18"])
@pytest.mark.parametrize("check", ["off", "warn", "raise"])
@pytest.mark.parametrize(("arguments", "message"), NAN.values(), ids=NAN.keys())
def test_nan_is_refused_whatever_check_says(model, check, arguments, message):
    """The models' arithmetic gives some finite factors for NaN (239 of BA18's 301)."""
    call = {"vs30": [300.0, 450.0, 500.0], "vs30_sim": 760.0, "pga": 0.1, **arguments}
    if isinstance(call["pga"], str):
        xr = pytest.importorskip("xarray", reason="xarray is not installed")
        call["vs30"] = [300.0, 450.0]
        call["pga"] = xr.DataArray([0.1, np.nan], dims="station", coords={"station": ["A", "B"]})
    with pytest.raises(ValueError, match=message):
        siteamp.amplification(model, **call, check=check)


class _FailingArray:
    """An object whose own conversion to an array fails."""

    def __init__(self, kind, text):
        self.kind, self.text = kind, text

    def __array__(self, dtype=None, copy=None):
        raise self.kind(self.text)  # a new exception each time: notes go onto it


@pytest.mark.parametrize(
    ("error", "raised", "message"),
    [((RuntimeError, "the store is gone"), RuntimeError, r"^the store is gone\nwhile reading pga as an array$"),
     ((ValueError, "no numbers here"), TypeError, r"^pga cannot be read as numbers: no numbers here$")],
    ids=["its own error", "a ValueError"],
)
def test_an_argument_whose_conversion_fails_is_named(error, raised, message):
    with pytest.raises(raised, match=message):  # (the match reads the notes too)
        siteamp.campbell_bozorgnia_2014([300.0, 450.0], 760.0, _FailingArray(*error))
