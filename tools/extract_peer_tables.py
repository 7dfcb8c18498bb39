"""Writes the coefficient tables taken from OpenQuake's hazardlib into data/.

    python extract_peer_tables.py [DATA_DIR]

Run it in a Python environment with OpenQuake's engine (hazardlib) installed,
3.26 (a CPython 3.11 environment of its own: siteamp's interpreter has no
wheel of it). It writes, in siteamp's column order (the spectral periods from
10 s down, then PGA), each value as Python's shortest repr of the double
hazardlib parsed from its table, so the files hold those very doubles:

- bssa14_site_coefficients.csv: BSSA14's site-term coefficients c, Vc, f4,
  f5, f6 and f7 (gsim/boore_2014.py, BooreEtAl2014.COEFFS);
- cb14_basin_coefficients.csv: CB14's basin-term coefficients c14, c15, c16
  and k3 (gsim/campbell_bozorgnia_2014.py, CampbellBozorgnia2014.COEFFS),
  after checking that hazardlib's c11, k1 and k2 are those of
  cb14_site_coefficients.csv.

The values are never typed by hand: this script is how the files were made.
"""

import sys
from pathlib import Path

from openquake.baselib import __version__ as OQ_VERSION
from openquake.hazardlib.gsim.boore_2014 import BooreEtAl2014
from openquake.hazardlib.gsim.campbell_bozorgnia_2014 import CampbellBozorgnia2014
from openquake.hazardlib.imt import PGA


def rows(table):
    """(period text, coefficients) in column order: SA from the longest period, then PGA."""
    spectral = sorted(table.sa_coeffs.items(), key=lambda item: -item[0].period)
    return [(repr(imt.period), c) for imt, c in spectral] + [("pga", table.non_sa_coeffs[PGA()])]


def write(path, source, names, table):
    lines = [f"# {line}" for line in source]
    lines.append(",".join(("period", *names)))
    for period, c in rows(table):
        lines.append(",".join((period, *(repr(float(c[name])) for name in names))))
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def main(argv):
    data = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[1] / "data"
    origin = f"OpenQuake hazardlib {OQ_VERSION}"
    write(data / "bssa14_site_coefficients.csv", [
        "Boore, Stewart, Seyhan and Atkinson (2014), NGA-West2 equations for predicting PGA, PGV, and 5% damped",
        "PSA for shallow crustal earthquakes, Earthquake Spectra 30(3), 1057-1085: the site term of Seyhan and",
        "Stewart (2014), coefficients c, Vc (m/s), f4, f5 (1/(m/s)), f6 and f7 (f6 and f7 apply from 0.65 s up).",
        f"Taken from {origin}, gsim/boore_2014.py (BooreEtAl2014.COEFFS), by tools/extract_peer_tables.py.",
        "Rows in siteamp's column order: 10 s to 0.01 s, then PGA.",
    ], ("c", "Vc", "f4", "f5", "f6", "f7"), BooreEtAl2014.COEFFS)

    ours = {}
    for line in (data / "cb14_site_coefficients.csv").read_text().splitlines():
        if not line.startswith("#") and not line.startswith("period"):
            period, *values = line.split(",")
            ours[period] = [float(v) for v in values]
    for period, c in rows(CampbellBozorgnia2014.COEFFS):
        theirs = [float(c["c11"]), float(c["k1"]), float(c["k2"])]
        if ours.get(period) != theirs:
            raise SystemExit(f"CB14 at {period}: hazardlib's c11, k1, k2 {theirs} differ from ours {ours.get(period)}")
    write(data / "cb14_basin_coefficients.csv", [
        "Campbell and Bozorgnia (2014), Earthquake Spectra 30(3), 1087-1115: the basin term's coefficients",
        "c14, c15 (Japan), c16 and k3 of eq. 20.",
        f"Taken from {origin}, gsim/campbell_bozorgnia_2014.py (CampbellBozorgnia2014.COEFFS), by",
        "tools/extract_peer_tables.py, which also checks that its c11, k1 and k2 are cb14_site_coefficients.csv's.",
        "Rows in siteamp's column order: 10 s to 0.01 s, then PGA.",
    ], ("c14", "c15", "c16", "k3"), CampbellBozorgnia2014.COEFFS)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
