"""Results as tables: pandas DataFrames labelled by station and period or frequency, xarray
DataArrays written to netCDF and Zarr and read back bit for bit, and station names kept through
interpolation, threads and Dask."""

import subprocess
import sys

import numpy as np
import pytest
from package_support import MODELS, bits

import siteamp

pd = pytest.importorskip("pandas", reason="pandas is not installed (pip install 'siteamp[pandas]')")


@pytest.fixture
def stations():
    """Three named stations, one of them soft, under strong shaking."""
    return pd.DataFrame({"station": ["SOFT", "MID", "ROCK"], "vs30": [200.0, 450.0, 1100.0], "pga": [0.4, 0.2, 0.1]})


def test_cb14_table_is_labelled_by_period_then_pga(stations):
    result = siteamp.campbell_bozorgnia_2014(stations, 760)
    table = result.to_pandas()
    assert list(table.index) == ["SOFT", "MID", "ROCK"] and table.index.name == "station"
    assert list(table.columns[:3]) == ["SA(10.0)", "SA(7.5)", "SA(5.0)"]
    assert list(table.columns[-3:]) == ["SA(0.02)", "SA(0.01)", "PGA"]
    assert bits(table.to_numpy()).tobytes() == bits(result.factors).tobytes()
    assert table.loc["SOFT", "PGA"] == result.pga_factors[0]


@pytest.mark.parametrize("model", MODELS)
def test_tables_without_names_are_numbered_and_ba18_is_labelled_by_frequency(model):
    result = siteamp.amplification(model, [300.0, 500.0], 760, 0.1)
    table = result.to_pandas()
    assert list(table.index) == [0, 1] and table.index.name == "station"
    if model == "ba18":
        assert table.columns.name == "frequency" and table.columns.dtype == np.float64
        assert bits(table.columns.to_numpy()).tobytes() == bits(result.frequencies).tobytes()


def test_interpolated_tables_keep_the_stations(stations):
    result = siteamp.campbell_bozorgnia_2014(stations, 760)
    bins = np.array([0.0, 0.37, 1.0, 10.0, 250.0])
    expected = result.interpolate(bins, outside="nan")
    table = result.to_pandas(bins, outside="nan")
    assert list(table.index) == ["SOFT", "MID", "ROCK"] and list(table.columns) == list(bins)
    assert bits(table.to_numpy()).tobytes() == bits(expected).tobytes()
    array = result.to_xarray(bins, outside="nan")
    assert list(array.station.values) == ["SOFT", "MID", "ROCK"] and "period" not in array.coords
    assert bits(array.values).tobytes() == bits(expected).tobytes()
    with pytest.raises(ValueError, match=r"^frequencies must be one-dimensional for a table"):
        result.to_pandas(np.ones((2, 2)))


def test_station_names_survive_threads(stations):
    many = pd.concat([stations] * 200, ignore_index=True)
    many["station"] = [f"S{k}" for k in range(len(many))]
    threaded = siteamp.campbell_bozorgnia_2014(many, 760, workers=4)
    assert list(threaded.stations) == list(many["station"])
    assert threaded.to_pandas().equals(siteamp.campbell_bozorgnia_2014(many, 760).to_pandas())


@pytest.mark.parametrize("model", MODELS)
def test_data_array_carries_inputs_units_and_model(model, stations):
    xr = pytest.importorskip("xarray", reason="xarray is not installed")
    result = siteamp.amplification(model, stations, 760)
    array = result.to_xarray()
    assert isinstance(array, xr.DataArray) and array.dims == ("station", "frequency")
    assert array.name == "amplification" and array.attrs["units"] == "1"
    assert array.attrs["model"] == model and array.attrs["convention"] == "module"
    assert array.frequency.attrs["units"] == "Hz" and array.vs30.attrs["units"] == "m s-1"
    assert bits(array.pga.values).tobytes() == bits(result.pga).tobytes()
    assert ("period" in array.coords) == (model == "cb14")
    if model == "cb14":
        assert array.sel(station="SOFT", frequency=1000.0).item() == result.pga_factors[0]
        assert array.period.values[-1] == 0.0 and array.period.attrs["units"] == "s"


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("store", ["netcdf", "netcdf3", "zarr"])
def test_data_array_is_written_and_read_back_bit_for_bit(model, store, stations, tmp_path):
    xr = pytest.importorskip("xarray", reason="xarray is not installed")
    result = siteamp.amplification(model, stations, 760)
    array = result.to_xarray()
    if store == "netcdf":
        pytest.importorskip("h5netcdf", reason="h5netcdf is not installed")
        path = tmp_path / "factors.nc"
        array.to_netcdf(path, engine="h5netcdf")
        read = xr.open_dataarray(path, engine="h5netcdf")
    elif store == "netcdf3":
        pytest.importorskip("scipy", reason="SciPy is not installed")
        path = tmp_path / "factors.nc"
        array.to_netcdf(path, engine="scipy")
        read = xr.open_dataarray(path, engine="scipy")
    else:
        pytest.importorskip("zarr", reason="zarr is not installed")
        path = tmp_path / "factors.zarr"
        array.to_zarr(path)
        read = xr.open_dataarray(path, engine="zarr")
    with read:
        assert bits(read.values).tobytes() == bits(result.factors).tobytes()
        assert list(read.station.values) == ["SOFT", "MID", "ROCK"]
        assert read.attrs == array.attrs and read.pga.attrs == array.pga.attrs
        assert bits(read.frequency.values).tobytes() == bits(result.frequencies).tobytes()


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize(("library", "method"), [("pandas", "to_pandas"), ("xarray", "to_xarray")])
def test_tables_name_the_missing_library(library, method):
    code = (
        f"import sys; sys.modules[{library!r}] = None\n"
        "import siteamp\n"
        "result = siteamp.campbell_bozorgnia_2014(300, 760, 0.1)\n"
        f"try:\n    result.{method}()\nexcept ImportError as error:\n    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert f"this needs {library}, which cannot be imported" in done.stdout
    assert f"pip install 'siteamp[{library}]'" in done.stdout


@pytest.mark.parametrize("model", MODELS)
def test_dask_functions_keep_the_stations_of_data_arrays(model):
    xr = pytest.importorskip("xarray", reason="xarray is not installed")
    da = pytest.importorskip("dask.array", reason="Dask is not installed")
    import siteamp.dask

    names = [f"S{k}" for k in range(10)]
    vs30 = xr.DataArray(da.from_array(np.linspace(200.0, 1400.0, 10), chunks=4), dims="station",
                        coords={"station": names})
    lazy = siteamp.dask.amplification(model, vs30, 760, 0.2)
    assert isinstance(lazy, xr.DataArray) and lazy.chunks == ((4, 4, 2), (lazy.sizes["frequency"],))
    assert list(lazy.station.values) == names and lazy.attrs["model"] == model
    in_memory = siteamp.amplification(model, vs30.compute(), 760, 0.2).to_xarray()
    assert list(in_memory.station.values) == names
    computed = lazy.compute(scheduler="threads")
    assert bits(computed.values).tobytes() == bits(in_memory.values).tobytes()
    assert computed.frequency.equals(in_memory.frequency)
    assert ("period" in lazy.coords) == (model == "cb14")
