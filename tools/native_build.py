"""Builds the native programs of the tests and the benchmark with the
project's own CMake build: the same model library and the same compiler
flags as the module, stated once, in CMakeLists.txt.

    native_build.build("model_paths", "fault_injection")  ->  {name: path}

The build is kept in build/native and is incremental; a lock keeps two
processes from building it at once.
"""
from __future__ import annotations

import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "native"


def _tool(name: str) -> str | None:
    """A tool beside the running interpreter (the environment's), or on PATH."""
    return shutil.which(name, path=str(Path(sys.executable).parent)) or shutil.which(name)


def _run(command: list, what: str) -> None:
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")


def simde_include() -> str | None:
    """The folder of SIMDe's headers that PyPI's simde-py installed into the environment, if it did."""
    try:
        import simde_py
    except ImportError:
        return None
    folder = Path(simde_py.get_include())
    return str(folder) if (folder / "simde" / "x86" / "avx512.h").is_file() else None


def build(*targets: str) -> dict[str, Path]:
    """Builds `targets` and returns the path of each one's library or program."""
    cmake = _tool("cmake")
    if cmake is None:
        raise RuntimeError("no cmake to build the native programs with")
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (BUILD / "CMakeCache.txt").exists():
            ninja = _tool("ninja")
            _run([cmake, "-S", ROOT, "-B", BUILD, *(["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []),
                  "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
                  "-DSITEAMP_NATIVE_HELPERS=ON"], "configuring the native programs")
        # Warnings are errors here when they are for the module.
        simde = simde_include()
        _run([cmake, "-S", ROOT, "-B", BUILD, f"-DSITEAMP_WERROR={os.environ.get('SITEAMP_WERROR', 'OFF')}",
              *([f"-DSIMDE_INCLUDE_DIR={simde}"] if simde else [])],
             "configuring the native programs")
        _run([cmake, "--build", BUILD, "--target", *targets], "building " + ", ".join(targets))
    helpers = BUILD / "helpers"
    found = {}
    for target in targets:
        library = helpers / f"{target}.so"
        found[target] = library if library.exists() else helpers / target
    return found
