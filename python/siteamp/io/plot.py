"""Amplification curves against frequency, drawn with matplotlib (an optional extra)."""

import sys
import threading
from collections.abc import Sequence
from typing import Any, BinaryIO

import numpy as np

from siteamp.factors.models import SiteAmplification

__all__ = ["LEGEND_STATIONS", "PlotUnavailable", "draw", "figure", "require_matplotlib", "supported_formats"]

# Up to this many stations each gets a line in a legend; beyond it the
# curves are coloured by Vs30 on a colour scale.
LEGEND_STATIONS = 12


class PlotUnavailable(RuntimeError):
    """matplotlib is missing, so no plot can be drawn."""


def require_matplotlib() -> None:
    """Raise PlotUnavailable unless matplotlib can be imported."""
    try:
        import matplotlib.figure  # noqa: F401
        from matplotlib.backends import backend_agg  # noqa: F401
    except ImportError as error:
        raise PlotUnavailable(
            f"plotting needs matplotlib, which cannot be imported ({error}); "
            "install it with: pip install 'siteamp[plot]'"
        ) from None
    _font_tools_without_lxml()


# The fontTools modules matplotlib's PDF and PostScript backends load to
# subset fonts, which import lxml where it is installed (ObsPy brings it).
# lxml's free-threaded wheel turns the GIL on for the whole process when it
# is imported, and these modules need none of it for what matplotlib does.
_FONT_TOOLS_XML = ("fontTools.misc.etree", "fontTools.subset")
_HIDING = threading.Lock()


def _font_tools_without_lxml() -> None:
    """Import fontTools' XML users with lxml hidden, so they take the standard library's
    ElementTree, unless lxml is already loaded (the GIL is then on anyway)."""
    if all(name in sys.modules for name in _FONT_TOOLS_XML) or "lxml" in sys.modules:
        return
    with _HIDING:
        if "lxml" in sys.modules:
            return
        sys.modules["lxml"] = None  # type: ignore[assignment]  # an import of it fails while hidden
        try:
            for name in _FONT_TOOLS_XML:
                try:
                    __import__(name)
                except ImportError:
                    pass  # no fontTools: matplotlib then writes no subset fonts either
        finally:
            del sys.modules["lxml"]


def supported_formats() -> set[str]:
    """The file formats matplotlib can write here, by extension ("png", "pdf", "svg", ...)."""
    require_matplotlib()
    from matplotlib.backend_bases import FigureCanvasBase

    return set(FigureCanvasBase.get_supported_filetypes())


def draw(stream: BinaryIO, result: SiteAmplification, names: Sequence[str], file_format: str = "png") -> None:
    """Draw the curves of every site of `result` (see `figure`) into `stream`, in `file_format`
    (any format matplotlib writes: "png", "pdf", "svg", ...)."""
    figure(result, names).savefig(stream, format=file_format)


def figure(result: SiteAmplification, names: Sequence[str]) -> Any:
    """The curves of every site of `result`, labelled with `names`, as a matplotlib Figure.

    Log-log axes: frequency in Hz across, the factor up. CB14's factors are
    drawn at their 21 periods (marked), with each site's PGA factor as a
    hollow marker at the right edge; BA18's as a line through 301 frequencies.
    Up to `LEGEND_STATIONS` sites are listed in a legend, in the order given;
    more are coloured by Vs30 on a colour scale, so any number fits.

    Parameters
    ----------
    result : SiteAmplification
        The sites to draw.
    names : sequence of str
        Their names.

    Returns
    -------
    matplotlib.figure.Figure
    """
    require_matplotlib()
    from matplotlib import ticker
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    drawing = Figure(figsize=(10.0, 5.6), dpi=110, layout="constrained")
    FigureCanvasAgg(drawing)
    axes = drawing.add_subplot()
    frequencies = result.spectral_frequencies
    factors = result.spectral_factors
    rows = list(range(len(result)))
    legend = len(rows) <= LEGEND_STATIONS
    colours = _colours(result.vs30, legend)
    per_site_pga = len(set(result.pga.tolist())) > 1
    for colour, row in zip(colours, rows):
        label = f"{names[row]} (Vs30 {result.vs30[row]:g} m/s"
        label += f", PGA {result.pga[row]:g} g)" if per_site_pga else ")"
        if not legend:
            label = "_nolegend_"
        if result.pga_column is None:
            axes.plot(frequencies, factors[row], color=colour, linewidth=1.6, label=label)
        else:
            axes.plot(frequencies, factors[row], color=colour, linewidth=1.4, marker="o", markersize=3.5, label=label)
            axes.plot(
                [frequencies[-1] * 1.6],
                [result.pga_factors[row]],
                linestyle="none",
                marker="o",
                markersize=6,
                markerfacecolor="none",
                markeredgecolor=colour,
            )
    axes.axhline(1.0, color="0.55", linewidth=0.8, linestyle="--", zorder=0)
    axes.set_xscale("log")
    axes.set_yscale("log")
    plain = ticker.FuncFormatter(lambda value, _: f"{value:g}")
    low, high = axes.get_ylim()
    decades = np.log10(high / low) if low > 0 and high > low else 1.0
    subs = (1.0, 1.5, 2.0, 3.0, 5.0, 7.0) if decades <= 1.2 else (1.0, 2.0, 5.0) if decades <= 3 else (1.0,)
    axes.yaxis.set_major_locator(ticker.LogLocator(subs=subs))
    axes.yaxis.set_major_formatter(plain)
    axes.yaxis.set_minor_formatter(ticker.NullFormatter())
    axes.xaxis.set_major_formatter(plain)
    axes.set_xlabel("Frequency (Hz)")
    what = "response spectral acceleration" if result.model.name == "cb14" else "Fourier amplitude (EAS)"
    axes.set_ylabel(f"Amplification of {what}")
    sim = np.unique(result.vs30_sim)
    sim_text = f"{sim[0]:g} m/s" if sim.size == 1 else "per station"
    pga_text = "per station" if per_site_pga else f"{result.pga[rows[0]]:g} g"
    drawing.suptitle(f"{result.model.name.upper()} site amplification, {result.model.title}", fontsize=12)
    axes.set_title(f"simulation Vs30 {sim_text}, input PGA {pga_text}", fontsize=9.5, color="0.25")
    axes.grid(True, which="major", color="0.85", linewidth=0.7)
    axes.grid(True, which="minor", color="0.93", linewidth=0.5)
    handles, _ = axes.get_legend_handles_labels()
    if result.pga_column is not None:
        top = axes.secondary_xaxis("top", functions=(_reciprocal, _reciprocal))
        top.set_xlabel("Period (s)")
        top.xaxis.set_major_formatter(plain)
        handles.append(
            Line2D([], [], linestyle="none", marker="o", markersize=6, markerfacecolor="none",
                   markeredgecolor="0.3", label="PGA factor (right edge)")
        )
    if legend:
        axes.legend(handles=handles, fontsize=8, loc="center left", bbox_to_anchor=(1.02, 0.5), frameon=False)
    else:
        from matplotlib import cm

        scale = cm.ScalarMappable(norm=_vs30_norm(result.vs30), cmap=_PALETTE)
        bar = drawing.colorbar(scale, ax=axes, pad=0.02)
        bar.set_label(f"Vs30 (m/s) of the {len(rows)} stations")
        if len(handles):
            axes.legend(handles=handles, fontsize=8, loc="best", frameon=False)
    return drawing


def _reciprocal(values: Any) -> Any:
    with np.errstate(divide="ignore"):
        return 1.0 / np.asarray(values, dtype=float)


_PALETTE = "viridis"


def _vs30_norm(vs30: Any) -> Any:
    from matplotlib import colors

    low, high = float(np.min(vs30)), float(np.max(vs30))
    if high <= low:
        high = low * 1.01 + 1.0
    return colors.LogNorm(vmin=low, vmax=high)


def _colours(vs30: Any, legend: bool) -> list[tuple[float, float, float, float]]:
    """A colour for each site, by Vs30: from the soft end of the palette to the stiff end."""
    from matplotlib import colormaps

    palette = colormaps[_PALETTE]
    if len(vs30) == 1:
        return [palette(0.35)]
    if legend:  # evenly spread in the order of Vs30, so that neighbours differ
        order = np.argsort(np.argsort(vs30, kind="stable"), kind="stable")
        return [palette(0.85 * rank / (len(vs30) - 1)) for rank in order.tolist()]
    norm = _vs30_norm(vs30)
    return [palette(float(norm(value))) for value in np.asarray(vs30).tolist()]
