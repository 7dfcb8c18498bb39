"""The build's check of the vector targets' machine code: an instruction
beyond the extensions an object may use (those the dispatch checks on the
CPU) is refused, naming it and what it needs; the library's own objects
pass."""
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import SANITIZED

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "check_instructions.py"

pytestmark = [
    pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="the vector targets are x86-64's"),
    pytest.mark.skipif(not (shutil.which("g++") and shutil.which("objdump")), reason="needs g++ and objdump"),
    pytest.mark.skipif(bool(SANITIZED), reason="runs the compiler, which the sanitizers' preloaded runtime disturbs"),
    pytest.mark.thread_unsafe(reason="runs the compiler"),
]

# One function each, compiled with the flags given: what it needs.
FIXTURES = {
    "vl": ("-mavx512f -mavx512vl",
           "__m256d f(__m256d a, __m256d b) { return _mm256_maskz_add_pd(0x5, a, b); }"),
    "dq": ("-mavx512f -mavx512dq", "__m512d f(__m512d a, __m512d b) { return _mm512_xor_pd(a, b); }"),
    "fma": ("-mavx2 -mfma", "__m256d f(__m256d a, __m256d b) { return _mm256_fmadd_pd(a, b, b); }"),
    "vbmi": ("-mavx512f -mavx512vbmi",
             "__m512i f(__m512i a, __m512i b) { return _mm512_permutexvar_epi8(a, b); }"),
    "bmi2": ("-mbmi2", "unsigned long f(unsigned long a, unsigned long b) { return _pdep_u64(a, b); }"),
}


@pytest.fixture(scope="module")
def objects(tmp_path_factory):
    folder = tmp_path_factory.mktemp("instructions")
    built = {}
    for name, (flags, body) in FIXTURES.items():
        source = folder / f"{name}.cpp"
        source.write_text(f"#include <immintrin.h>\n{body}\n")
        built[name] = folder / f"{name}.o"
        subprocess.run(["g++", "-O2", "-c", *flags.split(), str(source), "-o", str(built[name])], check=True)
    return built


def run_check(obj, allowed):
    return subprocess.run([sys.executable, str(TOOL), "--allow", f"{obj.stem}={allowed}", str(obj)],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(("name", "allowed", "refusal"), [
    ("vl", "avx,avx2,fma,avx512f,avx512dq", "vaddpd %ymm1,%ymm0,%ymm0{%k1}{z} needs avx512vl"),
    ("vl", "avx,avx2,fma,avx512f,avx512vl", None),
    ("dq", "avx,avx2,fma,avx512f", "needs avx512dq, which the dispatch does not check"),
    ("dq", "avx512f,avx512dq", None),
    ("fma", "avx,avx2", "needs fma"),
    ("fma", "avx,avx2,fma", None),
    ("vbmi", "avx,avx2,fma,avx512f,avx512dq,avx512vl,avx512bw", "an instruction this check cannot classify"),
    ("bmi2", "avx,avx2,fma", "needs bmi2"),
])
def test_an_instruction_beyond_the_checked_extensions_is_refused(objects, name, allowed, refusal):
    done = run_check(objects[name], allowed)
    if refusal is None:
        assert (done.returncode, done.stderr) == (0, "")
    else:
        assert done.returncode == 1
        assert f"{name}.o+0x" in done.stderr and refusal in done.stderr, done.stderr


def test_an_object_with_no_allowance_is_held_to_the_baseline(objects):
    done = subprocess.run([sys.executable, str(TOOL), str(objects["fma"])], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert "needs avx, fma" in done.stderr and "allowed: baseline" in done.stderr
