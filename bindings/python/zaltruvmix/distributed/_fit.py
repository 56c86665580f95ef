"""fit() on a Dask cluster: the library's chain runs the iteration on the
client, the chunks run its passes on the workers and link their sums there, and
only parameters, the links and (when asked for) trace sections travel."""

import ctypes
import os
import pickle
import uuid
import warnings

import numpy as np

from . import _chunk_api as api
from . import _worker
from ._cluster import Cluster, ClusterError
from ._data import as_row_chunks, chunk_bytes, default_rows_per_chunk
from .._checks import integer as c_int
from .._fit import DRIVERS, TraceSink, _settings, _start as checked_start, model_size
from .._host import (CFitResult, DEGENERATE, ITERATION_CAP, STATUS_NAMES, DegenerateFitWarning, Estimate,
                     FitSettings, IterationCapWarning, OutOfMemoryError, Report, Tables, call, host, int_pointer,
                     parameters_struct, pointer)


class DistributedFit:
    """A fit on a cluster: pi, alpha, mu, sigma2 and loglik as fit() gives them,
    status and message, converged, iterations, degenerate_iteration, and z, a
    Dask array of the responsibilities (chunked along rows as the data) whose
    chunks stay on the workers until computed; traffic counts what the
    iterations moved (see Traffic)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return (f"<DistributedFit n_obs={self.n_obs} n_var={self.n_var} n_level={self.n_level} "
                f"loglik={self.loglik!r} iterations={self.iterations} status={self.status!r}>")


def _check_data(cluster, chunks, first_rows, n_var):
    """The host validation's refusal of a value that is not finite, for the
    first such value of the data, with its row counted in the whole data."""
    found = cluster.gather(cluster.client.map(_worker.first_non_finite, chunks, first_rows, pure=False),
                           "checking the data")
    bad = next((f for f in found if f is not None), None)
    if bad is not None:
        row, column, value = bad
        # The library words the refusal: the value in the first of two rows.
        probe = np.zeros((2, n_var))
        probe[0, column] = value
        raise ValueError(_host_check(probe, 1, None).replace("row 1,", f"row {row + 1},", 1))


def _host_check(x, n_level, settings):
    """The host validation's message for data x and settings (None: the
    defaults); empty when they pass."""
    if settings is None:
        settings = FitSettings()
        host().zaltruvmix_default_settings(ctypes.byref(settings))
    report = Report()
    levels = np.array([n_level], np.int32)
    host().zaltruvmix_check_fit(pointer(x), x.shape[0], x.shape[1], int_pointer(levels), 1,
                                ctypes.byref(settings), ctypes.byref(report))
    return report.text


class _TraceWriter:
    """Writes the chain's text with the chunks' sections at its markers."""

    def __init__(self, sink, n_chunks):
        self.sink = sink
        self.latest = [dict() for _ in range(n_chunks)]

    def keep(self, index, sections):
        if sections:
            self.latest[index].update(sections)

    def write(self, chain):
        length, n_markers = ctypes.c_int64(), ctypes.c_int64()
        api.chunk_call("zaltruvmix_chain_text_size", chain, ctypes.byref(length), ctypes.byref(n_markers))
        text = ctypes.create_string_buffer(max(length.value, 1))
        markers = np.zeros(2 * max(n_markers.value, 1), np.int64)
        api.chunk_call("zaltruvmix_chain_take_text", chain, text, api.i64(markers))
        raw, at = text.raw[:length.value], 0
        for offset, section in markers[:2 * n_markers.value].reshape(-1, 2):
            self._lines(raw[at:offset])
            for sections in self.latest:
                self._lines(sections.get(int(section), b""))
            at = offset
        self._lines(raw[at:])

    def _lines(self, data):
        for line in data.decode("ascii").splitlines(keepends=True):
            self.sink.write(line)


def fit(x, n_level, *, driver="e-first", mean_sign=None, tol=1e-6, max_iter=1000, init=None, trace=None,
        client=None, rows_per_chunk=None, timeout=None, worker_wait=10.0):
    """Fits the mixture model to x on a Dask cluster by EM, with every bit and
    trace byte of zaltruvmix.fit on the same data, whatever the chunking.

    x          a Dask array of n_obs rows (chunked along rows; its column
               chunks are joined) or a Dask DataFrame of numeric columns
               (one chunk a partition), both read on the workers; or anything
               zaltruvmix.fit takes, which is cut into chunks of
               rows_per_chunk rows (default: two chunks per thread of the
               cluster, more while a chunk's z would pass Dask's
               array.chunk-size, 128 MiB unless configured, a whole number
               a thread; at most 1024 chunks, or one a thread)
    n_level, driver, mean_sign, tol, max_iter, init, trace   as zaltruvmix.fit
               (one level count, one start: init or the default start)
    client     the distributed.Client to run on (default: the current one)
    timeout    seconds the whole call may take, clean-up included, before it
               stops with ClusterError (None: no bound)
    worker_wait  seconds the fit waits for a worker while the cluster has
               none, at the start or mid-fit, before ClusterError
    Returns a DistributedFit whose z stays on the workers. A worker that dies
    mid-fit costs only the recomputation of its chunks; no workers, workers
    of another build, a chunk that keeps killing its workers, or a fit that
    does not end in time raise ClusterError; chunks that would not fit in
    their workers' memory limits raise OutOfMemoryError before the first pass.
    """
    import dask
    from distributed import get_client

    cluster = Cluster(client or get_client(), timeout, worker_wait)
    n_level = c_int("n_level", n_level)
    if driver not in DRIVERS:
        raise ValueError(f"driver must be one of {sorted(DRIVERS)}, got {driver!r}")
    fixed_rows = None if rows_per_chunk is None else c_int("rows_per_chunk", rows_per_chunk, 1)
    sink = TraceSink(trace)
    # The client looks up the source of the code around every submit for the
    # scheduler's history unless every module is ignored: that lookup takes
    # longer than a small chunk's task.
    try:
        with dask.config.set({"distributed.diagnostics.computations.ignore-modules": [".*"]}):
            result = _fit_on(cluster, x, n_level, driver, mean_sign, tol, max_iter, init, sink, trace is not None,
                             fixed_rows)
    except OSError as e:  # the comms of a cluster that went away
        raise ClusterError(f"the cluster stopped answering ({type(e).__name__}: {e}); no result") from None
    sink.raise_error()
    return result


def _fit_on(cluster, x, n_level, driver, mean_sign, tol, max_iter, init, sink, want_text, fixed_rows):
    import dask.array as da

    client = cluster.client
    workers = cluster.await_workers()
    identity = cluster.handshake()
    n_threads = sum(w.get("nthreads", 1) for w in workers.values())

    def chunk_rows(n_obs, n_var):
        n_config = min(abs(n_level) ** n_var, 2**31)  # the model size is checked below
        return fixed_rows or default_rows_per_chunk(n_obs, n_config, n_threads, chunk_bytes())

    xd = as_row_chunks(x, chunk_rows, lambda a: _counted(cluster, a))
    n_obs, n_var = xd.shape

    # The settings, explicit start and model size by the host validation, on
    # stand-in data (the data are checked chunk by chunk below).
    settings, signs = _settings(n_var, n_level, driver, mean_sign, tol, max_iter, 1, None, 1, sink)
    start_arrays = None
    if init is not None:
        start_arrays = checked_start(init, n_var, n_level, model_size(n_level, n_var)[1])
        settings.start = ctypes.pointer(parameters_struct(start_arrays["pi"], start_arrays["alpha"],
                                                          start_arrays["mu"], start_arrays["sigma2"]))
    message = _host_check(np.zeros((min(n_obs, 2), n_var)), n_level, settings)
    if message:
        raise ValueError(message)
    n_config, n_pattern = model_size(n_level, n_var)

    xd = client.persist(xd)
    chunks = _in_row_order(xd)
    rows = np.array(xd.chunks[0], np.int64)
    first_rows = np.concatenate([[0], np.cumsum(rows)[:-1]]).astype(np.int64)
    _check_data(cluster, chunks, first_rows, n_var)
    _check_memory(cluster, chunks, rows, n_var, n_level)

    # No start given: the chain's first passes make the default start on the chunks.
    start = None if start_arrays is None else np.concatenate([
        start_arrays["pi"], start_arrays["alpha"] if n_pattern else np.zeros(0), np.ravel(start_arrays["mu"]),
        np.ravel(start_arrays["sigma2"])]).astype(np.float64)

    tables = _tables(n_level, n_var, n_config, n_pattern)
    spec = api.ModelSpec(n_level, n_var, n_pattern, tables["pattern_of"], tables["multiplicity"],
                         DRIVERS[driver], signs, settings.tol, settings.max_iter, want_text,
                         int.from_bytes(os.urandom(8), "little", signed=True))
    sizes = spec.sizes()
    model = spec.struct()
    chain = ctypes.c_void_p()
    api.chunk_call("zaltruvmix_chain_new", ctypes.byref(model), api.i64(rows), len(rows),
                   None if start is None else api.f64(start), ctypes.byref(chain))
    name = f"zaltruvmix-fit-{uuid.uuid4().hex}"
    try:
        cluster.register(_worker.ChunkStore(name, spec, start, identity), name)
        traffic = Traffic()
        log, homes = _iterate(cluster, chain, spec, sizes, chunks, first_rows, name, want_text, sink, traffic)
        state = api.ChainState()
        parameters = np.zeros(sizes.n_param)
        api.chunk_call("zaltruvmix_chain_state_of", chain, ctypes.byref(state), api.f64(parameters), None)
        # Each chunk's z is the array its state worked in; it stays where it is.
        handover = _Round()
        for c, (x_c, f) in enumerate(zip(chunks, first_rows)):
            handover.add(homes[c], _worker.responsibilities, name, spec, start, c, x_c, int(f), log)
        z_futures = handover.send(client)
        cluster.wait(z_futures, "handing over the responsibilities")
    finally:
        cluster.unregister(name)
        api.free("zaltruvmix_chain_free", chain)
    z = da.concatenate([da.from_delayed(f, shape=(int(r), n_config), dtype=np.float64)
                        for f, r in zip(z_futures, rows)], axis=0)
    return _result(state, parameters, spec, n_obs, z, traffic)


def _in_row_order(xd):
    """The futures of a persisted array's chunks, in row order (one column of chunks)."""
    from distributed import futures_of
    by_key = {f.key: f for f in futures_of(xd)}
    return [by_key[row[0]] for row in xd.__dask_keys__()]


def _counted(cluster, a):
    """Array a read on the workers and its chunks' rows counted there."""
    import dask.array as da
    a = cluster.client.persist(a)
    lengths = cluster.gather(cluster.client.map(len, _in_row_order(a), pure=False), "counting the rows")
    return da.Array(a.dask, a.name, chunks=(tuple(int(n) for n in lengths),) + a.chunks[1:], dtype=a.dtype)


def _check_memory(cluster, chunks, rows, n_var, n_level):
    """Refuses a fit whose chunks would not fit in a worker's memory limit:
    per chunk the library's estimate for a fit of its rows keeping z (z and
    the working storage the chunk's passes hold) and its rows of x, summed
    over the chunks each worker will hold."""
    import dask
    workers = cluster.workers()
    if not any(w.get("memory_limit") for w in workers.values()):
        return
    holders = _placement(_holders(cluster.client, chunks))
    # A paused worker runs no task, and a chunk's state cannot be spilled.
    fraction = (dask.config.get("distributed.worker.memory.pause") or
                dask.config.get("distributed.worker.memory.terminate") or 1.0)
    need, held, cost = {}, {}, {}
    for r, at in zip(rows, holders):
        r = int(r)
        if r not in cost:
            cost[r] = _estimate(max(r, 2), n_var, n_level) + 8 * r * n_var  # the estimate wants 2 rows
        for address in at:
            need[address] = need.get(address, 0) + cost[r]
            held[address] = held.get(address, 0) + 1
    for address, bytes_ in sorted(need.items()):
        limit = workers.get(address, {}).get("memory_limit") or 0
        if limit and bytes_ > fraction * limit:
            raise OutOfMemoryError(
                f"the fit needs about {_gb(bytes_)} on worker {address} for its {held[address]} chunks (their "
                f"responsibilities and the library's working storage by its estimate, and their rows), more than "
                f"the {fraction:.0%} of its {_gb(limit)} memory limit at which Dask pauses a worker; fit on more "
                "workers or on workers with more memory")


def _placement(holders):
    """Where each chunk's state is first placed, from the workers holding its
    rows: the chunks in row order in as many consecutive runs as there are
    such workers, each run on the worker holding most of its chunks, so that
    a pass's chain of link tasks (one a run of consecutive chunks on one
    worker) has one task a worker; rows elsewhere move there once. With a
    chunk nobody holds yet, or one such worker, where the rows are."""
    workers = sorted({a for at in holders for a in at})
    n = len(holders)
    if len(workers) < 2 or not all(holders):
        return [at[:1] or None for at in holders]
    runs = [range(k * n // len(workers), (k + 1) * n // len(workers)) for k in range(len(workers))]
    # Most chunks kept first; among equals, the earlier run and worker.
    held = sorted((-sum(w in holders[c] for c in run), k, w) for k, run in enumerate(runs) for w in workers)
    home_of_run = {}
    for _, k, w in held:
        if k not in home_of_run and w not in home_of_run.values():
            home_of_run[k] = w
    return [[home_of_run[k]] for k, run in enumerate(runs) for _ in run]


def _holders(client, chunks):
    """Per future, in order, the addresses of the workers holding it."""
    who = client.who_has(chunks)
    return [sorted(who.get(f.key) or who.get(str(f.key)) or ()) for f in chunks]  # the scheduler's keys are strings


def _estimate(n_rows, n_var, n_level):
    settings = FitSettings()
    host().zaltruvmix_default_settings(ctypes.byref(settings))
    estimate = Estimate()
    call("zaltruvmix_estimate_fit", n_rows, n_var, int_pointer(np.array([n_level], np.int32)), 1,
                   ctypes.byref(settings), 1, ctypes.byref(estimate))
    return estimate.bytes


def _gb(n):
    return f"{n / 1e9:.3g} GB"


def _tables(n_level, n_var, n_config, n_pattern):
    t = {"pattern_of": np.zeros(n_config, np.int32), "multiplicity": np.zeros(max(n_pattern, 1), np.int32),
         "pattern_table": np.zeros(max(n_pattern, 1) * n_level, np.int32), "diagonal_code": np.zeros(n_level, np.int32)}
    call("zaltruvmix_link", n_level, n_var, ctypes.byref(Tables(int_pointer(t["pattern_table"]),
                                                                int_pointer(t["pattern_of"]),
                                                                int_pointer(t["multiplicity"]),
                                                                int_pointer(t["diagonal_code"]))))
    return t


class Traffic:
    """What the fit's passes moved between the client and the workers: rounds
    of tasks (one a pass: its runs and the chunks' links of it), tasks, and
    the pickled bytes of the tasks' arguments (the data chunks travel as keys)
    and of their results."""

    def __init__(self):
        self.passes = self.rounds = self.tasks = self.bytes_to_workers = self.bytes_from_workers = 0

    def sent(self, *arguments):
        self.tasks += 1
        self.bytes_to_workers += len(pickle.dumps(arguments, protocol=5))

    def received(self, result):
        self.bytes_from_workers += len(pickle.dumps(result, protocol=5))

    def as_dict(self):
        return dict(self.__dict__)


def _hand_on(chain, c, answer, sizes):
    """Hands chunk c's answer to the chain, which checks its length and
    checksum; what is not an answer's int64 vector is refused here."""
    if not (isinstance(answer, np.ndarray) and answer.dtype == np.int64 and answer.ndim == 1
            and 0 < answer.size <= sizes.n_answer and answer[0] == answer.size and answer.flags.c_contiguous):
        what = (f"an array of dtype {answer.dtype} and shape {answer.shape}" if isinstance(answer, np.ndarray)
                else f"a {type(answer).__name__}")
        raise ClusterError(f"chunk {c} answered with {what}, not an answer's int64 words (as many "
                           f"as its first word states, at most {sizes.n_answer}); the fit stopped, no result")
    try:
        api.chunk_call("zaltruvmix_chain_answer", chain, c, api.i64(answer), answer.size)
    except ValueError as e:
        raise ClusterError(f"chunk {c}'s answer was refused ({e}); the fit stopped, no result") from None


class _Round:
    """A round of chunk tasks, sent to the scheduler as one graph: submitted
    one by one, each costs the client about a millisecond, and the last
    chunks' runs would start that much later. Each task goes to the worker
    that holds its chunk's state (its home), if it is still there, else
    wherever the scheduler likes (which rebuilds the state)."""

    def __init__(self):
        self.graph, self.homes = {}, {}

    def add(self, home, function, *arguments):
        """Adds function(*arguments), where keys this method returned stand
        for their tasks' results; returns the task's key."""
        key = f"{function.__name__}-{uuid.uuid4().hex}"
        self.graph[key] = (function, *arguments)
        self.homes[key] = home
        return key

    def send(self, client):
        """The futures of the tasks, in the order they were added."""
        from dask.highlevelgraph import HighLevelGraph, MaterializedLayer
        homes = self.homes
        layer = MaterializedLayer(self.graph, annotations={"workers": lambda key: homes[key],
                                                           "allow_other_workers": lambda key: homes[key] is not None})
        name = f"zaltruvmix-round-{uuid.uuid4().hex}"
        # fifo_timeout 0: each round a generation of its own, run after the rounds before.
        return client.get(HighLevelGraph({name: layer}, {name: set()}), list(self.graph), sync=False,
                          fifo_timeout=0)


def _iterate(cluster, chain, spec, sizes, chunks, first_rows, name, want_text, sink, traffic):
    """Runs the chain's passes to the end; returns the log the chunks' final
    state follows from and the worker holding each chunk's state."""
    client = cluster.client
    n_chunks = len(chunks)
    writer = _TraceWriter(sink, n_chunks)
    # Where each chunk's state lives; first, as _placement plans it.
    homes = _placement(_holders(client, chunks))
    drops = []  # kept until the fit ends: a released task might not run

    def ran_on(c, address):
        """Chunk c's state is now on `address`; a copy left where the
        scheduler moved its task from (work stealing) is freed."""
        if homes[c] is not None and homes[c][0] != address:
            drops.append(client.submit(_worker.drop, name, c, pure=False, workers=homes[c],
                                       allow_other_workers=False))
        homes[c] = [address]

    threads = {address: w.get("nthreads", 1) for address, w in cluster.workers().items()}

    def threads_of(home):
        return 1 if home is None else threads.get(home[0], 1)

    log, previous = [], None
    pass_number, kind = ctypes.c_int64(), ctypes.c_int32()
    parameters = np.zeros(sizes.n_param)
    while True:
        api.chunk_call("zaltruvmix_chain_pass", chain, ctypes.byref(pass_number), ctypes.byref(kind),
                       api.f64(parameters))
        if kind.value == api.PASS_FINISHED:
            if want_text:
                writer.write(chain)
            return log, homes
        if kind.value in api.Z_SETTING_PASSES:
            log = []
        current = (pass_number.value, kind.value, parameters.copy())
        what = f"pass {pass_number.value}"
        traffic.passes += 1
        traffic.rounds += 1
        # Every pass with sums is linked by the chunks in the same round; a
        # selection round of the default start is answered by its runs.
        linked = kind.value != api.PASS_START_SELECT
        tasks, runs = _Round(), []  # runs: (its chunks, the task running them), in row order
        groups = _groups(homes)
        for group in groups:
            for part in _parts(group, threads_of(homes[group[0]])):
                arguments = []
                for c in part:
                    guesses = np.zeros(sizes.n_guess)
                    api.chunk_call("zaltruvmix_chain_guesses", chain, c, api.f64(guesses))
                    arguments.append((c, chunks[c], int(first_rows[c]), previous, log, *current, guesses, want_text,
                                      not linked))
                traffic.sent(name, [(c, chunks[c].key, *rest) for c, _, *rest in arguments])
                runs.append((part, tasks.add(homes[part[0]], _worker.run_passes, name, arguments)))
        log = log + [current]
        previous = current[0]
        links = []  # (its chunks, the task linking them), in row order
        for group in groups if linked else []:
            members = [(c, chunks[c], int(first_rows[c])) for c in group]
            before = links[-1][1] if links else None
            # After every run of its worker, so that it starts as soon as the
            # link before it arrives, and no idle worker takes it over (which
            # would rebuild its chunks' states there).
            ran = [key for part, key in runs if homes[part[0]] is None or homes[part[0]] == homes[group[0]]]
            traffic.sent(name, [(c, chunks[c].key, f) for c, _, f in members], log, current[0])
            links.append((group, tasks.add(homes[group[0]], _worker.link, name, members, log, current[0], before,
                                           ran)))
        # The last round's futures are let go only once this round is sent:
        # their release, sent just before it, would hold its graph back by
        # the interval at which the client batches its messages (10 ms).
        last_round = tasks.send(client)
        results = cluster.gather(last_round, what)
        for (part, _), (ran_here, address) in zip(runs, results[:len(runs)]):
            for c, (answer, sections) in zip(part, ran_here):
                traffic.received((answer, sections, address))
                if not linked:
                    _hand_on(chain, c, answer, sizes)
                writer.keep(c, sections)
                ran_on(c, address)
        for (group, _), result in zip(links, results[len(runs):]):
            traffic.received(result)
            answers, address = result
            for c, answer in zip(group, answers):
                _hand_on(chain, c, answer, sizes)
                ran_on(c, address)
        pending = ctypes.c_int64()
        api.chunk_call("zaltruvmix_chain_resolve", chain, ctypes.byref(pending))
        if pending.value != 0:
            raise ClusterError(f"the chain asked for {pending.value} refinements of {what}, which its chunks "
                               "linked; the fit stopped, no result")
        if want_text:
            writer.write(chain)
        if sink.error is not None:
            api.chunk_call("zaltruvmix_chain_stop", chain)


def _parts(group, n_threads):
    """A run of consecutive chunks on one worker in as many runs (one run
    task each) as the worker has threads, or chunks if fewer."""
    n = min(len(group), max(n_threads, 1))
    return [group[k * len(group) // n:(k + 1) * len(group) // n] for k in range(n)]


def _groups(homes):
    """The chunks in row order, in runs of consecutive ones held by the same
    worker, which one task links; a chunk whose worker is not known yet is
    linked on its own."""
    groups = []
    for c, home in enumerate(homes):
        if groups and home is not None and homes[groups[-1][-1]] == home:
            groups[-1].append(c)
        else:
            groups.append([c])
    return groups


def _result(state, parameters, spec, n_obs, z, traffic):
    L, P, V = spec.n_level, spec.n_pattern, spec.n_var
    K = V * L
    pi, alpha = parameters[:L].copy(), parameters[L:L + P].copy()
    mu, sigma2 = parameters[L + P:L + P + K].reshape(V, L).copy(), parameters[L + P + K:].reshape(V, L).copy()
    c = CFitResult()
    c.parameters = parameters_struct(pi, alpha if P else None, mu, sigma2)  # the message quotes the variance
    c.status, c.n_level, c.n_pattern, c.iterations, c.loglik = state.status, L, P, state.iterations, state.loglik
    c.degenerate_iteration, c.degenerate_variable = state.degenerate_iteration, state.degenerate_variable
    c.degenerate_level = state.degenerate_level
    _, message = call("zaltruvmix_describe", ctypes.byref(c))
    if state.status == DEGENERATE:
        warnings.warn(message, DegenerateFitWarning, stacklevel=3)
    if state.status == ITERATION_CAP:
        warnings.warn(message, IterationCapWarning, stacklevel=3)
    return DistributedFit(n_obs=n_obs, n_var=V, n_level=L, n_pattern=P, pi=pi, alpha=alpha, mu=mu, sigma2=sigma2,
                          loglik=state.loglik,
                          status=STATUS_NAMES[state.status], message=message, converged=bool(state.converged == 1),
                          iterations=state.iterations, degenerate_iteration=state.degenerate_iteration, z=z,
                          traffic=traffic.as_dict())
