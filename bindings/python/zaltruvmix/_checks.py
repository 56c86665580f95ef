"""Checks of what the C types cannot carry (the library checks the values)."""

import numbers

import numpy as np

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def integer(name, value, lo=INT32_MIN, hi=INT32_MAX):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    value = int(value)
    if not lo <= value <= hi:
        raise ValueError(f"{name} must be in {lo}..{hi}, got {value}")
    return value


def real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    return float(value)


def no_masked_entries(name, value):
    """Refuses a masked array with masked entries: the library would read the
    hidden values beneath the mask as data."""
    mask = np.ma.getmaskarray(value) if np.ma.isMaskedArray(value) else None
    if mask is not None and mask.any():
        where = np.argwhere(mask)[0] + 1
        at = f"row {where[0]}, column {where[1]}" if mask.ndim == 2 else "position " + ", ".join(map(str, where))
        count = int(mask.sum())
        raise ValueError(f"{name}: {count} masked entr{'y' if count == 1 else 'ies'}, the first at {at}; a masked "
                         "entry has no value to fit: drop its rows or fill it")


def real_array(name, value):
    """value as a float64 array, refused rather than changed where float64
    cannot hold it as it is: a masked entry or a complex number (its imaginary
    part would be dropped)."""
    no_masked_entries(name, value)
    try:
        a = np.asarray(np.ma.getdata(value))
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name} must hold numbers only ({e})") from None
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must hold real numbers, got {a.dtype}; pass its real part (.real) if that is meant")
    try:
        return a.astype(np.float64, copy=False)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name} must hold numbers only ({e})") from None


def as_data(x, feature_names=None):
    """x as a C-contiguous float64 (n_obs, n_var) array, and its column names
    (from `feature_names`, a pandas frame's columns, or None)."""
    names = feature_names if feature_names is not None else getattr(x, "columns", None)
    a = real_array("x", x)
    if a.ndim == 1:
        a = a[:, None]
    if a.ndim != 2:
        raise ValueError(f"x must be a vector or an (n_obs, n_var) matrix, got {a.ndim} dimensions")
    if names is not None:
        names = [str(n) for n in names]
        if len(names) != a.shape[1]:
            raise ValueError(f"feature_names has {len(names)} names for {a.shape[1]} columns of x")
    return np.ascontiguousarray(a), names
