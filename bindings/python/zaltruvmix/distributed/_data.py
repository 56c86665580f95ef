"""The data of a distributed fit: a float64 Dask array of n_obs rows by n_var
columns, chunked along rows only, so that each chunk holds whole observations."""

import math
import uuid

import numpy as np

from .._fit import as_data

# A chunk's responsibilities stay on its worker; about this many doubles of
# them (32 MiB) per chunk keeps the per-task overhead small against the work.
CELLS_PER_CHUNK = 1 << 22


def default_rows_per_chunk(n_obs, n_config, n_workers):
    """Rows per chunk when the caller gives none: at most CELLS_PER_CHUNK cells
    of z, and at least two chunks per worker so that every worker has work."""
    by_size = max(1, CELLS_PER_CHUNK // max(n_config, 1))
    by_workers = max(1, math.ceil(n_obs / (2 * max(n_workers, 1))))
    return min(by_size, by_workers)


def as_row_chunks(x, rows_per_chunk):
    """x as a float64 Dask array of shape (n_obs, n_var) whose chunks split the
    rows only. A NumPy array (or anything as_data takes) is cut into chunks of
    `rows_per_chunk(n_obs, n_var)` rows; a Dask array keeps its row chunks and
    gets its columns joined into one chunk."""
    import dask.array as da

    if isinstance(x, da.Array):
        if x.ndim == 1:
            x = x[:, None]
        if x.ndim != 2:
            raise ValueError(f"x must be a vector or an (n_obs, n_var) matrix, got {x.ndim} dimensions")
        if not np.issubdtype(x.dtype, np.number) and x.dtype != np.bool_:
            raise TypeError(f"x must hold numbers only (dtype {x.dtype})")
        if any(math.isnan(c) for c in x.chunks[0]):
            raise ValueError("x has chunks of unknown size; call x.compute_chunk_sizes() first")
        x = x.astype(np.float64)
        return x.rechunk({1: -1}) if len(x.chunks[1]) > 1 else x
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
