"""The default starting values of zaltruvmix_host.h, computed on the cluster
from the data chunks, with the bits zaltruvmix_start gives on the whole data.

Means at quantiles need exact order statistics: a radix selection on the
doubles' order keys, eight rounds of one byte, each round a histogram per
chunk. The pooled variances need the two left folds over observations of the
convention, which run as one chain of chunk tasks each: NumPy's cumulative sum
is the left fold itself (a reordering sum such as np.sum is not). A quantile
on a zero of a column holding both zeros is the one case order statistics
cannot settle (see _zero_sign_undecided)."""

import ctypes

import numpy as np

from .._fit import parameters_struct
from .._host import call, pointer

ROUNDS = 8  # one byte of the 64-bit key per round, most significant first


def order_keys(x):
    """uint64 keys ordered as the finite doubles of x (-0.0 just below 0.0)."""
    b = np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)
    negative = (b >> np.uint64(63)).astype(bool)
    return np.where(negative, ~b, b | np.uint64(1 << 63))


def _digit_histograms(x, prefixes, r):
    """Per (variable, target) the count of keys below the target's prefix and
    the histogram of digit r among the keys that share the prefix."""
    keys = order_keys(x)
    n_var, n_target = prefixes.shape
    below = np.zeros((n_var, n_target), np.int64)
    histograms = np.zeros((n_var, n_target, 256), np.int64)
    digit_shift = np.uint64(56 - 8 * r)
    for j in range(n_var):
        column = keys[:, j]
        digits = ((column >> digit_shift) & np.uint64(255)).astype(np.intp)
        top = column >> np.uint64(64 - 8 * r) if r > 0 else np.zeros_like(column)
        for t in range(n_target):
            below[j, t] = np.count_nonzero(top < prefixes[j, t])
            histograms[j, t] = np.bincount(digits[top == prefixes[j, t]], minlength=256)
    return below, histograms


def _column_fold(incoming, x, mean=None):
    """Each column's running sum continued from incoming over the chunk's rows
    (of x, or of its squared deviations from mean), as the plain loop does."""
    terms = x if mean is None else (x - mean) * (x - mean)
    return np.cumsum(np.vstack([incoming, terms]), axis=0)[-1]


def _signed_zeros(x):
    """Per column: whether it holds -0.0, whether it holds +0.0."""
    zero = x == 0.0
    negative = np.signbit(x)
    return np.stack([(zero & negative).any(axis=0), (zero & ~negative).any(axis=0)], axis=1)


def quantile_ranks(n_obs, n_level):
    """The ranks q = floor((2l + 1) n_obs / (2L)) of the starting means."""
    return np.array([(2 * l + 1) * n_obs // (2 * n_level) for l in range(n_level)], np.int64)


def _order_statistics(client, chunks, n_var, ranks, gather):
    prefixes = np.zeros((n_var, ranks.size), np.uint64)
    for r in range(ROUNDS):
        parts = gather(client.map(_digit_histograms, chunks, prefixes=prefixes, r=r, pure=False))
        below = sum(p[0] for p in parts)
        counts = np.cumsum(sum(p[1] for p in parts), axis=2)
        for j in range(n_var):
            for t, q in enumerate(ranks):
                # Keys below the prefix plus those of digits up to d: the digit
                # holding rank q is the first at which that exceeds q.
                d = int(np.searchsorted(below[j, t] + counts[j, t], q, side="right"))
                prefixes[j, t] = (prefixes[j, t] << np.uint64(8)) | np.uint64(d)
    keys = prefixes
    bits = np.where(keys >> np.uint64(63) == 1, keys & ~np.uint64(1 << 63), ~keys)
    return bits.view(np.float64)


def _chained_sums(client, chunks, n_var, gather, mean=None):
    s = np.zeros(n_var)
    for c in chunks:
        s = client.submit(_column_fold, s, c, mean, pure=False)
    return gather([s])[0] if chunks else s


def _zero_sign_undecided(client, chunks, mu, gather):
    """Whether a starting mean is a zero of a column holding both zeros: the
    library's sort leaves the order of -0.0 and +0.0 to its algorithm, so
    which of them it picks cannot be told from order statistics."""
    zero_columns = (mu == 0.0).any(axis=1)
    if not zero_columns.any():
        return False
    both = np.logical_or.reduce(gather(client.map(_signed_zeros, chunks, pure=False))).all(axis=1)
    return bool((both & zero_columns).any())


def default_start(client, chunks, n_obs, n_var, n_level, n_config, n_pattern, gather, whole_data):
    """pi, alpha, mu, sigma2 of the default start for data in `chunks` (futures
    of row chunks in row order). gather(futures) collects results; in the one
    case order statistics cannot settle, the means come from the library's
    zaltruvmix_start on whole_data(), the data collected on the client."""
    mu = _order_statistics(client, chunks, n_var, quantile_ranks(n_obs, n_level), gather)
    if _zero_sign_undecided(client, chunks, mu, gather):
        return library_start(whole_data(), n_level, n_config, n_pattern)
    m = _chained_sums(client, chunks, n_var, gather) / n_obs
    v = _chained_sums(client, chunks, n_var, gather, m) / n_obs
    s = v / float(n_level * n_level)  # L * L formed as an integer
    s[~(s > 0.0)] = 1.0  # a constant column
    w = 1.0 / n_config
    return {"pi": np.full(n_level, w), "alpha": np.full(n_pattern, w), "mu": mu,
            "sigma2": np.repeat(s[:, None], n_level, axis=1)}


def library_start(x, n_level, n_config, n_pattern):
    """The default start by zaltruvmix_start on data held by the client."""
    n_obs, n_var = x.shape
    start = {"pi": np.zeros(n_level), "alpha": np.zeros(max(n_pattern, 1)), "mu": np.zeros((n_var, n_level)),
             "sigma2": np.zeros((n_var, n_level))}
    p = parameters_struct(start["pi"], start["alpha"], start["mu"], start["sigma2"])
    call("zaltruvmix_start", pointer(x), n_obs, n_var, n_level, 0, 0, ctypes.byref(p))
    start["alpha"] = start["alpha"][:n_pattern]
    return start
