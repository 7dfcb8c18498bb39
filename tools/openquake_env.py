"""The CPython 3.11 environment with OpenQuake's hazardlib that the peer checks run in.

OpenQuake (``openquake.engine``, which brings its hazardlib) has no wheels for
a free-threaded CPython, so siteamp's comparisons with it run its functions
in an environment of their own: a virtual environment of the system's
``python3.11`` in the cache (``$SITEAMP_CACHE/peers/``), made from PyPI by
``make()`` on first use, or the interpreter named by
``SITEAMP_OPENQUAKE_PYTHON`` (one that has ``openquake.engine`` installed).
``find()`` never makes one: the benchmark only says it is missing.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

OPENQUAKE = "openquake.engine==3.26.2"
# What its hazardlib imports. OpenQuake's own requirements bring GDAL, which
# builds from source, and its web server, which the site terms never touch:
# the engine is installed without them, and these beside it (fiona's wheel
# carries its own GDAL).
DEPENDENCIES = ("numpy", "scipy", "pandas", "h5py", "toml", "decorator", "psutil", "shapely", "numba", "h3",
                "alpha_shapes", "pyzmq", "fiona~=1.10.1", "pyproj~=3.7.2")


def cache_directory() -> Path:
    given = os.environ.get("SITEAMP_CACHE")
    if given:
        return Path(given)
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "siteamp"


def _venv(cache: Path) -> Path:
    return cache / "peers" / OPENQUAKE.replace("==", "-")


def find(cache: Path | None = None) -> Path | None:
    """The interpreter of the environment, or None where there is none yet."""
    named = os.environ.get("SITEAMP_OPENQUAKE_PYTHON")
    if named:
        return Path(named)
    venv = _venv(cache or cache_directory())
    return venv / "bin" / "python" if (venv / ".complete").exists() else None


def make(cache: Path | None = None, say=print) -> Path:
    """The interpreter of the environment, made first where it is missing;
    SystemExit with the reason where it cannot be."""
    found = find(cache)
    if found is not None:
        return found
    venv = _venv(cache or cache_directory())
    base = next((candidate for candidate in map(shutil.which, ("python3.11", "python3")) if candidate and
                 subprocess.run([candidate, "-c", "import sys; sys.exit(sys.version_info[:2] != (3, 11))"]).returncode
                 == 0), None)
    if base is None:
        sys.exit("peers: no CPython 3.11 on PATH as python3.11 or python3 (OpenQuake's environment needs one)")
    say(f"peers: making {venv} with {base} and {OPENQUAKE} from PyPI (once, a minute or two) ...")
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([base, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    for arguments in (["--no-deps", OPENQUAKE], list(DEPENDENCIES)):
        done = subprocess.run([str(python), "-m", "pip", "install", "--quiet", *arguments], capture_output=True,
                              text=True)
        if done.returncode != 0:
            break
    if done.returncode == 0:
        done = subprocess.run([str(python), "-c", "import openquake.hazardlib.gsim.nga_east, "
                               "openquake.hazardlib.gsim.boore_2014, openquake.hazardlib.gsim.campbell_bozorgnia_2014, "
                               "openquake.hazardlib.gsim.mgmpe.stewart2020"], capture_output=True, text=True)
    if done.returncode != 0:
        shutil.rmtree(venv, ignore_errors=True)
        sys.exit(f"peers: installing {OPENQUAKE} failed:\n{done.stderr}")
    (venv / ".complete").touch()
    return python
