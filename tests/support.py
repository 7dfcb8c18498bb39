"""Helpers shared by the tests."""
import ctypes
import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parent

# Set by `./dev test --sanitize` (the sanitizers the extension was built with).
SANITIZED = os.environ.get("SITEAMP_SANITIZED", "")


def math_library_link_args():
    """Compiler arguments that link native test code with the package's
    math library (the models' exp, log and pow), as installed."""
    import siteamp

    folder = Path(siteamp.__file__).resolve().parent
    return [str(folder / "libsiteamp_math.so"), f"-Wl,-rpath,{folder}"]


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
    """Runs `path` warm_up times, then `repetitions` times, and returns how many
    Python blocks and native bytes the repetitions left behind."""
    for _ in range(warm_up):
        path()
    blocks, native = footprint()
    for _ in range(repetitions):
        path()
    after_blocks, after_native = footprint()
    return after_blocks - blocks, after_native - native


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
