"""The shared borrow registry: read borrows are counted and given back; a
writable borrow held by another module is refused."""
import sys

import numpy as np
import pytest

from siteamp import _utils
from borrow_client import WritableBorrow, registry
from support import fault_of, run_python

cb14 = _utils._campbell_bozorgnia_2014


@pytest.fixture
def arrays():
    values = np.array([300.0, 500.0, 760.0, 900.0])
    cb14(values, values, values)  # publishes the registry
    return values.copy(), np.full(4, 760.0), np.full(4, 0.2)


def test_registry_is_published_with_its_version(arrays):
    assert registry().version == 1


@pytest.mark.thread_unsafe(reason="holds writable borrows of shared arrays")
@pytest.mark.parametrize("position", [0, 1, 2])
def test_writable_borrow_elsewhere_is_refused(arrays, position):
    target = arrays[position]
    before = [sys.getrefcount(a) for a in arrays]
    with WritableBorrow(target):
        fault = fault_of(lambda: cb14(*arrays))
    assert type(fault).__bases__ == (BaseException,)
    assert "already borrowed" in fault.args[0]
    assert [sys.getrefcount(a) for a in arrays] == before
    # everything the failed call borrowed was given back: a writable borrow of every input now succeeds
    for array in arrays:
        with WritableBorrow(array):
            pass
    assert cb14(*arrays).shape == (4, 22)


def test_overlapping_view_is_refused_and_disjoint_view_is_not(arrays):
    vs30, sim, pga = arrays
    whole = np.zeros(8)
    whole[:] = 400.0
    with WritableBorrow(whole[2:6]):
        fault_of(lambda: cb14(whole[4:8], whole[4:8], whole[4:8]))        # overlaps elements 4, 5
        fault_of(lambda: cb14(whole[::2], whole[::2], whole[::2]))        # spans the borrowed range
        assert cb14(whole[6:], whole[6:], whole[6:]).shape == (2, 22)     # disjoint
    with WritableBorrow(whole.reshape(2, 4)[0]):                        # via a chain of array bases
        fault_of(lambda: cb14(whole[1:3], whole[1:3], whole[1:3]))


@pytest.mark.thread_unsafe(reason="holds writable borrows of shared arrays")
def test_read_borrows_coexist_and_are_released(arrays):
    vs30, sim, pga = arrays
    cb14(vs30, vs30, vs30)  # three read borrows of one array at once
    for array in arrays:
        with WritableBorrow(array):
            pass


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize(
    "replacement, expected",
    [("'not a registry'", "is not a borrow registry"),
     ("__import__('ctypes').pythonapi.PyCapsule_New", None)],
    ids=["not a capsule", "other version"],
)
def test_unusable_registry_attribute(replacement, expected):
    run_python(f"""
        import ctypes
        import numpy as np
        from siteamp import _utils
        multiarray = np._core.multiarray
        if {expected!r} is None:
            # a registry of another version
            version = (ctypes.c_uint * 8)(99)
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            multiarray._shared_borrow_registry = new(ctypes.addressof(version), b"shared_borrow_registry", None)
            expected = "has version 99"
        else:
            multiarray._shared_borrow_registry = {replacement}
            expected = {expected!r}
        v = np.array([300.0])
        try:
            _utils._campbell_bozorgnia_2014(v, v, v)
        except Exception:
            raise
        except BaseException as fault:
            message = fault.args[0]
            assert message.startswith("Internal borrow checking API error: "), message
            assert expected in message, message
        else:
            raise AssertionError("no fault")
        del multiarray._shared_borrow_registry      # the failed lookup is not remembered
        assert _utils._campbell_bozorgnia_2014(v, v, v).shape == (1, 22)
    """)
