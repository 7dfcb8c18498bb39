"""Properties over arbitrary inputs: any float64 bit pattern in any layout
gives the bits of the contiguous call; anything that is not a one-dimensional
native float64 array is refused as it must be; arguments bind by the rules of
a Python signature in any order. Nothing crashes.

The examples are fixed (derandomized, no database), so every run tries the
same inputs."""
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from siteamp import _utils
from support import bits

FUNCTIONS = {_utils._campbell_bozorgnia_2014: 22, _utils._bayless_abrahamson_2018_eas: 301}
NAMES = ("vs30_py", "vs30_sim_py", "pga_py")


def fixed(examples):
    return settings(max_examples=examples, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def pattern(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


# ---- Values: any 64-bit pattern, with the interesting ones made likely.

SPECIAL_BITS = [
    0x0000000000000000, 0x8000000000000000,                      # +0, -0
    0x7FF0000000000000, 0xFFF0000000000000,                      # +inf, -inf
    0x7FF8000000000000, 0xFFF8000000000000,                      # quiet NaNs of both signs
    0x7FF8000000000001, 0x7FFFFFFFFFFFFFFF, 0xFFF8DEADBEEF0000,  # NaN payloads
    0x7FF0000000000001, 0xFFF4000000000000,                      # signalling NaNs
    0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x000FFFFFFFFFFFFF,  # subnormals
    0x0010000000000000, 0x7FEFFFFFFFFFFFFF,                      # smallest normal, largest finite
] + [pattern(x) for x in (760.0, 1000.0, 1100.0, 865.0, 400.0, 360.0, 180.0, 150.0, 300.0, 0.1, 0.3, 5.0, -1.0)]

float_bits = st.one_of(
    st.integers(0, 2**64 - 1),
    st.sampled_from(SPECIAL_BITS),
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True).map(pattern),
    st.floats(100.0, 2500.0).map(pattern),   # ordinary Vs30
    st.floats(0.0, 5.0).map(pattern),        # ordinary PGA
)


def column_bits(n):
    return st.lists(float_bits, min_size=n, max_size=n).map(lambda b: np.array(b, dtype=np.uint64))


site_columns = st.integers(0, 9).flatmap(lambda n: st.tuples(column_bits(n), column_bits(n), column_bits(n)))


# ---- Layouts: the same values at any stride, offset and alignment, in
# plain arrays, views, subclasses and masked arrays.

class Tagged(np.ndarray):
    pass


@st.composite
def layouts(draw):
    return {
        "stride": draw(st.sampled_from([8, 16, 12, 20, 24, 56, 4096])) * draw(st.sampled_from([1, -1])),
        "offset": draw(st.integers(0, 7)),
        "wrapper": draw(st.sampled_from(["plain", "read-only", "subclass", "masked", "column"])),
    }


def laid_out(column, layout, order="="):
    """A one-dimensional float64 array (byte order `order`) holding the bit
    patterns `column`, laid out as `layout` says."""
    n, stride, offset = column.size, layout["stride"], layout["offset"]
    if layout["wrapper"] == "column":
        table = np.zeros((n, 3), dtype=np.dtype("f8").newbyteorder(order))
        view = table[:, 1]
    else:
        span = (n - 1) * abs(stride) + 8 if n else 0
        raw = np.zeros(offset + span + 8, dtype=np.uint8)
        start = offset + (span - 8 if stride < 0 and n else 0)
        view = np.ndarray((n,), dtype=np.dtype("f8").newbyteorder(order), buffer=raw, offset=start,
                          strides=(stride,))
    view.view(np.dtype("u8").newbyteorder(order))[...] = column   # the patterns, exactly
    if layout["wrapper"] == "read-only":
        view.flags.writeable = False
    elif layout["wrapper"] == "subclass":
        view = view.view(Tagged)
    elif layout["wrapper"] == "masked":
        view = np.ma.masked_array(view, mask=[k % 2 == 0 for k in range(n)])
    return view


def contiguous(column):
    return column.view(np.float64).copy()


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@fixed(120)
@given(site_columns, st.tuples(layouts(), layouts(), layouts()), st.booleans())
def test_any_layout_gives_the_contiguous_bits(function, columns, chosen, broadcast):
    if broadcast:  # one site, read through zero strides
        columns = tuple(np.repeat(c[:1], 4) for c in columns if c.size) or columns
    plain = [contiguous(c) for c in columns]
    expected = function(*plain)
    n = plain[0].size
    assert expected.shape == (n, FUNCTIONS[function])
    assert expected.strides == ((8 * FUNCTIONS[function], 8) if n else (0, 0))

    if broadcast and n:
        views = [np.broadcast_to(p[:1], (n,)) for p in plain]
    else:
        views = [laid_out(c, layout) for c, layout in zip(columns, chosen)]
    before = [bits(np.asarray(v)).copy() for v in views]
    got = function(*views)
    np.testing.assert_array_equal(bits(got), bits(expected))
    for view, was in zip(views, before):                        # inputs are never written
        np.testing.assert_array_equal(bits(np.asarray(view)), was)
    for i in range(n):                                          # each row is its own site's
        one = function(*(p[i:i + 1] for p in plain))
        np.testing.assert_array_equal(bits(got[i]), bits(one[0]))


# ---- Acceptance: exactly the one-dimensional native float64 arrays.

class WithArrayMethod:
    def __array__(self, dtype=None, copy=None):
        return np.zeros(2)


class WithInterface:
    def __init__(self):
        self.__array_interface__ = np.zeros(2).__array_interface__


class Disguised:
    """Claims, to Python, to be an ndarray."""
    __class__ = property(lambda self: np.ndarray)


class Liar(np.ndarray):
    """Tells Python it is one-dimensional float64, whatever it is."""
    ndim = property(lambda self: 1)
    dtype = property(lambda self: np.dtype(np.float64))
    shape = property(lambda self: (2,))


NON_ARRAYS = [None, 1.0, 300, "300", b"\x00" * 16, [300.0, 760.0], (300.0,), {"vs30": 1.0}, range(2),
              np.float64(300.0), np.int64(3), bytearray(16), memoryview(np.zeros(2)), np.ndarray, Ellipsis,
              WithArrayMethod(), WithInterface(), Disguised(), __import__("array").array("d", [1.0, 2.0])]

DTYPES = ["f8", "<f8", ">f8", "f4", "f2", "longdouble", "i8", "u8", "u1", "c16", "?", "O", "V8", "M8[s]", "m8[s]",
          [("x", "f8")], np.dtype("f8", metadata={"unit": "m/s"})]


def native_float64(dtype):
    return dtype.fields is None and dtype.subdtype is None and dtype == np.dtype(np.float64)


@st.composite
def candidates(draw, length):
    """An argument of any kind, and whether it must be accepted."""
    kind = draw(st.sampled_from(["array", "array", "array", "shape", "non-array", "liar"]))
    if kind == "non-array":
        return draw(st.sampled_from(NON_ARRAYS)), False
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    if kind == "liar":
        shape = draw(st.sampled_from([(length,), (1, length), (length, 1)]))
        return np.zeros(shape).view(Liar), len(shape) == 1
    if kind == "shape":
        shape = draw(st.sampled_from([(), (length, 1), (1, length), (1, 1, length), (0, length)]))
        return np.zeros(shape, dtype=dtype), False
    array = np.zeros(draw(st.sampled_from([length, 2 * length])), dtype=dtype)[::draw(st.sampled_from([1, 2, -1]))]
    array = array[:length] if array.size >= length else array
    wrapper = draw(st.sampled_from(["plain", "subclass", "masked", "matrix"]))
    if wrapper == "subclass":
        array = array.view(Tagged)
    elif wrapper == "masked":
        array = np.ma.masked_array(array)
    elif wrapper == "matrix" and dtype.kind not in "OVMm":
        return array.reshape(1, -1).view(np.matrix), False   # (a view: no deprecation warning)
    return array, native_float64(dtype)


def refusal_message(value):
    if value is None:
        return "'None' is not an instance of 'ndarray'"
    return f"'{type(value).__qualname__}' object is not an instance of 'ndarray'"


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@fixed(250)
@given(st.integers(1, 4).flatmap(lambda n: st.tuples(candidates(n), candidates(n), candidates(n))))
def test_accepts_exactly_one_dimensional_native_float64_arrays(function, chosen):
    args = [value for value, _ in chosen]
    refused = [k for k, (_, accepted) in enumerate(chosen) if not accepted]
    try:
        result = function(*args)
    except TypeError as error:
        assert refused, f"refused an acceptable argument: {error}"
        first = refused[0]                                    # the first refused argument, in parameter order
        assert error.args == (refusal_message(args[first]),)
        assert error.__notes__ == [f"while processing '{NAMES[first]}'"]
        return
    except ValueError as error:
        assert not refused, f"examined past a refusable argument: {error}"
        assert len({np.ndarray.__len__(a) for a in args}) > 1
        assert error.args == ("vs30, vs30_sim, and pga arrays must have the same length",)
        return
    assert not refused, f"accepted {type(args[refused[0]]).__name__} as {NAMES[refused[0]]}"
    assert result.shape == (np.ndarray.__len__(args[0]), FUNCTIONS[function])


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@fixed(60)
@given(st.integers(0, 5).flatmap(column_bits), layouts())
def test_byte_swapped_float64_is_refused(function, column, layout):
    native = laid_out(column, layout, "=")
    swapped = laid_out(column, layout, ">")   # this machine is little-endian
    assert function(native, native, native).shape[0] == column.size
    for position in range(3):
        args = [native, native, native]
        args[position] = swapped
        with pytest.raises(TypeError) as caught:
            function(*args)
        assert caught.value.args == (refusal_message(swapped),)
        assert caught.value.__notes__ == [f"while processing '{NAMES[position]}'"]


# ---- Argument orders: a Python model of binding.

def expected_binding(name, positional, keywords):
    """The TypeError message a Python function of this signature raises, or
    None when the call binds."""
    if positional > 3:
        return f"{name}() takes 3 positional arguments but {positional} were given"
    filled = [k < positional for k in range(3)]
    for keyword in keywords:
        if keyword not in NAMES:
            return f"{name}() got an unexpected keyword argument '{keyword}'"
        k = NAMES.index(keyword)
        if filled[k]:
            return f"{name}() got multiple values for argument '{keyword}'"
        filled[k] = True
    missing = [f"'{NAMES[k]}'" for k in range(3) if not filled[k]]
    if not missing:
        return None
    listed = missing[0] if len(missing) == 1 else (
        f"{missing[0]} and {missing[1]}" if len(missing) == 2 else f"{missing[0]}, {missing[1]}, and {missing[2]}")
    word = "argument" if len(missing) == 1 else "arguments"
    return f"{name}() missing {len(missing)} required positional {word}: {listed}"


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@fixed(200)
@given(st.integers(0, 4),
       st.lists(st.sampled_from(NAMES + ("vs30", "pga", "VS30_PY", "vs30_py\x00", "é")), max_size=5, unique=True))
def test_any_argument_order(function, positional, keywords):
    arrays = [np.array([300.0, 760.0, 150.0]), np.array([760.0, 400.0, 1100.0]), np.array([0.3, 0.1, 2.0])]
    args = [arrays[k % 3] for k in range(positional)]
    kwargs = {keyword: arrays[NAMES.index(keyword)] if keyword in NAMES else arrays[0] for keyword in keywords}
    message = expected_binding(function.__name__, positional, keywords)
    if message is None:
        np.testing.assert_array_equal(bits(function(*args, **kwargs)), bits(function(*arrays)))
    else:
        with pytest.raises(TypeError) as caught:
            function(*args, **kwargs)
        assert caught.value.args == (message,)
        assert not hasattr(caught.value, "__notes__")
