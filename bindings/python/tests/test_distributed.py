"""zaltruvmix.distributed on a LocalCluster of three worker processes: the
single-process fit's bits and trace bytes for every chunking, the refusals it
makes, and a worker killed mid-fit."""

import os
import subprocess
import sys

import numpy as np
import pytest

import zaltruvmix
from zaltruvmix._fit import model_size

from conftest import bits, mixture_data

pytest.importorskip("distributed")
import zaltruvmix.distributed  # noqa: E402
from zaltruvmix.distributed._data import as_row_chunks  # noqa: E402


def test_importing_the_package_leaves_dask_out():
    code = ("import sys, zaltruvmix, numpy; zaltruvmix.fit(numpy.array([0.1, 0.3, 2.9, 3.2]), 2); "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "[]"


def test_without_dask_the_package_fits_and_the_distributed_module_says_what_it_needs():
    code = """
import importlib.abc, sys
class NoDask(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] in ("dask", "distributed"):
            raise ModuleNotFoundError(f"No module named {name!r}")
sys.meta_path.insert(0, NoDask())
import numpy, zaltruvmix
print(zaltruvmix.fit(numpy.array([0.1, 0.3, 2.9, 3.2, 3.0, 0.2]), 2).converged)
try:
    import zaltruvmix.distributed
except ImportError as e:
    print(e)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    fitted, message = out.stdout.splitlines()
    assert fitted == "True"
    assert message.startswith("zaltruvmix.distributed needs the dask and distributed packages")
    assert "python3-dask" in message and "zaltruvmix[distributed]" in message


def chunk_futures(client, x, rows):
    from distributed import futures_of
    xd = as_row_chunks(x, lambda n_obs, n_var: rows, None).persist()
    by_key = {f.key: f for f in futures_of(xd)}
    return [by_key[k] for (k,) in xd.__dask_keys__()]


def scaled_data(seed, n_obs, n_var, signed_zeros=False):
    """Values over six decades (the sums cross binades), ties, and optionally
    both zeros in the first column."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_obs, n_var)) * 10.0 ** rng.integers(-3, 3, (n_obs, n_var))
    x[::7] = x[0]
    if signed_zeros:
        x[::5, 0], x[1::5, 0] = -0.0, 0.0
    return x


# n_obs, n_var, n_level, rows per chunk, both zeros in a column
START_CASES = [(40, 3, 3, 1, False), (101, 2, 4, 7, False), (1000, 5, 3, 333, False), (7, 1, 2, 7, False),
               (2, 2, 2, 1, False), (101, 2, 4, 10, True), (60, 2, 3, 60, True)]


def library_start(x, n_level):
    """zaltruvmix_start's default start of data held in this process."""
    import ctypes
    from zaltruvmix._fit import parameters_struct
    from zaltruvmix._host import call, pointer
    n_obs, n_var = x.shape
    n_pattern = model_size(n_level, n_var)[1]
    start = {"pi": np.zeros(n_level), "alpha": np.zeros(max(n_pattern, 1)), "mu": np.zeros((n_var, n_level)),
             "sigma2": np.zeros((n_var, n_level))}
    p = parameters_struct(start["pi"], start["alpha"], start["mu"], start["sigma2"])
    call("zaltruvmix_start", pointer(x), n_obs, n_var, n_level, 0, 0, ctypes.byref(p))
    start["alpha"] = start["alpha"][:n_pattern]
    return start


@pytest.mark.parametrize("n_obs,n_var,n_level,rows,zeros", START_CASES)
def test_default_start_equals_the_library_start(cluster, n_obs, n_var, n_level, rows, zeros):
    """A fit without iterations returns its start: the chain's passes over
    the chunks give zaltruvmix_start's bits on the whole data."""
    x = scaled_data(n_obs, n_obs, n_var, zeros)
    got = zaltruvmix.distributed.fit(x, n_level, client=cluster, rows_per_chunk=rows, max_iter=0)
    for key, want in library_start(x, n_level).items():
        np.testing.assert_array_equal(bits(getattr(got, key)), bits(want), err_msg=key)


# n_obs, n_config, threads, Dask's array.chunk-size, rows per chunk: two
# chunks a thread, more where a chunk's z would pass the chunk size, a whole
# number a thread, at most 1024 chunks or one a thread.
DEFAULT_CHUNKING = [(1000, 8, 4, "128MiB", 125), (5, 8, 16, "128MiB", 1), (400_000, 243, 3, "128MiB", 66_667),
                    (400_000, 243, 3, "32MiB", 16_667), (10**6, 243, 4, "128MiB", 62_500),
                    (10**9, 243, 3, "128MiB", 977_518), (10**9, 243, 1600, "128MiB", 625_000),
                    (10**7, 243, 100, "128MiB", 50_000), (10**7, 243, 100, "32MiB", 16_667)]


@pytest.mark.parametrize("n_obs,n_config,threads,chunk_size,rows", DEFAULT_CHUNKING)
def test_default_chunking_follows_threads_within_dasks_chunk_size(n_obs, n_config, threads, chunk_size, rows):
    import dask
    from zaltruvmix.distributed._data import chunk_bytes, default_rows_per_chunk
    with dask.config.set({"array.chunk-size": chunk_size}):
        assert default_rows_per_chunk(n_obs, n_config, threads, chunk_bytes()) == rows


# The workers holding each chunk's rows, and where its state first goes:
# consecutive runs, one a worker, each where most of it already is.
PLACEMENTS = [
    ([["a"], ["b"], ["a"], ["b"]], [["a"], ["a"], ["b"], ["b"]]),
    ([["a"], ["a"], ["b"], ["b"]], [["a"], ["a"], ["b"], ["b"]]),
    ([["b"], ["b"], ["a"], ["a"], ["a"]], [["b"], ["b"], ["a"], ["a"], ["a"]]),
    ([["a"], ["b"], ["c"], ["a"], ["b"], ["c"]], [["a"], ["a"], ["c"], ["c"], ["b"], ["b"]]),
    ([["a"], ["a"], ["a"]], [["a"], ["a"], ["a"]]),  # one worker: where the rows are
    ([["a"], [], ["b"]], [["a"], None, ["b"]]),  # a chunk nobody holds: where the rows are
]


@pytest.mark.parametrize("holders,homes", PLACEMENTS)
def test_chunk_states_start_in_consecutive_runs_one_a_worker(holders, homes):
    from zaltruvmix.distributed._fit import _placement
    assert _placement(holders) == homes


# A run of consecutive chunks on one worker, split into one run task a
# thread: in order, every chunk once, no empty task.
@pytest.mark.parametrize("group,threads,parts", [
    ([0, 1, 2, 3], 1, [[0, 1, 2, 3]]),
    ([0, 1, 2, 3], 2, [[0, 1], [2, 3]]),
    ([4, 5, 6], 2, [[4], [5, 6]]),
    ([7, 8], 4, [[7], [8]]),
    ([9], 0, [[9]]),
])
def test_a_workers_run_of_chunks_is_one_task_a_thread(group, threads, parts):
    from zaltruvmix.distributed._fit import _parts
    assert _parts(group, threads) == parts


def differential_data(n_obs, n_var, seed=0):
    """The data of the differential table's sizes: three centres a variable."""
    return mixture_data(42 + n_obs * 7 + n_var, n_obs, [[-2.0, 0.5, 3.0]] * n_var)


def signs(n_var, n_level):
    return (np.arange(n_var * n_level) % 4 - 1).reshape(n_var, n_level)


UNDERFLOW = differential_data(10, 2)
UNDERFLOW[1, 1], UNDERFLOW[0, 0] = 1e6, -1e8

# name, data, n_level, keyword arguments of fit(); iteration caps keep the
# one-row-per-chunk runs short (each pass is a task per row).
FIT_CASES = [
    ("univariate", differential_data(40, 1), 3, {"max_iter": 25}),
    ("univariate_constrained", differential_data(40, 1), 3, {"mean_sign": [[2, 1, 2]], "max_iter": 25}),
    ("one_level", differential_data(30, 4), 1, {}),
    ("two_by_two", differential_data(2, 2), 2, {"max_iter": 1}),
    ("small", differential_data(25, 3), 2, {"max_iter": 30}),
    ("small_m_first", differential_data(25, 3), 2, {"driver": "m-first", "max_iter": 30}),
    ("three_by_three_constrained", differential_data(20, 3), 3, {"mean_sign": signs(3, 3), "max_iter": 10}),
    ("three_by_three_constrained_m_first", differential_data(20, 3), 3,
     {"mean_sign": signs(3, 3), "driver": "m-first", "max_iter": 10}),
    ("four_levels", differential_data(12, 3), 4, {"max_iter": 3}),
    ("config_729", differential_data(3, 6), 3, {"max_iter": 2}),
    ("config_625", differential_data(3, 4), 5, {"max_iter": 2}),
    ("config_512", differential_data(3, 9), 2, {"max_iter": 2}),
    ("no_iteration", differential_data(10, 3), 2, {"max_iter": 0}),
    ("no_iteration_m_first", differential_data(10, 3), 2, {"max_iter": 0, "driver": "m-first"}),
    ("tol_zero", differential_data(15, 2), 2, {"tol": 0.0, "max_iter": 20}),
    ("tol_huge", differential_data(15, 2), 2, {"tol": 1e300}),
    ("underflow", UNDERFLOW, 2, {"max_iter": 20}),
    ("all_underflow", np.full((6, 2), 1e200), 2, {}),
    ("explicit_start", differential_data(25, 2), 2,
     {"init": {"pi": [0.3, 0.2], "alpha": [0.25], "mu": [[-1.0, 2.0], [0.0, 1.0]], "sigma2": [[1.0, 2.0], [0.5, 1.0]]},
      "max_iter": 15}),
]


def chunkings(n_obs):
    """Rows per chunk: one row each, uneven chunks, one chunk."""
    return sorted({1, max(1, n_obs // 3 + 1), n_obs})


def where(message):
    """A fit's message up to its cause: the single-process fit also names the
    cause of a degeneracy from the data it holds, after the colon."""
    return str(message).split(":")[0]


def fit_both(client, x, n_level, rows, kw):
    import warnings
    with warnings.catch_warnings(record=True) as single_warnings:
        warnings.simplefilter("always")
        lines = []
        want = zaltruvmix.fit(x, n_level, threads=1, trace=lines.append, **kw)
    with warnings.catch_warnings(record=True) as cluster_warnings:
        warnings.simplefilter("always")
        got_lines = []
        got = zaltruvmix.distributed.fit(x, n_level, client=client, rows_per_chunk=rows, trace=got_lines.append,
                                         **kw)
    assert [(w.category, where(w.message)) for w in cluster_warnings] == \
           [(w.category, where(w.message)) for w in single_warnings]
    return want, "".join(lines), got, "".join(got_lines)


def assert_same_fit(want, want_trace, got, got_trace, rows):
    for key in ("loglik", "pi", "alpha", "mu", "sigma2"):
        np.testing.assert_array_equal(bits(getattr(got, key)), bits(getattr(want, key)), err_msg=key)
    z = got.z.compute()
    assert z.shape == want.z.shape and got.z.chunks[0] == tuple(rows)
    np.testing.assert_array_equal(bits(z), bits(want.z), err_msg="z")
    assert (got.converged, got.iterations, got.status, where(got.message)) == \
           (want.converged, want.iterations, want.status, where(want.message))
    assert got_trace == want_trace


# A round of tasks costs the cluster milliseconds: with a chunk per row, the
# fits stop after this many iterations (still past the first, whose sums
# have no guesses from an earlier iteration).
ROW_CHUNK_ITERATIONS = 4


def test_a_round_has_a_run_task_a_worker_thread_not_one_a_chunk(cluster):
    # Every task costs the scheduler milliseconds, whatever it computes: 12
    # chunks on three single-thread workers make a run task and a link
    # task a worker each round (more where a chunk's state moved).
    got = zaltruvmix.distributed.fit(differential_data(120, 2), 2, client=cluster, rows_per_chunk=10, max_iter=3)
    assert got.traffic["rounds"] > 0
    assert got.traffic["tasks"] < 12 * got.traffic["rounds"], got.traffic


@pytest.mark.parametrize("name,x,n_level,kw", FIT_CASES, ids=[c[0] for c in FIT_CASES])
def test_fit_equals_the_single_process_fit_for_every_chunking(cluster, name, x, n_level, kw):
    for rows in chunkings(len(x)):
        if rows == 1 and len(x) > 3:
            kw = dict(kw, max_iter=min(kw.get("max_iter", 1000), ROW_CHUNK_ITERATIONS))
        want, want_trace, got, got_trace = fit_both(cluster, x, n_level, rows, kw)
        n = len(x)
        assert_same_fit(want, want_trace, got, got_trace, [rows] * (n // rows) + ([n % rows] if n % rows else []))


def test_a_dask_array_keeps_its_chunks(cluster):
    import dask.array as da
    x = differential_data(50, 3)
    chunks = (5, 1, 20, 24)
    lines, got_lines = [], []
    want = zaltruvmix.fit(x, 2, max_iter=12, trace=lines.append)
    got = zaltruvmix.distributed.fit(da.from_array(x, chunks=(chunks, (2, 1))), 2, max_iter=12, client=cluster,
                                     trace=got_lines.append)
    assert_same_fit(want, "".join(lines), got, "".join(got_lines), chunks)


def refusal(fit, *args, **kw):
    with pytest.raises(ValueError) as e:
        fit(*args, **kw)
    return str(e.value)


@pytest.mark.parametrize("row,column,value", [(0, 0, np.nan), (17, 1, np.inf), (29, 2, -np.inf), (23, 0, -np.nan)])
def test_a_value_that_is_not_finite_is_refused_as_by_the_single_process_fit(cluster, row, column, value):
    x = differential_data(30, 3)
    x[row, column] = value
    x[row + 1:, column] = np.nan  # only the first one is named
    want = refusal(zaltruvmix.fit, x, 2)
    assert want.startswith(f"x: row {row + 1}, column {column + 1} ")
    assert refusal(zaltruvmix.distributed.fit, x, 2, client=cluster, rows_per_chunk=4) == want


@pytest.mark.parametrize("x,n_level,kw", [
    (np.ones((1, 2)), 2, {}),
    (np.ones((0, 2)), 2, {}),
    (np.ones((5, 2)), 0, {}),
    (np.ones((5, 2)), 2, {"tol": -1.0}),
    (np.ones((5, 2)), 2, {"mean_sign": [[1, 2], [0]]}),
    (np.ones((5, 2)), 2, {"init": {"pi": [0.5, 0.5], "alpha": [0.0], "mu": [[0, 1], [0, 1]],
                                   "sigma2": [[1, 0], [1, 1]]}}),
])
def test_bad_settings_are_refused_as_by_the_single_process_fit(cluster, x, n_level, kw):
    with pytest.raises((ValueError, TypeError)) as single:
        zaltruvmix.fit(x, n_level, **kw)
    with pytest.raises(type(single.value)) as distributed_:
        zaltruvmix.distributed.fit(x, n_level, client=cluster, **kw)
    assert str(distributed_.value) == str(single.value)


def loopback_cluster(n_workers, processes=True, **kw):
    """A LocalCluster of its own, every socket on the loopback interface."""
    import distributed
    return distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=processes,
                                    host="127.0.0.1", protocol="tcp://", dashboard_address="127.0.0.1:0",
                                    worker_dashboard_address="127.0.0.1:0", silence_logs=50, **kw)


@pytest.mark.parametrize("name,value", [("timeout", -1), ("timeout", 0), ("timeout", float("nan")),
                                        ("timeout", "10"), ("timeout", True), ("worker_wait", None),
                                        ("worker_wait", -0.5), ("worker_wait", float("nan"))])
def test_a_bad_wait_is_refused_by_name(cluster, name, value):
    with pytest.raises(ValueError, match=rf"^{name} must be a positive number of seconds.*\(got {value!r}\)$"):
        zaltruvmix.distributed.fit(differential_data(20, 2), 2, client=cluster, **{name: value})


def test_a_fit_that_outlasts_its_timeout_stops_with_cluster_error(cluster):
    with pytest.raises(zaltruvmix.distributed.ClusterError, match="did not finish within its timeout of 1e-09 s"):
        zaltruvmix.distributed.fit(differential_data(200, 2), 2, client=cluster, timeout=1e-9)


def test_stopped_workers_end_the_fit_within_its_timeout():
    """SIGSTOP to every worker mid-fit: the fit ends in ClusterError within its
    timeout, clean-up included, though the workers never answer again."""
    import signal
    import threading
    import time
    import distributed

    x = np.random.default_rng(3).standard_normal((20_000, 3))
    with loopback_cluster(2, memory_limit=0) as c, distributed.Client(c) as client:
        pids = list(client.run(os.getpid).values())
        stopped = threading.Event()

        def trace(line):
            if line.startswith("sumpialpha") and not stopped.is_set():
                for pid in pids:
                    os.kill(pid, signal.SIGSTOP)
                stopped.set()

        started = time.monotonic()
        try:
            with pytest.raises(zaltruvmix.distributed.ClusterError, match="did not finish within its timeout"):
                zaltruvmix.distributed.fit(x, 2, client=client, rows_per_chunk=5_000, tol=0.0, max_iter=1000,
                                           mean_sign=np.full((3, 2), 2), trace=trace, timeout=6)
            took = time.monotonic() - started
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        assert stopped.is_set() and took < 6 + 1.0


def test_a_cluster_without_workers_fails_fast():
    """No worker at the start, and every worker gone mid-fit: ClusterError
    after worker_wait, not after the timeout."""
    import time
    import distributed

    with loopback_cluster(0, processes=False) as c, distributed.Client(c) as client:
        started = time.monotonic()
        with pytest.raises(zaltruvmix.distributed.ClusterError, match=r"no workers for 0\.5 s \(worker_wait\)"):
            zaltruvmix.distributed.fit(differential_data(20, 2), 2, client=client, worker_wait=0.5, timeout=60)
        assert time.monotonic() - started < 3

        c.scale(1)
        client.wait_for_workers(1, timeout=30)

        def trace(line):
            if line.startswith("sumpialpha"):
                c.scale(0)

        started = time.monotonic()
        with pytest.raises(zaltruvmix.distributed.ClusterError, match="no workers for 0.5 s"):
            zaltruvmix.distributed.fit(differential_data(2000, 2), 2, client=client, worker_wait=0.5, timeout=60,
                                       tol=0.0, max_iter=1000, rows_per_chunk=500, trace=trace)
        assert time.monotonic() - started < 15


def _pretend_another_build():
    from zaltruvmix.distributed import _worker
    real = _worker.build_identity
    _worker.build_identity = lambda: dict(real(), version="0.0.0-other")
    _worker.real_build_identity = real


def _undo_another_build():
    from zaltruvmix.distributed import _worker
    _worker.build_identity = _worker.real_build_identity


def test_a_worker_of_another_build_is_refused_by_name(cluster):
    other = sorted(cluster.scheduler_info()["workers"])[1]
    cluster.run(_pretend_another_build, workers=[other])
    try:
        with pytest.raises(zaltruvmix.distributed.ClusterError) as e:
            zaltruvmix.distributed.fit(differential_data(20, 2), 2, client=cluster)
    finally:
        cluster.run(_undo_another_build, workers=[other])
    message = str(e.value)
    assert "another build of zaltruvmix" in message and f"{other}: version 0.0.0-other" in message
    assert message.count("tcp://") == 1, message  # the others are not named


def _altered_answers(method, how):
    # The chunk's method, looked up at every call (a task's function may be
    # a worker's cached copy).
    from zaltruvmix.distributed import _worker
    real = getattr(_worker.Chunk, method)

    def altered(self, *args):
        answer = real(self, *args)
        return {"float64": answer.astype(np.float64), "cut short": answer[:-1],
                "a word + 1": answer + (np.arange(answer.size) == 9)}[how]

    setattr(_worker.Chunk, method, altered)
    setattr(_worker.Chunk, "real_" + method, real)


def _unaltered_answers(method):
    from zaltruvmix.distributed import _worker
    setattr(_worker.Chunk, method, getattr(_worker.Chunk, "real_" + method))


# A run's answer reaches the chain (those of the default start's selection
# rounds); a link reaches the next chunk first, which refuses it.
@pytest.mark.parametrize("method,how,refusal", [
    ("run", "float64", "answered with an array of dtype float64"),
    ("run", "cut short", r"answered with an array of dtype int64 and shape \(\d+,\)"),
    ("run", "a word + 1", "does not carry the length and checksum"),
    ("link", "float64", "previous: is not a link of the chunk's last pass"),
    ("link", "cut short", "previous: is not a link of the chunk's last pass"),
    ("link", "a word + 1", "previous: is not a link of the chunk's last pass")])
def test_an_answer_altered_on_the_way_stops_the_fit(cluster, method, how, refusal):
    cluster.run(_altered_answers, method, how)
    try:
        with pytest.raises(zaltruvmix.distributed.ClusterError, match=refusal):
            zaltruvmix.distributed.fit(differential_data(40, 2), 2, client=cluster, rows_per_chunk=10)
    finally:
        cluster.run(_unaltered_answers, method)


@pytest.mark.parametrize("as_dask", [False, True])
def test_complex_input_is_refused(cluster, as_dask):
    import dask.array as da
    x = differential_data(20, 2) + 1j
    with pytest.raises(TypeError, match=r"x holds complex numbers \(dtype complex128\).*x\.real"):
        zaltruvmix.distributed.fit(da.from_array(x, chunks=(5, 2)) if as_dask else x, 2, client=cluster)


def test_a_csv_file_is_read_and_counted_on_the_workers(cluster, tmp_path, monkeypatch):
    """dask.dataframe.read_csv with round-trip parsing: the workers read the
    partitions and count their rows; the client computes nothing, and the
    fit has the bits of the single-process fit of the same parsed values."""
    pd = pytest.importorskip("pandas")
    import dask.array as da
    import dask.dataframe as dd

    path = tmp_path / "data.csv"
    np.savetxt(path, scaled_data(5, 3000, 3), fmt="%.17g", delimiter=",", header="a,b,c", comments="")
    frame = dd.read_csv(path, float_precision="round_trip", blocksize=40_000)
    assert frame.npartitions >= 3

    def computed_on_the_client(*args, **kw):
        raise AssertionError("the data were computed on the client")

    for cls in (dd.DataFrame, da.Array):
        monkeypatch.setattr(cls, "compute", computed_on_the_client)
        monkeypatch.setattr(cls, "__array__", computed_on_the_client)
    lines, got_lines = [], []
    got = zaltruvmix.distributed.fit(frame, 2, max_iter=8, client=cluster, trace=got_lines.append)
    monkeypatch.undo()
    parsed = pd.read_csv(path, float_precision="round_trip").to_numpy()
    want = zaltruvmix.fit(parsed, 2, max_iter=8, trace=lines.append)
    assert_same_fit(want, "".join(lines), got, "".join(got_lines), got.z.chunks[0])
    assert len(got.z.chunks[0]) == frame.npartitions


def _reset_peak_memory():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the current one


def _memory():
    """This process's resident size now and at its peak, in bytes."""
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {k: int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")}


@pytest.fixture(scope="module")
def limited_cluster():
    """Three worker processes with a memory limit of 2 GB each (not the
    default client: the other tests' results compute on theirs), and no work
    stealing: a chunk moved mid-fit leaves the peak of the worker it left
    above the share it ends with."""
    import dask
    import distributed
    with dask.config.set({"distributed.scheduler.work-stealing": False}), \
            loopback_cluster(3, memory_limit="2GB") as c, distributed.Client(c, set_as_default=False) as client:
        yield client


def test_z_stays_on_the_workers_and_no_worker_holds_it_twice(limited_cluster):
    """4e5 x 5 with 3 levels (z: 0.78 GB, 24 chunks): the client's peak stays
    under a quarter of z; each worker's stays within what its chunks' states
    hold (a row of z, 2K terms and two densities a row), its rows of x twice
    (as Dask holds them and in transit), and half of one chunk's state for
    Python and Dask, so that a chunk's state held twice fails (small chunks
    keep that slack small). By the processes' own peak resident sizes over
    their sizes before the fit."""
    from distributed import futures_of
    client = limited_cluster
    n_obs, n_var, n_level = 400_000, 5, 3
    n_config = n_level**n_var
    x = np.random.default_rng(11).standard_normal((n_obs, n_var))
    zaltruvmix.distributed.fit(x[:100], n_level, max_iter=1, client=client)  # the library loaded everywhere
    client.run(_reset_peak_memory)
    _reset_peak_memory()
    workers_before, client_before = client.run(_memory), _memory()
    got = zaltruvmix.distributed.fit(x, n_level, max_iter=2, mean_sign=np.full((n_var, n_level), 2), client=client,
                                     rows_per_chunk=16_667)
    workers_after, client_after = client.run(_memory), _memory()

    z_bytes = n_obs * n_config * 8
    assert client_after["VmHWM"] - client_before["VmRSS"] < 0.25 * z_bytes
    rows, chunks = {}, {}
    for f, r in zip(futures_of(got.z), got.z.chunks[0]):
        (holder,) = client.who_has([f])[f.key]
        rows[holder] = rows.get(holder, 0) + r
        chunks[holder] = chunks.get(holder, 0) + 1
    assert sum(rows.values()) == n_obs and len(rows) == 3
    state_bytes_a_row = (n_config + 2 * n_var * n_level + 2) * 8
    for worker, r in rows.items():
        peak = workers_after[worker]["VmHWM"] - workers_before[worker]["VmRSS"]
        states = r * state_bytes_a_row
        assert peak < states + 2 * r * n_var * 8 + 0.5 * states / chunks[worker], \
            (worker, peak / (r * n_config * 8))


def test_chunks_beyond_a_workers_memory_limit_are_refused_with_the_figures(limited_cluster):
    x = np.random.default_rng(12).standard_normal((400_000, 7))  # z: 2187 configurations, 7 GB
    with pytest.raises(zaltruvmix.OutOfMemoryError,
                       match=r"needs about 2\.\d+ GB on worker tcp://127\.0\.0\.1:\d+ for its \d+ chunks .* "
                             r"more than the 80% of its 2 GB memory limit"):
        zaltruvmix.distributed.fit(x, 3, client=limited_cluster)


def test_a_worker_killed_mid_fit_costs_no_bit(cluster):
    """SIGKILL to a worker process while a pass runs: its chunks are rebuilt
    elsewhere (and its data chunks recomputed), the fit ends with the bits
    and the trace of the single-process fit."""
    import signal
    import threading

    x = differential_data(3000, 3)
    kw = {"max_iter": 12, "tol": 0.0, "mean_sign": signs(3, 2)}
    lines = []
    want = zaltruvmix.fit(x, 2, trace=lines.append, **kw)
    before = cluster.run(os.getpid)
    victim = sorted(before.values())[0]
    killed = threading.Event()
    got_lines = []

    def trace(line):
        got_lines.append(line)
        if line.startswith("sumpialpha") and not killed.is_set():
            # Iteration 0 has ended: kill while the next passes are running.
            threading.Timer(0.01, os.kill, (victim, signal.SIGKILL)).start()
            killed.set()

    got = zaltruvmix.distributed.fit(x, 2, client=cluster, rows_per_chunk=250, trace=trace, **kw)
    cluster.wait_for_workers(3, timeout=60)
    after = cluster.run(os.getpid)
    assert killed.is_set() and victim not in after.values()
    assert_same_fit(want, "".join(lines), got, "".join(got_lines), [250] * 12)


def test_the_readme_example_runs(tmp_path):
    from conftest import REPO
    readme = (REPO / "README.md").read_text()
    block = readme.split("<!-- distributed example -->\n", 1)[1].split("<!-- end of distributed example -->", 1)[0]
    script = tmp_path / "example.py"
    script.write_text("".join(line[4:] + "\n" for line in block.splitlines()))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=os.environ, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    loglik, iterations, status = out.stdout.split(maxsplit=2)
    assert float(loglik) < 0 and int(iterations) >= 1 and status.strip() in ("converged", "iteration cap")


def test_a_chunk_whose_workers_keep_dying_stops_the_fit_with_an_error():
    """With no failure allowed, a worker killed while it runs a chunk's task
    ends the fit with ClusterError, not with a result (or, where the kills
    meet the fit's own calls to the cluster, with the ClusterError of a
    cluster that stopped answering or has no workers)."""
    import threading
    import time
    import signal
    import dask
    import distributed

    x = np.random.default_rng(9).standard_normal((200_000, 5))
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            loopback_cluster(2, memory_limit=0) as c, distributed.Client(c) as client:
        done = threading.Event()

        def keep_killing():
            # Kill every worker now and then until the fit gives up: a task is
            # running on one at some kill, whatever the machine's speed.
            while not done.wait(0.3):
                try:
                    pids = client.run(os.getpid, wait=True)
                except Exception:  # noqa: BLE001 -- a worker dying under the call
                    continue
                for pid in pids.values():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass

        killer = threading.Thread(target=keep_killing)
        started = time.monotonic()
        killer.start()
        try:
            with pytest.raises(zaltruvmix.distributed.ClusterError,
                               match="died too often|stopped answering|has had no workers"):
                zaltruvmix.distributed.fit(x, 3, mean_sign=np.full((5, 3), 2), tol=0.0, max_iter=50, client=client,
                                           rows_per_chunk=100_000, timeout=120)
        finally:
            done.set()
            killer.join()
        assert time.monotonic() - started < 120


@pytest.mark.parametrize("rows", [2500, 1000])
def test_chunks_whose_running_sums_leave_their_binade_and_come_back(cluster, rows):
    # Two groups 4 apart, 10,000 rows: at these chunkings a chunk's sums left
    # the binade of their guess and came back in the second and tenth passes,
    # and the chain refused the chunk's summary as no chunk's.
    rng = np.random.default_rng(1)
    x = np.r_[rng.normal(0.0, 1.0, (6_000, 3)), rng.normal(4.0, 1.0, (4_000, 3))]
    want, want_trace, got, got_trace = fit_both(cluster, x, 2, rows, {"max_iter": 6})
    assert_same_fit(want, want_trace, got, got_trace, [rows] * (10_000 // rows))
