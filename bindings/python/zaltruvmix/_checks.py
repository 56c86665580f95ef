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
