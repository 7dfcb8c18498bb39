"""Recommended ranges: a RangeWarning (or ValueError) naming the argument, the count outside and the
first index and value; the factors never change, and `_utils` never checks."""

import warnings

import numpy as np
import pytest
from package_support import DIRECT, MODELS, bits, needs_ba18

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
    "just inside what a site can have": ("cb14", dict(vs30=[300, 450, 1e-3]), r"^vs30 has 1 value \(of 3\) .* 0.001 at index 2$"),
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
        FUNCTIONS[model]([1.0, 1e6], 760, [-0.0, 100.0], check="off")
        FUNCTIONS[model]([], 760, 0.1, check="raise")


def test_an_unknown_rule_is_refused():
    with pytest.raises(ValueError, match=r"^check must be one of 'warn', 'raise', 'off', not 'ignore'$"):
        siteamp.campbell_bozorgnia_2014(300, 760, 0.1, check="ignore")


def test_utils_stays_unchecked():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        siteamp._utils._campbell_bozorgnia_2014(np.array([0.3]), np.array([760.0]), np.array([981.0]))


# Values no site has, refused by every function whatever `check` says: each
# case's argument, value and the start of the message.
IMPOSSIBLE = {
    "negative Vs30": ("vs30", -300.0, r"^vs30 must be finite and positive; it is -300.0"),
    "zero Vs30": ("vs30", 0.0, r"^vs30 must be finite and positive; it is 0.0"),
    "infinite Vs30": ("vs30", float("inf"), r"^vs30 must be finite and positive; it is inf"),
    "negative vs30_sim": ("vs30_sim", -760.0, r"^vs30_sim must be finite and positive; it is -760.0"),
    "infinite vs30_sim": ("vs30_sim", float("inf"), r"^vs30_sim must be finite and positive; it is inf"),
    "negative PGA": ("pga", -0.1, r"^pga must be finite and zero or positive; it is -0.1"),
    "infinite PGA": ("pga", float("inf"), r"^pga must be finite and zero or positive; it is inf"),
}
_RECORD = np.sin(np.arange(400) * 0.3) * 0.1


def _factor_call(function):
    def call(vs30, vs30_sim, pga, check):
        return function(vs30, vs30_sim, pga, check=check)
    return call


def _record_call(function, **options):
    def call(vs30, vs30_sim, pga, check):
        return function(_RECORD, 0.01, vs30, vs30_sim, pga=pga, check=check, **options)
    return call


def _dask_call(function):
    def call(vs30, vs30_sim, pga, check):
        pytest.importorskip("dask", reason="dask is not installed")
        import dask.array as da
        import siteamp.dask

        on_disk = {name: da.from_array(np.atleast_1d(value), chunks=1) for name, value in
                   (("vs30", vs30), ("vs30_sim", vs30_sim), ("pga", pga))}
        return getattr(siteamp.dask, function)(**on_disk).compute()
    return call


def _dask_amplify(vs30, vs30_sim, pga, check):
    pytest.importorskip("dask", reason="dask is not installed")
    import dask.array as da
    import siteamp.dask

    return siteamp.dask.amplify(da.from_array(_RECORD[None], chunks=1), 0.01, vs30, vs30_sim, model="cb14",
                                pga=pga, check=check).compute()


CALLERS = {
    "campbell_bozorgnia_2014": _factor_call(siteamp.campbell_bozorgnia_2014),
    "bayless_abrahamson_2018": pytest.param(_factor_call(siteamp.bayless_abrahamson_2018), marks=needs_ba18),
    "amplification": _factor_call(lambda *a, **k: siteamp.amplification("cb14", *a, **k)),
    "amplify": _record_call(siteamp.amplify, model="cb14"),
    "amplify_records": _record_call(siteamp.amplify_records, model="cb14"),
    "cb14_check": _record_call(siteamp.cb14_check),
    "dask.campbell_bozorgnia_2014": _dask_call("campbell_bozorgnia_2014"),
    "dask.amplify": _dask_amplify,
}


@pytest.mark.parametrize("check", ["off", "warn", "raise"])
@pytest.mark.parametrize(("name", "value", "message"), IMPOSSIBLE.values(), ids=IMPOSSIBLE.keys())
@pytest.mark.parametrize("call", CALLERS.values(), ids=CALLERS.keys())
def test_values_no_site_has_are_refused_whatever_check_says(call, name, value, message, check):
    arguments = {"vs30": 300.0, "vs30_sim": 760.0, "pga": 0.1, name: value}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # refused before any range warning
        with pytest.raises(ValueError, match=message):
            call(**arguments, check=check)


def test_values_no_site_has_are_named_by_index_and_count():
    with pytest.raises(ValueError, match=r"^vs30 must be finite and positive; it is 0.0 "
                                         r"\(at index 1, and 2 more values are not\)$"):
        siteamp.campbell_bozorgnia_2014([300.0, 0.0, -1.0, float("inf")], 760, 0.1)
    with pytest.raises(ValueError, match=r"^pga must be finite and zero or positive; it is -0.5 "
                                         r"\(a single value for every site\)$"):
        siteamp.campbell_bozorgnia_2014(np.full(40, 300.0), 760, -0.5, check="off")
    big = np.full(1000, 760.0)
    big[700] = float("inf")
    with pytest.raises(ValueError, match=r"^vs30_sim must be finite and positive; it is inf \(at index 700\)$"):
        siteamp.campbell_bozorgnia_2014(np.full(1000, 300.0), big, 0.1)
    assert siteamp.campbell_bozorgnia_2014(300, 760, -0.0, check="off").pga[0] == 0.0  # -0.0 is zero
