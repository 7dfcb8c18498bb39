"""The friendly API: conversion and broadcasting against direct `_utils` calls, the result object, errors."""

import array
import importlib.metadata
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from package_support import DIRECT, MODELS, bits, needs_ba18

import siteamp
from siteamp import _utils

FUNCTIONS = {"cb14": siteamp.campbell_bozorgnia_2014, "ba18": siteamp.bayless_abrahamson_2018}
WIDTH = {"cb14": 22, "ba18": 301}

_strided = np.array([300.0, -1.0, 450.0, -1.0, 760.0, -1.0])[::2]
_reversed = np.array([760.0, 450.0, 300.0])[::-1]
_big_endian = np.array([300.0, 450.0, 760.0], dtype=">f8")

# (vs30, vs30_sim, pga) as a caller might pass them, and the three float64
# arrays that the same sites are as direct `_utils` arguments.
CONVERSIONS = {
    "lists and scalars": (
        [300, 450, 760], 760, 0.1,
        [300.0, 450.0, 760.0], [760.0] * 3, [0.1] * 3,
    ),
    "all scalars make one site": (300, 760.0, 0.3, [300.0], [760.0], [0.3]),
    "zero-dimensional arrays": (np.array(300.0), np.array(760), np.float32(0.25), [300.0], [760.0], [0.25]),
    "one value per site everywhere": (
        (180.0, 1500.0), [400.0, 400.0], np.array([0.0, 2.5]),
        [180.0, 1500.0], [400.0, 400.0], [0.0, 2.5],
    ),
    "length-one arrays broadcast": ([300, 450], [760.0], np.array([0.2]), [300.0, 450.0], [760.0] * 2, [0.2] * 2),
    "int32, uint16 and float32": (
        np.array([300, 450], dtype=np.int32), np.array([760, 1100], dtype=np.uint16),
        np.array([0.1, 0.3], dtype=np.float32),
        [300.0, 450.0], [760.0, 1100.0], [float(np.float32(0.1)), float(np.float32(0.3))],
    ),
    "float16 and longdouble": (
        np.array([300, 450], dtype=np.float16), np.longdouble(760), np.array([0.5, 0.125], dtype=np.float16),
        [300.0, 450.0], [760.0] * 2, [0.5, 0.125],
    ),
    "strided, reversed and byte-swapped views": (
        _strided, _reversed, _big_endian / 1000,
        [300.0, 450.0, 760.0], [300.0, 450.0, 760.0], [0.3, 0.45, 0.76],
    ),
    "Fraction and Decimal": (
        [Fraction(601, 2), Decimal("450.5")], 760, Fraction(1, 10),
        [300.5, 450.5], [760.0] * 2, [0.1] * 2,
    ),
    "no sites": ([], 760, 0.1, [], [], []),
    "values are passed on as they are, however far outside the ranges": (
        [5e-324, 1e300, 0.3], 1e-3, [-0.0, 0.0, 1e300],
        [5e-324, 1e300, 0.3], [1e-3] * 3, [-0.0, 0.0, 1e300],
    ),
}


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("case", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_inputs_reach_utils_as_the_direct_call_would_get_them(model, case):
    vs30, vs30_sim, pga, *expected = case
    expected = [np.array(values, dtype=np.float64) for values in expected]
    result = FUNCTIONS[model](vs30, vs30_sim, pga, check="off")  # some values lie outside the ranges

    direct = DIRECT[model](*expected)
    assert result.factors.shape == (len(expected[0]), WIDTH[model])
    assert bits(result.factors).tobytes() == bits(direct).tobytes()
    for got, want in zip((result.vs30, result.vs30_sim, result.pga), expected):
        assert got.dtype == np.float64 and got.ndim == 1 and got.flags.c_contiguous
        assert bits(got).tobytes() == bits(want).tobytes()


@pytest.mark.parametrize("model", MODELS)
def test_result_owns_read_only_inputs_and_factors(model):
    vs30 = np.array([300.0, 450.0])
    result = FUNCTIONS[model](vs30, 760.0, 0.1)
    vs30[0] = 1000.0
    assert result.vs30[0] == 300.0
    for array in (result.factors, result.frequencies, result.vs30, result.vs30_sim, result.pga):
        assert not array.flags.writeable
    with pytest.raises(ValueError):
        result.factors[0, 0] = 2.0


def test_cb14_result_labels_its_columns():
    result = siteamp.campbell_bozorgnia_2014([300, 760], 760, 0.1)
    assert result.model.name == "cb14" and result.model is siteamp.MODELS["cb14"]
    assert bits(result.frequencies).tobytes() == bits(_utils._campbell_bozorgnia_2014_frequencies()).tobytes()
    assert result.pga_column == 21 and result.frequencies[21] == 1000.0
    # Each spectral frequency is 1.0 / T of its period, bit for bit; PGA sits at period 0.
    assert bits(1.0 / result.periods[:21]).tobytes() == bits(result.frequencies[:21]).tobytes()
    assert result.periods[0] == 10.0 and result.periods[20] == 0.01 and result.periods[21] == 0.0
    assert bits(result.pga_factors).tobytes() == bits(result.factors[:, 21]).tobytes()
    assert result.spectral_factors.shape == (2, 21) and result.band == (0.1, 100.0)
    assert len(result) == 2
    assert repr(result) == "<SiteAmplification cb14: 2 sites x 22 frequencies (0.1 to 100 Hz, plus PGA)>"


@needs_ba18
def test_ba18_result_has_no_pga_column():
    result = siteamp.bayless_abrahamson_2018([300, 760], 760, 0.1)
    assert bits(result.frequencies).tobytes() == bits(_utils._bayless_abrahamson_2018_frequencies()).tobytes()
    assert result.periods is None and result.pga_column is None
    assert result.spectral_factors.shape == (2, 301) and result.band == (0.1, 100.0)
    with pytest.raises(ValueError, match="BA18 has no PGA column"):
        result.pga_factors


@pytest.mark.parametrize(
    ("name", "model"),
    [("cb14", "cb14"), ("CB14", "cb14"), ("campbell_bozorgnia_2014", "cb14"),
     pytest.param("ba18", "ba18", marks=needs_ba18),
     pytest.param("bayless_abrahamson_2018_eas", "ba18", marks=needs_ba18)],
)
def test_amplification_picks_the_model_by_name(name, model):
    result = siteamp.amplification(name, [300, 450], 760, 0.2)
    assert result.model.name == model
    assert bits(result.factors).tobytes() == bits(FUNCTIONS[model]([300, 450], 760, 0.2).factors).tobytes()


def test_amplification_refuses_an_unknown_model():
    with pytest.raises(ValueError, match="unknown model 'nga'; choose 'cb14', 'ba18', 'bssa14'"):
        siteamp.amplification("nga", 300, 760, 0.1)


# (arguments, exception, message): what cannot be made into sites, and bad workers.
REFUSED = {
    "complex": (dict(vs30=[300 + 1j]), TypeError, r"^vs30 is complex \(complex128\); site values must be real numbers$"),
    "boolean": (dict(pga=[True, False]), TypeError, r"^pga is boolean; give numbers$"),
    "text": (dict(vs30_sim="760"), TypeError, r"^vs30_sim holds text \(<U3\), not numbers$"),
    "None inside": (dict(pga=[0.1, None]), TypeError, r"^pga holds None at index 1, which is not a real number$"),
    "None": (dict(vs30=None), TypeError, r"^vs30 holds None, which is not a real number$"),
    "bool in objects": (dict(vs30=[300, True, Fraction(1)]), TypeError, r"^vs30 holds True at index 1"),
    "datetime": (dict(vs30=np.array(["2020-01-01"], dtype="datetime64[D]")), TypeError,
                 r"^vs30 must hold real numbers, not datetime64\[D\]$"),
    "ragged": (dict(vs30=[[300, 400], [500]]), TypeError, r"^vs30 cannot be read as numbers"),
    "two dimensions": (dict(vs30=np.ones((2, 3))), ValueError,
                       r"^vs30 must be a single value or one value per site \(one-dimensional, or an \(n, 1\) column\), "
                       r"not an array of shape \(2, 3\)$"),
    "lengths 3 and 2": (dict(vs30=[300, 400, 500], pga=[0.1, 0.2]), ValueError,
                        r"^vs30, vs30_sim and pga do not broadcast to one set of sites: "
                        r"vs30 has 3, pga has 2 values; give one value per site or a single value for all$"),
    "empty against two": (dict(vs30=[], vs30_sim=[760, 400]), ValueError, r"vs30 has 0, vs30_sim has 2 values"),
    "workers zero": (dict(workers=0), ValueError, r"^workers must be at least 1, not 0$"),
    "workers float": (dict(workers=2.0), TypeError, r"^workers must be a positive integer or None, not float$"),
    "workers bool": (dict(workers=True), TypeError, r"^workers must be a positive integer or None, not a bool$"),
}


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize(("changes", "error", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_what_cannot_be_sites_is_refused_naming_the_argument(model, changes, error, message):
    call = {"vs30": [300.0, 450.0, 760.0], "vs30_sim": 760.0, "pga": 0.1, **changes}
    with pytest.raises(error, match=message):
        FUNCTIONS[model](**call)


def test_version_matches_the_installed_metadata():
    assert siteamp.__version__ == importlib.metadata.version("siteamp")


def test_package_is_typed():
    """Every native module has its stub; the CSV text module's names its one function."""
    installed = Path(siteamp.__file__).parent
    assert (installed / "py.typed").is_file()
    for name in ("_utils", "_math", "_filter", "_spectra", "_text", "_models"):
        assert (installed / f"{name}.pyi").is_file(), name
    assert "def csv_rows(prefixes: Sequence[bytes], /, *columns: NDArray[np.float64]) -> bytes" in (
        installed / "_text.pyi").read_text()


def test_import_stays_light():
    code = (
        "import sys, siteamp; print('numpy' in sys.modules);"
        "siteamp.campbell_bozorgnia_2014(300, 760, 0.1).interpolate(1.5);"
        "print(sorted(m for m in ('matplotlib', 'siteamp.commands', 'concurrent.futures', 'csv') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert done.stdout.split("\n")[:2] == ["False", "[]"]


# What `_utils` refuses with its one fixed message, as the package's functions
# take it: converted to the float64 values shown, or refused with a message that
# names the argument and says why. The values are exact in every dtype here (and
# taken at any position with the range check off).
NOT_FOR_UTILS = {
    "list": ([0.25, 0.5], [0.25, 0.5]),
    "tuple": ((0.25, 0.5), [0.25, 0.5]),
    "int": (2, [2.0, 2.0]),
    "NumPy scalar": (np.float64(0.5), [0.5, 0.5]),
    "array.array": (array.array("d", [0.25, 0.5]), [0.25, 0.5]),
    "memoryview": (memoryview(np.array([0.25, 0.5])), [0.25, 0.5]),
    "0-dimensional": (np.array(0.25), [0.25, 0.25]),
    "(n, 1) column": (np.array([[0.25], [0.5]]), [0.25, 0.5]),
    "int64": (np.array([1, 2]), [1.0, 2.0]),
    "float32": (np.array([0.25, 0.5], dtype=np.float32), [0.25, 0.5]),
    "float16": (np.array([0.25, 0.5], dtype=np.float16), [0.25, 0.5]),
    "object": (np.array([1, 0.5], dtype=object), [1.0, 0.5]),
    "byte-swapped": (np.array([0.25, 0.5], dtype=np.dtype("f8").newbyteorder()), [0.25, 0.5]),
    "(1, n) row": (np.array([[0.25, 0.5]]), (ValueError, r"^{} must be a single value or one value per site "
                                             r".*not an array of shape \(1, 2\)$")),
    "complex": (np.array([0.25j, 0.5]), (TypeError, r"^{} is complex \(complex128\); site values must be real")),
    "boolean": (np.array([True, False]), (TypeError, r"^{} is boolean; give numbers$")),
    "text": (np.array(["300", "450"]), (TypeError, r"^{} holds text \(<U3\), not numbers$")),
}


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("name", ["vs30", "vs30_sim", "pga"])
@pytest.mark.parametrize(("value", "outcome"), NOT_FOR_UTILS.values(), ids=NOT_FOR_UTILS.keys())
def test_what_utils_refuses_the_package_converts_or_explains(model, name, value, outcome):
    call = {"vs30": [300.0, 450.0], "vs30_sim": [760.0, 760.0], "pga": [0.1, 0.1], name: value}
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error, match=message.format(name)) as caught:
            FUNCTIONS[model](**call, check="off")
        assert not hasattr(caught.value, "__notes__")
        return
    result = FUNCTIONS[model](**call, check="off")
    expected = {**call, name: outcome}
    direct = DIRECT[model](*(np.array(expected[n], dtype=np.float64) for n in ("vs30", "vs30_sim", "pga")))
    assert bits(result.factors).tobytes() == bits(direct).tobytes()
