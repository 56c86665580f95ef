"""Shared fixtures: the C host that runs the reference fit, data sets, paths.

CTest sets ZALTRUVMIX_C_HOST (and ZALTRUVMIX_FIT_CLI when the command-line fitter
is built); tests needing a program that is not there are skipped, with the reason.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "examples" / "faithful.csv"
IRIS = REPO / "tests" / "bindings" / "data" / "iris.csv"  # R's iris, its four measurements


def _program(var):
    path = os.environ.get(var)
    if not path or not Path(path).is_file():
        pytest.skip(f"{var} does not name a program")
    return path


@pytest.fixture(scope="session")
def c_fit(tmp_path_factory):
    """Runs the fit from C: returns (outputs as bit patterns, trace text)."""
    host = _program("ZALTRUVMIX_C_HOST")
    work = tmp_path_factory.mktemp("c_fit")

    def run(x, n_level, *, driver="e-first", mean_sign=None, tol=1e-6, max_iter=1000, starts=1, seed=0):
        x = np.asarray(x, dtype=np.float64).reshape(len(x), -1)
        constrain = 0 if mean_sign is None else 1
        head = [len(x), x.shape[1], n_level, int(driver == "m-first"), constrain, float(tol).hex(), max_iter,
                starts, seed]
        lines = [" ".join(map(str, head))]
        if mean_sign is not None:
            lines.append(" ".join(str(int(s)) for s in np.ravel(mean_sign)))
        lines.append(" ".join(float(v).hex() for v in x.ravel()))
        (work / "in.txt").write_text("\n".join(lines) + "\n")
        done = subprocess.run([host, str(work / "in.txt"), str(work / "out.txt")], capture_output=True, text=True,
                              check=True)
        out = {}
        for line in (work / "out.txt").read_text().splitlines():
            name, *values = line.split(" ")
            out[name] = (int(values[0]) if name in ("n_pattern", "converged")
                         else np.array([int(v, 16) for v in values], dtype=np.uint64))
        return out, done.stdout

    return run


@pytest.fixture(autouse=True)
def close_figures():
    """Pictures drawn by a test are closed after it (pyplot keeps every figure)."""
    yield
    if "matplotlib.pyplot" in sys.modules:
        sys.modules["matplotlib.pyplot"].close("all")


@pytest.fixture(scope="session")
def cli():
    return _program("ZALTRUVMIX_FIT_CLI")


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).reshape(-1).view(np.uint64)


def mixture_data(seed, n_obs, centres, scale=1.0):
    """n_obs rows; every variable draws one of its centres per row, plus noise."""
    rng = np.random.default_rng(seed)
    centres = np.asarray(centres, dtype=np.float64)
    picks = rng.integers(0, centres.shape[1], size=(n_obs, centres.shape[0]))
    return centres[np.arange(centres.shape[0]), picks] + scale * rng.standard_normal((n_obs, centres.shape[0]))


@pytest.fixture(scope="session")
def cluster():
    """A client of a Dask cluster of three worker processes, one thread each,
    started for the tests and closed at the end. Every listening socket is on
    the loopback interface: the scheduler's and workers' HTTP endpoints are
    put there too (without an address they listen on every interface)."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                  memory_limit=0, silence_logs=40) as c, distributed.Client(c) as client:
        yield client
