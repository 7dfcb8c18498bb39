"""`siteamp.dask.amplify`: records chunked by station give the bits of one in-memory call."""

import os
import warnings

import numpy as np
import pytest
from package_support import bits

import siteamp
from siteamp.records.transforms import available

da = pytest.importorskip("dask.array", reason="Dask is not installed (pip install 'siteamp[dask]')")
import siteamp.dask  # noqa: E402  (after the skip)

DT = 0.01


def _records(stations=7, seed=4):
    rng = np.random.default_rng(seed)
    acc = rng.standard_normal((stations, 3, 900)) * 0.05 * np.hanning(900)
    return acc, rng.uniform(150, 1500, stations)


@pytest.mark.parametrize(
    ("chunks", "vs30_chunks", "pga"),
    [((7, 3, 900), None, None), ((2, 3, 900), 3, None), ((3, 1, 300), 7, "per station"), ((1, 3, 900), None, 0.2)],
    ids=["one block", "vs30 chunked otherwise", "time axis chunked, pga per station", "a block per station"],
)
def test_blocks_of_stations_give_the_bits_of_one_call(chunks, vs30_chunks, pga):
    acc, vs30 = _records()
    if pga == "per station":
        pga = np.linspace(0.05, 0.5, 7)
    lazy_vs30 = vs30 if vs30_chunks is None else da.from_array(vs30, chunks=vs30_chunks)
    lazy = siteamp.dask.amplify(da.from_array(acc, chunks=chunks), DT, lazy_vs30, 760, model="cb14", pga=pga,
                                components=["E", "N", "Z"])
    # A station's components stay in one chunk, for its one PGA.
    assert lazy.shape == acc.shape and lazy.chunks[:2] == (da.from_array(acc, chunks=chunks).chunks[0], (3,))
    expected = siteamp.amplify(acc, DT, vs30, 760, model="cb14", pga=pga, components=["E", "N", "Z"])
    assert bits(lazy.compute(scheduler="threads")).tobytes() == bits(expected).tobytes()


@pytest.mark.skipif(not available("ducc0"), reason="ducc0 is not installed")
@pytest.mark.skipif(bool(os.environ.get("SITEAMP_SANITIZED")),
                    reason="ducc0's thread pool: ThreadSanitizer refuses it in forked children, LeakSanitizer's "
                    "scan at exit crashes")
def test_blocks_of_odd_and_even_record_counts_give_ducc0s_bits_of_one_call():
    acc, vs30 = _records()
    # Blocks of one station (3 records) and of two (6): ducc0 sees odd and even batches.
    lazy = siteamp.dask.amplify(da.from_array(acc, chunks=((1, 2, 1, 2, 1), 3, 900)), DT, vs30, 760, fft="ducc0",
                                components=["E", "N", "Z"])
    expected = siteamp.amplify(acc, DT, vs30, 760, fft="ducc0", components=["E", "N", "Z"])
    assert bits(lazy.compute(scheduler="threads")).tobytes() == bits(expected).tobytes()


def test_refusals_come_before_anything_is_computed():
    acc, vs30 = _records()
    lazy = da.from_array(acc, chunks=(2, 3, 900))
    with pytest.raises(ValueError, match=r"vs30 of shape \(6,\) does not broadcast over the records of acc \(7 x 3\)"):
        siteamp.dask.amplify(lazy, DT, vs30[:6], 760)
    with pytest.raises(ValueError, match="dt must be a positive"):
        siteamp.dask.amplify(lazy, -1.0, vs30, 760)
    with pytest.raises(ValueError, match="unknown units"):
        siteamp.dask.amplify(lazy, DT, vs30, 760, units="ft/s2")
    with pytest.raises(ValueError, match="unknown fft 'fftw'; choose 'numpy' \\(the default\\), 'scipy' or 'ducc0'"):
        siteamp.dask.amplify(lazy, DT, vs30, 760, fft="fftw")
    with pytest.raises(ValueError, match="empty records"):
        siteamp.dask.amplify(da.zeros((3, 0)), DT, 300, 760)
    with pytest.raises(ValueError, match="acc has 3 components a station"):
        siteamp.dask.amplify(lazy, DT, vs30, 760)
    with pytest.raises(ValueError, match="component 'Q' is neither a horizontal"):
        siteamp.dask.amplify(lazy, DT, vs30, 760, components=["E", "N", "Q"])
    with pytest.raises(ValueError, match=r"^dt = 1e-09 s with 900 samples needs an FFT of at least"):
        siteamp.dask.amplify(lazy, 1e-9, vs30, 760)
    # Samples are looked at when computed, by the block that holds them.
    acc[5, 1, 10] = np.nan
    bad = siteamp.dask.amplify(da.from_array(acc, chunks=(2, 3, 900)), DT, vs30, 760, pga="record")
    with pytest.raises(ValueError, match="acc holds a nan sample"):
        bad.compute()


# (shape, chunks, where the bad sample is, its value): the message names the record
# by its index in the whole array, as the in-memory call does.
NOT_FINITE = {
    "stations x components, second block": ((8, 3, 300), (2, 3, 300), (5, 1, 10), np.nan),
    "records, third block": ((7, 300), (3, 300), (6, 4), np.inf),
    "stations x components, chunks along both": ((4, 2, 300), (3, 1, 300), (3, 1, 0), -np.inf),
    "one record": ((300,), (300,), (299,), np.nan),
}


@pytest.mark.parametrize(("shape", "chunks", "where", "value"), NOT_FINITE.values(), ids=NOT_FINITE.keys())
def test_a_sample_that_is_not_finite_is_named_by_its_index_in_the_whole_array(shape, chunks, where, value):
    acc = np.random.default_rng(3).standard_normal(shape) * 0.05
    acc[where] = value
    with pytest.raises(ValueError) as in_memory:
        siteamp.amplify(acc, DT, 300, 760, pga="record")
    with pytest.raises(ValueError) as lazily:
        siteamp.dask.amplify(da.from_array(acc, chunks=chunks), DT, 300, 760, pga="record").compute(
            scheduler="synchronous")
    assert str(lazily.value) == str(in_memory.value)
    assert f"sample {where[-1]})" in str(in_memory.value)


# (what is out of place at station 5, component 1 of 8 stations in blocks of 2; the call; how both
# name it): every warning and error of a block names the record as the in-memory call does.
def _vs30_low(acc):
    vs30 = np.full(acc.shape[:2], 400.0)
    vs30[5, 1] = 100.0
    return {"vs30": vs30}


def _vs30_nan(acc):
    vs30 = np.full(acc.shape[:2], 400.0)
    vs30[5, 1] = np.nan
    return {"vs30": vs30, "match": False}


def _peak_high(acc):
    acc[5, 1] *= 1000.0
    return {"vs30": 400.0}


def _pair_apart(acc):
    vs30 = np.full(acc.shape[:2], 400.0)
    vs30[5, 1] = 450.0
    return {"vs30": vs30, "model": "cb14", "match": True}


NAMED = {
    "vs30 out of range": (_vs30_low, {"pga": "record"}, "the first is 100.0, of record (5, 1)"),
    "vs30 not finite": (_vs30_nan, {"pga": "record"}, "vs30 must be finite and positive; it is nan (at index 5, 1)"),
    "peak of a record": (_peak_high, {"pga": "record"}, "of record (5, 1) is above 5 g"),
    "station's peak": (_peak_high, {"components": ["E", "N"]}, "of the horizontals of station 5 is above 5 g"),
    "a pair's vs30 apart": (_pair_apart, {"components": ["E", "N"]}, "vs30 differs within station 5"),
}


@pytest.mark.parametrize("check", ["warn", "raise"])
@pytest.mark.parametrize(("spoil", "options", "named"), NAMED.values(), ids=NAMED.keys())
def test_a_blocks_warnings_and_errors_name_records_in_the_whole_array(spoil, options, named, check):
    acc = np.random.default_rng(5).standard_normal((8, 2, 300)) * 0.05
    options = {**spoil(acc), **options, "check": check}
    vs30 = options.pop("vs30")
    raising = check == "raise" or "match" in options

    def said(call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if raising:
                with pytest.raises(ValueError) as error:
                    call()
                return [str(error.value)]
            call()
        return [str(warning.message) for warning in caught if issubclass(warning.category, siteamp.RangeWarning)]

    in_memory = said(lambda: siteamp.amplify(acc, DT, vs30, 760, **options))
    lazily = said(lambda: siteamp.dask.amplify(da.from_array(acc, chunks=(2, 2, 300)), DT, vs30, 760,
                                               **options).compute(scheduler="synchronous"))
    assert any(named in message for message in in_memory), in_memory
    assert any(named in message for message in lazily), lazily


def test_matched_cb14_keeps_a_station_pair_in_one_block():
    acc, vs30 = _records(stations=3)
    pairs = acc[:, :2, :]
    lazy = siteamp.dask.amplify(da.from_array(pairs, chunks=(1, 1, 900)), DT, vs30, 760, model="cb14", match=True,
                                phase="zero")
    assert lazy.chunks[1] == (2,)
    expected = siteamp.amplify(pairs, DT, vs30, 760, model="cb14", match=True, phase="zero")
    assert bits(lazy.compute(scheduler="threads")).tobytes() == bits(expected).tobytes()


def test_a_model_object_is_taken_as_its_name():
    acc, vs30 = _records(stations=3)
    lazy = da.from_array(acc, chunks=(1, 3, 900))
    by_object = siteamp.dask.amplify(lazy, DT, vs30, 760, model=siteamp.MODELS["cb14"], pga="record")
    assert bits(by_object.compute(scheduler="sync")).tobytes() == bits(
        siteamp.amplify(acc, DT, vs30, 760, model="cb14", pga="record")).tobytes()


def test_the_default_matches_block_by_block_and_falls_back_once_where_it_cannot():
    acc = np.random.default_rng(6).standard_normal((4, 2, 600)) * 0.05
    vs30 = np.full((4, 2), 400.0)
    vs30[3, 1] = 450.0  # station 3's pair is matched record by record, in memory and in its block alike
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected = siteamp.amplify(acc, DT, vs30, 760, model="cb14")
        lazy = siteamp.dask.amplify(da.from_array(acc, chunks=(2, 2, 600)), DT, vs30, 760, model="cb14")
        assert bits(lazy.compute(scheduler="synchronous")).tobytes() == bits(expected).tobytes()
    said = [str(w.message) for w in caught if w.category is UserWarning]
    assert len(said) == 2 and said[0] == said[1] and "differs within station 3: each" in said[0]
    # A dt too coarse to match is found as the graph is built: one warning, the plain filter's bits.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lazy = siteamp.dask.amplify(da.from_array(acc, chunks=(1, 2, 600)), 6.0, 400, 760, model="cb14", check="off")
        said = [str(w.message) for w in caught]
        out = lazy.compute(scheduler="synchronous")
    assert len(said) == 1 and "dt = 6 s is too coarse for any CB14 period" in said[0] and len(caught) == 1
    plain = siteamp.amplify(acc, 6.0, 400, 760, model="cb14", check="off", match=False)
    assert bits(out).tobytes() == bits(plain).tobytes()
