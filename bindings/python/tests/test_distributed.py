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
from zaltruvmix.distributed import _start  # noqa: E402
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
    xd = as_row_chunks(x, lambda n_obs, n_var: rows).persist()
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


@pytest.mark.parametrize("n_obs,n_var,n_level,rows,zeros", START_CASES)
def test_default_start_equals_the_library_start(cluster, n_obs, n_var, n_level, rows, zeros):
    x = scaled_data(n_obs, n_obs, n_var, zeros)
    n_config, n_pattern = model_size(n_level, n_var)
    got = _start.default_start(cluster, chunk_futures(cluster, x, rows), n_obs, n_var, n_level, n_config, n_pattern,
                               cluster.gather, lambda: x)
    for key, want in _start.library_start(x, n_level, n_config, n_pattern).items():
        np.testing.assert_array_equal(bits(got[key]), bits(want), err_msg=key)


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


def test_a_cluster_that_does_not_answer_in_time_stops_the_fit(cluster):
    with pytest.raises(zaltruvmix.distributed.ClusterError, match="did not answer within"):
        zaltruvmix.distributed.fit(differential_data(200, 2), 2, client=cluster, timeout=1e-9)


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
    ends the fit with ClusterError, not with a result."""
    import threading
    import time
    import signal
    import dask
    import distributed

    x = np.random.default_rng(9).standard_normal((200_000, 5))
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                     dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                     memory_limit=0, silence_logs=50) as c, distributed.Client(c) as client:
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
            with pytest.raises(zaltruvmix.distributed.ClusterError, match="died too often"):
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
