"""The client's dealings with the cluster, each bounded in time: the fit's
deadline (timeout, which also bounds the clean-up), a short wait for
workers when there are none (worker_wait), the build handshake, and waits
for tasks that end in ClusterError rather than hang."""

import math
import numbers
import time

from . import _worker

# How often a wait looks whether the cluster still has workers.
POLL_SECONDS = 0.25
# Clean-up after the deadline has passed gets this much: enough to hand the
# scheduler its message, not to wait for stopped workers.
CLEAN_UP_SECONDS = 0.25


class ClusterError(RuntimeError):
    """The cluster could not finish a fit (no workers, workers of another
    build, a task that kept losing its workers, or no answer within the
    timeout); nothing was fitted."""


def seconds(name, value, none_ok):
    """A positive number of seconds (inf: no bound), or None where allowed."""
    if value is None and none_ok:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, bool) and float(value) > 0:
        return float(value)  # nan fails the comparison
    raise ValueError(f"{name} must be a positive number of seconds{' or None' if none_ok else ''} (got {value!r})")


class Cluster:
    """A client with the fit's deadline and its wait for workers."""

    def __init__(self, client, timeout, worker_wait):
        self.client = client
        self.timeout = seconds("timeout", timeout, True)
        self.worker_wait = seconds("worker_wait", worker_wait, False)
        self.end = math.inf if self.timeout is None else time.monotonic() + self.timeout

    def left(self, what):
        left = self.end - time.monotonic()
        if left <= 0:
            raise ClusterError(f"{what}: the fit did not finish within its timeout of {self.timeout} s; it stopped, "
                               "no result")
        return left

    def workers(self):
        return self.client.scheduler_info()["workers"]

    def call(self, what, coroutine, *args, **kwargs):
        """A call of the client's coroutine, bounded by the deadline."""
        left = self.left(what)
        try:
            return self.client.sync(coroutine, *args, callback_timeout=None if left == math.inf else left, **kwargs)
        except TimeoutError:
            self.left(what)
            raise

    def await_workers(self):
        """The cluster's workers, once there is one; ClusterError after
        worker_wait seconds without any."""
        since = time.monotonic()
        while True:
            workers = self.workers()
            if workers:
                return workers
            self._no_workers(since, "starting the fit")
            time.sleep(POLL_SECONDS)

    def _no_workers(self, since, what):
        self.left(what)
        if time.monotonic() - since >= self.worker_wait:
            raise ClusterError(f"{what}: the cluster has had no workers for {self.worker_wait:g} s (worker_wait); "
                               "start workers for its scheduler, or give worker_wait more time; no result")

    def wait(self, futures, what):
        """Waits for futures to finish; ClusterError at the deadline, after
        worker_wait seconds without workers, or when a task failed."""
        from distributed import wait
        since = None
        while True:
            left = self.left(what)
            try:
                wait(futures, timeout=min(left, POLL_SECONDS))
                break
            except TimeoutError:
                if self.workers():
                    since = None
                else:
                    since = since or time.monotonic()
                    self._no_workers(since, what)
        for f in futures:
            if f.status == "error":
                raise _task_failure(what, f.exception()) from None

    def gather(self, futures, what):
        """The futures' results, fetched within the deadline."""
        from distributed.scheduler import KilledWorker
        self.wait(futures, what)
        try:
            return self.call(what, self.client._gather, futures)
        except TimeoutError:
            raise ClusterError(f"{what}: the workers did not hand over their results in time; no result") from None
        except KilledWorker as e:
            # A finished task whose worker then died runs again, and its
            # rerun (or a lost input's) can fail while its result is fetched.
            raise _task_failure(what, e) from None

    def handshake(self):
        """Refuses a fit when a worker runs another build than the client."""
        identities = self.call("comparing the workers' builds", self.client._run, _worker.build_identity)
        mine = _worker.build_identity()
        refusal = _worker.build_mismatch(identities, mine)
        if refusal:
            raise ClusterError(refusal + "; no result")
        return mine

    def register(self, plugin, name):
        self.call("starting the fit on the workers", self.client._register_worker_plugin, plugin=plugin, name=name)

    def unregister(self, name):
        """Frees the fit's chunk states, waiting at most what is left of the
        deadline (or a moment past it): stopped workers free theirs when they
        resume."""
        left = max(self.end - time.monotonic(), CLEAN_UP_SECONDS)
        try:
            self.client.sync(self.client._unregister_worker_plugin, name,
                             callback_timeout=None if left == math.inf else left)
        except (TimeoutError, OSError):
            pass


def _task_failure(what, e):
    from distributed.scheduler import KilledWorker
    if isinstance(e, KilledWorker):
        return ClusterError(f"{what}: the workers running a chunk died too often ({e}); the fit stopped, no result")
    return ClusterError(f"{what}: a task failed on a worker: {type(e).__name__}: {e}")
