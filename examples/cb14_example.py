"""CB14 amplification factors for the bundled table of sites, carried from a
simulation run on a 500 m/s site condition."""
import csv
from pathlib import Path

import numpy as np

from siteamp import _utils

VS30_SIM = 500.0  # m/s, the simulation's site condition

with open(Path(__file__).with_name("sites.csv"), newline="") as table:
    rows = list(csv.DictReader(table))
names = [row["station"] for row in rows]
vs30 = np.array([float(row["vs30"]) for row in rows])
pga = np.array([float(row["pga"]) for row in rows])

factors = _utils._campbell_bozorgnia_2014(vs30, np.full(vs30.size, VS30_SIM), pga)
frequencies = _utils._campbell_bozorgnia_2014_frequencies()

columns = [0, 7, 13, 15, 20, 21]
labels = [f"{frequencies[j]:g} Hz" if j < 21 else "PGA" for j in columns]
print(f"CB14 site amplification from Vs30 = {VS30_SIM:g} m/s")
print(f"{'station':<16}{'vs30':>8}{'pga':>7}" + "".join(f"{label:>10}" for label in labels))
for name, v, p, row in zip(names, vs30, pga, factors):
    print(f"{name:<16}{v:>8g}{p:>7g}" + "".join(f"{row[j]:>10.4f}" for j in columns))
