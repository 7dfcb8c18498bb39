"""The models' exp, log and pow: the vector kernels of every target this CPU
runs give the C library's bits, the path is chosen once per process as
SITEAMP_MATH asks (or falls back to the library with a warning), and the
models give the same bytes on every path."""
import importlib.util
import json
import math
import os
import platform
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import siteamp
from siteamp import _math
from support import SANITIZED, model_digest, native_programs, run_python

RUNNABLE = [path for path in ("avx2", "avx512") if _math.can_run(path)]
BEST = RUNNABLE[-1] if RUNNABLE else "scalar"
# Arguments per function and target beyond the fixed battery (every table
# index, both sides of every branch boundary); fewer under the sanitizers,
# which only need to see the code run.
COUNT = 10**5 if SANITIZED else 10**7
# Random sites per model compared between the paths.
SITES = 10**4 if SANITIZED else 10**6


@pytest.mark.parametrize("path", RUNNABLE or [pytest.param("avx2", marks=pytest.mark.skip("no vector target here"))])
@pytest.mark.parametrize("function", ["exp", "log", "pow"])
def test_kernels_give_the_c_library_bits(function, path):
    result = _math.check(function, path, COUNT, seed=20261218)
    assert result["tested"] > COUNT
    assert result["mismatches"] == 0, (
        f"{result['mismatches']} of {result['tested']} differ; first {function}({result['x']!r}, {result['y']!r}): "
        f"C library {result['expected']!r}, {path} {result['got']!r}")


def simde_headers_found():
    """Whether SIMDe's AVX-512 headers are at hand: PyPI's simde-py in the
    environment (./dev setup installs it), or the C++ compiler's own."""
    if importlib.util.find_spec("simde_py") is not None:
        return True
    compiler = os.environ.get("CXX") or shutil.which("c++")
    if compiler is None:
        return False
    probe = subprocess.run([compiler, "-x", "c++", "-E", "-P", "-"], capture_output=True, text=True,
                           input="#if __has_include(<simde/x86/avx512.h>)\nfound\n#endif\n")
    return probe.returncode == 0 and "found" in probe.stdout


@pytest.fixture(scope="module")
def emulated_avx512():
    """tests/native/avx512_emulated: the AVX-512 kernels under SIMDe's
    emulation, which run on a CPU with AVX2 and FMA alone."""
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the AVX-512 kernels are compiled on x86-64 only")
    if not _math.can_run("avx2"):
        pytest.skip("the emulation's multiply-adds need FMA3, which this CPU lacks")
    if not simde_headers_found():
        pytest.skip("SIMDe's headers are not installed (pip install simde-py): "
                    "the AVX-512 kernels cannot be run under emulation")
    return native_programs("avx512_emulated")["avx512_emulated"]


@pytest.mark.once
@pytest.mark.thread_unsafe(reason="runs a native program")
@pytest.mark.parametrize("function", ["exp", "log", "pow"])
def test_emulated_avx512_kernels_give_the_c_library_bits(function, emulated_avx512):
    # The same battery and pseudo-random arguments as the check above, with
    # the emulation's multiply-adds shown fused first (exit status 2 if not).
    done = subprocess.run([emulated_avx512, function, str(COUNT), "20261218"], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode in (0, 1), done.stderr
    result = json.loads(done.stdout)
    assert result["tested"] > COUNT
    assert result["mismatches"] == 0, (
        f"{result['mismatches']} of {result['tested']} differ; first {function}({float.fromhex(result['x'])!r}, "
        f"{float.fromhex(result['y'])!r}): C library {float.fromhex(result['expected'])!r}, "
        f"emulated avx512 {float.fromhex(result['got'])!r}")


@pytest.mark.parametrize(("function", "path", "message"), [
    ("sin", "avx2", "function must be 'exp', 'log' or 'pow', not 'sin'"),
    ("exp", "sse2", "path must be 'scalar', 'avx2' or 'avx512', not 'sse2'"),
])
def test_check_names_a_wrong_argument(function, path, message):
    with pytest.raises(ValueError, match=message):
        _math.check(function, path, 1, 1)


def test_check_refuses_a_target_the_cpu_cannot_run():
    missing = [path for path in ("avx2", "avx512") if not _math.can_run(path)]
    if not missing:
        pytest.skip("this CPU runs every target")
    with pytest.raises(RuntimeError, match=f"cannot run the {missing[0]} kernels"):
        _math.check("exp", missing[0], 1, 1)


def _special_and_random(function):
    rng = np.random.default_rng(20261218)
    specials = [0.0, -0.0, 1.0, -1.0, math.inf, -math.inf, math.nan, 5e-324, 2.2250738585072014e-308,
                1.7976931348623157e308, 709.782712893384, 709.7827128933841, -745.1332191019411, -745.1332191019412]
    if function == "exp":
        drawn = rng.uniform(-750, 715, 20_000)
    else:
        drawn = np.concatenate([np.exp(rng.uniform(-745, 709, 10_000)), rng.uniform(0.5, 2.0, 10_000)])
    return np.concatenate([specials, drawn])


@pytest.mark.parametrize("function", ["exp", "log"])
def test_array_functions_give_the_c_library_bits_in_place_or_not(function):
    x = _special_and_random(function)
    scalar = getattr(math, function)

    def library(value):
        try:
            return scalar(value)
        except (OverflowError, ValueError):
            return {"exp": math.inf, "log": -math.inf if value == 0 else math.nan}[function]

    want = np.array([library(value) for value in x])
    nan = np.isnan(want)  # the C library's NaN for log(-1) has its own sign: compare NaN as NaN
    out = np.empty_like(x)
    getattr(_math, function)(x, out)
    assert (out[~nan].view(np.uint64) == want[~nan].view(np.uint64)).all() and np.isnan(out[nan]).all()
    again = x.copy()
    getattr(_math, function)(again, again)
    assert again.view(np.uint64).tobytes() == out.view(np.uint64).tobytes()


@pytest.mark.parametrize(("x", "out", "error", "message"), [
    (np.ones(8)[::2], np.empty(4), TypeError, "x must be a C-contiguous array of float64"),
    (np.ones(4, dtype=np.float32), np.empty(4), TypeError, "x must hold float64 values"),
    (np.ones(4, dtype=">f8"), np.empty(4), TypeError, "x must hold float64 values in this machine's byte order"),
    (np.ones(4), np.ones(4, dtype=np.float32), TypeError, "out must hold float64"),
    (np.ones(4), np.broadcast_to(np.ones(1), (4,)), TypeError, "out must be a C-contiguous, writable array"),
    (np.ones(4), np.empty(3), ValueError, "x has 4 values and out 3"),
    ([1.0, 2.0], np.empty(2), TypeError, "x must be a C-contiguous array of float64"),
])
def test_array_functions_refuse_what_they_cannot_fill(x, out, error, message):
    with pytest.raises(error, match=message):
        _math.exp(x, out)


def test_array_functions_refuse_an_out_that_overlaps_x():
    values = np.ones(10)
    with pytest.raises(ValueError, match="out overlaps x without being x itself"):
        _math.log(values[:8], values[2:])


def test_math_path_is_the_libraries_decision():
    path, reason, _ = _math.decision()
    assert siteamp.math_path() == path
    assert siteamp.math_path(reason=True) == reason
    assert "math_path" in siteamp.__all__


DECIDE = """
import json, os, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import siteamp
# read once: a later change of the variable changes nothing
os.environ["SITEAMP_MATH"] = "scalar" if siteamp.math_path() != "scalar" else "avx2"
from siteamp import _math
assert _math.decision()[0] == siteamp.math_path()
print(json.dumps([siteamp.math_path(), siteamp.math_path(reason=True),
                  [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]]))
"""


def decide(env):
    return json.loads(run_python(DECIDE, env=env).stdout)


def cannot(path):
    return not _math.can_run(path)


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize(("env", "path", "warned", "reason"), [
    ({"SITEAMP_MATH": "auto"}, BEST, False, "SITEAMP_MATH=auto"),
    ({"SITEAMP_MATH": ""}, BEST, False, "SITEAMP_MATH=auto"),
    ({"SITEAMP_MATH": "scalar"}, "scalar", False, "SITEAMP_MATH=scalar"),
    ({"SITEAMP_MATH": "avx2"}, "scalar" if cannot("avx2") else "avx2", cannot("avx2"), "SITEAMP_MATH=avx2"),
    ({"SITEAMP_MATH": "avx512"}, "avx512" if not cannot("avx512") else "scalar" if cannot("avx2") else "avx2",
     cannot("avx512"), "which the AVX-512 target needs" if cannot("avx512") else "self-check passed"),
    ({"SITEAMP_MATH": "AVX2"}, "scalar", True, "SITEAMP_MATH=AVX2 is not one of auto, scalar, avx2, avx512"),
])
def test_path_follows_siteamp_math(env, path, warned, reason):
    got_path, got_reason, warnings = decide(env)
    assert (got_path, bool(warnings)) == (path, warned)
    assert reason in got_reason
    if warned:
        assert warnings == [got_reason]


# A CPU without some extension, as the dispatch's test-only variable shows
# it: a path asked for that would stop at a missing instruction gives the
# best one this CPU runs, with a warning naming what is missing.
@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.skipif("avx2" not in RUNNABLE, reason="needs a CPU with AVX2 and FMA")
@pytest.mark.parametrize(("asked", "lacks", "path", "warned", "reason"), [
    ("avx512", "avx512vl", "avx2", True,
     "SITEAMP_MATH=avx512: the CPU (or its operating system) lacks avx512vl, which the AVX-512 target needs; "
     "instead AVX2 and FMA on this CPU"),
    ("avx512", "avx512f,fma", "scalar", True, "lacks fma, which the AVX-512 target needs; using the C library's own"),
    ("auto", "avx512dq", "avx2", False, "SITEAMP_MATH=auto: AVX2 and FMA on this CPU"),
    ("avx2", "avx,fma", "scalar", True, "lacks avx, which the AVX2 and FMA target needs"),
    ("auto", "avx2", "scalar", False, "lacks avx2 of the AVX2 target"),
])
def test_a_path_the_cpu_cannot_run_is_never_taken(asked, lacks, path, warned, reason):
    code = DECIDE + """
try:
    _math.check("exp", "avx512", 10, 1)
    refused = ""
except RuntimeError as error:
    refused = str(error)
print(json.dumps([_math.can_run("avx512"), _math.can_run("avx2"), refused]))
"""
    done = run_python(code, env={"SITEAMP_MATH": asked, "SITEAMP_TEST_CPU_LACKS": lacks})
    decided, runs = (json.loads(line) for line in done.stdout.splitlines())
    got_path, got_reason, warnings = decided
    assert (got_path, bool(warnings)) == (path, warned)
    assert reason in got_reason
    assert runs[:2] == [False, path == "avx2"]
    assert runs[2] == "this CPU cannot run the avx512 kernels"


# Other glibc releases, as the dispatch sees them through a preloaded
# gnu_get_libc_version (tests/native/reported_glibc_version.cpp): under auto
# the vector path only for the releases the kernels were verified against
# (2.36-2.43), and for every other version, or one that does not read as a
# version, the C library's own functions with the reason in math_path().
VERIFIED = "(2.36-2.43)"
OUTSIDE = "is outside the releases the vector kernels were verified against " + VERIFIED


def malformed(version):
    return (f"glibc reports its version as '{version}', which is not MAJOR.MINOR, so it cannot be placed among "
            f"the releases the vector kernels were verified against {VERIFIED}")


def decide_under_glibc(version, asked):
    if platform.libc_ver()[0] != "glibc":
        pytest.skip("the C library is not glibc")
    library = str(native_programs("reported_glibc_version")["reported_glibc_version"])
    # After a sanitizer's runtime, which must come first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))
    return decide({"LD_PRELOAD": preload, "SITEAMP_TEST_GLIBC_VERSION": version, "SITEAMP_MATH": asked})


def inside(version):
    return pytest.param(version, marks=pytest.mark.skipif(not RUNNABLE, reason="no vector target here"))


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize(("version", "reason"), [
    ("2.35", f"glibc 2.35 {OUTSIDE}"),
    ("2.44", f"glibc 2.44 {OUTSIDE}"),
    ("3.0", f"glibc 3.0 {OUTSIDE}"),
    ("2.27", f"glibc 2.27 {OUTSIDE}"),
    *[(version, malformed(version)) for version in ("", "2", "two.36", "2.36rc1", "2.-36", "2.99999999999")],
])
def test_auto_takes_the_c_library_outside_the_verified_releases(version, reason):
    got_path, got_reason, warnings = decide_under_glibc(version, "auto")
    assert (got_path, warnings) == ("scalar", [])
    assert got_reason == f"SITEAMP_MATH=auto: {reason}; using its own functions"


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("version", [inside("2.36"), inside("2.41"), inside("2.43"), inside("2.41.9000")])
def test_auto_takes_the_vector_path_inside_the_verified_releases(version):
    got_path, got_reason, warnings = decide_under_glibc(version, "auto")
    shown = ".".join(version.split(".")[:2])
    assert (got_path, warnings) == (BEST, [])
    assert f"on this CPU, glibc {shown}, self-check passed" in got_reason
    assert "outside" not in got_reason


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.skipif("avx2" not in RUNNABLE, reason="needs a CPU with AVX2 and FMA")
@pytest.mark.parametrize(("version", "path", "reason"), [
    # Asked for, the kernels run past the verified releases, the self-check
    # still between them and the library, and the reason says so.
    ("2.44", "avx2", "glibc 2.44 (outside the releases the kernels were verified against, 2.36-2.43), "
                     "self-check passed"),
    # Before 2.28 the library's algorithms are others: never the kernels.
    ("2.27", "scalar", f"glibc 2.27 {OUTSIDE}; using its own functions"),
    ("2.x", "scalar", malformed("2.x")),
])
def test_a_path_asked_for_under_another_glibc(version, path, reason):
    got_path, got_reason, warnings = decide_under_glibc(version, "avx2")
    assert (got_path, warnings) == (path, [got_reason] if path == "scalar" else [])
    assert got_reason.startswith("SITEAMP_MATH=avx2: ") and reason in got_reason


@pytest.mark.thread_unsafe(reason="runs a native program")
@pytest.mark.parametrize("asked", ["auto", "scalar", "avx2", "avx512", "sse9"])
def test_the_reason_lives_where_the_decision_does(asked):
    # The library's sources built without copy elision: a reason text that
    # pointed into a copied object would come out garbled or empty there.
    program = native_programs("math_decision")["math_decision"]
    env = dict(os.environ, SITEAMP_MATH=asked)
    native = subprocess.run([program], capture_output=True, text=True, env=env, timeout=120).stdout.splitlines()
    got_path, got_reason, warnings = decide({"SITEAMP_MATH": asked})
    assert native == [got_path, got_reason, "1" if warnings else "0"]
    assert got_reason.startswith(f"SITEAMP_MATH={asked}")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.skipif(not RUNNABLE, reason="no vector target here")
@pytest.mark.parametrize("asked", ["auto", "avx2"])
def test_another_build_of_the_c_library_turns_the_vector_path_off(asked):
    # Without AVX2 glibc picks another build of exp, log and pow, whose bits
    # the kernels do not reproduce: the self-check must see it.
    got_path, got_reason, warnings = decide({"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2", "SITEAMP_MATH": asked})
    assert got_path == "scalar"
    assert "self-check differed from the C library" in got_reason
    assert bool(warnings) == (asked != "auto")


@pytest.mark.thread_unsafe(reason="runs a subprocess")
@pytest.mark.parametrize("model", ["cb14", "ba18", "nga_east"])
def test_models_give_the_same_bytes_on_every_path(model):
    code = f"from support import model_digest; print(model_digest({model!r}, {SITES}))"
    paths = ["scalar", *RUNNABLE]
    with ThreadPoolExecutor(len(paths)) as pool:
        runs = pool.map(lambda path: run_python(code, env={"SITEAMP_MATH": path}, timeout=600), paths)
        digests = {path: run.stdout.strip() for path, run in zip(paths, runs)}
    assert len(set(digests.values())) == 1, digests


@pytest.mark.thread_unsafe(reason="runs the model tests in a subprocess")
@pytest.mark.skipif(bool(SANITIZED), reason="the sanitizer runs check the vector path in the model tests themselves")
def test_model_tests_pass_on_the_scalar_path_too():
    # Their expected rows are the models written out with the C library's
    # functions, so passing on both paths means the same bits on both.
    tests = Path(__file__).resolve().parent
    files = ["test_campbell_bozorgnia_2014.py", "test_bayless_abrahamson_2018.py", "test_model_paths.py"]
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files], cwd=tests,
                          capture_output=True, text=True, timeout=600, env=dict(os.environ, SITEAMP_MATH="scalar"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert " passed" in done.stdout


# ---- The package's own sin and cos (for the filter's phase): the same bits on
# every path, within an ulp.

def sincos_battery():
    """Arguments over every branch of the kernel: the phase's range densely,
    every magnitude from subnormal to past the main path's bound (2^20), the
    doubles nearest the multiples of pi/4 (quadrant edges, and where the
    reduction cancels most), and the specials."""
    rng = np.random.default_rng(20270104)
    parts = [rng.uniform(-8.0, 8.0, 200_000)]
    parts.append(np.ldexp(rng.uniform(0.5, 1.0, 60_000), rng.integers(-1074, 25, 60_000))
                 * rng.choice([-1.0, 1.0], 60_000))
    multiples = np.arange(-2**16, 2**16, dtype=np.float64) * (math.pi / 4)
    parts += [multiples, np.nextafter(multiples, np.inf), np.nextafter(multiples, -np.inf)]
    bound = 2.0**20
    parts.append(np.array([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, bound, -bound,
                           np.nextafter(bound, np.inf), np.nextafter(bound, -np.inf), 1e22, -1e300,
                           np.inf, -np.inf, np.nan, math.pi, math.pi / 2, -math.pi / 2]))
    return np.concatenate(parts)


def sincos_on(x, path=None):
    s = np.empty_like(x)
    c = np.empty_like(x)
    if path is None:
        _math.sincos(x, s, c)
    else:
        _math.sincos(x, s, c, path)
    return s, c


def test_sincos_gives_the_same_bits_on_every_path():
    x = sincos_battery()
    expected = sincos_on(x, "scalar")
    # Every length up to a few blocks, so that each target's partial last block is seen.
    for path in ["scalar", *RUNNABLE]:
        got = sincos_on(x, path)
        for want, have in zip(expected, got):
            np.testing.assert_array_equal(have.view(np.uint64), want.view(np.uint64), err_msg=path)
        for n in range(1, 20):
            for want, have in zip(expected, sincos_on(x[-n:].copy(), path)):
                assert have.tobytes() == want[-n:].tobytes(), (path, n)
    # The process's own path gives them too.
    for want, have in zip(expected, sincos_on(x)):
        assert have.tobytes() == want.tobytes()


@pytest.mark.thread_unsafe(reason="runs subprocesses")
def test_sincos_follows_the_forced_path_with_the_same_bits():
    code = """
        import hashlib, numpy as np
        from siteamp import _math
        from test_vector_math import sincos_battery, sincos_on
        s, c = sincos_on(sincos_battery())
        print(_math.decision()[0], hashlib.sha256(s.tobytes() + c.tobytes()).hexdigest())
    """
    paths = ["scalar", *RUNNABLE]
    runs = {path: run_python(code, env={"SITEAMP_MATH": path}).stdout.split() for path in paths}
    assert {path: run[0] for path, run in runs.items()} == {path: path for path in paths}
    # and with NumPy held to its baseline loops (no fused multiply-add in its complex product)
    runs["numpy's baseline"] = run_python(code, env={"NPY_DISABLE_CPU_FEATURES": _numpy_dispatched_features()}).stdout.split()
    assert len({run[1] for run in runs.values()}) == 1, runs


def ulps(got, reference):
    """|got - reference| in units of the last place of the reference rounded to double."""
    reference64 = reference.astype(np.float64)
    return np.abs((got.astype(np.longdouble) - reference) / np.spacing(np.abs(reference64)).astype(np.longdouble))


@pytest.mark.skipif(np.finfo(np.longdouble).nmant < 63, reason="needs an 80-bit long double as the reference")
def test_sincos_is_within_an_ulp_of_the_exact_values():
    # Reference: the C library's sinl and cosl on the same (exact) arguments,
    # 11 bits beyond a double's. Off the main path the C library's own.
    x = sincos_battery()
    s, c = sincos_on(x)
    main = np.abs(x) <= 2.0**20
    finite = main & (x != 0.0) & (np.abs(x) >= 1e-300)
    wide = x[finite].astype(np.longdouble)
    worst_sin = ulps(s[finite], np.sin(wide)).max()
    worst_cos = ulps(c[finite], np.cos(wide)).max()
    assert worst_sin < 1.0 and worst_cos < 1.0, (worst_sin, worst_cos)
    # Zeros keep their sign; sin x is x for tiny x.
    tiny = main & (np.abs(x) < 1e-300)
    assert s[tiny].tobytes() == x[tiny].tobytes()
    assert (c[tiny] == 1.0).all()
    beyond = ~main & np.isfinite(x)
    assert beyond.sum() > 100
    assert s[beyond].tolist() == [math.sin(v) for v in x[beyond].tolist()]
    assert c[beyond].tolist() == [math.cos(v) for v in x[beyond].tolist()]
    assert np.isnan(s[~np.isfinite(x)]).all() and np.isnan(c[~np.isfinite(x)]).all()


@pytest.mark.parametrize(("args", "error", "message"), [
    ((np.zeros(3), np.zeros(3)), TypeError, "takes 3 or 4 arguments"),
    ((np.zeros(3), np.zeros(2), np.zeros(3)), ValueError, "must have as many"),
    ((np.zeros(3, dtype=np.float32), np.zeros(3), np.zeros(3)), TypeError, "x must"),
    ((np.zeros(3), np.zeros(3), np.zeros(3), "sse"), ValueError, "path must be"),
])
def test_sincos_refuses_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        _math.sincos(*args)


def test_sincos_refuses_outputs_that_overlap():
    x = np.linspace(0.0, 1.0, 8)
    out = np.zeros(9)
    with pytest.raises(ValueError, match="apart"):
        _math.sincos(x, out[:8], out[1:])
    with pytest.raises(ValueError, match="apart"):
        _math.sincos(x, out[:8], out[:8])
    s = x.copy()
    c = np.empty_like(x)
    _math.sincos(s, s, c)  # in place is allowed
    assert s.tobytes() == sincos_on(x)[0].tobytes()


@pytest.mark.thread_unsafe(reason="runs subprocesses")
def test_the_default_filter_gives_the_same_bits_on_every_path():
    # The factors' exp and log are the C library's on every path, and the
    # minimum phase's cosine and sine the package's: amplify's output is the
    # same bytes whichever vector instructions the process uses.
    code = """
        import hashlib, numpy as np, siteamp
        rng = np.random.default_rng(11)
        acc = rng.standard_normal((3, 1800)) * np.linspace(0.0, 0.2, 1800)
        digest = hashlib.sha256()
        for model in ("ba18", "cb14"):
            digest.update(siteamp.amplify(acc, 0.01, [180.0, 400.0, 1200.0], 760, model=model).tobytes())
            digest.update(siteamp.amplify(acc[:, :1003], 0.01, 300.0, 760, model=model).tobytes())  # n_fft 2025
        print(siteamp.math_path(), digest.hexdigest())
    """
    paths = ["scalar", *RUNNABLE]
    runs = {path: run_python(code, env={"SITEAMP_MATH": path}).stdout.split() for path in paths}
    assert {path: run[0] for path, run in runs.items()} == {path: path for path in paths}
    # and with NumPy held to its baseline loops (no fused multiply-add in its complex product)
    runs["numpy's baseline"] = run_python(code, env={"NPY_DISABLE_CPU_FEATURES": _numpy_dispatched_features()}).stdout.split()
    assert len({run[1] for run in runs.values()}) == 1, runs


def _numpy_dispatched_features():
    """The CPU features NumPy chooses its loops by at run time (its complex product's fused
    multiply-adds, its own exp, log and pow), all of which NPY_DISABLE_CPU_FEATURES can turn off."""
    from numpy._core import _multiarray_umath

    return " ".join(_multiarray_umath.__cpu_dispatch__)


@pytest.mark.thread_unsafe(reason="runs subprocesses")
def test_matched_records_give_the_same_bits_whatever_the_cpu_offers():
    # A record and a pair whose filters leave them short, so that both stages run: the frequency
    # stage's spectral products and logarithms, and the wavelets' shapes, products and solves.
    # Each is run on every math path of the package, with NumPy held to its baseline loops (no
    # fused multiply-add, the C library's exp, log and pow), and with the BLAS's kernels of a
    # CPU without them: the output must be the same bytes.
    code = """
        import hashlib, numpy as np, siteamp
        from siteamp.core import exact
        from siteamp.records import wavelet_matching
        stages = []
        def counted(*args, **kwargs):
            stages.append(args[0].ndim)
            return finish(*args, **kwargs)
        finish, wavelet_matching.wavelet_match = wavelet_matching.wavelet_match, counted
        rng = np.random.default_rng(5)
        t = np.arange(1500) * 0.01
        acc = rng.standard_normal((2, 1500)) * exact.exp(-((t - 5.0) / 2.5) ** 2) * 0.1
        digest = hashlib.sha256()
        for records in (acc[:1], acc[None]):
            digest.update(siteamp.amplify_records(records, 0.01, 250.0, 760.0, model="cb14").acc.tobytes())
        assert sorted(set(stages)) == [1, 2], stages
        print(siteamp.math_path(), digest.hexdigest())
    """
    environments = [{"SITEAMP_MATH": path} for path in ["scalar", *RUNNABLE]]
    environments += [
        {"SITEAMP_MATH": BEST, "NPY_DISABLE_CPU_FEATURES": _numpy_dispatched_features()},
        {"SITEAMP_MATH": BEST, "OPENBLAS_CORETYPE": "Nehalem"},
    ]
    runs = [run_python(code, env=env).stdout.split() for env in environments]
    assert [run[0] for run in runs] == [env["SITEAMP_MATH"] for env in environments]
    assert len({run[1] for run in runs}) == 1, list(zip(environments, runs))
