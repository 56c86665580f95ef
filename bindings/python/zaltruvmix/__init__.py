"""Finite mixture models of multivariate continuous data with pattern-tied
configuration weights, fitted by EM through the zaltruvmix shared library.

fit() runs a whole fit through the library's host API, Mixture is the same
fit as an estimator in scikit-learn's conventions; the functions of
zaltruvmix.lowlevel call the library's twelve functions one by one, with their
arguments checked.
"""

from . import lowlevel
from ._fit import fit
from ._host import DegenerateFitWarning, IterationCapWarning, OutOfMemoryError
from ._library import ENV_VAR, LibraryNotFoundError, library_path
from .estimator import Mixture
from .result import FitResult, Selection

__all__ = ["fit", "Mixture", "FitResult", "Selection", "lowlevel", "DegenerateFitWarning", "IterationCapWarning",
           "OutOfMemoryError", "LibraryNotFoundError", "library_path", "library_version", "ENV_VAR"]
__version__ = "0.1.0"


def library_version():
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    from ._host import host
    return host().zaltruvmix_version().decode("ascii")
