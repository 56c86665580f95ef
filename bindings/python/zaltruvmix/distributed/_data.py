"""The data of a distributed fit: a float64 Dask array of n_obs rows by n_var
columns, chunked along rows only, so that each chunk holds whole observations.
Data backed by files (a Dask DataFrame, or an array from one) stay where
they are read: the workers read them and count their rows; the client sees
only the counts."""

import math
import uuid

import numpy as np

from .._checks import as_data

# The client handles every chunk's tasks of every pass in sequence, at about
# a millisecond a task (docs/distributed.md): more chunks than this (or than
# the cluster's threads, if it has more) would make its share of an
# iteration dominate, so chunks grow instead.
MAX_CHUNKS = 1024


def chunk_bytes():
    """The most bytes of z a chunk holds by default: Dask's own size for an
    array's chunks (its config's array.chunk-size, 128 MiB unless set), which
    the fit's z keeps. Each task and link costs the scheduler milliseconds
    whatever the chunk's size: 10^6 x 243 on 4 workers took 1.3 to 1.4 times
    as long an iteration in 58 chunks of 32 MiB as in 15 of 128 MiB."""
    import dask.array  # noqa: F401  (sets the array defaults in Dask's config)
    from dask.utils import parse_bytes
    return parse_bytes(dask.config.get("array.chunk-size"))


def default_rows_per_chunk(n_obs, n_config, n_threads, most_bytes):
    """Rows per chunk when the caller gives none: two chunks per thread of the
    cluster so that every thread has work, more while a chunk's z would
    exceed most_bytes, and at most MAX_CHUNKS chunks or one a thread. The
    count is a whole number of chunks a thread, so that every worker's share
    of a pass is the same: each pass waits for its slowest worker."""
    n_threads = max(n_threads, 1)
    by_size = math.ceil(n_obs * max(n_config, 1) * 8 / max(most_bytes, 8))
    per_thread = max(2, math.ceil(by_size / n_threads))
    n_chunks = min(per_thread, max(MAX_CHUNKS // n_threads, 1)) * n_threads
    return max(1, math.ceil(n_obs / min(n_chunks, max(n_obs, 1))))


def refuse_complex(dtype):
    if np.issubdtype(dtype, np.complexfloating):
        raise TypeError(f"x holds complex numbers (dtype {dtype}), whose imaginary parts a fit would drop; "
                        "pass the real parts (x.real) if they are what is meant")


def _is_dataframe(x):
    try:
        import dask.dataframe as dd
    except ImportError:  # dask.dataframe needs pandas
        return False
    return isinstance(x, dd.DataFrame)


def as_row_chunks(x, rows_per_chunk, counted):
    """x as a float64 Dask array of shape (n_obs, n_var) whose chunks split the
    rows only. A NumPy array (or anything as_data takes) is cut into chunks of
    `rows_per_chunk(n_obs, n_var)` rows; a Dask array or DataFrame keeps its
    row chunks (partitions) and gets its columns joined into one chunk; one
    whose chunk lengths are unknown is handed to counted(), which gives it
    back with them known (counted on the workers, not on the client)."""
    import dask.array as da

    if _is_dataframe(x):
        kinds = [t for t in x.dtypes if not (np.issubdtype(t, np.number) or t == np.bool_)]
        if kinds:
            raise TypeError(f"x must hold numbers only (the DataFrame has columns of dtype {kinds[0]})")
        for t in x.dtypes:
            refuse_complex(t)
        x = x.to_dask_array()
    if isinstance(x, da.Array):
        if x.ndim == 1:
            x = x[:, None]
        if x.ndim != 2:
            raise ValueError(f"x must be a vector or an (n_obs, n_var) matrix, got {x.ndim} dimensions")
        refuse_complex(x.dtype)
        if not np.issubdtype(x.dtype, np.number) and x.dtype != np.bool_:
            raise TypeError(f"x must hold numbers only (dtype {x.dtype})")
        x = x.astype(np.float64)
        if any(math.isnan(c) for c in x.chunks[0]):
            x = counted(x)
        return x.rechunk({1: -1}) if len(x.chunks[1]) > 1 else x
    try:
        dtype = x.dtype if hasattr(x, "dtype") else np.asarray(x).dtype  # a list or a pandas frame
    except (TypeError, ValueError):
        dtype = None  # as_data says what is wrong
    if dtype is not None:
        refuse_complex(dtype)
    # Each chunk's rows are a value of the graph of their own: the scheduler
    # can hand a lost chunk to another worker again, and no worker receives
    # more of the array than its chunks.
    a, _ = as_data(x)
    n_obs, n_var = a.shape
    rows = rows_per_chunk(n_obs, n_var)
    starts = range(0, max(n_obs, 1), rows)  # no rows: one empty chunk
    name = f"zaltruvmix-data-{uuid.uuid4().hex}"
    graph = {(name, i, 0): a[s:s + rows] for i, s in enumerate(starts)}
    return da.Array(graph, name, chunks=(tuple(min(rows, n_obs - s) for s in starts), (n_var,)), dtype=np.float64)
