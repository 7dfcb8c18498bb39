from typing import Any

import numpy as np
from numpy.typing import NDArray

def names() -> tuple[str, ...]: ...
def periods(model: str, /) -> tuple[float, ...]: ...
def frequencies(model: str, /) -> tuple[float, ...]: ...
def inputs(model: str, /) -> tuple[tuple[str, bool], ...]: ...
def fill(
    model: str,
    out: NDArray[np.float64],
    vs30: NDArray[np.float64],
    vs30_sim: NDArray[np.float64],
    pga: NDArray[np.float64],
    inputs: tuple[NDArray[np.float64], ...],
    region: str,
    /,
) -> None: ...
