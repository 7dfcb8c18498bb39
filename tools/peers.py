"""siteamp's site terms against OpenQuake's own functions, on a grid of breakpoints.

    python tools/peers.py            (run by ./dev peers, in siteamp's environment)

For each model that has a peer in OpenQuake's hazardlib, the factors that
siteamp computes are compared with those of OpenQuake's own site-term
function in siteamp's frame (tools/openquake_peer.py says how), run in a
CPython 3.11 environment of their own (tools/openquake_env.py: made in the
cache from PyPI on first use). The goal is agreement to 1e-12 relative: the
level of arithmetic, as OpenQuake's functions use NumPy's exp and log, which
are not the C library's. Where OpenQuake's code is run with the C library's
exp and log instead, siteamp's factors must have the same bits.

The grid (NGA-East): Vs30 just below, at and just above each breakpoint of the
model (every column's V1, V2 and Vc; 400 and 600 m/s, the w_imp band; 760,
2000 and 3000 m/s), and a log-uniform spread from 150 to 3500 m/s; vs30_sim
at the same kind of points; PGA from 0 to 1.5 g.

Exits with status 1 when a comparison misses its goal.
"""

from __future__ import annotations

import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import openquake_env  # noqa: E402

GOAL = 1e-12
PGA_GRID = (0.0, 1e-4, 1e-3, 0.01, 0.05, 0.1, 0.2, 0.3, 0.5, 0.75, 1.0, 1.25, 1.5)


def nga_east_breakpoints() -> list[float]:
    """Every Vs30 at which NGA-East's terms change form, from its data file."""
    lines = [line for line in (ROOT / "data" / "nga_east_site_coefficients.csv").read_text().splitlines()
             if not line.startswith("#")]
    header = lines[0].split(",")
    points = {400.0, 600.0, 760.0, 2000.0, 3000.0}
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        points.update(float(row[name]) for name in ("v1", "v2", "vc"))
    return sorted(points)


def around(points: list[float]) -> np.ndarray:
    """Each point, the doubles next to it, and points 0.1% to either side."""
    values = []
    for b in points:
        values += [np.nextafter(b, 0.0), b, np.nextafter(b, np.inf), b * 0.999, b * 1.001]
    return np.array(values)


def nga_east_grid() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(31)
    vs30 = np.concatenate([around(nga_east_breakpoints()), np.exp(rng.uniform(np.log(150.0), np.log(3500.0), 200))])
    vs30_sim = np.concatenate([around([200.0, 400.0, 600.0, 760.0, 2000.0, 3000.0]),
                               [300.0, 500.0, 1000.0, 1500.0, 2500.0]])
    v, u, p = np.meshgrid(vs30, vs30_sim, np.array(PGA_GRID), indexing="ij")
    return {"vs30": v.ravel(), "vs30_sim": u.ravel(), "pga": p.ravel()}


def data_column(name: str, column: str) -> list[float]:
    lines = [line for line in (ROOT / "data" / name).read_text().splitlines() if not line.startswith("#")]
    k = lines[0].split(",").index(column)
    return [float(line.split(",")[k]) for line in lines[1:]]


BSSA14_Z1 = (math.nan, 0.0, 30.0, 300.0, 800.0)  # m; NaN: no z1 at the site
BSSA14_Z1_SIM = (None, 0.0, 300.0)
CB14_Z2P5 = (math.nan, 0.3, 0.5, 0.99, 1.0, 1.5, 3.0, 3.01, 5.0, 8.0)  # km
CB14_Z2P5_SIM = (None, 0.6, 2.0, 6.0)


def bssa14_blocks() -> list[dict[str, object]]:
    """Blocks of one z1_sim each (None: not given): Vs30 at and around each period's Vc and 760 m/s."""
    rng = np.random.default_rng(14)
    vs30 = np.concatenate([around(sorted(set(data_column("bssa14_site_coefficients.csv", "Vc")) | {760.0})),
                           np.exp(rng.uniform(np.log(150.0), np.log(1500.0), 40))])
    blocks = []
    for z1_sim in BSSA14_Z1_SIM:
        v, u, p, z = np.meshgrid(vs30, [300.0, 760.0, 1000.0], [0.0, 0.01, 0.1, 0.3, 0.7, 1.0, 1.5],
                                 np.array(BSSA14_Z1), indexing="ij")
        blocks.append({"vs30": v.ravel(), "vs30_sim": u.ravel(), "pga": p.ravel(), "z1": z.ravel(),
                       "z1_sim": z1_sim})
    return blocks


def cb14_blocks() -> list[dict[str, object]]:
    rng = np.random.default_rng(15)
    vs30 = np.concatenate([around(sorted(set(data_column("cb14_site_coefficients.csv", "k1")) | {1100.0})),
                           np.exp(rng.uniform(np.log(150.0), np.log(1500.0), 40))])
    blocks = []
    for z2p5_sim in CB14_Z2P5_SIM:
        v, u, z = np.meshgrid(vs30, [300.0, 760.0, 1100.0], np.array(CB14_Z2P5), indexing="ij")
        blocks.append({"vs30": v.ravel(), "vs30_sim": u.ravel(), "z2p5": z.ravel(), "z2p5_sim": z2p5_sim})
    return blocks


def flat(blocks: list[dict[str, object]], name: str, fill: float = math.nan) -> np.ndarray:
    """A column of the blocks end to end; a block's scalar (None: NaN) repeated over its sites."""
    return np.concatenate([np.asarray(block[name], dtype=float) if isinstance(block[name], np.ndarray)
                           else np.full(block["vs30"].size, fill if block[name] is None else block[name])
                           for block in blocks])


def siteamp_bssa14(blocks, region: str) -> np.ndarray:
    import siteamp

    parts = []
    for block in blocks:
        keywords = {"z1": block["z1"]} | ({} if block["z1_sim"] is None else {"z1_sim": block["z1_sim"]})
        parts.append(siteamp.boore_stewart_seyhan_atkinson_2014(block["vs30"], block["vs30_sim"], block["pga"],
                                                                region=region, check="off", **keywords).factors)
    return np.vstack(parts)


def siteamp_cb14_basin(blocks, region: str) -> np.ndarray:
    """The factor CB14's basin term multiplies CB14's factors by: with the depths over without."""
    import siteamp

    parts = []
    for block in blocks:
        keywords = {"z2p5": block["z2p5"]} | ({} if block["z2p5_sim"] is None else {"z2p5_sim": block["z2p5_sim"]})
        with_basin = siteamp.campbell_bozorgnia_2014(block["vs30"], block["vs30_sim"], 0.1, region=region,
                                                     check="off", **keywords).factors
        without = siteamp.campbell_bozorgnia_2014(block["vs30"], block["vs30_sim"], 0.1, check="off").factors
        parts.append(with_basin / without)
    return np.vstack(parts)


def relative_difference(ours: np.ndarray, theirs: np.ndarray) -> tuple[float, int]:
    """The largest relative difference and its flat index; inf where only one is finite or NaN."""
    same_nan = np.isnan(ours) & np.isnan(theirs)
    with np.errstate(all="ignore"):
        difference = np.abs(ours - theirs) / np.abs(theirs)
    difference = np.where(same_nan | (ours == theirs), 0.0, difference)
    difference = np.where(np.isnan(difference), np.inf, difference)
    where = int(np.argmax(difference))
    return float(difference.flat[where]), where


def siteamp_factors(name: str, grid: dict[str, np.ndarray]) -> np.ndarray:
    import siteamp

    return siteamp.amplification(name, grid["vs30"], grid["vs30_sim"], grid["pga"], check="off").factors


def main() -> int:
    python = openquake_env.make(say=lambda message: print(message, flush=True))
    version = subprocess.run([str(python), str(HERE / "openquake_peer.py"), "versions"], check=True,
                             capture_output=True, text=True).stdout.strip()
    print(f"peers: OpenQuake's environment {python} ({version})", flush=True)
    failed = False
    rows = []
    with tempfile.TemporaryDirectory(prefix="siteamp-peers-") as work:
        grid = nga_east_grid()
        grid_path, out_path = Path(work) / "grid.npz", Path(work) / "openquake.npz"
        import siteamp

        extra = {}
        have_bssa14 = "bssa14" in siteamp.MODELS
        if have_bssa14:
            bssa14, cb14 = bssa14_blocks(), cb14_blocks()
            extra["bssa14_periods"] = siteamp.MODELS["bssa14"].periods()
            for region in ("california", "japan"):
                for name in ("vs30", "vs30_sim", "pga", "z1", "z1_sim"):
                    extra[f"bssa14_{name}_{region}"] = flat(bssa14, name)
                for name in ("vs30", "vs30_sim", "z2p5", "z2p5_sim"):
                    extra[f"cb14_{name}_{region}"] = flat(cb14, name)
        np.savez(grid_path, **grid, **extra)
        subprocess.run([str(python), str(HERE / "openquake_peer.py"), "factors", str(grid_path), str(out_path)],
                       check=True)
        theirs = np.load(out_path)
        ours = siteamp_factors("nga_east", grid)
        largest, where = relative_difference(ours, theirs["nga_east"])
        site, column = divmod(where, ours.shape[1])
        bits = int(np.count_nonzero(ours.view(np.uint64) != theirs["nga_east_libm"].view(np.uint64)))
        ok = largest <= GOAL and bits == 0
        failed |= not ok
        rows.append(("NGA-East", "nga_east.get_site_amplification", f"{ours.shape[0]:,} x {ours.shape[1]}",
                     f"{largest:.2g} (Vs30 {grid['vs30'][site]:.6g}, vs30_sim {grid['vs30_sim'][site]:.6g}, "
                     f"PGA {grid['pga'][site]:g} g, column {column})", f"{bits}", "ok" if ok else "MISSED"))
        mgmpe = dict(zip(theirs["mgmpe_labels"].tolist(), theirs["mgmpe_ln"].tolist()))
        if not have_bssa14:
            for model, function in (("BSSA14", "boore_2014._get_site_scaling"),
                                    ("CB14 basin", "campbell_bozorgnia_2014._get_basin_term")):
                rows.append((model, function, "", "not in this build of siteamp", "", "not done"))
        else:
            for label, function, key, compute, blocks, names in (
                    ("BSSA14", "boore_2014._get_site_scaling", "bssa14", siteamp_bssa14, bssa14,
                     ("vs30", "vs30_sim", "pga", "z1")),
                    ("CB14 basin", "campbell_bozorgnia_2014._get_basin_term", "cb14_basin", siteamp_cb14_basin, cb14,
                     ("vs30", "vs30_sim", "z2p5"))):
                for region in ("california", "japan"):
                    ours = compute(blocks, region)
                    largest, where = relative_difference(ours, theirs[f"{key}_{region}"])
                    site, column = divmod(where, ours.shape[1])
                    sim_depth = "z1_sim" if key == "bssa14" else "z2p5_sim"
                    prefix = "bssa14" if key == "bssa14" else "cb14"
                    at = ", ".join(f"{name} {extra[f'{prefix}_{name}_{region}'][site]:.6g}" for name in names + (sim_depth,))
                    ok = largest <= GOAL
                    failed |= not ok
                    rows.append((f"{label}, {region}", function, f"{ours.shape[0]:,} x {ours.shape[1]}",
                                 f"{largest:.2g} ({at}, column {column})", "n/a", "ok" if ok else "MISSED"))

    print(f"\n| model | OpenQuake's function | sites x columns | largest relative difference (goal {GOAL:g}) "
          "| bits differing from OpenQuake's code with the C library's exp and log (goal 0) | |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print("\nNGA-East: nga_east.py's site term against the mgmpe version (stewart2020.py + hashash2020.py), "
          "largest |difference| in ln, Vs30 200-3000 m/s:")
    print("| period | rock PGA <= 0.1 g | <= 0.5 g | <= 1 g | <= 1.5 g | linear term alone | at Vs30 (<= 1 g) |")
    print("|---|---|---|---|---|---|---|")
    for label in sorted(mgmpe, key=lambda name: -1.0 if name == "pga" else float(name)):
        values = mgmpe[label]
        if max(values[:5]) >= 5e-4:
            print(f"| {label} | " + " | ".join(f"{value:.4f}" for value in values[:5]) + f" | {values[5]:.0f} |")
    print("(periods whose difference stays below 0.0005 are left out)")
    return 1 if failed else 0


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    sys.exit(main())
