"""How the three input arrays are read: any layout, never written or kept."""
import sys

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from siteamp import _utils
from support import bits

cb14 = _utils._campbell_bozorgnia_2014

VS30 = np.array([760.0, 300.0, 500.0, 150.0, 1200.0, 400.0])
SIM = np.array([760.0, 760.0, 400.0, 1100.0, 300.0, 865.0])
PGA = np.array([0.1, 0.3, 0.0, 1.5, 0.05, 0.7])


def unaligned(values):
    raw = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64)
    view[:] = values
    assert view.ctypes.data % 8 != 0
    return view


def structured_field(values):
    records = np.zeros(values.size, dtype=[("a", "f4"), ("x", "<f8")])
    records["x"] = values
    field = records["x"]
    assert field.strides == (12,)
    return field


def reversed_view(values):
    return values[::-1].copy()[::-1]


def strided(values):
    doubled = np.zeros(values.size * 2)
    doubled[::2] = values
    return doubled[::2]


def column(values):
    table = np.zeros((values.size, 4))
    table[:, 2] = values
    return table[:, 2]


def read_only(values):
    copy = values.copy()
    copy.flags.writeable = False
    return copy


class Tagged(np.ndarray):
    pass


LAYOUTS = {
    "reversed": reversed_view,
    "stride 16": strided,
    "column of 2-D": column,
    "read-only": read_only,
    "unaligned": unaligned,
    "structured field": structured_field,
    "subclass": lambda v: v.copy().view(Tagged),
    "masked": lambda v: np.ma.masked_array(v.copy(), mask=[True] * v.size),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_layout_gives_the_same_bits(layout):
    expected = cb14(VS30, SIM, PGA)
    for position in range(3):
        args = [VS30, SIM, PGA]
        args[position] = layout(args[position])
        np.testing.assert_array_equal(bits(cb14(*args)), bits(expected))


def test_reversed_view_is_read_in_view_order():
    base = np.array([760.0, 300.0, 500.0])
    view = base[::-1]
    assert view.strides == (-8,)
    sim, pga = np.full(3, 760.0), np.full(3, 0.2)
    np.testing.assert_array_equal(cb14(view, sim, pga), cb14(np.array([500.0, 300.0, 760.0]), sim, pga))


def test_zero_stride_broadcast_is_read_as_one_value():
    sim = np.broadcast_to(np.float64(760.0), (3,))
    assert sim.strides == (0,) and not sim.flags.writeable
    np.testing.assert_array_equal(cb14(VS30[:3], sim, PGA[:3]), cb14(VS30[:3], np.full(3, 760.0), PGA[:3]))


def test_same_array_for_all_three_arguments():
    values = np.array([400.0, 0.3, 800.0])
    expected = cb14(values.copy(), values.copy(), values.copy())
    np.testing.assert_array_equal(bits(cb14(values, values, values)), bits(expected))


@pytest.mark.parametrize("n", [0, 1])
def test_small_inputs(n):
    result = cb14(VS30[:n].copy(), SIM[:n].copy(), PGA[:n].copy())
    assert result.shape == (n, 22)


def test_inputs_are_never_written():
    arrays = [VS30.copy(), SIM.copy(), PGA.copy()]
    before = [a.copy() for a in arrays]
    cb14(*arrays)
    for a, b in zip(arrays, before):
        np.testing.assert_array_equal(bits(a), bits(b))


CASES = {
    "success": (VS30, SIM, PGA),
    "refused vs30_sim": (VS30, [1.0], PGA),
    "refused pga": (VS30, SIM, PGA.astype(np.float32)),
    "unequal lengths": (VS30, SIM, PGA[:2]),
    "missing argument": (VS30, SIM),
}


@pytest.mark.thread_unsafe(reason="counts references")
@pytest.mark.parametrize("args", CASES.values(), ids=CASES.keys())
def test_reference_counts_are_unchanged(args):
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    for _ in range(3):  # warm-up: first-use state is made once
        try:
            cb14(*args)
        except (TypeError, ValueError):
            pass
    before = [sys.getrefcount(a) for a in arrays]
    for _ in range(100):
        try:
            cb14(*args)
        except (TypeError, ValueError):
            pass
    assert [sys.getrefcount(a) for a in arrays] == before


def test_enormous_zero_stride_input_ends_in_memory_error():
    huge = as_strided(np.zeros(1), shape=(2**58,), strides=(0,))
    with pytest.raises(MemoryError):
        cb14(huge, huge, huge)
    # the module is still usable afterwards
    assert cb14(VS30, SIM, PGA).shape == (6, 22)
