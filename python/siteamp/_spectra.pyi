import numpy as np
from numpy.typing import NDArray

def respond(
    records: NDArray[np.float64],
    dt: float,
    periods: NDArray[np.float64],
    dampings: NDArray[np.float64],
    free_vibration: bool,
    displacement: NDArray[np.float64],
    total: NDArray[np.float64] | None,
    /,
) -> None: ...
def rotated(
    pairs: NDArray[np.float64],
    dt: float,
    periods: NDArray[np.float64],
    dampings: NDArray[np.float64],
    free_vibration: bool,
    of_total: bool,
    angles: NDArray[np.float64],
    peaks: NDArray[np.float64],
    /,
) -> None: ...
