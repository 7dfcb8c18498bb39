"""Binding and refusal of the amplification functions' arguments."""
import array

import numpy as np
import pytest

from siteamp import _utils

FUNCTIONS = [_utils._campbell_bozorgnia_2014, _utils._bayless_abrahamson_2018_eas]
A = np.array([300.0, 760.0])
B = np.array([760.0, 760.0])
C = np.array([0.1, 0.2])


@pytest.fixture(params=FUNCTIONS, ids=lambda f: f.__name__)
def function(request):
    return request.param


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() missing 3 required positional arguments: 'vs30_py', 'vs30_sim_py', and 'pga_py'"),
        ((A, B), {}, "{}() missing 1 required positional argument: 'pga_py'"),
        ((), {"pga_py": C}, "{}() missing 2 required positional arguments: 'vs30_py' and 'vs30_sim_py'"),
        ((A,), {}, "{}() missing 2 required positional arguments: 'vs30_sim_py' and 'pga_py'"),
        ((A, B, C, C), {}, "{}() takes 3 positional arguments but 4 were given"),
        ((A, B, C, C), {"nope": 1}, "{}() takes 3 positional arguments but 4 were given"),
        ((A, B, C), {"vs30": A}, "{}() got an unexpected keyword argument 'vs30'"),
        ((A, B), {"vs30_py": A}, "{}() got multiple values for argument 'vs30_py'"),
        ((A, B), {"foo": A, "vs30_py": A}, "{}() got an unexpected keyword argument 'foo'"),
        ((A, B), {"vs30_py": A, "foo": A}, "{}() got multiple values for argument 'vs30_py'"),
        ((A, B), {"\udcff": A}, "{}() got an unexpected keyword argument '\udcff'"),
        ((A, B), {"pga_py\x00": A}, "{}() got an unexpected keyword argument 'pga_py\x00'"),
    ],
)
def test_binding_errors(function, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert caught.type is TypeError
    assert caught.value.args == (message.format(function.__name__),)
    assert not hasattr(caught.value, "__notes__")


def test_binding_comes_before_any_argument_test(function):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'pga_py'"):
        function("not an array", None)


def test_keywords_bind_by_name_in_any_order(function):
    expected = function(A, B, C)
    got = function(pga_py=C, vs30_py=A, vs30_sim_py=B)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(function(A, pga_py=C, vs30_sim_py=B), expected)


# Every kind of argument the module refuses, and its fixed message. Nothing is
# converted: a buffer of doubles and a subclass of the wrong shape are refused
# like a list.
REFUSED = [
    ([300.0], "'list' object is not an instance of 'ndarray'"),
    ((300.0,), "'tuple' object is not an instance of 'ndarray'"),
    (300.0, "'float' object is not an instance of 'ndarray'"),
    (300, "'int' object is not an instance of 'ndarray'"),
    ("300", "'str' object is not an instance of 'ndarray'"),
    (array.array("d", [300.0, 760.0]), "'array' object is not an instance of 'ndarray'"),
    (memoryview(np.array([300.0, 760.0])), "'memoryview' object is not an instance of 'ndarray'"),
    (np.float64(300.0), "'float64' object is not an instance of 'ndarray'"),
    (None, "'None' is not an instance of 'ndarray'"),
    (np.zeros((2, 1)), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((1, 2)), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
    (np.array(300.0), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=np.float32), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=np.float16), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=np.longdouble), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=np.complex128), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=bool), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=object), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(2, dtype=">f8"), "'ndarray' object is not an instance of 'ndarray'"),
    (np.ma.masked_array([1.0, 2.0]).reshape(1, 2), "'MaskedArray' object is not an instance of 'ndarray'"),
]
NAMES = ["vs30_py", "vs30_sim_py", "pga_py"]


@pytest.mark.parametrize("position", [0, 1, 2], ids=NAMES)
@pytest.mark.parametrize("value, message", REFUSED, ids=[m.split()[0] + str(i) for i, (_, m) in enumerate(REFUSED)])
def test_refused_argument(function, position, value, message):
    """The fixed message, and one note only: the one naming the argument."""
    args = [A, B, C]
    args[position] = value
    with pytest.raises(TypeError) as caught:
        function(*args)
    assert caught.type is TypeError
    assert caught.value.args == (message,)
    assert caught.value.__notes__ == [f"while processing '{NAMES[position]}'"]


def test_first_refused_argument_is_reported(function):
    with pytest.raises(TypeError) as caught:
        function([1.0], B, None)
    assert caught.value.args == ("'list' object is not an instance of 'ndarray'",)
    assert caught.value.__notes__ == ["while processing 'vs30_py'"]


def test_refusal_comes_before_length_check(function):
    with pytest.raises(TypeError) as caught:
        function(A, [760.0], np.zeros(5))
    assert caught.value.__notes__ == ["while processing 'vs30_sim_py'"]


@pytest.mark.parametrize("lengths", [(2, 2, 3), (3, 3, 2), (0, 3, 3), (3, 0, 3), (1, 2, 1)])
def test_unequal_lengths(function, lengths):
    arrays = [np.full(n, 500.0) for n in lengths]
    with pytest.raises(ValueError) as caught:
        function(*arrays)
    assert caught.type is ValueError
    assert caught.value.args == ("vs30, vs30_sim, and pga arrays must have the same length",)
    assert not hasattr(caught.value, "__notes__")
