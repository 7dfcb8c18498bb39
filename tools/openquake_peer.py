"""OpenQuake's own site-term functions on given sites, for ``./dev peers`` and ``./dev bench``.

    python openquake_peer.py factors GRID.npz OUT.npz
    python openquake_peer.py time SITES.npz [--repeat N]
    python openquake_peer.py versions

Runs in a CPython 3.11 environment with ``openquake.engine`` (siteamp's own
free-threaded environment cannot install it): tools/peers.py makes one in the
cache and calls this script in it.  It never imports siteamp; the arrays come
and go in .npz files.

``factors`` reads the arrays ``vs30``, ``vs30_sim`` and ``pga`` (g) of GRID
and writes to OUT, for every model this script knows, the factors in
siteamp's frame, from OpenQuake's function of the model's site term F:

    r = pga * exp(F_PGA(ref, 0) - F_PGA(vs30_sim, 0)),
    factor_j = exp(F_j(vs30, r) - F_j(vs30_sim, 0)),

one column per period, siteamp's column order (longest period first, PGA
last).  For NGA-East (``nga_east.get_site_amplification``, ref 3000 m/s,
F_PGA(ref, 0) = 0) it writes ``nga_east``, and ``nga_east_libm``: the same
code with NumPy's exp and log replaced by Python's ``math.exp`` and
``math.log`` (the C library's), which siteamp's must match bit for bit. It
also writes ``mgmpe_ln``: the largest |ln| difference between nga_east.py's
site term and the mgmpe version (stewart2020.py with hashash2020.py), by
period and rock PGA, on a grid of its own.

``time`` prints, as JSON, the best time of OpenQuake's site-term function at
every period of each model for the sites of SITES (``vs30`` and ``pga``, the
rock PGA; BSSA14's when SITES has ``bssa14_periods``, without its basin term):
the work siteamp's factor functions are measured against.
"""

from __future__ import annotations

import importlib.metadata
import json
import math
import sys
import time
import types

import numpy as np

# siteamp's NGA-East columns: CB14's 21 periods, longest first, then PGA.
NGA_EAST_PERIODS = (10.0, 7.5, 5.0, 4.0, 3.0, 2.0, 1.5, 1.0, 0.75, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1, 0.075,
                    0.05, 0.03, 0.02, 0.01)


def nga_east_imts():
    from openquake.hazardlib.imt import PGA, SA

    return [SA(period) for period in NGA_EAST_PERIODS] + [PGA()]


class _NoEpsilon:
    """The GMPE attributes get_site_amplification reads: no epistemic term."""

    site_epsilon = 0


def nga_east_term(module, imt, rock_pga, vs30):
    return module.get_site_amplification(_NoEpsilon, imt, np.asarray(rock_pga, dtype=float),
                                         np.asarray(vs30, dtype=float))


def framed(term, imts, pga_imt, vs30, vs30_sim, pga, exp=np.exp):
    """The factors of the site term `term(imt, rock_pga, vs30)`, reference term 0."""
    simulation = {imt: term(imt, np.zeros_like(vs30_sim), vs30_sim) for imt in imts}
    rock = pga * exp(0.0 - simulation[pga_imt])
    return np.stack([exp(term(imt, rock, vs30) - simulation[imt]) for imt in imts], axis=1)


def _c_library_numpy():
    """NumPy with exp and log taken from Python's math module, elementwise."""
    shim = types.SimpleNamespace(**{name: getattr(np, name) for name in dir(np) if not name.startswith("__")})
    shim.log = _elementwise(math.log)
    shim.exp = _elementwise(math.exp)
    return shim


def _elementwise(function):
    ufunc = np.frompyfunc(function, 1, 1)

    def apply(x):
        x = np.asarray(x, dtype=float)
        return np.asarray(ufunc(x), dtype=float) if x.ndim else np.float64(function(float(x)))

    return apply


c_library_exp = _elementwise(math.exp)


def nga_east_factors(vs30, vs30_sim, pga):
    from openquake.hazardlib.gsim import nga_east
    from openquake.hazardlib.imt import PGA

    imts = nga_east_imts()
    numpy_based = framed(lambda imt, r, v: nga_east_term(nga_east, imt, r, v), imts, PGA(), vs30, vs30_sim, pga)
    saved = nga_east.np
    nga_east.np = _c_library_numpy()
    try:
        libm_based = framed(lambda imt, r, v: nga_east_term(nga_east, imt, r, v), imts, PGA(), vs30, vs30_sim, pga,
                            exp=c_library_exp)
    finally:
        nga_east.np = saved
    return numpy_based, libm_based


def mgmpe_differences():
    """Largest |ln| difference of the two NGA-East site terms, Vs30 200-3000 m/s.

    Rows: PGA, 0.1 s, then each other period; columns: rock PGA up to 0.1, 0.5,
    1.0 and 1.5 g; plus, at PGA and 0.1 s, the linear terms' largest
    difference alone and the Vs30 where each largest difference is.
    """
    from openquake.hazardlib.gsim import nga_east
    from openquake.hazardlib.gsim.mgmpe.hashash2020 import hashash2020_non_linear_scaling
    from openquake.hazardlib.gsim.mgmpe.stewart2020 import stewart2020_linear_scaling
    from openquake.hazardlib.imt import PGA

    vs30 = np.unique(np.concatenate([np.geomspace(200.0, 3000.0, 600), [400.0, 600.0, 760.0, 2000.0, 3000.0]]))
    levels = (0.1, 0.5, 1.0, 1.5)
    rock = np.concatenate([[0.0], np.geomspace(1e-3, 1.5, 120)])
    out = {}
    for imt, label in [(PGA(), "pga")] + [(imt, repr(imt.period)) for imt in nga_east_imts()[:-1]]:
        v, r = np.meshgrid(vs30, rock)
        v, r = v.ravel(), r.ravel()
        pinned = nga_east_term(nga_east, imt, r, v)
        other = stewart2020_linear_scaling(imt, v) + hashash2020_non_linear_scaling(imt, v, r, 3000.0)
        difference = np.abs(pinned - other)
        out[label] = [float(difference[r <= level].max()) for level in levels]
        linear = np.abs(nga_east_term(nga_east, imt, np.zeros_like(vs30), vs30)
                        - stewart2020_linear_scaling(imt, vs30))
        out[label].append(float(linear.max()))
        out[label].append(float(v[np.argmax(np.where(r <= 1.0, difference, -1.0))]))
    return out


def _sites(vs30, depth=None, name="z1pt0"):
    ctx = types.SimpleNamespace(vs30=np.asarray(vs30, dtype=float))
    if depth is not None:
        setattr(ctx, name, np.asarray(depth, dtype=float))
    return ctx


def bssa14_factors(periods, vs30, vs30_sim, pga, z1, z1_sim, japan):
    """BSSA14's factors from ``boore_2014._get_site_scaling`` (F_lin + F_nl + F_dz1), reference 760 m/s.

    `z1` and `z1_sim` are in m, NaN where not given: a site without z1 has
    no basin term (OpenQuake's region "nobasin"), a simulation without z1_sim
    its mu_z1 (OpenQuake's -999: delta z1 = 0).
    """
    from openquake.hazardlib.gsim import boore_2014
    from openquake.hazardlib.imt import PGA, SA

    coefficients = boore_2014.BooreEtAl2014.COEFFS
    imts = [SA(period) for period in periods[:-1]] + [PGA()]
    with_basin = ~np.isnan(z1)
    region = np.where(with_basin, "JPN" if japan else "CAL", "nobasin")

    def term(imt, rock, v, depth):
        out = np.empty(v.shape)
        for chosen in ("nobasin", "JPN" if japan else "CAL"):
            rows = region == chosen
            if rows.any():
                depths = np.where(np.isnan(depth[rows]), -999.0, depth[rows])
                out[rows] = boore_2014._get_site_scaling("base", chosen, coefficients[imt], rock[rows],
                                                         _sites(v[rows], depths), imt, None)
        return out

    sim_depth = np.where(with_basin, z1_sim, np.nan)
    simulation = {imt: term(imt, np.zeros_like(vs30_sim), vs30_sim, sim_depth) for imt in imts}
    rock = pga * np.exp(0.0 - simulation[PGA()])
    return np.stack([np.exp(term(imt, rock, vs30, z1) - simulation[imt]) for imt in imts], axis=1)


def cb14_basin_factors(vs30, vs30_sim, z2p5, z2p5_sim, japan):
    """exp(f_sed(z2p5) - f_sed(z2p5_sim)) at CB14's periods from ``campbell_bozorgnia_2014._get_basin_term``;
    a NaN z2p5_sim is CB14's default depth for vs30_sim (OpenQuake's -999), and a site whose z2p5 is NaN
    (not known) has no basin term: 1."""
    from openquake.hazardlib.gsim import campbell_bozorgnia_2014 as cb14
    from openquake.hazardlib.imt import PGA, SA

    coefficients = cb14.CampbellBozorgnia2014.COEFFS
    imts = [SA(period) for period in NGA_EAST_PERIODS] + [PGA()]
    region = "JPN" if japan else "CAL"
    sj = 1 if japan else 0
    rock = np.zeros_like(vs30)  # an array: OpenQuake's sign that the sites carry their own z2pt5

    def term(imt, v, depth):
        depth = np.where(np.isnan(depth), -999.0, depth)
        return cb14._get_basin_term(coefficients[imt], _sites(v, depth, "z2pt5"), region, imt, sj, rock)

    known = ~np.isnan(z2p5)
    out = np.ones((vs30.size, len(imts)))
    out[known] = np.stack([np.exp(term(imt, vs30[known], z2p5[known]) - term(imt, vs30_sim[known], z2p5_sim[known]))
                           for imt in imts], axis=1)
    return out


def factors(grid_path, out_path):
    grid = np.load(grid_path)
    vs30, vs30_sim, pga = (np.ascontiguousarray(grid[name], dtype=float) for name in ("vs30", "vs30_sim", "pga"))
    numpy_based, libm_based = nga_east_factors(vs30, vs30_sim, pga)
    mgmpe = mgmpe_differences()
    labels = sorted(mgmpe)
    results = dict(nga_east=numpy_based, nga_east_libm=libm_based,
                   mgmpe_labels=np.array(labels), mgmpe_ln=np.array([mgmpe[label] for label in labels]),
                   version=np.array(importlib.metadata.version("openquake.engine")))
    for japan, key in ((False, "california"), (True, "japan")):
        if f"bssa14_vs30_{key}" in grid:
            b = {name: np.ascontiguousarray(grid[f"bssa14_{name}_{key}"], dtype=float)
                 for name in ("vs30", "vs30_sim", "pga", "z1", "z1_sim")}
            results[f"bssa14_{key}"] = bssa14_factors(grid["bssa14_periods"], b["vs30"], b["vs30_sim"], b["pga"],
                                                      b["z1"], b["z1_sim"], japan)
        if f"cb14_vs30_{key}" in grid:
            c = {name: np.ascontiguousarray(grid[f"cb14_{name}_{key}"], dtype=float)
                 for name in ("vs30", "vs30_sim", "z2p5", "z2p5_sim")}
            results[f"cb14_basin_{key}"] = cb14_basin_factors(c["vs30"], c["vs30_sim"], c["z2p5"], c["z2p5_sim"],
                                                              japan)
    np.savez(out_path, **results)
    return 0


def best_of(call, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def timing(sites_path, repeat):
    from openquake.hazardlib.gsim import nga_east

    sites = np.load(sites_path)
    vs30 = np.ascontiguousarray(sites["vs30"], dtype=float)
    rock = np.ascontiguousarray(sites["pga"], dtype=float)
    imts = nga_east_imts()

    def all_periods():
        for imt in imts:
            nga_east_term(nga_east, imt, rock, vs30)

    all_periods()
    result = {"version": importlib.metadata.version("openquake.engine"), "sites": int(vs30.size),
              "nga_east": best_of(all_periods, repeat)}
    if "bssa14_periods" in sites:
        from openquake.hazardlib.gsim import boore_2014
        from openquake.hazardlib.imt import PGA, SA

        coefficients = boore_2014.BooreEtAl2014.COEFFS
        bssa14_imts = [SA(period) for period in sites["bssa14_periods"][:-1]] + [PGA()]
        ctx = _sites(vs30)

        def bssa14_periods():
            for imt in bssa14_imts:
                boore_2014._get_site_scaling("base", "nobasin", coefficients[imt], rock, ctx, imt, None)

        bssa14_periods()
        result["bssa14"] = best_of(bssa14_periods, repeat)
    print(json.dumps(result))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "factors":
        return factors(argv[2], argv[3])
    if len(argv) in (3, 5) and argv[1] == "time":
        repeat = int(argv[4]) if len(argv) == 5 and argv[3] == "--repeat" else 5
        return timing(argv[2], repeat)
    if len(argv) == 2 and argv[1] == "versions":
        print(json.dumps({name: importlib.metadata.version(name) for name in ("openquake.engine", "numpy")}))
        return 0
    print("\n".join(__doc__.strip().splitlines()[2:5]), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
