"""Fault paths, each taken many times: every one ends as it must, and leaves
no Python block, native byte or reference behind.

Each path's figures (Python blocks, native heap bytes and reference-count
changes over all its repetitions) are printed; `-s` shows them."""
import gc
import importlib.util
import json
import os
import sys

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from siteamp import _utils
from borrow_client import WritableBorrow
from support import SANITIZED, fault_of, growth, native_programs, run_python
from test_numpy_access import STAND_IN

pytestmark = pytest.mark.thread_unsafe(reason="measures the whole process's allocations")

cb14 = _utils._campbell_bozorgnia_2014
ba18 = _utils._bayless_abrahamson_2018_eas

# Loose enough for the interpreter's own caches; a block or a site list kept
# per repetition would be hundreds of blocks or tens of kilobytes.
BLOCKS_LEFT = 100
NATIVE_LEFT = 64 * 2**10

# Measures paths in a subprocess and prints the figures as one JSON line.
MEASURE = """
import gc, json, sys
import support
FIGURES = {}

def measure(name, path, repetitions=500, watched=(), warm_up=200):
    watched = list(watched)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    blocks, native = support.growth(path, repetitions, warm_up)
    after = [sys.getrefcount(o) for o in watched]
    FIGURES[name] = {"repetitions": repetitions, "blocks": blocks, "native": native,
                     "references": [a - b for a, b in zip(after, before)]}

def expect_fault(call, *pieces):
    def path():
        message = support.fault_of(call).args[0]
        for piece in pieces:
            assert piece in message, (piece, message)
    return path

def report():
    print("FIGURES " + json.dumps(FIGURES))
"""


def check_figures(figures):
    for name, figure in figures.items():
        print(f"\n{name}: {figure['repetitions']} repetitions, {figure['blocks']} Python blocks, "
              f"{figure['native']} native bytes, reference changes {figure['references']}")
    for name, figure in figures.items():
        assert figure["blocks"] < BLOCKS_LEFT, (name, figure)
        assert figure["native"] < NATIVE_LEFT, (name, figure)
        assert not any(figure["references"]), (name, figure)


def measured_in_subprocess(code, env=None):
    done = run_python(MEASURE + code + "\nreport()\n", timeout=300, env=env)
    print("".join(f"\n{line}" for line in done.stdout.splitlines() if not line.startswith("FIGURES ")))
    lines = [line for line in done.stdout.splitlines() if line.startswith("FIGURES ")]
    assert len(lines) == 1, done.stdout
    figures = json.loads(lines[0][len("FIGURES "):])
    check_figures(figures)
    return figures


def measure_here(name, path, repetitions, watched=()):
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    blocks, native = growth(path, repetitions)
    after = [sys.getrefcount(o) for o in watched]
    check_figures({name: {"repetitions": repetitions, "blocks": blocks, "native": native,
                          "references": [a - b for a, b in zip(after, before)]}})


def test_numpy_unimportable_then_importable_again():
    measured_in_subprocess("""
import numpy as np
v = np.array([300.0, 760.0])
real = sys.modules["numpy"]
sys.modules["numpy"] = None            # arrays exist, but NumPy cannot be imported
from siteamp import _utils
prefix = "Failed to access NumPy array API capsule: "
measure("NumPy unimportable: frequencies",
        expect_fault(_utils._campbell_bozorgnia_2014_frequencies, prefix, "ModuleNotFoundError"), 1000)
measure("NumPy unimportable: amplification",
        expect_fault(lambda: _utils._bayless_abrahamson_2018_eas(v, v, v), prefix, "ModuleNotFoundError"), 1000, [v])
sys.modules["numpy"] = real
measure("NumPy importable again", lambda: _utils._campbell_bozorgnia_2014(v, v, v), 1000, [v])
""")


def test_unsuitable_numpy_stand_ins():
    # Steps whose results are kept (the core package name) come first.
    measured_in_subprocess(STAND_IN + """
v = real.array([300.0, 760.0])
prefix = "Failed to access NumPy array API capsule: "
frequencies = _utils._campbell_bozorgnia_2014_frequencies

def refused(name, version, capsule, *pieces, lib=True):
    saved, multiarray = stand_in(version, "numpy._core", capsule)
    if not lib:
        del sys.modules["numpy.lib"].NumpyVersion
    if capsule is None:
        del multiarray._ARRAY_API
    # (NumpyVersion's own Python code settles after some hundred calls)
    measure(name, expect_fault(frequencies, prefix, *pieces), 300, [capsule, v], warm_up=500)
    measure(name + " (amplification)", expect_fault(lambda: _utils._campbell_bozorgnia_2014(v, v, v), prefix,
                                                    *pieces), 300, [capsule, v], warm_up=500)
    restore(saved)

refused("version that does not parse", "not a version", real_capsule, "ValueError")
refused("major version above 255", "300.0.0", real_capsule, "OverflowError")
refused("no NumpyVersion", "2.3.0", real_capsule, "AttributeError", lib=False)
refused("no _ARRAY_API", "2.3.0", None, "AttributeError")
refused("_ARRAY_API not a capsule", "2.3.0", 12, "TypeError")
named = api.PyCapsule_New(real_table, b"some.other.name", None)
refused("capsule with a name", "2.3.0", named, "ValueError")
for slots, piece in [({"s0": 0x3000000}, "ABI version 0x2000000"), ({"s211": 0x1}, "C-API version 0x1"),
                     ({"s210": 0}, "little endian")]:
    capsule, keep = table_with(**slots)
    refused(f"table {slots}", "2.3.0", capsule, "RuntimeError", piece)

assert frequencies()[21] == 1000.0           # the real NumPy, at last
measure("suitable NumPy", lambda: _utils._campbell_bozorgnia_2014(v, v, v), 500, [v])
""")


def test_unusable_registry_attribute():
    measured_in_subprocess("""
import ctypes
import numpy as np
from siteamp import _utils
multiarray = np._core.multiarray
cb14 = _utils._campbell_bozorgnia_2014
v = np.array([300.0, 760.0])
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
versions = {k: (ctypes.c_uint * 8)(k) for k in (0, 2, 99)}
prefix = "Internal borrow checking API error: "

_utils._campbell_bozorgnia_2014_frequencies()   # NumPy's table is acquired; no borrow yet
sys.modules["numpy._core.multiarray"] = None
measure("registry: multiarray unimportable", expect_fault(lambda: cb14(v, v, v), prefix, "ModuleNotFoundError"), 500, [v])
sys.modules["numpy._core.multiarray"] = multiarray

replacements = {"not a registry": ("not a registry", "is not a borrow registry"),
                "None": (None, "is not a borrow registry"),
                "a capsule of another name": (new(ctypes.addressof(versions[2]), b"other", None),
                                              "is not a borrow registry")}
for k in (0, 2, 99):
    replacements[f"registry version {k}"] = (new(ctypes.addressof(versions[k]), b"shared_borrow_registry", None),
                                             f"has version {k}")
for name, (replacement, piece) in replacements.items():
    multiarray._shared_borrow_registry = replacement
    measure("registry: " + name, expect_fault(lambda: cb14(v, v, v), prefix, piece), 500, [v, replacement])
    del multiarray._shared_borrow_registry

assert cb14(v, v, v).shape == (2, 22)         # now the module's own registry is published
ours = multiarray._shared_borrow_registry
multiarray._shared_borrow_registry = "replaced after first use"
measure("registry: replaced after first use", lambda: cb14(v, v, v), 500, [v, ours])
""")


@pytest.mark.parametrize("function", [cb14, ba18], ids=lambda f: f.__name__)
def test_writable_borrow_held_while_reading(function):
    values = [np.array([300.0, 500.0, 760.0, 900.0]), np.full(4, 760.0), np.full(4, 0.2)]
    function(*values)
    whole = np.full(16, 400.0)
    overlapping = [whole[2:6], values[1], values[2]]
    cases = {f"argument {k}": (values, values[k]) for k in range(3)}
    cases["a view overlapping argument 0"] = (overlapping, whole[4:8])
    for label, (arrays, borrowed) in cases.items():
        with WritableBorrow(borrowed):
            measure_here(f"{function.__name__}: writable borrow of {label}",
                         lambda: fault_of(lambda: function(*arrays)), 1000, arrays)
        for array in arrays:                     # nothing of the failed calls is left in the registry
            with WritableBorrow(array):
                pass


@pytest.mark.parametrize("function", [cb14, ba18], ids=lambda f: f.__name__)
def test_site_list_too_large(function):
    huge = as_strided(np.zeros(1), shape=(2**58,), strides=(0,))
    late = as_strided(np.zeros(1), shape=(2**40,), strides=(0,))

    def path():
        for arrays in ((huge, huge, huge), (late, late, late)):
            try:
                function(*arrays)
            except MemoryError:
                pass
            else:
                raise AssertionError("no MemoryError")
    measure_here(f"{function.__name__}: site list too large", path, 500, [huge, late])


@pytest.mark.parametrize("stride, length", [(2**30, 2**40), (-2**30, 2**40), (3 * 2**22, 2**40 + 1)],
                         ids=["forward", "backward", "wrapping"])
def test_view_claiming_more_than_the_address_space(stride, length):
    # as_strided makes views whose strides reach past the address space; the
    # borrow such a view asks for covers all of its owner's memory. Its span
    # once overflowed (3 * 2**22 * 2**40 wrapped round to -2**62, a span that
    # conflicted with nothing).
    view = as_strided(np.zeros(4), shape=(length,), strides=(stride,))
    with pytest.raises(MemoryError):            # the site list could not hold it
        cb14(view, view, view)
    with WritableBorrow(view[:1]):              # the same memory, borrowed for writing elsewhere
        assert "already borrowed" in fault_of(lambda: cb14(view, view, view)).args[0]


def test_matrix_that_cannot_be_allocated():
    # The site list fits under the address-space limit and the matrix does
    # not: 2e6 sites are 48 MB of site list, 352 MB (CB14) or 4.8 GB (BA18)
    # of matrix, against a limit of 256 MB above what the process has.
    measured_in_subprocess("""
import resource
import numpy as np
from numpy.lib.stride_tricks import as_strided
from siteamp import _utils

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

small = np.array([300.0, 760.0])
for f in (_utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas):
    f(small, small, small)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 256 * 2**20, resource.RLIM_INFINITY))
sites = as_strided(np.full(1, 300.0), shape=(2_000_000,), strides=(0,))
fits = as_strided(np.full(1, 300.0), shape=(20_000,), strides=(0,))

def refused(f):
    def path():
        try:
            f(sites, sites, sites)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        assert f(small, small, small).shape[0] == 2
    return path

for f in (_utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas):
    assert f(fits, fits, fits).shape[0] == 20_000     # the limit leaves room for an ordinary call
    measure(f.__name__ + ": matrix cannot be allocated", refused(f), 20, [sites, small], warm_up=5)
""", env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"} if SANITIZED else None)
    # (AddressSanitizer would otherwise keep freed site lists, and count them against the limit)


# Makes exactly the k-th Python allocation fail within a call, for every k
# until the call needs fewer, and classifies what the call ended with.
NOMEMORY = """
import json, sys
import _testcapi
unraisable = []
sys.unraisablehook = lambda hook_args: unraisable.append(hook_args.exc_type.__name__)
set_nomemory, remove_mem_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks

def attempt(call, k):
    try:
        set_nomemory(k, k + 1)
        result = call()
    except BaseException as raised:  # every outcome is classified
        remove_mem_hooks()
        return raised
    remove_mem_hooks()
    return result

FAULTS = ("Failed to access NumPy array API capsule: ", "Internal borrow checking API error",
          "the owner type of result arrays cannot be created", "the owner object of a result array cannot be created",
          "PyObject pointer is null", "the array is already borrowed for writing")

def outcome(result, good):
    if isinstance(result, MemoryError):
        return "MemoryError"
    if isinstance(result, BaseException) and type(result).__name__ == "NativeFault":
        piece = next((f for f in FAULTS if result.args[0].startswith(f)), None)
        assert piece is not None, result
        return "fault: " + piece
    return good(result)

def sweep(call, good, limit=400):
    seen = {}
    for k in range(limit):
        name = outcome(attempt(call, k), good)
        seen[name] = seen.get(name, 0) + 1
    return seen
"""


needs_testcapi = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                    reason="the interpreter has no _testcapi")


@needs_testcapi
def test_allocation_failure_at_every_step():
    # Includes add_note failing: the refused argument's TypeError then goes
    # on without its note.
    figures = measured_in_subprocess(NOMEMORY + """
import numpy as np
from siteamp import _utils
from borrow_client import WritableBorrow
cb14, ba18 = _utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas
v = np.array([300.0, 760.0])
expected = {f: f(v, v, v).copy() for f in (cb14, ba18)}
OUTCOMES = {}

def result_of(f):
    def good(result):
        assert isinstance(result, np.ndarray) and np.array_equal(result, expected[f]), result
        return "result"
    return good

def refused(result):
    assert type(result) is TypeError, result
    assert result.args == ("'list' object is not an instance of 'ndarray'",), result
    notes = getattr(result, "__notes__", None)
    assert notes in (None, [], ["while processing 'vs30_sim_py'"]), notes
    return "TypeError with note" if notes else "TypeError without note"

def unequal(result):
    assert type(result) is ValueError and not hasattr(result, "__notes__"), result
    return "ValueError"

def frequencies(result):
    assert isinstance(result, np.ndarray) and result.shape == (301,), result
    return "result"

def conflict(result):
    raise AssertionError(result)

# Everything but the call itself is made outside the failing window (the
# interpreter's own list building does not survive a failed allocation).
held, listed, short = np.full(2, 500.0), [1.0], v[:1]
paths = {
    "CB14": (lambda: cb14(v, v, v), result_of(cb14)),
    "BA18": (lambda: ba18(v, v, v), result_of(ba18)),
    "refused argument": (lambda: cb14(v, listed, v), refused),
    "unequal lengths": (lambda: ba18(v, v, short), unequal),
    "frequencies": (_utils._bayless_abrahamson_2018_frequencies, frequencies),
    "borrowed for writing": (lambda: cb14(v, held, v), conflict),
}
with WritableBorrow(held):
    for name, (call, good) in paths.items():
        OUTCOMES[name] = sweep(call, good)
        measure("every allocation failing in turn: " + name, lambda: sweep(call, good), 3, [v, held, listed], warm_up=3)
assert OUTCOMES["refused argument"].get("TypeError without note"), OUTCOMES  # add_note failed, note dropped
for name, seen in OUTCOMES.items():
    print(f"every allocation failing in turn, {name}: {seen}")
for f in (cb14, ba18):
    assert np.array_equal(f(v, v, v), expected[f])
""")
    assert figures


@needs_testcapi
def test_allocation_failure_during_first_use():
    # Each attempt fails one allocation later than the one before, until the
    # call gets through; a one-time set-up that completes is kept, and the
    # count starts again at the next one, so every set-up fails at every step.
    done = run_python(NOMEMORY + """
import numpy as np
v = np.array([300.0, 760.0])
from siteamp import _utils

def first_use(call):
    seen, k = {}, 0
    while True:
        name = outcome(attempt(call, k), lambda r: "result")
        if name == "result":
            return seen
        k = 0 if name.startswith("fault") and name not in seen else k + 1
        seen[name] = seen.get(name, 0) + 1
        assert sum(seen.values()) < 10000, seen

stages = {"frequencies": first_use(_utils._campbell_bozorgnia_2014_frequencies),
          "CB14": first_use(lambda: _utils._campbell_bozorgnia_2014(v, v, v))}
print(stages)
assert "fault: Failed to access NumPy array API capsule: " in stages["frequencies"], stages
assert {"fault: Internal borrow checking API error",
        "fault: the owner type of result arrays cannot be created"} <= set(stages["CB14"]), stages
assert set(unraisable) <= {"MemoryError"}, unraisable
assert _utils._bayless_abrahamson_2018_eas(v, v, v).shape == (2, 301)
assert _utils._campbell_bozorgnia_2014(v, v, v).shape == (2, 22)
""")
    print(f"\nfirst use, every allocation failing in turn: {done.stdout.strip()}")


# Failures made on demand inside the module (tests/native/fault_injection.cpp,
# preloaded): a mutex lock that fails, and operator new that fails.
INJECTED = """
import ctypes, os, sys
import numpy as np
import support
from siteamp import _utils
inject = ctypes.CDLL(os.environ["SITEAMP_FAULT_INJECTION"])
cb14 = _utils._campbell_bozorgnia_2014
v = np.array([300.0, 760.0])
unraisable = []
sys.unraisablehook = lambda hook_args: unraisable.append(hook_args.exc_value)
"""

def run_injected(code):
    library = str(native_programs("fault_injection")["fault_injection"])
    # After a sanitizer's runtime, which must come first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))
    return run_python(INJECTED + code, env={"LD_PRELOAD": preload, "SITEAMP_FAULT_INJECTION": library})


@pytest.mark.skipif("thread" in SANITIZED, reason="ThreadSanitizer's runtime replaces pthread_mutex_lock")
def test_registry_failures_stay_behind_its_c_interface():
    # A lock that fails throws std::system_error inside the registry; it once
    # crossed the registry's C functions and ended the process.
    run_injected("""
from borrow_client import Key, registry
expected = cb14(v, v, v).copy()               # the module's registry is published
shared, key = registry(), Key()

inject.fail_module_locks(0, 1)
try:
    shared.acquire(shared.context, v, 1, ctypes.byref(key))
except RuntimeError as error:                 # the failure result, with the exception set
    assert str(error) == "the borrow registry failed: Invalid argument", error
else:
    raise AssertionError("a borrow was granted without the lock")

w = np.ones(3)
assert shared.acquire(shared.context, w, 0, ctypes.byref(key)) == 0
inject.fail_module_locks(0, 1)
shared.release(shared.context, ctypes.byref(key))   # no failure result: reported as unraisable
assert [str(e) for e in unraisable] == ["the borrow registry could not give back a borrow: Invalid argument"]

from borrow_client import WritableBorrow
with WritableBorrow(v):                       # a fault, when the fault type cannot be made yet
    inject.fail_module_locks(1, 1)            # (the borrow's lock, then the type's)
    try:
        cb14(v, v, v)
    except SystemError as error:
        assert str(error) == ("siteamp.NativeFault is unavailable; the fault: "
                              "the array is already borrowed for writing"), error
    else:
        raise AssertionError("no SystemError")
    assert "already borrowed" in support.fault_of(lambda: cb14(v, v, v)).args[0]

inject.fail_module_locks(0, 1)                # the module's own borrow, refused
fault = support.fault_of(lambda: cb14(v, v, v))
assert fault.args[0].startswith("Internal borrow checking API error: RuntimeError: the borrow registry failed"), fault
assert np.array_equal(cb14(v, v, v), expected)
with WritableBorrow(v):                       # nothing of the failures is left behind
    pass
""")


@pytest.mark.skipif(bool(SANITIZED), reason="the sanitizer's runtime replaces operator new")
def test_refusal_described_without_memory():
    # Describing a refused borrow allocates; the description was noexcept, so
    # a std::bad_alloc there ended the process.
    run_injected("""
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
stand_in = ctypes.c_void_p.in_dll(inject, "refusing_registry")
np._core.multiarray._shared_borrow_registry = new_capsule(ctypes.addressof(stand_in), b"shared_borrow_registry", None)

fault = support.fault_of(lambda: cb14(v, v, v))
assert fault.args[0].startswith("Internal borrow checking API error: RuntimeError: the stand-in registry refuses"), fault
inject.refusal_fails_allocations_from_then_on(1)
try:
    cb14(v, v, v)
except MemoryError:
    pass
else:
    raise AssertionError("no MemoryError")
finally:
    inject.fail_allocations(0)
    inject.refusal_fails_allocations_from_then_on(0)
assert support.fault_of(lambda: cb14(v, v, v)).args[0] == fault.args[0]
assert not unraisable, unraisable
""")
