"""Writes tests/data/pygmm_site_terms.npz: pygmm's site terms on a grid, for the suite.

    python make_peer_reference.py [OUTPUT.npz]

Run it where pygmm is installed (it has no wheel for the free-threaded
interpreter the suite runs on; a CPython 3.11 environment with pygmm 0.8 made
this file). In siteamp's frame, with pygmm's own site-term functions:

- BSSA14: ln factor = F(vs30, z1, PGAr) - F(vs30_sim, z1_sim, 0), with
  PGAr = pga * exp(0 - F_PGA(vs30_sim, z1_sim, 0)), from
  BooreStewartSeyhanAtkinson2014.calc_site_term (z1 in km there), for each
  region; a depth left out is pygmm's None.
- CB14's basin term: ln of the basin factor, calc_site_term at z2p5 less
  calc_site_term at z2p5_sim (CB14's default depth for vs30_sim where
  z2p5_sim is left out), at one Vs30 and rock PGA, so CB14's shallow term
  cancels.

Columns in siteamp's order (10 s first, PGA last). NaN in a depth array of
the file means "left out".
"""

import sys
from itertools import product
from pathlib import Path

import numpy as np
import pygmm

BSSA14 = pygmm.BooreStewartSeyhanAtkinson2014
CB14 = pygmm.CampbellBozorgnia2014

VS30 = [150.0, 250.0, 400.0, 700.0, 1000.0, 1600.0]
PGA = [0.0, 0.3, 1.5]
Z1 = [np.nan, 0.0, 300.0, 800.0]  # m
SIMULATIONS = [(760.0, np.nan), (400.0, 200.0)]  # vs30_sim, z1_sim (m)
REGIONS = ["california", "japan"]

Z2P5 = [0.3, 0.8, 1.0, 2.0, 3.0, 4.0, 8.0]  # km
Z2P5_SIM = [np.nan, 0.5, 2.5, 6.0]
VS30_SIM_CB14 = [300.0, 760.0]


def bssa14_columns(values):
    """pygmm's PGV, PGA, 0.01 ... 10 s as siteamp's 10 s ... 0.01 s, PGA."""
    values = np.asarray(values)
    return np.concatenate([values[2:][::-1], values[1:2]])


def cb14_columns(values):
    """pygmm's 0.01 ... 10 s, PGA, PGV as siteamp's 10 s ... 0.01 s, PGA."""
    values = np.asarray(values)
    return np.concatenate([values[:21][::-1], values[21:22]])


def km(z):
    return None if np.isnan(z) else z / 1000.0


def main(argv):
    target = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[1] / "tests/data/pygmm_site_terms.npz"
    b_cases, b_ln = [], []
    for region, (vs30_sim, z1_sim), z1, pga, vs30 in product(REGIONS, SIMULATIONS, Z1, PGA, VS30):
        sim_depth = None if np.isnan(z1) else km(z1_sim)  # no site depth: no basin term on either side
        simulation = bssa14_columns(BSSA14.calc_site_term(0.0, vs30_sim, sim_depth, region))
        rock = pga * np.exp(0.0 - simulation[-1])
        site = bssa14_columns(BSSA14.calc_site_term(rock, vs30, km(z1), region))
        b_cases.append((REGIONS.index(region), vs30, vs30_sim, pga, z1, z1_sim if not np.isnan(z1) else np.nan))
        b_ln.append(site - simulation)
    c_cases, c_ln = [], []
    for region, vs30_sim, z_sim, z in product(REGIONS, VS30_SIM_CB14, Z2P5_SIM, Z2P5):
        simulation_depth = CB14.calc_depth_2_5(vs30_sim, region) if np.isnan(z_sim) else z_sim
        at_site = cb14_columns(CB14.calc_site_term(0.1, 400.0, z, region))
        at_simulation = cb14_columns(CB14.calc_site_term(0.1, 400.0, simulation_depth, region))
        c_cases.append((REGIONS.index(region), vs30_sim, z, z_sim))
        c_ln.append(at_site - at_simulation)
    np.savez_compressed(
        target, pygmm_version=np.array(pygmm.__version__),
        bssa14_cases=np.array(b_cases), bssa14_ln_factors=np.array(b_ln),
        cb14_basin_cases=np.array(c_cases), cb14_basin_ln_factors=np.array(c_ln),
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
