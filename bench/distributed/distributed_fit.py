"""Time per EM iteration of zaltruvmix.distributed.fit on a LocalCluster of 1,
2 and 4 single-threaded worker processes, against the single-process fit on
the same number of threads, and what each iteration sends.

    PYTHONPATH=bindings/python ZALTRUVMIX_LIBRARY=build/release/libzaltruvmix.so \\
        /usr/bin/python3 bench/distributed/distributed_fit.py --obs 1000000 --workers 1,2,4

3 levels, 5 variables (243 configurations), constrained mode (no
per-observation trace), E-first driver, an explicit start; and apart, a fit
of no iteration from the default start (its time is the start's and the
set-up's). The time of one
iteration is the difference between fits of `--long` and `--short` iterations
(tol 0: no early stop) over the difference in iterations, so set-up, the
start and collecting z drop out; each fit's time is the least of `--rounds`
rounds in which the single-process and the distributed fits run in turn, so
that both see the same load. Every distributed fit is checked to give the
single-process fit's bits before its time counts.

Beside each row, on the same cluster: the least time of two rounds of the
fit's shape whose tasks compute nothing (round_floor.py), and the ratio an
iteration would have if the distributed fit added only those two rounds to
the single-process iteration: Dask's messages alone keep the ratio above it."""

import argparse
import os
import time
import warnings

import numpy as np


def data(n_obs, seed=5):
    rng = np.random.default_rng(seed)
    centres = np.array([[-3.0, 0.0, 3.0]] * 5)
    picks = rng.integers(0, 3, size=(n_obs, 5))
    return centres[np.arange(5), picks] + rng.standard_normal((n_obs, 5))


START = {"pi": [1 / 243] * 3, "alpha": [1 / 243] * 18, "mu": [[-2.0, 0.5, 2.0]] * 5, "sigma2": [[1.5] * 3] * 5}
SIGNS = np.array([[-1, 2, 1]] * 5)


FIELDS = ("loglik", "pi", "alpha", "mu", "sigma2")


def timed(fit, x, iterations, init=START, **kw):
    """Seconds of one fit, and what is compared of it (z is not kept: two of
    them need not fit in memory at once)."""
    t = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # every fit stops at its cap
        r = fit(x, 3, mean_sign=SIGNS, init=init, tol=0.0, max_iter=iterations, **kw)
    seconds = time.perf_counter() - t
    kept = {f: np.asarray(getattr(r, f)).copy() for f in FIELDS}
    kept["traffic"] = getattr(r, "traffic", None)
    kept["threads"] = getattr(r, "threads", None)
    return seconds, kept


def faster(kept, got):
    """The quicker of two timed fits; kept may be None."""
    return got if kept is None or got[0] < kept[0] else kept


def main():
    import cloudpickle
    import distributed
    import zaltruvmix
    import zaltruvmix.distributed as zd

    import round_floor
    cloudpickle.register_pickle_by_value(round_floor)  # its tasks run where it is not on the path

    ap = argparse.ArgumentParser()
    ap.add_argument("--obs", default="1000000")
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--short", type=int, default=2)
    ap.add_argument("--long", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--chunks-per-worker", type=int, help="default: the distributed fit's own chunking")
    a = ap.parse_args()
    k = a.long - a.short
    lengths = (a.short, a.long)
    print(f"cores available to this process: {len(os.sched_getaffinity(0))}")
    print("n_obs workers | single-process s/iter | distributed s/iter | ratio | rounds/iter tasks/iter "
          "bytes to workers/iter bytes from workers/iter | default start s: single-process distributed | "
          "2 empty rounds s, ratio with them alone")
    for n_obs in [int(float(v)) for v in a.obs.split(",")]:
        x = data(n_obs)
        for n_workers in [int(v) for v in a.workers.split(",")]:
            with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, host="127.0.0.1",
                                          dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                          memory_limit=0, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                def rows(n, v):
                    if a.chunks_per_worker:
                        return -(-n // (a.chunks_per_worker * n_workers))
                    return zd._data.default_rows_per_chunk(n, 3**v, n_workers, zd._data.chunk_bytes())
                xd = zd._data.as_row_chunks(x, rows, None).persist()
                distributed.wait(xd)
                single, spread = [None, None], [None, None]
                for _ in range(a.rounds):
                    for i, it in enumerate(lengths):
                        single[i] = faster(single[i], timed(zaltruvmix.fit, x, it, threads=n_workers))
                        spread[i] = faster(spread[i], timed(zd.fit, xd, it, client=client))
                # The default start and the set-up around it: a fit of no iteration.
                start_single = timed(zaltruvmix.fit, x, 0, init=None, threads=n_workers)
                start_spread = timed(zd.fit, xd, 0, init=None, client=client)
                if not all(np.array_equal(start_single[1][f].view(np.uint64), start_spread[1][f].view(np.uint64))
                           for f in FIELDS):
                    raise SystemExit(f"n_obs {n_obs}, {n_workers} workers: the distributed default start differs")
                empty = 2 * min(round_floor.round_times(client, len(xd.chunks[0]), 30)[True]) / 1e3
                r_single, r_spread = single[1][1], spread[1][1]
                same = all(np.array_equal(r_single[f].view(np.uint64), r_spread[f].view(np.uint64)) for f in FIELDS)
                if not same:
                    raise SystemExit(f"n_obs {n_obs}, {n_workers} workers: the distributed fit differs")
            t_single = (single[1][0] - single[0][0]) / k
            t_spread = (spread[1][0] - spread[0][0]) / k
            long_t, short_t = spread[1][1]["traffic"], spread[0][1]["traffic"]
            per = {key: (long_t[key] - short_t[key]) / k for key in long_t}
            print(f"{n_obs} {n_workers} ({r_single['threads']} threads ran) | {t_single:.3f} | {t_spread:.3f} | "
                  f"{t_spread / t_single:.2f} | "
                  f"{per['rounds']:.1f} {per['tasks']:.1f} {per['bytes_to_workers']:.0f} "
                  f"{per['bytes_from_workers']:.0f} | {start_single[0]:.2f} {start_spread[0]:.2f} | "
                  f"{empty:.3f} {(t_single + empty) / t_single:.2f}", flush=True)


if __name__ == "__main__":
    main()
