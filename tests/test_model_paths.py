"""The matrix functions share work between rows and between sites (terms of
equal operands computed once, the simulation's terms kept while vs30_sim
repeats, searches skipped where every nonlinear factor is exactly 1). Each
must give the bits of the per-site functions, which are the models written
out, and so must the module: compared here over ordinary and special values,
with vs30_sim in runs and changing at every site.

NaNs are compared as NaNs between the two roads: when both operands of an
operation are NaN, which of them comes out (sign and payload) is left open by
IEEE 754, and the compiler may order the operands of a sum or product either
way. Within the module, though, a site's row is a function of that site alone,
to the last bit of every NaN: it never depends on where the site stands in
the input or on its neighbours."""
import ctypes
import itertools
import math
from pathlib import Path

import numpy as np
import pytest

from siteamp import _models, _utils
from support import bits as exact_bits, native_programs, run_python

ROOT = Path(__file__).resolve().parent.parent
NAN = math.nan
INF = math.inf
NEGATIVE_NAN = -np.float64("nan")
BELOW_1000 = np.nextafter(1000.0, 0.0)

def bits(array):
    """Bit patterns, every NaN as the one quiet NaN."""
    array = np.asarray(array, dtype=np.float64)
    return exact_bits(np.where(np.isnan(array), np.nan, array))


def nga_east(vs30, vs30_sim, pga):
    out = np.empty((vs30.shape[0], 22))
    _models.fill("nga_east", out, vs30, vs30_sim, pga, (), "california")
    return out


MODELS = {
    "cb14": ("campbell_bozorgnia_2014_paths", 22, _utils._campbell_bozorgnia_2014),
    "ba18": ("bayless_abrahamson_2018_eas_paths", 301, _utils._bayless_abrahamson_2018_eas),
    "nga_east": ("nga_east_paths", 22, nga_east),
}


@pytest.fixture(scope="session")
def paths_library():
    """The model library and tests/native/model_paths.cpp as one shared
    library, built as the module is."""
    return ctypes.CDLL(str(native_programs("model_paths")["model_paths"]))


def both_paths(library, model, sites):
    name, columns, _ = MODELS[model]
    sites = np.ascontiguousarray(sites, dtype=np.float64)
    n = len(sites)
    matrix = np.empty((n, columns))
    one = np.empty((n, columns))
    function = getattr(library, name)
    function.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    if function(sites.ctypes.data, n, matrix.ctypes.data, one.ctypes.data) != 0:
        pytest.skip(f"{model}: the model is not built yet")
    return matrix, one


SPECIAL_VS30 = [NAN, NEGATIVE_NAN, INF, -INF, 0.0, -0.0, -300.0, 5e-324, 1e-300, 1e300, 150.0, 299.99999999999994,
                300.0, 400.0, 410.0, 654.0, 759.9999999999999, 760.0, 865.0, BELOW_1000, 1000.0, 1086.0, 1100.0,
                1500.0]
SPECIAL_PGA = [NAN, INF, -INF, 0.0, -0.0, -0.5, 5e-324, 1e-300, 0.01, 0.3, 2.0, 1e300]


def special_sites():
    """Every combination, vs30_sim outermost so that it comes in runs."""
    return np.array([(v, u, p) for u, v, p in itertools.product(SPECIAL_VS30, SPECIAL_VS30, SPECIAL_PGA)])


def ordinary_sites(n, seed):
    """Log-uniform Vs30 and PGA; vs30_sim from a few values in runs of random length."""
    rng = np.random.default_rng(seed)
    vs30 = np.exp(rng.uniform(math.log(100.0), math.log(2500.0), n))
    pga = np.exp(rng.uniform(math.log(1e-4), math.log(5.0), n))
    choices = np.array([180.0, 400.0, 500.0, 760.0, 865.0, 1000.0, 1100.0, 1500.0])
    vs30_sim = np.repeat(rng.choice(choices, n), rng.integers(1, 6, n))[:n]
    vs30[: n // 10] = np.round(vs30[: n // 10])  # some exact repeats and table values
    return np.column_stack([vs30, vs30_sim, pga])


def layouts(sites, seed):
    rng = np.random.default_rng(seed)
    yield "in runs", sites
    yield "shuffled", sites[rng.permutation(len(sites))]
    yield "one vs30_sim", np.column_stack([sites[:, 0], np.full(len(sites), 500.0), sites[:, 2]])


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("kind", ["special", "ordinary"])
def test_matrix_function_and_module_give_the_per_site_bits(paths_library, model, kind):
    sites = special_sites() if kind == "special" else ordinary_sites(20000 if model == "cb14" else 3000, 7)
    for layout, chosen in layouts(sites, 11):
        matrix, one = both_paths(paths_library, model, chosen)
        np.testing.assert_array_equal(bits(matrix), bits(one), err_msg=f"{layout}: matrix function")
        module = MODELS[model][2](*(np.ascontiguousarray(chosen[:, k]) for k in range(3)))
        np.testing.assert_array_equal(bits(module), bits(one), err_msg=f"{layout}: module")


@pytest.mark.parametrize("model", MODELS)
def test_vs30_sim_cache_tells_bit_patterns_apart(paths_library, model):
    # 0.0 and -0.0 compare equal, as do no two NaNs; the kept terms must follow the bits
    other_nan = np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), dtype=np.float64)[0]
    sims = [0.0, -0.0, 0.0, NAN, NAN, other_nan, NEGATIVE_NAN, 500.0, np.nextafter(500.0, 0.0), 500.0]
    sites = np.array([(300.0, u, 0.3) for u in sims] + [(0.0, u, 0.3) for u in sims])
    matrix, one = both_paths(paths_library, model, sites)
    np.testing.assert_array_equal(bits(matrix), bits(one))


@pytest.mark.parametrize("model", MODELS)
def test_a_sites_row_does_not_depend_on_its_neighbours(model):
    # Auto-vectorised loops with scalar remainders once made NaN signs depend
    # on a site's position within a block; compared here with exact bits.
    function = MODELS[model][2]
    sites = special_sites()[:: 3 if model == "cb14" else 29]
    rng = np.random.default_rng(5)

    def rows(chosen):
        return exact_bits(function(*(np.ascontiguousarray(chosen[:, k]) for k in range(3))))

    expected = rows(sites)
    for pad in (1, 7, 31):
        padded = np.concatenate([np.tile([[500.0, 760.0, 0.2]], (pad, 1)), sites])
        np.testing.assert_array_equal(rows(padded)[pad:], expected, err_msg=f"{pad} sites in front")
    order = rng.permutation(len(sites))
    np.testing.assert_array_equal(rows(sites[order]), expected[order], err_msg="shuffled")
    singles = np.vstack([rows(site[None, :]) for site in sites[:200]])
    np.testing.assert_array_equal(singles, expected[:200], err_msg="one site a call")


def test_nga_east_paths_agree_at_its_breakpoints(paths_library):
    # Every V1, V2 and Vc, the w_imp band, 760, 2000 and 3000 m/s, with the
    # doubles on either side: where the block's shortcuts switch on and off.
    lines = [line.split(",") for line in (ROOT / "data" / "nga_east_site_coefficients.csv").read_text().splitlines()
             if not line.startswith("#")]
    columns = [lines[0].index(name) for name in ("v1", "v2", "vc")]
    points = np.unique([float(row[k]) for row in lines[1:] for k in columns] + [400.0, 600.0, 760.0, 2000.0, 3000.0])
    vs30 = np.concatenate([np.nextafter(points, 0.0), points, np.nextafter(points, INF)])
    sims = [300.0, 450.0, 760.0, 2500.0, 3000.0, NAN]
    sites = np.array([(v, u, p) for u, v, p in itertools.product(sims, vs30, SPECIAL_PGA)])
    matrix, one = both_paths(paths_library, "nga_east", sites)
    np.testing.assert_array_equal(bits(matrix), bits(one))


# ---- BSSA14: its row kernels (one per CPU target) against the model written out.

def bssa14_grid(seed=3):
    """Every period's Vc, 760 and 360 m/s with the doubles on either side,
    ordinary and special Vs30, z1 absent (NaN), 0 and spread over both
    sides of every row's f7 / f6, vs30_sim and z1_sim in runs and changing."""
    lines = [line.split(",") for line in (ROOT / "data" / "bssa14_site_coefficients.csv").read_text().splitlines()
             if not line.startswith("#")]
    vc = lines[0].index("Vc")
    points = np.unique([float(row[vc]) for row in lines[1:]] + [150.0, 360.0, 760.0, 1500.0])
    rng = np.random.default_rng(seed)
    vs30 = np.concatenate([np.nextafter(points, 0.0), points, np.nextafter(points, INF),
                           np.exp(rng.uniform(math.log(100.0), math.log(2500.0), 60)),
                           [NAN, INF, 0.0, -0.0, -300.0, 1e300]])
    depths = np.concatenate([[NAN, 0.0, -0.0, 1e300], rng.uniform(0.0, 1500.0, 6), rng.uniform(0.0, 30.0, 2)])
    sims = [(760.0, NAN), (760.0, 0.0), (300.0, NAN), (300.0, 250.0), (1000.0, 40.0), (NAN, 100.0)]
    rows = [(v, u, p, z, zs) for u, zs in sims for v in vs30 for z in depths for p in (0.0, 0.05, 1.5)]
    grid = np.array(rows)
    changing = grid[rng.permutation(len(grid))[:4000]]  # vs30_sim and z1_sim new at almost every site
    return np.concatenate([grid, changing])


def check_bssa14_paths(library_path):
    """Raises AssertionError where the model's bits differ from the model
    written out (NaNs as NaNs), in either region."""
    library = ctypes.CDLL(str(library_path))
    function = library.bssa14_paths
    function.argtypes = [ctypes.c_size_t] + [ctypes.c_void_p] * 5 + [ctypes.c_int] + [ctypes.c_void_p] * 2
    sites = bssa14_grid()
    columns = [np.ascontiguousarray(sites[:, k]) for k in range(5)]
    n = len(sites)
    for region, japan in (("california", 0), ("japan", 1)):
        matrix = np.empty((n, 106))
        one = np.empty((n, 106))
        assert function(n, *(c.ctypes.data for c in columns), japan, matrix.ctypes.data, one.ctypes.data) == 0
        np.testing.assert_array_equal(bits(matrix), bits(one), err_msg=f"{region}: the model function")
        module = np.empty((n, 106))
        _models.fill("bssa14", module, *columns[:3], tuple(columns[3:]), region)
        np.testing.assert_array_equal(bits(module), bits(one), err_msg=f"{region}: the module")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("path", ["scalar", "avx2", "avx512"])
def test_bssa14_gives_the_written_out_bits_on_every_target(path):
    from siteamp import _math

    if not _math.can_run(path):
        pytest.skip(f"this CPU cannot run the {path} target")
    library = native_programs("model_paths")["model_paths"]
    done = run_python(f"""
        import test_model_paths
        from siteamp import _math
        assert _math.decision()[0] == {path!r}, _math.decision()
        test_model_paths.check_bssa14_paths({str(library)!r})
        """, env={"SITEAMP_MATH": path})
    assert done.returncode == 0
