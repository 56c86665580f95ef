"""fit(): the host calling sequence, the shared starting values, several starts."""

import math
import numbers

import numpy as np

from . import lowlevel
from ._capture import run_captured

DRIVERS = {"e-first": lowlevel.em_zalt_ruv_new, "m-first": lowlevel.em_zalt_ruv_new_me}
FREE = 2  # mean-sign code that leaves a component unconstrained
_MASK64 = (1 << 64) - 1


class SplitMix64:
    """The random stream of the further starts."""

    def __init__(self, seed):
        self.state = seed & _MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & _MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
        return z ^ (z >> 31)


class Tables:
    """The linking tables of a model size."""

    def __init__(self, n_level, n_var):
        room = lowlevel.pattern_room(n_level, n_var)
        self.n_level, self.n_var, self.n_config = n_level, n_var, n_level**n_var
        multiplicity = np.zeros(room, np.int32)
        pattern_table = np.zeros(room * n_level, np.int32)
        self.pattern_of = np.zeros(self.n_config, np.int32)
        diag_mark = np.zeros(self.n_config, np.int32)
        self.n_pattern = lowlevel.linking_matrix(0, n_level, n_var, 1, 0, multiplicity, np.zeros(n_var, np.int32),
                                                 pattern_table, self.pattern_of, diag_mark)
        self.multiplicity = multiplicity  # room entries: the library never sees an empty array
        self.pattern_table = pattern_table.reshape(room, n_level)[: self.n_pattern].copy()
        # Code of level l's diagonal configuration: base-n_level digits all l.
        self.diagonal_code = np.array([sum(l * n_level**k for k in range(n_var)) for l in range(n_level)])

    def weights(self, pi, alpha):
        """Weight of every configuration: pi at the diagonal, alpha by pattern elsewhere."""
        p = self.pattern_of
        patterned = (p >= 1) & (p <= self.n_pattern)
        w = np.empty(self.n_config)
        w[patterned] = np.asarray(alpha)[p[patterned] - 1]
        w[self.diagonal_code] = pi
        return w


def _sequential_sum(v):
    return np.cumsum(v)[-1]


def default_start(x, tables):
    """Means at quantiles, pooled variances over L*L, equal configuration weights."""
    n_obs, n_var = x.shape
    L = tables.n_level
    mu = np.empty((n_var, L))
    sigma2 = np.empty((n_var, L))
    q = [(2 * l + 1) * n_obs // (2 * L) for l in range(L)]
    for j in range(n_var):
        col = x[:, j]
        m = _sequential_sum(col) / n_obs
        dev = col - m
        v = (_sequential_sum(dev * dev) / n_obs) / float(L * L)
        sigma2[j] = v if v > 0 else 1.0
        mu[j] = np.sort(col)[q]
    return _with_default_weights(tables, mu, sigma2)


def random_start(x, tables, rng, sigma2):
    """A further start: means drawn from the data and sorted, the rest default."""
    n_obs, n_var = x.shape
    mu = np.empty((n_var, tables.n_level))
    for j in range(n_var):
        mu[j] = np.sort([x[rng.next() % n_obs, j] for _ in range(tables.n_level)])
    return _with_default_weights(tables, mu, sigma2.copy())


def _with_default_weights(tables, mu, sigma2):
    w = 1.0 / tables.n_config
    return {"pi": np.full(tables.n_level, w), "alpha": np.full(max(tables.n_pattern, 1), w),
            "mu": mu, "sigma2": sigma2}


def _as_data(x):
    x = np.asarray(x, dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    if x.ndim != 2:
        raise ValueError(f"x must be a vector or an (n_obs, n_var) matrix, got {x.ndim} dimensions")
    n_obs, n_var = x.shape
    if n_obs < 2:
        raise ValueError(f"x must hold at least 2 observations, got {n_obs}")
    if n_obs > lowlevel.INT32_MAX:
        raise ValueError(f"x holds {n_obs} observations, more than {lowlevel.INT32_MAX}")
    if not 1 <= n_var <= lowlevel.MAX_VARIABLES:
        raise ValueError(f"x must have 1..{lowlevel.MAX_VARIABLES} variables (columns), got {n_var}")
    bad = np.argwhere(~np.isfinite(x))
    if bad.size:
        i, j = bad[0]
        raise ValueError(f"x[{i}, {j}] = {x[i, j]} is not finite")
    return np.ascontiguousarray(x)


def _check_init(init, tables):
    shapes = {"pi": (tables.n_level,), "alpha": (tables.n_pattern,),
              "mu": (tables.n_var, tables.n_level), "sigma2": (tables.n_var, tables.n_level)}
    if not isinstance(init, dict):
        raise TypeError(f"init must be a dict with keys {sorted(shapes)}, got {type(init).__name__}")
    unknown = set(init) - set(shapes)
    if unknown or set(shapes) - set(init):
        raise ValueError(f"init must have exactly the keys {sorted(shapes)}, got {sorted(init)}")
    start = {}
    for key, shape in shapes.items():
        a = np.array(init[key], dtype=np.float64)
        if a.shape != shape:
            raise ValueError(f"init['{key}'] must have shape {shape}, got {a.shape}")
        start[key] = a
    if tables.n_pattern == 0:
        start["alpha"] = np.full(1, 1.0 / tables.n_config)  # not read by the library
    return start


def _check_int(name, value, lo, hi=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < lo or (hi is not None and value > hi):
        raise ValueError(f"{name} must be in {lo}..{'' if hi is None else hi}, got {value}")
    return int(value)


def _run(x, tables, start, driver, mean_sign, constrain, tol, max_iter):
    n_obs, n_var = x.shape
    p = {k: np.ascontiguousarray(v, dtype=np.float64).reshape(-1).copy() for k, v in start.items()}
    z = np.zeros(n_obs * tables.n_config)
    args = dict(n_obs=n_obs, n_level=tables.n_level, n_var=n_var, pos=1, n_pattern=tables.n_pattern,
                pattern_of=tables.pattern_of, multiplicity=tables.multiplicity, x=x.reshape(-1))
    if driver == "m-first":
        # The E-first driver's first responsibilities are, bit for bit, the
        # weighted responsibilities of the starting point: one call instead of
        # n_obs; the short trace of the constrained mode with free codes.
        run_captured(lambda: lowlevel.em_zalt_ruv_new(
            **args, config=np.zeros(n_var, np.int32), z=z, pi=p["pi"].copy(), alpha=p["alpha"].copy(),
            mu=p["mu"].copy(), sigma2=p["sigma2"].copy(), tol=0.0, constrain=1,
            mean_sign=np.full(n_var * tables.n_level, FREE, np.int32), max_iter=1))
    (loglik, converged), text = run_captured(lambda: DRIVERS[driver](
        **args, config=np.zeros(n_var, np.int32), z=z, pi=p["pi"], alpha=p["alpha"], mu=p["mu"],
        sigma2=p["sigma2"], tol=tol, constrain=constrain, mean_sign=mean_sign, max_iter=max_iter))
    return p, z, loglik, converged, text


def fit(x, n_level, *, driver="e-first", mean_sign=None, tol=1e-6, max_iter=1000, init=None, starts=1,
        seed=None):
    """Fits the mixture model to x (n_obs by n_var, or a vector for one variable) by EM.

    driver     "e-first" (expectation step first) or "m-first" (from the
               responsibilities of the starting point)
    mean_sign  None for the unconstrained fit, or (n_var, n_level) codes for the
               constrained one: -1 mean <= 0, 0 mean 0 and variance 1, 1 mean >= 0,
               other values (2) free
    init       explicit starting values for start 0: dict of pi, alpha, mu, sigma2
               (mu, sigma2 shaped (n_var, n_level))
    starts     number of starting points; starts after the first draw their
               means from the data with a splitmix64 stream seeded by seed (default 0)
    The fit with the largest finite log-likelihood is kept. Returns a FitResult.
    """
    from .result import FitResult

    x = _as_data(x)
    n_obs, n_var = x.shape
    n_level = _check_int("n_level", n_level, 1)
    if n_level**n_var > lowlevel.INT32_MAX:
        raise ValueError(f"n_level**n_var = {n_level**n_var} exceeds {lowlevel.INT32_MAX} configurations")
    if driver not in DRIVERS:
        raise ValueError(f"driver must be one of {sorted(DRIVERS)}, got {driver!r}")
    tol = lowlevel._real("tol", tol)
    max_iter = _check_int("max_iter", max_iter, -2**31, lowlevel.INT32_MAX)
    starts = _check_int("starts", starts, 1)
    seed = 0 if seed is None else _check_int("seed", seed, 0, 2**64 - 1)
    if mean_sign is None:
        constrain, signs = 0, np.zeros(n_var * n_level, np.int32)
    else:
        a = np.asarray(mean_sign)
        if a.shape != (n_var, n_level):
            raise ValueError(f"mean_sign must have shape (n_var, n_level) = {(n_var, n_level)}, got {a.shape}")
        if not np.issubdtype(a.dtype, np.integer):
            raise TypeError(f"mean_sign must hold integers, got {a.dtype}")
        constrain, signs = 1, np.ascontiguousarray(a, dtype=np.int32).reshape(-1)

    tables = Tables(n_level, n_var)
    first = default_start(x, tables) if init is None else _check_init(init, tables)
    default_sigma2 = default_start(x, tables)["sigma2"] if init is not None else first["sigma2"]
    rng = SplitMix64(seed)
    best = None
    for s in range(starts):
        start = first if s == 0 else random_start(x, tables, rng, default_sigma2)
        run = _run(x, tables, start, driver, signs, constrain, tol, max_iter)
        loglik = run[2]
        if best is None or (math.isfinite(loglik) and not (math.isfinite(best[1][2]) and best[1][2] >= loglik)):
            best = (s, run)
    s, (p, z, loglik, converged, text) = best
    return FitResult(x=x, tables=tables, params=p, z=z, loglik=loglik, converged=converged, trace_text=text,
                     driver=driver, mean_sign=signs.reshape(n_var, n_level) if constrain else None, start=s,
                     starts=starts, tol=tol, max_iter=max_iter)
