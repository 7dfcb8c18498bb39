import numpy as np
from numpy.typing import NDArray

def apply_factors(
    table: NDArray[np.float64],
    per_interval: NDArray[np.int64],
    position: NDArray[np.float64],
    exact: NDArray[np.int64],
    column: NDArray[np.int64],
    factors: NDArray[np.float64],
    spectrum: NDArray[np.complex128],
    /,
) -> None: ...
