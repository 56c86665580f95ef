"""Finite mixture models of multivariate continuous data with pattern-tied
configuration weights, fitted by EM through the zaltruvmix shared library.

fit() runs a whole fit; the functions of zaltruvmix.lowlevel call the library's
twelve functions one by one, with their arguments checked.
"""

from . import lowlevel
from ._fit import fit
from ._library import ENV_VAR, LibraryNotFoundError, library_path
from .result import FitResult
from .trace import Iteration, Trace, TraceFormatError, parse_trace

__all__ = ["fit", "FitResult", "lowlevel", "parse_trace", "Trace", "Iteration", "TraceFormatError",
           "LibraryNotFoundError", "library_path", "ENV_VAR"]
__version__ = "0.1.0"
