"""`siteamp.dask`: lazy factors chunked along sites, the bits of one in-memory call on the threaded
scheduler and on `dask.distributed` workers in other processes; Dask stays optional."""

import subprocess
import sys

import numpy as np
import pytest
from package_support import MODELS, bits

import siteamp

da = pytest.importorskip("dask.array", reason="Dask is not installed (pip install 'siteamp[dask]')")
import siteamp.dask  # noqa: E402  (after the skip)

WIDTH = {"cb14": 22, "ba18": 301}


def _sites(n, seed=3):
    rng = np.random.default_rng(seed)
    return rng.uniform(150, 1500, n), rng.uniform(300, 1100, n), rng.uniform(0, 1.5, n)


def _same_bits(lazy, expected):
    assert bits(lazy).tobytes() == bits(expected).tobytes()


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize(
    ("chunks", "scalars"),
    [((1000,), False), ((333, 1, 666), False), ((100,) * 10, False), ((400, 600), True), ((1000,), True)],
    ids=["one chunk", "uneven chunks", "ten chunks", "two chunks, scalars broadcast", "one chunk, scalars broadcast"],
)
def test_threaded_scheduler_gives_the_bits_of_one_call(model, chunks, scalars):
    vs30, vs30_sim, pga = _sites(1000)
    if scalars:
        vs30_sim, pga = 760.0, np.array([0.3])
    lazy = siteamp.dask.amplification(model, da.from_array(vs30, chunks=(chunks,)), vs30_sim, pga)
    assert lazy.chunks == (chunks, (WIDTH[model],)) and lazy.dtype == np.float64
    _same_bits(lazy.compute(scheduler="threads"), siteamp.amplification(model, vs30, vs30_sim, pga, check="off").factors)


def test_inputs_of_any_real_dtype_and_chunking_are_aligned_to_the_first_per_site_array():
    vs30, vs30_sim, pga = _sites(500)
    as_int = np.rint(vs30).astype(np.int32)
    lazy = siteamp.dask.campbell_bozorgnia_2014(
        760, da.from_array(vs30_sim, chunks=125), da.from_array(pga.astype(np.float32), chunks=300)
    )
    assert lazy.chunks[0] == (125,) * 4
    _same_bits(lazy.compute(), siteamp.campbell_bozorgnia_2014(760, vs30_sim, pga.astype(np.float32)).factors)
    chosen = siteamp.dask.campbell_bozorgnia_2014(da.from_array(as_int, chunks=50), vs30_sim, pga, chunks=200)
    assert chosen.chunks[0] == (200, 200, 100)
    _same_bits(chosen.compute(), siteamp.campbell_bozorgnia_2014(as_int, vs30_sim, pga).factors)


def test_plain_inputs_get_blocks_of_about_the_configured_chunk_size():
    import dask

    vs30, vs30_sim, pga = _sites(10_000)
    with dask.config.set({"array.chunk-size": "256 KiB"}):
        lazy = siteamp.dask.bayless_abrahamson_2018(vs30, vs30_sim, pga)
    assert lazy.chunks[0][0] == 256 * 1024 // (8 * 301)
    _same_bits(lazy.compute(), siteamp.bayless_abrahamson_2018(vs30, vs30_sim, pga, check="off").factors)
    assert siteamp.dask.campbell_bozorgnia_2014([], 760, 0.1).compute().shape == (0, 22)


def test_nothing_is_computed_until_asked():
    import dask

    calls = []

    def load(start):
        calls.append(start)
        return np.linspace(200.0, 800.0, 100)[start:start + 50]

    blocks = [da.from_delayed(dask.delayed(load)(start), shape=(50,), dtype=np.float64) for start in (0, 50)]
    lazy = siteamp.dask.campbell_bozorgnia_2014(da.concatenate(blocks), 760, 0.1)
    assert lazy.shape == (100, 22) and calls == []
    first = lazy[:10].compute(scheduler="sync")
    assert calls == [0]  # only the block asked for
    _same_bits(first, siteamp.campbell_bozorgnia_2014(np.linspace(200.0, 800.0, 100)[:10], 760, 0.1).factors)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ((np.ones(3) + 1j, 760, 0.1), TypeError, "vs30 is complex (complex128)"),
        ((np.ones(3), 760, da.from_array(np.array([True, False, True]))), TypeError, "pga is boolean; give numbers"),
        ((da.from_array(np.array(["300"])), 760, 0.1), TypeError, "vs30 holds text"),
        ((da.ones((3, 2)), 760, 0.1), ValueError, "vs30 must be a single value or one value per site"),
        ((da.ones(3), da.ones(2), 0.1), ValueError, "do not broadcast to one set of sites: vs30 has 3, vs30_sim has 2"),
    ],
)
def test_inputs_that_are_not_sites_are_refused_before_anything_runs(arguments, error, message):
    with pytest.raises(error) as caught:
        siteamp.dask.campbell_bozorgnia_2014(*arguments)
    assert message in str(caught.value)


def test_unknown_lengths_are_refused():
    vs30 = da.from_array(np.arange(1.0, 11.0), chunks=5)
    unknown = vs30[vs30 > 3]
    with pytest.raises(ValueError, match="vs30 has chunks of unknown size; call its compute_chunk_sizes"):
        siteamp.dask.campbell_bozorgnia_2014(unknown, 760, 0.1)
    known = siteamp.dask.campbell_bozorgnia_2014(unknown.compute_chunk_sizes(), 760, 0.1)
    _same_bits(known.compute(), siteamp.campbell_bozorgnia_2014(np.arange(4.0, 11.0), 760, 0.1, check="off").factors)


@pytest.mark.thread_unsafe(reason="starts worker processes and a scheduler on loopback")
def test_distributed_workers_in_two_processes_give_the_bits_of_one_call():
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    import os

    vs30, vs30_sim, pga = _sites(20_000, seed=8)
    with (
        distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=2, host="127.0.0.1", dashboard_address=None,
            worker_dashboard_address=None, silence_logs=40,
        ) as cluster,
        distributed.Client(cluster, timeout=60) as client,
    ):
        workers = client.run(os.getpid)
        assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
        assert all(address.startswith("tcp://127.0.0.1:") for address in workers)
        for model in ("cb14", "ba18"):
            lazy = siteamp.dask.amplification(model, da.from_array(vs30, chunks=2_500), vs30_sim, pga)
            future = client.compute(lazy)
            _same_bits(future.result(timeout=120), siteamp.amplification(model, vs30, vs30_sim, pga, check="off").factors)
            ran_on = {worker for holders in client.who_has(client.persist(lazy)).values() for worker in holders}
            assert ran_on <= set(workers)


@pytest.mark.parametrize(
    ("code", "printed"),
    [
        ("import sys, siteamp; siteamp.campbell_bozorgnia_2014([300], 760, 0.1); print('dask' in sys.modules)",
         "False\n"),
        ("import sys; sys.modules['dask'] = None\n"
         "try:\n    import siteamp.dask\nexcept ImportError as error:\n    print(error)",
         "siteamp.dask needs Dask, which cannot be imported (import of dask halted; None in sys.modules); "
         "install it with: pip install 'siteamp[dask]'\n"),
    ],
    ids=["import siteamp never imports dask", "siteamp.dask without dask says what to install"],
)
def test_dask_stays_optional(code, printed):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, printed), done.stderr


def _outcome(compute):
    """The factors `compute()` gives, or the type and first clause of its error."""
    try:
        return np.asarray(compute())
    except (TypeError, ValueError) as error:
        return type(error), str(error).split(";")[0].split(", the first at")[0]


def _both_paths(case):
    """The outcome of the in-memory function on a case's arguments, and of the Dask one."""
    memory = _outcome(lambda: siteamp.campbell_bozorgnia_2014(**case(False), check="off").factors)
    lazy = _outcome(lambda: siteamp.dask.campbell_bozorgnia_2014(**case(True)).compute(scheduler="sync"))
    return memory, lazy


def _masked(values, mask, lazy):
    if not lazy:
        return np.ma.masked_array(values, mask=mask)
    return da.ma.masked_array(da.from_array(np.array(values), chunks=2), mask=da.from_array(np.array(mask), chunks=2))


def _chunked(values, lazy):
    return da.from_array(np.array(values), chunks=2) if lazy else np.array(values)


def _data_array(values, lazy, dims="station"):
    xr = pytest.importorskip("xarray", reason="xarray is not installed")
    data = _chunked(values, lazy)
    return xr.DataArray(data, dims=dims)


def _frame(lazy):
    pd = pytest.importorskip("pandas", reason="pandas is not installed")
    return {"vs30": pd.DataFrame({"station": ["A", "B"], "Vs30 (m/s)": [300.0, 450.0], "pga": [0.1, 0.2]}),
            "vs30_sim": 760.0}


def _series(values, index):
    pd = pytest.importorskip("pandas", reason="pandas is not installed")
    return pd.Series(values, index=index)


# Each case makes the arguments of a call, with Dask arrays where `lazy`. The Dask path
# refuses what the in-memory one refuses, with its message, and takes what it takes.
SAME_RULES = {
    "a masked value": (lambda lazy: dict(vs30=_masked([300.0, 450.0, 600.0], [False, False, True], lazy),
                                         vs30_sim=760.0, pga=0.1), "refused"),
    "a masked array without masked values": (
        lambda lazy: dict(vs30=_masked([300.0, 450.0, 600.0], [False] * 3, lazy), vs30_sim=760.0, pga=0.1), "taken"),
    "NaN": (lambda lazy: dict(vs30=_chunked([300.0, 450.0, np.nan], lazy), vs30_sim=760.0, pga=0.1), "refused"),
    "NaN for every site": (lambda lazy: dict(vs30=_chunked([300.0, 450.0], lazy), vs30_sim=np.nan, pga=0.1),
                           "refused"),
    "NaN for every site, as a Dask array": (
        lambda lazy: dict(vs30=[300.0, 450.0, 500.0], vs30_sim=_chunked(np.nan, lazy), pga=0.1), "refused"),
    "NaN in a DataArray": (lambda lazy: dict(vs30=[300.0, 450.0], vs30_sim=760.0,
                                             pga=_data_array([0.1, np.nan], False)), "refused"),
    "NaN in a DataArray over Dask": (lambda lazy: dict(vs30=[300.0, 450.0], vs30_sim=760.0,
                                                       pga=_data_array([0.1, 0.2, np.nan], lazy)), "refused"),
    "NA in a Series": (lambda lazy: dict(vs30=[300.0, 450.0], vs30_sim=760.0, pga=_series([0.1, None], ["A", "B"])),
                       "refused"),
    "two Series with different indexes": (
        lambda lazy: dict(vs30=_series([300.0, 450.0], ["A", "B"]), vs30_sim=760.0,
                          pga=_series([0.1, 0.2], ["B", "A"])), "refused"),
    "an object element that is no number": (
        lambda lazy: dict(vs30=_chunked(np.array([300.0, "x", 450.0], dtype=object), lazy), vs30_sim=760.0, pga=0.1),
        "refused"),
    "a DataFrame of stations": (_frame, "taken"),
    "an (n, 1) column": (lambda lazy: dict(vs30=_chunked([[300.0], [450.0], [600.0]], lazy), vs30_sim=760.0, pga=0.1),
                         "taken"),
    "a DataArray (n, 1) over Dask": (
        lambda lazy: dict(vs30=_data_array([[300.0], [450.0]], lazy, ("station", "one")), vs30_sim=760.0, pga=0.1),
        "taken"),
    "objects holding numbers": (
        lambda lazy: dict(vs30=_chunked(np.array([300, 450.5, 600], dtype=object), lazy), vs30_sim=760.0, pga=0.1),
        "taken"),
}


@pytest.mark.parametrize(("case", "kind"), SAME_RULES.values(), ids=SAME_RULES.keys())
def test_the_dask_path_takes_and_refuses_what_the_numpy_path_does(case, kind):
    memory, lazy = _both_paths(case)
    if kind == "refused":
        assert isinstance(memory, tuple), memory
        assert lazy == memory
    else:
        assert isinstance(memory, np.ndarray), memory
        _same_bits(lazy, memory)


def test_a_refused_value_in_a_later_block_is_named_by_its_index_in_the_whole():
    vs30 = da.from_array(np.array([300.0, 450.0, 500.0, np.nan, 600.0]), chunks=2)
    with pytest.raises(ValueError, match=r"^vs30 has 1 NaN value, the first at index 3; drop or fill"):
        siteamp.dask.campbell_bozorgnia_2014(vs30, 760.0, 0.1).compute(scheduler="sync")


@pytest.mark.parametrize("chunks", [0, (1, 5), "x"], ids=["zero", "not the sites' count", "text"])
def test_chunks_that_cannot_cut_the_sites_are_refused_naming_them(chunks):
    with pytest.raises(ValueError, match=r"^chunks=.* cannot cut 2 sites into blocks"):
        siteamp.dask.campbell_bozorgnia_2014([300.0, 400.0], 760.0, 0.1, chunks=chunks)
