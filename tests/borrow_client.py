"""Another user of the shared borrow registry, reached from Python through
ctypes the way a second extension module would reach it from C."""
import ctypes

import numpy as np

ATTRIBUTE = "_shared_borrow_registry"
CAPSULE = b"shared_borrow_registry"


class Key(ctypes.Structure):
    _fields_ = [("owner", ctypes.c_void_p), ("begin", ctypes.c_size_t), ("end", ctypes.c_size_t),
                ("exclusive", ctypes.c_int)]


# PYFUNCTYPE: the registry must be called by a thread attached to the interpreter.
Acquire = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.c_int, ctypes.POINTER(Key))
Release = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Key))


class Registry(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint), ("context", ctypes.c_void_p), ("acquire", Acquire),
                ("release", Release)]


def registry():
    capsule = getattr(np._core.multiarray, ATTRIBUTE)
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return Registry.from_address(get_pointer(capsule, CAPSULE))


class WritableBorrow:
    """Holds a writable borrow of an array while the block runs."""

    def __init__(self, array):
        self.array, self.key, self.registry = array, Key(), registry()

    def __enter__(self):
        status = self.registry.acquire(self.registry.context, self.array, 1, ctypes.byref(self.key))
        assert status == 0, f"writable borrow refused ({status})"
        return self

    def __exit__(self, *exc):
        self.registry.release(self.registry.context, ctypes.byref(self.key))
