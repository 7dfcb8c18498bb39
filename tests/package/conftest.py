import pytest


@pytest.fixture
def examples(request):
    """The bundled examples folder."""
    return request.config.rootpath / "examples"
