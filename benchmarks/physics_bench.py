"""What amplify's filters reach on realistic records: every figure measured in
this run, on records made here (benchmarks/synthetic_records.py: stochastic
point-source omega-squared records of M5-7.5 with kappa 0.035, near-fault
velocity pulses, one at the record's end, fling steps, records that start
abruptly), carried from 760 m/s to 200, 300 and 450 m/s.

1. BA18: the achieved Fourier ratio against the factors (worst third-octave
   band, 0.5-20 Hz), zero phase beside minimum phase.
2. Fling steps: the final displacement out / in, for the factor held to
   0 Hz (the former filter), the low-frequency taper with zero phase and
   the taper with minimum phase (the default).
3. CB14: the achieved PSA ratio beside the factor: the worst |ratio /
   factor - 1| at 0.2-10 s, at 7.5-10 s and at 0.1 s and shorter, for the
   plain filter (zero and minimum phase), for match=True's first stage
   alone (the filter iterated) and for match=True (then wavelets at the
   oscillators' peaks); and achieved
   and target side by side at chosen periods for one record of each kind;
   and for two stations' pairs of horizontals matched on RotD50, the
   achieved RotD50 ratio and how far the geometric mean's ratio is from it;
   and match=True on a wider set of 120 cases: how many stay above 5% and 3%.
4. Cost: seconds per record of the default filter and of match=True, each
   as a ratio to the former zero-phase held filter and to the default
   (plain amplify, one thread), timed in the same run; and match=True on 2
   and 4 workers, with its speedup over one.

    python benchmarks/physics_bench.py            about two minutes
    python benchmarks/physics_bench.py --smoke    two records: only shows that every part runs
"""
import argparse
import os
import time

import numpy as np

import siteamp
import synthetic_records as sr
from machine import cpu_name
from markdown_table import print_table
from siteamp.records import cb14_matching
from siteamp.records.cb14_matching import matched_periods

DT = 0.01
G = 9.80665
VS30_SIM = 760.0
# What matching may cost, as a multiple of plain amplify in the same run, to be CB14's default.
MATCH_GOAL = 10.0


def records(smoke):
    """(name, kind, acc in g) of every test record."""
    made = [
        ("M5.0 far field, 20 km", "far", sr.stochastic(5.0, 20, DT, 20, 0.05, seed=101)),
        ("M6.0 far field, 30 km", "far", sr.stochastic(6.0, 30, DT, 40, 0.1, seed=102)),
        ("M6.5 far field, 15 km", "far", sr.stochastic(6.5, 15, DT, 40, 0.2, seed=103)),
        ("M7.0 far field, 40 km", "far", sr.stochastic(7.0, 40, DT, 60, 0.1, seed=104)),
        ("M7.5 far field, 50 km", "far", sr.stochastic(7.5, 50, DT, 80, 0.1, seed=105)),
        ("M6.5 pulse mid-record", "pulse", sr.stochastic(6.5, 5, DT, 30, 0.3, seed=106) + sr.pulse(6.5, DT, 30, 10, 0.6)),
        ("M6.5 pulse at the end", "pulse", sr.stochastic(6.5, 5, DT, 30, 0.3, seed=107) + sr.pulse(6.5, DT, 30, 27, 0.6)),
        ("M7.0 pulse, 2.2 s", "pulse", sr.stochastic(7.0, 5, DT, 40, 0.3, seed=108) + sr.pulse(7.0, DT, 40, 12, 0.8)),
        ("M7.5 pulse, 3.9 s", "pulse", sr.stochastic(7.5, 5, DT, 50, 0.4, seed=109) + sr.pulse(7.5, DT, 50, 15, 1.0)),
        ("M7.0 fling 0.5 m", "fling", sr.stochastic(7.0, 5, DT, 40, 0.3, seed=110) + sr.fling(DT, 40, 12, 0.5, 3.0)),
        ("M7.5 fling 1.5 m", "fling", sr.stochastic(7.5, 5, DT, 50, 0.4, seed=111) + sr.fling(DT, 50, 15, 1.5, 4.0)),
        ("M6.5 abrupt start", "abrupt", sr.stochastic(6.5, 10, DT, 20, 0.3, seed=112, lead_in=0)),
        ("M5.0 abrupt start, weak", "abrupt", sr.stochastic(5.0, 10, DT, 20, 0.02, seed=113, lead_in=0)),
    ]
    if smoke:
        return [made[6], made[9]]
    return made


def fourier_error(acc, vs30, phase):
    used = siteamp.amplify_records(acc, DT, vs30, VS30_SIM, phase=phase)
    before = np.fft.rfft(acc, used.n_fft)
    after = np.fft.rfft(used.acc, used.n_fft)
    worst = 0.0
    for low in np.geomspace(0.5, 20, 17)[:-1]:
        band = (used.frequencies >= low) & (used.frequencies < low * 2 ** (1 / 3))
        achieved = np.sum(np.abs(after[band]) ** 2)
        wanted = np.sum(np.abs(before[band] * used.factors[band]) ** 2)
        worst = max(worst, abs(np.sqrt(achieved / wanted) - 1))
    return worst


def final_displacement(acc):
    return float(np.cumsum(np.cumsum(acc))[-1] * DT * DT * G)


def psa_errors(acc, vs30, **keywords):
    check = siteamp.cb14_check(acc, DT, vs30, VS30_SIM, **keywords)
    error = np.abs(check.ratio / check.factors - 1)
    periods = check.periods
    return {
        "band": error[(periods >= 0.2) & (periods <= 10)].max(),
        "long": error[periods >= 7.5].max(),
        "short": error[periods <= 0.1].max(),
        "check": check,
    }


def rotd50_of(pair, periods, step_degrees=3):
    """RotD50 of a pair of horizontals (2, N): the median over rotation angles 0-177 degrees of the PSA
    of the pair rotated."""
    angles = np.radians(np.arange(0, 180, step_degrees))
    rotated = np.cos(angles)[:, None] * pair[0] + np.sin(angles)[:, None] * pair[1]
    return np.median(siteamp.response_spectra(rotated, DT, periods), axis=0)


def best_time(function, turns):
    best = float("inf")
    for _ in range(turns):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def percent(value):
    return f"{100 * value:.1f}%"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args(argv)
    made = records(args.smoke)
    sites = (300.0,) if args.smoke else (200.0, 300.0, 450.0)

    print("\n## What the filters reach on realistic records\n")
    print(f"{len(made)} records at dt = {DT} s, carried from {VS30_SIM:g} m/s to "
          f"{', '.join(f'{v:g}' for v in sites)} m/s; worst over the sites.\n")

    rows = []
    for name, kind, acc in made:
        zero = max(fourier_error(acc, v, "zero") for v in sites)
        minimum = max(fourier_error(acc, v, "minimum") for v in sites)
        rows.append((name, percent(zero), f"{100 * minimum:.4f}%"))
    print("**1. BA18: achieved Fourier ratio / factor - 1, worst third-octave band at 0.5-20 Hz**\n")
    print_table(("record", "zero phase", "minimum phase (default)"), rows)

    rows = []
    for name, kind, acc in made:
        if kind != "fling":
            continue
        before = final_displacement(acc)
        cells = [name, f"{before:.3f} m"]
        for low, phase in (("hold", "zero"), ("taper", "zero"), ("taper", "minimum")):
            ratios = [final_displacement(siteamp.amplify(acc, DT, v, VS30_SIM, low=low, phase=phase)) / before
                      for v in sites]
            cells.append(f"{min(ratios):.3f}-{max(ratios):.3f}")
        rows.append(tuple(cells))
    print("\n**2. Fling steps: final displacement out / in (BA18, over the sites)**\n")
    print_table(("record", "offset in", "held to 0 Hz, zero phase", "taper, zero phase", "taper, minimum phase"), rows)

    rows = []
    shown = {}
    for name, kind, acc in made:
        cells = [name]
        for keywords in ({"phase": "zero", "match": False}, {"match": False}, "filter alone", {"match": True}):
            if keywords == "filter alone":
                # The first stage of matching on its own: no record is handed on to the wavelets.
                handed_on, cb14_matching.TIME_STAGE_ABOVE = cb14_matching.TIME_STAGE_ABOVE, float("inf")
                try:
                    found = [psa_errors(acc, v, match=True) for v in sites]
                finally:
                    cb14_matching.TIME_STAGE_ABOVE = handed_on
            else:
                found = [psa_errors(acc, v, **keywords) for v in sites]
            cells.append(" / ".join(percent(max(f[key] for f in found)) for key in ("band", "long", "short")))
            if keywords == "filter alone":
                continue
            if keywords.get("match") and kind not in shown:
                shown[kind] = (name, found[0]["check"], psa_errors(acc, sites[0], match=False)["check"])
        rows.append(tuple(cells))
    print("\n**3. CB14: |PSA ratio / factor - 1|, worst at 0.2-10 s / 7.5-10 s / 0.1 s and shorter**\n")
    print_table(("record", "plain, zero phase", "plain, minimum phase (match=False)", "match=True, filter iterated alone",
                 "match=True"), rows)

    chosen = [p for p in (0.01, 0.05, 0.1, 0.2, 0.5, 1.0, 3.0, 7.5, 10.0) if p >= 2 * DT]
    header = ("record", "period s", *[f"{p:g}" for p in chosen])
    rows = []
    for kind, (name, matched, plain) in shown.items():
        where = [int(np.flatnonzero(matched.periods == p)[0]) for p in chosen]
        rows.append((name, "CB14 factor", *[f"{matched.factors[i]:.3f}" for i in where]))
        rows.append(("", "plain (match=False)", *[f"{plain.ratio[i]:.3f}" for i in where]))
        rows.append(("", "match=True", *[f"{matched.ratio[i]:.3f}" for i in where]))
    print(f"\n**3b. CB14: achieved PSA ratio beside the factor, Vs30 {sites[0]:g} m/s**\n")
    print_table(header, rows)

    rows = []
    pairs = [
        ("M6.5 far field, 15 km", sr.stochastic(6.5, 15, DT, 30, 0.2, seed=201), sr.stochastic(6.5, 15, DT, 30, 0.15, seed=202)),
        ("M7.0 pulse on one component", sr.stochastic(7.0, 5, DT, 40, 0.3, seed=203) + sr.pulse(7.0, DT, 40, 12, 0.8),
         sr.stochastic(7.0, 5, DT, 40, 0.25, seed=204)),
    ]
    for name, east, north in (pairs[:1] if args.smoke else pairs):
        pair = np.stack([east, north])[None]
        used = siteamp.amplify_records(pair, DT, sites[0], VS30_SIM, model="cb14", match=True)
        periods = matched_periods(DT)
        geometric = np.sqrt(np.prod(siteamp.response_spectra(used.acc[0], DT, periods), axis=0)
                            / np.prod(siteamp.response_spectra(pair[0], DT, periods), axis=0))
        rotd50 = rotd50_of(used.acc[0], periods) / rotd50_of(pair[0], periods)
        target = siteamp.amplification("cb14", sites[0], VS30_SIM, float(np.sqrt(np.prod(used.pga)))).interpolate(1 / periods)[0]
        band = periods >= 0.2
        rows.append((name, percent(np.abs(rotd50[band] / target[band] - 1).max()),
                     percent(np.abs(geometric[band] / rotd50[band] - 1).max())))
    print(f"\n**3c. A station's pair matched on RotD50, one filter for both: worst at 0.2-10 s, Vs30 {sites[0]:g} m/s**\n")
    print_table(("station", "RotD50 ratio / factor - 1", "geometric mean's ratio / RotD50's - 1"), rows)

    if not args.smoke:
        # Beyond the table's records: the same 13 cut to 20 s, and seven more pulse records, each carried
        # to the three sites, so that a method tuned on the table shows what it does elsewhere.
        wider = [acc for _, _, acc in made] + [acc[:2000] for _, _, acc in made]
        wider += [sr.stochastic(6.5, 5, DT, 25, 0.3, seed=300 + k) + sr.pulse(6.5, DT, 25, 8 + 3 * k, 0.5) for k in range(4)]
        wider += [sr.stochastic(7.0, 5, DT, 30, 0.3, seed=310 + k) + sr.pulse(7.0, DT, 30, 10 + 4 * k, 0.7) for k in range(3)]
        worst = np.array([psa_errors(acc, v, match=True)["band"] for acc in wider for v in sites])
        print(f"\n**3d. match=True beyond the table: {worst.size} cases (the 13 records whole and cut to 20 s, 7 more "
              "pulse records; three sites), worst |PSA ratio / factor - 1| at 0.2-10 s**\n")
        print_table(("cases above 5%", "above 3%", "median", "worst"),
                    [(str(int((worst > 0.05).sum())), str(int((worst > 0.03).sum())), percent(float(np.median(worst))),
                      percent(float(worst.max())))])

    turns = 1 if args.smoke else 3
    batch = np.stack([acc[: 2000] for _, _, acc in made if acc.size >= 2000])
    timings = {}
    for label, keywords in (("held, zero phase (former)", {"low": "hold", "phase": "zero", "match": False}),
                            ("taper, minimum phase, match=False (plain)", {"match": False}),
                            ("match=True", {"match": True})):
        timings[label] = best_time(
            lambda keywords=keywords: siteamp.amplify(batch, DT, 300.0, VS30_SIM, model="cb14", **keywords),
            turns,
        ) / batch.shape[0]
    handed_on, cb14_matching.TIME_STAGE_ABOVE = cb14_matching.TIME_STAGE_ABOVE, float("inf")
    try:
        timings["match=True, filter iterated alone"] = best_time(
            lambda: siteamp.amplify(batch, DT, 300.0, VS30_SIM, model="cb14", match=True), turns
        ) / batch.shape[0]
    finally:
        cb14_matching.TIME_STAGE_ABOVE = handed_on
    for workers in (2, 4):
        timings[f"match=True, workers={workers} (speedup {{speedup}})"] = best_time(
            lambda workers=workers: siteamp.amplify(batch, DT, 300.0, VS30_SIM, model="cb14", match=True,
                                                    workers=workers), turns
        ) / batch.shape[0]
    base = timings["held, zero phase (former)"]
    plain = timings["taper, minimum phase, match=False (plain)"]
    matched = timings["match=True"]
    rows = [(label.format(speedup=f"{matched / seconds:.2f}x"), f"{seconds * 1e3:.2f} ms", f"{seconds / base:.1f}x",
             f"{seconds / plain:.1f}x") for label, seconds in timings.items()]
    print(f"\n**4. Cost: CB14, {batch.shape[0]} records of 2,000 samples, per record, one thread unless workers are given; periods "
          f"{matched_periods(DT).size}**\n")
    print_table(("filter", "time per record", "ratio to the former filter", "ratio to plain amplify (match=False)"), rows)
    ratio = matched / plain
    print(f"\nmatch=True / plain amplify (match=False), one worker: {ratio:.1f}x; goal at most {MATCH_GOAL:g}x, "
          f"{'met' if ratio <= MATCH_GOAL else 'NOT MET'}; its first stage alone "
          f"{timings['match=True, filter iterated alone'] / plain:.1f}x. {cpu_name()}, {os.cpu_count()} cores, best of "
          f"{turns} in this run{' (smoke: no figure means much)' if args.smoke else ''}")


if __name__ == "__main__":
    main()
