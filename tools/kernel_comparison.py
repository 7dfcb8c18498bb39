"""The check of an emulated kernel's results against the C library's, byte
for byte (tools/emulate_avx512.py). The kernel's calls to the library (its
lanes that leave the vector path) were answered by a stub with a quiet NaN
numbering the call and logged with their arguments
(tools/emulated_kernels.py): each such result must come from one logged call
of the right function with exactly that element's arguments, and then stands
for the library's own value; every other result must have the library's
bits.

    compare(kernel, x, y, scalar, results, calls, reference, chunk) -> dict
"""
import numpy as np

# The stub's results: this in the top 32 bits, the call's number (within
# its chunk of elements) in the low 32.
MARK_TOP = 0x7ffc5a5a
LIBRARY_TAG = {"exp": 1, "log": 2, "pow": 3, "pow_y": 3, "pow_x": 3}


def _bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def compare(kernel, x, y, scalar, results, calls, reference, chunk):
    """Counts of a kernel's run: tested, library_calls, bad_calls (a marked
    result without its own matching call, or a call no result used) and
    differing (a marked result without its call among them: it is not known
    to be the library's), with the first differing element. `x`, `y`: the argument
    arrays the kernel read (None where it had the shared `scalar` instead,
    or no second argument); `results`: what it wrote; `calls`: the log, rows
    of (first element of the chunk, number within it, tag, x bits, y bits);
    `reference`: the library's values; `chunk`: elements a call."""
    got = _bits(results)
    expected = _bits(reference)
    count = len(got)
    calls = np.asarray(calls, dtype=np.uint64).reshape(-1, 5)
    marked = np.flatnonzero((got >> np.uint64(32)) == np.uint64(MARK_TOP))
    number = (got[marked] & np.uint64(0xffffffff)).astype(np.int64)
    keys = (marked // chunk) * chunk + number
    logged = calls[:, 0].astype(np.int64) + calls[:, 1].astype(np.int64)
    row = np.searchsorted(logged, keys)
    found = (row < len(logged)) & (logged[np.minimum(row, max(len(logged) - 1, 0))] == keys) if len(logged) \
        else np.zeros(len(keys), dtype=bool)
    good = found.copy()
    rows = calls[row[found]]
    if kernel == "pow_x":
        want_x = np.full(found.sum(), _bits([scalar])[0])
    else:
        want_x = _bits(x)[marked[found]]
    ok = (rows[:, 2] == LIBRARY_TAG[kernel]) & (rows[:, 3] == want_x)
    if kernel in ("pow", "pow_x"):
        ok &= rows[:, 4] == _bits(y)[marked[found]]
    elif kernel == "pow_y":
        ok &= rows[:, 4] == _bits([scalar])[0]
    good[found] = ok
    used = np.unique(keys[good])
    bad_calls = int((~good).sum()) + (len(logged) - len(used))

    final = got.copy()
    final[marked[good]] = expected[marked[good]]
    differing = np.flatnonzero(final != expected)
    out = {"kernel": kernel, "tested": count, "library_calls": len(logged), "bad_calls": bad_calls,
           "differing": len(differing)}
    if len(differing):
        i = int(differing[0])
        out["first"] = {"index": i,
                        "x": float(scalar if kernel == "pow_x" else x[i]).hex(),
                        "y": None if kernel in ("exp", "log") else float(scalar if kernel == "pow_y" else y[i]).hex(),
                        "expected": f"{int(expected[i]):#018x}", "got": f"{int(final[i]):#018x}"}
    return out
