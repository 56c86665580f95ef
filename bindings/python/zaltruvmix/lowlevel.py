"""Checked wrappers of the twelve C functions, one per function, arguments in header order.

The library validates nothing and trusts every size, so each wrapper checks its
arguments before the call: integers and reals for the scalars, numpy arrays of
dtype int32 or float64 that are C-contiguous (writable where the library writes)
and hold exactly the number of entries the sizes call for, and the indices and
levels the call reads inside their ranges. A failed check raises TypeError (wrong
kind or dtype) or ValueError (wrong value, length or layout) naming the argument.

Scalars the library writes back (n_pattern of linking_matrix, loglik and
converged of the drivers) are return values here, not arguments.
"""

import ctypes

import numpy as np

from ._checks import INT32_MAX, integer, no_masked_entries, real
from ._library import library

MAX_VARIABLES = 12

_i32p = ctypes.POINTER(ctypes.c_int32)
_f64p = ctypes.POINTER(ctypes.c_double)


# --- scalar checks -------------------------------------------------------------

_int, _real = integer, real


def _sizes(n_level, n_var, *, need_config):
    """Checks the model size; returns n_level, n_var and (when asked for) n_config as ints."""
    n_level = _int("n_level", n_level, 1)
    n_var = _int("n_var", n_var, 1, MAX_VARIABLES)
    n_config = n_level**n_var
    if need_config and n_config > INT32_MAX:
        raise ValueError(f"n_level**n_var = {n_config} exceeds {INT32_MAX} configurations")
    return n_level, n_var, n_config


def pattern_room(n_level, n_var):
    """Rows to allocate for the pattern tables: the model's pattern count, at least 1."""
    from ._fit import model_size
    return max(model_size(n_level, n_var)[1], 1)


# --- array checks --------------------------------------------------------------

def _array(name, a, dtype, size, what, *, writable=False):
    dtype = np.dtype(dtype)
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name} must be a numpy array of {dtype}, got {type(a).__name__}")
    no_masked_entries(name, a)
    if a.dtype != dtype:
        raise TypeError(f"{name} must have dtype {dtype}, got {a.dtype}")
    if not a.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous")
    if writable and not a.flags.writeable:
        raise ValueError(f"{name} must be writable")
    if a.size != size:
        raise ValueError(f"{name} must hold {what} = {size} entries, got {a.size}")
    return a.ctypes.data_as(_i32p if dtype == np.int32 else _f64p)


def _ints(name, a, size, what, **kw):
    return _array(name, a, np.int32, size, what, **kw)


def _doubles(name, a, size, what, **kw):
    return _array(name, a, np.float64, size, what, **kw)


def _levels_before(name, config, pos, n_level):
    """The entries config[0 .. pos-2] that a walk from pos reads must be levels."""
    head = config.reshape(-1)[: pos - 1]
    bad = np.flatnonzero((head < 0) | (head >= n_level))
    if bad.size:
        k = int(bad[0])
        raise ValueError(f"{name}[{k}] = {int(head[k])} is not a level in 0..{n_level - 1}")


def _ref_i(v):
    return ctypes.byref(ctypes.c_int32(v))


def _ref_d(v):
    return ctypes.byref(ctypes.c_double(v))


def _observation(n_obs, n_level, n_var, obs, x, mu, sigma2):
    """Checks shared by the one-observation functions; returns their pointers."""
    n_obs = _int("n_obs", n_obs, 1)
    _int("obs", obs, 1, n_obs)
    n_par = n_var * n_level
    return (_doubles("x", x, n_obs * n_var, "n_obs*n_var"),
            _doubles("mu", mu, n_par, "n_var*n_level"),
            _doubles("sigma2", sigma2, n_par, "n_var*n_level"))


def _walk(name, config, pos, n_level, n_var):
    """Checks a work configuration and the position a walk starts from."""
    _int("pos", pos, 1, n_var + 1)
    ptr = _ints(name, config, n_var, "n_var", writable=True)
    _levels_before(name, config, pos, n_level)
    return ptr


# --- configuration space -------------------------------------------------------

def index_of(n_level, upto, config):
    """Configuration code of config[0:upto] in base n_level (levels are not range-checked)."""
    _int("n_level", n_level, 1)
    _int("upto", upto, 1)
    c = _ints("config", config, upto, "upto")
    return library().index_of(_ref_i(n_level), _ref_i(upto), c)


def fact(n):
    """n! for 0 <= n <= 12."""
    _int("n", n, 0, 12)
    return library().fact(_ref_i(n))


def linking_matrix(n_obs, n_level, n_var, pos, n_pattern, multiplicity, config, pattern_table,
                   pattern_of, diag_mark):
    """Fills the linking tables in place and returns the new pattern count.

    multiplicity and pattern_table hold pattern_room(n_level, n_var) rows; the
    first n_pattern rows of pattern_table must be distinct non-diagonal
    compositions of n_var, so that the walk cannot add a pattern beyond the room.
    """
    _int("n_obs", n_obs)
    n_level, n_var, n_config = _sizes(n_level, n_var, need_config=True)
    room = pattern_room(n_level, n_var)
    n_pattern = _int("n_pattern", n_pattern, 0, room)
    m = _ints("multiplicity", multiplicity, room, "pattern_room(n_level, n_var)", writable=True)
    c = _walk("config", config, pos, n_level, n_var)
    t = _ints("pattern_table", pattern_table, room * n_level, "pattern_room(n_level, n_var)*n_level",
              writable=True)
    rows = pattern_table.reshape(room, n_level)[:n_pattern]
    if n_pattern:
        valid = (rows >= 0).all(axis=1) & (rows.sum(axis=1) == n_var) & ((rows > 0).sum(axis=1) >= 2)
        if not valid.all():
            raise ValueError(f"pattern_table row {int(np.flatnonzero(~valid)[0])} is not a non-diagonal "
                             f"composition of n_var = {n_var}")
        if len(np.unique(rows, axis=0)) != n_pattern:
            raise ValueError("pattern_table rows 0..n_pattern-1 must be distinct")
    p_of = _ints("pattern_of", pattern_of, n_config, "n_level**n_var", writable=True)
    d = _ints("diag_mark", diag_mark, n_config, "n_level**n_var", writable=True)
    count = ctypes.c_int32(n_pattern)
    library().linking_matrix(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(pos), ctypes.byref(count),
                             m, c, t, p_of, d)
    return count.value


# --- densities and posteriors ---------------------------------------------------

def prod_of(n_obs, n_level, n_var, obs, upto, config, x, mu, sigma2):
    """Component density of observation obs under config, over the first upto variables."""
    n_level, n_var, _ = _sizes(n_level, n_var, need_config=False)
    px, pm, ps = _observation(n_obs, n_level, n_var, obs, x, mu, sigma2)
    _int("upto", upto, 1, n_var)
    c = _ints("config", config, upto, "upto")
    _levels_before("config", config, upto + 1, n_level)
    return library().prod_of(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(obs), _ref_i(upto), c,
                             px, pm, ps)


def fruvpart1_k(n_obs, n_level, n_var, obs, pi, x, mu, sigma2):
    """Diagonal part of the mixture density of observation obs."""
    n_level, n_var, _ = _sizes(n_level, n_var, need_config=False)
    px, pm, ps = _observation(n_obs, n_level, n_var, obs, x, mu, sigma2)
    pp = _doubles("pi", pi, n_level, "n_level")
    return library().fruvpart1_k(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(obs), pp, px, pm, ps)


def _patterns(n_pattern, pattern_of, alpha, n_config):
    _int("n_pattern", n_pattern, 0)
    return (_ints("pattern_of", pattern_of, n_config, "n_level**n_var"),
            _doubles("alpha", alpha, max(n_pattern, 1), "n_pattern (at least 1)"))


def nest_of_fruvpart2_k(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, alpha, x, mu,
                        sigma2):
    """Pattern part of the mixture density of obs, over the configurations extending config[0:pos-1]."""
    n_level, n_var, n_config = _sizes(n_level, n_var, need_config=True)
    px, pm, ps = _observation(n_obs, n_level, n_var, obs, x, mu, sigma2)
    c = _walk("config", config, pos, n_level, n_var)
    p_of, pa = _patterns(n_pattern, pattern_of, alpha, n_config)
    return library().nest_of_fruvpart2_k(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(obs),
                                         _ref_i(pos), _ref_i(n_pattern), c, p_of, pa, px, pm, ps)


def nest_ez_k(n_obs, n_level, n_var, obs, pos, n_pattern, config, pattern_of, z, pi, alpha, x, mu, sigma2):
    """Writes the density ratios of obs into its row of z, for the configurations extending config[0:pos-1]."""
    n_level, n_var, n_config = _sizes(n_level, n_var, need_config=True)
    px, pm, ps = _observation(n_obs, n_level, n_var, obs, x, mu, sigma2)
    n_obs = int(n_obs)
    c = _walk("config", config, pos, n_level, n_var)
    p_of, pa = _patterns(n_pattern, pattern_of, alpha, n_config)
    pz = _doubles("z", z, n_obs * n_config, "n_obs*n_level**n_var", writable=True)
    pp = _doubles("pi", pi, n_level, "n_level")
    library().nest_ez_k(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(obs), _ref_i(pos),
                        _ref_i(n_pattern), c, p_of, pz, pp, pa, px, pm, ps)


def _moment(fn):
    def call(n_obs, n_level, n_var, obs, pos, var, level, config, z, pi, x, mu, sigma2):
        n_level, n_var, n_config = _sizes(n_level, n_var, need_config=True)
        px, pm, ps = _observation(n_obs, n_level, n_var, obs, x, mu, sigma2)
        n_obs = int(n_obs)
        _int("var", var, 1, n_var)
        _int("level", level, 0, n_level - 1)
        c = _walk("config", config, pos, n_level, n_var)
        pz = _doubles("z", z, n_obs * n_config, "n_obs*n_level**n_var")
        pp = _doubles("pi", pi, n_level, "n_level")
        return getattr(library(), fn)(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(obs), _ref_i(pos),
                                      _ref_i(var), _ref_i(level), c, pz, pp, px, pm, ps)
    call.__name__ = fn
    return call


nest_of_mu_jj_num_k = _moment("nest_of_mu_jj_num_k")
nest_of_mu_jj_num_k.__doc__ = "Sum of z * x over the configurations putting variable var at level (one observation)."
nest_of_mu_jj_den_k = _moment("nest_of_mu_jj_den_k")
nest_of_mu_jj_den_k.__doc__ = "Sum of z over the configurations putting variable var at level (one observation)."
nest_of_sigma_jj_num_k = _moment("nest_of_sigma_jj_num_k")
nest_of_sigma_jj_num_k.__doc__ = ("Sum of z * (x - mu)^2 over the configurations putting variable var at level "
                                  "(one observation).")


# --- fitting drivers -----------------------------------------------------------

def _driver(fn):
    def call(n_obs, n_level, n_var, pos, n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x, mu,
             sigma2, tol, constrain, mean_sign, max_iter):
        n_level, n_var, n_config = _sizes(n_level, n_var, need_config=True)
        n_obs = _int("n_obs", n_obs, 0)
        _int("pos", pos, 1, 1)
        n_pattern = _int("n_pattern", n_pattern, 0)
        n_alpha = max(n_pattern, 1)
        n_par = n_var * n_level
        ptrs = (_ints("config", config, n_var, "n_var", writable=True),
                _ints("pattern_of", pattern_of, n_config, "n_level**n_var"),
                _ints("multiplicity", multiplicity, n_alpha, "n_pattern (at least 1)"),
                _doubles("z", z, n_obs * n_config, "n_obs*n_level**n_var", writable=True),
                _doubles("pi", pi, n_level, "n_level", writable=True),
                _doubles("alpha", alpha, n_alpha, "n_pattern (at least 1)", writable=True),
                _doubles("x", x, n_obs * n_var, "n_obs*n_var"),
                _doubles("mu", mu, n_par, "n_var*n_level", writable=True),
                _doubles("sigma2", sigma2, n_par, "n_var*n_level", writable=True))
        tol = _real("tol", tol)
        _int("constrain", constrain)
        sign = _ints("mean_sign", mean_sign, n_par, "n_var*n_level")
        _int("max_iter", max_iter)
        loglik, converged = ctypes.c_double(), ctypes.c_int32()
        getattr(library(), fn)(_ref_i(n_obs), _ref_i(n_level), _ref_i(n_var), _ref_i(pos), _ref_i(n_pattern),
                               *ptrs, ctypes.byref(loglik), _ref_d(tol), _ref_i(constrain), sign,
                               _ref_i(max_iter), ctypes.byref(converged))
        return loglik.value, converged.value
    call.__name__ = fn
    return call


em_zalt_ruv_new = _driver("em_zalt_ruv_new")
em_zalt_ruv_new.__doc__ = """E-first EM fit, in place; returns (loglik, converged). Prints the fit trace on fd 1."""
em_zalt_ruv_new_me = _driver("em_zalt_ruv_new_me")
em_zalt_ruv_new_me.__doc__ = """M-first EM fit from the responsibilities in z, in place; returns (loglik, converged).
Prints the fit trace on fd 1."""
