"""The response-spectral models' coefficient tables: generated from data/ by
the one generator, bit for bit, and refused loudly when malformed; and the
columns `siteamp._models` gives for them."""
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from siteamp import _models, _utils

ROOT = Path(__file__).resolve().parents[1]
GENERATOR = ROOT / "tools" / "generate_tables.py"
CB14_DATA = ROOT / "data" / "cb14_site_coefficients.csv"


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def test_cb14_columns_are_the_data_file_and_utils_axis():
    rows = [line.split(",") for line in CB14_DATA.read_text().splitlines() if not line.startswith("#")][1:]
    periods = [float(row[0]) for row in rows[:-1]]
    assert rows[-1][0] == "pga"
    assert _models.periods("cb14") == (*periods, 0.0)
    assert (bits(_models.frequencies("cb14")) == bits(_utils._campbell_bozorgnia_2014_frequencies())).all()
    assert (bits(_models.frequencies("cb14")[:-1]) == bits([1.0 / p for p in periods])).all()


def test_cb14_through_models_is_utils_bit_for_bit():
    v = np.array([-np.inf, 0.0, 100.0, 399.9, 400.0, 865.0, 1100.0, 3000.0, np.inf, np.nan])
    u = np.full(v.size, 760.0)
    p = np.linspace(0.0, 1.5, v.size)
    out = np.empty((v.size, 22))
    _models.fill("cb14", out, v, u, p, (), "california")
    assert (bits(out) == bits(_utils._campbell_bozorgnia_2014(v, u, p))).all()


CALLS = {
    "unknown model": (lambda out, a: _models.fill("nope", out, a, a, a, (), "california"), ValueError, "unknown model"),
    "model not text": (lambda out, a: _models.periods(3), TypeError, "model must be a str"),
    "region": (lambda out, a: _models.fill("cb14", out, a, a, a, (), "mars"), ValueError, "region must be"),
    "inputs not a tuple": (lambda out, a: _models.fill("cb14", out, a, a, a, [a], "japan"), TypeError, "tuple of 0"),
    "short vs30_sim": (lambda out, a: _models.fill("cb14", out, a, a[:1], a, (), "japan"), ValueError, "vs30_sim must"),
    "int pga": (lambda out, a: _models.fill("cb14", out, a, a, a.astype(int), (), "japan"), TypeError, "pga must"),
    "out too narrow": (lambda out, a: _models.fill("cb14", out[:, :3].copy(), a, a, a, (), "japan"), ValueError,
                       r"out must be a float64 array of shape \(sites, 22\)"),
    "out read-only": (lambda out, a: _models.fill("cb14", np.frombuffer(bytes(352)).reshape(2, 22), a, a, a, (),
                                                  "japan"), TypeError, "out must be a C-contiguous, writable"),
    "arguments": (lambda out, a: _models.fill("cb14", out), TypeError, "7 arguments"),
}


@pytest.mark.parametrize("call, error, message", CALLS.values(), ids=CALLS.keys())
def test_models_refuses_bad_calls(call, error, message):
    out = np.full((2, 22), 7.0)
    with pytest.raises(error, match=message):
        call(out, np.array([300.0, 400.0]))
    assert (out == 7.0).all()


def run(model, source, target):
    return subprocess.run([sys.executable, GENERATOR, model, source, target], capture_output=True, text=True)


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_generated_cb14_header_is_exact(tmp_path):
    target = tmp_path / "table.hpp"
    assert run("cb14", CB14_DATA, target).returncode == 0
    text = target.read_text()
    assert "Campbell and Bozorgnia (2014)" in text  # the file's source, carried into the header
    literals = {}
    name = None
    for line in text.splitlines():
        if "std::array<double, rows>" in line:
            name = line.split()[4]
            literals[name] = []
        elif name and line.startswith("    0x") or line.startswith("    -0x"):
            literals[name].append(float.fromhex(line.split(",")[0]))
    assert (bits(literals["CB14_FREQUENCIES"]) == bits(_utils._campbell_bozorgnia_2014_frequencies())).all()
    assert literals["CB14_K1"][-1] == 865.0 and literals["CB14_C11"][0] == -0.576


def _cb14_lines():
    return CB14_DATA.read_text().splitlines()


def _edit(line, text):
    lines = _cb14_lines()
    lines[line - 1] = text
    return lines


MALFORMED = {
    "no source": ([line for line in _cb14_lines() if not line.startswith("#")], ":1: the file does not state"),
    "wrong header": (_edit(4, "period,c11,k2,k1"), ":4: the header"),
    "ascending periods": (_edit(6, "12.0,-0.664,400,0"), ":6: period 12.0 does not descend"),
    "no pga row": (_edit(26, "0.005,1.09,865,-1.186"), ":26: the last row is '0.005'"),
    "fractional k1": (_edit(5, "10.0,-0.576,400.5,0"), ":5: k1 is '400.5'"),
    "not a number": (_edit(5, "10.0,x,400,0"), "c11 is 'x'"),
    "missing row": (_cb14_lines()[:-1], "21 data rows, expected 22"),
}


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("lines, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_generator_refuses_a_malformed_spectral_table(tmp_path, lines, message):
    source = tmp_path / "bad.csv"
    source.write_text("\n".join(lines) + "\n")
    target = tmp_path / "out" / "table.hpp"
    result = run("cb14", source, target)
    assert result.returncode == 1
    assert message in result.stderr and str(source) in result.stderr
    assert not target.exists() and not list(tmp_path.rglob("*.partial"))


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_generator_names_its_tables(tmp_path):
    result = run("nope", CB14_DATA, tmp_path / "t.hpp")
    assert result.returncode == 2 and "ba18|cb14" in result.stderr


NGA_EAST_DATA = CB14_DATA.parent / "nga_east_site_coefficients.csv"


def _nga_east_edit(label, column, value):
    """NGA-East's data file with one value of the row `label` replaced."""
    lines = NGA_EAST_DATA.read_text().splitlines()
    header = next(line for line in lines if not line.startswith("#")).split(",")
    for k, line in enumerate(lines):
        fields = line.split(",")
        if fields[0] == label:
            fields[header.index(column)] = value
            lines[k] = ",".join(fields)
    return lines


NGA_EAST_MALFORMED = {
    "pga row not the 0.01 s row": (_nga_east_edit("pga", "f3", "0.089417"), "f3 of the pga row differs"),
    "v2 above 2000": (_nga_east_edit("0.1", "v2", "2100.0"), "at 0.1 s, v1 < v2 < 2000 m/s does not hold"),
    "f3 of zero": (_nga_east_edit("1.5", "f3", "0.0"), "at 1.5 s, f3 is 0.0"),
}


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("lines, message", NGA_EAST_MALFORMED.values(), ids=NGA_EAST_MALFORMED.keys())
def test_generator_refuses_an_nga_east_table_the_model_cannot_take(tmp_path, lines, message):
    source = tmp_path / "bad.csv"
    source.write_text("\n".join(lines) + "\n")
    target = tmp_path / "table.hpp"
    result = run("nga_east", source, target)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert not target.exists()
