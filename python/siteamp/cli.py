"""The `siteamp` command: site-amplification factors for a station table.

    siteamp STATIONS... --vs30-sim M/S [--model cb14|ba18] [--pga G]
            [--output FILE.csv|FILE.npy|FILE.npz] [--chunk-size N]
            [--plot FILE.png] [options]

Reads the station tables, computes the factors of every station and writes
them as CSV (to standard output when no --output is given), .npy or .npz.
Every input is read and checked, and every output prepared, before anything
is written; each output file appears whole (it is written beside its target
and then renamed) or not at all. A summary goes to standard error.

With --chunk-size N the tables are streamed instead: N stations are read,
computed and appended to the output (CSV or .npy) at a time, so memory stays
bounded whatever the size of the input. The output is still written beside
its target and renamed only once the last station is in, and removed on any
failure, so it too appears whole or not at all.
"""

import argparse
import dataclasses
import math
import os
import sys
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, BinaryIO, TextIO

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

    from siteamp._amplification import Model, SiteAmplification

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
            "with '#' are skipped. To amplify ground-motion records: siteamp amplify --help."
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
        help="write the factors to FILE: .npy for the factors as one NumPy array, .npz for NumPy arrays "
        "of factors, stations and inputs, anything else for CSV (default: CSV on standard output)",
    )
    parser.add_argument(
        "--format", choices=("csv", "npy", "npz"),
        help="output format, overriding the name of --output (.npy holds the factors alone, "
        "one row per station in input order)",
    )
    parser.add_argument(
        "--chunk-size", type=_workers, metavar="N",
        help="stream the tables N stations at a time, appending each chunk's factors to --output "
        "(CSV or .npy): memory stays bounded whatever the size of the input",
    )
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
    if args.output is not None:
        for form in ("npz", "npy"):
            if args.output.lower().endswith(f".{form}"):
                return form
    return "csv"


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _check_outputs(args: argparse.Namespace, form: str) -> None:
    if form in ("npz", "npy") and args.output is None:
        raise CommandError(f"--format {form} needs --output FILE")
    if args.chunk_size is not None:
        if args.output is None:
            raise CommandError(
                "--chunk-size needs --output FILE (a streamed output is written beside it and renamed at the end)"
            )
        if form == "npz":
            raise CommandError("--chunk-size streams to CSV or .npy; a .npz file cannot be written a chunk at a time")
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


def _head(result: "SiteAmplification", rows: int) -> "SiteAmplification":
    """The first `rows` sites of `result`, copied (so the rest can be freed)."""
    return _pick(result, slice(0, rows))


def _summary(
    err: TextIO,
    args: argparse.Namespace,
    count: int,
    own_pga: int,
    names: Sequence[str],
    result: "SiteAmplification",
    form: str,
    plotted: int,
    chunks: int | None = None,
) -> None:
    """The summary: `count` stations, `own_pga` of which gave their own PGA;
    the table lists the first rows, whose names and factors are `names` and `result`."""
    files = ", ".join(args.stations)
    pga_text = f"PGA {args.pga:g} g" if args.pga is not None else "PGA"
    if own_pga:
        pga_text = (
            f"{pga_text} ({own_pga} of {count} stations give their own)"
            if args.pga is not None and own_pga < count
            else "PGA from the table"
        )
    print(f"siteamp: {count} stations from {files}", file=err)
    print(
        f"siteamp: {result.model.name.upper()}, {result.model.title}: amplification of "
        f"{result.model.quantity}; simulation Vs30 {args.vs30_sim:g} m/s, {pga_text}",
        file=err,
    )
    probe = [0.1, 1.0, 10.0] if result.pga_column is not None else [0.1, 1.0, 10.0, 100.0]
    values = result.interpolate(probe)
    headers = ["station", "Vs30 m/s", "PGA g", *(f"{f:g} Hz" for f in probe)]
    table = []
    shown = min(count, SUMMARY_ROWS, len(result))
    for row in range(shown):
        cells = [names[row], f"{result.vs30[row]:g}", f"{result.pga[row]:g}"]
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
    if shown < count:
        print(f"... and {count - shown} more", file=err)
    where = args.output if args.output is not None else "standard output"
    streamed = f", streamed in {chunks} chunks of up to {args.chunk_size}" if chunks is not None else ""
    print(
        f"siteamp: wrote {count} stations x {result.frequencies.size} frequencies "
        f"({form.upper()}) to {where}{streamed}",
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
    if args.chunk_size is not None:
        return _run_streamed(args, err, form, model)

    # Read every table before anything else happens.
    total_lines = _count_lines(args.stations)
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
        elif form == "npy":
            outputs.append((args.output, lambda stream: _output.write_npy(stream, result.factors)))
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
        own_pga = sum(value is not None for value in stations.pga)
        head = _head(result, SUMMARY_ROWS)
        _summary(err, args, len(stations), own_pga, stations.names, head, form, len(plot_rows))
    return EXIT_OK


def _pick(result: "SiteAmplification", rows: Sequence[int] | slice) -> "SiteAmplification":
    """Rows `rows` of `result`, copied (so that the rest can be freed)."""
    import numpy as np

    picked = np.arange(len(result))[rows] if isinstance(rows, slice) else np.asarray(rows, dtype=np.intp)
    return dataclasses.replace(
        result,
        factors=result.factors[picked], vs30=result.vs30[picked],
        vs30_sim=result.vs30_sim[picked], pga=result.pga[picked],
    )


class _KeptRows:
    """A few stations' factors kept from a stream, for the summary and the plot."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self._parts: list["SiteAmplification"] = []

    def __len__(self) -> int:
        return len(self.names)

    def add(self, names: Sequence[str], result: "SiteAmplification") -> None:
        if names:
            self.names += names
            self._parts.append(result)

    def result(self, order: Sequence[int] | None = None) -> "SiteAmplification":
        """The kept rows as one result, in the order kept (or rows `order` of it)."""
        import numpy as np

        stacked = {
            name: np.concatenate([getattr(part, name) for part in self._parts])
            for name in ("factors", "vs30", "vs30_sim", "pga")
        }
        if order is not None:
            stacked = {name: array[list(order)] for name, array in stacked.items()}
        for array in stacked.values():
            array.flags.writeable = False
        return dataclasses.replace(
            self._parts[0], factors=stacked["factors"], vs30=stacked["vs30"],
            vs30_sim=stacked["vs30_sim"], pga=stacked["pga"],
        )


@dataclasses.dataclass
class _Part:
    """What one part of a chunk of stations leaves once computed: its output
    (the factors for .npy, or the CSV text) and the rows kept from it."""

    output: "NDArray[np.float64] | Iterable[bytes]"
    head: tuple[list[str], "SiteAmplification"]
    named: tuple[list[str], "SiteAmplification"]


def _stream_part(
    model: "Model",
    form: str,
    names: list[str],
    vs30: "NDArray[np.float64]",
    vs30_sim: float,
    pga: "NDArray[np.float64]",
    head_rows: int,
    wanted: frozenset[str],
    threaded: bool,
) -> _Part:
    """Compute a part of a chunk and make its output. On a worker thread
    (`threaded`) the CSV text is made there; otherwise as it is written."""
    from siteamp import _amplification, _output

    result = _amplification._compute(model, vs30, vs30_sim, pga)
    head = (names[:head_rows], _pick(result, slice(0, head_rows)))
    found = [row for row, name in enumerate(names) if name in wanted] if wanted else []
    named = ([names[row] for row in found], _pick(result, found))
    output: "NDArray[np.float64] | Iterable[bytes]" = result.factors
    if form != "npy":
        output = _output.csv_blocks(names, result)
        if threaded:
            output = list(output)
    return _Part(output, head, named)


def _plot_names(args: argparse.Namespace) -> list[str]:
    """The stations named by --plot-stations, in order and each once."""
    wanted: dict[str, None] = {}
    for group in args.plot_stations:
        for name in (part.strip() for part in group.split(",")):
            if name:
                wanted.setdefault(name)
    if not wanted:
        raise CommandError("--plot-stations names no station")
    return list(wanted)


def _count_lines(paths: Sequence[str]) -> int:
    total = 0
    for path in paths:
        try:
            with open(path, "rb") as stream:
                total += sum(chunk.count(b"\n") for chunk in iter(lambda: stream.read(1 << 20), b""))
        except OSError:
            pass  # the reader reports it with the file's name
    return total


def _run_streamed(args: argparse.Namespace, err: TextIO, form: str, model: "Model") -> int:
    """The command with --chunk-size: read, compute and write a chunk of stations at a time.

    One chunk's stations and factors are held at once, plus 8 bytes a station
    to check that names are unique, and the few rows kept for the summary and
    the plot. With N > 1 workers, each chunk is cut into N parts computed
    (and for CSV made into text) by N threads at once and written in order,
    and the next chunk is read meanwhile on a thread of its own, which holds
    up to two more chunks of stations (not of factors).
    """
    from collections import deque
    from concurrent.futures import Future, ThreadPoolExecutor

    from siteamp import _atomic, _output, _plot, _stations
    from siteamp._amplification import _chunk_bounds
    from siteamp._pipeline import ahead
    from siteamp._progress import Progress

    wanted = _plot_names(args) if args.plot is not None and args.plot_stations else None
    wanted_set = frozenset(wanted or ())
    drawing = not args.no_progress and Progress.is_terminal(err)
    total_lines = _count_lines(args.stations) if drawing else 0
    count = own_pga = chunks = 0
    head = _KeptRows()  # the first stations: the summary's table, and the default plot
    named = _KeptRows()  # the stations --plot-stations names, in the order found
    pool = ThreadPoolExecutor(args.workers, thread_name_prefix="siteamp") if args.workers > 1 else None

    with _atomic.Outputs() as outputs:
        target = outputs.open(args.output)
        try:
            with Progress.for_stream(err, "streaming", total_lines, drawing) as bar:
                reader = _stations.StationStream(
                    args.stations,
                    station_column=args.station_column,
                    vs30_column=args.vs30_column,
                    pga_column=args.pga_column,
                    default_pga=args.pga,
                    lines_read=bar.advance if bar.enabled else None,
                )
                rows: _output.CsvRows | _output.NpyRows
                if form == "npy":
                    rows = _output.NpyRows(target, model.frequencies().size)
                else:
                    rows = _output.CsvRows(target, _output.frequency_labels(model))
                chunks_read = reader.chunks(args.chunk_size)
                if pool is not None:
                    chunks_read = ahead(chunks_read)  # the next chunk is read while this one is computed
                for chunk in chunks_read:
                    parts: deque[Future[_Part] | tuple[object, ...]] = deque()
                    for start, stop in _chunk_bounds(len(chunk), args.workers):
                        names = chunk.names if stop - start == len(chunk) else chunk.names[start:stop]
                        work = (
                            model, form, names, chunk.vs30[start:stop], args.vs30_sim, chunk.pga[start:stop],
                            max(0, SUMMARY_ROWS - count - start), wanted_set, pool is not None,
                        )
                        parts.append(pool.submit(_stream_part, *work) if pool is not None else work)
                    del work, names  # nothing of this chunk outlives its parts
                    while parts:
                        task = parts.popleft()  # each part is let go once written
                        part = task.result() if isinstance(task, Future) else _stream_part(*task)  # type: ignore[arg-type]
                        if isinstance(rows, _output.NpyRows):
                            rows.write(part.output)  # type: ignore[arg-type]
                        else:
                            rows.write_text(part.output)
                        head.add(*part.head)
                        named.add(*part.named)
                        del part, task
                    count += len(chunk)
                    own_pga += chunk.own_pga
                    chunks += 1
                    del chunk
                rows.close()
        except _stations.MissingPga as error:
            raise CommandError(f"{error}; give --pga G (or a pga column)") from None
        except _stations.StationFileError as error:
            raise CommandError(str(error)) from None
        except OSError as error:
            if isinstance(error, _atomic.OutputError):
                raise
            raise CommandError(f"cannot write {args.output}: {error.strerror or error}") from None
        finally:
            if pool is not None:
                pool.shutdown(cancel_futures=True)

        plotted = 0
        if args.plot is not None:
            if wanted is None:
                if count > PLOT_DEFAULT_STATIONS and not args.quiet:
                    print(
                        f"siteamp: plotting the first {PLOT_DEFAULT_STATIONS} of {count} stations "
                        "(choose others with --plot-stations)",
                        file=err,
                    )
                plot_names = head.names[:PLOT_DEFAULT_STATIONS]
                curves = head.result(range(len(plot_names)))
            else:
                position = {name: row for row, name in enumerate(named.names)}
                for name in wanted:
                    if name not in position:
                        raise CommandError(f"--plot-stations: no station {name!r} in the input")
                plot_names = wanted
                curves = named.result([position[name] for name in wanted])
            plotted = len(plot_names)
            try:
                outputs.write(args.plot, lambda stream: _plot.draw_png(stream, curves, plot_names, range(plotted)))
            except _atomic.OutputError as error:
                raise CommandError(f"cannot write {error.path}: {error.reason}") from None
        try:
            outputs.commit()
        except _atomic.OutputError as error:
            raise CommandError(f"cannot write {error.path}: {error.reason}") from None

    if not args.quiet:
        _summary(err, args, count, own_pga, head.names, head.result(), form, plotted, chunks)
    return EXIT_OK


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `siteamp` console script and of `python -m siteamp`."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments[:1] == ["amplify"]:  # records rather than factors: a command of its own
        from siteamp import _amplify_command

        return _amplify_command.main(arguments[1:])
    return run(arguments)
