"""Reading and writing the field's record formats, against amplifying the same records, in one run.

One station's three components, 2 minutes at 100 Hz (12,000 samples each),
as SAC (three files), PEER .AT2 (three files) and miniSEED 2 and 3 (one file
each, 4,096-byte records of 8-byte floats, pymseed where installed). For each
format: the best of seven turns of opening the files and of writing the
traces back into memory, and their sum over amplifying the three components
(BA18, `amplify_records`), timed in the same run.

    python benchmarks/record_formats_bench.py
"""

import io
import pathlib
import tempfile
import time

import numpy as np

from siteamp.records.amplify import amplify_records
from siteamp.records.files import open_records

SAMPLES, DT = 12_000, 0.01


def _sac(path: pathlib.Path, samples: np.ndarray, channel: str) -> None:
    floats = np.full(70, -12345.0, dtype="<f4")
    floats[0], floats[5] = DT, 0.0
    integers = np.full(40, -12345, dtype="<i4")
    integers[6], integers[9], integers[15], integers[35] = 6, samples.size, 1, 1
    text = bytearray(b"-12345  " * 24)
    text[0:8], text[160:168] = b"ABC     ", channel.encode().ljust(8)
    path.write_bytes(floats.tobytes() + integers.tobytes() + bytes(text) + samples.astype("<f4").tobytes())


def _at2(path: pathlib.Path, samples: np.ndarray) -> None:
    values = [f"{v:15.7E}" for v in samples.tolist()]
    lines = ["PEER NGA STRONG MOTION DATABASE RECORD", "A test, 1/1/2000, ABC, 090",
             "ACCELERATION TIME SERIES IN UNITS OF G", f"NPTS=  {samples.size}, DT=   {DT:.4f} SEC"]
    lines += ["".join(values[k : k + 5]) for k in range(0, len(values), 5)]
    path.write_text("\n".join(lines) + "\n")


def _best(work, turns: int = 7) -> float:
    times = []
    for _ in range(turns):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    rng = np.random.default_rng(0)
    components = {code: rng.standard_normal(SAMPLES) * 0.05 for code in ("E", "N", "Z")}
    folder = pathlib.Path(tempfile.mkdtemp(prefix="siteamp-formats-"))
    groups: dict[str, list[pathlib.Path]] = {"SAC": [], "AT2": []}
    for code, samples in components.items():
        _sac(folder / f"ABC.HN{code}.sac", samples, f"HN{code}")
        groups["SAC"].append(folder / f"ABC.HN{code}.sac")
        name = {"E": "ABC090", "N": "ABC000", "Z": "ABC-UP"}[code]
        _at2(folder / f"RSN1_TEST_{name}.AT2", samples)
        groups["AT2"].append(folder / f"RSN1_TEST_{name}.AT2")
    try:
        import pymseed
    except ImportError:
        print("pymseed is not installed: the miniSEED rows are left out")
    else:
        traces = pymseed.MS3TraceList()
        for code, samples in components.items():
            traces.add_data(f"FDSN:XX_ABC_00_H_N_{code}", samples, "d", 1.0 / DT,
                            start_time_str="2024-01-01T00:00:00Z")
        for version in (2, 3):
            path = folder / f"v{version}.mseed"
            path.write_bytes(b"".join(traces.generate(record_length=4096, encoding=pymseed.DataEncoding.FLOAT64,
                                                      format_version=version)))
            groups[f"miniSEED {version}"] = [path]
    amplifying = _best(lambda: [amplify_records(x, DT, 400.0, 760.0) for x in components.values()])
    print(f"amplify_records of the three components (BA18): {amplifying * 1e3:.2f} ms")
    print("| format | read, ms | write, ms | (read + write) / amplify |")
    print("|---|---|---|---|")
    for name, paths in groups.items():
        reading = _best(lambda paths=paths: [open_records(str(path)) for path in paths])
        opened = [open_records(str(path)) for path in paths]

        def write(opened=opened) -> None:
            for trace_file in opened:
                trace_file.write(io.BytesIO(), [trace.samples for trace in trace_file.traces])

        writing = _best(write)
        print(f"| {name} | {reading * 1e3:.2f} | {writing * 1e3:.2f} | {(reading + writing) / amplifying:.2f} |")


if __name__ == "__main__":
    main()
