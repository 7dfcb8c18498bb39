"""Subinterpreters: the module keeps process-wide Python objects, so it loads
only in the main interpreter; anywhere else the import fails cleanly and the
main interpreter is unaffected."""
import pytest

from support import run_python

pytestmark = pytest.mark.thread_unsafe(reason="starts interpreters in a subprocess")

CHECK_MAIN = """
import numpy as np
from siteamp import _utils
v = np.array([300.0, 760.0])
assert _utils._campbell_bozorgnia_2014(v, v, v).shape == (2, 22)
assert _utils._bayless_abrahamson_2018_eas(v, v, v).shape == (2, 301)
assert _utils._campbell_bozorgnia_2014_frequencies()[21] == 1000.0
"""

# Runs an import in a new interpreter made from `config` and returns the
# type name and message of the exception it ended with (None if none).
ATTEMPT = """
import _interpreters

def attempt(config, code="from siteamp import _utils"):
    interpreter = _interpreters.create(config)
    try:
        failure = _interpreters.exec(interpreter, code)
    finally:
        _interpreters.destroy(interpreter)
    return None if failure is None else (failure.type.__name__, failure.msg)

def legacy():
    # (the free-threaded build makes no interpreter that skips the import
    # system's check of extension modules)
    return _interpreters.new_config("legacy")
"""


def test_isolated_interpreter_refuses_the_import():
    run_python(CHECK_MAIN + """
from concurrent import interpreters
for _ in range(5):
    interpreter = interpreters.create()          # its own GIL and allocator
    try:
        interpreter.exec("from siteamp import _utils")
    except interpreters.ExecutionFailed as failed:
        assert failed.excinfo.type.__name__ == "ImportError", failed.excinfo
        assert "does not support loading in subinterpreters" in failed.excinfo.msg, failed.excinfo.msg
    else:
        raise AssertionError("the module was loaded in an isolated interpreter")
    finally:
        interpreter.close()
""" + CHECK_MAIN)


@pytest.mark.parametrize("main_first", [True, False], ids=["main imports first", "subinterpreter first"])
def test_shared_allocator_interpreter_is_refused(main_first):
    # A legacy interpreter shares the main interpreter's allocator and passes
    # the import system's check; the module refuses it itself, whichever
    # interpreter came first, so no object made in one is used by the other.
    run_python(ATTEMPT + (CHECK_MAIN if main_first else "") + """
for _ in range(3):
    failure = attempt(legacy())
    assert failure == ("ImportError", "module siteamp._utils can only be loaded in the main interpreter"), failure
# a failed call in the subinterpreter cannot have made the process-wide items there
failure = attempt(legacy(), "from siteamp import _utils; _utils._bayless_abrahamson_2018_eas()")
assert failure[0] == "ImportError", failure
""" + CHECK_MAIN + """
try:
    _utils._campbell_bozorgnia_2014(v, [1.0], v)
except TypeError as error:
    assert error.__notes__ == ["while processing 'vs30_sim_py'"]
else:
    raise AssertionError("no TypeError")
""")
