"""Records before and after amplification, and their Fourier amplitude spectra beside the factors."""

from collections.abc import Sequence
from typing import Any, BinaryIO

import numpy as np

__all__ = ["draw_records"]


def draw_records(
    stream: BinaryIO, plotted: Sequence[Any], model: str, vs30_sim: float, file_format: str = "png"
) -> None:
    """Draw one row per station into `stream`, in `file_format` ("png", "pdf", "svg", or any other
    format matplotlib writes): the input and output records against time, and their Fourier
    amplitude spectra with the factor curve (right-hand axis).

    `plotted` holds objects with station, vs30, pga, dt, before, after, frequencies and factors.
    """
    from siteamp.io.plot import require_matplotlib

    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    rows = max(1, len(plotted))
    figure = Figure(figsize=(12.0, 2.9 * rows + 0.6), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.subplots(rows, 2, squeeze=False)
    figure.suptitle(f"{model.upper()} factors from Vs30 {vs30_sim:g} m/s")
    for (records, spectra), item in zip(grid, plotted):
        time = np.arange(item.before.size) * item.dt
        records.plot(time, item.before, color="0.55", linewidth=0.7, label="input")
        records.plot(time, item.after, color="tab:blue", linewidth=0.7, label="output")
        records.set_title(f"{item.station}: Vs30 {item.vs30:g} m/s, PGA {item.pga:.3g} g", fontsize="medium")
        records.set_xlabel("time (s)")
        records.set_ylabel("acceleration")
        records.legend(fontsize="small", loc="upper right")
        frequencies = np.fft.rfftfreq(item.before.size, item.dt)[1:]
        spectra.loglog(frequencies, np.abs(np.fft.rfft(item.before))[1:] * item.dt, color="0.55", linewidth=0.6,
                       label="input")
        spectra.loglog(frequencies, np.abs(np.fft.rfft(item.after))[1:] * item.dt, color="tab:blue", linewidth=0.6,
                       label="output")
        spectra.set_xlabel("frequency (Hz)")
        spectra.set_ylabel("Fourier amplitude")
        spectra.grid(True, which="both", linewidth=0.3)
        factor_axis = spectra.twinx()
        factor_axis.loglog(item.frequencies[1:], item.factors[1:], color="tab:red", linewidth=1.4,
                             label="factor")
        factor_axis.set_ylabel("factor", color="tab:red")
        factor_axis.tick_params(axis="y", colors="tab:red")
        lines = spectra.get_lines() + factor_axis.get_lines()
        spectra.legend(lines, [line.get_label() for line in lines], fontsize="small", loc="lower left")
    figure.savefig(stream, format=file_format)
