"""Plots of any number of stations: a legend up to a dozen, a colour scale by Vs30 beyond, and the
axes keep their room either way."""

import io

import numpy as np
import pytest
from package_support import MODELS

import siteamp
from siteamp.commands import factors as cli

pytest.importorskip("matplotlib")

from siteamp.io import plot as _plot  # noqa: E402  (needs matplotlib)


def _axes_share(drawing):
    """The share of the figure's width taken by the main axes, once laid out."""
    drawing.canvas.draw()
    return drawing.axes[0].get_position().width


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("count", [1, 12, 13, 40, 500])
def test_any_number_of_stations_fits(model, count):
    vs30 = np.geomspace(150, 1500, count)
    result = siteamp.amplification(model, vs30, 760, 0.1, check="off")  # from 150 m/s, below BA18's range
    drawing = _plot.figure(result, [f"S{k}" for k in range(count)])
    legend = drawing.axes[0].get_legend()
    if count <= _plot.LEGEND_STATIONS:
        assert [text.get_text().split(" ")[0] for text in legend.get_texts()][:count] == [f"S{k}" for k in range(count)]
    else:
        assert legend is None or len(legend.get_texts()) <= 1  # at most CB14's marker for the PGA factor
        assert any(axes.get_ylabel().startswith("Vs30") for axes in drawing.axes)  # the colour scale
    assert _axes_share(drawing) > 0.5


def test_curves_are_coloured_by_vs30_beyond_a_dozen():
    vs30 = np.array([1500.0, 150.0, 700.0] * 10)
    result = siteamp.campbell_bozorgnia_2014(vs30, 760, 0.1)
    lines = [line for line in _plot.figure(result, [f"S{k}" for k in range(30)]).axes[0].get_lines()
             if line.get_label() == "_nolegend_"]
    colours = {float(v): line.get_color() for v, line in zip(vs30, lines)}
    assert len({tuple(np.round(c, 6)) for c in colours.values()}) == 3  # one colour a Vs30


def test_plot_stations_are_drawn_in_the_order_given(tmp_path, examples, monkeypatch):
    drawn = []
    monkeypatch.setattr(_plot, "draw", lambda stream, result, names, form: drawn.append((list(names), result.vs30.tolist())))
    code = cli.run([str(examples / "stations.csv"), "--vs30-sim", "760", "--pga", "0.1", "-o", str(tmp_path / "f.npy"),
                    "--plot", str(tmp_path / "p.png"), "--plot-stations", "RCK10,BAY01", "--plot-stations", "VAL03,BAY01"],
                   io.StringIO(), io.StringIO())
    assert code == 0
    assert drawn == [(["RCK10", "BAY01", "VAL03"], [1500.0, 180.0, 300.0])]
