"""The result of fit()."""

import math

import numpy as np

from .trace import parse_trace


def classify_rows(z):
    """Per row of z the code of its largest entry (the lowest code on ties; NaN
    never wins; an all-NaN row gives code 0) and that entry."""
    z = np.asarray(z, dtype=np.float64)
    rows = np.arange(z.shape[0])
    codes = np.argmax(np.where(np.isnan(z), -np.inf, z), axis=1)
    # Masking makes NaN and -inf equal; a non-NaN entry must still win.
    for i in np.flatnonzero(np.isnan(z[rows, codes])):
        kept = np.flatnonzero(~np.isnan(z[i]))
        codes[i] = kept[0] if kept.size else 0
    codes = codes.astype(np.int32)
    return codes, z[rows, codes]


class FitResult:
    """A fitted model.

    pi (n_level), alpha (n_pattern), weights (n_config: the weight of every
    configuration), mu and sigma2 (n_var, n_level), z (n_obs, n_config: the
    responsibilities the driver returns), loglik, converged, iterations,
    n_parameters, bic; pattern_table (n_pattern, n_level) and multiplicity
    describe the patterns. trace_text is the raw fit trace of the kept start,
    trace its parsed form (trace.iterations: one record per iteration).
    """

    def __init__(self, *, x, tables, params, z, loglik, converged, trace_text, driver, mean_sign, start, starts,
                 tol, max_iter):
        n_obs, n_var = x.shape
        L, P = tables.n_level, tables.n_pattern
        self.x = x
        self.n_obs, self.n_var, self.n_level = n_obs, n_var, L
        self.n_config, self.n_pattern = tables.n_config, P
        self.pattern_table = tables.pattern_table
        self.multiplicity = tables.multiplicity[:P].copy()
        self.pattern_of = tables.pattern_of
        self.driver, self.mean_sign, self.tol, self.max_iter = driver, mean_sign, tol, max_iter
        self.start, self.starts = start, starts
        self.pi = params["pi"]
        self.alpha = params["alpha"][:P]
        self.mu = params["mu"].reshape(n_var, L)
        self.sigma2 = params["sigma2"].reshape(n_var, L)
        self.weights = tables.weights(self.pi, self.alpha)
        self.z = z.reshape(n_obs, tables.n_config)
        self.loglik = loglik
        self.converged = bool(converged == 1)
        self.trace_text = trace_text
        self.trace = parse_trace(trace_text, n_obs=n_obs, n_level=L, n_var=n_var, n_pattern=P,
                                 constrained=mean_sign is not None)
        self.iterations = len(self.trace.iterations)
        k = (L + P - 1) + 2 * n_var * L
        if mean_sign is not None:
            k -= 2 * int(np.count_nonzero(mean_sign == 0))
        self.n_parameters = k
        self.bic = -2.0 * loglik + float(k) * math.log(float(n_obs))

    def levels(self, code):
        """Levels of the configuration with this code, first variable first."""
        out = []
        for _ in range(self.n_var):
            code, level = divmod(int(code), self.n_level)
            out.append(level)
        return tuple(reversed(out))

    def classify(self):
        """Per observation the most probable configuration code and its entry of z."""
        return classify_rows(self.z)

    def plot(self, file=None):
        """Histogram of every variable with the fitted component densities, and
        the log-likelihood path. Needs matplotlib; writes `file` when given and
        returns the figure."""
        from ._plot import plot_fit
        return plot_fit(self, file)

    def __repr__(self):
        return (f"<FitResult n_obs={self.n_obs} n_var={self.n_var} n_level={self.n_level} "
                f"loglik={self.loglik!r} iterations={self.iterations} converged={self.converged} bic={self.bic!r}>")
