"""Capturing what the library prints on file descriptor 1."""

import contextlib
import ctypes
import os
import sys
import tempfile

_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]


def _flush_all():
    sys.stdout.flush()
    _libc.fflush(None)  # C streams of the whole process, the library's stdout among them


@contextlib.contextmanager
def captured_stdout(sink):
    """Points descriptor 1 at the binary file `sink` for the duration of the block.

    A file and not a pipe: a detailed trace can be far larger than a pipe's
    buffer. Descriptor 1 belongs to the whole process, so output of other
    threads during the block lands in `sink` as well.
    """
    _flush_all()
    saved = os.dup(1)
    try:
        os.dup2(sink.fileno(), 1)
        yield
    finally:
        _flush_all()
        os.dup2(saved, 1)
        os.close(saved)


def run_captured(call):
    """Runs call() with fd 1 captured; returns (its result, the text written)."""
    with tempfile.TemporaryFile() as sink:
        with captured_stdout(sink):
            result = call()
        sink.seek(0)
        return result, sink.read().decode("ascii")
