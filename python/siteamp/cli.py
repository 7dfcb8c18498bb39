"""The `siteamp` command: site-amplification factors for a station table.

    siteamp STATIONS... --vs30-sim M/S [--model cb14|ba18] [--pga G]
            [--output FILE.csv|FILE.npz] [--plot FILE.png] [options]

Reads the station tables, computes the factors of every station and writes
them as CSV (to standard output when no --output is given) or as .npz. Every
input is read and checked, and every output prepared, before anything is
written; each output file appears whole (it is written beside its target and
then renamed) or not at all. A summary goes to standard error.
"""

import argparse
import math
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, BinaryIO, TextIO

if TYPE_CHECKING:
    from siteamp._amplification import SiteAmplification
    from siteamp._stations import StationTable

__all__ = ["main"]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2

# How many stations the summary lists, and how many curves a plot draws
# when no stations are named.
SUMMARY_ROWS = 12
PLOT_DEFAULT_STATIONS = 10
# Sites per chunk when the computation reports progress.
PROGRESS_CHUNK = 16_384


class CommandError(Exception):
    """A failure reported as 'siteamp: error: ...' with exit status 1."""


def _positive(text: str) -> float:
    value = _number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


def _non_negative(text: str) -> float:
    value = _number(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be zero or a positive number, not {text!r}")
    return value


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text!r}")
    return value


def _workers(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    from siteamp import __version__

    parser = argparse.ArgumentParser(
        prog="siteamp",
        description=(
            "Site-amplification factors (CB14 response spectra or BA18 Fourier amplitudes) "
            "for the stations of a station table."
        ),
        epilog=(
            "Station tables: CSV with a header naming the station, vs30 and (optionally) pga "
            "columns, or whitespace-separated lines of station name and Vs30. Lines starting "
            "with '#' are skipped."
        ),
    )
    parser.add_argument("stations", nargs="+", metavar="STATIONS", help="station table(s) to read")
    parser.add_argument(
        "-m", "--model", choices=("cb14", "ba18"), default="cb14",
        help="cb14: Campbell and Bozorgnia (2014) response spectra (default); "
        "ba18: Bayless and Abrahamson (2018) Fourier amplitudes (EAS)",
    )
    parser.add_argument(
        "--vs30-sim", type=_positive, required=True, metavar="M/S",
        help="Vs30 of the simulation's site condition, m/s",
    )
    parser.add_argument(
        "--pga", type=_non_negative, metavar="G",
        help="PGA of the input motion in g for stations whose table gives none",
    )
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help="write the factors to FILE: .npz for NumPy arrays, anything else for CSV "
        "(default: CSV on standard output)",
    )
    parser.add_argument("--format", choices=("csv", "npz"), help="output format, overriding the name of --output")
    parser.add_argument("--plot", metavar="FILE.png", help="draw amplification curves into a PNG file (needs matplotlib)")
    parser.add_argument(
        "--plot-stations", metavar="NAMES", action="append",
        help=f"comma-separated stations to plot (default: the first {PLOT_DEFAULT_STATIONS}); may be repeated",
    )
    parser.add_argument("--workers", type=_workers, default=1, metavar="N", help="threads computing at once (default 1)")
    parser.add_argument("--station-column", metavar="NAME", help="header name of the station column")
    parser.add_argument("--vs30-column", metavar="NAME", help="header name of the Vs30 column")
    parser.add_argument("--pga-column", metavar="NAME", help="header name of the PGA column")
    parser.add_argument("--no-progress", action="store_true", help="never draw a progress bar")
    parser.add_argument("-q", "--quiet", action="store_true", help="print no summary")
    parser.add_argument("--version", action="version", version=f"siteamp {__version__}")
    return parser


def _output_format(args: argparse.Namespace) -> str:
    if args.format is not None:
        return str(args.format)
    if args.output is not None and args.output.lower().endswith(".npz"):
        return "npz"
    return "csv"


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _check_outputs(args: argparse.Namespace, form: str) -> None:
    if form == "npz" and args.output is None:
        raise CommandError("--format npz needs --output FILE")
    targets = [path for path in (args.output, args.plot) if path is not None]
    if args.output is not None and args.plot is not None and _same_file(args.output, args.plot):
        raise CommandError("--output and --plot name the same file")
    for target in targets:
        for source in args.stations:
            if _same_file(target, source):
                raise CommandError(f"{target} is an input; refusing to overwrite it")
        directory = os.path.dirname(os.path.abspath(target))
        if not os.path.isdir(directory):
            raise CommandError(f"cannot write {target}: no such directory {directory}")
        if os.path.isdir(target):
            raise CommandError(f"cannot write {target}: it is a directory")


def _plot_rows(args: argparse.Namespace, names: Sequence[str], err: TextIO) -> list[int]:
    if not args.plot_stations:
        if len(names) > PLOT_DEFAULT_STATIONS and not args.quiet:
            print(
                f"siteamp: plotting the first {PLOT_DEFAULT_STATIONS} of {len(names)} stations "
                "(choose others with --plot-stations)",
                file=err,
            )
        return list(range(min(len(names), PLOT_DEFAULT_STATIONS)))
    index = {name: row for row, name in enumerate(names)}
    rows: list[int] = []
    for group in args.plot_stations:
        for name in (part.strip() for part in group.split(",")):
            if not name:
                continue
            if name not in index:
                raise CommandError(f"--plot-stations: no station {name!r} in the input")
            if index[name] not in rows:
                rows.append(index[name])
    if not rows:
        raise CommandError("--plot-stations names no station")
    return rows


def _summary(
    err: TextIO,
    args: argparse.Namespace,
    stations: "StationTable",
    result: "SiteAmplification",
    form: str,
    plotted: int,
) -> None:
    files = ", ".join(args.stations)
    own_pga = sum(value is not None for value in stations.pga)
    pga_text = f"PGA {args.pga:g} g" if args.pga is not None else "PGA"
    if own_pga:
        pga_text = (
            f"{pga_text} ({own_pga} of {len(stations)} stations give their own)"
            if args.pga is not None and own_pga < len(stations)
            else "PGA from the table"
        )
    print(f"siteamp: {len(stations)} stations from {files}", file=err)
    print(
        f"siteamp: {result.model.name.upper()}, {result.model.title}: amplification of "
        f"{result.model.quantity}; simulation Vs30 {args.vs30_sim:g} m/s, {pga_text}",
        file=err,
    )
    probe = [0.1, 1.0, 10.0] if result.pga_column is not None else [0.1, 1.0, 10.0, 100.0]
    values = result.interpolate(probe)
    headers = ["station", "Vs30 m/s", "PGA g", *(f"{f:g} Hz" for f in probe)]
    table = []
    shown = min(len(stations), SUMMARY_ROWS)
    for row in range(shown):
        cells = [stations.names[row], f"{result.vs30[row]:g}", f"{result.pga[row]:g}"]
        cells += [f"{value:.3f}" for value in values[row]]
        if result.pga_column is not None:
            cells.append(f"{result.pga_factors[row]:.3f}")
        table.append(cells)
    if result.pga_column is not None:
        headers.append("PGA")
    widths = [max(len(headers[k]), *(len(cells[k]) for cells in table)) for k in range(len(headers))]
    line = "  ".join(h.ljust(w) if k == 0 else h.rjust(w) for k, (h, w) in enumerate(zip(headers, widths)))
    print(line, file=err)
    for cells in table:
        print("  ".join(c.ljust(w) if k == 0 else c.rjust(w) for k, (c, w) in enumerate(zip(cells, widths))), file=err)
    if shown < len(stations):
        print(f"... and {len(stations) - shown} more", file=err)
    where = args.output if args.output is not None else "standard output"
    print(
        f"siteamp: wrote {len(stations)} stations x {result.frequencies.size} frequencies "
        f"({form.upper()}) to {where}",
        file=err,
    )
    if args.plot is not None:
        print(f"siteamp: plotted {plotted} stations to {args.plot}", file=err)


def run(argv: Sequence[str] | None = None, stdout: TextIO | None = None, stderr: TextIO | None = None) -> int:
    """The command with explicit streams; returns the exit status."""
    out = stdout if stdout is not None else sys.stdout
    err = stderr if stderr is not None else sys.stderr
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    try:
        return _run(args, out, err)
    except CommandError as error:
        print(f"siteamp: error: {error}", file=err)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("\nsiteamp: interrupted; nothing written", file=err)
        return 130


def _run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    import numpy as np

    from siteamp import _atomic, _output, _plot, _stations
    from siteamp._amplification import MODELS, _compute
    from siteamp._progress import Progress

    form = _output_format(args)
    _check_outputs(args, form)
    model = MODELS[args.model]
    if not model.available:
        raise CommandError(f"this build of siteamp cannot compute {args.model.upper()} (its _utils lacks it)")
    if args.plot is not None:
        try:
            _plot.require_matplotlib()
        except _plot.PlotUnavailable as error:
            raise CommandError(f"--plot: {error}") from None
    progress_allowed = not args.no_progress

    # Read every table before anything else happens.
    total_lines = 0
    for path in args.stations:
        try:
            with open(path, "rb") as stream:
                total_lines += sum(chunk.count(b"\n") for chunk in iter(lambda: stream.read(1 << 20), b""))
        except OSError:
            pass  # the reader reports it with the file's name
    try:
        with Progress.for_stream(err, "reading", total_lines, progress_allowed) as bar:
            stations = _stations.read_station_files(
                args.stations,
                station_column=args.station_column,
                vs30_column=args.vs30_column,
                pga_column=args.pga_column,
                lines_read=bar.advance,
            )
    except _stations.StationFileError as error:
        raise CommandError(str(error)) from None

    pga = np.empty(len(stations))
    for row, (value, (path, line)) in enumerate(zip(stations.pga, stations.sources)):
        if value is None:
            if args.pga is None:
                raise CommandError(
                    f"{path}, line {line}: station {stations.names[row]!r} has no PGA; "
                    "give --pga G (or a pga column)"
                )
            value = args.pga
        pga[row] = value
    plot_rows = _plot_rows(args, stations.names, err) if args.plot is not None else []

    with Progress.for_stream(err, "computing", len(stations), progress_allowed) as bar:
        chunks = max(args.workers, -(-len(stations) // PROGRESS_CHUNK)) if bar.enabled else None
        result = _compute(
            model, np.array(stations.vs30), args.vs30_sim, pga, args.workers, chunks,
            bar.advance if bar.enabled else None,
        )

    outputs = []
    if args.output is not None:
        if form == "npz":
            outputs.append((args.output, lambda stream: _output.write_npz(stream, stations.names, result)))
        else:
            def write_csv(stream: "BinaryIO") -> None:
                with Progress.for_stream(err, "writing", len(stations), progress_allowed) as bar:
                    _output.write_csv(stream, stations.names, result, bar.advance)

            outputs.append((args.output, write_csv))
    if args.plot is not None:
        outputs.append((args.plot, lambda stream: _plot.draw_png(stream, result, stations.names, plot_rows)))
    try:
        _atomic.write_all(outputs)
    except _atomic.OutputError as error:
        raise CommandError(f"cannot write {error.path}: {error.reason}") from None

    if args.output is None:
        import io

        buffer = io.BytesIO()
        _output.write_csv(buffer, stations.names, result)
        out.write(buffer.getvalue().decode("utf-8"))
        out.flush()
    if not args.quiet:
        _summary(err, args, stations, result, form, len(plot_rows))
    return EXIT_OK


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `siteamp` console script and of `python -m siteamp`."""
    return run(argv)
