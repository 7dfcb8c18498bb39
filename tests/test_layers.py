"""The folders of src/ are layers, and every include points down: the models
are plain C++ that can reach neither Python nor NumPy, and no two folders
include each other."""
import ast
import importlib.util
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
GENERATOR = SRC.parent / "tools" / "generate_tables.py"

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
GENERATED = {"text/pow10_table.hpp", "math/target_extensions.hpp", "models/campbell_bozorgnia_2014_table.hpp",
             "models/campbell_bozorgnia_2014_basin_table.hpp", "models/boore_stewart_seyhan_atkinson_2014_table.hpp",
             "models/nga_east_table.hpp"}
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


def test_generated_tables_include_only_their_header():
    # BA18's definition includes its declaration; the spectral tables' headers, system headers alone.
    text = GENERATOR.read_text()
    assert re.findall(r'#include "([^"]+)"', text) == ["models/bayless_abrahamson_2018_table.hpp"]


# ---------------------------------------------------------------- the Python package
#
# The package is cut into subpackages by job, each on a layer: a module imports
# from its own subpackage or from the layers below it, never above (imports
# inside functions and those for type checking count too), and no two modules
# import each other at run time, however indirectly (an import for type
# checking alone runs never, so it closes no circle). The face
# (siteamp/__init__.py, dask.py, __main__.py) may use any subpackage; the
# native modules are beneath everything.

# The package's source; where only an installed wheel is tested (no source
# beside the tests), its installed files, which are the same bytes.
PACKAGE = SRC.parent / "python" / "siteamp"
if not PACKAGE.is_dir():
    PACKAGE = Path(importlib.util.find_spec("siteamp").origin).parent
NATIVE = {"_utils", "_math", "_filter", "_text", "_spectra", "_models"}
PACKAGE_BELOW = {
    "core": set(),
    "factors": {"core"},
    "io": {"core", "factors"},
    "records": {"core", "factors", "io"},
    "commands": {"core", "factors", "io", "records"},
}


def module_name(path):
    parts = ("siteamp", *path.relative_to(PACKAGE).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def python_modules():
    return {module_name(path): path for path in sorted(PACKAGE.rglob("*.py"))}


def type_checking_only(tree):
    """The import statements under `if TYPE_CHECKING:`, which never run."""
    return {
        id(inner)
        for node in ast.walk(tree)
        if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING"
        for statement in node.body
        for inner in ast.walk(statement)
    }


def imported(tree, modules, run_time_only=False):
    """(line, module imported, name taken from it or None) for every import of the package's own modules."""
    found = []
    skipped = type_checking_only(tree) if run_time_only else set()
    for node in ast.walk(tree):
        if id(node) in skipped:
            continue
        if isinstance(node, ast.Import):
            found += [(node.lineno, alias.name, None) for alias in node.names if alias.name.startswith("siteamp.")]
        elif isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[0] == "siteamp":
            assert node.level == 0, f"line {node.lineno}: a relative import"
            for alias in node.names:
                whole = f"{node.module}.{alias.name}"
                if whole in modules or alias.name in NATIVE:
                    found.append((node.lineno, whole, None))
                else:
                    found.append((node.lineno, node.module, alias.name))
    return found


def part_of(module):
    """The subpackage a module belongs to; "face" for the package's own modules, "native" for the extensions."""
    parts = module.split(".")
    if len(parts) > 1 and parts[1] in NATIVE:
        return "native"
    return parts[1] if len(parts) > 2 or (len(parts) == 2 and parts[1] in PACKAGE_BELOW) else "face"


def private(name):
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def package_graph(run_time_only=False):
    modules = python_modules()
    return modules, {
        module: imported(ast.parse(path.read_text(), str(path)), modules, run_time_only)
        for module, path in modules.items()
    }


def module_attributes_used(tree, modules):
    """(line, module, attribute) for each `alias.attribute` where alias names an imported module of the package."""
    aliases = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[0] == "siteamp":
            for alias in node.names:
                whole = f"{node.module}.{alias.name}"
                if whole in modules:
                    aliases[alias.asname or alias.name] = whole
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname and alias.name in modules:
                    aliases[alias.asname] = alias.name
    return [
        (node.lineno, aliases[node.value.id], node.attr)
        for node in ast.walk(tree)
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases
    ]


def circles(graph):
    """The strongly connected groups of more than one module (Tarjan's algorithm)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in graph.get(node, ()):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1 or node in graph.get(node, ()):
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def test_package_has_no_import_circle():
    modules, imports = package_graph(run_time_only=True)
    graph = {module: {target for _, target, _ in found if target in modules} for module, found in imports.items()}
    assert circles(graph) == []


def test_package_imports_point_down():
    modules, imports = package_graph()
    upward = []
    for module, found in imports.items():
        layer = part_of(module)
        for line, target, _ in found:
            below = part_of(target)
            allowed = below in ("native", layer) or layer == "face" or below in PACKAGE_BELOW.get(layer, ())
            if not allowed:
                upward.append(f"{module}:{line} imports {target}")
    assert upward == []
    assert {part_of(module) for module in modules} == {*PACKAGE_BELOW, "face"}


def test_no_private_name_crosses_a_module():
    modules, imports = package_graph()
    crossing = [
        f"{module}:{line} takes {name} from {target}"
        for module, found in imports.items()
        for line, target, name in found
        if name is not None and private(name)
    ]
    for module, path in modules.items():
        for line, target, attribute in module_attributes_used(ast.parse(path.read_text()), modules):
            if private(attribute):
                crossing.append(f"{module}:{line} uses {target}.{attribute}")
    assert crossing == []


@pytest.mark.parametrize(
    "graph, expected",
    [
        ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
        ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c"]]),
        ({"a": {"a"}}, [["a"]]),
    ],
)
def test_circles_are_found(graph, expected):
    assert circles(graph) == expected


def test_imports_inside_functions_and_private_names_are_seen():
    modules = {"siteamp.io.writers": None, "siteamp.factors.models": None}
    tree = ast.parse(
        "def f():\n"
        "    from siteamp.io import writers as w\n"
        "    from siteamp.factors.models import _hidden\n"
        "    return w._inner\n"
    )
    assert imported(tree, modules) == [
        (2, "siteamp.io.writers", None),
        (3, "siteamp.factors.models", "_hidden"),
    ]
    assert module_attributes_used(tree, modules) == [(4, "siteamp.io.writers", "_inner")]


def test_imports_for_type_checking_alone_close_no_circle():
    modules = {"siteamp.factors.models": None}
    tree = ast.parse(
        "from typing import TYPE_CHECKING\n"
        "if TYPE_CHECKING:\n"
        "    from siteamp.factors.models import Model\n"
    )
    assert imported(tree, modules, run_time_only=True) == []
    assert imported(tree, modules) == [(3, "siteamp.factors.models", "Model")]
