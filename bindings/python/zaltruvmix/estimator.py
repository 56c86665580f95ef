"""Mixture: the model as an estimator in scikit-learn's conventions (without
depending on it), over the library's host fit."""

import inspect
import warnings

import numpy as np

from ._fit import fit
from ._host import DegenerateFitWarning
from .result import Selection


class Mixture:
    """Finite mixture with pattern-tied configuration weights, fitted by EM.

    levels     levels per variable, or a list of level counts: each is fitted
               and the lowest BIC is kept (the table stays in bic_table_)
    driver     "e-first" or "m-first"
    mean_sign  None, or (n_features, levels) constraint codes (see fit())
    starts     starting points; starts after the first are drawn with `seed`
    seed       seed of those starts (an integer from 0 to 2^64 - 1, or None for 0)
    threads    threads a fit may run on; None or 0: the CPUs this process may use
    tol, max_iter  convergence tolerance on the log-likelihood, iteration cap
    numerics, variance_floor, accelerate  as fit(): "exact" or "stable", the
               floor's multiple of each variable's variance, SQUAREM

    Fitted attributes: means_ and variances_ (n_features, n_levels),
    diagonal_weights_ (pi), pattern_weights_ (alpha), weights_ (every
    configuration's), converged_, n_iter_, lower_bound_ (= log_likelihood_, of
    the training data), status_, n_levels_, n_features_in_,
    feature_names_in_ (when X has column names: new data must then have the
    same columns in the same order), bic_table_ (a selection's
    rows of level count, log-likelihood, parameters, BIC, status) and result_
    (the FitResult).
    """

    def __init__(self, levels=2, *, driver="e-first", mean_sign=None, starts=1, seed=None, threads=None, tol=1e-6,
                 max_iter=1000, numerics="exact", variance_floor=None, accelerate=False):
        self.levels = levels
        self.driver = driver
        self.mean_sign = mean_sign
        self.starts = starts
        self.seed = seed
        self.threads = threads
        self.tol = tol
        self.max_iter = max_iter
        self.numerics = numerics
        self.variance_floor = variance_floor
        self.accelerate = accelerate

    # -- parameters, as sklearn.base.clone expects them -------------------------
    @classmethod
    def _parameter_names(cls):
        return [p for p in inspect.signature(cls.__init__).parameters if p != "self"]

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._parameter_names()}

    def set_params(self, **params):
        valid = self._parameter_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(f"invalid parameter {name!r} for {type(self).__name__}; valid: {valid}")
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = inspect.signature(type(self).__init__).parameters
        changed = [f"{k}={v!r}" for k, v in self.get_params().items() if not _same(v, defaults[k].default)]
        return f"{type(self).__name__}({', '.join(changed)})"

    # -- fitting --------------------------------------------------------------------
    def fit(self, X, y=None):
        """Fits the model to X (n_samples, n_features); returns self. y is ignored."""
        out = fit(X, self.levels, driver=self.driver, mean_sign=self.mean_sign, tol=self.tol,
                  max_iter=self.max_iter, starts=self.starts, seed=self.seed,
                  threads=0 if self.threads is None else self.threads, numerics=self.numerics,
                  variance_floor=self.variance_floor, accelerate=self.accelerate)
        self.bic_table_ = None
        if isinstance(out, Selection):
            self.bic_table_ = out.table()
            if out.best is None:
                raise ValueError(f"every level count degenerated: {out.message}")
            out = out.best
        r = self.result_ = out
        self.means_, self.variances_ = r.mu, r.sigma2
        self.diagonal_weights_, self.pattern_weights_, self.weights_ = r.pi, r.alpha, r.weights
        self.converged_, self.n_iter_, self.status_ = r.converged, r.iterations, r.status
        self.lower_bound_ = self.log_likelihood_ = r.loglik
        self.n_levels_, self.n_features_in_ = r.n_level, r.n_var
        if r.feature_names is not None:
            self.feature_names_in_ = np.array(r.feature_names, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_  # of an earlier fit
        return self

    def _fitted(self):
        if not hasattr(self, "result_"):
            raise AttributeError(f"this {type(self).__name__} is not fitted yet: call fit(X) first")
        return self.result_

    # -- new data ------------------------------------------------------------------
    def predict_proba(self, X):
        """(n_samples, n_configurations) responsibilities of each row under the fit."""
        return self._fitted().responsibilities(X)

    def predict(self, X):
        """The most probable configuration code of each row: its configuration
        read as a number in base n_levels_, first feature most significant (0
        and 3 on faithful with 2 levels); predict_levels gives the levels."""
        r = self._fitted()
        z = r.responsibilities(X)
        if r.status == "degenerate":
            warnings.warn(f"predicting with a degenerate fit: {r.message}", DegenerateFitWarning, stacklevel=2)
        return r._classify(z)[0]

    def predict_levels(self, X):
        """(n_samples, n_features): the level of every variable in each row's most probable configuration."""
        r = self._fitted()
        return np.array([r.levels(c) for c in self.predict(X)], dtype=np.int32).reshape(-1, r.n_var)

    def score_samples(self, X):
        """Log of the mixture density at each row."""
        return self._fitted().log_densities(X)

    def _log_likelihood(self, X):
        # Left to right, as the library sums the training log-likelihood.
        d = self.score_samples(X)
        return float(np.add.accumulate(d)[-1]) if d.size else 0.0, d.size

    def score(self, X, y=None):
        """Mean log-likelihood per row of X."""
        total, n = self._log_likelihood(X)
        return total / n

    def bic(self, X):
        """Bayesian information criterion on X: -2 log L + k log n, lower is
        better (mclust's BIC has the opposite sign)."""
        total, n = self._log_likelihood(X)
        return -2.0 * total + float(self._fitted().n_parameters) * np.log(float(n))

    def aic(self, X):
        """Akaike information criterion on X: -2 log L + 2 k."""
        total, _ = self._log_likelihood(X)
        return -2.0 * total + 2.0 * float(self._fitted().n_parameters)

    def sample(self, n_samples=1, random_state=None):
        """(X, codes): n_samples rows drawn from the fitted mixture and the configuration of each."""
        r = self._fitted()
        if r.status == "degenerate" or not np.all(np.isfinite(r.weights)):
            raise ValueError(f"cannot sample from a degenerate fit: {r.message}")
        rng = np.random.default_rng(random_state)
        p = r.weights / r.weights.sum()
        codes = rng.choice(r.n_config, size=n_samples, p=p).astype(np.int32)
        levels = np.array([r.levels(c) for c in range(r.n_config)], dtype=np.intp)[codes]
        j = np.arange(r.n_var)
        mu, sd = r.mu[j, levels], np.sqrt(r.sigma2[j, levels])
        return mu + sd * rng.standard_normal(mu.shape), codes


def _same(a, b):
    try:
        return bool(a == b) if not isinstance(a, np.ndarray) else False
    except (TypeError, ValueError):
        return False
