"""`siteamp.amplify`: the factors applied to records through the FFT, exact in
its layout-independence, right in its physics, and strict with its inputs."""

import importlib.util
import math
import os

import numpy as np
import pytest
from package_support import MODELS, bits

import siteamp
from siteamp.records import amplify as _amplify
from siteamp.records import transforms as _transforms

DT = 0.01


def _library(name, package):
    marks = [
        pytest.mark.skipif(not _transforms.available(name), reason=f"{package} is not installed"),
        # Once loaded, SciPy's FFT and ducc0 restart their thread pools in every forked child,
        # which ThreadSanitizer forbids: the later tests that start processes would die.
        pytest.mark.skipif(os.environ.get("SITEAMP_SANITIZED") == "thread",
                           reason=f"{package} starts threads in forked children, which ThreadSanitizer forbids"),
    ]
    if name == "ducc0":
        marks.append(pytest.mark.skipif(
            "address" in os.environ.get("SITEAMP_SANITIZED", ""),
            reason="with ducc0's thread pool in the process, LeakSanitizer's scan at exit crashes"))
    return pytest.param(name, id=name, marks=marks)


OPTIONAL_LIBRARIES = [_library("scipy", "SciPy"), _library("ducc0", "ducc0")]
LIBRARIES = [pytest.param("numpy", id="numpy"), *OPTIONAL_LIBRARIES]


def _records(shape, seed=5):
    """Smooth noise records in g, with a taper so that they start and end near zero."""
    rng = np.random.default_rng(seed)
    acc = rng.standard_normal(shape)
    acc = (acc + np.roll(acc, 1, axis=-1) + np.roll(acc, 2, axis=-1)) / 3
    return acc * 0.1 * np.hanning(shape[-1])


@pytest.mark.parametrize("fft", LIBRARIES)
def test_factors_of_exactly_one_return_the_record_to_round_off(fft):
    # CB14 with the site's own condition and no shaking: every factor is 1.
    assert np.all(siteamp.campbell_bozorgnia_2014(500, 500, 0.0).factors == 1.0)
    acc = _records((3, 2000))
    out = siteamp.amplify(acc, DT, 500, 500, model="cb14", pga=0.0, fft=fft)
    assert out.dtype == np.float64 and out.shape == acc.shape
    np.testing.assert_allclose(out, acc, rtol=0, atol=1e-14 * np.abs(acc).max())


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("frequency", [0.7, 3.1, 12.0])
@pytest.mark.parametrize("phase", ["minimum", "zero"])
def test_a_long_sinusoid_comes_out_scaled_by_the_factor_at_its_frequency(model, frequency, phase):
    samples = 20_000
    t = np.arange(samples) * DT
    acc = 0.2 * np.sin(2 * np.pi * frequency * t)
    out = siteamp.amplify(acc, DT, 250, 760, model=model, pga=0.2, phase=phase, match=False)
    factor = siteamp.amplification(model, 250, 760, 0.2).interpolate([frequency])[0, 0]
    assert abs(factor - 1) > 0.1  # a factor that shows
    middle = slice(samples // 4, 3 * samples // 4)  # away from the ends, where the sinusoid starts and stops
    # The sinusoid's amplitude and phase shift by least squares: the shift is nil at zero phase.
    basis = np.stack([np.sin(2 * np.pi * frequency * t[middle]), np.cos(2 * np.pi * frequency * t[middle])], axis=1)
    (in_phase, quadrature), *_ = np.linalg.lstsq(basis, out[middle], rcond=None)
    assert math.hypot(in_phase, quadrature) == pytest.approx(0.2 * factor, rel=2e-3)
    np.testing.assert_allclose(out[middle], basis @ [in_phase, quadrature], rtol=0, atol=2e-3 * 0.2 * factor)
    if phase == "zero":
        assert abs(quadrature) < 1e-3 * 0.2 * factor


@pytest.mark.thread_unsafe(reason="sets the batch size of the whole process")
@pytest.mark.parametrize("fft", LIBRARIES)
def test_a_record_has_the_same_bits_alone_in_any_batch_layout_or_thread_count(fft, monkeypatch):
    acc = _records((4, 3, 1500))
    vs30 = np.array([180.0, 320.0, 640.0, 1300.0])
    alone = np.stack([
        np.stack([siteamp.amplify(acc[i, j], DT, vs30[i], 760, fft=fft) for j in range(3)]) for i in range(4)
    ])
    together = siteamp.amplify(acc, DT, vs30, 760, fft=fft, pga="record")
    assert bits(together).tobytes() == bits(alone).tobytes()
    # Batches of one or a few records, on threads, from a non-contiguous view.
    monkeypatch.setattr(_amplify, "BATCH_BYTES", 5 * 32 * _amplify.fft_length(1500, DT))
    layout = np.asfortranarray(acc)
    for workers in (1, 3, 8):
        again = siteamp.amplify(layout, DT, vs30, 760, fft=fft, workers=workers, pga="record")
        assert bits(again).tobytes() == bits(alone).tobytes(), workers
    # A record of another dtype is the record converted once.
    single = acc.astype(np.float32)
    assert bits(siteamp.amplify(single, DT, vs30, 760, fft=fft, pga="record")).tobytes() == bits(
        siteamp.amplify(single.astype(np.float64), DT, vs30, 760, fft=fft, pga="record")
    ).tobytes()


@pytest.mark.parametrize(
    ("samples", "dt", "n_fft"),
    [
        (16384, 0.01, 32768),  # twice the record: 2**15
        (1001, 0.02, 2025),  # 2002 -> 3**4 * 5**2
        (1000, 0.005, 3000),  # 1000 + 10 s of 2000 samples: 2**3 * 3 * 5**3
        (100, 0.01, 1125),  # 10 s of padding outweighs the record: 1100 -> 3**2 * 5**3
        (1, 0.01, 1024),
        (7, 1.0, 18),  # 7 + 10 s of 10 samples -> 2 * 3**2
        (4096, 0.02, 8192),  # twice the record: 2**13
        (4097, 0.02, 8640),  # 8194 -> 2**6 * 3**3 * 5
    ],
)
def test_the_fft_length_rule(samples, dt, n_fft):
    """The padding is at least the record's length and at least 10 s; the length the smallest
    2**a 3**b 5**c that holds both."""
    assert _amplify.fft_length(samples, dt) == n_fft
    wanted = samples + max(samples, math.ceil(10 / dt))
    smooth = [n for n in range(wanted, n_fft + 1) if _is_smooth(n)]
    assert smooth[0] == n_fft
    used = siteamp.amplify_records(np.ones(samples) * 0.01, dt, 400, 760)
    assert used.n_fft == n_fft and used.frequencies.shape == (n_fft // 2 + 1,)


def _is_smooth(n):
    for prime in (2, 3, 5):
        while n % prime == 0:
            n //= prime
    return n == 1


@pytest.mark.parametrize("model", MODELS)
def test_an_impulse_at_the_end_does_not_appear_at_the_start(model):
    """The output is the record filtered on a line, not on a circle: it matches the filtering
    with a padding of 10,000 s, where the padding is long enough to rule wrap-around out."""
    samples = 3000
    acc = np.zeros(samples)
    acc[-1] = 0.3
    out = siteamp.amplify(acc, DT, 180, 1100, model=model, low="hold", phase="zero", match=False)

    def filtered(n_fft):
        factors = siteamp.amplification(model, 180, 1100, 0.3).interpolate(np.fft.rfftfreq(n_fft, DT))[0]
        return np.fft.irfft(np.fft.rfft(acc, n_fft) * factors, n_fft)[:samples]

    on_a_line = filtered(2**20)
    peak = np.abs(on_a_line).max()
    assert np.argmax(np.abs(out)) == samples - 1
    assert np.abs(out - on_a_line).max() < 1e-4 * peak
    # Without padding the same filter folds the impulse onto the start.
    assert np.abs(filtered(samples) - on_a_line)[:50].max() > 0.1 * peak


@pytest.mark.parametrize("model", MODELS)
def test_the_factors_at_the_bins_are_the_package_interpolation_bit_for_bit(model):
    acc = _records((2, 3, 900))
    used = siteamp.amplify_records(
        acc, DT, [[200, 300, 400], [700, 900, 1500]], 760, model=model, pga="record", low="hold", phase="zero",
        match=False,
    )
    sites = siteamp.amplification(model, used.vs30.ravel(), used.vs30_sim.ravel(), used.pga.ravel())
    expected = sites.interpolate(used.frequencies).reshape(2, 3, -1)
    assert bits(used.factors).tobytes() == bits(expected).tobytes()
    # Held at 0 Hz and below the band at the band's lowest factor.
    assert used.frequencies[0] == 0.0
    np.testing.assert_array_equal(used.factors[..., 0], sites.spectral_factors[:, 0].reshape(2, 3))
    assert bits(used.acc).tobytes() == bits(
        siteamp.amplify(acc, DT, used.vs30, 760, model=model, pga="record", low="hold", phase="zero", match=False)
    ).tobytes()


def test_the_own_peak_of_integer_counts_does_not_wrap_around():
    counts = np.array([0, -128, 5, 3], dtype=np.int8)
    used = siteamp.amplify_records(counts, DT, 300, 760, units="cm/s2")
    assert used.pga == 128 / 980.665


def test_pga_none_is_the_record_own_peak_in_g():
    acc = _records((3, 800)) * np.array([1.0, 3.0, 0.2])[:, None]
    peaks = np.abs(acc).max(axis=1)
    used = siteamp.amplify_records(acc, DT, 300, 760, model="cb14")
    np.testing.assert_array_equal(used.pga, peaks)
    given = siteamp.amplify(acc, DT, 300, 760, model="cb14", pga=peaks)
    assert bits(used.acc).tobytes() == bits(given).tobytes()
    # The PGA changes CB14's factors, so a wrong PGA would show.
    other = siteamp.amplify(acc, DT, 300, 760, model="cb14", pga=peaks * 2)
    assert not np.array_equal(other, given)


@pytest.mark.parametrize(("units", "per_g"), [("m/s2", 9.80665), ("cm/s2", 980.665)])
def test_units_fix_the_pga_and_the_output(units, per_g):
    acc = _records((2, 1200))
    in_g = siteamp.amplify_records(acc, DT, 250, 760, model="cb14", match=False)
    converted = siteamp.amplify_records(acc * per_g, DT, 250, 760, model="cb14", units=units, match=False)
    np.testing.assert_allclose(converted.pga, in_g.pga, rtol=1e-15)
    np.testing.assert_allclose(converted.acc, in_g.acc * per_g, rtol=0, atol=1e-13 * per_g)
    assert converted.units == units
    # A PGA given in the same units is the PGA in g that the factors see.
    given = siteamp.amplify_records(acc * per_g, DT, 250, 760, model="cb14", units=units, pga=0.3 * per_g)
    np.testing.assert_allclose(given.pga, 0.3, rtol=1e-15)


def test_vs30_per_station_broadcasts_over_the_components():
    acc = _records((3, 2, 600))
    per_station = siteamp.amplify(acc, DT, [200, 500, 900], 760)
    per_record = siteamp.amplify(acc, DT, [[200, 200], [500, 500], [900, 900]], 760)
    assert bits(per_station).tobytes() == bits(per_record).tobytes()
    assert siteamp.amplify(np.empty((0, 4, 100)), DT, 300, 760).shape == (0, 4, 100)


def _bad(acc=None, **change):
    arguments = {"acc": _records((2, 3, 200)) if acc is None else acc, "dt": DT, "vs30": 300, "vs30_sim": 760,
                 "components": ["E", "N", "Z"]}
    arguments.update(change)
    return arguments


def _with(value, index):
    acc = _records((2, 3, 200))
    acc[index] = value
    return acc


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (_bad(acc=_with(np.nan, (1, 2, 17))), ValueError, r"acc holds a nan sample \(record \(1, 2\), sample 17\)"),
        (_bad(acc=_with(-np.inf, (0, 1, 0))), ValueError, r"acc holds a -inf sample \(record \(0, 1\), sample 0\)"),
        (_bad(dt=0.0), ValueError, "dt must be a positive, finite number of seconds, not 0.0"),
        (_bad(dt=-0.01), ValueError, "dt must be a positive"),
        (_bad(dt=float("nan")), ValueError, "dt must be a positive"),
        (_bad(dt=float("inf")), ValueError, "dt must be a positive"),
        (_bad(dt=[0.01, 0.02]), TypeError, "dt must be a single real number"),
        (_bad(dt="0.01"), TypeError, "dt must be a single real number"),
        (_bad(dt=np.ma.masked_array(0.01, mask=True)), ValueError, "dt is masked"),
        (_bad(dt=1e-320), ValueError, "dt = 1e-320 s is too small"),
        # FFTs beyond the bound, refused before anything is allocated (37.5 GiB asked for 1e-9, before).
        (_bad(acc=np.ones((2, 3, 100)), dt=1e-9), ValueError,
         r"^dt = 1e-09 s with 100 samples needs an FFT of at least 10000000100 points .* beyond the bound of "
         r"268435456 \(2\*\*28\); is dt in seconds\?$"),
        (_bad(acc=np.ones((2, 3, 100)), dt=1e-300), ValueError,
         r"^dt = 1e-300 s with 100 samples needs an FFT of at least 1e\+301 points \(the record and 1e\+301 samples"),
        (_bad(acc=np.empty((3, 0))), ValueError, r"acc holds empty records \(shape \(3, 0\)"),
        (_bad(acc=0.5), ValueError, "acc must hold records"),
        (_bad(acc=np.ones((2, 3, 4), dtype=complex)), TypeError, "acc is complex"),
        (_bad(vs30=[300, 400, 500]), ValueError, r"vs30 of shape \(3,\) does not broadcast over the records of acc \(2 x 3\)"),
        (_bad(vs30_sim=np.ones((2, 4))), ValueError, r"vs30_sim of shape \(2, 4\) does not broadcast"),
        (_bad(pga=[0.1, 0.2, 0.3, 0.4]), ValueError, "pga of shape"),
        (_bad(vs30=[300, np.nan]), ValueError, r"vs30 must be finite and positive; it is nan \(at index 1\)"),
        (_bad(vs30_sim=0), ValueError, "vs30_sim must be finite and positive; it is 0.0"),
        (_bad(pga=-0.1), ValueError, "pga must be finite and zero or positive"),
        (_bad(units="gal"), ValueError, "unknown units 'gal'; choose one of 'g', 'm/s2', 'cm/s2'"),
        (_bad(model="cb19"), ValueError, "unknown model 'cb19'"),
        (_bad(model=None), ValueError, "unknown model None"),
        (_bad(fft="fftw"), ValueError, "unknown fft 'fftw'"),
        (_bad(workers=0), ValueError, "workers must be at least 1"),
    ],
    ids=lambda value: None,
)
def test_bad_input_is_refused_with_a_message_naming_it(arguments, error, message):
    with pytest.raises(error, match=message):
        siteamp.amplify(**arguments)


@pytest.mark.parametrize("workers", [1, 4])
def test_the_first_record_with_a_bad_sample_is_named_whichever_batch_meets_one_first(workers, monkeypatch):
    monkeypatch.setattr(_amplify, "BATCH_BYTES", 1)  # a record a batch
    acc = _records((16, 300))
    acc[5, 40] = np.inf
    acc[12, 3] = np.nan
    with pytest.raises(ValueError, match=r"acc holds a inf sample \(record 5, sample 40\)"):
        siteamp.amplify(acc, DT, 300, 760, workers=workers)


@pytest.mark.thread_unsafe(reason="hides an FFT library from the whole process")
@pytest.mark.parametrize(
    ("library", "hidden", "message"),
    [
        ("scipy", ("scipy", "scipy.fft"), r"fft='scipy' needs SciPy.*pip install 'siteamp\[fft\]' \(or pip install scipy\)"),
        ("ducc0", ("ducc0",), r"fft='ducc0' needs ducc0.*pip install 'siteamp\[fft\]' \(or pip install ducc0\)"),
    ],
)
def test_a_missing_fft_library_is_refused_clearly_by_every_entry(monkeypatch, library, hidden, message):
    import sys

    for module in hidden:
        monkeypatch.setitem(sys.modules, module, None)
    acc = np.zeros((2, 10))
    calls = [
        lambda: siteamp.amplify(acc, DT, 300, 760, fft=library),
        lambda: siteamp.amplify_records(acc, DT, 300, 760, fft=library),
        lambda: siteamp.cb14_check(acc, DT, 300, 760, fft=library),
    ]
    if library == "ducc0" and importlib.util.find_spec("dask") is not None:
        from siteamp import dask as chunked

        calls.append(lambda: chunked.amplify(acc, DT, 300, 760, fft=library))
    for call in calls:
        with pytest.raises(ImportError, match=message):
            call()
    assert siteamp.amplify(acc, DT, 300, 760).shape == (2, 10)


@pytest.mark.parametrize("fft", OPTIONAL_LIBRARIES)
@pytest.mark.parametrize(
    "keywords", [{}, {"low": "hold", "phase": "zero"}, {"model": "cb14", "match": True}], ids=["default", "held", "matched"]
)
def test_the_libraries_differ_by_rounding_only_and_the_result_says_which_was_used(fft, keywords):
    acc = _records((3, 2, 1500))
    vs30 = [180.0, 400.0, 1100.0]
    reference = siteamp.amplify_records(acc, DT, vs30, 760, **keywords)
    other = siteamp.amplify_records(acc, DT, vs30, 760, fft=fft, **keywords)
    assert (reference.fft, other.fft) == ("numpy", fft)
    if fft == "ducc0":
        assert bits(other.acc).tobytes() != bits(reference.acc).tobytes()  # its own rounding, hence the record
    # A few units in the last place of each record's peak; matching iterates on top of that, and its
    # filter's amplitude stays as close (rounding, not another number of iterations). Its time stage
    # takes slopes as differences of spectra over a probe of 2% of a wavelet, which divide rounding by
    # the probe: there the records agree to about 1e-12 of their peaks (another step would be 1e-3).
    peak = np.abs(reference.acc).max(axis=-1, keepdims=True)
    assert np.max(np.abs(other.acc - reference.acc) / peak) < (1e-11 if keywords.get("match") else 1e-13)
    np.testing.assert_allclose(other.factors, reference.factors, rtol=1e-12, atol=0)


@pytest.mark.parametrize("model", MODELS)
def test_a_record_is_numpy_own_filter_bit_for_bit(model):
    """rfft, times the factors at the bins as NumPy multiplies a complex array by a
    real one, irfft: the same bits, signed zeros of silent records included."""
    acc = _records((4, 700))
    acc[1] = -0.0
    acc[2, 300:] = 0.0
    used = siteamp.amplify_records(
        acc, DT, [200, 450, 800, 1200], 760, model=model, pga=[0.1, 0.0, 0.3, 0.5], low="hold", phase="zero",
        match=False,
    )
    padded = np.zeros((4, used.n_fft))
    padded[:, :700] = acc
    spectrum = np.fft.rfft(padded, axis=-1)
    np.multiply(spectrum, used.factors, out=spectrum)
    expected = np.fft.irfft(spectrum, used.n_fft, axis=-1)[:, :700]
    assert bits(used.acc).tobytes() == bits(expected).tobytes()


def test_the_product_of_a_spectrum_and_its_factors_keeps_numpy_signed_zeros():
    from siteamp import _filter

    parts = np.array([0.0, -0.0, 1.5, -2.25, 5e-324])
    re, im = (grid.ravel() for grid in np.meshgrid(parts, parts))
    spectrum = (re + 1j * im).reshape(1, -1)
    spectrum.imag[0] = im  # a complex constructor would lose -0.0 imaginary parts
    bins = spectrum.shape[1]
    # Every bin on the first model frequency: every factor is the site's first, unchanged.
    layout = (np.array([bins], dtype=np.int64), np.zeros(bins), np.arange(bins, dtype=np.int64),
              np.zeros(bins, dtype=np.int64))
    for factor in (0.75, 3.0):
        expected = spectrum * np.full(bins, factor)
        got = spectrum.copy()
        _filter.apply_factors(np.array([[factor, 2.0]]), *layout, np.empty((1, bins)), got)
        assert bits(got.view(np.float64)).tobytes() == bits(expected.view(np.float64)).tobytes()


def _filter_arguments(**changes):
    bins = 6
    arguments = {
        "table": np.ones((2, 3)),
        "per_interval": np.array([4, 2], dtype=np.int64),
        "position": np.linspace(0, 1, bins),
        "exact": np.array([0, 5], dtype=np.int64),
        "column": np.array([0, 2], dtype=np.int64),
        "factors": np.empty((2, bins)),
        "spectrum": np.zeros((2, bins), dtype=np.complex128),
    }
    arguments.update(changes)
    return list(arguments.values())


@pytest.mark.parametrize(
    ("changes", "error", "message"),
    [
        ({"table": np.ones((2, 3), dtype=np.float32)}, TypeError,
         r"table must hold float64 values in this machine's byte order, not items of format 'f' \(4 bytes\)"),
        ({"table": np.ones((2, 3), dtype=">f8")}, TypeError, r"not items of format '>d' \(8 bytes\)"),
        ({"per_interval": np.array([4, 2], dtype=np.int32)}, TypeError, "per_interval must hold int64"),
        ({"spectrum": np.zeros((2, 6))}, TypeError, "spectrum must hold complex128"),
        ({"factors": np.empty((2, 6))[:, ::-1]}, TypeError, "factors must be a C-contiguous, writable"),
        ({"position": np.zeros((1, 6))}, ValueError, "position must have 1 dimension"),
        ({"per_interval": np.array([4, 1], dtype=np.int64)}, ValueError, "counts 5 bins, position has 6"),
        ({"per_interval": np.array([4, 3], dtype=np.int64)}, ValueError, "counts more bins than the 6 of position"),
        ({"per_interval": np.array([7, -1], dtype=np.int64)}, ValueError, "negative count"),
        # Counts whose sum wraps around to the bins' count: each is checked against what is left.
        ({"per_interval": np.array([2**63 - 1, 2**63 - 1, 8], dtype=np.int64), "table": np.ones((2, 4))},
         ValueError, "per_interval counts more bins than the 6 of position"),
        ({"exact": np.array([0, 6], dtype=np.int64)}, ValueError, "exact names bin 6"),
        ({"column": np.array([0, 3], dtype=np.int64)}, ValueError, "column names frequency 3"),
        ({"column": np.array([0], dtype=np.int64)}, ValueError, "as many values"),
        ({"table": np.ones((2, 2))}, ValueError, "table has 2 columns, the layout needs 3"),
        ({"factors": np.empty((3, 6))}, ValueError, "as many rows"),
        ({"spectrum": np.zeros((2, 5), dtype=np.complex128)}, ValueError, "a column for each of the 6 bins"),
    ],
)
def test_the_filter_kernel_refuses_a_layout_outside_its_arrays(changes, error, message):
    from siteamp import _filter

    with pytest.raises(error, match=message):
        _filter.apply_factors(*_filter_arguments(**changes))
    _filter.apply_factors(*_filter_arguments())  # and takes a consistent one


def _phase_arguments(function, **changes):
    """Consistent arguments of one of the minimum phase's native steps (n_fft 8, 5 bins), with changes."""
    arguments = {
        "cepstrum_input": {"doubled_logs": np.zeros((2, 5), dtype=np.complex128), "trig": np.ones((2, 4)),
                           "y": np.empty((2, 4)), "first_odd": np.empty(2)},
        "phase_input": {"transformed": np.zeros((2, 3), dtype=np.complex128), "first_odd": np.zeros(2),
                        "trig": np.ones((2, 4)), "n_fft": 8, "y": np.empty((2, 4))},
        "phase_output": {"transformed": np.zeros((2, 3), dtype=np.complex128), "phase": np.empty((2, 5))},
        "rotate": {"spectrum": np.zeros((2, 5), dtype=np.complex128), "phase": np.zeros((1, 5)),
                   "place": np.array([0, 0], dtype=np.int64)},
        "rotation": {"phase": np.zeros((2, 5)), "out": np.empty((2, 5), dtype=np.complex128)},
        "scale": {"spectrum": np.zeros((2, 5), dtype=np.complex128), "factors": np.zeros((1, 5)),
                  "place": np.array([0, 0], dtype=np.int64)},
    }[function]
    arguments.update(changes)
    return list(arguments.values())


@pytest.mark.parametrize(
    ("function", "changes", "error", "message"),
    [
        ("cepstrum_input", {"trig": np.ones((2, 3))}, ValueError, "m even"),
        ("cepstrum_input", {"doubled_logs": np.zeros((2, 4), dtype=np.complex128)}, ValueError,
         r"doubled_logs must have the shape \(2, 5\)"),
        ("cepstrum_input", {"y": np.empty((3, 4))}, ValueError, r"y must have the shape \(2, 4\)"),
        ("cepstrum_input", {"first_odd": np.empty(1)}, ValueError, "first_odd must have the shape"),
        ("phase_input", {"n_fft": 12}, ValueError, "n_fft a multiple of 4"),
        ("phase_input", {"n_fft": "8"}, TypeError, "n_fft must be an int"),
        ("phase_input", {"transformed": np.zeros((2, 4), dtype=np.complex128)}, ValueError,
         r"transformed must have the shape \(2, 3\)"),
        ("phase_output", {"phase": np.empty((2, 6))}, ValueError, "m even"),
        ("phase_output", {"transformed": np.zeros((2, 2), dtype=np.complex128)}, ValueError, "transformed must"),
        ("rotate", {"place": np.array([0, 1], dtype=np.int64)}, ValueError, "place names row 1, outside the 1 rows"),
        ("rotate", {"place": np.array([0], dtype=np.int64)}, ValueError, "a value for each row"),
        ("rotate", {"place": None}, ValueError, "a row for each of spectrum's"),
        ("rotate", {"phase": np.zeros((1, 4))}, ValueError, "a column for each of spectrum's 5 bins"),
        ("rotate", {"phase": np.zeros((1, 5), dtype=np.complex128)}, TypeError, "phase must hold float64"),
        ("scale", {"place": np.array([1, 0], dtype=np.int64)}, ValueError, "outside the 1 rows of factors"),
        ("scale", {"factors": np.zeros((1, 4))}, ValueError, "factors must have a column for each of spectrum's 5"),
        ("scale", {"spectrum": np.zeros((2, 5))}, TypeError, "spectrum must hold complex128"),
        ("rotation", {"out": np.empty((2, 4), dtype=np.complex128)}, ValueError, "out must have the shape"),
        ("rotation", {"out": np.empty((2, 5), dtype=np.complex128)[:, ::-1]}, TypeError, "C-contiguous, writable"),
    ],
)
def test_the_minimum_phase_steps_refuse_arrays_of_other_shapes(function, changes, error, message):
    from siteamp import _filter

    with pytest.raises(error, match=message):
        getattr(_filter, function)(*_phase_arguments(function, **changes))
    getattr(_filter, function)(*_phase_arguments(function))  # and take consistent ones


def test_scale_multiplies_each_row_by_its_placed_factors_each_operation_rounded_on_its_own():
    from siteamp import _filter

    rng = np.random.default_rng(4)
    spectrum = rng.standard_normal((3, 7)) + 1j * rng.standard_normal((3, 7))
    factors = rng.random((2, 7)) + 0.5
    place = np.array([1, 0, 1], dtype=np.int64)
    scaled = spectrum.copy()
    _filter.scale(scaled, factors, place)
    # A real factor's product has no sum to fuse: each part is one rounded product.
    np.testing.assert_array_equal(scaled.real, spectrum.real * factors[place])
    np.testing.assert_array_equal(scaled.imag, spectrum.imag * factors[place])


def test_the_rotation_of_a_spectrum_overlapping_its_phase_is_refused():
    from siteamp import _filter

    memory = np.zeros((2, 10))
    spectrum = memory.view(np.complex128)  # (2, 5)
    with pytest.raises(ValueError, match="must not overlap"):
        _filter.rotate(spectrum, memory[:1, :5], np.array([0, 0], dtype=np.int64))


@pytest.mark.thread_unsafe  # runs threads of its own
@pytest.mark.skipif(os.environ.get("SITEAMP_SANITIZED") == "thread",
                    reason="the writer races with the call's copy on purpose")
def test_a_thread_writing_into_the_layout_during_calls_cannot_make_the_kernel_write_outside():
    """The layout is checked, then used while the thread works detached: an index that
    another thread changes in between must not be the one used."""
    import threading

    from siteamp import _filter

    bins = 1 << 18  # a long pass over the bins between the check and the use of `exact`
    layout = (np.array([bins], dtype=np.int64), np.linspace(0, 1, bins), np.array([0, bins - 1], dtype=np.int64),
              np.array([0, 1], dtype=np.int64))
    exact = layout[2]
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            exact[1] = 1 << 40  # far outside the bins
            exact[1] = bins - 1

    writer = threading.Thread(target=flip)
    writer.start()
    calls = refused = 0
    try:
        # Until some calls have gone through while the writer ran: on a loaded machine the
        # writer may be descheduled holding the outside index for many calls in a row.
        while calls < 200 or (calls == refused and calls < 20_000):
            calls += 1
            try:
                _filter.apply_factors(np.ones((1, 2)), *layout, np.empty((1, bins)),
                                      np.zeros((1, bins), dtype=np.complex128))
            except ValueError as error:
                assert "exact names bin" in str(error)  # (a copy made during a write may be torn)
                refused += 1
    finally:
        stop.set()
        writer.join()
    assert refused < calls  # and some calls went through while the writer ran


def test_the_work_arrays_are_freed_when_the_call_returns(monkeypatch):
    """Without waiting for the garbage collector: each call's arrays are several
    megabytes a thread, and calls of a streaming command follow each other."""
    import gc
    import weakref

    made = []
    scratch = _amplify._Job.scratch

    def recorded(job):
        work = scratch(job)
        made.append(weakref.ref(work))
        return work

    monkeypatch.setattr(_amplify._Job, "scratch", recorded)
    monkeypatch.setattr(_amplify, "BATCH_BYTES", 1)  # a batch a record: every thread makes its arrays
    gc.disable()
    try:
        siteamp.amplify(_records((16, 500)), DT, 400, 760, workers=4)
        alive = sum(ref() is not None for ref in made)
    finally:
        gc.enable()
    assert made and alive == 0


def test_the_fft_bound_is_the_last_length_taken():
    assert _amplify.fft_length(1, 10.0 / (_amplify.MAX_FFT_LENGTH - 1)) == _amplify.MAX_FFT_LENGTH
    with pytest.raises(ValueError, match=r"needs an FFT of at least 268435457 points"):
        _amplify.fft_length(1, 10.0 / _amplify.MAX_FFT_LENGTH)


def test_a_model_object_is_taken_wherever_a_name_is():
    acc = _records((2, 300))
    for name, model in siteamp.MODELS.items():
        by_name = siteamp.amplify(acc, DT, [300, 500], 760, model=name.upper())
        assert bits(siteamp.amplify(acc, DT, [300, 500], 760, model=model)).tobytes() == bits(by_name).tobytes()
        assert siteamp.amplify_records(acc, DT, [300, 500], 760, model=model).model is model


@pytest.mark.parametrize(
    ("acc", "vs30", "message"),
    [(np.full(100, 1e306), 300.0, r"^the record does not stay finite when amplified: .* \(its peak \|sample\| is 1e\+306,"),
     (np.full((3, 100), 1e290), [300.0, 1e-300, 300.0],
      r"^record 1 does not stay finite when amplified: .*, vs30 1e-300 m/s, vs30_sim 760.0 m/s\)")],
    ids=["samples too large", "a factor too large"],
)
def test_a_record_whose_result_overflows_is_named_not_returned_as_inf(acc, vs30, message):
    with np.errstate(over="ignore", invalid="ignore"), pytest.raises(ValueError, match=message):
        siteamp.amplify(acc, DT, vs30, 760.0)


def test_records_another_thread_changed_during_the_call_get_a_clear_error(monkeypatch):
    """A batch saw a sample that was not finite, and the records no longer hold one."""
    def saw_nan(self, start, stop, scratch):
        raise _amplify._NotFinite

    monkeypatch.setattr(_amplify._Job, "run", saw_nan)
    with pytest.raises(RuntimeError, match=r"^acc changed while it was amplified"):
        siteamp.amplify(_records((2, 100)), DT, 300, 760)
