"""zaltruvmix.distributed on a LocalCluster of three worker processes: the
single-process fit's bits and trace bytes for every chunking, the refusals it
makes, and a worker killed mid-fit."""

import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

import zaltruvmix
from zaltruvmix._fit import model_size, parameters_struct
from zaltruvmix._host import call, pointer

from conftest import bits, mixture_data

pytest.importorskip("distributed")
from zaltruvmix.distributed import _start  # noqa: E402
from zaltruvmix.distributed._data import as_row_chunks  # noqa: E402


def test_importing_the_package_leaves_dask_out():
    code = ("import sys, zaltruvmix, numpy; zaltruvmix.fit(numpy.array([0.1, 0.3, 2.9, 3.2]), 2); "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "[]"


def chunk_futures(client, x, rows):
    from distributed import futures_of
    xd = as_row_chunks(x, lambda n_obs, n_var: rows).persist()
    by_key = {f.key: f for f in futures_of(xd)}
    return [by_key[k] for (k,) in xd.__dask_keys__()]


def library_start(x, n_level):
    n_obs, n_var = x.shape
    _, n_pattern = model_size(n_level, n_var)
    want = {"pi": np.zeros(n_level), "alpha": np.zeros(max(n_pattern, 1)), "mu": np.zeros((n_var, n_level)),
            "sigma2": np.zeros((n_var, n_level))}
    p = parameters_struct(want["pi"], want["alpha"], want["mu"], want["sigma2"])
    call("zaltruvmix_start", pointer(x), n_obs, n_var, n_level, 0, 0, ctypes.byref(p))
    want["alpha"] = want["alpha"][:n_pattern]
    return want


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
    for key, want in library_start(x, n_level).items():
        np.testing.assert_array_equal(bits(got[key]), bits(want), err_msg=key)
