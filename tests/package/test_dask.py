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
