"""Recommended ranges: a RangeWarning (or ValueError) naming the argument, the count outside and the
first index and value; the factors never change, and `_utils` never checks."""

import warnings

import numpy as np
import pytest
from package_support import DIRECT, MODELS, bits

import siteamp

FUNCTIONS = {"cb14": siteamp.campbell_bozorgnia_2014, "ba18": siteamp.bayless_abrahamson_2018}


def test_ranges_state_their_sources():
    assert siteamp.RangeWarning.__mro__[1] is UserWarning
    cb14, ba18 = siteamp.RANGES["cb14"], siteamp.RANGES["ba18"]
    assert (cb14["vs30"].low, cb14["vs30"].high, cb14["vs30"].unit) == (150.0, 1500.0, "m/s")
    assert (ba18["vs30"].low, ba18["vs30"].high) == (180.0, 1500.0)
    assert "Campbell and Bozorgnia (2014)" in cb14["vs30"].source
    assert "Bayless and Abrahamson (2018)" in ba18["vs30"].source
    assert siteamp.MODELS["ba18"].ranges is ba18
    for ranges in (cb14, ba18):
        assert (ranges["pga"].low, ranges["pga"].high, ranges["pga"].unit) == (0.0, 2.0, "g")


# (model, arguments, message): the mistakes the check is there for.
OUTSIDE = {
    "Vs30 in km/s": ("cb14", dict(vs30=[0.3, 0.45, 0.76]),
                     r"^vs30 has 3 values \(of 3\) outside the CB14 range of 150 to 1500 m/s \(Campbell and "
                     r"Bozorgnia \(2014\).*\); the first is 0.3 at index 0$"),
    "PGA in cm/s2": ("cb14", dict(pga=[0.1, 196.2, 300.0]),
                     r"^pga has 2 values \(of 3\) outside the CB14 range of 0 to 2 g .*; the first is 196.2 at index 1$"),
    "one Vs30 for all": ("ba18", dict(vs30_sim=3000),
                         r"^vs30_sim is 3000.0, outside the BA18 range of 180 to 1500 m/s .*, and applies to every site$"),
    "below BA18's lowest": ("ba18", dict(vs30=[300, 160, 170]),
                            r"^vs30 has 2 values \(of 3\) outside the BA18 range .* the first is 160.0 at index 1$"),
    "infinity is outside": ("cb14", dict(vs30=[300, 450, float("inf")]), r"^vs30 has 1 value \(of 3\) .* inf at index 2$"),
}


@pytest.mark.parametrize("check", ["warn", "raise"])
@pytest.mark.parametrize(("model", "changes", "message"), OUTSIDE.values(), ids=OUTSIDE.keys())
def test_values_outside_are_named(model, changes, message, check):
    if not siteamp.MODELS[model].available:
        pytest.skip(f"no {model} in this build")
    call = {"vs30": [300.0, 450.0, 760.0], "vs30_sim": 760.0, "pga": 0.1, **changes}
    if check == "raise":
        with pytest.raises(ValueError, match=message):
            FUNCTIONS[model](**call, check="raise")
        return
    with pytest.warns(siteamp.RangeWarning, match=message) as caught:
        result = FUNCTIONS[model](**call)
    assert len(caught) == 1
    assert caught[0].filename == __file__  # attributed to the caller's line, not to the package
    arrays = [np.broadcast_to(np.asarray(call[name], float), (3,)).copy() for name in ("vs30", "vs30_sim", "pga")]
    assert bits(result.factors).tobytes() == bits(DIRECT[model](*arrays)).tobytes()


def test_every_argument_outside_is_warned_about_once_and_stations_are_named():
    pd = pytest.importorskip("pandas")
    vs30 = pd.Series([3000.0, 450.0], index=["FAST", "B"])
    with pytest.warns(siteamp.RangeWarning) as caught:
        siteamp.amplification("cb14", vs30, 100, pd.Series([0.1, 5.0], index=vs30.index))
    messages = [str(warning.message) for warning in caught]
    assert [message.split(" ")[0] for message in messages] == ["vs30", "vs30_sim", "pga"]
    assert messages[0].endswith("the first is 3000.0 at index 0 (station 'FAST')")
    assert messages[2].endswith("the first is 5.0 at index 1 (station 'B')")


@pytest.mark.parametrize("model", MODELS)
def test_inside_the_ranges_and_with_check_off_nothing_is_said(model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        FUNCTIONS[model]([180.0, 1500.0], [760.0, 180.0], [0.0, 2.0])
        FUNCTIONS[model]([1.0, 1e6], 760, [-1.0, 100.0], check="off")
        FUNCTIONS[model]([], 760, 0.1, check="raise")


def test_an_unknown_rule_is_refused():
    with pytest.raises(ValueError, match=r"^check must be one of 'warn', 'raise', 'off', not 'ignore'$"):
        siteamp.campbell_bozorgnia_2014(300, 760, 0.1, check="ignore")


def test_utils_stays_unchecked():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        siteamp._utils._campbell_bozorgnia_2014(np.array([0.3]), np.array([760.0]), np.array([981.0]))
