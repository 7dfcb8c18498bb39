"""Result arrays, and the acquisition of NumPy's array API at first need."""
import numpy as np
import pytest

from siteamp import _utils
from support import run_python

FREQUENCY_FUNCTIONS = {
    _utils._campbell_bozorgnia_2014_frequencies: 22,
    _utils._bayless_abrahamson_2018_frequencies: 301,
}


@pytest.mark.parametrize("n", [0, 1, 5])
def test_result_array_layout(n):
    values = np.full(n, 500.0)
    result = _utils._campbell_bozorgnia_2014(values, values, values)
    assert result.shape == (n, 22)
    assert result.dtype == np.float64 and result.dtype.isnative
    assert result.strides == ((176, 8) if n else (0, 0))
    assert result.flags.c_contiguous and result.flags.aligned and result.flags.writeable
    assert not result.flags.owndata
    assert type(result.base).__name__ == "MatrixOwner"
    assert type(result) is np.ndarray


def test_result_owner_cannot_be_made_from_python():
    values = np.full(1, 500.0)
    owner_type = type(_utils._campbell_bozorgnia_2014(values, values, values).base)
    with pytest.raises(TypeError):
        owner_type()


def test_results_are_independent_and_outlive_their_views():
    values, pga = np.full(3, 500.0), np.zeros(3)
    first = _utils._campbell_bozorgnia_2014(values, values, pga)
    column = first[:, 21]
    del first
    column[:] = 7.0  # the block lives on through the view
    second = _utils._campbell_bozorgnia_2014(values, values, pga)
    assert not np.shares_memory(column, second)
    assert np.all(second == 1.0)


@pytest.mark.parametrize("function, length", FREQUENCY_FUNCTIONS.items(), ids=lambda f: getattr(f, "__name__", ""))
def test_frequency_arrays_are_fresh(function, length):
    first, second = function(), function()
    assert first.shape == (length,) and first.dtype == np.float64
    assert first.flags.owndata and first.flags.c_contiguous and first.flags.writeable
    assert first is not second and not np.shares_memory(first, second)
    expected = second.copy()
    first[:] = -1.0
    np.testing.assert_array_equal(function(), expected)


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_import_without_numpy_and_retry():
    run_python("""
        import sys
        sys.modules["numpy"] = None                      # NumPy cannot be imported
        from siteamp import _utils
        assert _utils.__doc__ == "" and len(_utils.__all__) == 4
        assert "numpy" not in sys.modules or sys.modules["numpy"] is None

        for call in (lambda: _utils._campbell_bozorgnia_2014_frequencies(),
                     lambda: _utils._bayless_abrahamson_2018_eas([1.0], [1.0], [1.0])):
            try:
                try:
                    call()
                except Exception:
                    raise AssertionError("the fault must not be caught as an Exception")
            except BaseException as fault:
                assert type(fault).__bases__ == (BaseException,), type(fault).__mro__
                message = fault.args[0]
                assert fault.args == (message,)
                assert message.startswith("Failed to access NumPy array API capsule: "), message
                assert "ModuleNotFoundError" in message or "ImportError" in message, message
            else:
                raise AssertionError("no fault")

        # binding errors need no NumPy
        try:
            _utils._campbell_bozorgnia_2014(1)
        except TypeError as error:
            assert "missing 2 required positional arguments" in str(error)

        del sys.modules["numpy"]                         # NumPy is back
        import numpy as np
        assert _utils._campbell_bozorgnia_2014_frequencies()[21] == 1000.0
        v = np.array([300.0])
        assert _utils._campbell_bozorgnia_2014(v, v, v).shape == (1, 22)
    """)


# A stand-in NumPy: the real array API table, reached through module names of
# the caller's choosing, optionally with some table slots replaced.
STAND_IN = """
import ctypes, sys, types
import numpy as real
import numpy.lib
from siteamp import _utils

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
real_capsule = real._core.multiarray._ARRAY_API
real_table = api.PyCapsule_GetPointer(real_capsule, None)

def table_with(**replaced):
    slots = (ctypes.c_void_p * 300).from_address(real_table)
    table = (ctypes.c_void_p * 300)(*slots)
    keep = []
    for index, value in replaced.items():
        function = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda value=value: value)
        keep.append(function)
        table[int(index[1:])] = ctypes.cast(function, ctypes.c_void_p)
    keep.append(table)
    return api.PyCapsule_New(ctypes.addressof(table), None, None), keep

def stand_in(version, core, capsule):
    numpy = types.ModuleType("numpy"); numpy.__version__ = version
    lib = types.ModuleType("numpy.lib"); lib.NumpyVersion = real.lib.NumpyVersion
    package = types.ModuleType(core)
    multiarray = types.ModuleType(core + ".multiarray"); multiarray._ARRAY_API = capsule
    saved = {name: sys.modules.get(name) for name in ("numpy", "numpy.lib", core, core + ".multiarray")}
    sys.modules.update({"numpy": numpy, "numpy.lib": lib, core: package, core + ".multiarray": multiarray})
    return saved, multiarray

def restore(saved):
    for name, module in saved.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module

def fault_of(call):
    try:
        call()
    except Exception:
        raise
    except BaseException as fault:
        return fault.args[0]
    raise AssertionError("no fault")
"""


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_numpy_1_layout_is_served():
    run_python(STAND_IN + """
saved, multiarray = stand_in("1.26.4", "numpy.core", real_capsule)
frequencies = _utils._campbell_bozorgnia_2014_frequencies()
v = real.array([300.0, 500.0])
assert _utils._campbell_bozorgnia_2014(v, v, v).shape == (2, 22)
assert hasattr(multiarray, "_shared_borrow_registry")   # the registry lives beside the table
restore(saved)
assert frequencies[0] == 0.1
""")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize(
    "slots, message",
    [
        ({"s211": 0xB}, "RuntimeError: module was compiled against NumPy C-API version 0xc (NumPy 1.15) "
                        "but the running NumPy has C-API version 0xb"),
        ({"s0": 0x3000000}, "RuntimeError: module compiled against ABI version 0x2000000 "
                            "but this version of numpy is 0x3000000"),
        ({"s210": 2}, "RuntimeError: module compiled as little endian, but detected different endianness at runtime"),
    ],
    ids=["feature level", "ABI", "byte order"],
)
def test_unsuitable_numpy_is_refused_then_retried(slots, message):
    run_python(STAND_IN + f"""
capsule, keep = table_with(**{slots!r})
saved, _ = stand_in("2.3.0", "numpy._core", capsule)
message = fault_of(_utils._campbell_bozorgnia_2014_frequencies)
restore(saved)
assert message == "Failed to access NumPy array API capsule: " + {message!r}, message
assert _utils._campbell_bozorgnia_2014_frequencies()[21] == 1000.0   # a later call tries again
""")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_capsule_of_the_wrong_type_is_refused():
    run_python(STAND_IN + """
saved, _ = stand_in("2.3.0", "numpy._core", "not a capsule")
message = fault_of(_utils._campbell_bozorgnia_2014_frequencies)
restore(saved)
assert message.startswith("Failed to access NumPy array API capsule: TypeError"), message
assert _utils._campbell_bozorgnia_2014_frequencies().shape == (22,)
""")
