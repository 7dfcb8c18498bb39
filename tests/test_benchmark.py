"""The benchmark runs end to end (on tiny sizes; its figures are not looked
at), and the libm floor it states rebuilds the module's rows bit for bit."""
import subprocess
import sys
from pathlib import Path

from support import skip_without_build_tools

BENCH = Path(__file__).resolve().parent.parent / "benchmarks" / "bench.py"


def test_benchmark_smoke_run():
    skip_without_build_tools()
    done = subprocess.run([sys.executable, BENCH, "--smoke"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    table = done.stdout
    for section in ("1. Throughput", "2. libm floor", "3. NumPy baseline", "4. Thread scaling", "5. Memory",
                    "What the filters reach on realistic records", "amplify's FFT libraries"):
        assert section in table
    rebuilt = next(line for line in table.splitlines() if "bits differing" in line)
    assert [cell.strip() for cell in rebuilt.strip("|").split("|")][1:3] == ["0", "0"]
    assert "left out" not in done.stderr
    # The response spectra's scalar floor does the kernel's work: the same bits.
    same = next(line for line in table.splitlines() if "has the bits of response_spectra" in line)
    assert [cell.strip() for cell in same.strip("|").split("|")][1] == "yes"
