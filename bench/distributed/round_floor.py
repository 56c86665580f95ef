"""The least time a round of the distributed fit's tasks can take on a
LocalCluster, whatever the chunks compute: each pass of the fit is one round
of this shape (a run task a worker thread for its chunks, then a chain of
link tasks, one a worker, each after its worker's runs and the link before
it), sent and collected as the fit does (`_Round`, `Cluster.gather`), with
tasks that do nothing.

    PYTHONPATH=bindings/python ZALTRUVMIX_LIBRARY=build/release/libzaltruvmix.so \\
        /usr/bin/python3 bench/distributed/round_floor.py --workers 1,2,4 --chunks-per-worker 4

An iteration is two such rounds, so twice the least round time is what
Dask's messages alone add to an iteration; the rounds without links show
what the chain of links adds to that."""

import argparse
import os
import time

import numpy as np


def run(runs):
    return [(None, None) for _ in runs], None


def link(before, ran):
    return [np.zeros(64, np.int64)], None


def round_seconds(cluster, rows, homes, workers, linked, last_round):
    """Seconds of one round; last_round holds the futures of the round
    before, let go once this one is sent, as the fit does."""
    from zaltruvmix.distributed._fit import _Round, _groups, _parts
    t = time.perf_counter()
    tasks = _Round()
    runs = [(homes[part[0]], tasks.add(homes[part[0]], run, [(c, rows[c]) for c in part]))
            for group in _groups(homes) for part in _parts(group, 1)]
    before = None
    for w in workers if linked else []:
        before = tasks.add([w], link, before, [r for home, r in runs if home == [w]])
    futures = tasks.send(cluster.client)
    last_round[:] = futures
    cluster.gather(futures, "a round")
    return time.perf_counter() - t


def round_times(client, n_chunks, rounds):
    """Milliseconds of `rounds` rounds of n_chunks chunks on the client's
    workers, with the links and without, taken in turn: {True: [...],
    False: [...]}. The chunks lie in runs of consecutive ones, one a
    worker, as the fit places them."""
    from zaltruvmix.distributed._cluster import Cluster
    cluster = Cluster(client, None, 10.0)
    workers = sorted(cluster.await_workers())
    homes = [[workers[c * len(workers) // n_chunks]] for c in range(n_chunks)]
    rows = [client.submit(np.zeros, (1000, 5), workers=home, pure=False) for home in homes]
    cluster.wait(rows, "placing the rows")
    times, last_round = {True: [], False: []}, []
    for r in range(rounds + 2):  # the first two warm the connections up
        for linked in (True, False):
            seconds = round_seconds(cluster, rows, homes, workers, linked, last_round)
            if r >= 2:
                times[linked].append(seconds * 1e3)
    return times


def main():
    import distributed

    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--chunks-per-worker", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=60)
    a = ap.parse_args()
    print(f"cores available to this process: {len(os.sched_getaffinity(0))}")
    print("workers chunks | linked round ms: least median | unlinked round ms: least median")
    for n_workers in [int(v) for v in a.workers.split(",")]:
        with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                      memory_limit=0, silence_logs=40) as local, distributed.Client(local) as client:
            n_chunks = n_workers * a.chunks_per_worker
            times = round_times(client, n_chunks, a.rounds)
            print(f"{n_workers} {n_chunks} | {min(times[True]):.1f} {np.median(times[True]):.1f} | "
                  f"{min(times[False]):.1f} {np.median(times[False]):.1f}", flush=True)


if __name__ == "__main__":
    main()
