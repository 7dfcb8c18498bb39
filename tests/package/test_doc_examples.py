"""Every `>>>` example runs as written: those of README.md and docs/*.md, each
page in order in one namespace (as a reader types them, one after the other),
and those of the package's docstrings. A page's examples run in a folder of
their own, where the files they write are left."""

import doctest
import importlib
import importlib.util
import io
import pkgutil
import re
from pathlib import Path

import pytest

import siteamp

ROOT = Path(__file__).resolve().parents[2]
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
# A fence line of Markdown would otherwise be read as part of the output above it.
FENCE = re.compile(r"^[ \t]*```.*$", re.MULTILINE)
PAGES = [page for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))] if ">>>" in page.read_text()]
# The package's Python modules (running __main__ would run the command).
MODULES = ["siteamp"] + [
    found.name
    for found in pkgutil.walk_packages(siteamp.__path__, "siteamp.")
    if found.name != "siteamp.__main__" and importlib.util.find_spec(found.name).origin.endswith(".py")
]

# The examples write files in the current folder, which all threads share; and
# one run of each is the check, so the suite's other modes leave them out.
pytestmark = [pytest.mark.once, pytest.mark.thread_unsafe]


def run_examples(test):
    report = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test, out=report.write)
    return runner.summarize(verbose=False), report.getvalue()


def page_examples(path):
    text = FENCE.sub("", path.read_text(encoding="utf-8"))
    return doctest.DocTestParser().get_doctest(text, {"__name__": "__main__"}, path.name, str(path), 0)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_page_examples_pass_in_page_order(page, tmp_path, monkeypatch):
    pytest.importorskip("dask", reason="the pages show siteamp.dask")
    monkeypatch.chdir(tmp_path)
    results, report = run_examples(page_examples(page))
    assert results.attempted > 0
    assert results.failed == 0, report


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples_pass(name, tmp_path, monkeypatch):
    if name.endswith("dask"):
        pytest.importorskip("dask", reason=f"{name} needs Dask")
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(name)
    for test in doctest.DocTestFinder(exclude_empty=True).find(module, name):
        results, report = run_examples(test)
        assert results.failed == 0, report


def test_no_example_is_skipped():
    """An example too large to run is made smaller, not skipped."""
    texts = [page.read_text(encoding="utf-8") for page in PAGES]
    texts += [path.read_text(encoding="utf-8") for path in (ROOT / "python" / "siteamp").rglob("*.py")]
    assert not [text for text in texts if "doctest: +SKIP" in text]


def test_a_failing_example_is_reported(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("Text.\n\n```python\n>>> 1 + 1\n3\n```\n\n```python\n>>> x = 2\n>>> x * 2\n4\n```\n")
    results, report = run_examples(page_examples(page))
    assert (results.attempted, results.failed) == (3, 1)
    assert "Expected:\n    3\nGot:\n    2" in report
