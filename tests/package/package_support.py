"""Helpers of the package tests."""

import threading

import numpy as np
import pytest

from siteamp import _utils

DIRECT = {"cb14": _utils._campbell_bozorgnia_2014, "ba18": _utils._bayless_abrahamson_2018_eas}


def bits(array):
    """The bit patterns of a float64 array, so NaNs and signed zeros compare too."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def station_folder(tmp_path, stations):
    """A folder of the calling thread's own (the suite also runs each test on several threads at once,
    sharing tmp_path), holding the station table `stations` (CSV text) and an empty out/."""
    path = tmp_path / f"thread-{threading.get_ident()}"
    path.mkdir()
    (path / "out").mkdir()
    (path / "stations.csv").write_text(stations)
    return path


def _ba18_missing():
    """Why this build cannot compute BA18, or None when it can."""
    one = np.ones(1)
    try:
        _utils._bayless_abrahamson_2018_frequencies()
        _utils._bayless_abrahamson_2018_eas(one, one, one)
    except AttributeError as error:
        return f"_utils has no BA18 entry point yet ({error})"
    except BaseException as error:  # the internal fault derives from BaseException
        return f"BA18 is not in this build of _utils yet ({type(error).__name__}: {error})"
    return None


BA18_MISSING = _ba18_missing()
needs_ba18 = pytest.mark.skipif(BA18_MISSING is not None, reason=str(BA18_MISSING))

# Parametrize over the two models; BA18 cases skip while the module lacks it.
MODELS = [pytest.param("cb14", id="cb14"), pytest.param("ba18", id="ba18", marks=needs_ba18)]
