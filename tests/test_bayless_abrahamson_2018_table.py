"""The BA18 coefficient table: the data file, the generated C++ table, the
generator's refusals, and the frequency axis the module hands out."""

from __future__ import annotations

import csv
import math
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from siteamp import _utils
from support import native_programs

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "data" / "ba18_site_coefficients.csv"
GENERATOR = ROOT / "tools" / "generate_tables.py"
COLUMNS = ("frequency", "c_lin", "f3", "f4", "f5")
QUIET_NAN = 0x7FF8000000000000


def double_bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def read_data_file(path: Path = DATA) -> dict[str, list[float]]:
    with path.open(newline="") as handle:
        rows = list(csv.reader(handle))
    assert tuple(rows[0]) == COLUMNS
    return {name: [float(row[i]) for row in rows[1:]] for i, name in enumerate(COLUMNS)}


@pytest.fixture(scope="module")
def data() -> dict[str, list[float]]:
    return read_data_file()


# ---------------------------------------------------------------------------
# The data file: the rows and regimes the model relies on.


def test_data_file_has_301_rows_of_five_columns(data):
    assert all(len(column) == 301 for column in data.values())


TELLING_ROWS = [
    # row, frequency, c_lin, f3, f4, f5
    (0, 0.1, -0.743231724355658, 1.0, -0.0001, -0.02),
    (40, 0.2511886, -0.995534660535561, 1.0, -0.0001, -0.02),
    (41, 0.25703954, -1.00159256523449, 1.0, -0.0001000082157, -0.02),
    (56, 0.3630781, -1.08471640107818, 1.0, -0.000413627069605, -0.02),
    (57, 0.37153521, -1.08957748729428, 1.0, -0.000485175378636, -0.019999999840182),
    (60, 0.39810714, -1.10344717793688, 1.0, -0.000759950648419, -0.019999941181157),
    (61, 0.4073803, -1.10780488890817, 0.999998882421677, -0.000871896068829, -0.019999834722203),
    (81, 0.6456543, -1.15274866990319, 0.957549143000436, -0.006328207987205, -0.019674395516987),
    (100, 1.0, -1.11837939643176, 0.752487118225351, -0.023957696293207, -0.017869964413333),
    (146, 2.884031, -0.760782226564136, 0.200003375054025, -0.242930016307596, -0.007052430202559),
    (147, 2.951209, -0.749662749301971, 0.2, -0.251511437358201, -0.006869709562283),
    (170, 5.011872, -0.484947178274669, 0.2, -0.491916040743114, -0.004150478627776),
    (205, 11.220183, -0.00653896410321, 0.2, -0.922741589721515, -0.001199615851207),
    (206, 11.481534, 0.008673572948807, 0.2, -0.930275507390603, -0.001136840659696),
    (231, 20.41738, 0.392305152462936, 0.2, -0.999999934220686, -0.000245781718958),
    (232, 20.89296, 0.407834341645654, 0.2, -1.0, -0.000231733202771),
    (238, 23.988321, 0.501182975301589, 0.2, -1.0, -0.000164067874525),
    (239, 24.54708, math.nan, 0.2, -1.0, -0.000155346152676),
    (277, 58.884361, math.nan, 0.2, -1.0, -0.000100000000878),
    (278, 60.255954, math.nan, 0.2, -1.0, -0.0001),
    (284, 69.183082, math.nan, 0.2, -0.999999999999999, -0.0001),
    (300, 100.0, math.nan, 0.2, -1.0, -0.0001),
]


@pytest.mark.parametrize("row, values", [(r[0], r[1:]) for r in TELLING_ROWS],
                         ids=[f"row{r[0]}" for r in TELLING_ROWS])
def test_telling_rows(data, row, values):
    got = [data[name][row] for name in COLUMNS]
    for name, want, have in zip(COLUMNS, values, got):
        if math.isnan(want):
            assert math.isnan(have), name
        else:
            assert double_bits(have) == double_bits(want), (name, have, want)


def strictly(values, op):
    return all(op(b, a) for a, b in zip(values, values[1:]))


def test_regimes(data):
    c_lin, f3, f4, f5 = data["c_lin"], data["f3"], data["f4"], data["f5"]
    gt, lt = (lambda b, a: b > a), (lambda b, a: b < a)

    assert strictly(data["frequency"], gt)
    assert [data["frequency"][r] for r in (0, 100, 200, 300)] == [0.1, 1.0, 10.0, 100.0]
    for r, f in enumerate(data["frequency"]):
        assert abs(f / (0.1 * 10 ** (r / 100)) - 1) < 4.7e-7, r

    assert strictly(c_lin[0:82], lt) and strictly(c_lin[81:239], gt)
    assert min(c_lin[:239]) == c_lin[81] == -1.15274866990319
    assert all(c < 0 for c in c_lin[:206]) and all(c > 0 for c in c_lin[206:239])
    assert all(math.isnan(c) for c in c_lin[239:]) and len(c_lin[239:]) == 62
    assert data["frequency"][238] < 24.0 < data["frequency"][239]

    assert set(f3[0:61]) == {1.0} and strictly(f3[60:148], lt) and set(f3[147:]) == {0.2}
    assert set(f4[0:41]) == {-0.0001} and strictly(f4[40:233], lt)
    odd = {r for r in range(232, 301) if f4[r] != -1.0}
    assert odd == {284, 287, 298} and {f4[r] for r in odd} == {-0.999999999999999}
    assert set(f5[0:57]) == {-0.02} and strictly(f5[56:279], gt) and set(f5[278:]) == {-0.0001}


# ---------------------------------------------------------------------------
# The generated table, compiled: every one of its 1,505 values against the
# data file, bit for bit, and the matrix's size limits.

@pytest.fixture(scope="module")
def harness_output() -> list[str]:
    """What tests/native/ba18_table_harness.cpp prints."""
    program = native_programs("ba18_table_harness")["ba18_table_harness"]
    return subprocess.run([program], check=True, capture_output=True, text=True).stdout.splitlines()


def test_compiled_table_is_the_data_file_bit_for_bit(harness_output, data):
    rows = [line.split()[1:] for line in harness_output if line.startswith("row ")]
    assert len(rows) == 301
    compared = 0
    for r, row in enumerate(rows):
        for name, text in zip(COLUMNS, row):
            got, value = int(text, 16), data[name][r]
            if math.isnan(value):
                assert got == QUIET_NAN, (r, name, hex(got))
            else:
                assert got == double_bits(value), (r, name, hex(got), value)
            compared += 1
    assert compared == 1505
    assert "axis 1" in harness_output


def test_matrix_size_limits(harness_output):
    shape = "fault: BA18 matrix shape too large: the product of non-zero axis lengths overflows the signed size type"
    largest = 2**63 - 1
    assert f"size {largest // 301 + 1}: {shape}" in harness_output
    assert f"size {2**64 - 1}: {shape}" in harness_output
    assert f"size {largest // 2408 + 1}: fault: capacity overflow" in harness_output
    # Just inside the signed range: refused by the allocator, never attempted.
    assert f"size {largest // 2408}: bad_alloc" in harness_output
    assert "short row: fault: a BA18 row must have 301 elements, not 300" in harness_output


# ---------------------------------------------------------------------------
# The generator: a faithful copy of a good file, a loud refusal of a bad one.


def run_generator(source: Path, target: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, GENERATOR, "ba18", source, target], capture_output=True, text=True)


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_generator_is_deterministic_and_exact(tmp_path):
    first, second = tmp_path / "a" / "table.cpp", tmp_path / "b" / "table.cpp"
    assert run_generator(DATA, first).returncode == 0
    assert run_generator(DATA, second).returncode == 0
    text = first.read_text()
    assert text == second.read_text()
    assert not list(tmp_path.rglob("*.partial"))
    # Each value is the exact hexadecimal literal of the data file's double.
    literals = [line.split(",")[0].strip() for line in text.splitlines()
                if line.startswith("        ") and "//" in line]
    assert len(literals) == 1505
    values = [v for name in COLUMNS for v in read_data_file()[name]]
    for literal, value in zip(literals, values):
        if math.isnan(value):
            assert literal == "quiet_nan"
        else:
            assert double_bits(float.fromhex(literal)) == double_bits(value)
    assert "std::bit_cast<double>(std::uint64_t{0x7ff8000000000000})" in text


def _lines() -> list[str]:
    return DATA.read_text().splitlines()


def _replace(row: int, column: str, text: str) -> list[str]:
    lines = _lines()
    fields = lines[row + 1].split(",")
    fields[COLUMNS.index(column)] = text
    lines[row + 1] = ",".join(fields)
    return lines


def _swap(a: int, b: int) -> list[str]:
    lines = _lines()
    lines[a + 1], lines[b + 1] = lines[b + 1], lines[a + 1]
    return lines


MALFORMED = {
    "wrong header": (["frequency,c8,f3,f4,f5"] + _lines()[1:], ":1: the header"),
    "header reordered": (["frequency,c_lin,f4,f3,f5"] + _lines()[1:], ":1: the header"),
    "300 rows": (_lines()[:-1], "300 data rows, expected 301"),
    "302 rows": (_lines() + [_lines()[-1]], "302 data rows, expected 301"),
    "empty": ([], "empty"),
    "blank line": (_lines()[:100] + [""] + _lines()[101:], ":101: 1 fields"),
    "descending frequency": (_swap(10, 11), ":13: frequency"),
    "repeated frequency": (_replace(11, "frequency", _lines()[11].split(",")[0]), ":13: frequency"),
    "missing field": (_lines()[:5] + [_lines()[5].rsplit(",", 1)[0]] + _lines()[6:], ":6: 4 fields"),
    "extra field": (_lines()[:5] + [_lines()[5] + ",1"] + _lines()[6:], ":6: 6 fields"),
    "not a number": (_replace(3, "f4", "x"), "f4 is 'x'"),
    "spaces": (_replace(3, "f4", " -0.0001"), "not a decimal number"),
    "infinity": (_replace(3, "f5", "inf"), "not a decimal number"),
    "overflow": (_replace(3, "f5", "1e400"), "not a finite double"),
    "nan outside c_lin": (_replace(3, "f3", "nan"), "f3 is nan"),
    "nan in a linear row": (_replace(238, "c_lin", "nan"), "c_lin is nan in row 238"),
    "value above 24 Hz": (_replace(239, "c_lin", "0.5"), "c_lin is 0.5 in row 239"),
    "zero f3": (_replace(5, "f3", "0.0"), "f3 is zero"),
    # The model's code states these two coefficients as constants of its own.
    "another PGA-conversion c_lin": (_replace(170, "c_lin", "-0.48494717827467"),
                                     ":172: c_lin is -0.48494717827467 in row 170, but the model takes it to be "
                                     "-0.484947178274669"),
    "another extrapolation c_lin": (_replace(238, "c_lin", "0.5011829753015891"),
                                    ":240: c_lin is 0.5011829753015891 in row 238"),
}


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("lines, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_generator_refuses_a_malformed_file(tmp_path, lines, message):
    source = tmp_path / "bad.csv"
    source.write_text("\n".join(lines) + ("\n" if lines else ""))
    target = tmp_path / "out" / "table.cpp"
    result = run_generator(source, target)
    assert result.returncode == 1
    assert message in result.stderr
    assert str(source) in result.stderr
    assert not target.exists() and not list(tmp_path.rglob("*.partial"))


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_generator_refuses_a_missing_file(tmp_path):
    result = run_generator(tmp_path / "absent.csv", tmp_path / "table.cpp")
    assert result.returncode == 1 and "cannot read" in result.stderr
    assert not (tmp_path / "table.cpp").exists()


# ---------------------------------------------------------------------------
# The frequency axis as Python sees it.


def test_frequencies_are_the_table_column(data):
    axis = _utils._bayless_abrahamson_2018_frequencies()
    assert isinstance(axis, np.ndarray) and axis.dtype == np.float64 and axis.shape == (301,)
    assert [double_bits(x) for x in axis.tolist()] == [double_bits(x) for x in data["frequency"]]
    assert np.all(np.diff(axis) > 0)
    picks = {0: 0.1, 100: 1.0, 200: 10.0, 300: 100.0, 170: 5.011872, 238: 23.988321, 239: 24.54708}
    assert {r: axis[r] for r in picks} == picks
