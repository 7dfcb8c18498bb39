"""The vector exp, log and pow under other releases of glibc (not part of
CI): for each Debian suite named, fetches that release's libc6 package and
glibc source from Debian's archive with apt-get (its own sources list, lists
and cache, all in CACHE), unpacks the library into CACHE/<version>/, compares
the release's source of exp, log and pow and their tables with the
reference release's (2.36, Debian 12's, the one the kernels were written
from), and runs the soak tool (tools/math_soak.py) under that release's own
loader and libm with this interpreter. Nothing outside CACHE and the
checkout is touched; run as `./dev glibc-soak [SUITE ...] [--count N]`.

    python tools/glibc_soak.py --cache DIR [--count N] [--threads T] [SUITE ...]

SUITE is a Debian suite (default: trixie sid). Prints the differences and
the soak's counts, and exits 1 if the soak found a difference.
"""
import argparse
import os
import re
import subprocess
import sys
import tarfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ARCHIVE = "http://deb.debian.org/debian"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
REFERENCE_SUITE = "bookworm"

# The source the kernels reproduce: the three functions, their tables, the
# helpers they inline, and the x86-64 selection of their FMA builds.
MATH_SOURCES = [
    "sysdeps/ieee754/dbl-64/e_exp.c",
    "sysdeps/ieee754/dbl-64/e_exp_data.c",
    "sysdeps/ieee754/dbl-64/e_log.c",
    "sysdeps/ieee754/dbl-64/e_log_data.c",
    "sysdeps/ieee754/dbl-64/e_pow.c",
    "sysdeps/ieee754/dbl-64/e_pow_log_data.c",
    "sysdeps/ieee754/dbl-64/math_config.h",
    "sysdeps/x86_64/fpu/multiarch/e_exp.c",
    "sysdeps/x86_64/fpu/multiarch/e_exp-fma.c",
    "sysdeps/x86_64/fpu/multiarch/e_log.c",
    "sysdeps/x86_64/fpu/multiarch/e_log-fma.c",
    "sysdeps/x86_64/fpu/multiarch/e_pow.c",
    "sysdeps/x86_64/fpu/multiarch/e_pow-fma.c",
    "sysdeps/x86_64/fpu/multiarch/ifunc-avx-fma4.h",
    "sysdeps/x86_64/fpu/multiarch/ifunc-fma.h",
]
COPYRIGHT = re.compile(r"^\s*Copyright \(C\) \d{4}-\d{4} Free Software Foundation")


def apt(cache, suite, *arguments, cwd=None):
    """apt-get with a configuration of its own for `suite`, inside `cache`."""
    home = cache / "apt" / suite
    etc = home / "etc"
    for folder in (etc / "sources.list.d", etc / "preferences.d", home / "lists" / "partial", home / "cache"):
        folder.mkdir(parents=True, exist_ok=True)
    sources = etc / "sources.list"
    if not sources.exists():
        sources.write_text("".join(f"{kind} [signed-by={KEYRING}] {ARCHIVE} {suite} main\n"
                                   for kind in ("deb", "deb-src")))
    options = [f"Dir::Etc={etc}", f"Dir::Etc::sourcelist={sources}", f"Dir::Etc::sourceparts={etc}/sources.list.d",
               f"Dir::State::Lists={home}/lists", f"Dir::Cache={home}/cache", "Dir::State::status=/dev/null",
               "APT::Architecture=amd64", "APT::Sandbox::User=root"]
    command = ["apt-get", "-q", *(part for option in options for part in ("-o", option)), *arguments]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True)


def unpacked_library(cache, suite):
    """The release's package version and the folder of its unpacked
    libraries (its loader among them), fetched and unpacked on first use."""
    done = apt(cache, suite, "update")
    if done.returncode != 0:
        sys.exit(f"glibc_soak: apt-get update for {suite} failed:\n{done.stderr}")
    downloads = cache / "apt" / suite / "downloads"
    downloads.mkdir(exist_ok=True)
    for old in downloads.glob("libc6_*.deb"):
        old.unlink()
    done = apt(cache, suite, "download", "libc6", cwd=downloads)
    if done.returncode != 0:
        sys.exit(f"glibc_soak: downloading {suite}'s libc6 failed:\n{done.stderr}")
    (deb,) = downloads.glob("libc6_*.deb")
    version = deb.name.split("_")[1]
    upstream = version.split("-")[0]
    root = cache / upstream / "root"
    if not (root / "usr/lib/x86_64-linux-gnu/libm.so.6").exists():
        root.mkdir(parents=True, exist_ok=True)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return version, root / "usr/lib/x86_64-linux-gnu"


def fetch(cache, suite):
    """The release's package version, its unpacked library folder and its
    extracted math sources."""
    version, library = unpacked_library(cache, suite)
    upstream = version.split("-")[0]
    downloads = cache / "apt" / suite / "downloads"
    # The upstream tarball is what matters (the .dsc and Debian's patches may
    # lag behind on a mirror): fetched alone when the whole source is not.
    tarball = downloads / f"glibc_{upstream}.orig.tar.xz"
    if not tarball.exists():
        apt(cache, suite, "source", "--download-only", "glibc", cwd=downloads)
    if not tarball.exists():
        sys.exit(f"glibc_soak: no glibc_{upstream}.orig.tar.xz from {suite}")
    sources = cache / "src" / upstream
    if not all((sources / name).exists() for name in MATH_SOURCES):
        with tarfile.open(tarball) as archive:
            prefix = archive.next().name.split("/")[0]
            for name in MATH_SOURCES:
                member = archive.getmember(f"{prefix}/{name}")
                target = sources / name
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(archive.extractfile(member).read())
    return version, library, sources


def compare(reference, sources):
    """One line per source file: identical, or the count of changed lines
    (copyright years aside)."""
    lines = []
    for name in MATH_SOURCES:
        old, new = reference / name, sources / name
        done = subprocess.run(["diff", str(old), str(new)], capture_output=True, text=True)
        changed = [line for line in done.stdout.splitlines()
                   if line[:2] in ("< ", "> ") and not COPYRIGHT.match(line[2:])]
        lines.append(f"  {name}: " + ("same" if not changed else f"{len(changed)} lines differ"))
    return lines


def under_loader(library, *arguments, env=None):
    loader = library / "ld-linux-x86-64.so.2"
    command = [str(loader), "--library-path", str(library), sys.executable, *arguments]
    return subprocess.run(command, capture_output=True, text=True, env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("suites", nargs="*", default=["trixie", "sid"])
    parser.add_argument("--cache", type=Path, required=True, help="where the packages and sources are kept")
    parser.add_argument("--count", default="1e9", help="arguments per function and target (default 1e9)")
    parser.add_argument("--threads", default=str(os.cpu_count()))
    parser.add_argument("--seed", default="5001")
    args = parser.parse_args()
    cache = args.cache.resolve()
    _, _, reference = fetch(cache, REFERENCE_SUITE)
    failed = False
    for suite in args.suites:
        version, library, sources = fetch(cache, suite)
        print(f"{suite}: glibc {version}, unpacked in {library}", flush=True)
        print(f"  its source of exp, log and pow against {REFERENCE_SUITE}'s:", flush=True)
        print("\n".join(compare(reference, sources)), flush=True)
        probe = under_loader(library, "-c", "import platform, siteamp; print(platform.libc_ver()[1]); "
                                            "print(siteamp.math_path(reason=True))")
        if probe.returncode != 0:
            sys.exit(f"glibc_soak: the interpreter does not start under {suite}'s loader:\n{probe.stderr}")
        running, reason = probe.stdout.splitlines()[:2]
        print(f"  under its loader: glibc {running}; {reason}", flush=True)
        soak = under_loader(library, str(ROOT / "tools" / "math_soak.py"), "--count", args.count,
                            "--threads", args.threads, "--seed", args.seed)
        print("\n".join(f"  {line}" for line in soak.stdout.splitlines()), flush=True)
        if soak.returncode != 0:
            print(soak.stderr, file=sys.stderr)
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
