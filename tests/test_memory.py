"""Each result's storage is freed with its array: no growth over many calls."""
import gc

import numpy as np
import pytest

from siteamp import _utils


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.parametrize(
    "function", [_utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas],
    ids=lambda f: f.__name__)
def test_no_growth_over_many_calls(function):
    values = np.linspace(200.0, 900.0, 8)
    def churn(count):
        for _ in range(count):
            function(values, values, values)
            try:
                function(values, values, values[:3])
            except ValueError:
                pass
            try:
                function(values, [1.0], values)
            except TypeError:
                pass
        gc.collect()

    churn(2000)
    before = resident_bytes()
    churn(20000)
    grown = resident_bytes() - before
    # 20000 results of 8 rows would be tens to hundreds of MB if any were kept
    assert grown < 4 * 2**20, f"resident memory grew by {grown} bytes"
