"""The command's output formats: which one a file name asks for, and whether it can be written here."""

import dataclasses
import importlib
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from siteamp.io.atomic import Outputs

__all__ = ["FORMATS", "Format", "FormatUnavailable", "UnknownFormat", "format_of", "netcdf_engine"]


class UnknownFormat(ValueError):
    """A file name whose extension names no output format."""


class FormatUnavailable(RuntimeError):
    """A format whose library is not installed."""


@dataclasses.dataclass(frozen=True)
class Format:
    """One output format.

    Attributes
    ----------
    name : str
        Its name, as ``--format`` takes it.
    extensions : tuple of str
        The extensions that ask for it.
    streams : bool
        True when it can be written a chunk of stations at a time.
    libraries : tuple of tuple of str
        What it needs: for each need, the modules any one of which will do.
    extra : str or None
        The optional extra of the package that installs its libraries.
    description : str
        What it holds, in a few words.
    make : callable
        ``make(outputs, path, tables)``: its writer of the factors into
        `path`, through the run's `siteamp.io.atomic.Outputs` (`tables`
        are the station tables read, which some formats record).
    """

    name: str
    extensions: tuple[str, ...]
    streams: bool
    libraries: tuple[tuple[str, ...], ...] = ()
    extra: str | None = None
    description: str = ""
    make: "Callable[[Outputs, str, list[str]], Any] | None" = None

    def writer(self, outputs: "Outputs", path: str, tables: list[str]) -> Any:
        """The writer of the factors into `path` in this format, through `outputs`."""
        assert self.make is not None
        return self.make(outputs, path, tables)

    def require(self) -> list[str]:
        """Raise FormatUnavailable, saying what to install, unless every library needed imports;
        return the library of each need that will be used (the first of its alternatives that imports)."""
        chosen = []
        for alternatives in self.libraries:
            problems = []
            for module in alternatives:
                try:
                    for each in (module, *_ALSO_NEEDS.get(module, ())):
                        with warnings.catch_warnings():
                            # zarr's checksum library warns, at import, of a slower fallback the user cannot change.
                            warnings.filterwarnings("ignore", category=RuntimeWarning, module="google_crc32c")
                            importlib.import_module(each)
                    chosen.append(module)
                    break
                except ImportError as error:
                    problems.append(f"{module}: {error}")
            else:
                wanted = " or ".join(alternatives)
                raise FormatUnavailable(
                    f"writing {self.name} needs {wanted}, which cannot be imported ({'; '.join(problems)}); "
                    f"install it with: pip install 'siteamp[{self.extra}]'"
                )
        return chosen


# Libraries that import without a library they need to write (h5netcdf
# imports without h5py, and fails only when it opens a file): a library is
# used only when these import too.
_ALSO_NEEDS = {"h5netcdf": ("h5py",)}


def netcdf_engine() -> str:
    """xarray's engine for netCDF output: h5netcdf (with h5py) where it imports, else netCDF4.

    Raises
    ------
    FormatUnavailable
        Neither imports, nor xarray.
    """
    return FORMATS["netcdf"].require()[1].lower()


# The writers, imported at first use: io.writers brings the formats' libraries only when one is written.
def _csv(outputs: "Outputs", path: str, tables: list[str], compressed: bool = False) -> Any:
    from siteamp.io import writers

    return writers.CsvWriter(outputs.open(path), compressed=compressed)


def _npy(outputs: "Outputs", path: str, tables: list[str]) -> Any:
    from siteamp.io import writers

    return writers.NpyWriter(outputs.open(path))


def _npz(outputs: "Outputs", path: str, tables: list[str]) -> Any:
    from siteamp.io import writers

    return writers.NpzWriter(outputs.open(path))


def _parquet(outputs: "Outputs", path: str, tables: list[str]) -> Any:
    from siteamp.io import writers

    return writers.ParquetWriter(outputs.reserve(path), tables)


def _netcdf(outputs: "Outputs", path: str, tables: list[str]) -> Any:
    from siteamp.io import writers

    engine = netcdf_engine()
    if engine == "h5netcdf":  # made in memory, written as a file of ours
        return writers.NetcdfWriter(engine, stream=outputs.open(path))
    return writers.NetcdfWriter(engine, path=outputs.reserve(path))


def _zarr(outputs: "Outputs", path: str, tables: list[str]) -> Any:
    from siteamp.io import writers

    return writers.ZarrWriter(outputs.reserve(path, folder=True))


FORMATS: dict[str, Format] = {
    form.name: form
    for form in (
        Format("csv", (".csv",), True, description="CSV text", make=_csv),
        Format("csv.gz", (".csv.gz",), True, description="gzip-compressed CSV text",
               make=lambda outputs, path, tables: _csv(outputs, path, tables, compressed=True)),
        Format("npy", (".npy",), True, description="the factors as one NumPy array", make=_npy),
        Format("npz", (".npz",), False, description="NumPy arrays of factors, stations and inputs", make=_npz),
        Format("parquet", (".parquet", ".pq"), True, (("pyarrow",),), "parquet", "an Apache Parquet table",
               make=_parquet),
        Format("netcdf", (".nc", ".nc4"), False, (("xarray",), ("h5netcdf", "netCDF4")), "netcdf",
               "a netCDF-4 dataset", make=_netcdf),
        Format("zarr", (".zarr",), False, (("xarray",), ("zarr",)), "zarr", "a Zarr store (a folder)", make=_zarr),
    )
}


def format_of(path: str) -> Format:
    """The format that the extension of `path` asks for.

    Raises
    ------
    UnknownFormat
        The extension names no format; the message lists those that do.
    """
    lowered = path.lower().rstrip("/")
    for form in sorted(FORMATS.values(), key=lambda form: -max(map(len, form.extensions))):
        if lowered.endswith(form.extensions):
            return form
    known = ", ".join(extension for form in FORMATS.values() for extension in form.extensions)
    raise UnknownFormat(f"cannot tell the format of {path!r} from its extension; use one of {known} (or --format)")
