"""The native oscillator kernel behind `response_spectra`: the bits of the
NumPy recurrence it replaced, on every vector path, thread count and layout."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import spectra_reference
from package_support import bits

import siteamp

DT = 0.01
# CB14's periods from 0.02 s (at least 2 dt) to 10 s, and a few off its grid.
PERIODS = np.array([0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0,
                    4.0, 5.0, 7.5, 10.0, 0.0137, 33.0])


def _records(count=3, samples=3000, seed=7):
    rng = np.random.default_rng(seed)
    return 0.2 * rng.standard_normal((count, samples)) * np.hanning(samples)


@pytest.mark.parametrize("damping", [0.0, 0.02, 0.05, 0.3, 0.95])
def test_the_kernel_has_the_bits_of_the_numpy_recurrence(damping):
    acc = _records()
    expected = spectra_reference.psa(acc, DT, PERIODS, damping)
    got = siteamp.response_spectra(acc, DT, PERIODS, damping=damping)
    assert bits(got).tobytes() == bits(expected).tobytes()


_PATHS_SCRIPT = """
import json, sys
import numpy as np
import siteamp
rng = np.random.default_rng(11)
acc = 0.2 * rng.standard_normal((2, 2500)) * np.hanning(2500)
periods = np.geomspace(0.02, 12.0, 37)
psa = siteamp.response_spectra(acc, 0.01, periods, damping=0.05)
print(json.dumps({"path": siteamp.math_path(), "bits": psa.view(np.uint64).tolist()}))
"""


@pytest.mark.thread_unsafe(reason="starts interpreters in subprocesses with their own SITEAMP_MATH")
def test_every_vector_path_gives_the_scalar_bits():
    results = {}
    for path in ("scalar", "avx2", "avx512"):
        environment = {**os.environ, "SITEAMP_MATH": path}
        done = subprocess.run([sys.executable, "-c", _PATHS_SCRIPT], env=environment, capture_output=True,
                              text=True, check=True)
        result = json.loads(done.stdout)
        results[result["path"]] = result["bits"]
    assert "scalar" in results
    if len(results) == 1:
        pytest.skip("this CPU runs the scalar path only")
    assert all(value == results["scalar"] for value in results.values())


def test_threads_and_layout_do_not_change_the_bits():
    acc = _records(count=12, samples=1500)
    one = siteamp.response_spectra(acc, DT, PERIODS)
    threaded = siteamp.response_spectra(acc, DT, PERIODS, workers=5)
    # Fortran order and a strided view of the same records.
    fortran = siteamp.response_spectra(np.asfortranarray(acc), DT, PERIODS, workers=3)
    wide = np.zeros((12, 3000))
    wide[:, ::2] = acc
    strided = siteamp.response_spectra(wide[:, ::2], DT, PERIODS)
    for other in (threaded, fortran, strided):
        assert bits(other).tobytes() == bits(one).tobytes()
