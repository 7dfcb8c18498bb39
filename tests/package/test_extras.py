"""`pip install 'siteamp[all]'` brings every optional feature whose packages
have free-threaded wheels: every extra but ObsPy's (built from source) and the tests'."""

import re
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"
OUTSIDE_ALL = {"obspy", "test", "all"}


def requirement(text):
    """A requirement as its project name and extras, without versions."""
    name, extras = re.fullmatch(r"([A-Za-z0-9_.-]+)(?:\[([^\]]*)\])?.*", text).groups()
    return name.lower(), frozenset(filter(None, (extras or "").split(",")))


def test_all_holds_every_extra_with_free_threaded_wheels():
    extras = tomllib.loads(PYPROJECT.read_text())["project"]["optional-dependencies"]
    wanted = {requirement(text) for name, texts in extras.items() if name not in OUTSIDE_ALL for text in texts}
    assert {requirement(text) for text in extras["all"]} == wanted
    assert not any(requirement(text)[0] == "obspy" for text in extras["all"])
