from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

def csv_rows(prefixes: Sequence[bytes], /, *columns: NDArray[np.float64]) -> bytes: ...
