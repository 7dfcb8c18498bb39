"""The checking side of `./dev emulate-avx512` (the emulator itself is not
run here): the comparison finds a planted one-bit difference and every way a
lane given to the library can go wrong, and the loader of the library's image
relocates its table of AVX-512 kernels to the kernels' addresses."""
import importlib.util
import struct
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"

pytestmark = pytest.mark.skipif(not (TOOLS / "kernel_comparison.py").exists(),
                                reason="the tools are not beside the tests (an installed wheel tested alone)")


def tool(name):
    spec = importlib.util.spec_from_file_location(name, TOOLS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CHUNK = 8
MARKED = (3, 9, 17)  # elements whose lane went to the library, one a chunk


def mark(number):
    return np.array([(0x7ffc5a5a << 32) | number], dtype=np.uint64).view(np.float64)[0]


@pytest.fixture
def run():
    """A clean run of pow over 20 elements: the library's values everywhere
    but the three marked lanes, each with its call logged."""
    rng = np.random.default_rng(7)
    x, y = rng.uniform(0.5, 2.0, 20), rng.uniform(-3.0, 3.0, 20)
    reference = np.power(x, y)
    results = reference.copy()
    calls = []
    for i in MARKED:
        results[i] = mark(0)
        calls.append([i // CHUNK * CHUNK, 0, 3, x[i:i + 1].view(np.uint64)[0], y[i:i + 1].view(np.uint64)[0]])
    return {"x": x, "y": y, "results": results, "calls": np.array(calls, dtype=np.uint64), "reference": reference}


def flip_result(r):
    r["results"][5] = np.nextafter(r["results"][5], np.inf)  # the last bit


def flip_logged_x(r):
    r["calls"][1, 3] ^= np.uint64(1)


def wrong_function(r):
    r["calls"][0, 2] = 1  # exp's stub answered pow's lane


def unused_call(r):
    r["calls"] = np.vstack([r["calls"], np.array([[16, 1, 3, 0, 0]], dtype=np.uint64)])


def missing_call(r):
    r["calls"] = r["calls"][:2]


def mark_of_another_call(r):
    r["results"][17] = mark(1)


# A marked result without its own call also differs (it stays the mark);
# its call, if logged, is then one no result used.
@pytest.mark.parametrize("plant, differing, bad_calls, first", [
    (None, 0, 0, None),
    (flip_result, 1, 0, 5),
    (flip_logged_x, 1, 2, 9),
    (wrong_function, 1, 2, 3),
    (unused_call, 0, 1, None),
    (missing_call, 1, 1, 17),
    (mark_of_another_call, 1, 2, 17),
])
def test_comparison_finds_what_was_planted(run, plant, differing, bad_calls, first):
    compare = tool("kernel_comparison").compare
    run = {name: array.copy() for name, array in run.items()}  # threads of one test share the fixture
    if plant:
        plant(run)
    counts = compare("pow", run["x"], run["y"], None, run["results"], run["calls"], run["reference"], CHUNK)
    assert (counts["tested"], counts["differing"], counts["bad_calls"]) == (20, differing, bad_calls)
    assert counts.get("first", {}).get("index") == first


def test_comparison_of_a_shared_argument():
    """pow_y's lanes given to the library must have been called with the
    shared y, not another."""
    compare = tool("kernel_comparison").compare
    x = np.array([0.5, 2.0, 0.25, 3.0])
    reference = np.power(x, 2.5)
    results = reference.copy()
    results[2] = mark(0)
    row = [0, 0, 3, x[2:3].view(np.uint64)[0], np.array([2.5]).view(np.uint64)[0]]
    assert compare("pow_y", x, None, 2.5, results, [row], reference, CHUNK)["bad_calls"] == 0
    row[4] = np.array([2.0]).view(np.uint64)[0]
    counts = compare("pow_y", x, None, 2.5, results, [row], reference, CHUNK)
    assert (counts["differing"], counts["bad_calls"]) == (1, 2)


def test_loaded_table_points_at_the_kernels():
    builds = sorted(ROOT.glob("build/*/libsiteamp_math.so"))
    if not builds:
        pytest.skip("no build of the math library in build/")
    elf = tool("elf_image")
    image = elf.ElfImage(builds[0])
    try:
        table, size = image.symbol("_ZN7siteamp4math14avx512_kernelsE")
    except elf.ElfError:
        pytest.skip("a build without the AVX-512 target")
    base = 0x400000
    segments = image.load(base, lambda name: 0xdead0000)
    start, content = next((s, c) for s, c in segments if s <= base + table < s + len(c))
    pointers = struct.unpack_from("<5Q", content, base + table - start)
    kernels = [image.symbol(name)[0] for name in (
        "_ZN7siteamp4math7kernels12_GLOBAL__N_16TargetINS0_11Avx512LanesEE3expEPKdPdm",
        "_ZN7siteamp4math7kernels12_GLOBAL__N_16TargetINS0_11Avx512LanesEE3logEPKdPdm")]
    assert size == 40
    assert [p - base for p in pointers[:2]] == kernels
