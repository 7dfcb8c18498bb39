"""Install a built wheel where no compiler is, and run the test suite against it.

The proof that the wheel needs no build tools: a minimal Debian root
(debootstrap's ``minbase`` variant, with the few shared libraries the
interpreter's own modules load), kept in the cache and made once. Into a
fresh folder of that root go the free-threaded interpreter (without its
headers, static library and test suite), the wheel and the wheels of NumPy
and the test tools (downloaded here, installed there with ``--no-index``),
and the tests of the clean checkout, without the package's source. Inside the
root, with its own /proc, /dev/shm and /tmp in a private mount namespace that
ends with the run, the check

1. confirms there is no compiler, no CMake and no Python headers;
2. makes a venv and installs the wheel into it, timed;
3. runs the test suite against the installed package;
4. prints a digest of the factors' bytes of both models, which must equal
   the digest of the package built from source in the development
   environment (the wheel's native files are rewritten by auditwheel, so
   they are compared by what they compute).

Needs root (for chroot) and Debian's debootstrap; the mirror is the one the
host's own apt is configured with.

Usage: ``./dev wheel-check [PYTEST ARGS]`` (it builds the wheel first).
"""

import argparse
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import zipfile

SUITE = "bookworm"
# What the interpreter's own extension modules load beyond minbase's libraries
# (ssl, ctypes, sqlite3, readline and curses): present on any ordinary
# Debian 12 system.
INTERPRETER_LIBRARIES = ["libssl3", "libffi8", "libsqlite3-0", "libncursesw6", "libreadline8", "libuuid1"]
# The extras left out have no free-threaded wheels.
NO_FREE_THREADED_WHEELS = {"seismic", "obspy"}
BUILD_TOOLS = ["cc", "gcc", "g++", "c++", "clang", "cmake", "make", "ld"]
CHECKOUT_PARTS = ["tests", "tools", "src", "data", "examples", "docs", "benchmarks", "README.md", "pyproject.toml"]

# Run inside the root by the copied interpreter.
INSIDE = f"""
import shutil, subprocess, sys, time
def say(message):
    print("wheel-check: " + message, file=sys.stderr, flush=True)
found = [tool for tool in {BUILD_TOOLS!r} if shutil.which(tool)]
if found or subprocess.run("find / -xdev -name Python.h | grep -q .", shell=True).returncode == 0:
    say(f"the root is not bare: {{found or 'Python headers'}} found")
    sys.exit(3)
say("the root has no compiler, CMake, make, linker or Python headers")
wheel, pytest_args = sys.argv[1], sys.argv[2:]
subprocess.run([sys.executable, "-m", "venv", "/check/venv"], check=True)
started = time.monotonic()
subprocess.run(["/check/venv/bin/python", "-m", "pip", "install", "--quiet", "--no-index",
                "--find-links", "/check/wheelhouse", wheel], check=True)
say(f"installed {{wheel.rpartition('/')[2]}} with its dependencies in {{time.monotonic() - started:.1f}} s")
subprocess.run(["/check/venv/bin/python", "-m", "pip", "check"], check=True)
with open("/check/digest", "w") as out:
    subprocess.run(["/check/venv/bin/python", "/check/digest.py", "/check/src/tests"], check=True, stdout=out)
sys.exit(subprocess.run(["/check/venv/bin/python", "-m", "pytest", "tests", "-p", "no:cacheprovider",
                         *pytest_args], cwd="/check/src").returncode)
"""

DIGEST = """
import hashlib, sys
sys.path.insert(0, sys.argv[1])
from support import model_digest
print(model_digest("cb14", 20000), model_digest("ba18", 3000))
"""


def say(message: str) -> None:
    print(f"wheel-check: {message}", file=sys.stderr, flush=True)


def host_mirror() -> str:
    """The Debian mirror the host's apt uses (deb822 sources or sources.list)."""
    sources = sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.sources"))
    for path in sources:
        text = path.read_text()
        for stanza in text.split("\n\n"):
            if re.search(r"^Suites:.*\b" + SUITE + r"\b", stanza, re.M) and "security" not in stanza:
                match = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
                if match:
                    return match.group(1)
    listing = pathlib.Path("/etc/apt/sources.list")
    if listing.exists():
        for line in listing.read_text().splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[0] == "deb" and fields[2] == SUITE:
                return fields[1]
    raise SystemExit(f"wheel-check: no Debian mirror for {SUITE} in the host's apt sources")


def debian_root(cache: pathlib.Path) -> pathlib.Path:
    root = cache / "roots" / f"debian-{SUITE}-minbase"
    if (root / ".complete").exists():
        return root
    if shutil.which("debootstrap") is None:
        raise SystemExit("wheel-check: needs Debian's debootstrap (apt-get install debootstrap)")
    partial = root.with_name(root.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    partial.parent.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    say(f"making a minimal Debian {SUITE} root in {root} (once) ...")
    subprocess.run(
        ["debootstrap", "--variant=minbase", "--include=" + ",".join(INTERPRETER_LIBRARIES), SUITE, str(partial),
         host_mirror()],
        check=True, stdout=subprocess.DEVNULL)
    (partial / ".complete").touch()
    shutil.rmtree(root, ignore_errors=True)
    partial.rename(root)
    say(f"  made in {time.monotonic() - started:.0f} s")
    return root


def copy_interpreter(python: str, root: pathlib.Path) -> str:
    """The interpreter's prefix at the same path inside the root, without what only builds need."""
    prefix = pathlib.Path(subprocess.run([python, "-c", "import sys; print(sys.base_prefix)"],
                                         check=True, capture_output=True, text=True).stdout.strip())
    target = root / prefix.relative_to("/")
    if not (target / ".copied").exists():
        shutil.rmtree(target, ignore_errors=True)

        def leave_out(folder: str, names: list[str]) -> set[str]:
            here = pathlib.Path(folder)
            out = {name for name in names if name.endswith(".a") or name == "pkgconfig"}
            if here == prefix:
                out.add("include")
            if here.name.startswith("python3") and here.parent.name == "lib":
                out |= {"test", "idlelib", "tkinter", "turtledemo"} & set(names)
            return out

        shutil.copytree(prefix, target, symlinks=True, ignore=leave_out)
        (target / ".copied").touch()
    return str(pathlib.Path("/") / prefix.relative_to("/") / "bin" / pathlib.Path(python).name)


def in_root(root: pathlib.Path, script: str) -> subprocess.CompletedProcess[str]:
    """`script` run by /bin/sh inside the root, with its own /proc, /dev/shm and /tmp."""
    mounts = " && ".join(
        f"mount -t {kind} {kind} {root}/{where}" for kind, where in [("proc", "proc"), ("tmpfs", "dev/shm"),
                                                                     ("tmpfs", "tmp")])
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": "/root", "LANG": "C.UTF-8"}
    (root / "dev" / "shm").mkdir(parents=True, exist_ok=True)
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c",
         f'{mounts} && exec chroot {root} /bin/sh -c "$0"', script],
        env=env, text=True, capture_output=False)


def checkout_tree(repo: pathlib.Path, target: pathlib.Path) -> None:
    """The committed tests and what they read, without the package's source."""
    archive = subprocess.run(["git", "-C", str(repo), "archive", "HEAD", *CHECKOUT_PARTS],
                             check=True, capture_output=True).stdout
    target.mkdir(parents=True)
    subprocess.run(["tar", "-x", "-C", str(target)], input=archive, check=True)


def extras_of(wheel: pathlib.Path) -> str:
    """The extras the wheel is installed with: `all` and `test` where it has
    them, else every extra with free-threaded wheels."""
    with zipfile.ZipFile(wheel) as archive:
        metadata = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        extras = re.findall(r"^Provides-Extra: (\S+)$", archive.read(metadata).decode(), re.M)
    if "all" in extras:
        return "all,test"
    return ",".join(extra for extra in extras if extra not in NO_FREE_THREADED_WHEELS)


def same_python_files(wheel: pathlib.Path, repo: pathlib.Path) -> list[str]:
    """The package's Python files (and stubs) that differ between the wheel
    and the committed source, or are in only one of them."""
    committed = subprocess.run(["git", "-C", str(repo), "ls-files", "python/siteamp"],
                               check=True, capture_output=True, text=True).stdout.split()
    source = {name.removeprefix("python/"): subprocess.run(["git", "-C", str(repo), "show", f"HEAD:{name}"],
                                                           check=True, capture_output=True).stdout
              for name in committed}
    with zipfile.ZipFile(wheel) as archive:
        packaged = {name: archive.read(name) for name in archive.namelist()
                    if name.startswith("siteamp/") and not name.endswith((".so", "/")) and ".libs/" not in name}
    return sorted(name for name in source.keys() | packaged.keys() if source.get(name) != packaged.get(name))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--wheel", required=True, type=pathlib.Path)
    parser.add_argument("--cache", required=True, type=pathlib.Path)
    parser.add_argument("--python", required=True, help="the free-threaded interpreter the wheel is for")
    options, pytest_args = parser.parse_known_args()
    if os.geteuid() != 0:
        raise SystemExit("wheel-check: needs root (it runs the tests in a chroot)")
    repo = pathlib.Path(__file__).resolve().parent.parent
    differing = same_python_files(options.wheel, repo)
    if differing:
        say(f"the wheel's Python files differ from the committed source: {', '.join(differing)}")
        return 1
    say("the wheel's Python files are the committed source's, byte for byte")
    root = debian_root(options.cache)
    python = copy_interpreter(options.python, root)

    work = root / "check"
    shutil.rmtree(work, ignore_errors=True)
    (work / "wheelhouse").mkdir(parents=True)
    shutil.copy(options.wheel, work / "wheelhouse")
    requirement = f"{options.wheel}[{extras_of(options.wheel)}]"
    say(f"downloading the wheels of what siteamp[{extras_of(options.wheel)}] needs, for the root ...")
    subprocess.run([options.python, "-m", "pip", "download", "--quiet", "--only-binary=:all:",
                    "--dest", str(work / "wheelhouse"), requirement], check=True)
    checkout_tree(repo, work / "src")
    wheel = f"/check/wheelhouse/{options.wheel.name}"
    expected = subprocess.run([sys.executable, "-c", DIGEST, str(repo / "tests")],
                              check=True, capture_output=True, text=True).stdout.split()

    (work / "inside.py").write_text(INSIDE)
    (work / "digest.py").write_text(DIGEST)
    script = (f"exec {python} /check/inside.py '{wheel}[{extras_of(options.wheel)}]' "
              + " ".join(f"'{arg}'" for arg in pytest_args))
    say(f"installing {options.wheel.name} in the root and running the suite ...")
    status = in_root(root, script).returncode
    digest = (work / "digest").read_text().split() if (work / "digest").exists() else []
    if digest != expected:
        say(f"the factors' digest differs: wheel {digest}, source build {expected}")
        return status or 1
    say(f"the factors' bytes equal the source build's (digest {' '.join(d[:12] for d in expected)})")
    return status


if __name__ == "__main__":
    sys.exit(main())
