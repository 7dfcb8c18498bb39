"""The `siteamp` command: site-amplification factors for station tables.

    siteamp STATIONS... --vs30-sim M/S [--model cb14|ba18] [--pga G]
            [--output FILE] [--format FORMAT] [--chunk-size N] [--workers N]
            [--plot FILE] [--plot-stations NAMES] [options]

Reads the station tables (``-`` is standard input; pipes and compressed
tables work too), computes the factors of every station and writes them in
the format of the output's extension: CSV (to standard output when no
--output is given), .csv.gz, .npy, .npz, .parquet, .nc or .zarr. A summary
goes to standard error.

Without --chunk-size every station is read and checked before any factor
is computed or written; with --chunk-size N the tables are streamed N
stations at a time, so memory stays bounded whatever the size of the input.
Both are one pipeline: reading the whole input is streaming it in one
chunk. Every output is written beside its target and put in place at the
end, all of them or none, so a failure, Ctrl-C, SIGTERM or SIGHUP leaves
every target as it was.
"""

import argparse
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, BinaryIO, TextIO

from siteamp.commands.arguments import count as _count
from siteamp.commands.arguments import non_negative as _non_negative
from siteamp.commands.arguments import add_common_options, add_range_check, add_vs30_sim
from siteamp.commands.common import (
    EXIT_FAILED, EXIT_OK, EXIT_USAGE, STOPS, CommandError, late_stop, run_reporting, same_file,
)

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

    from siteamp.factors.models import SiteAmplification
    from siteamp.io.atomic import Outputs
    from siteamp.io.formats import Format
    from siteamp.commands.pipeline import Totals, Writer
    from siteamp.io.station_stream import StationChunk

__all__ = ["run"]

# How many stations the summary lists, and how many curves a plot draws
# when no stations are named.
SUMMARY_ROWS = 12
PLOT_DEFAULT_STATIONS = 10

# The title of the group of options that are passed on to the model's
# function under their own names (siteamp.amplification(..., name=value)):
# adding such an option is adding it to this group.
MODEL_OPTIONS = "model options"


def _parser() -> argparse.ArgumentParser:
    from siteamp.core.version import VERSION as __version__
    from siteamp.io.formats import FORMATS

    parser = argparse.ArgumentParser(
        prog="siteamp",
        description=(
            "Site-amplification factors (CB14 response spectra or BA18 Fourier amplitudes) "
            "for the stations of station tables."
        ),
        epilog=(
            "Station tables: CSV with a header naming the station, vs30 and (optionally) pga "
            "columns, or whitespace-separated lines of station name and Vs30; '-' reads standard "
            "input, and gzip, bzip2 and xz tables are read as they are. Lines starting with '#' are "
            "skipped; other columns (lon, lat, ...) are carried into CSV and Parquet outputs. "
            "To amplify ground-motion records: siteamp amplify --help."
        ),
    )
    parser.add_argument("stations", nargs="+", metavar="STATIONS", help="station table(s) to read ('-': standard input)")
    parser.add_argument(
        "-m", "--model", type=str.lower, choices=("cb14", "ba18", "bssa14", "nga_east"), default="cb14",
        help="cb14: Campbell and Bozorgnia (2014) response spectra (default); "
        "ba18: Bayless and Abrahamson (2018) Fourier amplitudes (EAS); "
        "bssa14: Boore, Stewart, Seyhan and Atkinson (2014) response spectra; "
        "nga_east: NGA-East (Stewart et al. 2020, Hashash et al. 2020) response spectra; any case",
    )
    add_vs30_sim(parser)
    parser.add_argument(
        "--pga", type=_non_negative, metavar="G",
        help="PGA of the input motion in g for stations whose table gives none",
    )
    # Each option of this group reaches siteamp.amplification(..., dest=value) as it is.
    model_options = parser.add_argument_group(MODEL_OPTIONS, "passed on to the model's function")
    model_options.add_argument(
        "--convention", type=str.lower, choices=("module", "published"), default="module",
        help="BA18 only: 'module' (default) references the input PGA to 760 m/s and runs the kappa "
        "decay from 24 Hz; 'published' follows the published model (1000 m/s, from 23.988 Hz)",
    )
    model_options.add_argument(
        "--z1-sim", type=_non_negative, metavar="M",
        help="BSSA14 only: the simulation's z1 (depth to 1 km/s), m; the stations' z1 comes from a "
        "z1 (or 'Z1.0 (m)') column of the tables",
    )
    model_options.add_argument(
        "--z2p5-sim", type=_non_negative, metavar="KM",
        help="CB14 only: the simulation's z2.5 (depth to 2.5 km/s), km; the stations' from a z2p5 "
        "(or 'Z2.5 (km)') column",
    )
    model_options.add_argument(
        "--region", type=str.lower, choices=("california", "japan"),
        help="CB14's and BSSA14's basin-term region (default california)",
    )
    add_range_check(parser, "inputs outside the model's recommended ranges")
    extensions = ", ".join(extension for form in FORMATS.values() for extension in form.extensions)
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help=f"write the factors to FILE, in the format of its extension ({extensions}); "
        "default: CSV on standard output",
    )
    parser.add_argument(
        "--format", choices=tuple(FORMATS), help="output format, overriding the extension of --output",
    )
    parser.add_argument(
        "--chunk-size", type=_count, metavar="N",
        help="stream the tables N stations at a time into --output (CSV, .csv.gz, .npy or .parquet): "
        "memory stays bounded whatever the size of the input",
    )
    parser.add_argument(
        "--plot", metavar="FILE",
        help="draw amplification curves into FILE, in the format of its extension (png, pdf, svg, ...; "
        "needs matplotlib)",
    )
    parser.add_argument(
        "--plot-stations", metavar="NAMES", action="append",
        help=f"comma-separated stations to plot, in that order (default: the first {PLOT_DEFAULT_STATIONS}); "
        "may be repeated",
    )
    parser.add_argument(
        "--workers", type=_count, default=1, metavar="N",
        help="threads computing and writing at once (default 1)",
    )
    add_common_options(parser, "")
    parser.add_argument("--version", action="version", version=f"siteamp {__version__}")
    (group,) = (group for group in parser._action_groups if group.title == MODEL_OPTIONS)
    parser.set_defaults(model_options=tuple(action.dest for action in group._group_actions))
    # The records' subcommand has a parser of its own; the usage names it beside the factors' line.
    factors_usage = parser.format_usage().removeprefix("usage: ").rstrip()
    parser.usage = (f"{factors_usage}\n       siteamp amplify RECORDS... --stations TABLE --vs30-sim M/S "
                    "[options] (siteamp amplify --help)")
    return parser


def _to_stdout(args: argparse.Namespace) -> bool:
    return args.output is None or args.output == "-"


def _output_format(parser: argparse.ArgumentParser, args: argparse.Namespace) -> "Format":
    """The output's format, from --format or the extension (a usage error when neither tells)."""
    from siteamp.io.formats import FORMATS, UnknownFormat, format_of

    if args.format is not None:
        return FORMATS[args.format]
    if _to_stdout(args):
        return FORMATS["csv"]
    try:
        return format_of(args.output)
    except UnknownFormat as error:
        parser.error(f"argument -o/--output: {error}")


def _plot_format(parser: argparse.ArgumentParser, args: argparse.Namespace) -> str:
    """The plot's format, from its extension, once matplotlib is known to be there."""
    from siteamp.io import plot as _plot

    try:
        supported = _plot.supported_formats()
    except _plot.PlotUnavailable as error:
        raise CommandError(f"--plot: {error}") from None
    extension = os.path.splitext(args.plot)[1].lower().lstrip(".")
    if extension not in supported:
        parser.error(
            f"argument --plot: cannot tell the format of {args.plot!r} from its extension; "
            f"matplotlib writes {', '.join('.' + name for name in sorted(supported))}"
        )
    return extension


def _is_zarr_store(path: str) -> bool:
    return any(os.path.exists(os.path.join(path, marker)) for marker in ("zarr.json", ".zgroup", ".zarray"))


def _check_outputs(args: argparse.Namespace, form: "Format") -> None:
    if args.stations.count("-") > 1:
        raise CommandError("standard input ('-') can be read only once")
    if _to_stdout(args):
        if form.name != "csv":
            raise CommandError(f"--format {form.name} needs --output FILE")
        if args.chunk_size is not None:
            raise CommandError(
                "--chunk-size needs --output FILE (a streamed output is written beside it and put in place "
                "at the end)"
            )
    elif args.chunk_size is not None and not form.streams:
        from siteamp.io.formats import FORMATS

        streamed = ", ".join(name for name, each in FORMATS.items() if each.streams)
        raise CommandError(
            f"--chunk-size streams to {streamed}; {form.name} cannot be written a chunk at a time "
            "(leave out --chunk-size to write it from memory)"
        )
    targets = [path for path in (None if _to_stdout(args) else args.output, args.plot) if path is not None]
    if len(targets) == 2 and same_file(*targets):
        raise CommandError("--output and --plot name the same file")
    for target in targets:
        for source in args.stations:
            if source != "-" and same_file(target, source):
                raise CommandError(f"{target} is an input; refusing to overwrite it")
        directory = os.path.dirname(os.path.abspath(target))
        if not os.path.isdir(directory):
            raise CommandError(f"cannot write {target}: no such directory {directory}")
        if target == args.output and form.name == "zarr":
            if os.path.isdir(target) and not _is_zarr_store(target):
                raise CommandError(f"cannot write {target}: it is a folder, but not a Zarr store; refusing to replace it")
        elif os.path.isdir(target):
            raise CommandError(f"cannot write {target}: it is a directory")


def _plot_names(args: argparse.Namespace) -> list[str]:
    """The stations named by --plot-stations, in order and each once."""
    wanted: dict[str, None] = {}
    for group in args.plot_stations or ():
        for name in (part.strip() for part in group.split(",")):
            if name:
                wanted.setdefault(name)
    if args.plot_stations and not wanted:
        raise CommandError("--plot-stations names no station")
    return list(wanted)


class _TextAsBytes:
    """A text stream (standard output, or a test's) that takes the bytes of UTF-8 text, and counts them."""

    def __init__(self, stream: TextIO) -> None:
        self._text = stream
        self._bytes: BinaryIO | None = getattr(stream, "buffer", None)
        self.written = 0
        if self._bytes is not None:
            stream.flush()

    def write(self, data: bytes) -> int:
        if self._bytes is None:
            self.written += len(data)
            return self._text.write(data.decode("utf-8"))
        # A signal (one the command notes, to stop at the next part) that comes while a large
        # write waits on a pipe makes the write return short: the rest is written here.
        left = memoryview(data)
        while left:
            count = self._bytes.write(left)
            self.written += count
            left = left[count:]
        return len(data)

    def flush(self) -> None:
        (self._bytes or self._text).flush()


def _writer(form: "Format", args: argparse.Namespace, outputs: "Outputs", out: "_StandardOutput") -> "Writer":
    """The writer of the output's format, writing to a temporary beside the target (or to standard output)."""
    from siteamp.io import writers as _output

    if _to_stdout(args):
        return _output.CsvWriter(out.stream())  # type: ignore[arg-type]
    return form.writer(outputs, args.output, args.stations)  # type: ignore[no-any-return]


class _StandardOutput:
    """Standard output (or a test's stream), which may be closed, and how much of it was written."""

    def __init__(self, stream: TextIO | None) -> None:
        self._given = stream
        self._stream: _TextAsBytes | None = None

    def stream(self) -> _TextAsBytes:
        if self._given is None:  # the command was started with its standard output closed (>&-)
            raise CommandError("standard output is closed; give --output FILE, or open it")
        if self._stream is None:
            self._stream = _TextAsBytes(self._given)
        return self._stream

    def flush(self) -> None:
        if self._given is not None:
            self._given.flush()

    def stopped_message(self) -> str:
        """What a stop leaves behind: nothing, or the first bytes of the factors on standard output."""
        written = self._stream.written if self._stream is not None else 0
        if not written:
            return "nothing written"
        return (f"standard output was partly written ({written:,} bytes of the factors, cut short there); "
                "no file written")


class _Bars:
    """The progress bars of a run: reading then computing in one chunk, or one bar for a stream."""

    def __init__(self, err: TextIO, allowed: bool, input_size: int | None, streaming: bool) -> None:
        from siteamp.commands.progress import Progress

        self._err = err
        self._allowed = allowed
        self._input = Progress.for_stream(err, "streaming" if streaming else "reading", input_size, allowed,
                                          in_bytes=True)
        self._stations: Progress | None = None
        self._streaming = streaming

    def bytes_read(self, count: int) -> None:
        self._input.advance(count)

    def chunk_read(self, chunk: "StationChunk") -> None:
        if self._streaming:
            return
        from siteamp.commands.progress import Progress

        self._input.close()
        self._stations = Progress.for_stream(self._err, "computing", len(chunk), self._allowed)

    def stations_done(self, count: int) -> None:
        if self._stations is not None:
            self._stations.advance(count)

    def close(self) -> None:
        """The run is complete: every bar drawn is drawn full."""
        self._input.close()
        if self._stations is not None:
            self._stations.close()

    def stop(self) -> None:
        """The run stopped short: every bar drawn stays where the work was."""
        self._input.stop()
        if self._stations is not None:
            self._stations.stop()


def run(argv: Sequence[str] | None = None, stdout: TextIO | None = None, stderr: TextIO | None = None) -> int:
    """Run the command with explicit streams.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments (default: those of the process).
    stdout, stderr : text streams, optional
        Where the factors (without --output) and the messages go.

    Returns
    -------
    int
        The exit status: 0, 1 for a failure, 2 for a usage error, 128 plus
        the signal's number when a signal ended the run (130 for Ctrl-C).
    """
    out = _StandardOutput(stdout if stdout is not None else sys.stdout)
    err = _messages(stderr)
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        form = _output_format(parser, args)
        plot_format = _plot_format(parser, args) if args.plot is not None else None
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    except CommandError as error:
        print(f"siteamp: error: {error}", file=err)
        return EXIT_FAILED
    return run_reporting("siteamp", err, lambda: _run(args, form, plot_format, out, err), out.stopped_message)


def _messages(stderr: TextIO | None) -> TextIO:
    """Where messages go: `stderr`, else standard error, or nowhere when that is closed (2>&-)."""
    if stderr is not None:
        return stderr
    if sys.stderr is not None:
        return sys.stderr
    return open(os.devnull, "w", encoding="utf-8")


def _run(
    args: argparse.Namespace, form: "Format", plot_format: str | None, out: _StandardOutput, err: TextIO
) -> int:
    from siteamp.factors import models as _amplification
    from siteamp.commands import pipeline as _pipeline
    from siteamp.io import writers as _output
    from siteamp.io import plot as _plot
    from siteamp.io.atomic import OutputError, Outputs
    from siteamp.io.formats import FormatUnavailable
    from siteamp.io.station_stream import MissingPga, StationStream
    from siteamp.factors.ranges import RangeTally
    from siteamp.io.table_rows import StationFileError, display_name
    from siteamp.io.depth_columns import DepthColumn, DepthColumnError, find_depth_columns

    _check_outputs(args, form)
    if _to_stdout(args):
        out.stream()  # a closed standard output is known before anything is read
    if args.convention == "published" and args.model != "ba18":
        raise CommandError(f"--convention published applies to BA18 only; {args.model.upper()} has one convention")
    try:
        form.require()
    except FormatUnavailable as error:
        raise CommandError(f"--output: {error}") from None
    model = _amplification.MODELS[args.model]
    if not model.available:
        raise CommandError(f"this build of siteamp cannot compute {args.model.upper()} (its _utils lacks it)")
    model.frequencies()  # the module's first call sets it up, which a signal must not cut short
    wanted = _plot_names(args) if args.plot is not None else []
    options = {name: getattr(args, name) for name in args.model_options if getattr(args, name) is not None}
    for name in ("z1_sim", "z2p5_sim"):
        if name in options and name not in model.keywords:
            raise CommandError(f"--{name.replace('_', '-')} applies to "
                               f"{'BSSA14' if name == 'z1_sim' else 'CB14'} only, not {model.name.upper()}")
    if "region" in options and not model.regions:
        raise CommandError(f"--region applies to CB14 and BSSA14, not {model.name.upper()}")
    # Each part is a slice of the stations, whose indexes the API's range
    # warning would give from the part's start: the command checks the
    # stations as they are read instead, over the whole run.
    options["check"] = "off"
    ranges = RangeTally(model.name, args.range_check)
    try:
        ranges.add_single("vs30_sim", args.vs30_sim)
    except ValueError as error:
        raise CommandError(f"{error} (--check raise)") from None

    depth_columns: "list[DepthColumn] | None" = None

    def compute(vs30: "NDArray[np.float64]", pga: "NDArray[np.float64]", extras: "Sequence[tuple[str, ...]]",
                tables: "NDArray[np.int32]", lines: "NDArray[np.int64]") -> "SiteAmplification":
        nonlocal depth_columns
        if depth_columns is None:  # the extra columns are known once the first chunk is read
            try:
                depth_columns = find_depth_columns(reader.extra_columns, [d.name for d in model.depths])
            except ValueError as error:
                raise CommandError(str(error)) from None
        depths = {}
        for column in depth_columns:
            try:
                depths[column.keyword] = column.values(
                    extras, [f"{display_name(args.stations[table])} line {line}" for table, line in zip(tables, lines)])
            except DepthColumnError as error:
                raise CommandError(str(error)) from None
        for depth in model.depths:
            if depth.simulation in options and depth.name not in depths:
                raise CommandError(f"--{depth.simulation.replace('_', '-')} needs the stations' {depth.name}: "
                                   f"no {depth.name} column in the tables")
        try:
            return _amplification.amplification(model.name, vs30, args.vs30_sim, pga, **options, **depths)
        except ValueError as error:
            raise CommandError(str(error)) from None

    streaming = args.chunk_size is not None
    reader = StationStream(
        args.stations, station_column=args.station_column, vs30_column=args.vs30_column,
        pga_column=args.pga_column, default_pga=args.pga, bytes_read=lambda count: bars.bytes_read(count),
        reserved_columns=_output.own_columns(form.name, model),
    )
    bars = _Bars(err, not args.no_progress, reader.size(), streaming)

    def chunk_read(chunk: "StationChunk") -> None:
        bars.chunk_read(chunk)

        def where(k: int) -> str:
            return f"station {chunk.names[k]!r} ({display_name(args.stations[chunk.tables[k]])} line {chunk.lines[k]})"

        try:
            ranges.add("vs30", chunk.vs30, where, from_table=True)
            ranges.add("pga", chunk.pga, where, from_table=chunk.own_pga > 0 and args.pga != chunk.pga)
        except ValueError as error:
            raise CommandError(f"{error} (--check raise)") from None
        if not streaming:  # all of them: a station asked for but absent is known before anything is written
            _require_plotted(wanted, set(chunk.names) if wanted else set())

    with Outputs() as outputs:
        target = "standard output" if _to_stdout(args) else args.output
        try:
            try:
                writer = _writer(form, args, outputs, out)
                totals = _pipeline.run(
                    reader.chunks(args.chunk_size), model, compute, writer, lambda: reader.extra_columns,
                    workers=args.workers, keep_first=max(SUMMARY_ROWS, PLOT_DEFAULT_STATIONS),
                    wanted=frozenset(wanted), stations_done=bars.stations_done, chunk_read=chunk_read,
                    stops=STOPS,
                )
            except BaseException:
                bars.stop()
                raise
            bars.close()
        except MissingPga as error:
            raise CommandError(f"{error}; give --pga G (or a pga column)") from None
        except StationFileError as error:
            raise CommandError(str(error)) from None
        except OutputError as error:
            raise CommandError(str(error)) from None
        except BrokenPipeError:
            raise
        except OSError as error:
            raise CommandError(f"cannot write {target}: {error.strerror or error}") from None

        STOPS.check()
        plotted = 0
        if args.plot is not None:
            names, curves = _plotted(args, wanted, totals, err)
            plotted = len(names)
            try:
                outputs.write(args.plot, lambda stream: _plot.draw(stream, curves, names, plot_format or "png"))
            except OutputError as error:
                raise CommandError(str(error)) from None
        if _to_stdout(args):
            out.flush()
        STOPS.check()  # the last moment a stop leaves nothing behind
        try:
            outputs.commit()
        except OutputError as error:
            raise CommandError(str(error)) from None

    for message in ranges.messages():
        print(f"siteamp: warning: {message}; the factors are extrapolated there", file=err)
    if not args.quiet:
        for note in reader.notes:
            print(f"siteamp: note: {note}", file=err)
        _summary(err, args, form, totals, plotted)
    return late_stop("siteamp", STOPS, err)


def _require_plotted(wanted: Sequence[str], found: "set[str] | Sequence[str]") -> None:
    for name in wanted:
        if name not in found:
            raise CommandError(f"--plot-stations: no station {name!r} in the input")


def _plotted(
    args: argparse.Namespace, wanted: Sequence[str], totals: "Totals", err: TextIO
) -> "tuple[list[str], SiteAmplification]":
    """The names and curves to plot: those asked for, in the order asked, or the first stations."""
    if not wanted:
        if totals.stations > PLOT_DEFAULT_STATIONS and not args.quiet:
            print(
                f"siteamp: plotting the first {PLOT_DEFAULT_STATIONS} of {totals.stations} stations "
                "(choose others with --plot-stations)",
                file=err,
            )
        names = totals.head.names[:PLOT_DEFAULT_STATIONS]
        return names, totals.head.result(range(len(names)))
    position = {name: row for row, name in enumerate(totals.named.names)}
    _require_plotted(wanted, position)
    return list(wanted), totals.named.result([position[name] for name in wanted])


def _summary(err: TextIO, args: argparse.Namespace, form: "Format", totals: "Totals", plotted: int) -> None:
    """The summary: what was read, the first stations' factors at round frequencies, what was written."""
    from siteamp.io.table_rows import display_name

    count, own_pga = totals.stations, totals.own_pga
    result = totals.head.result()
    names = totals.head.names
    files = ", ".join(map(display_name, args.stations))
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
    where = "standard output" if _to_stdout(args) else args.output
    streamed = f", streamed in {totals.chunks} chunks of up to {args.chunk_size}" if args.chunk_size else ""
    print(
        f"siteamp: wrote {count} stations x {result.frequencies.size} frequencies "
        f"({form.name.upper()}) to {where}{streamed}",
        file=err,
    )
    if args.plot is not None:
        print(f"siteamp: plotted {plotted} stations to {args.plot}", file=err)


