"""Each result's storage is freed with its array: no growth over many calls."""
import numpy as np
import pytest

from siteamp import _utils
from support import growth


@pytest.mark.thread_unsafe(reason="measures the whole process's allocations")
@pytest.mark.parametrize(
    "function", [_utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas],
    ids=lambda f: f.__name__)
def test_no_growth_over_many_calls(function):
    values = np.linspace(200.0, 900.0, 8)

    def churn():
        function(values, values, values)
        try:
            function(values, values, values[:3])
        except ValueError:
            pass
        try:
            function(values, [1.0], values)
        except TypeError:
            pass

    # Python's block count and the native heap are exact: a single block or
    # result kept per call would show as thousands of blocks or megabytes.
    blocks, native = growth(churn, 2000)
    assert blocks < 100, f"{blocks} Python blocks left behind"
    assert native < 64 * 2**10, f"native heap grew by {native} bytes"
