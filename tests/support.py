"""Helpers shared by the tests."""
import ctypes
import gc
import importlib.util
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parent

# Set by `./dev test --sanitize` (the sanitizers the extension was built with).
SANITIZED = os.environ.get("SITEAMP_SANITIZED", "")


def bits(array):
    """The bit patterns of a float64 array, so NaNs compare too."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def run_python(code, *, expect_ok=True, timeout=120, env=None):
    """Runs `code` in a fresh interpreter (for process-wide first-use state),
    with `env` added to the environment. The tests folder is on its path, so
    it can import these helpers."""
    env = dict(os.environ, **(env or {}),
               PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    if expect_ok and done.returncode != 0:
        raise AssertionError(f"subprocess failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done


def skip_without_build_tools():
    """Skips the calling test where there is no C++ compiler or CMake (an
    installed wheel tested on a bare system), naming what is missing."""
    import shutil

    import pytest

    bin_dir = str(Path(sys.executable).parent)
    missing = [tool for tool in ("cmake", "c++") if not (shutil.which(tool, path=bin_dir) or shutil.which(tool))]
    if missing:
        pytest.skip(f"needs {' and '.join(missing)} to build the native programs (install a C++ compiler and CMake)")


def native_programs(*targets):
    """Paths of the tests' native programs (tests/native), built with the
    module's own model library and compiler flags; skips the test where they
    cannot be built."""
    skip_without_build_tools()
    spec = importlib.util.spec_from_file_location("native_build", TESTS.parent / "tools" / "native_build.py")
    native_build = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(native_build)
    return native_build.build(*targets)


# ---- What a process holds: Python's allocated blocks and native heap bytes.

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _native_counter():
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):   # under AddressSanitizer
        counter = process.__sanitizer_get_current_allocated_bytes
        counter.restype = ctypes.c_size_t
        counter.argtypes = []
        return counter
    mallinfo2 = process.mallinfo2
    mallinfo2.restype = _MallInfo2
    mallinfo2.argtypes = []

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd   # small blocks in arenas plus mmap'd large blocks
    return in_use


native_bytes = _native_counter()


def footprint():
    """(Python blocks allocated, native heap bytes in use), after a collection."""
    gc.collect()
    return sys.getallocatedblocks(), native_bytes()


def growth(path, repetitions, warm_up=200):
    """Runs `path` warm_up times, then twice `repetitions` times, and returns how
    many Python blocks and native bytes a round of repetitions left behind.

    A leak grows in every round. The interpreter frees some memory late (the
    free-threaded build at its quiescent points), which makes one round's
    figure noisy by a hundred blocks or so, so the smaller round counts."""
    for _ in range(warm_up):
        path()
    rounds = []
    before = footprint()
    for _ in range(2):
        for _ in range(repetitions):
            path()
        after = footprint()
        rounds.append((after[0] - before[0], after[1] - before[1]))
        before = after
    return min(blocks for blocks, _ in rounds), min(native for _, native in rounds)


def fault_of(call):
    """The internal-fault exception `call` raises; it must not be an Exception."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - checked to be absent
        raise AssertionError(f"expected the internal fault, got {error!r}") from error
    except BaseException as fault:  # noqa: BLE001
        assert type(fault).__bases__ == (BaseException,), type(fault).__mro__
        assert len(fault.args) == 1 and isinstance(fault.args[0], str), fault.args
        return fault
    raise AssertionError("no fault")


# ---- Model outputs over many sites, as one digest.

# Values that take the models off their ordinary paths: NaNs of both signs,
# infinities, zeros, negatives, subnormals, the largest doubles, and Vs30 at
# the CB14 k1 values, the BA18 caps (760, 1000 m/s) and just off them.
SPECIAL_VS30 = [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, -300.0, 5e-324, 1.7976931348623157e308,
                865.0, 908.0, 1053.0, 1085.0, 1032.0, 760.0, 1000.0, 999.9999999999999, 760.0000000000001,
                1100.0, 1e-300, 1e300]
SPECIAL_PGA = [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, -0.5, 5e-324, 1e-300, 1e300, 1.0]


def model_sites(n, seed):
    """n sites: log-uniform Vs30 100-2000 m/s (vs30_sim in runs of one value
    and changing at every site, by turns) and PGA 1e-4-5 g, with one in a
    hundred of each value taken from the special values above."""
    rng = np.random.default_rng(seed)
    vs30 = np.exp(rng.uniform(np.log(100.0), np.log(2000.0), n))
    pga = np.exp(rng.uniform(np.log(1e-4), np.log(5.0), n))
    vs30_sim = np.exp(rng.uniform(np.log(100.0), np.log(2000.0), n))
    runs = np.repeat(vs30_sim[::64], 64)[:n]
    vs30_sim = np.where((np.arange(n) // 4096) % 2 == 0, runs, vs30_sim)
    for values, special in ((vs30, SPECIAL_VS30), (vs30_sim, SPECIAL_VS30), (pga, SPECIAL_PGA)):
        picked = rng.random(n) < 0.01
        values[picked] = rng.choice(np.array(special), picked.sum())
    return vs30, vs30_sim, pga


def model_digest(model, n, seed=20261218, chunk=16384):
    """SHA-256 of the bytes of a model's rows for model_sites(n, seed),
    computed `chunk` sites at a time."""
    import hashlib

    from siteamp import _models, _utils

    def nga_east(vs30, vs30_sim, pga):
        out = np.empty((vs30.shape[0], 22))
        _models.fill("nga_east", out, vs30, vs30_sim, pga, (), "california")
        return out

    function = {"cb14": _utils._campbell_bozorgnia_2014, "ba18": _utils._bayless_abrahamson_2018_eas,
                "nga_east": nga_east}[model]
    vs30, vs30_sim, pga = model_sites(n, seed)
    digest = hashlib.sha256()
    for start in range(0, n, chunk):
        part = slice(start, start + chunk)
        digest.update(np.ascontiguousarray(function(vs30[part], vs30_sim[part], pga[part])).tobytes())
    return digest.hexdigest()
