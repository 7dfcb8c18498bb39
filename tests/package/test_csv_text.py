"""The command's CSV text: every number exactly as repr() writes it, and the rows around them."""

import csv
import io

import numpy as np
import pytest

from siteamp import _text
from siteamp.io import csv_text as _csv_text
from siteamp.factors.models import MODELS


def _doubles():
    """Random bit patterns (every exponent and sign, subnormals, NaN payloads), every power of two and
    its neighbours (where the rounding interval is lopsided), the edges of repr's plain notation, and
    numbers like the factors."""
    rng = np.random.default_rng(20)
    patterns = rng.integers(0, 2**64, 300_000, dtype=np.uint64, endpoint=False).view(np.float64)
    powers = np.ldexp(1.0, np.arange(-1074, 1024))
    neighbours = np.concatenate([np.nextafter(powers, 0), np.nextafter(powers, np.inf), -powers])
    edges = [10.0**k * m for k in range(-8, 20) for m in (1.0, 9.999999999999999, 1.0000000000000002, 5.0)]
    special = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 1e-323, 2.225073858507201e-308, 1.7976931348623157e308,
               2.0**53, 2.0**53 + 2, 2.0**54, 9007199254740993.0, 0.1, 0.3, 2 / 3, 100.0, 1e22, 1e23]
    factors = rng.uniform(0.2, 4.0, 200_000)
    return np.concatenate([patterns, powers, neighbours, np.array(edges), np.array(special), factors])


def test_numbers_are_written_as_repr_writes_them():
    values = _doubles()
    text = _text.csv_rows([b"x"] * values.size, values).decode("ascii")
    expected = "".join(f"x,{value!r}\n" for value in values.tolist())
    if text != expected:  # name the first difference, not a megabyte of diff
        written = text.splitlines()
        wrong = next(k for k, line in enumerate(expected.splitlines()) if written[k] != line)
        pytest.fail(f"{values[wrong]!r} (bits {values[wrong:wrong + 1].view(np.uint64)[0]:#018x}) "
                    f"written as {written[wrong]!r}")


def test_rows_join_prefixes_and_columns_in_order():
    vs30 = np.array([300.0, 1500.0])
    factors = np.array([[1.5, 2.0, 1e-7], [np.nan, -0.0, 1e16]])
    text = _text.csv_rows([b"A,1", b'"B, c"'], vs30, np.array([760.0, 760.0]), factors)
    assert text == b'A,1,300.0,760.0,1.5,2.0,1e-07\n"B, c",1500.0,760.0,nan,-0.0,1e+16\n'
    assert _text.csv_rows([]) == b"" and _text.csv_rows([b"only"]) == b"only\n"


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (([b"a"], np.array([1], dtype=np.int64)), TypeError, "column 1 must hold float64 numbers"),
        (([b"a"], np.zeros(1, dtype=np.float32)), TypeError, "column 1 must hold float64 numbers"),
        (([b"a", b"b"], np.zeros(2), np.zeros(3)), ValueError, "column 2 has 3 rows, the prefixes 2"),
        (([b"a"], np.zeros((1, 2, 2))), ValueError, "column 1 must be one- or two-dimensional"),
        (([b"a"], np.zeros((4, 2))[::2]), ValueError, "contiguous"),
        ((["a"], np.zeros(1)), TypeError, "prefix 0 must be bytes, not str"),
        ((None,), TypeError, "not iterable"),
        ((), TypeError, "needs the prefixes"),
    ],
)
def test_what_cannot_be_written_is_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        _text.csv_rows(*arguments)


@pytest.mark.parametrize("model", MODELS)
def test_names_and_extra_cells_are_quoted_as_a_csv_writer_quotes_them(model):
    """The fast path for plain names must agree with the csv module on every kind of name."""
    import siteamp

    names = ["A", "Main St, north", 'B "2"', "two\nlines", " lead", "trail ", "ü-σ", "#x", "a;b", "NET.STA-01"]
    extras = [(f"{k}.5", "" if k % 2 else "x,y") for k in range(len(names))]
    result = siteamp.amplification(model, np.linspace(200, 1200, len(names)), 760, 0.2)
    text = io.StringIO(newline="")
    rows = [[name, *cells, *map(repr, inputs), *map(repr, factors)] for name, cells, inputs, factors in zip(
        names, extras, np.column_stack([result.vs30, result.vs30_sim, result.pga]).tolist(), result.factors.tolist())]
    csv.writer(text, lineterminator="\n").writerows(rows)
    assert _csv_text.rows(names, extras, result).decode("utf-8") == text.getvalue()
    header = _csv_text.header(result.model, ["lon", "la,t"]).decode()
    assert header.startswith('station,lon,"la,t",vs30,vs30_sim,pga,0.1,')
