"""The API reference, docs/api.md, is the docstrings rendered: up to date, and every public function
documented in numpydoc's sections."""

import importlib.util
import inspect
import re

import pytest

import siteamp


@pytest.fixture(scope="module")
def renderer(request):
    path = request.config.rootpath / "tools" / "render_api_docs.py"
    spec = importlib.util.spec_from_file_location("render_api_docs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_api_page_is_up_to_date(renderer):
    pytest.importorskip("dask", reason="the page documents siteamp.dask")
    assert renderer.PAGE.read_text(encoding="utf-8") == renderer.render(), (
        "docs/api.md is out of date: run python tools/render_api_docs.py"
    )


def test_api_page_lists_every_public_name(renderer):
    pytest.importorskip("dask", reason="the page documents siteamp.dask")
    import siteamp.dask

    headings = re.findall(r"^###+ `(siteamp\.[\w.]+)", renderer.PAGE.read_text(encoding="utf-8"), re.MULTILINE)
    public = {f"siteamp.{name}" for name in siteamp.__all__} | {f"siteamp.dask.{name}" for name in siteamp.dask.__all__}
    assert public - set(headings) == set()
    for name in siteamp.__all__:
        value = getattr(siteamp, name)
        if inspect.isfunction(value):  # shown with its signature
            assert f"### `siteamp.{name}{renderer._signature(value, '')}`" in renderer.PAGE.read_text(encoding="utf-8")


def _public_functions():
    functions = [getattr(siteamp, name) for name in ("campbell_bozorgnia_2014", "bayless_abrahamson_2018",
                                                     "amplification", "amplify", "amplify_records",
                                                     "cb14_check", "response_spectra")]
    functions += [siteamp.SiteAmplification.interpolate, siteamp.SiteAmplification.to_pandas,
                  siteamp.SiteAmplification.to_xarray, siteamp.Model.frequencies]
    return functions


@pytest.mark.parametrize("function", _public_functions(), ids=lambda function: function.__qualname__)
def test_public_functions_have_numpydoc_sections_for_every_parameter(function):
    doc = inspect.getdoc(function)
    assert "\nReturns\n-------\n" in doc
    parameters = [name for name in inspect.signature(function).parameters if name != "self"]
    if parameters:
        section = doc.split("\nParameters\n----------\n", 1)[1].split("\n\n", 1)[0]
        documented = {name.strip() for line in section.splitlines() if not line.startswith(" ")
                      for name in line.split(" : ")[0].split(",")}
        assert set(parameters) <= documented, set(parameters) - documented


def test_markdown_of_a_numpydoc_docstring(renderer):
    doc = """One line.

    Parameters
    ----------
    x, y : float
        The point,
        in metres.
    z : int

    Returns
    -------
    float
        The ``distance``.

    Notes
    -----
    In full::

        d = sqrt(x*x + y*y)

    and no more.

    Examples
    --------
    >>> f(1, 2)
    """
    assert renderer.render_doc(doc) == (
        "One line.\n\n**Parameters**\n\n- `x`, `y` : *float* — The point, in metres.\n- `z` : *int*\n\n"
        "**Returns**\n\n- `float` — The `distance`.\n\n"
        "**Notes**\n\nIn full:\n\n```\nd = sqrt(x*x + y*y)\n```\n\nand no more.\n\n"
        "**Examples**\n\n```python\n>>> f(1, 2)\n```\n"
    )
