import inspect

import pytest

from siteamp import _utils

AMPLIFICATION = ["_campbell_bozorgnia_2014", "_bayless_abrahamson_2018_eas"]
FREQUENCIES = ["_campbell_bozorgnia_2014_frequencies", "_bayless_abrahamson_2018_frequencies"]


def test_module_namespace():
    assert _utils.__doc__ == ""
    assert _utils.__all__ == [
        "_bayless_abrahamson_2018_eas",
        "_bayless_abrahamson_2018_frequencies",
        "_campbell_bozorgnia_2014_frequencies",
        "_campbell_bozorgnia_2014",
    ]
    namespace = {}
    exec("from siteamp._utils import *", namespace)
    assert set(_utils.__all__) <= set(namespace)
    own = {name for name in vars(_utils) if not (name.startswith("__") and name.endswith("__"))}
    assert own == set(_utils.__all__)


@pytest.mark.parametrize("name", AMPLIFICATION + FREQUENCIES)
def test_function_objects(name):
    function = getattr(_utils, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == _utils.__name__
    assert function.__self__ is None
    assert function.__doc__ is None
    expected = "(vs30_py, vs30_sim_py, pga_py)" if name in AMPLIFICATION else "()"
    assert function.__text_signature__ == expected
    assert repr(function) == f"<built-in function {name}>"


@pytest.mark.parametrize("name", AMPLIFICATION)
def test_signature_has_three_required_parameters(name):
    parameters = inspect.signature(getattr(_utils, name)).parameters
    assert list(parameters) == ["vs30_py", "vs30_sim_py", "pga_py"]
    for parameter in parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_module_declares_it_needs_no_gil():
    import sys

    assert not sys._is_gil_enabled()


@pytest.mark.parametrize("name", FREQUENCIES)
def test_frequency_functions_take_no_arguments(name):
    function = getattr(_utils, name)
    with pytest.raises(TypeError, match="takes no arguments"):
        function(1)
    with pytest.raises(TypeError):
        function(x=1)
