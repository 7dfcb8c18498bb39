"""The folders of src/ are layers, and every include points down: the models
are plain C++ that can reach neither Python nor NumPy, and no two folders
include each other."""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
GENERATOR = SRC.parent / "tools" / "generate_ba18_table.py"

# What each folder may include, itself aside.
BELOW = {
    "core": set(),
    "math": set(),
    "models": {"core", "math"},
    "filter": {"core", "math"},  # amplify's filter kernel
    "spectra": {"core", "math"},  # the response spectra's oscillator kernels
    "python": {"core"},
    "numpy": {"core", "math", "models", "python"},
    "borrow": {"core", "python", "numpy"},
    "site": {"core", "math", "models", "python", "numpy", "borrow"},
    "module": {"core", "math", "models", "filter", "spectra", "python", "numpy", "borrow", "site"},
    "text": {"python"},  # the command's CSV text, a module of its own
}
# Headers the build generates, which are not in src/.
GENERATED = {"text/pow10_table.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def includes(text):
    return [(kind == "<", name) for kind, name in INCLUDE.findall(text)]


SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".hpp", ".cpp"))


def test_every_folder_is_a_layer():
    assert {p.parent.name for p in SOURCES} == set(BELOW)


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_includes_point_down(source):
    layer = source.parent.name
    for system, name in includes(source.read_text()):
        if system:
            if layer in ("core", "math", "models", "filter", "spectra"):
                assert "Python" not in name and "numpy" not in name, name
            continue
        # Written from src/, and naming a file that is there (or that the build makes).
        assert (SRC / name).is_file() or name in GENERATED, f"{name} is not a file of src/"
        folder = name.split("/")[0]
        assert folder == layer or folder in BELOW[layer], f"{layer} includes {name}"


def test_generated_table_includes_only_its_header():
    text = GENERATOR.read_text()
    assert re.findall(r'#include "([^"]+)"', text) == ["models/bayless_abrahamson_2018_table.hpp"]
