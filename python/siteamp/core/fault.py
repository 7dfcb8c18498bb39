"""The type of the internal faults of `siteamp._utils`, as `siteamp.NativeFault`.

`_utils` makes the type once per process, at the first internal fault, and
offers no other way to reach it. So the first read of `siteamp.NativeFault`
provokes one fault on purpose: it holds a writable borrow of a private
one-element array in the shared borrow registry (as another extension
module that writes into the array would) and asks `_utils` to read that
array, which `_utils` refuses with an internal fault. The type of that
fault is the type every later fault has.

The type is named "siteamp.NativeFault", so pickle finds it (and makes it
in the receiving process the same way) as the attribute `NativeFault` of
the package: caught faults cross process pools and `dask.distributed`.
"""

import ctypes

from siteamp import _utils

__all__ = ["native_fault_type"]

# The C layout of the shared borrow registry (version 1), as other extension
# modules see it.
_REGISTRY_ATTRIBUTE = "_shared_borrow_registry"
_REGISTRY_CAPSULE = b"shared_borrow_registry"
_REGISTRY_VERSION = 1
_GRANTED = 0


class _Key(ctypes.Structure):
    _fields_ = [
        ("owner", ctypes.c_void_p),
        ("begin", ctypes.c_size_t),
        ("end", ctypes.c_size_t),
        ("exclusive", ctypes.c_int),
    ]


# PYFUNCTYPE: the registry is called by a thread attached to the interpreter,
# and its errors are Python exceptions.
_Acquire = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.c_int, ctypes.POINTER(_Key))
_Release = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Key))


class _Registry(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint),
        ("context", ctypes.c_void_p),
        ("acquire", _Acquire),
        ("release", _Release),
    ]


def _registry(multiarray: object) -> _Registry:
    capsule = getattr(multiarray, _REGISTRY_ATTRIBUTE)
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    registry = _Registry.from_address(get_pointer(capsule, _REGISTRY_CAPSULE))
    if registry.version != _REGISTRY_VERSION:
        raise RuntimeError(f"the shared borrow registry has version {registry.version}, not {_REGISTRY_VERSION}")
    return registry


def native_fault_type() -> type[BaseException]:
    """The internal-fault type of `_utils`, made by one deliberate fault if not yet made.

    Returns
    -------
    type
        The exception type, derived directly from `BaseException`.

    Raises
    ------
    RuntimeError
        If the deliberate fault cannot be provoked (NumPy or the borrow
        registry is not available).
    """
    import numpy as np

    private = np.zeros(1)
    # A first call publishes the registry on NumPy's module if no module has yet.
    _utils._campbell_bozorgnia_2014(private, private, private)
    registry = _registry(np._core.multiarray)
    key = _Key()
    status = registry.acquire(registry.context, private, 1, ctypes.byref(key))
    if status != _GRANTED:
        raise RuntimeError(f"the shared borrow registry refused a writable borrow of a private array ({status})")
    try:
        _utils._campbell_bozorgnia_2014(private, private, private)
    except Exception as error:
        raise RuntimeError(f"_utils read an array borrowed for writing and raised {error!r}") from error
    except BaseException as fault:
        fault_type = type(fault)
        if fault_type.__bases__ != (BaseException,) or fault_type.__module__ == "builtins":
            raise  # KeyboardInterrupt or SystemExit: not ours to swallow
        return fault_type
    finally:
        registry.release(registry.context, ctypes.byref(key))
    raise RuntimeError("_utils read an array borrowed for writing without a fault")
