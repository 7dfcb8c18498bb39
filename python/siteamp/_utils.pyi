# Types of the extension module built from src/ (the exact numerical core).
from typing import Final

import numpy as np
from numpy.typing import NDArray

__all__: Final[list[str]]

def _campbell_bozorgnia_2014(
    vs30_py: NDArray[np.float64], vs30_sim_py: NDArray[np.float64], pga_py: NDArray[np.float64]
) -> NDArray[np.float64]:
    """(n, 22) CB14 factors of n sites; three one-dimensional float64 arrays of equal length."""

def _bayless_abrahamson_2018_eas(
    vs30_py: NDArray[np.float64], vs30_sim_py: NDArray[np.float64], pga_py: NDArray[np.float64]
) -> NDArray[np.float64]:
    """(n, 301) BA18 EAS factors of n sites; three one-dimensional float64 arrays of equal length."""

def _campbell_bozorgnia_2014_frequencies() -> NDArray[np.float64]:
    """The 22 CB14 frequencies in Hz (the last, 1000 Hz, stands for PGA)."""

def _bayless_abrahamson_2018_frequencies() -> NDArray[np.float64]:
    """The 301 BA18 frequencies in Hz."""
