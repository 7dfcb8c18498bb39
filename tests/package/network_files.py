"""Small K-NET/KiK-net, COSMOS V2 and ESM ASCII files, laid out here as the formats' descriptions
give them, for the tests of their readers."""

import numpy as np

KNET_SCALE = (7845, 8223790)


def knet_lines(counts, *, station="ABC", direction="N-S", rate=100, duration=None, scale=KNET_SCALE,
               record_time="2024/01/01 09:00:15"):
    """The lines of a K-NET ASCII file of integer `counts` (Duration by default that of the counts)."""
    duration = len(counts) // rate if duration is None else duration
    fields = [("Origin Time", "2024/01/01 08:59:50"), ("Lat.", "35.000"), ("Long.", "139.000"),
              ("Depth. (km)", "10"), ("Mag.", "5.0"), ("Station Code", station), ("Station Lat.", "35.1000"),
              ("Station Long.", "139.1000"), ("Station Height(m)", "12"), ("Record Time", record_time),
              ("Sampling Freq(Hz)", f"{rate}Hz"), ("Duration Time(s)", f"{duration}"), ("Dir.", direction),
              ("Scale Factor", f"{scale[0]}(gal)/{scale[1]}"), ("Max. Acc. (gal)", "12.345"),
              ("Last Correction", "2024/01/01 09:00:00"), ("Memo.", "")]
    lines = [f"{name:<18}{value}".rstrip() for name, value in fields]
    values = [f"{int(c):8d}" for c in counts]
    lines += ["".join(values[k:k + 8]) for k in range(0, len(values), 8)]
    return lines


def knet_counts(n, seed, peak=30000):
    rng = np.random.default_rng(seed)
    return np.round(rng.standard_normal(n) * np.hanning(n) * peak / 3 + 1200).astype(np.int64)


def knet_gal(counts, scale=KNET_SCALE):
    gal = np.asarray(counts, dtype=np.float64) * scale[0] / scale[1]
    return gal - gal.mean()


def write_lines(path, lines):
    path.write_text("\n".join(lines) + "\n")


def cosmos_channel(samples, *, network="CE", station="13010", orientation=90, units=4, dt_ms=5.0, dt_s=None,
                   kind="acceleration", start="Rcrd start time: 1/17/1994, 12:31:02.000 UTC"):
    """The lines of one COSMOS V2 channel: 13 text lines, the integer and real headers, a comment,
    the data line, `samples` in (8F10.5) (so that negative values of 100 or more touch), the end."""
    text = [f"{'Corrected ' + kind:<25}(Format v01.20 with 13 text lines) Src: test",
            "Test earthquake, 1/17/1994", "Hypocenter: 34.2 -118.5", "Origin: 1/17/1994, 12:30:55 UTC",
            f"{'Statn No: ' + network + '-' + station:<25}{network:<2} {station:<6} Test station",
            "Coords: 34.2 -118.4", "Site geology: alluvium", "Recorder: test", start,
            "Chan  1", "Processed: test", "Record filtered", "Values follow"]
    integers = np.full(100, -999, dtype=np.int64)
    integers[0], integers[1], integers[2] = 2, 1 if kind == "acceleration" else 2, units
    integers[53] = orientation
    reals = np.full(100, -999.0)
    if dt_ms is not None:
        reals[61] = dt_ms
    if dt_s is not None:
        reals[33] = dt_s
    lines = [*text, "  100 Integer-header values follow on  10 lines, Format= (10I8)"]
    lines += ["".join(f"{v:8d}" for v in integers[k:k + 10]) for k in range(0, 100, 10)]
    lines.append("  100 Real-header values follow on  13 lines, Format= (8F10.3)")
    lines += ["".join(f"{v:10.3f}" for v in reals[k:k + 8]) for k in range(0, 100, 8)]
    lines += ["    1 Comment line(s) follow, each starting with a \"|\":", "| a comment: kept out"]
    lines.append(f"{len(samples):8d} {kind} pts, approx {round(len(samples) * (dt_ms / 1000 if dt_ms else dt_s or 0))} secs, "
                 f"units=cm/sec2 ({units:02d}), Format=(8F10.5)")
    values = [f"{v:10.5f}" for v in samples]
    lines += ["".join(values[k:k + 8]) for k in range(0, len(values), 8)]
    lines.append(f"End-of-data for Chan  1 {kind}")
    return lines


def cosmos_samples(n, seed, peak=300.0):
    rng = np.random.default_rng(seed)
    raw = rng.standard_normal(n) * np.hanning(n)
    return np.array([float(f"{v:10.5f}") for v in raw * peak / np.abs(raw).max()])


def esm_lines(samples, *, network="IT", station="ABC", location="", stream="HNE", units="cm/s^2", dt="0.010000",
              ndata=None):
    """The lines of an ESM ASCII file: 64 header lines, then one sample a line."""
    given = {"EVENT_NAME": "Test: Central Italy", "EVENT_ID": "EMSC-20161030_0000029", "NETWORK": network,
             "STATION_CODE": station, "STATION_NAME": "Test station", "LOCATION": location, "STREAM": stream,
             "DATE_TIME_FIRST_SAMPLE_YYYYMMDD_HHMMSS": "20161030_064018.000",
             "SAMPLING_INTERVAL_S": dt, "NDATA": str(len(samples) if ndata is None else ndata),
             "UNITS": units, "DATA_TYPE": "ACCELERATION", "PROCESSING": "manual: bandpass 0.05-40 Hz"}
    lines = [f"{key}: {value}" for key, value in given.items()]
    lines += [f"USER{k}: " for k in range(64 - len(lines))]
    lines += [f"{v:.6e}" for v in samples]
    return lines
