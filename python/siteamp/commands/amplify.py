"""The `siteamp amplify` command: ground-motion records carried over to their stations' Vs30.

    siteamp amplify RECORDS... --stations TABLE --vs30-sim M/S [--model ba18|cb14|bssa14]
                    [--output FILE | --output-dir DIR] [--dt S] [--units g|m/s2|cm/s2]
                    [--pga G] [--chunk-size N] [--workers N] [--plot FILE] [--check-plot FILE]
                    [--check warn|raise|off] [options]

Reads the record files (.npz, .npy, text, SAC, PEER .AT2; miniSEED with
pymseed; K-NET, KiK-net, COSMOS V2 and ESM, read only), takes each record's
Vs30 from the station table, amplifies the records as `siteamp.amplify` does,
and writes each file's amplified records in its own format (the read-only
formats' as miniSEED, or as --format names). The traces of the field's
formats are grouped by station across the files: all components of a station
get the factors of one PGA, its horizontals' (a vertical never sets it).
Every output is written beside its target and renamed onto it only once
every file is done: on any error nothing is written.

The records' work is `records/`'s: `opened_files` opens and checks the files,
`record_files.amplify_files` runs them (with this command's progress bar and
signal handling as its callbacks) and draws the chosen stations; this module
parses the options, turns the refusals into its errors and reports.
"""

import argparse
import contextlib
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, TextIO

from siteamp.commands.arguments import count as _count
from siteamp.commands.arguments import non_negative as _non_negative
from siteamp.commands.arguments import positive as _positive
from siteamp.commands.arguments import add_common_options, add_range_check, add_vs30_sim
from siteamp.commands.common import EXIT_OK, EXIT_USAGE, CommandError, StopSignals, late_stop, run_reporting, same_file

if TYPE_CHECKING:
    from siteamp.records.files import RecordFile
    from siteamp.records.record_files import Assumed, FilesDone
    from siteamp.records.traces import TraceFile

__all__ = ["main", "run"]

PLOT_DEFAULT_STATIONS = 3


def _check_rule(value: str) -> str:
    rule = value.lower()
    if rule not in ("warn", "raise", "off"):
        raise argparse.ArgumentTypeError(
            f"{value!r} is not warn, raise or off (the drawing of CB14's response-spectral check is --check-plot FILE)"
        )
    return rule


def _parser() -> argparse.ArgumentParser:
    from siteamp.records.formats import TRACES_WRITTEN_AS

    parser = argparse.ArgumentParser(
        prog="siteamp amplify",
        description=(
            "Carry ground-motion records computed for the simulation's site condition over to their "
            "stations' own Vs30: each record's Fourier spectrum times the model's factors."
        ),
        epilog=(
            "Record files: .npz with arrays acc (stations first, time last), dt and stations; .npy with "
            "one station's records (the file's name is the station; give --dt); text with a header line "
            "'# dt = 0.01' (and optionally '# station = NAME', '# units = g') and one sample per line; "
            ".sac, .at2 (PEER NGA) and .mseed (miniSEED 2 or 3, with pymseed: pip install 'siteamp[seismic]'), "
            "one trace per channel, the components of a station amplified with the factors of one PGA, its "
            "horizontals'. K-NET and KiK-net ASCII (.NS, .EW, .UD, .NS1 ... .UD2), COSMOS V2 (.V2) and ESM ASCII "
            "(.ASC) files, known by their content too, are read only. Each output is in its input's format, the "
            "read-only formats' in miniSEED or the one --format names."
        ),
    )
    parser.add_argument("records", nargs="+", metavar="RECORDS", help="record files to amplify")
    # One table a use (-s a.csv -s b.csv): a list of tables would swallow the record files after it.
    parser.add_argument(
        "-s", "--stations", action="append", required=True, metavar="TABLE",
        help="station table giving each station's Vs30 (and optionally its PGA), as siteamp reads them; "
        "repeat the option for more tables",
    )
    add_vs30_sim(parser)
    parser.add_argument(
        "-m", "--model", type=str.lower, choices=("ba18", "cb14", "bssa14", "nga_east"), default="ba18",
        help="ba18: Bayless and Abrahamson (2018) Fourier amplitudes (default); cb14: Campbell and "
        "Bozorgnia (2014) response spectra, matched on the records' response spectra (--no-match: applied "
        "to Fourier spectra as the usual approximation); bssa14 (without its basin term) and nga_east: the "
        "other response-spectral models, alike",
    )
    parser.add_argument(
        "--low", choices=("taper", "hold"), default="taper",
        help="below the models' 0.1 Hz: taper the factor to 1 at 0 Hz over two octaves, keeping static offsets "
        "(default), or hold the band's lowest factor",
    )
    parser.add_argument(
        "--phase", choices=("minimum", "zero"), default="minimum",
        help="the filter's phase: minimum (causal, default) or zero",
    )
    matching = parser.add_mutually_exclusive_group()
    matching.add_argument(
        "--match", dest="match", action="store_const", const=True, default=None,
        help="the response-spectral models' default (cb14, bssa14, nga_east): iterate the filter, then add "
        "wavelets where the oscillators peak, until the records' response-spectral ratio is the model's factors "
        "(a station of two components is matched as a pair); with --match, records that cannot be matched "
        "(dt too coarse, too short) are refused, where by default they get the plain filter with a warning",
    )
    matching.add_argument(
        "--no-match", dest="match", action="store_const", const=False,
        help="apply a response-spectral model's factors to the Fourier spectra as they are: the usual "
        "approximation (11-18%% off the factors in the median of the benchmark's records), and the fast path: "
        "matching costs about 28x as much for cb14, 11x for nga_east, 1,000x for bssa14 (docs/performance.md)",
    )
    parser.add_argument(
        "--fft", choices=("numpy", "scipy", "ducc0"), default="numpy",
        help="the FFT library: numpy (default), scipy or ducc0 (the fastest; pip install 'siteamp[fft]'); "
        "they differ by rounding only, and the outputs record which was used",
    )
    parser.add_argument("-o", "--output", metavar="FILE", help="the output, for one record file")
    parser.add_argument("-d", "--output-dir", metavar="DIR", help="write each output as DIR/NAME, NAME the input's")
    parser.add_argument(
        "--format", choices=TRACES_WRITTEN_AS, metavar="FORMAT",
        help="the format of the amplified records of K-NET, KiK-net, COSMOS and ESM files, which have no writer "
        f"of their own: {', '.join(TRACES_WRITTEN_AS)} (default mseed; sac, at2 and text hold one trace a file, "
        "npz and npy traces of one length); the other formats are written in their own",
    )
    parser.add_argument("--dt", type=_positive, metavar="S", help="sample interval of .npy records, s")
    parser.add_argument(
        "--units", choices=("g", "m/s2", "cm/s2"),
        help="units of the records (default: what each file states, else g); the PGA is taken in them",
    )
    parser.add_argument(
        "--pga", type=_non_negative, metavar="G",
        help="PGA in g for stations whose table gives none (default: the station's, from its horizontals)",
    )
    parser.add_argument(
        "--record-pga", action="store_true",
        help="each record's own peak sets its factors (default: one PGA a station, the RotD50 of its two "
        "horizontals or the peak of its one, so that all its components get the same factors)",
    )
    parser.add_argument(
        "--components", metavar="CODES",
        help="comma-separated components along the axis before time of .npz and .npy records, e.g. E,N,Z: "
        "codes ending in Z, U, V, UP, UD, U-D, UD1, UD2, DWN, DOWN or VER are vertical and never set the PGA (needed for three or "
        "more components a station; SAC and miniSEED traces name their own)",
    )
    parser.add_argument(
        "--vertical", choices=("amplify", "keep"), default="amplify",
        help="amplify verticals with their station's factors (default), or keep them unchanged",
    )
    parser.add_argument(
        "--convention", type=str.lower, choices=("module", "published"), default="module",
        help="BA18 only: 'module' (default) or 'published' (input PGA referenced to 1000 m/s, kappa decay "
        "from 23.988 Hz), as for the factors",
    )
    # --check means what it means to `siteamp`; --range-check, its name here before, still works.
    add_range_check(
        parser, "Vs30, --vs30-sim and the PGA outside the model's recommended ranges, and records whose peak is "
        "above 5 g (a unit mix-up)", "--range-check", type=_check_rule,
    )
    parser.add_argument(
        "--chunk-size", type=_count, default=64, metavar="N", help="stations read and amplified at a time (default 64)"
    )
    parser.add_argument("--workers", type=_count, default=1, metavar="N", help="threads amplifying at once (default 1)")
    parser.add_argument(
        "--plot", metavar="FILE",
        help="draw input and output records and their Fourier amplitude spectra with the factors, in the format "
        "of FILE's extension (png, pdf, svg, ...; needs matplotlib)",
    )
    parser.add_argument(
        "--plot-stations", metavar="NAMES", action="append",
        help=f"comma-separated stations to plot and check (default: the first {PLOT_DEFAULT_STATIONS}); "
        "may be repeated",
    )
    parser.add_argument(
        "--check-plot", dest="check_plot", metavar="FILE",
        help="with --model cb14: draw the 5%%-damped response spectra of the plotted stations' first records, "
        "input and output, and their ratio beside CB14's factors, in the format of FILE's extension, and print "
        "the numbers",
    )
    add_common_options(parser, ": neither what was done nor what was assumed (units, PGAs, verticals), nor "
                       "matching's notes on what it left out; warnings are still printed")
    return parser


def run(
    argv: Sequence[str] | None = None,
    stdout: TextIO | None = None,
    stderr: TextIO | None = None,
    stops: "StopSignals | None" = None,
) -> int:
    """The command with explicit streams; returns the exit status.

    `stops`, the `siteamp` command's signal handling (installed by its
    `main`), is checked between blocks of stations: a signal noted there ends
    the run as Ctrl-C does, with every temporary output removed.
    """
    err = stderr if stderr is not None else sys.stderr
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    return run_reporting("siteamp amplify", err, lambda: _run(args, err, stops))


def _targets(args: argparse.Namespace) -> list[str]:
    """The output of each record file, checked: none is an input, none is written twice."""
    if args.output is not None and args.output_dir is not None:
        raise CommandError("give --output FILE or --output-dir DIR, not both")
    if args.output is None and args.output_dir is None:
        raise CommandError("give --output FILE (one record file) or --output-dir DIR")
    if args.output is not None:
        if len(args.records) != 1:
            raise CommandError(f"--output names one file, but {len(args.records)} record files are given; use --output-dir")
        targets = [args.output]
    else:
        if os.path.exists(args.output_dir) and not os.path.isdir(args.output_dir):
            raise CommandError(f"--output-dir {args.output_dir}: not a directory")
        from siteamp.records import files as _records

        targets = []
        for path in args.records:
            kind = _records.record_kind(path)
            targets.append(os.path.join(args.output_dir,
                                        _records.output_name(path, kind, _records.written_format(kind, args.format))))
    seen: dict[str, str] = {}
    inputs = [*args.records, *args.stations]
    for source, target in zip(args.records, targets):
        key = os.path.abspath(target)
        if key in seen:
            raise CommandError(f"{seen[key]} and {source} would both be written to {target}")
        seen[key] = source
        for given in inputs:
            if same_file(target, given):
                raise CommandError(f"{target} is an input; refusing to overwrite it")
        directory = os.path.dirname(key)
        if args.output is not None and not os.path.isdir(directory):  # an --output-dir is made if missing
            raise CommandError(f"cannot write {target}: no such directory {directory}")
        if os.path.isdir(target):
            raise CommandError(f"cannot write {target}: it is a directory")
    drawn = [(option, path) for option, path in (("--plot", args.plot), ("--check-plot", args.check_plot)) if path is not None]
    for option, path in drawn:
        for given in [*inputs, *targets]:
            if same_file(path, given):
                raise CommandError(f"{option} {path} is also an input or an output")
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder) and not _within_output_dir(folder, args.output_dir):
            raise CommandError(f"cannot write {path}: no such directory {folder}")
    if len(drawn) == 2 and same_file(args.plot, args.check_plot):
        raise CommandError("--plot and --check-plot name the same file")
    return targets


def _within_output_dir(folder: str, output_dir: str | None) -> bool:
    """Whether `folder` is --output-dir or within it: made, where missing, with it."""
    if output_dir is None:
        return False
    top = os.path.abspath(output_dir)
    return folder == top or folder.startswith(top.rstrip(os.sep) + os.sep)


def _run(args: argparse.Namespace, err: TextIO, stops: "StopSignals | None") -> int:
    from siteamp.commands.progress import Progress
    from siteamp.io import atomic as _atomic
    from siteamp.io import stations as _stations
    from siteamp.records import files as _records
    from siteamp.records import opened_files
    from siteamp.records.record_files import (Assumed, FileOptions, RecordChecks, amplify_files, draw_files, noting,
                                             record_count)
    from siteamp.records.station_level import classify_components
    from siteamp.records.transforms import Transforms

    targets = _targets(args)
    if args.check_plot is not None and args.model == "ba18":
        raise CommandError("--check-plot compares response spectra with a response-spectral model's factors; "
                           "it needs --model cb14, bssa14 or nga_east")
    if args.match and args.model == "ba18":
        raise CommandError("--match matches a response-spectral model's factors; it needs --model cb14, bssa14 "
                           "or nga_east")
    try:
        Transforms(args.fft)
    except ImportError as error:
        raise CommandError(f"--fft {args.fft}: {str(error).replace(f'fft={args.fft!r}', 'it')}") from None
    formats: dict[str, str] = {}
    if args.plot is not None or args.check_plot is not None:
        from siteamp.io import plot as _plot

        try:
            supported = _plot.supported_formats()
        except _plot.PlotUnavailable as error:
            raise CommandError(f"{'--plot' if args.plot is not None else '--check-plot'}: {error}") from None
        formats = {option: _drawing_format(option, path, supported)
                   for option, path in (("--plot", args.plot), ("--check-plot", args.check_plot)) if path is not None}

    try:
        # A table on a pipe may never come: a signal ends the wait at once.
        with stops.interruptible() if stops is not None else contextlib.nullcontext():
            table = _stations.read_station_files(
                args.stations, station_column=args.station_column, vs30_column=args.vs30_column,
                pga_column=args.pga_column,
            )
    except _stations.StationFileError as error:
        raise CommandError(str(error)) from None
    site = {name: (vs30, pga) for name, vs30, pga in zip(table.names, table.vs30, table.pga)}

    # Open and check every file before anything is amplified or written.
    try:
        files = opened_files.open_checked(
            args.records, site, dt=args.dt, units=args.units, tables=", ".join(args.stations),
            waiting=stops.interruptible if stops is not None else None,  # a file on a pipe, say
        )
        if args.format is not None and not any(_records.written_format(f.format) != f.format for f in files):
            raise CommandError("--format is for the records of K-NET, KiK-net, COSMOS and ESM files, and none is "
                               "given; the others are written in their own format")
        opened_files.check_outputs(files, targets, args.format)
        if args.dt is not None and not any(f.format == "npy" for f in files):
            raise CommandError("--dt is for .npy record files, and none is given")
        bands = opened_files.band_questions(files, args.model, args.range_check, args.dt is not None)
    except ValueError as error:  # a file's (RecordFileError, naming it) or the band's under --check raise
        raise CommandError(str(error)) from None
    if args.convention == "published" and args.model != "ba18":
        raise CommandError("--convention published applies to BA18 only; CB14 has one convention")
    components = None
    if args.components is not None:
        components = [code.strip() for code in args.components.split(",") if code.strip()]
        try:
            classify_components(components, len(components))
        except ValueError as error:
            raise CommandError(f"--components: {error}") from None
    try:
        checks = RecordChecks.of_run(args.model, args.range_check, args.vs30_sim)
    except ValueError as error:
        raise CommandError(str(error)) from None

    wanted = _plot_stations(args, files)
    total = record_count(files)
    progress_allowed = not args.no_progress
    assumed = Assumed()
    options = FileOptions(
        args.vs30_sim, model=args.model, units=args.units, pga=args.pga, record_pga=args.record_pga,
        vertical=args.vertical, convention=args.convention, workers=args.workers, low=args.low, phase=args.phase,
        match=args.match, fft=args.fft, components=components, chunk_size=args.chunk_size, written=args.format,
    )

    with _atomic.Outputs() as outputs, Progress.for_stream(err, "amplifying", total, progress_allowed) as bar:
        if args.output_dir is not None:
            try:
                outputs.make_folder(args.output_dir)
            except _atomic.OutputError as error:
                raise CommandError(f"--output-dir {args.output_dir}: {error.reason}") from None
        for option, path in (("--plot", args.plot), ("--check-plot", args.check_plot)):
            if path is not None and args.output_dir is not None:  # a folder within it is made as it is
                try:
                    outputs.make_folder(os.path.dirname(os.path.abspath(path)))
                except _atomic.OutputError as error:
                    raise CommandError(f"{option} {path}: {error.reason}") from None
        try:
            done = amplify_files(files, targets, site, options, outputs, checks=checks, assumed=assumed,
                                 wanted=wanted, progress=bar.advance, stop=stops.check if stops is not None else None)
        except _atomic.OutputError as error:
            raise CommandError(f"cannot write {error.path}: {error.reason}") from None
        except ValueError as error:  # a file's (RecordFileError, naming it) or amplify's refusal
            raise CommandError(str(error)) from None
        plotted = done.plotted
        missing_plots = [name for name in wanted if name not in plotted]
        if missing_plots:
            raise CommandError(f"--plot-stations: no station {missing_plots[0]!r} in the record files")
        drawn = {option: (path, formats[option]) for option, path in (("--plot", args.plot),
                                                                      ("--check-plot", args.check_plot))
                 if path is not None}
        try:
            with noting(done, ""):
                checked = draw_files(outputs, [plotted[name] for name in wanted], options, plot=drawn.get("--plot"),
                                     check_plot=drawn.get("--check-plot"))
        except _atomic.OutputError as error:
            raise CommandError(f"cannot write {error.path}: {error.reason}") from None
        if stops is not None:
            stops.check()  # the last moment a stop leaves nothing behind
        try:
            outputs.commit()
        except _atomic.OutputError as error:
            raise CommandError(f"cannot write {error.path}: {error.reason}") from None

    unmatched = [f"{where}: {args.model.upper()}'s factors applied to the Fourier spectrum, not matched on the "
                 f"response spectra: {reason}; --no-match asks for the plain filter without this warning"
                 for where, reason in done.unmatched]
    for message in [*bands, *checks.messages(), *unmatched]:
        print(f"siteamp amplify: warning: {message}", file=err)
    for message, is_range in done.note_lines():  # the package's own, each once; its notes are quiet with -q
        if is_range or not args.quiet:
            print(f"siteamp amplify: warning: {message}", file=err)
    if not args.quiet:
        where = args.output if args.output is not None else args.output_dir
        print(
            f"siteamp amplify: {total} records of {done.stations} stations from {len(files)} files, "
            f"{args.model.upper()} from Vs30 {args.vs30_sim:g} m/s{_matching_words(args, done)}; written to {where}",
            file=err,
        )
        print(f"siteamp amplify: {_units_line(assumed)}", file=err)
        print(f"siteamp amplify: {_pga_line(assumed, args.record_pga)}", file=err)
        if done.verticals:
            records = f"{done.verticals} vertical record{'s' if done.verticals != 1 else ''}"
            if args.vertical == "keep":
                print(f"siteamp amplify: {records} left unchanged (--vertical keep)", file=err)
            else:
                how = "its own peak" if args.record_pga else "its station's PGA, from the horizontals"
                print(f"siteamp amplify: {records} amplified with the factors of {how} "
                      "(--vertical keep leaves them unchanged)", file=err)
        if args.plot is not None:
            print(f"siteamp amplify: plotted {len(plotted)} stations to {args.plot}", file=err)
        if args.check_plot is not None:
            for name, text in checked:
                print(f"siteamp amplify: response spectra of {name}'s first record, {text}", file=err)
            print(f"siteamp amplify: drew the response-spectral check of {len(checked)} stations to {args.check_plot}",
                  file=err)
    return late_stop("siteamp amplify", stops, err) if stops is not None else EXIT_OK


def _matching_words(args: argparse.Namespace, done: "FilesDone") -> str:
    """How a response-spectral model's factors were applied, for the summary line (nothing for BA18's)."""
    if args.model == "ba18":
        return ""
    if args.match is False:
        return ", its factors applied to the Fourier spectra (--no-match)"
    if not done.unmatched:
        return ", matched on the records' response spectra"
    return (f", {_plural(done.matched, 'record')} matched on their response spectra, the others given the "
            "factors on their Fourier spectra (they cannot be matched: see the warnings)")


def _units_line(assumed: "Assumed") -> str:
    how = {"option": "as --units gives", "stated": "as the files state",
           "assumed": "assumed, for no file states them (--units gives them)"}
    if len(assumed.units) == 1:
        ((units, source),) = assumed.units
        return f"records in {units}, {how[source]}"
    parts = [f"{units} for {_plural(count, 'record')}, {how[source]}" for (units, source), count in assumed.units.items()]
    return "records in " + "; ".join(parts)


def _pga_line(assumed: "Assumed", record_pga: bool) -> str:
    counts = {source: sum(1 for found in assumed.stations.values() if found == source)
              for source in ("table", "given", "records")}
    own = "each record's own peak (--record-pga)" if record_pga else "the RotD50 of its horizontals"
    words = {"table": "from the station table", "given": "given by --pga", "records": f"from its records, {own}"}
    parts = [f"{_plural(count, 'station')} {words[source]}" for source, count in counts.items() if count]
    parts = [part.replace("from its records", "from their records") if not part.startswith("1 ") else part
             for part in parts]
    return "PGA of " + ", ".join(parts) + " (each station's is in the outputs that hold metadata: .npz, text)"


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'s' if count != 1 else ''}"


def _drawing_format(option: str, path: str, supported: set[str]) -> str:
    """The format a drawing is written in, from its file's extension (.png, .pdf, .svg, ...)."""
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    if extension not in supported:
        raise CommandError(
            f"{option} {path}: cannot tell the format from the file's extension; "
            f"matplotlib writes {', '.join('.' + name for name in sorted(supported))}"
        )
    return extension


def _plot_stations(args: argparse.Namespace, files: "list[RecordFile | TraceFile]") -> list[str]:
    if args.plot is None and args.check_plot is None:
        return []
    if not args.plot_stations:
        from siteamp.records.opened_files import default_stations

        return default_stations(files, PLOT_DEFAULT_STATIONS)
    wanted: dict[str, None] = {}
    for group in args.plot_stations:
        for name in (part.strip() for part in group.split(",")):
            if name:
                wanted.setdefault(name)
    if not wanted:
        raise CommandError("--plot-stations names no station")
    known = {name for record_file in files for name in record_file.stations}
    for name in wanted:
        if name not in known:
            raise CommandError(f"--plot-stations: no station {name!r} in the record files")
    return list(wanted)

