"""Site-amplification factors for ground-motion simulation (CB14, BA18 and BSSA14).

The factors carry a ground motion computed for the site condition of a
simulation (its Vs30, in m/s) over to the condition of real sites (their own
Vs30), taking the level of shaking (peak ground acceleration, in g) into
account:

    >>> import siteamp
    >>> result = siteamp.campbell_bozorgnia_2014([300, 560, 760], vs30_sim=760, pga=0.2)
    >>> result.factors.shape
    (3, 22)
    >>> at_fft_bins = result.interpolate([0.5, 1.0, 2.0])

`campbell_bozorgnia_2014` gives response-spectral factors at 21 periods and
PGA; `nga_east` gives NGA-East's, for central and eastern North America, at
the same columns; `bayless_abrahamson_2018` gives Fourier-amplitude (EAS)
factors at 301 frequencies. They take numbers, sequences and arrays, or pandas DataFrames of
stations and Series, warn (`RangeWarning`) about inputs outside the model's
recommended ranges (`RANGES`), and return a `SiteAmplification`, which
`to_pandas` and `to_xarray` label by station. The exact numerical core is the
extension module `siteamp._utils`; the command-line tool is `siteamp` (or
`python -m siteamp`), and `siteamp.dask` computes factors as Dask arrays. `math_path`
tells how the models' exp, log and pow are computed in this process.
"""

import warnings
from typing import TYPE_CHECKING

from siteamp import _math, _utils
from siteamp.core.version import VERSION as __version__

# The friendly layer needs NumPy; `_utils` itself imports without it. So the
# names below are loaded at first use, and `from siteamp import _utils` works
# where NumPy cannot be imported.
_LAZY = {
    "MODELS": "siteamp.factors.models",
    "Model": "siteamp.factors.models",
    "RANGES": "siteamp.factors.ranges",
    "Range": "siteamp.factors.ranges",
    "RangeWarning": "siteamp.factors.ranges",
    "SiteAmplification": "siteamp.factors.models",
    "amplification": "siteamp.factors.models",
    "bayless_abrahamson_2018": "siteamp.factors.models",
    "campbell_bozorgnia_2014": "siteamp.factors.models",
    "boore_stewart_seyhan_atkinson_2014": "siteamp.factors.models",
    "nga_east": "siteamp.factors.models",
    "AmplifiedRecords": "siteamp.records.amplify",
    "amplify": "siteamp.records.record_io",
    "read_records": "siteamp.records.record_io",
    "write_records": "siteamp.records.record_io",
    "amplify_records": "siteamp.records.amplify",
    "ResponseSpectrumCheck": "siteamp.records.response_spectra",
    "cb14_check": "siteamp.records.response_spectra",
    "response_spectrum_check": "siteamp.records.response_spectra",
    "response_spectra": "siteamp.records.response_spectra",
    "is_vertical": "siteamp.records.station_level",
    "station_pga": "siteamp.records.station_level",
}

if TYPE_CHECKING:
    from siteamp.factors.models import (
        MODELS,
        Model,
        SiteAmplification,
        amplification,
        bayless_abrahamson_2018,
        boore_stewart_seyhan_atkinson_2014,
        campbell_bozorgnia_2014,
        nga_east,
    )
    from siteamp.records.amplify import AmplifiedRecords, amplify_records
    from siteamp.records.record_io import amplify, read_records, write_records
    from siteamp.records.response_spectra import (
        ResponseSpectrumCheck,
        cb14_check,
        response_spectra,
        response_spectrum_check,
    )
    from siteamp.factors.ranges import RANGES, Range, RangeWarning
    from siteamp.records.station_level import is_vertical, station_pga

    NativeFault: type[BaseException]


# The path is chosen here, at the first use in the process; a choice forced
# through SITEAMP_MATH that cannot be honoured is said once.
_path, _reason, _forced_choice_failed = _math.decision()
if _forced_choice_failed:
    warnings.warn(_reason, RuntimeWarning, stacklevel=2)


def math_path(reason: bool = False) -> str:
    """How the models' exp, log and pow are computed in this process.

    Parameters
    ----------
    reason : bool, default False
        Return why the path was chosen instead of its name.

    Returns
    -------
    str
        ``"avx512"`` (eight lanes at a time), ``"avx2"`` (four, with FMA) or
        ``"scalar"`` (the C library's functions one call at a time); with
        ``reason=True``, a sentence naming the ``SITEAMP_MATH`` setting, the
        CPU, the C library and the outcome of the self-check.

    Notes
    -----
    Every path gives the same bits: the vector kernels reproduce the C
    library's exp, log and pow lane for lane, and lanes off the library's
    main path are handed to the library itself. The choice is made once per
    process, when siteamp is first imported, from the environment variable
    ``SITEAMP_MATH``: ``auto`` (the default) takes the widest path the CPU,
    its operating system and the C library allow, after a self-check of the
    kernels against the library; ``scalar``, ``avx2`` and ``avx512`` force a
    path, and one that cannot be used gives ``"scalar"`` with a
    `RuntimeWarning` at import. Changing the variable later has no effect.

    Examples
    --------
    >>> import siteamp
    >>> siteamp.math_path() in ("avx512", "avx2", "scalar")
    True
    """
    return _reason if reason else _path


def __getattr__(name: str) -> object:
    if name == "NativeFault":
        # Made by `_utils` at its first internal fault; the first read provokes one.
        from siteamp.core.fault import native_fault_type

        value: object = native_fault_type()
        globals()[name] = value
        return value
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'siteamp' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY, "NativeFault"})


__all__ = [
    "MODELS",
    "AmplifiedRecords",
    "Model",
    "NativeFault",
    "RANGES",
    "Range",
    "RangeWarning",
    "ResponseSpectrumCheck",
    "SiteAmplification",
    "__version__",
    "_utils",
    "amplification",
    "amplify",
    "amplify_records",
    "read_records",
    "write_records",
    "bayless_abrahamson_2018",
    "boore_stewart_seyhan_atkinson_2014",
    "campbell_bozorgnia_2014",
    "cb14_check",
    "is_vertical",
    "response_spectra",
    "response_spectrum_check",
    "math_path",
    "nga_east",
    "station_pga",
]
