"""The command's outputs by extension: each format holds the factors bit for bit, with the stations,
their inputs and their extra columns; a format that cannot be written is refused before anything is read."""

import gzip
import io
import os
import sys

import numpy as np
import pytest
from package_support import MODELS, bits

import siteamp
from siteamp.commands import factors as cli

# The example's stations with --pga 0.1 (two give their own).
EXAMPLE_PGA = [0.1, 0.25, 0.1, 0.1, 0.15, 0.1, 0.1, 0.1, 0.1, 0.1]
EXAMPLE_VS30 = [180.0, 240.0, 300.0, 360.0, 450.0, 560.0, 760.0, 900.0, 1200.0, 1500.0]


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.run([str(arg) for arg in argv], out, err)
    return code, out.getvalue(), err.getvalue()


def _parquet(path):
    pq = pytest.importorskip("pyarrow.parquet")
    table = pq.read_table(path)
    names = table.column_names
    first = names.index("pga") + 1
    factors = np.column_stack([table.column(name).to_numpy() for name in names[first:]])
    return {
        "station": table.column("station").to_pylist(), "factors": factors, "labels": names[first:],
        "latitude": table.column("latitude").to_numpy() if "latitude" in names else None,
        "vs30": table.column("vs30").to_numpy(),
        "model": table.schema.metadata[b"siteamp.model"].decode(),
    }


def _xarray(path, engine):
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(path, engine=engine) as dataset:
        dataset = dataset.load()
    return {
        "station": dataset["station"].values.tolist(), "factors": dataset["amplification"].values,
        "frequency": dataset["frequency"].values, "latitude": dataset["latitude"].values,
        "vs30": dataset["vs30"].values, "model": dataset.attrs["model"],
        "units": dataset["vs30"].attrs["units"],
    }


def _npz(path):
    with np.load(path, allow_pickle=False) as saved:
        return {name: saved[name] for name in saved.files} | {"model": str(saved["model"]),
                                                               "station": saved["station"].tolist()}


READERS = {
    "parquet": ("out.parquet", _parquet),
    "netcdf": ("out.nc", lambda path: _xarray(path, pytest.importorskip("h5netcdf") and "h5netcdf")),
    "zarr": ("out.zarr", lambda path: (pytest.importorskip("zarr"), _xarray(path, "zarr"))[1]),
    "npz": ("out.npz", _npz),
}


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("form", READERS)
def test_each_format_holds_the_factors_stations_and_extra_columns(tmp_path, examples, form, model):
    name, read = READERS[form]
    code, out, err = run(examples / "stations.csv", "-m", model, "--vs30-sim", 760, "--pga", 0.1,
                         "-o", tmp_path / name, "--workers", 2)
    if code == 1 and "pip install" in err:
        pytest.skip(err)
    assert (code, out) == (0, ""), err
    saved = read(tmp_path / name)
    expected = siteamp.amplification(model, EXAMPLE_VS30, 760, EXAMPLE_PGA)
    assert bits(saved["factors"]).tobytes() == bits(expected.factors).tobytes()
    assert saved["station"][:3] == ["BAY01", "BAY02", "VAL03"] and saved["model"] == model
    assert saved["vs30"].tolist() == EXAMPLE_VS30
    assert saved["latitude"][0] == 37.8044  # an extra column of the table, as numbers
    assert [entry for entry in os.listdir(tmp_path)] == [name]


def test_csv_gz_is_the_csv_compressed(tmp_path, examples):
    common = [examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-q", "--workers", 3]
    code, text, _ = run(*common)
    assert run(*common, "-o", tmp_path / "f.csv.gz")[0] == 0
    assert gzip.decompress((tmp_path / "f.csv.gz").read_bytes()).decode() == text


@pytest.fixture(scope="module")
def long_table(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "long.csv"
    path.write_text("station,vs30,lon,pga\n" + "".join(
        f"S{k},{150 + (k * 37) % 1400},{-120 + k / 1000},{'0.3' if k % 3 == 0 else ''}\n" for k in range(3000)))
    return path


@pytest.mark.parametrize(("form", "name"), [("csv.gz", "f.csv.gz"), ("parquet", "f.parquet")])
def test_streamed_formats_are_the_in_memory_ones(tmp_path, long_table, form, name):
    if form == "parquet":
        pytest.importorskip("pyarrow")
    common = [long_table, "-m", "ba18", "--vs30-sim", 500, "--pga", 0.1, "-q"]
    assert run(*common, "-o", tmp_path / f"whole.{name}")[0] == 0
    assert run(*common, "-o", tmp_path / name, "--chunk-size", 700, "--workers", 3)[0] == 0
    if form == "csv.gz":
        assert gzip.decompress((tmp_path / name).read_bytes()) == gzip.decompress(
            (tmp_path / f"whole.{name}").read_bytes())
    else:
        streamed, whole = _parquet(tmp_path / name), _parquet(tmp_path / f"whole.{name}")
        assert streamed["station"] == whole["station"] and len(streamed["station"]) == 3000
        assert bits(streamed["factors"]).tobytes() == bits(whole["factors"]).tobytes()


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["-o", "{tmp}/f.xlsx"], "argument -o/--output: cannot tell the format of '{tmp}/f.xlsx' from its extension; "
                                 "use one of .csv, .csv.gz, .npy, .npz, .parquet, .pq, .nc, .nc4, .zarr (or --format)"),
        (["-o", "{tmp}/f.txt"], "cannot tell the format of '{tmp}/f.txt'"),
        (["-o", "{tmp}/f.csv", "--plot", "{tmp}/p.xyz"],
         "argument --plot: cannot tell the format of '{tmp}/p.xyz' from its extension; matplotlib writes "),
        (["--model", "nga"], "argument -m/--model: invalid choice: 'nga'"),
    ],
)
def test_unknown_formats_are_usage_errors_before_anything_is_read(tmp_path, capsys, argv, message):
    """The table does not even exist: the refusal comes first."""
    argv = [arg.format(tmp=tmp_path) for arg in argv]
    assert cli.run([str(tmp_path / "none.csv"), "--vs30-sim", "760", *argv], io.StringIO(), io.StringIO()) == 2
    assert message.format(tmp=tmp_path) in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


@pytest.mark.thread_unsafe(reason="hides modules in sys.modules")
@pytest.mark.parametrize(
    ("name", "hidden", "advice"),
    [("f.parquet", ["pyarrow"], "pip install 'siteamp[parquet]'"),
     ("f.nc", ["h5netcdf", "netCDF4"], "pip install 'siteamp[netcdf]'"),
     ("f.zarr", ["zarr"], "pip install 'siteamp[zarr]'")],
)
def test_a_format_without_its_library_says_what_to_install(tmp_path, monkeypatch, name, hidden, advice):
    for module in hidden:
        monkeypatch.setitem(sys.modules, module, None)
    code, out, err = run(tmp_path / "none.csv", "--vs30-sim", 760, "-o", tmp_path / name)
    assert (code, out) == (1, "")
    assert err.startswith("siteamp: error: --output: writing ") and err.endswith(f"install it with: {advice}\n")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("extension", ["png", "pdf", "svg"])
def test_plots_are_written_in_the_format_of_their_extension(tmp_path, examples, extension):
    pytest.importorskip("matplotlib")
    plot = tmp_path / f"p.{extension}"
    code, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.npy",
                       "--plot", plot)
    assert code == 0, err
    start = plot.read_bytes()[:16]
    assert {"png": start.startswith(b"\x89PNG"), "pdf": start.startswith(b"%PDF"),
            "svg": b"<?xml" in start or b"<svg" in start}[extension]


def test_a_zarr_target_that_is_another_folder_is_not_replaced(tmp_path, examples):
    pytest.importorskip("zarr")
    (tmp_path / "keep.zarr").mkdir()
    (tmp_path / "keep.zarr" / "precious.txt").write_text("mine\n")
    code, _, err = run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "keep.zarr")
    assert code == 1 and "it is a folder, but not a Zarr store; refusing to replace it" in err
    assert (tmp_path / "keep.zarr" / "precious.txt").read_text() == "mine\n"
    (tmp_path / "old.zarr").mkdir()
    (tmp_path / "old.zarr" / "zarr.json").write_text("{}")
    assert run(examples / "stations.csv", "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "old.zarr", "-q")[0] == 0
    assert _xarray(tmp_path / "old.zarr", "zarr")["station"][0] == "BAY01"
    assert sorted(os.listdir(tmp_path)) == ["keep.zarr", "old.zarr"]


def test_a_streamed_parquet_column_of_numbers_stops_at_text(tmp_path):
    """The first chunk makes an extra column numbers; text in it later is named by its line, and the
    target is left alone."""
    pytest.importorskip("pyarrow")
    table = tmp_path / "st.csv"
    table.write_text("station,vs30,elev\n" + "".join(f"S{k},300,{k}\n" for k in range(20)) + "X,300,high\n")
    code, _, err = run(table, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.parquet", "--chunk-size", 8)
    assert code == 1
    assert err.startswith(f"siteamp: error: {table}, line 22: column 'elev' of station 'X' is 'high', not a number")
    assert os.listdir(tmp_path) == ["st.csv"]
    assert run(table, "--vs30-sim", 760, "--pga", 0.1, "-o", tmp_path / "f.parquet", "-q")[0] == 0  # one chunk: text
    assert _parquet(tmp_path / "f.parquet")["station"][-1] == "X"
