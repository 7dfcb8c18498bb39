import pytest

from siteamp import _utils


@pytest.fixture
def utils():
    return _utils
