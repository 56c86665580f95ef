"""What runs on the workers: each chunk's state in the library (its rows of x
and of z), kept between the passes of a fit by a worker plugin, and rebuilt
from the data and the passes' parameters wherever it is missing.

A chunk's state is a function of its rows, its starting z and the passes it
has run since its last pass that set z; every task carries that short log,
so that a task landing on a worker that never held the chunk (its worker
died, or the scheduler moved it) rebuilds the state and answers as the lost
one would. The cache only saves that work: no result depends on it."""

import ctypes

import numpy as np

from . import _chunk_api as api
from .._host import call, parameters_struct, pointer


class Chunk:
    """One chunk's state in the library, and the number of the last pass it
    ran. The library works in this object's arrays: it reads x and keeps its
    z in self.z, so the fit's result is that array, never a copy."""

    def __init__(self, spec, start, x, first_row):
        self.x = np.ascontiguousarray(x, dtype=np.float64)
        self.sizes = spec.sizes()
        self.n_rows = self.x.shape[0]
        self.z = np.zeros((self.n_rows, self.sizes.n_config))
        # The M-first driver starts from the responsibilities of a start the
        # caller gave; those of the default start come from the chain's first pass.
        if spec.driver == 1 and start is not None:
            p = parameters_struct(*split(start, spec))
            call("zaltruvmix_responsibilities", pointer(self.x), self.n_rows, spec.n_var, spec.n_level,
                 ctypes.byref(p), pointer(self.z))
        model = spec.struct()
        self.handle = ctypes.c_void_p()
        api.chunk_call("zaltruvmix_chunk_new_in", ctypes.byref(model), api.f64(self.x), self.n_rows, first_row,
                       api.f64(self.z), ctypes.byref(self.handle))
        self.last_pass = None

    def __del__(self):
        if getattr(self, "handle", None):
            api.free("zaltruvmix_chunk_free", self.handle)
            self.handle = None

    def run(self, pass_number, kind, parameters, guesses):
        answer = np.zeros(self.sizes.n_answer, np.int64)
        api.chunk_call("zaltruvmix_chunk_run", self.handle, pass_number, kind, api.f64(parameters),
                       api.f64(guesses), api.i64(answer))
        self.last_pass = pass_number
        return stated(answer)

    def replay(self, log):
        no_guess = np.full(self.sizes.n_guess, np.nan)
        for pass_number, kind, parameters in log:
            self.run(pass_number, kind, parameters, no_guess)

    def link(self, pass_number, previous):
        """The chunk's link of its last pass from the link of the chunk before
        it (None for the chunk of row 0)."""
        answer = np.zeros(self.sizes.n_answer, np.int64)
        api.chunk_call("zaltruvmix_chunk_link", self.handle, pass_number,
                       None if previous is None else api.i64(previous), 0 if previous is None else previous.size,
                       api.i64(answer))
        return stated(answer)

    def sections(self):
        """The trace sections of the last pass: {section: bytes} of those it produced."""
        lengths = np.zeros(self.sizes.n_section, np.int64)
        needed = ctypes.c_int64()
        api.query("zaltruvmix_chunk_text", self.handle, None, 0, api.i64(lengths), ctypes.byref(needed))
        text = ctypes.create_string_buffer(max(needed.value, 1))
        api.chunk_call("zaltruvmix_chunk_text", self.handle, text, needed.value, api.i64(lengths),
                       ctypes.byref(needed))
        raw, out, at = text.raw, {}, 0
        for s, n in enumerate(lengths):
            if n >= 0:
                out[s] = raw[at:at + n]
                at += n
        return out



def stated(answer):
    """The words an answer says it holds (its first), a copy, so that no more travels."""
    return answer[:answer[0]].copy()


def split(parameters, spec):
    """pi, alpha (None without patterns), mu, sigma2 of a parameter vector."""
    L, P, K = spec.n_level, spec.n_pattern, spec.n_var * spec.n_level
    p = np.ascontiguousarray(parameters, dtype=np.float64)
    return p[:L].copy(), (p[L:L + P].copy() if P else None), p[L + P:L + P + K].copy(), p[L + P + K:].copy()


class ChunkStore:
    """Worker plugin holding the chunk states of one fit on each worker (a
    worker that joins, or replaces a dead one, gets an empty store); its
    teardown frees them when the fit ends. A worker whose build differs from
    the client's (build_identity) refuses every chunk task."""

    def __init__(self, name, spec, start, identity):
        self.name, self.spec, self.start, self.identity = name, spec, start, identity
        self.chunks = {}
        self.refusal = None

    def setup(self, worker):
        self.chunks = {}
        self.refusal = build_mismatch({worker.address: build_identity()}, self.identity)

    def teardown(self, worker):
        self.chunks.clear()

    def chunk(self, index, x, first_row, log, previous):
        """The chunk's state after pass `previous` (None: none yet): the cached
        one if it has run that pass last, else rebuilt by the passes of log."""
        if self.refusal:
            raise RuntimeError(self.refusal)
        state = self.chunks.get(index)
        if state is None or state.last_pass != previous:
            state = Chunk(self.spec, self.start, x, first_row)
            state.replay(log)
            self.chunks[index] = state
        return state

    def take(self, index, x, first_row, log):
        """The chunk's final state, no longer kept: nothing runs it again."""
        state = self.chunk(index, x, first_row, log, log[-1][0] if log else None)
        del self.chunks[index]
        return state


def build_identity():
    """What this host's library says the hosts of a fit must share."""
    b = api.BuildInfo()
    api.chunk_call("zaltruvmix_chunk_build", ctypes.byref(b))
    return {"version": b.version.decode(), "compiler": b.compiler.decode(),
            "answer words per sum": b.answer_words_per_sum, "exp and log fingerprint": f"{b.exp_log & (2**64 - 1):016x}"}


def build_mismatch(identities, client):
    """The refusal naming every host whose identity differs from the
    client's, or None."""
    lines = [f"{host}: " + ", ".join(f"{k} {v}" for k, v in identity.items() if client.get(k) != v)
             for host, identity in sorted(identities.items()) if identity != client]
    if not lines:
        return None
    return ("these workers run another build of zaltruvmix than the client, whose bits a fit cannot share (the "
            "client: " + ", ".join(f"{k} {v}" for k, v in client.items()) + "): " + "; ".join(lines))


def _store(name):
    from distributed import get_worker
    return get_worker().plugins[name]


def _address():
    from distributed import get_worker
    return get_worker().address


def _run_pass(store, index, x, first_row, previous, log, pass_number, kind, parameters, guesses, want_text,
              want_answer):
    """Runs a pass on a chunk that has run pass `previous` (rebuilt from log,
    the passes since its z was last set, if it has not): its answer (when
    wanted) and its trace sections (when wanted)."""
    state = store.chunk(index, x, first_row, log, previous)
    answer = state.run(pass_number, kind, parameters, guesses)
    return answer if want_answer else None, state.sections() if want_text else None


def run_passes(name, runs):
    """A pass on each of `runs`, the arguments of _run_pass after the store
    for one chunk each, in turn: the chunks of a run of consecutive ones on
    one worker thread, which one task costs the scheduler less than one a
    chunk. Their answers and sections, and the worker they ran on."""
    store = _store(name)
    return [_run_pass(store, *arguments) for arguments in runs], _address()


def link(name, members, log, pass_number, before, ran):
    """Links pass `pass_number` on consecutive chunks, members (index, x,
    first_row) in row order, from the link of the chunk before the first: the
    last of `before`, the result of this task for the chunks before (None for
    the chunk of row 0). log ends with that pass, and `ran`, runs of it (those
    of the chunks on this worker), only orders this task after them. Their
    links and the worker they ran on."""
    store = _store(name)
    previous = None if before is None else before[0][-1]
    links = []
    for index, x, first_row in members:
        previous = store.chunk(index, x, first_row, log, pass_number).link(pass_number, previous)
        links.append(previous)
    return links, _address()


def drop(name, index):
    """Frees this worker's state of a chunk that now runs elsewhere."""
    from distributed import get_worker
    store = get_worker().plugins.get(name)
    if store is not None:
        store.chunks.pop(index, None)


def responsibilities(name, spec, start, index, x, first_row, log):
    """A chunk's rows of z at the end of the fit: the array its state worked
    in, from the fit's store while it lasts, else (the z of a worker lost
    after the fit) rebuilt from the log."""
    from distributed import get_worker
    store = get_worker().plugins.get(name)
    if store is not None:
        return store.take(index, x, first_row, log).z
    state = Chunk(spec, start, x, first_row)
    state.replay(log)
    return state.z


def first_non_finite(x, first_row):
    """(row, column, value) of the chunk's first value that is not finite, in
    row-major order as the host validation scans (row counted in the whole
    data, both from 0); None if every value is finite."""
    bad = ~np.isfinite(x)
    if not bad.any():
        return None
    flat = int(np.argmax(bad.reshape(-1)))
    return first_row + flat // x.shape[1], flat % x.shape[1], float(x.reshape(-1)[flat])
