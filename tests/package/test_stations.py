"""Station tables: the two formats, header names, compressed tables and standard input, extra
columns, and every kind of malformed file."""

import bz2
import gzip
import lzma
import pickle
import subprocess
import sys

import pytest

from siteamp.io.stations import StationFileError, read_station_file, read_station_files


def _truncated(data):
    return data[: len(data) // 2]


def _write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def test_bundled_tables_hold_the_same_stations(examples):
    table = read_station_file(examples / "stations.csv")
    plain = read_station_file(examples / "stations.txt")
    assert len(table) == 10 and table.names == plain.names and table.vs30 == plain.vs30
    assert table.names[:3] == ("BAY01", "BAY02", "VAL03") and table.vs30[:3] == (180.0, 240.0, 300.0)
    assert table.pga[:3] == (None, 0.25, None) and set(plain.pga) == {None}
    assert table.sources[0] == (str(examples / "stations.csv"), 5)


@pytest.mark.parametrize(
    ("name", "content"),
    [
        ("header names with units.csv", "Station Name,Lat,Vs30 (m/s),PGA [g]\nA,1,300,0.2\nB,2,760.5,\n"),
        ("quoted, spaced, CRLF.csv", '# comment\r\n\r\nstation, vs30, pga\r\n"A", 300, 0.2\r\n B ,+7.605e2,\r\n'),
        ("byte order mark.csv", "\ufeffsta,VS30,pga_g\nA,300,.2\nB,760.5,\n"),
        ("whitespace with header.txt", "name  vs30  pga\nA 300 0.2\n\n# B is rock\nB\t760.5 \t\n"),
    ],
)
def test_tables_are_read_whatever_their_dialect(tmp_path, name, content):
    table = read_station_file(_write(tmp_path, name, content))
    assert table.names == ("A", "B") and table.vs30 == (300.0, 760.5) and table.pga == (0.2, None)


def test_whitespace_file_of_name_and_vs30(tmp_path):
    table = read_station_file(_write(tmp_path, "st.ll", "# name vs30\nSTA1 250\n  STA2   1100.0  \n"))
    assert table.names == ("STA1", "STA2") and table.vs30 == (250.0, 1100.0)
    assert table.sources == ((str(tmp_path / "st.ll"), 2), (str(tmp_path / "st.ll"), 3))


def test_only_a_line_starting_with_hash_is_a_comment(tmp_path):
    """A quoted name may start with '#' (the command writes such names quoted), and so may a line
    inside a quoted name that spans lines; a raw line whose first character not blank is '#' is a comment."""
    content = 'station,vs30\n  # a comment\n"#quoted",300\n"two\n# lines",400\n# "B",1\nB,500\n'
    table = read_station_file(_write(tmp_path, "hash.csv", content))
    assert table.names == ("#quoted", "two\n# lines", "B") and table.vs30 == (300.0, 400.0, 500.0)
    assert [line for _, line in table.sources] == [3, 4, 7]


def test_a_line_without_an_end_is_refused_once_it_is_too_long(tmp_path):
    """A file with no line ends (or a huge line) fails after LONGEST_LINE bytes, naming the line,
    rather than being gathered whole; lines ended by a lone carriage return are lines too."""
    import time

    from siteamp.io.table_rows import LONGEST_LINE

    path = _write(tmp_path, "long.csv", b"station,vs30\nA,300\n" + b"x" * (16 * LONGEST_LINE))
    started = time.monotonic()
    with pytest.raises(StationFileError) as caught:
        read_station_file(path)
    assert caught.value.line == 3 and "longer than 1 MiB" in str(caught.value)
    assert time.monotonic() - started < 5
    carriage = _write(tmp_path, "cr.csv", "station,vs30\r" + "".join(f"S{k},{300 + k % 7}\r" for k in range(100_000)))
    table = read_station_file(carriage)
    assert len(table) == 100_000 and table.names[-1] == "S99999"


def test_quoted_names_keep_commas_and_spaces(tmp_path):
    table = read_station_file(_write(tmp_path, "q.csv", 'station,vs30\n"Main St, north",300\n"B ""2""",400\n'))
    assert table.names == ("Main St, north", 'B "2"')


def test_columns_can_be_named(tmp_path):
    path = _write(tmp_path, "named.csv", "code,velocity,shaking,vs30\nA,300,0.4,999\n")
    table = read_station_file(path, station_column="code", vs30_column="velocity", pga_column="shaking")
    assert table.names == ("A",) and table.vs30 == (300.0,) and table.pga == (0.4,)


BAD = {
    "no Vs30 column": ("s.csv", "station,lat,lon\nA,1,2\n", 1,
                       "the header has no Vs30 column (vs30); it has 'station', 'lat', 'lon'"),
    "no station column": ("s.csv", "vs30,pga\n300,0.1\n", 1, "the header has no station column"),
    "column twice": ("s.csv", "station,vs30,VS30\nA,1,2\n", 1, "the header names the Vs30 column twice (columns 2 and 3)"),
    "named column missing": ("s.csv", "station,vs30\nA,300\n", 1, "the header has no column 'shaking' (given by --pga-column)"),
    "Vs30 not a number": ("s.csv", "station,vs30\nA,300\nB,fast\n", (3, 2), "Vs30 'fast' of station 'B' is not a number"),
    "Vs30 empty": ("s.csv", "station,vs30\nA,\n", (2, 2), "Vs30 of station 'A' is empty"),
    "Vs30 zero": ("s.csv", "station,vs30\nA,0\n", (2, 2), "Vs30 of station 'A' must be a positive number of m/s, not 0"),
    "Vs30 negative": ("s.txt", "A 300\nB -5\n", (2, 2), "Vs30 of station 'B' must be a positive number of m/s, not -5"),
    "Vs30 overflows": ("s.txt", "A 1e999\n", (1, 2), "Vs30 '1e999' of station 'A' is too large to be a number"),
    "Vs30 infinite": ("s.txt", "A inf\n", (1, 2), "Vs30 of station 'A' is infinite ('inf')"),
    "Vs30 nan": ("s.txt", "A NaN\n", (1, 2), "Vs30 of station 'A' is NaN ('NaN'), not a number"),
    "PGA infinite": ("s.csv", "station,vs30,pga\nA,300,-Infinity\n", (2, 3), "PGA of station 'A' is infinite ('-Infinity')"),
    "PGA nan": ("s.csv", "station,vs30,pga\nA,300,nan\n", (2, 3), "PGA of station 'A' is NaN ('nan'), not a number"),
    "PGA not a number": ("s.csv", "station,vs30,pga\nA,300,high\n", (2, 3), "PGA 'high' of station 'A' is not a number"),
    "PGA negative": ("s.csv", "station,vs30,pga\nA,300,-0.1\n", (2, 3),
                     "PGA of station 'A' must be zero or a positive number of g, not -0.1"),
    # One grammar of numbers: ASCII digits only, nothing Python's float() takes besides.
    "Arabic-Indic digits": ("s.csv", "station,vs30\nA,\u0663\u0660\u0660\n", (2, 2),
                            "Vs30 '\u0663\u0660\u0660' of station 'A' is not a number (only the ASCII digits"),
    "full-width digits": ("s.txt", "A \uff13\uff10\uff10\n", (1, 2), "Vs30 '\uff13\uff10\uff10' of station 'A' is not"),
    "underscores": ("s.csv", "station,vs30,pga\nA,300,0.1\nB,1_000,0.1\n", (3, 2), "Vs30 '1_000' of station 'B' is not a"),
    "hexadecimal": ("s.csv", "station,vs30,pga\nA,300,0x1\n", (2, 3), "PGA '0x1' of station 'A' is not a number"),
    # Every column of a CSV header needs a name of its own.
    "column without a name": ("s.csv", "station,vs30,,\nA,300,1,2\n", (1, 3), "the header gives this column no name"),
    "names twice": ("s.csv", "station,vs30,lat,lat\nA,300,1,2\n", (1, 4),
                    "the header names two columns 'lat' (columns 3 and 4)"),
    "too few fields": ("s.csv", "station,vs30,pga\nA,300,0.1\nB,400\n", 3, "expected 3 fields as in the header, found 2"),
    "too many fields": ("s.txt", "A 300\nB 400 0.2\n", 2, "expected 2 fields (station name and Vs30), found 3"),
    "station twice": ("s.txt", "A 300\nB 400\n\nA 500\n", 4, "station 'A' is listed twice (also on line 1)"),
    "empty name": ("s.csv", "station,vs30\n ,300\n", 2, "the station name is empty"),
    "open quote": ("s.csv", 'station,vs30\nA,300\n"B,400\n', 3, "malformed CSV: unexpected end of data"),
    "not UTF-8": ("s.txt", b"A 300\nB\xff 400\n", 2, "is not UTF-8 text (byte 0xff)"),
    "semicolons in a CSV": ("s.csv", "station;vs30\nA;300\n", 1,
                            "the header 'station;vs30' is separated by semicolons (';'); station tables are "
                            "separated by commas or by whitespace"),
    "tabs in a CSV": ("s.csv", "station\tvs30\nA\t300\n", 1, "the header 'station\\tvs30' is separated by tabs"),
    "semicolons, no header": ("s.txt", "A;300\n", 1,
                              "expected 2 fields (station name and Vs30), found 1; the line is separated by "
                              "semicolons (';')"),
    "vertical bars": ("s.txt", "name|vs30\nA|300\n", 1, "the header 'name|vs30' is separated by vertical bars ('|')"),
    "damaged gzip": ("s.csv.gz", _truncated(gzip.compress(
                         b"station,vs30\n" + b"".join(b"S%d,%d\n" % (k, 200 + k) for k in range(20000)))), "any",
                     "is a damaged or truncated gzip file"),
    "only comments": ("s.csv", "# nothing\n\n", None, "holds no stations"),
    "only a header": ("s.csv", "station,vs30\n", None, "holds no stations"),
}


@pytest.mark.parametrize(("name", "content", "line", "problem"), BAD.values(), ids=BAD.keys())
def test_malformed_tables_name_file_line_and_problem(tmp_path, name, content, line, problem):
    path = _write(tmp_path, name, content)
    options = {"pga_column": "shaking"} if "shaking" in problem else {}
    with pytest.raises(StationFileError) as caught:
        read_station_file(path, **options)
    line, column = line if isinstance(line, tuple) else (line, None)
    if line == "any":  # where the damage is found
        line = caught.value.line
    where = f"{path}, line {line}" if line is not None else str(path)
    where += f", column {column}" if column is not None else ""
    assert str(caught.value).startswith(f"{where}: {problem}")
    assert (caught.value.path, caught.value.line, caught.value.column) == (str(path), line, column)
    assert str(pickle.loads(pickle.dumps(caught.value))) == str(caught.value)


@pytest.mark.parametrize(
    ("make", "problem"),
    [(lambda tmp: tmp / "missing.csv", "no such file"), (lambda tmp: tmp, "is a directory, not a station file")],
)
def test_unreadable_paths(tmp_path, make, problem):
    with pytest.raises(StationFileError, match=f"^{tmp_path}.*: {problem}$"):
        read_station_file(make(tmp_path))


def test_station_names_are_unique_across_files(tmp_path):
    first = _write(tmp_path, "a.txt", "A 300\nB 400\n")
    second = _write(tmp_path, "b.csv", "station,vs30\nC,500\nB,600\n")
    with pytest.raises(StationFileError) as caught:
        read_station_files([first, second])
    assert str(caught.value) == f"{second}, line 3: station 'B' is listed twice (also in {first}, line 2)"
    both = read_station_files([first, _write(tmp_path, "c.csv", "station,vs30\nC,500\n")])
    assert both.names == ("A", "B", "C")


@pytest.mark.parametrize(
    ("name", "compress"),
    [("t.csv.gz", gzip.compress), ("t.csv.bz2", bz2.compress), ("t.csv.xz", lzma.compress),
     ("gzip without the name.txt", gzip.compress)],
)
def test_compressed_tables_are_read_through(tmp_path, examples, name, compress):
    """Compression is told by the first bytes, so a name need not say it (nor a pipe)."""
    plain = read_station_file(examples / "stations.csv")
    packed = _write(tmp_path, name, compress((examples / "stations.csv").read_bytes()))
    table = read_station_file(packed)
    assert (table.names, table.vs30, table.pga, table.extras) == (plain.names, plain.vs30, plain.pga, plain.extras)


def test_extra_columns_are_kept_as_their_text(tmp_path):
    first = _write(tmp_path, "a.csv", "lon,station,vs30,lat,pga\n-122.5,A,300,37.80,0.2\n,B,400,37.9,\n")
    second = _write(tmp_path, "b.txt", "name lat vs30 elev\nC 38.1 500 12\n")
    table = read_station_files([first, second])
    assert table.extra_columns == ("lon", "lat")
    assert table.extras == (("-122.5", "37.80"), ("", "37.9"), ("", "38.1"))


@pytest.mark.thread_unsafe(reason="runs a subprocess")
def test_standard_input_is_a_table(examples):
    """'-' reads standard input once; messages call it "standard input"."""
    code = (
        "import sys; from siteamp.io.stations import read_station_files, StationFileError\n"
        "try:\n"
        "    t = read_station_files(['-'])\n"
        "    print(len(t), t.names[0], t.sources[0])\n"
        "except StationFileError as e:\n"
        "    print(e)\n"
    )
    text = (examples / "stations.csv").read_bytes()
    done = subprocess.run([sys.executable, "-c", code], input=gzip.compress(text), capture_output=True, timeout=120)
    assert done.stdout.decode() == "10 BAY01 ('-', 5)\n", done.stderr
    done = subprocess.run([sys.executable, "-c", code], input=b"A 300\nB x\n", capture_output=True, timeout=120)
    assert done.stdout.decode() == "standard input, line 2, column 2: Vs30 'x' of station 'B' is not a number\n"
