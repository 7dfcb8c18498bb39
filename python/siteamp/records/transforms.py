"""The real FFTs of the records job, from the library the caller names.

Every FFT under `amplify` (the records' spectra, the inverse, the cepstrum of
the minimum phase, CB14's matching) goes through one `Transforms`, so that a
call uses one library throughout and can say which it used:

- "numpy": `numpy.fft`, the default; it writes into work arrays kept from
  batch to batch.
- "scipy": `scipy.fft` (SciPy, an optional extra).
- "ducc0": ducc0's FFT (an optional extra), the fastest here. It runs on
  the calling thread only (``nthreads=1``): the package's own threads
  (``workers=``) share the batches out. ducc0's threads would split a batch
  into parts of any number of rows, and a row's bits depend on that (below).

Each gives a record the same bits whatever the batch, the layout or the
threads; the libraries differ from each other by rounding only
(docs/usage.md gives the figures).

ducc0 transforms rows in pairs (and wider) with vector instructions, and a
lone row with scalar ones; on processors with FMA (ducc0's x86-64-v3 and v4
code) the two round differently. So a row's bits would depend on whether its
batch has an odd number of rows and on where it falls in it. Here ducc0 only
ever sees an even number of rows: the last row of an odd batch is
transformed beside a row of zeros, so every row takes the vector path.
"""

import importlib
import importlib.util
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["FFT_LIBRARIES", "Transforms", "available", "check_fft"]

FFT_LIBRARIES = ("numpy", "scipy", "ducc0")

# What each optional library is imported as, and its package's name.
_MODULES = {"scipy": "scipy.fft", "ducc0": "ducc0"}
_PACKAGES = {"scipy": "SciPy", "ducc0": "ducc0"}


def available(library: str) -> bool:
    """Whether `library` (one of `FFT_LIBRARIES`) can be imported, without importing it."""
    if library == "numpy":
        return True
    try:
        return importlib.util.find_spec(_MODULES[library]) is not None
    except (ImportError, ValueError):
        return False


def check_fft(fft: object) -> str:
    """`fft` if it names a known library, else a ValueError that names `fft` and the choices."""
    if not isinstance(fft, str) or fft not in FFT_LIBRARIES:
        raise ValueError(f"unknown fft {fft!r}; choose 'numpy' (the default), 'scipy' or 'ducc0'")
    return fft


def _import(library: str) -> Any:
    try:
        return importlib.import_module(_MODULES[library])
    except ImportError as error:
        raise ImportError(
            f"fft={library!r} needs {_PACKAGES[library]}, which cannot be imported ({error}); "
            f"install it with: pip install 'siteamp[fft]' (or pip install {library}), or use fft='numpy'"
        ) from None


class Transforms:
    """rfft and irfft along the last axis of a batch of rows, on the calling thread.

    `library` is checked (`check_fft`) and imported here, so that a call
    asking for a library that is missing fails before any work. NumPy's and
    ducc0's write into the arrays given them, which a thread keeps from batch
    to batch: no memory is mapped and unmapped per batch, which would make
    the threads wait for each other. SciPy's return new arrays.
    """

    def __init__(self, library: object) -> None:
        self.library = check_fft(library)
        self._module = None if self.library == "numpy" else _import(self.library)
        if self.library == "ducc0":
            self._module = self._module.fft

    def batch_rows(self, rows: int) -> int:
        """The rows of a batch of at most `rows` that this library transforms best: for ducc0 an even
        number (an odd batch's last row costs a second row of zeros), else `rows`."""
        return rows - rows % 2 if self.library == "ducc0" and rows > 1 else rows

    def rfft(self, x: "NDArray[np.float64]", out: "NDArray[np.complex128]") -> "NDArray[np.complex128]":
        """The real FFT of each row of `x` (rows, n), into `out` (rows, n // 2 + 1) where the library can."""
        if self.library == "numpy":
            return np.fft.rfft(x, axis=-1, out=out)
        if self.library == "scipy":
            result: "NDArray[np.complex128]" = self._module.rfft(x, axis=-1, workers=1)
            return result
        return self._in_pairs(x, out, self._ducc0_rfft)

    def irfft(self, x: "NDArray[np.complex128]", n: int, out: "NDArray[np.float64]") -> "NDArray[np.float64]":
        """The inverse real FFT of length `n` of each row of `x`, into `out` where the library can.

        `x` is work memory: its contents may be overwritten.
        """
        if self.library == "numpy":
            return np.fft.irfft(x, n, axis=-1, out=out)
        if self.library == "scipy":
            result: "NDArray[np.float64]" = self._module.irfft(x, n, axis=-1, overwrite_x=True, workers=1)
            return result
        return self._in_pairs(x, out, lambda rows, into: self._ducc0_irfft(rows, n, into))

    def _ducc0_rfft(self, x: "NDArray[np.float64]", out: "NDArray[np.complex128]") -> "NDArray[np.complex128]":
        result: "NDArray[np.complex128]" = self._module.r2c(x, axes=(-1,), forward=True, out=out, nthreads=1)
        return result

    def _ducc0_irfft(self, x: "NDArray[np.complex128]", n: int, out: "NDArray[np.float64]") -> "NDArray[np.float64]":
        # inorm=2: divided by n, as NumPy's irfft is.
        result: "NDArray[np.float64]" = self._module.c2r(
            x, axes=(-1,), lastsize=n, forward=False, inorm=2, out=out, nthreads=1, allow_overwriting_input=True
        )
        return result

    @staticmethod
    def _in_pairs(x: "NDArray[Any]", out: "NDArray[Any]", transform: Any) -> "NDArray[Any]":
        """`transform` of every row of `x` into `out`, ducc0 given an even number of rows each time."""
        rows = x.shape[0]
        even = rows - rows % 2
        if even:
            transform(x[:even], out[:even])
        if even != rows:
            # The last row beside a row of zeros: the same vector path as every other row.
            pair = np.zeros((2, x.shape[1]), dtype=x.dtype)
            pair[0] = x[-1]
            out[-1] = transform(pair, np.empty((2, out.shape[1]), dtype=out.dtype))[0]
        return out
