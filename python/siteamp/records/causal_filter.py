"""The low-frequency end and the phase of amplify's filter.

Below the models' lowest frequency (0.1 Hz) neither model says anything, and
a motion's longest periods and its static offset (a fling step's final
displacement) are not the site's to change: the factor goes to 1 there,
its logarithm tapered by ``sin(pi x / 2)**2`` with x linear in log
frequency over two octaves (x = 0 at 0.025 Hz, 1 at 0.1 Hz). From 0.1 Hz up
the factors are the model's, unchanged.

The factors are amplitudes; the phase is ours to choose. A zero-phase
filter's response runs ahead of its input, and the part of it before a
record's first sample is cut off with the padding: a fling step's offset,
or a record that starts with strong motion, comes out wrong (the offset
several times too large, BA18's achieved Fourier ratio several per cent
off the factors). The filter is therefore made minimum-phase, the causal
filter of exactly these amplitudes whose response comes as early as a
causal one can: its log-amplitude's cepstrum folded onto positive
quefrencies (the discrete Hilbert transform on the FFT grid), whose
transform's imaginary part is the phase. Only the phase is taken from that
transform; the amplitude at every bin stays the factor itself, bit for bit.

The cepstrum starts from twice the logarithm of each factor as the factor
pass has it (the value it takes the exp of), and the phase's cosine and
sine are the package's own (`siteamp._math.sincos`), applied to the
spectrum in the same native pass. Every operation is the FFT on a record's
own row, elementwise arithmetic each rounded on its own, the C library's
log and exp, and that sine and cosine, whose bits are the same on every
path, so a record's filter has the same bits whatever the batch, the
layout, the thread or the CPU's vector instructions.
"""

import math
import threading
from typing import TYPE_CHECKING

import numpy as np

from siteamp import _filter, _math
from siteamp.core import exact as _exact

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = [
    "LOW_OPTIONS", "PHASE_OPTIONS", "LowTaper", "folded_cepstrum", "minimum_phase", "minimum_phase_rotation",
    "half_length_trig", "phase_of", "scale", "shared_rows",
]

LOW_OPTIONS = ("taper", "hold")
PHASE_OPTIONS = ("minimum", "zero")

# The taper's width below the band's lowest frequency, octaves.
TAPER_OCTAVES = 2.0


def _option(name: str, value: object, options: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in options:
        raise ValueError(f"unknown {name} {value!r}; choose one of {', '.join(map(repr, options))}")
    return value


def check_low(value: object) -> str:
    return _option("low", value, LOW_OPTIONS)


def check_phase(value: object) -> str:
    return _option("phase", value, PHASE_OPTIONS)


class LowTaper:
    """The weights of the factors' logarithm at the bins below the band's lowest frequency.

    ``weight[k]`` multiplies the log factor of bin ``k`` (bins 0 .. count-1,
    the ones below `lowest`): 0 at 0 Hz and up to `lowest` / 4, rising as
    ``sin(pi x / 2)**2`` with ``x = 1 + log2(f / lowest) / 2`` to 1 at `lowest`.
    """

    def __init__(self, frequencies: "NDArray[np.float64]", lowest: float) -> None:
        self.count = int(np.searchsorted(frequencies, lowest, side="left"))
        weights = []
        for frequency in frequencies[: self.count].tolist():
            x = 0.0 if frequency == 0.0 else 1.0 + math.log(frequency / lowest) / (math.log(2.0) * TAPER_OCTAVES)
            weights.append(0.0 if x <= 0.0 else math.sin(0.5 * math.pi * x) ** 2)
        self.weight = np.array(weights, dtype=np.float64)

    def apply(
        self, factors: "NDArray[np.float64]", spectrum: "NDArray[np.complex128]", held: "NDArray[np.complex128]",
        doubled_logs: "NDArray[np.complex128] | None" = None,
    ) -> None:
        """Taper each row's factors below the band, and set those bins of `spectrum` to `held` times them.

        `held` (C-contiguous) is the rows' spectrum at those bins before any
        factor was applied (the native pass has multiplied them by the held
        factors); it is overwritten.
        Where `doubled_logs` is given (the native pass's twice the log of
        each factor), its bins below the band get the tapered ones'.
        """
        if self.count == 0:
            return
        low = factors[:, : self.count]
        logs = _exact.log(low) * self.weight
        tapered = _exact.exp(logs)
        low[...] = tapered
        # The factor pass's product, not NumPy's complex one (whose fused multiply-adds depend on the CPU).
        _filter.scale(held, tapered, None)
        spectrum[:, : self.count] = held
        if doubled_logs is not None:
            doubled_logs.real[:, : self.count] = logs * 2.0


# The tables of half_length_trig each thread made last: a thread's own, so
# no table is ever read by a thread other than the one that wrote it.
_THREAD_TABLES = threading.local()
_TABLES_KEPT = 4


def half_length_trig(n_fft: int) -> "NDArray[np.float64] | None":
    """The weights of `phase_of`'s half-length transforms for `n_fft`.

    sin and cos of pi j / m for j < m = n_fft / 2, rows 0 and 1 (read-only);
    None where n_fft is not a multiple of 4, whose phase takes the
    full-length pair. The calling thread keeps its last few tables, so that
    a call of one record does not make its table again.
    """
    if n_fft % 4 != 0:
        return None
    tables: dict[int, NDArray[np.float64]] = _THREAD_TABLES.__dict__.setdefault("tables", {})
    trig = tables.get(n_fft)
    if trig is not None:
        return trig
    m = n_fft // 2
    angles = np.arange(m, dtype=np.float64) * (math.pi / m)
    trig = np.empty((2, m), dtype=np.float64)
    _math.sincos(angles, trig[0], trig[1])
    trig.flags.writeable = False
    if len(tables) >= _TABLES_KEPT:
        del tables[next(iter(tables))]
    tables[n_fft] = trig
    return trig


def folded_cepstrum(
    doubled_logs: "NDArray[np.complex128]", n_fft: int, transforms: object, cepstrum: "NDArray[np.float64]"
) -> "NDArray[np.complex128]":
    """The transform of each row's folded cepstrum, in `doubled_logs`: its imaginary part is the minimum phase.

    `doubled_logs` (rows, bins) holds twice the log of each row's factors
    as real parts, zeros as imaginary ones; `cepstrum` (rows, n_fft) is
    work memory; `transforms` is the call's
    `siteamp.records.transforms.Transforms`. Two transforms of n_fft.
    """
    bins = doubled_logs.shape[1]
    # The even cepstrum folded onto positive quefrencies: c[1 .. n/2) twice,
    # nothing after n/2. Doubling the log doubles every quefrency, c[0] and
    # c[n/2] (even n) too, which are to be taken once: but their terms in
    # the transform have no sine, and the phase is its imaginary part alone.
    real_cepstrum = transforms.irfft(doubled_logs, n_fft, cepstrum)  # type: ignore[attr-defined]
    real_cepstrum[:, bins:] = 0.0
    return transforms.rfft(real_cepstrum, doubled_logs)  # type: ignore[attr-defined]


def phase_of(
    doubled_logs: "NDArray[np.complex128]", n_fft: int, transforms: object, cepstrum: "NDArray[np.float64]",
    trig: "NDArray[np.float64] | None" = None,
) -> "NDArray[np.float64]":
    """The minimum phase (rows, bins) of each row of `doubled_logs`, in the memory of `cepstrum`.

    `doubled_logs` (rows, bins), C-contiguous, holds twice the log of each
    row's factors as real parts; it and `cepstrum` (rows, n_fft, C-contiguous)
    are work memory, overwritten. Where n_fft is a multiple of 4, the
    cepstrum's even symmetry is used: its cosine transform and the phase's
    sine transform are each one real FFT of n_fft / 2 (`siteamp._filter`'s
    `cepstrum_input`, `phase_input`, `phase_output`), in place of two of
    n_fft; otherwise `folded_cepstrum`. Either way each row's transforms
    are its own, so its phase depends on its factors alone. `trig` is
    `half_length_trig(n_fft)`, made here when not given.
    """
    rows, bins = doubled_logs.shape
    flat = cepstrum.reshape(-1)
    if n_fft % 4 != 0:
        folded = folded_cepstrum(doubled_logs, n_fft, transforms, cepstrum)
        phase = flat[: rows * bins].reshape(rows, bins)
        phase[...] = folded.imag
        return phase
    m = n_fft // 2
    if trig is None:
        trig = half_length_trig(n_fft)
    y = flat[: rows * m].reshape(rows, m)
    first_odd = np.empty(rows, dtype=np.float64)
    _filter.cepstrum_input(doubled_logs, trig, y, first_odd)
    # The half-length transforms' outputs in the logarithms' memory, which is no longer needed.
    transformed = doubled_logs.reshape(-1)[: rows * (m // 2 + 1)].reshape(rows, m // 2 + 1)
    transformed = transforms.rfft(y, transformed)  # type: ignore[attr-defined]
    _filter.phase_input(np.ascontiguousarray(transformed), first_odd, trig, n_fft, y)
    transformed = transforms.rfft(y, transformed)  # type: ignore[attr-defined]
    phase = flat[: rows * bins].reshape(rows, bins)
    _filter.phase_output(np.ascontiguousarray(transformed), phase)
    return phase


def _doubled_logs(factors: "NDArray[np.float64]", work: "NDArray[np.complex128]") -> "NDArray[np.complex128]":
    logs = _exact.log(factors)
    logs *= 2.0
    work.real = logs
    work.imag = 0.0
    return work


def minimum_phase(
    factors: "NDArray[np.float64]",
    n_fft: int,
    transforms: object,
    cepstrum: "NDArray[np.float64]",
    work: "NDArray[np.complex128]",
) -> "NDArray[np.complex128]":
    """``exp(i phase)`` of each row of `factors`, the minimum phase of those amplitudes, in `work`.

    `cepstrum` (rows, n_fft) and `work` (rows, bins) are C-contiguous work
    arrays of the rows' shape; `transforms` is the call's
    `siteamp.records.transforms.Transforms`. A row's rotation depends on that
    row's factors alone: rows with the same factors get the same bits.
    """
    phase = phase_of(_doubled_logs(factors, work), n_fft, transforms, cepstrum)
    _filter.rotation(phase, work)
    return work


def minimum_phase_rotation(
    factors: "NDArray[np.float64]",
    spectrum: "NDArray[np.complex128]",
    n_fft: int,
    transforms: object,
    cepstrum: "NDArray[np.float64]",
    work: "NDArray[np.complex128]",
    place: "NDArray[np.intp] | None" = None,
) -> None:
    """Multiply each row of `spectrum` by ``exp(i phase)``, the minimum phase of its row of `factors`.

    Row r of `spectrum` (C-contiguous) takes the phase of row ``place[r]``
    of `factors` (row r where `place` is None). `cepstrum` (rows, n_fft) and
    `work` (rows, bins) are work arrays of `factors`' shape; `transforms` is
    the call's `siteamp.records.transforms.Transforms`. The product is the
    native pass's (`siteamp._filter.rotate`), each operation rounded on its
    own: NumPy's complex product uses fused multiply-add on CPUs that have
    it, and its bits would depend on the CPU.
    """
    phase = phase_of(_doubled_logs(factors, work), n_fft, transforms, cepstrum)
    _filter.rotate(spectrum, phase, None if place is None else np.asarray(place, dtype=np.int64))


def scale(
    spectrum: "NDArray[np.complex128]", factors: "NDArray[np.float64]", place: "NDArray[np.intp] | None" = None
) -> None:
    """Multiply each row of `spectrum` (C-contiguous) by row ``place[r]`` of the real `factors` (row r where
    `place` is None), in place: the factor pass's product (`siteamp._filter.scale`), the same bits on every CPU."""
    _filter.scale(spectrum, np.ascontiguousarray(factors, dtype=np.float64),
                  None if place is None else np.asarray(place, dtype=np.int64))


def shared_rows(table: "NDArray[np.float64]") -> "tuple[NDArray[np.intp], NDArray[np.intp]] | None":
    """The rows of `table` with distinct bits, and for each row the place of its equal among them.

    None where every row is distinct. Rows of the same factors on the
    model's axis (a station's components, at one level) have the same
    filter, so its minimum phase is computed once for them: the same bits
    as computing it for each.
    """
    first: dict[bytes, int] = {}  # a row's bits: its place among the distinct rows
    rows: list[int] = []
    place = []
    for index, row in enumerate(np.ascontiguousarray(table)):
        key = row.tobytes()
        if key not in first:
            first[key] = len(rows)
            rows.append(index)
        place.append(first[key])
    if len(rows) == len(place):
        return None
    return np.array(rows, dtype=np.intp), np.array(place, dtype=np.intp)
