"""The host API of the library (zaltruvmix_host.h) as ctypes declarations, and
the one place that turns its statuses into Python exceptions and warnings."""

import ctypes

from ._library import library

OK = CONVERGED = 0
ITERATION_CAP = 1
DEGENERATE = 2
STOPPED = 3
OUT_OF_MEMORY = 4
INVALID_INPUT = 5
STATUS_NAMES = {CONVERGED: "converged", ITERATION_CAP: "iteration cap", DEGENERATE: "degenerate",
                STOPPED: "stopped"}

E_FIRST, M_FIRST = 0, 1
EXACT, STABLE = 0, 1
MESSAGE_SIZE = 512

_i32p = ctypes.POINTER(ctypes.c_int32)
_f64p = ctypes.POINTER(ctypes.c_double)


class Report(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char * MESSAGE_SIZE), ("argument", ctypes.c_char * 32),
                ("row", ctypes.c_int64), ("column", ctypes.c_int64)]

    @property
    def text(self):
        return self.message.decode("utf-8", "replace")


class Tables(ctypes.Structure):
    _fields_ = [("pattern_table", _i32p), ("pattern_of", _i32p), ("multiplicity", _i32p),
                ("diagonal_code", _i32p)]


class Parameters(ctypes.Structure):
    _fields_ = [("pi", _f64p), ("alpha", _f64p), ("mu", _f64p), ("sigma2", _f64p)]


class Iteration(ctypes.Structure):
    _fields_ = [("n_level", ctypes.c_int32), ("start", ctypes.c_int32), ("iteration", ctypes.c_int32),
                ("n_pattern", ctypes.c_int32), ("total", ctypes.c_double), ("weight_sum", ctypes.c_double),
                ("loglik", ctypes.c_double), ("pi", _f64p), ("alpha", _f64p), ("mu", _f64p),
                ("sigma2", _f64p)]


LINE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p)
PROGRESS_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(Iteration), ctypes.c_void_p)


class Sink(ctypes.Structure):
    _fields_ = [("line", LINE_CALLBACK), ("progress", PROGRESS_CALLBACK), ("context", ctypes.c_void_p)]


class FitSettings(ctypes.Structure):
    _fields_ = [("n_level", ctypes.c_int32), ("driver", ctypes.c_int32), ("mean_sign", _i32p),
                ("tol", ctypes.c_double), ("max_iter", ctypes.c_int32), ("starts", ctypes.c_int32),
                ("seed", ctypes.c_uint64), ("threads", ctypes.c_int32), ("start", ctypes.POINTER(Parameters)),
                ("sink", Sink), ("numerics", ctypes.c_int32), ("variance_floor", ctypes.c_double),
                ("accelerate", ctypes.c_int32), ("vector_width", ctypes.c_int32)]


class StartRecord(ctypes.Structure):
    _fields_ = [("loglik", ctypes.c_double), ("iterations", ctypes.c_int32), ("status", ctypes.c_int32)]


class CFitResult(ctypes.Structure):
    _fields_ = [("parameters", Parameters), ("z", _f64p), ("starts", ctypes.POINTER(StartRecord)),
                ("status", ctypes.c_int32), ("n_level", ctypes.c_int32), ("n_config", ctypes.c_int32),
                ("n_pattern", ctypes.c_int32), ("kept_start", ctypes.c_int32), ("iterations", ctypes.c_int32),
                ("loglik", ctypes.c_double), ("parameter_count", ctypes.c_int64), ("bic", ctypes.c_double),
                ("degenerate_iteration", ctypes.c_int32), ("degenerate_variable", ctypes.c_int32),
                ("degenerate_level", ctypes.c_int32), ("threads", ctypes.c_int32),
                ("numerics", ctypes.c_int32), ("accelerated", ctypes.c_int32), ("variance_floor", ctypes.c_double),
                ("degenerate_row", ctypes.c_int64), ("collapsed_observations", ctypes.c_int64),
                ("vector_width", ctypes.c_int32)]


class Estimate(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint64), ("table_bytes", ctypes.c_uint64), ("responsibility_bytes", ctypes.c_uint64),
                ("table_operations", ctypes.c_double), ("iteration_operations", ctypes.c_double)]


_R = ctypes.POINTER(Report)
_S = ctypes.POINTER(FitSettings)
_I32, _I64 = ctypes.c_int32, ctypes.c_int64
PROTOTYPES = {
    "zaltruvmix_version": (ctypes.c_char_p, []),
    "zaltruvmix_model_size": (_I32, [_I32, _I32, _i32p, _i32p, _R]),
    "zaltruvmix_link": (_I32, [_I32, _I32, ctypes.POINTER(Tables), _R]),
    "zaltruvmix_levels_of": (_I32, [_I32, _I32, _I32, _i32p, _R]),
    "zaltruvmix_start": (_I32, [_f64p, _I64, _I32, _I32, ctypes.c_uint64, _I32, ctypes.POINTER(Parameters), _R]),
    "zaltruvmix_responsibilities": (_I32, [_f64p, _I64, _I32, _I32, ctypes.POINTER(Parameters), _f64p, _R]),
    "zaltruvmix_log_densities": (_I32, [_f64p, _I64, _I32, _I32, ctypes.POINTER(Parameters), _f64p, _R]),
    "zaltruvmix_score": (_I32, [_f64p, _I64, _I32, _I32, ctypes.POINTER(Parameters), _I32, _f64p, _f64p, _R]),
    "zaltruvmix_configuration_weights": (_I32, [_I32, _I32, ctypes.POINTER(Parameters), _f64p, _R]),
    "zaltruvmix_classify": (_I32, [_f64p, _I64, _I32, _i32p, _f64p, _R]),
    "zaltruvmix_default_settings": (None, [_S]),
    "zaltruvmix_check_fit": (_I32, [_f64p, _I64, _I32, _i32p, _I32, _S, _R]),
    "zaltruvmix_fit": (_I32, [_f64p, _I64, _I32, _S, ctypes.POINTER(CFitResult), _R]),
    "zaltruvmix_select": (_I32, [_f64p, _I64, _I32, _i32p, _I32, _S, ctypes.POINTER(CFitResult), _f64p, _i32p, _R]),
    "zaltruvmix_describe": (_I32, [ctypes.POINTER(CFitResult), _R]),
    "zaltruvmix_estimate_fit": (_I32, [_I64, _I32, _i32p, _I32, _S, _I32, ctypes.POINTER(Estimate), _R]),
}


class OutOfMemoryError(MemoryError):
    """The library could not get the working storage of a fit; nothing was fitted."""


class DegenerateFitWarning(RuntimeWarning):
    """A fit's log-likelihood became non-finite or a variance reached 0: its
    numbers are not a fit. The message names the iteration and component."""


class IterationCapWarning(UserWarning):
    """A fit reached max_iter iterations without meeting the tolerance (as
    scikit-learn's ConvergenceWarning): its numbers are the last iteration's.
    A larger max_iter, or accelerate=True, may let it converge."""


_prepared = None


def host():
    """The loaded library with the host API's prototypes set."""
    global _prepared
    if _prepared is None:
        lib = library()
        for name, (restype, argtypes) in PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        _prepared = lib
    return _prepared


def call(name, *args):
    """Calls a host function with a fresh report as its last argument; raises
    on the statuses that mean nothing was computed, returns (status, message)."""
    report = Report()
    status = getattr(host(), name)(*args, ctypes.byref(report))
    if status == INVALID_INPUT:
        raise ValueError(report.text)
    if status == OUT_OF_MEMORY:
        raise OutOfMemoryError(report.text)
    return status, report.text


def pointer(a, kind=_f64p):
    return None if a is None else a.ctypes.data_as(kind)


def int_pointer(a):
    return pointer(a, _i32p)


def parameters_struct(pi, alpha, mu, sigma2):
    return Parameters(pointer(pi), pointer(alpha), pointer(mu), pointer(sigma2))
