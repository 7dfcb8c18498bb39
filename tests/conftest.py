import pytest

from siteamp import _utils


@pytest.fixture
def utils():
    return _utils


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    # With one thread per test (the default) the parallel runner has nothing
    # to do, and its "Collected 0 items to run in parallel" only confuses.
    # Its markers and fixtures stay registered.
    if int(config.getoption("parallel_threads", default=1) or 1) == 1:
        runner = config.pluginmanager.get_plugin("_run-parallel")
        if runner is not None:
            config.pluginmanager.unregister(runner)
