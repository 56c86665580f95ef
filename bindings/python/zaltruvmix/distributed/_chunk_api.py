"""The chunk-level functions of the library (zaltruvmix_chunks.h) as ctypes
declarations, and the model struct both the chunks and the chain read."""

import ctypes

import numpy as np

from .._host import Report, call
from .._library import library

(PASS_FINISHED, PASS_DENSITIES, PASS_RESPONSIBILITIES, PASS_Z_SUMS, PASS_VARIANCES, PASS_RESTORE,
 PASS_START_SELECT, PASS_START_SUMS, PASS_START_DEVIATIONS) = range(9)
# Passes after which a chunk's z no longer depends on its earlier ones.
Z_SETTING_PASSES = (PASS_RESPONSIBILITIES, PASS_RESTORE)

_i32p = ctypes.POINTER(ctypes.c_int32)
_i64p = ctypes.POINTER(ctypes.c_int64)
_f64p = ctypes.POINTER(ctypes.c_double)
_I32, _I64 = ctypes.c_int32, ctypes.c_int64
_R = ctypes.POINTER(Report)


class Model(ctypes.Structure):
    _fields_ = [("n_level", _I32), ("n_var", _I32), ("n_pattern", _I32), ("pattern_of", _i32p),
                ("multiplicity", _i32p), ("driver", _I32), ("constrain", _I32), ("mean_sign", _i32p),
                ("tol", ctypes.c_double), ("max_iter", _I32), ("trace", _I32), ("stop_degenerate", _I32),
                ("fit_key", _I64)]


class Sizes(ctypes.Structure):
    _fields_ = [("n_config", _I64), ("n_param", _I64), ("n_fold", _I64), ("n_answer", _I64), ("n_section", _I64),
                ("n_guess", _I64)]


class ChainState(ctypes.Structure):
    _fields_ = [("iterations", _I32), ("total", ctypes.c_double), ("weight_sum", ctypes.c_double),
                ("loglik", ctypes.c_double), ("status", _I32), ("converged", _I32),
                ("degenerate_iteration", _I32), ("degenerate_variable", _I32), ("degenerate_level", _I32)]


class BuildInfo(ctypes.Structure):
    _fields_ = [("version", ctypes.c_char_p), ("compiler", ctypes.c_char_p), ("answer_words_per_sum", _I64),
                ("exp_log", _I64)]


_M = ctypes.POINTER(Model)
_chunkp = ctypes.c_void_p
PROTOTYPES = {
    "zaltruvmix_chunk_sizes_of": (_I32, [_M, ctypes.POINTER(Sizes), _R]),
    "zaltruvmix_chunk_new": (_I32, [_M, _f64p, _I64, _I64, _f64p, ctypes.POINTER(_chunkp), _R]),
    "zaltruvmix_chunk_new_in": (_I32, [_M, _f64p, _I64, _I64, _f64p, ctypes.POINTER(_chunkp), _R]),
    "zaltruvmix_chunk_free": (None, [_chunkp]),
    "zaltruvmix_chunk_build": (_I32, [ctypes.POINTER(BuildInfo), _R]),
    "zaltruvmix_chunk_run": (_I32, [_chunkp, _I64, _I32, _f64p, _f64p, _i64p, _R]),
    "zaltruvmix_chunk_link": (_I32, [_chunkp, _I64, _i64p, _I64, _i64p, _R]),
    "zaltruvmix_chunk_text": (_I32, [_chunkp, ctypes.c_char_p, _I64, _i64p, _i64p, _R]),
    "zaltruvmix_chain_new": (_I32, [_M, _i64p, _I64, _f64p, ctypes.POINTER(_chunkp), _R]),
    "zaltruvmix_chain_free": (None, [_chunkp]),
    "zaltruvmix_chain_pass": (_I32, [_chunkp, _i64p, _i32p, _f64p, _R]),
    "zaltruvmix_chain_guesses": (_I32, [_chunkp, _I64, _f64p, _R]),
    "zaltruvmix_chain_answer": (_I32, [_chunkp, _I64, _i64p, _I64, _R]),
    "zaltruvmix_chain_resolve": (_I32, [_chunkp, _i64p, _R]),
    "zaltruvmix_chain_text_size": (_I32, [_chunkp, _i64p, _i64p, _R]),
    "zaltruvmix_chain_take_text": (_I32, [_chunkp, ctypes.c_char_p, _i64p, _R]),
    "zaltruvmix_chain_stop": (_I32, [_chunkp, _R]),
    "zaltruvmix_chain_state_of": (_I32, [_chunkp, ctypes.POINTER(ChainState), _f64p, _i32p, _R]),
}

_prepared = False


def prepare():
    """Sets the prototypes of the chunk functions on the loaded library."""
    global _prepared
    if not _prepared:
        lib = library()
        for name, (restype, argtypes) in PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        _prepared = True


def chunk_call(name, *args):
    """call() of a chunk function: raises on INVALID_INPUT / OUT_OF_MEMORY."""
    prepare()
    return call(name, *args)


def query(name, *args):
    """A size query, whose INVALID_INPUT for a capacity too small is expected."""
    prepare()
    getattr(library(), name)(*args, None)


def free(name, handle):
    prepare()
    getattr(library(), name)(handle)


def f64(a):
    return a.ctypes.data_as(_f64p)


def i64(a):
    return a.ctypes.data_as(_i64p)


def i32(a):
    return None if a is None else a.ctypes.data_as(_i32p)


class ModelSpec:
    """The model and settings of a fit in picklable form; .struct() gives the C
    struct pointing at arrays this object keeps alive."""

    def __init__(self, n_level, n_var, n_pattern, pattern_of, multiplicity, driver, mean_sign, tol, max_iter,
                 trace, fit_key):
        self.n_level, self.n_var, self.n_pattern = n_level, n_var, n_pattern
        self.pattern_of = np.ascontiguousarray(pattern_of, np.int32)
        self.multiplicity = np.ascontiguousarray(multiplicity, np.int32)
        self.driver = driver
        self.mean_sign = None if mean_sign is None else np.ascontiguousarray(mean_sign, np.int32).reshape(-1)
        self.tol, self.max_iter, self.trace, self.fit_key = tol, max_iter, trace, fit_key

    def struct(self):
        return Model(self.n_level, self.n_var, self.n_pattern, i32(self.pattern_of),
                     i32(self.multiplicity) if self.n_pattern else None, self.driver,
                     0 if self.mean_sign is None else 1, i32(self.mean_sign), self.tol, self.max_iter,
                     1 if self.trace else 0, 1, self.fit_key)

    def sizes(self):
        s = Sizes()
        model = self.struct()
        chunk_call("zaltruvmix_chunk_sizes_of", ctypes.byref(model), ctypes.byref(s))
        return s
