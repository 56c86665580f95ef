"""fit(): one call of the library's host fit (or selection), with the trace
handed to a Python sink and the per-iteration records kept as the history."""

import ctypes
import numbers
import signal
import threading
import warnings

import numpy as np

from . import _host
from ._checks import INT32_MAX, INT32_MIN, as_data, real, real_array
from ._checks import integer as c_int
from ._host import (DegenerateFitWarning, IterationCapWarning, OutOfMemoryError, call, int_pointer,
                    parameters_struct, pointer)
from .result import FitResult, Selection

DRIVERS = {"e-first": _host.E_FIRST, "m-first": _host.M_FIRST}
NUMERICS = {"exact": _host.EXACT, "stable": _host.STABLE}

HISTORY_DTYPE = np.dtype([("n_level", np.int32), ("start", np.int32), ("iteration", np.int32),
                          ("total", np.float64), ("weight_sum", np.float64), ("loglik", np.float64)])


class TraceSink:
    """Receives a fit's trace lines and iteration records on the calling thread.

    trace: None (no line is formatted), a callable taking each line, or a
    text file object. Whatever writing a line raises stops the fit at the end
    of that iteration and is raised again by raise_error.

    Entered as a context manager around a library call, it also holds SIGINT:
    Python runs a signal's handler in whatever Python code runs next, here a
    ctypes callback, which would print what the handler raises and drop it.
    The handler runs as before, but what it raises (KeyboardInterrupt) is kept
    like a trace error: the fit stops at the next iteration and the caller gets
    the exception, with no result.
    """

    def __init__(self, trace):
        if trace is None:
            self._write = None
        elif callable(trace):
            self._write = trace
        elif hasattr(trace, "write"):
            self._write = trace.write
        else:
            raise TypeError(f"trace must be None, a callable or a file object, got {type(trace).__name__}")
        self.error = None
        self.traced = self._write is not None
        self.records = []
        self._held_handler = None
        self._line = _host.LINE_CALLBACK(self._on_line) if self._write else _host.LINE_CALLBACK()
        self._progress = _host.PROGRESS_CALLBACK(self._on_progress)

    def __enter__(self):
        # Signal handlers run, and can be set, on the main thread only.
        if threading.current_thread() is threading.main_thread():
            handler = signal.getsignal(signal.SIGINT)
            if callable(handler):
                self._held_handler = handler
                signal.signal(signal.SIGINT, self._on_sigint)
        return self

    def __exit__(self, *_exc):
        if self._held_handler is not None:
            signal.signal(signal.SIGINT, self._held_handler)
            self._held_handler = None

    def _keep(self, error):
        if self.error is None:
            self.error = error

    def _on_sigint(self, signum, frame):
        try:
            self._held_handler(signum, frame)
        except BaseException as e:  # noqa: B036 -- raised again by raise_error
            self._keep(e)

    def write(self, line):
        if self.error is None:
            try:
                self._write(line)
            except BaseException as e:  # noqa: B036 -- carried across the C frames, raised again by raise_error
                self._keep(e)

    def _on_line(self, text, length, _context):
        try:
            line = ctypes.string_at(text, length).decode("ascii")
        except BaseException as e:  # noqa: B036
            self._keep(e)
        else:
            self.write(line)

    def _on_progress(self, record, _context):
        try:
            r = record.contents
            self.records.append((r.n_level, r.start, r.iteration, r.total, r.weight_sum, r.loglik))
        except BaseException as e:  # noqa: B036
            self._keep(e)
        return 1 if self.error is not None else 0

    def c_sink(self):
        return _host.Sink(self._line, self._progress, None)

    def raise_error(self):
        if self.error is not None:
            raise self.error

    def history(self, n_level, start):
        rows = [r for r in self.records if r[0] == n_level and r[1] == start]
        return np.array(rows, dtype=HISTORY_DTYPE)


def _settings(n_var, n_level, driver, mean_sign, tol, max_iter, starts, seed, threads, sink, numerics="exact",
              variance_floor=None, accelerate=False):
    s = _host.FitSettings()
    _host.host().zaltruvmix_default_settings(ctypes.byref(s))
    if driver not in DRIVERS:
        raise ValueError(f"driver must be one of {sorted(DRIVERS)}, got {driver!r}")
    s.driver = DRIVERS[driver]
    if numerics not in NUMERICS:
        raise ValueError(f"numerics must be one of {sorted(NUMERICS)}, got {numerics!r}")
    s.numerics = NUMERICS[numerics]
    if variance_floor is not None:
        s.variance_floor = real("variance_floor", variance_floor)
    if not isinstance(accelerate, (bool, np.bool_)):
        raise TypeError(f"accelerate must be True or False, got {type(accelerate).__name__}")
    s.accelerate = int(accelerate)
    if numerics == "stable" and sink.traced:
        raise ValueError("trace: the trace is the exact mode's; the stable mode writes none")
    s.tol = real("tol", tol)
    s.max_iter = c_int("max_iter", max_iter)
    s.starts = c_int("starts", starts)
    s.seed = 0 if seed is None else c_int("seed", seed, 0, 2**64 - 1)
    s.threads = c_int("threads", threads)
    s.sink = sink.c_sink()
    signs = None
    if mean_sign is not None:
        signs = np.asarray(mean_sign)
        if signs.shape != (n_var, n_level):
            raise ValueError(f"mean_sign must have shape (n_var, n_level) = {(n_var, n_level)}, got {signs.shape}")
        if not np.issubdtype(signs.dtype, np.integer):
            raise TypeError(f"mean_sign must hold integers, got {signs.dtype}")
        if signs.size and (signs.min() < INT32_MIN or signs.max() > INT32_MAX):
            raise ValueError("mean_sign codes must fit a 32-bit integer")
        signs = np.ascontiguousarray(signs, dtype=np.int32)
        s.mean_sign = int_pointer(signs)
    return s, signs


def model_size(n_level, n_var):
    """(n_config, n_pattern) of a model size, checked by the library."""
    n_config, n_pattern = ctypes.c_int32(), ctypes.c_int32()
    call("zaltruvmix_model_size", c_int("n_level", n_level), n_var, ctypes.byref(n_config), ctypes.byref(n_pattern))
    return n_config.value, n_pattern.value


def size_text(n_bytes):
    """A byte count as the command-line fitter writes one: 512 bytes, 1.5 KiB, 32.0 GiB."""
    units = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]
    u, v = 0, float(n_bytes)
    while v >= 1024.0 and u < len(units) - 1:
        v, u = v / 1024.0, u + 1
    return f"{v:.0f} {units[u]}" if u == 0 else f"{v:.1f} {units[u]}"


def _needs(n_obs, n_var, levels, settings):
    """What a fit needs, for the refusal of one whose results could not be allocated:
    the library's estimate (with the caller's z) and the start records."""
    e = _host.Estimate()
    call("zaltruvmix_estimate_fit", n_obs, n_var, int_pointer(levels), len(levels), ctypes.byref(settings), 1,
         ctypes.byref(e))
    records = len(levels) * settings.starts * ctypes.sizeof(_host.StartRecord)
    rest = e.bytes - e.responsibility_bytes - e.table_bytes
    return (f"the fit needs about {size_text(e.bytes + records)} (start records {size_text(records)}, "
            f"responsibilities {size_text(e.responsibility_bytes)}, linking tables {size_text(e.table_bytes)}, "
            f"working storage and results {size_text(rest)}), more memory than can be had")


class Fitted:
    """Caller-owned arrays of one fit's result and the C struct pointing at them
    (MemoryError when they cannot be had)."""

    def __init__(self, n_obs, n_var, n_level, n_starts, keep_z):
        self.n_config, self.n_pattern = model_size(n_level, n_var)
        self.pi = np.zeros(n_level)
        self.alpha = np.zeros(max(self.n_pattern, 1))
        self.mu = np.zeros((n_var, n_level))
        self.sigma2 = np.zeros((n_var, n_level))
        self.z = np.zeros((n_obs, self.n_config)) if keep_z else None
        self.starts = (_host.StartRecord * n_starts)()
        self.c = _host.CFitResult()
        self.c.parameters = parameters_struct(self.pi, self.alpha, self.mu, self.sigma2)
        self.c.z = pointer(self.z)
        self.c.starts = self.starts


def _start(init, n_var, n_level, n_pattern):
    shapes = {"pi": (n_level,), "alpha": (n_pattern,), "mu": (n_var, n_level), "sigma2": (n_var, n_level)}
    if not isinstance(init, dict):
        raise TypeError(f"init must be a dict with keys {sorted(shapes)}, got {type(init).__name__}")
    if set(init) != set(shapes):
        raise ValueError(f"init must have exactly the keys {sorted(shapes)}, got {sorted(init)}")
    arrays = {}
    for key, shape in shapes.items():
        a = real_array(f"init['{key}']", init[key])
        if a.shape != shape:
            raise ValueError(f"init['{key}'] must have shape {shape}, got {a.shape}")
        arrays[key] = np.ascontiguousarray(a)
    if n_pattern == 0:
        arrays["alpha"] = None
    return arrays


def fit(x, n_level, *, driver="e-first", mean_sign=None, tol=1e-6, max_iter=1000, init=None, starts=1, seed=None,
        threads=0, trace=None, feature_names=None, numerics="exact", variance_floor=None, accelerate=False):
    """Fits the mixture model to x (n_obs by n_var, or a vector for one variable) by EM.

    n_level    levels per variable; a sequence of level counts fits each and
               selects the lowest BIC (returns a Selection)
    driver     "e-first" (expectation step first) or "m-first" (from the
               responsibilities of the starting point)
    mean_sign  None for the unconstrained fit, or (n_var, n_level) codes for the
               constrained one: -1 mean <= 0, 0 mean 0 and variance 1, 1 mean >= 0,
               other values (2) free
    init       explicit starting values for start 0: dict of pi, alpha, mu, sigma2
               (mu, sigma2 shaped (n_var, n_level))
    starts     number of starting points; starts after the first draw their
               means from the data with a splitmix64 stream seeded by seed (default 0)
    threads    threads a fit may run on; 0 (default): the CPUs this process may
               use. Every count gives the same bits; result.threads tells how
               many ran (small fits run on the calling thread alone), and
               result.vector_width the width in bits of the lane vectors it ran
               on (the widest the processor has: 512, 256 or 128)
    trace      None, a callable or a text file receiving every trace line
    numerics   "exact" (default): the library's drivers, bit for bit; "stable":
               the same model and updates with the densities in the log domain,
               so that no row underflows (deterministic, one thread, no trace
               lines, not the drivers' bits)
    variance_floor  added at every M-step to each variance, as a multiple of
               its variable's variance; None: the mode's default (0 exact, 1e-6
               stable); the exact mode takes only 0
    accelerate True: SQUAREM extrapolation over the EM steps (stable only)
    The library checks every input (ValueError with its message) and keeps the
    start with the largest finite log-likelihood. A fit that degenerates (NaN
    log-likelihood or a vanishing variance) warns with DegenerateFitWarning;
    storage that cannot be had raises OutOfMemoryError with what the fit needs;
    a fit that reaches max_iter warns with IterationCapWarning. Ctrl-C stops
    the fit at the end of its iteration and raises KeyboardInterrupt.
    """
    x, names = as_data(x, feature_names)
    n_obs, n_var = x.shape
    several = not isinstance(n_level, numbers.Integral) and np.ndim(n_level) == 1
    levels = np.array([c_int("n_level", l) for l in n_level] if several else [c_int("n_level", n_level)], np.int32)
    sink = TraceSink(trace)
    settings, signs = _settings(n_var, int(levels[0]) if levels.size else 1, driver, mean_sign, tol, max_iter,
                                starts, seed, threads, sink, numerics, variance_floor, accelerate)
    if init is not None:
        n_config, n_pattern = model_size(levels[0], n_var)
        start = _start(init, n_var, int(levels[0]), n_pattern)
        start_struct = parameters_struct(start["pi"], start["alpha"], start["mu"], start["sigma2"])
        settings.start = ctypes.pointer(start_struct)
    xp = pointer(x)
    call("zaltruvmix_check_fit", xp, n_obs, n_var, int_pointer(levels), len(levels), ctypes.byref(settings))
    context = dict(x=x, feature_names=names, driver=driver, mean_sign=signs, tol=settings.tol,
                   max_iter=settings.max_iter, n_starts=settings.starts, sink=sink)

    settings.n_level = int(levels[0])
    try:
        outs = [Fitted(n_obs, n_var, int(l), settings.starts, keep_z=not several) for l in levels]
        selected_z = np.zeros(n_obs * max(o.n_config for o in outs)) if several else None
    except MemoryError:
        raise OutOfMemoryError(_needs(n_obs, n_var, levels, settings)) from None

    if not several:
        out = outs[0]
        with sink:
            status, message = call("zaltruvmix_fit", xp, n_obs, n_var, ctypes.byref(settings), ctypes.byref(out.c))
        sink.raise_error()
        result = FitResult(out, message, **context)
        if status == _host.DEGENERATE:
            warnings.warn(message, DegenerateFitWarning, stacklevel=2)
        if status == _host.ITERATION_CAP:
            warnings.warn(message, IterationCapWarning, stacklevel=2)
        return result

    results = (_host.CFitResult * len(outs))(*[o.c for o in outs])
    selected = ctypes.c_int32(-1)
    with sink:
        status, message = call("zaltruvmix_select", xp, n_obs, n_var, int_pointer(levels), len(levels),
                               ctypes.byref(settings), results, pointer(selected_z), ctypes.byref(selected))
    sink.raise_error()
    fits = []
    for o, c in zip(outs, results):
        o.c = c
        _, own = call("zaltruvmix_describe", ctypes.byref(c))
        fits.append(FitResult(o, own, **context))
    if selected.value >= 0:
        best = fits[selected.value]
        best.z = selected_z[: n_obs * best.n_config].reshape(n_obs, best.n_config)
    if any(f.status == "degenerate" for f in fits):
        warnings.warn(message, DegenerateFitWarning, stacklevel=2)
    for f in fits:
        if f.status == "iteration cap":
            warnings.warn(f.message, IterationCapWarning, stacklevel=2)
    return Selection(fits, selected.value, message)
