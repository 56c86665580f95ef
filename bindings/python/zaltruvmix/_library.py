"""Finding and loading the shared library, with the prototypes of its twelve functions."""

import ctypes
import os
from pathlib import Path

ENV_VAR = "ZALTRUVMIX_LIBRARY"
_PACKAGE_DIR = Path(__file__).resolve().parent
# bindings/python/zaltruvmix -> the repository root, when run from a checkout.
_REPO_ROOT = _PACKAGE_DIR.parents[2]
_BUILD_TREES = ("build/release", "build/bindings", "build")


class LibraryNotFoundError(OSError):
    """The shared library is in none of the places searched."""


def _candidates():
    named = os.environ.get(ENV_VAR)
    if named:
        yield f"${ENV_VAR}", Path(named)
        return
    yield "installed package", _PACKAGE_DIR / "lib" / "libzaltruvmix.so"
    for tree in _BUILD_TREES:
        yield "build tree", _REPO_ROOT / tree / "libzaltruvmix.so"


def _load():
    looked = []
    for origin, path in _candidates():
        if path.is_file():
            try:
                return ctypes.CDLL(str(path)), path
            except OSError as e:
                looked.append(f"{origin}: {path} (cannot load: {e})")
                continue
        looked.append(f"{origin}: {path} (absent)")
    raise LibraryNotFoundError(
        "libzaltruvmix.so not found; looked in\n  " + "\n  ".join(looked)
        + f"\nset {ENV_VAR} to the library file, or install the package with pip")


_i32p = ctypes.POINTER(ctypes.c_int32)
_f64p = ctypes.POINTER(ctypes.c_double)
_I, _D = _i32p, _f64p

# Argument kinds in header order: "i" int32 pointer, "d" double pointer.
SIGNATURES = {
    "index_of": (ctypes.c_int32, "iii"),
    "fact": (ctypes.c_int32, "i"),
    "linking_matrix": (None, "iiiiiiiiii"),
    "prod_of": (ctypes.c_double, "iiiiiiddd"),
    "fruvpart1_k": (ctypes.c_double, "iiiidddd"),
    "nest_of_fruvpart2_k": (ctypes.c_double, "iiiiiiiidddd"),
    "nest_ez_k": (None, "iiiiiiiidddddd"),
    "nest_of_mu_jj_num_k": (ctypes.c_double, "iiiiiiiiddddd"),
    "nest_of_mu_jj_den_k": (ctypes.c_double, "iiiiiiiiddddd"),
    "nest_of_sigma_jj_num_k": (ctypes.c_double, "iiiiiiiiddddd"),
    "em_zalt_ruv_new": (None, "iiiiiiiiddddddddiiii"),
    "em_zalt_ruv_new_me": (None, "iiiiiiiiddddddddiiii"),
}

_lib = None
_path = None


def library():
    """The loaded library (loaded on first use)."""
    global _lib, _path
    if _lib is None:
        lib, path = _load()
        for name, (restype, kinds) in SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = [_I if k == "i" else _D for k in kinds]
        _lib, _path = lib, path
    return _lib


def library_path():
    """The file the library was loaded from."""
    library()
    return _path
