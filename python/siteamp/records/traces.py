"""Traces of the field's record formats: one record per channel, each of its own length, start
time and sample interval, grouped by station with the component each channel records.

A component is known from its code: a SEED channel (whose last letter is E, N, Z, 1, 2, 3, ...)
or an azimuth as PEER's ``.AT2`` files give it (000, 090, 180, UP, DWN, ...), by the rule of
`siteamp.records.station_level.is_vertical`.
"""

import dataclasses
from collections.abc import Callable, Sequence
from typing import BinaryIO

import numpy as np

from siteamp.records.errors import RecordFileError

__all__ = ["OTHER_QUANTITIES", "Trace", "TraceFile", "refuse_other_quantity"]

# Units of a velocity or a displacement, which some formats' channels hold beside accelerations.
OTHER_QUANTITIES = {"cm/s": "velocity", "m/s": "velocity", "in/s": "velocity", "cm": "displacement",
                    "m": "displacement", "in": "displacement"}

@dataclasses.dataclass(eq=False)
class Trace:
    """One channel's record.

    Attributes
    ----------
    network, station, location, channel : str
        The trace's identifiers (empty where the format holds none).
    component : str
        The channel's code that tells its direction: the channel's last
        letter, or the AT2 file's azimuth.
    dt : float
        Sample interval, s, as the file gives it.
    samples : ndarray
        The samples, float64.
    units : str or None
        The units the file states, if any.
    header : object
        What the format needs to write the trace back (its header).
    start_ns : int or None
        The time of the first sample, ns since 1970, where the file gives it.
    start_error : float
        How far `start_ns` may be from the time the file meant, s, by the
        precision the file keeps it in (a 4-byte float's rounding; 0 where
        it is exact).
    origin : tuple or None
        The file the record was read from and its index there, which
        `siteamp.write_records` writes it back by (None for a file's own).
    pga : float or None
        The PGA, g, of the factors that amplified it (None for a record as
        read), which the output's header keeps where its format has a place.
    amplified : dict or None
        How it was amplified (its station's ``vs30``, and ``vs30_sim``,
        ``model``, ``units``, ``low``, ``phase``, ``match``, ``fft``), which
        the outputs that hold metadata (.npz, text) record; None for a
        record as read.
    """

    network: str
    station: str
    location: str
    channel: str
    component: str
    dt: float
    samples: np.ndarray
    units: str | None
    header: object = None
    start_ns: int | None = None
    start_error: float = 0.0
    origin: object = dataclasses.field(default=None, repr=False)
    pga: float | None = None
    amplified: dict[str, object] | None = dataclasses.field(default=None, repr=False)

    @property
    def name(self) -> str:
        """The trace's identifiers joined by dots, as a message names it."""
        return ".".join((self.network, self.station, self.location, self.channel))


@dataclasses.dataclass(eq=False)
class TraceFile:
    """The traces of one file, and how to write amplified ones back in its format.

    `write(stream, samples, pga=None)` writes the file's traces, in its format, with
    `samples[k]` (float64) in place of trace k's; `pga[k]`, the PGA in g of trace k's
    factors, goes into the header where the format has a place that readers keep for it
    (SAC's USER0, named by KUSER0), and nowhere else.
    """

    path: str
    format: str
    traces: list[Trace]
    write: Callable[..., None]

    @property
    def stations(self) -> list[str]:
        """The station of each trace."""
        return [trace.station for trace in self.traces]

    @property
    def units(self) -> str | None:
        """The units the file states, if every trace states the same."""
        found = {trace.units for trace in self.traces}
        return found.pop() if len(found) == 1 else None


def refuse_other_quantity(path: str, number: int, trace: Trace) -> None:
    """Refuse a channel that is not an acceleration (a COSMOS or ESM velocity, say): the one check
    of the command's files and of `siteamp.amplify`'s records.

    `number` is the channel's place in its file `path`, from 1.

    Raises
    ------
    RecordFileError
        Naming the file, the channel, what it holds and its units.
    """
    quantity = OTHER_QUANTITIES.get(trace.units or "")
    if quantity is not None:
        raise RecordFileError(
            path, f"channel {number} ({trace.name}, component {trace.component}) holds {quantity} "
            f"in {trace.units}, not acceleration: only acceleration records are amplified"
        )
