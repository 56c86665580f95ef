"""Ctrl-C during a fit: KeyboardInterrupt from the call that ran it, soon, and
no result. Each case runs in a process of its own that sends itself SIGINT
once the fit is under way, so the test does not depend on the machine's speed."""

import os
import subprocess
import sys

import pytest

# Uninterrupted, each of these fits runs for many seconds (an iteration takes
# well under a millisecond); interrupted, the call must end within the bound.
PROGRAM = """
import os, signal, sys, threading, time
import numpy as np
import zaltruvmix

x = np.random.default_rng(1).standard_normal((2000, 3))
N = 20000
sent = []


def interrupt_once_the_library_runs():
    # The main thread is inside the library's fit when its innermost frame is
    # the host call naming it (the watch gives up after a minute).
    main = threading.main_thread().ident
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main)
        if frame is not None and frame.f_code.co_name == "call" and \\
                frame.f_locals.get("name") in ("zaltruvmix_fit", "zaltruvmix_select"):
            sent.append(time.monotonic())
            return os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.001)


estimator = zaltruvmix.Mixture(3, max_iter=N, tol=0.0)
CALLS = {
    "fit": lambda: zaltruvmix.fit(x, 3, max_iter=N, tol=0.0),
    "selection": lambda: zaltruvmix.fit(x, [2, 3], max_iter=N, tol=0.0),
    "estimator": lambda: estimator.fit(x),
    "traced": lambda: zaltruvmix.fit(x, 3, mean_sign=np.full((3, 3), 2), max_iter=N, tol=0.0,
                                     trace=lambda line: None),
}
threading.Thread(target=interrupt_once_the_library_runs, daemon=True).start()
try:
    result = CALLS[sys.argv[1]]()
except KeyboardInterrupt:
    print(f"KeyboardInterrupt after {time.monotonic() - sent[0]:.3f} s; fitted: {hasattr(estimator, 'result_')}")
else:
    print(f"returned {result!r}")
"""


@pytest.mark.parametrize("case", ["fit", "selection", "estimator", "traced"])
def test_ctrl_c_raises_keyboard_interrupt_from_the_fit(case):
    done = subprocess.run([sys.executable, "-c", PROGRAM, case], capture_output=True, text=True, env=os.environ,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Exception ignored" not in done.stderr, done.stderr  # nothing lost inside a ctypes callback
    words = done.stdout.split()
    assert words[0] == "KeyboardInterrupt", done.stdout
    assert float(words[2]) < 2.0, done.stdout
    assert words[-1] == "False", done.stdout  # the estimator was not left half-fitted
