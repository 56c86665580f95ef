"""The results of fit(): one fitted model, or a selection over level counts."""

import ctypes
import warnings

import numpy as np

from . import _host
from ._checks import as_data
from ._host import DegenerateFitWarning, OutOfMemoryError, call, int_pointer, parameters_struct, pointer


def _allocate(shape_or_size, dtype=np.float64):
    try:
        return np.zeros(shape_or_size, dtype)
    except MemoryError:
        raise OutOfMemoryError(f"cannot allocate {shape_or_size} entries of {np.dtype(dtype)}") from None


class FitResult:
    """A fitted model.

    pi (n_level), alpha (n_pattern), weights (n_config: the weight of every
    configuration), mu and sigma2 (n_var, n_level), z (n_obs, n_config: the
    responsibilities of the fit; None for a level count a selection did not
    keep), loglik, status ("converged", "iteration cap", "degenerate" or
    "stopped") and message, converged, iterations, n_parameters, bic; numerics
    ("exact" or "stable"), accelerated and variance_floor (the multiple of each
    variable's variance used), as they ran; start (the
    kept start) and starts (loglik, iterations, status of every start); history
    (one record per iteration of the kept start: iteration, total, weight_sum,
    loglik); pattern_table (n_pattern, n_level), multiplicity, pattern_of and
    diagonal_code describe the configurations; feature_names names the columns.
    """

    def __init__(self, fitted, message, *, x, feature_names, driver, mean_sign, tol, max_iter, n_starts, sink):
        c = fitted.c
        n_obs, n_var = x.shape
        L, P = c.n_level, c.n_pattern
        self.x, self.feature_names = x, feature_names
        self.n_obs, self.n_var, self.n_level, self.n_config, self.n_pattern = n_obs, n_var, L, c.n_config, P
        self.driver, self.mean_sign, self.tol, self.max_iter = driver, mean_sign, tol, max_iter
        self.pi, self.alpha, self.mu, self.sigma2 = fitted.pi, fitted.alpha[:P], fitted.mu, fitted.sigma2
        self.z = fitted.z
        self.loglik = c.loglik
        self.status = _host.STATUS_NAMES[c.status]
        self.message = message
        self.converged = c.status == _host.CONVERGED
        self.iterations = c.iterations
        self.threads = c.threads
        self.numerics = "stable" if c.numerics == _host.STABLE else "exact"
        self.accelerated = bool(c.accelerated)
        self.variance_floor = c.variance_floor
        self.vector_width = c.vector_width
        self.n_parameters = c.parameter_count
        self.bic = c.bic
        self.start = c.kept_start
        self.starts = [(s.loglik, s.iterations, _host.STATUS_NAMES[s.status]) for s in fitted.starts[:n_starts]]
        self.history = sink.history(L, c.kept_start)
        self.degenerate_iteration = c.degenerate_iteration
        self.pattern_table = np.zeros((P, L), np.int32)
        self.multiplicity = np.zeros(P, np.int32)
        self.pattern_of = np.zeros(self.n_config, np.int32)
        self.diagonal_code = np.zeros(L, np.int32)
        tables = _host.Tables(int_pointer(self.pattern_table), int_pointer(self.pattern_of),
                              int_pointer(self.multiplicity), int_pointer(self.diagonal_code))
        call("zaltruvmix_link", L, n_var, ctypes.byref(tables))
        self.weights = self._configuration_weights()

    def _configuration_weights(self):
        # Weights depend on pi and alpha alone, but the library checks the whole
        # parameter set: stand-in means and variances let a degenerate fit's
        # weights through. Weights that are not finite have no meaning: NaN.
        weights = np.full(self.n_config, np.nan)
        stand_in = parameters_struct(self.pi, self.alpha if self.n_pattern else None, np.zeros(self.mu.size),
                                     np.ones(self.sigma2.size))
        try:
            call("zaltruvmix_configuration_weights", self.n_level, self.n_var, ctypes.byref(stand_in),
                 pointer(weights))
        except ValueError:
            pass
        return weights

    def _parameters(self):
        return parameters_struct(self.pi, self.alpha if self.n_pattern else None, self.mu, self.sigma2)

    def names(self):
        """Column names: the data's own, else x1, x2, ..."""
        return self.feature_names or [f"x{j + 1}" for j in range(self.n_var)]

    def levels(self, code):
        """Levels of the configuration with this code, first variable first."""
        out = np.zeros(self.n_var, np.int32)
        call("zaltruvmix_levels_of", self.n_level, self.n_var, int(code), int_pointer(out))
        return tuple(int(v) for v in out)

    def _classify(self, z):
        n = z.shape[0]
        code, probability = np.zeros(n, np.int32), np.zeros(n)
        status, message = call("zaltruvmix_classify", pointer(z), n, self.n_config, int_pointer(code),
                               pointer(probability))
        if status == _host.DEGENERATE:
            warnings.warn(message, DegenerateFitWarning, stacklevel=3)
        return code, probability

    def classify(self):
        """Per observation the most probable configuration code and its entry of z."""
        if self.z is None:
            raise ValueError("this fit kept no responsibilities (a level count the selection did not choose)")
        if self.status == "degenerate":
            warnings.warn(f"classifying a degenerate fit: {self.message}", DegenerateFitWarning, stacklevel=2)
        return self._classify(self.z)

    def _new_data(self, x):
        x, names = as_data(x)
        if x.shape[1] != self.n_var:
            raise ValueError(f"x has {x.shape[1]} columns; the model was fitted to {self.n_var}")
        _check_names(self.feature_names, names)
        return x

    def _score(self, x, want_z):
        # As the fit's numerics score rows, with the log domain wherever the
        # exact density underflows: a far row still gets a finite log density
        # and responsibilities that sum to 1.
        x = self._new_data(x)
        log_density = _allocate(x.shape[0])
        z = _allocate((x.shape[0], self.n_config)) if want_z else None
        numerics = _host.STABLE if self.numerics == "stable" else _host.EXACT
        call("zaltruvmix_score", pointer(x), x.shape[0], self.n_var, self.n_level, ctypes.byref(self._parameters()),
             numerics, pointer(log_density), pointer(z))
        return z if want_z else log_density

    def responsibilities(self, x):
        """(n, n_config) weighted responsibilities of new rows under the fitted parameters."""
        return self._score(x, True)

    def log_densities(self, x):
        """The mixture density's logarithm at each new row."""
        return self._score(x, False)

    def plot(self, what="density", file=None, dimens=None):
        """A picture of the fit: "density" (each variable's histogram with the
        fitted components), "classification" (scatter-plot matrix coloured by the
        most probable configuration, component means marked, a legend of the
        configurations), "uncertainty" (1 - the largest posterior of each row)
        or "loglik" (the log-likelihood path). dimens chooses the variables of
        the classification (up to 6) and uncertainty (1 or 2) pictures, by
        column index from 0 or by name; by default the first ones. Needs
        matplotlib; writes `file` when given, returns the figure."""
        from ._plot import plot_fit
        return plot_fit(self, what, file, dimens)

    def __repr__(self):
        return (f"<FitResult n_obs={self.n_obs} n_var={self.n_var} n_level={self.n_level} "
                f"loglik={self.loglik!r} iterations={self.iterations} status={self.status!r} bic={self.bic!r} "
                f"numerics={self.numerics!r}>")


def _check_names(fitted, given):
    """New data's column names against the fit's, as scikit-learn estimators
    check them: different names or another order are refused, and names on
    one side only are warned about (the columns are then taken by position)."""
    if fitted is None and given is None:
        return
    if given is None or fitted is None:
        warnings.warn("x has no column names, but the model was fitted to columns named " + ", ".join(fitted)
                      if given is None else "x has column names, but the model was fitted to columns without names",
                      UserWarning, stacklevel=4)
        return
    if given == fitted:
        return
    missing = [n for n in fitted if n not in given]
    unexpected = [n for n in given if n not in fitted]
    if missing or unexpected:
        why = "; ".join(part for part in (missing and "missing: " + ", ".join(missing),
                                          unexpected and "not in the fit: " + ", ".join(unexpected)) if part)
    else:
        why = "the same names in another order: " + ", ".join(given)
    raise ValueError(f"x's columns must be the fit's ({', '.join(fitted)}), in that order; {why}")


class Selection:
    """Fits of several level counts: fits (one FitResult each, in the order
    given), selected (index of the lowest BIC among the fits that did not
    degenerate, -1 when all did), best (that fit, which alone keeps z) and the
    library's message naming the level counts skipped."""

    def __init__(self, fits, selected, message):
        self.fits, self.selected, self.message = fits, selected, message

    @property
    def best(self):
        return self.fits[self.selected] if self.selected >= 0 else None

    def plot(self, file=None):
        """BIC against the level count, the selected one circled (matplotlib)."""
        from ._plot import plot_bic
        return plot_bic(self, file)

    def table(self):
        """(n_level, loglik, n_parameters, bic, status) per level count."""
        return [(f.n_level, f.loglik, f.n_parameters, f.bic, f.status) for f in self.fits]

    def __repr__(self):
        rows = ", ".join(f"{f.n_level}: bic={f.bic:.6g} ({f.status})" for f in self.fits)
        return f"<Selection {rows}; selected {self.best.n_level if self.best else None}>"
