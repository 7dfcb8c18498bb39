"""Renders the public API's docstrings into docs/api.md.

The docstrings are the source: `help()` shows them, and this page shows
the same text, its numpydoc sections set as Markdown. Run it after changing
a docstring (the test suite checks that the page is up to date):

    python tools/render_api_docs.py            # writes docs/api.md
    python tools/render_api_docs.py --check    # exits 1 if docs/api.md is stale
"""

import argparse
import inspect
import re
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parents[1] / "docs" / "api.md"

# Sections whose entries are "name : type" lines with indented descriptions.
_ENTRY_SECTIONS = {"Parameters", "Returns", "Yields", "Raises", "Warns", "Attributes", "Other Parameters"}


def _signature(obj: object, name: str) -> str:
    """The call signature without annotations, as NumPy's reference pages show it."""
    try:
        signature = inspect.signature(obj)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return name
    bare = signature.replace(
        parameters=[parameter.replace(annotation=inspect.Parameter.empty) for parameter in signature.parameters.values()],
        return_annotation=inspect.Signature.empty,
    )
    return f"{name}{bare}"


def _sections(doc: str) -> list[tuple[str, list[str]]]:
    """The docstring split at its numpydoc section headers; the summary part is named ""."""
    lines = doc.splitlines()
    sections: list[tuple[str, list[str]]] = [("", [])]
    index = 0
    while index < len(lines):
        line = lines[index]
        underline = lines[index + 1] if index + 1 < len(lines) else ""
        if line.strip() and re.fullmatch(r"-{3,}", underline.strip()) and len(underline.strip()) == len(line.strip()):
            sections.append((line.strip(), []))
            index += 2
            continue
        sections[-1][1].append(line)
        index += 1
    return sections


def _prose(lines: list[str]) -> list[str]:
    """Paragraphs as they stand; a paragraph ending in "::" introduces an indented literal block."""
    out: list[str] = []
    literal = False
    for line in lines:
        if literal:
            if not line.strip():
                if out[-1] != "```":  # no blank line opens the block
                    out.append("")
                continue
            if line.startswith("    "):
                out.append(line[4:])
                continue
            while out[-1] == "":
                out.pop()
            out += ["```", ""]
            literal = False
        if line.rstrip().endswith("::"):
            out += [line.rstrip()[:-1], "", "```"]
            literal = True
            continue
        out.append(line)
    if literal:
        while out[-1] == "":
            out.pop()
        out.append("```")
    return out


def _entries(lines: list[str]) -> list[str]:
    """ "name : type" lines as list items, their indented descriptions as the items' text."""
    out: list[str] = []
    described = False
    for line in lines:
        if not line.strip():
            continue
        if not line.startswith(" "):
            name, _, kind = line.partition(" : ")
            names = ", ".join(f"`{part.strip()}`" for part in name.split(","))
            out.append(f"- {names}" + (f" : *{kind.strip()}*" if kind else ""))
            described = False
        else:
            out[-1] += (" " if described else " — ") + line.strip()
            described = True
    return out


def _see_also(lines: list[str]) -> list[str]:
    out = []
    for line in lines:
        if not line.strip():
            continue
        name, _, what = line.partition(" : ")
        out.append(f"- `{name.strip()}`" + (f": {what.strip()}" if what else ""))
    return out


def _examples(lines: list[str]) -> list[str]:
    while lines and not lines[0].strip():
        lines = lines[1:]
    while lines and not lines[-1].strip():
        lines = lines[:-1]
    return ["```python", *lines, "```"]


def render_doc(doc: str) -> str:
    """A numpydoc docstring as Markdown."""
    out: list[str] = []
    for title, lines in _sections(inspect.cleandoc(doc)):
        if title:
            out += ["", f"**{title}**", ""]
        if title in _ENTRY_SECTIONS:
            out += _entries(lines)
        elif title == "See Also":
            out += _see_also(lines)
        elif title == "Examples":
            out += _examples(lines)
        else:
            out += _prose(lines)
    text = re.sub(r"``([^`\n]+)``", r"`\1`", "\n".join(out))  # reST literals as Markdown code
    return re.sub(r"\n{3,}", "\n\n", text).strip() + "\n"


def _entry(level: str, title: str, obj: object) -> str:
    doc = inspect.getdoc(obj) or ""
    return f"{level} `{title}`\n\n{render_doc(doc)}"


def _members(cls: type) -> list[tuple[str, object]]:
    """Public methods and properties defined on the class itself, in source order."""
    found = []
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(value, property) or inspect.isfunction(value):
            found.append((name, value))
    return found


# The order of the page; a public name missing here is still rendered, after these.
ORDER = (
    "campbell_bozorgnia_2014", "bayless_abrahamson_2018", "boore_stewart_seyhan_atkinson_2014", "amplification", "SiteAmplification", "Model",
    "MODELS", "RANGES", "Range", "RangeWarning",
    "amplify", "amplify_records", "station_pga", "is_vertical", "AmplifiedRecords",
    "response_spectra", "response_spectrum_check", "cb14_check", "ResponseSpectrumCheck",
    "math_path", "NativeFault", "__version__", "_utils",
)


# The native module has no docstrings of its own beyond its names: its contract,
# and what the package does instead with what it refuses.
_UTILS = """\
### `siteamp._utils`

The native module the models' factors come from, exact and strict: it takes one-dimensional float64 arrays and checks no range. The functions above are its friendly form.

- `_campbell_bozorgnia_2014(vs30_py, vs30_sim_py, pga_py)` and `_bayless_abrahamson_2018_eas(vs30_py, vs30_sim_py, pga_py)` return a new (n, 22) or (n, 301) float64 array; `_campbell_bozorgnia_2014_frequencies()` and `_bayless_abrahamson_2018_frequencies()` the 22 and 301 frequencies (Hz).
- Each argument must be a one-dimensional NumPy array (or subclass) of float64 in the machine's byte order. Any stride, non-contiguous, unaligned, read-only and empty arrays are taken; nothing is ever converted.
- Anything else is refused with a `TypeError` whose message is fixed, "'{type}' object is not an instance of 'ndarray'" ("'None' is not an instance of 'ndarray'" for None), and whose `__notes__` is exactly one entry naming the parameter, "while processing 'vs30_py'". Only the first refused argument, in parameter order, is reported, and before the lengths are compared.
- Arrays of different lengths raise `ValueError("vs30, vs30_sim, and pga arrays must have the same length")`, with no note.
- Values are not looked at: NaN, infinities, zero and negative values reach the models' arithmetic as they are.

The message is the same for every refused array (its type is `ndarray`), because it is part of the module's fixed contract. What each refusal means, and what the package's functions above do with the same input instead:

| Refused by `_utils` | Why | `campbell_bozorgnia_2014` and the others |
|---|---|---|
| list, tuple, int, float, NumPy scalar, `array.array`, memoryview | not an ndarray | converted to float64 (a single value applies to every site) |
| 0-dimensional array | needs exactly one dimension | one value for every site |
| (n, 1) array | needs exactly one dimension | read as n sites |
| (1, n), (n, m) or more dimensions | needs exactly one dimension | `ValueError` "vs30 must be a single value or one value per site (one-dimensional, or an (n, 1) column), not an array of shape (1, n)" |
| int, float32, float16, longdouble or object array; byte-swapped float64 (`>f8` here) | element type must be native float64 | converted to float64 (object arrays element by element; an element that is not a real number is refused, naming its index) |
| complex, boolean or text array | element type must be native float64 | `TypeError` "vs30 is complex (complex128); site values must be real numbers", "pga is boolean; give numbers", "vs30_sim holds text (<U3), not numbers" |
| None | not an ndarray | `pga=None` is "pga is missing: …"; None as a value is "vs30 holds None, which is not a real number" |
"""


def _constant(name: str, value: object) -> str:
    """The page's words for a public value that is not a function or a class."""
    import siteamp

    if name == "MODELS":
        return "### `siteamp.MODELS`\n\nThe two models by short name: `{\"cb14\": Model, \"ba18\": Model}`.\n"
    if name == "RANGES":
        return (
            "### `siteamp.RANGES`\n\nEach model's recommended ranges, `{model: {\"vs30\": Range, \"pga\": Range}}`:\n\n"
            + "\n".join(
                f"- `{model}` `{quantity}`: {rule.low:g} to {rule.high:g} {rule.unit} ({rule.source})"
                for model, ranges in siteamp.RANGES.items()
                for quantity, rule in ranges.items()
            )
            + "\n"
        )
    if name == "__version__":
        return "### `siteamp.__version__`\n\nThe package's version, a string such as `\"0.1.0\"`.\n"
    if name == "_utils":
        return _UTILS
    raise ValueError(f"siteamp.{name} has no words on the page: add them to tools/render_api_docs.py")


def _public(prefix: str, name: str, value: object) -> list[str]:
    """The entry of one public name: a function with its signature, a class with its members, or a value."""
    if inspect.isfunction(value):
        return [_entry("###", _signature(value, f"{prefix}.{name}"), value)]
    if inspect.isclass(value):
        parts = [_entry("###", f"{prefix}.{name}", value)]
        for member, found in _members(value):
            shown = f"{name}.{member}"
            if inspect.isfunction(found):
                shown = _signature(found, shown).replace("(self, ", "(").replace("(self)", "()")
            parts.append(_entry("####", shown, found))
        return parts
    return [_constant(name, value)]


def render() -> str:
    """The whole page: every name of `siteamp.__all__` and of `siteamp.dask.__all__`."""
    import siteamp
    import siteamp.dask

    parts = [
        "# API reference\n",
        "Rendered from the docstrings by `tools/render_api_docs.py`; `help()` shows the same text. "
        "The user guide is [usage.md](usage.md).\n",
        f"## `siteamp`\n\n{render_doc(siteamp.__doc__ or '')}",
    ]
    names = [name for name in ORDER if name in siteamp.__all__]
    names += sorted(set(siteamp.__all__) - set(names))
    for name in names:
        parts += _public("siteamp", name, getattr(siteamp, name))
    parts.append(f"## `siteamp.dask`\n\n{render_doc(siteamp.dask.__doc__ or '')}")
    for name in siteamp.dask.__all__:
        parts += _public("siteamp.dask", name, getattr(siteamp.dask, name))
    return "\n".join(parts)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 if docs/api.md is not up to date")
    args = parser.parse_args()
    page = render()
    if args.check:
        current = PAGE.read_text(encoding="utf-8") if PAGE.exists() else ""
        if current != page:
            print(f"{PAGE} is out of date: run python tools/render_api_docs.py", file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(page, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
