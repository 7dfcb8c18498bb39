"""Helpers shared by the tests."""
import subprocess
import sys
import textwrap

import numpy as np
def bits(array):
    """The bit patterns of a float64 array, so NaNs compare too."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def run_python(code, *, expect_ok=True):
    """Runs `code` in a fresh interpreter (for process-wide first-use state)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    if expect_ok and done.returncode != 0:
        raise AssertionError(f"subprocess failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done
