"""The package's exceptions travel: they pickle and unpickle, in this process and in another
(process pools, `dask.distributed`), and `siteamp.NativeFault` is the type `_utils` raises."""

import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from borrow_client import WritableBorrow

import siteamp
from siteamp import _utils
from siteamp.io.atomic import OutputError
from siteamp.io.stations import MissingPga, StationFileError

# Made afresh in each test (a note is added to them).
EXCEPTIONS = {
    "station file error": lambda: StationFileError("stations.csv", 12, "Vs30 'fast' is not a number"),
    "station file error without a line": lambda: StationFileError("stations.csv", None, "no such file"),
    "missing PGA": lambda: MissingPga("stations.txt", 3, "station 'A' has no PGA"),
    "output error": lambda: OutputError("factors.csv", "Permission denied"),
}


@pytest.mark.parametrize("make", EXCEPTIONS.values(), ids=EXCEPTIONS.keys())
def test_package_exceptions_survive_pickling(make):
    error = make()
    error.add_note("while reading the second table")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert str(copy) == str(error) and copy.args == error.args
    assert copy.__dict__ == error.__dict__  # path, line, problem or reason, and the notes


def _borrowed_fault():
    """An internal fault of `_utils`, raised the way any other is: it reads an array borrowed for writing."""
    array = np.ones(3)
    _utils._campbell_bozorgnia_2014(array, array, array)  # publishes the registry, if no call has yet
    with WritableBorrow(array):
        try:
            _utils._campbell_bozorgnia_2014(array, array, array)
        except BaseException as fault:  # noqa: BLE001  (the fault is not an Exception)
            return fault
    raise AssertionError("no fault")


def test_native_fault_is_the_type_utils_raises_and_pickles():
    fault = _borrowed_fault()
    assert type(fault) is siteamp.NativeFault
    assert siteamp.NativeFault.__bases__ == (BaseException,)
    assert "NativeFault" in dir(siteamp) and "NativeFault" in siteamp.__all__
    copy = pickle.loads(pickle.dumps(fault))
    assert type(copy) is siteamp.NativeFault and copy.args == fault.args


# In a fresh process: the type is made once, by the first read of the
# attribute or by the first real fault, whichever comes first; and a fault
# pickled here unpickles there, where the type is not yet made.
_FRESH = {
    "attribute first": """
        import siteamp, test_exceptions
        first = siteamp.NativeFault
        assert type(test_exceptions._borrowed_fault()) is first is siteamp.NativeFault
    """,
    "fault first": """
        import siteamp, test_exceptions
        fault = test_exceptions._borrowed_fault()
        assert type(fault) is siteamp.NativeFault
    """,
    "eight threads at once": """
        import threading, siteamp
        barrier, found = threading.Barrier(8), []
        def first_read():
            barrier.wait()
            found.append(siteamp.NativeFault)
        threads = [threading.Thread(target=first_read) for _ in range(8)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        assert len(found) == 8 and all(each is found[0] for each in found), found
    """,
    "unpickled first": """
        import pickle, sys, siteamp
        fault = pickle.loads(sys.stdin.buffer.read())
        assert type(fault) is siteamp.NativeFault and fault.args == ("sent from another process",)
        assert isinstance(fault, BaseException) and not isinstance(fault, Exception)
    """,
}


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("code", _FRESH.values(), ids=_FRESH.keys())
def test_native_fault_type_is_made_once_per_process(code):
    sent = pickle.dumps(siteamp.NativeFault("sent from another process"))
    here = Path(__file__).parent
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], input=sent, capture_output=True, timeout=120,
        cwd=here, env={**os.environ, "PYTHONPATH": f"{here}:{here.parent}"},
    )
    assert done.returncode == 0, done.stderr.decode()


@pytest.mark.parametrize("name", ["cb14", "ba18"])
def test_model_objects_are_accepted_where_names_are(name):
    model = siteamp.MODELS[name]
    if not model.available:
        pytest.skip(f"this build has no {name}")
    by_name = siteamp.amplification(name, [300, 450], 760, 0.2)
    by_object = siteamp.amplification(model, [300, 450], 760, 0.2)
    assert by_object.model is model
    assert by_object.factors.tobytes() == by_name.factors.tobytes()
    travelled = siteamp.amplification(pickle.loads(pickle.dumps(model)), [300, 450], 760, 0.2)
    assert travelled.factors.tobytes() == by_name.factors.tobytes()
    assert (travelled.periods is None) == (by_name.periods is None)

    dask_module = pytest.importorskip("siteamp.dask", reason="Dask is not installed")
    lazy = dask_module.amplification(model, [300, 450], 760, 0.2)
    assert lazy.compute(scheduler="sync").tobytes() == by_name.factors.tobytes()
    assert dask_module.frequencies(model).tobytes() == by_name.frequencies.tobytes()


def test_a_model_of_another_kind_is_refused():
    with pytest.raises(ValueError, match=r"unknown model 3; choose 'cb14', 'ba18', 'bssa14', 'nga_east', or a Model"):
        siteamp.amplification(3, 300, 760, 0.1)


def test_a_model_made_outside_models_is_refused_wherever_a_model_is_taken():
    """Its fields would be trusted: BA18's function with CB14's PGA column labels a factor as PGA's."""
    import dataclasses

    forged = dataclasses.replace(siteamp.MODELS["ba18"], pga_column=21)
    message = r"unknown model Model\(name='ba18'.*\): not one of siteamp.MODELS"
    with pytest.raises(ValueError, match=message):
        siteamp.amplification(forged, 300, 760, 0.1)
    with pytest.raises(ValueError, match=message):
        siteamp.amplify(np.zeros(100), 0.01, 300, 760, model=forged)
    same = dataclasses.replace(siteamp.MODELS["cb14"])  # an equal copy is the model
    assert siteamp.amplification(same, 300, 760, 0.1).model == siteamp.MODELS["cb14"]


def test_station_and_record_file_errors_share_one_base_and_one_form():
    """One `except InputFileError` catches a bad table and a bad record file, each naming file, line, column."""
    import pickle

    from siteamp.core.input_files import InputFileError
    from siteamp.io.table_rows import StationFileError
    from siteamp.records.errors import RecordFileError

    for error, text in ((StationFileError("t.csv", 4, "not a number", 2), "t.csv, line 4, column 2: not a number"),
                        (RecordFileError("r.txt", "not a number", 4, 2), "r.txt, line 4, column 2: not a number")):
        assert isinstance(error, InputFileError) and isinstance(error, ValueError)
        assert str(error) == text and (error.path, error.line, error.column) == (text[:5], 4, 2)
        assert str(pickle.loads(pickle.dumps(error))) == text
