"""`pip install 'siteamp[all]'` brings every optional feature whose packages
have free-threaded wheels: every extra but ObsPy's (built from source) and the tests'.
The README's table of extras says what pyproject.toml says."""

import re
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"
README = PYPROJECT.with_name("README.md")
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


def readme_extras():
    """Each extra of the README's table, with the backticked texts of its packages' cell."""
    text = README.read_text()
    table = text[text.index("**Extras.**") : text.index("## Requirements")]
    rows = [line.split("|")[1:-1] for line in table.splitlines() if line.startswith("| `")]
    return {name.strip().strip("`"): re.findall(r"`([^`]+)`", packages) for name, packages, *_ in rows}


def without_marker(text):
    return text.split(";")[0].strip()


def test_the_readme_names_every_extra_with_the_packages_pyproject_gives_it():
    extras = tomllib.loads(PYPROJECT.read_text())["project"]["optional-dependencies"]
    table = readme_extras()
    assert list(table) == [name for name in table if name in extras] and set(table) == set(extras)
    for name, texts in extras.items():
        if name == "all":
            continue
        # Requirements as pyproject gives them; a platform marker is the prose's to explain.
        assert table[name] == [without_marker(text) for text in texts], name
    # `all`: the packages of every extra but those its row names.
    left_out = set(table["all"])
    assert left_out <= set(extras) and "all" not in left_out
    wanted = {requirement(text) for name, texts in extras.items() if name not in left_out | {"all"} for text in texts}
    assert {requirement(text) for text in extras["all"]} == wanted
