"""Fits on a Dask cluster with the bits of the single-process fit.

zaltruvmix.distributed.fit(x, n_level, client=...) runs the fit's passes over
the data on the workers, chunk by chunk; the chunks keep their
responsibilities, the client chains their fold summaries in row order through
the library, so that parameters, log-likelihood, convergence, every row of z
and every trace byte equal zaltruvmix.fit's on the same data, whatever the
chunking and the number of workers. Needs the optional dask and distributed
packages; `import zaltruvmix` does not import them.
"""

try:
    import dask.array  # noqa: F401
    import distributed  # noqa: F401
except ImportError as e:
    raise ImportError(f"zaltruvmix.distributed needs the dask and distributed packages ({e}): Debian's "
                      "python3-dask and python3-distributed, or pip's zaltruvmix[distributed]") from e

from ._cluster import ClusterError  # noqa: E402
from ._fit import DistributedFit, fit  # noqa: E402

__all__ = ["fit", "DistributedFit", "ClusterError"]
