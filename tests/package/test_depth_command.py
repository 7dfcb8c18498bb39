"""The command's depths: read from the station tables by name and unit, with
--z1-sim, --z2p5-sim and --region, giving the API's factors bit for bit."""
import csv
import io

import numpy as np
import pytest
from package_support import bits

import siteamp
from siteamp.commands import factors as cli

TABLE = "station,vs30,{z1},{z2p5}\nA,300,{a1},1.5\nB,500,,0.4\nC,760,30,\n"


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.run([str(arg) for arg in argv], out, err)
    return code, out.getvalue(), err.getvalue()


def factors_of(text, columns):
    rows = list(csv.reader(io.StringIO(text)))
    first = rows[0].index("pga") + 1
    assert len(rows[0]) - first == columns
    return np.array([[float(x) for x in row[first:]] for row in rows[1:]])


CASES = {
    "bssa14, z1 in m": ("Z1.0 (m)", "400", ["-m", "bssa14"], "bssa14", dict(z1=[400.0, np.nan, 30.0])),
    "bssa14, z1 in km": ("z1_km", "0.4", ["-m", "bssa14", "--z1-sim", "50", "--region", "japan"], "bssa14",
                         dict(z1=[400.0, np.nan, 30000.0], z1_sim=50.0, region="japan")),
    "cb14, z2p5 in km": ("z1", "400", ["--z2p5-sim", "1"], "cb14", dict(z2p5=[1.5, 0.4, np.nan], z2p5_sim=1.0)),
}


@pytest.mark.parametrize("z1, a1, options, model, keywords", CASES.values(), ids=CASES.keys())
def test_depths_come_from_the_table(tmp_path, z1, a1, options, model, keywords):
    table = tmp_path / "stations.csv"
    table.write_text(TABLE.format(z1=z1, z2p5="Z2.5 (km)", a1=a1))
    code, out, err = run(table, "--vs30-sim", 760, "--pga", 0.2, "-q", *options)
    assert code == 0, err
    expected = siteamp.amplification(model, [300.0, 500.0, 760.0], 760.0, 0.2, **keywords)
    assert (bits(factors_of(out, expected.factors.shape[1])) == bits(expected.factors)).all()


REFUSED = {
    "z1_sim for CB14": (["--z1-sim", "5"], "--z1-sim applies to BSSA14 only, not CB14"),
    "region for BA18": (["-m", "ba18", "--region", "japan"], "--region applies to CB14 and BSSA14, not BA18"),
    "z1_sim without a column": (["-m", "bssa14", "--z1-sim", "5"], "--z1-sim needs the stations' z1"),
}


@pytest.mark.parametrize("options, message", REFUSED.values(), ids=REFUSED.keys())
def test_depth_options_are_refused_by_name(tmp_path, options, message):
    table = tmp_path / "stations.csv"
    table.write_text("station,vs30\nA,300\n")
    output = tmp_path / "factors.csv"
    code, _, err = run(table, "--vs30-sim", 760, "--pga", 0.2, "-q", "-o", output, *options)
    assert code != 0 and message in err and not output.exists()


def test_a_bad_depth_names_its_table_line_and_column(tmp_path):
    table = tmp_path / "stations.csv"
    table.write_text("station,vs30,z1\nA,300,10\nB,400,deep\n")
    code, _, err = run(table, "--vs30-sim", 760, "--pga", 0.2, "-q", "-m", "bssa14")
    assert code != 0 and "column 'z1' is 'deep'" in err and "line 3" in err
    table.write_text("station,vs30,z1\nA,300,-10\n")
    code, _, err = run(table, "--vs30-sim", 760, "--pga", 0.2, "-q", "-m", "bssa14")
    assert code != 0 and "z1 must not be negative" in err
