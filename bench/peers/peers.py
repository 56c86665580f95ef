"""Time per EM iteration of zaltruvmix against scikit-learn's GaussianMixture
and mclust's me(), on identical data from identical starting values, one
thread each, as ratios measured in one run.

Per-iteration time is the difference between a run of k2 iterations and one of
k1 iterations from the same start, divided by k2 - k1, so set-up costs (and
scikit-learn's initialisation) cancel; each figure is the median of --repeats.
Times are the process's CPU time (every tool runs on one thread), which time
stolen by other tenants of a shared machine does not inflate.

  python3 bench/peers/peers.py [--repeats N] [--quick] [--markdown FILE]
"""

import argparse
import contextlib
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "bindings" / "python"))

import zaltruvmix  # noqa: E402
from zaltruvmix import lowlevel  # noqa: E402

FREE = 2  # mean-sign code that leaves a component unconstrained

AGREEMENT_ITERATIONS = 20
TOLERANCE = 1e-8


@contextlib.contextmanager
def trace_discarded():
    """The library's trace goes to standard output; here it goes nowhere."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


class Tables:
    """The linking tables of a model size, and the weight of every configuration."""

    def __init__(self, n_level, n_var):
        room = lowlevel.pattern_room(n_level, n_var)
        self.n_level, self.n_var, self.n_config = n_level, n_var, n_level**n_var
        self.multiplicity = np.zeros(room, np.int32)  # room entries: never an empty array
        self.pattern_of = np.zeros(self.n_config, np.int32)
        self.n_pattern = lowlevel.linking_matrix(0, n_level, n_var, 1, 0, self.multiplicity,
                                                 np.zeros(n_var, np.int32), np.zeros(room * n_level, np.int32),
                                                 self.pattern_of, np.zeros(self.n_config, np.int32))
        self.diagonal_code = np.array([sum(l * n_level**k for k in range(n_var)) for l in range(n_level)])

    def weights(self, pi, alpha):
        """pi at the diagonal configurations, alpha by pattern elsewhere."""
        p = self.pattern_of
        patterned = (p >= 1) & (p <= self.n_pattern)
        w = np.empty(self.n_config)
        w[patterned] = np.asarray(alpha)[p[patterned] - 1]
        w[self.diagonal_code] = pi
        return w


def default_start(x, tables):
    """The library's default start: means at quantiles, pooled variances over L*L, equal weights."""
    n_obs, n_var = x.shape
    L = tables.n_level
    mu, sigma2 = np.empty((n_var, L)), np.empty((n_var, L))
    q = [(2 * l + 1) * n_obs // (2 * L) for l in range(L)]
    for j in range(n_var):
        col = x[:, j]
        m = np.cumsum(col)[-1] / n_obs  # a sequential sum, as the library's
        dev = col - m
        v = (np.cumsum(dev * dev)[-1] / n_obs) / float(L * L)
        sigma2[j] = v if v > 0 else 1.0
        mu[j] = np.sort(col)[q]
    w = 1.0 / tables.n_config
    return {"pi": np.full(L, w), "alpha": np.full(max(tables.n_pattern, 1), w), "mu": mu, "sigma2": sigma2}


class Ours:
    """Both drivers in the constrained mode with every mean-sign code free:
    the same estimates as the unconstrained mode, and the short trace."""

    def __init__(self, x, n_level):
        self.x = np.ascontiguousarray(x.reshape(len(x), -1))
        self.n_obs, self.n_var = self.x.shape
        self.tables = Tables(n_level, self.n_var)
        self.start = default_start(self.x, self.tables)
        self.signs = np.full(self.n_var * n_level, FREE, np.int32)

    def run(self, iterations, driver="e-first", z=None, constrain=1):
        t = self.tables
        p = {k: np.ascontiguousarray(v, dtype=np.float64).reshape(-1).copy() for k, v in self.start.items()}
        z = np.zeros(self.n_obs * t.n_config) if z is None else z.copy()
        fn = lowlevel.em_zalt_ruv_new if driver == "e-first" else lowlevel.em_zalt_ruv_new_me
        with trace_discarded():
            began = time.process_time()
            fn(n_obs=self.n_obs, n_level=t.n_level, n_var=self.n_var, pos=1, n_pattern=t.n_pattern,
               config=np.zeros(self.n_var, np.int32), pattern_of=t.pattern_of, multiplicity=t.multiplicity, z=z,
               pi=p["pi"], alpha=p["alpha"], x=self.x.reshape(-1), mu=p["mu"], sigma2=p["sigma2"], tol=0.0,
               constrain=constrain, mean_sign=self.signs, max_iter=iterations)
            elapsed = time.process_time() - began
        p["mu"] = p["mu"].reshape(self.n_var, t.n_level)
        p["sigma2"] = p["sigma2"].reshape(self.n_var, t.n_level)
        return elapsed, p, z.reshape(self.n_obs, t.n_config)

    def start_responsibilities(self):
        """z of the starting point: what the E-first driver's first iteration leaves."""
        return self.run(1)[2]

    def components(self):
        """Every configuration as a component: weight, mean vector, variance vector."""
        t = self.tables
        codes = np.arange(t.n_config)
        levels = np.stack([(codes // t.n_level ** (self.n_var - 1 - j)) % t.n_level for j in range(self.n_var)], 1)
        mu, s2 = self.start["mu"], self.start["sigma2"]
        means = np.stack([mu[j, levels[:, j]] for j in range(self.n_var)], 1)
        variances = np.stack([s2[j, levels[:, j]] for j in range(self.n_var)], 1)
        return t.weights(self.start["pi"], self.start["alpha"]), means, variances


def sklearn_run(x, weights, means, variances, iterations):
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture

    gm = GaussianMixture(n_components=len(weights), covariance_type="diag", reg_covar=0.0, tol=0.0,
                         max_iter=iterations, n_init=1, init_params="random_from_data", weights_init=weights,
                         means_init=means, precisions_init=1.0 / variances, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        began = time.process_time()
        gm.fit(x)
        elapsed = time.process_time() - began
    return elapsed, gm


def mclust_run(workdir, x, z0, model, iterations, repeats):
    """Runs me() in R on the data and responsibilities saved in workdir; returns
    the median times of each iteration count and the estimates of the first."""
    np.save(workdir / "x.npy", x)
    x_file, z_file = workdir / "x.bin", workdir / "z.bin"
    np.ascontiguousarray(x, dtype="<f8").tofile(x_file)
    np.ascontiguousarray(z0, dtype="<f8").tofile(z_file)
    out = workdir / "mclust.json"
    cmd = ["Rscript", str(HERE / "mclust_me.R"), str(x_file), str(x.shape[0]), str(x.shape[1]), str(z_file),
           str(z0.shape[1]), model, ",".join(map(str, iterations)), str(repeats), str(out)]
    subprocess.run(cmd, check=True)
    return json.loads(out.read_text())


def median_time(f, repeats):
    return float(np.median([f() for _ in range(repeats)]))


def per_iteration(f, k1, k2, repeats):
    return (median_time(lambda: f(k2), repeats) - median_time(lambda: f(k1), repeats)) / (k2 - k1)


def relative_gap(a, b):
    a, b = np.asarray(a, float).ravel(), np.asarray(b, float).ravel()
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), np.finfo(float).tiny)))


def univariate_data(n, rng):
    comp = rng.choice(3, size=n, p=[0.3, 0.45, 0.25])
    return (np.array([-2.0, 0.5, 3.0])[comp] + np.array([0.5, 0.8, 0.6])[comp] * rng.standard_normal(n))[:, None]


def multivariate_data(n, rng):
    # Six variables, two levels each: level 0 centred at 0, level 1 at 3.
    config = rng.integers(0, 2, size=(n, 6))
    same = rng.random(n) < 0.6  # most observations on a diagonal configuration
    config[same] = rng.integers(0, 2, size=(same.sum(), 1))
    return 3.0 * config + rng.standard_normal((n, 6))


def check_agreement(ours, workdir):
    """After 20 iterations from one start, our estimates against both peers'."""
    x = ours.x
    _, p_e, _ = ours.run(AGREEMENT_ITERATIONS, "e-first")
    w, m, v = ours.components()
    _, gm = sklearn_run(x, w, m, v, AGREEMENT_ITERATIONS)
    gaps = {"scikit-learn": max(relative_gap(gm.weights_, p_e["pi"]), relative_gap(gm.means_[:, 0], p_e["mu"][0]),
                                relative_gap(gm.covariances_[:, 0], p_e["sigma2"][0]))}
    z0 = ours.start_responsibilities()
    _, p_m, _ = ours.run(AGREEMENT_ITERATIONS, "m-first", z=z0.reshape(-1))
    mc = mclust_run(workdir, x, z0, "V", [AGREEMENT_ITERATIONS], 1)
    gaps["mclust"] = max(relative_gap(mc["pro"], p_m["pi"]), relative_gap(mc["mean"], p_m["mu"][0]),
                         relative_gap(mc["variance"], p_m["sigma2"][0]))
    for peer, gap in gaps.items():
        status = "agree" if gap <= TOLERANCE else "DISAGREE"
        print(f"  after {AGREEMENT_ITERATIONS} iterations, largest relative difference from {peer}: {gap:.2e} ({status})")
        if gap > TOLERANCE:
            raise SystemExit(f"estimates differ from {peer} by {gap:.3g} relative (limit {TOLERANCE})")
    return gaps


def measure(name, x, n_level, model, k1, k2, repeats, workdir, same_model):
    ours = Ours(x, n_level)
    print(f"{name}: n_obs = {len(x)}, n_var = {ours.n_var}, n_level = {n_level}, "
          f"{ours.tables.n_config} configurations", flush=True)
    gaps = check_agreement(ours, workdir) if same_model else None
    t_ours = per_iteration(lambda k: ours.run(k)[0], k1, k2, repeats)
    z0 = ours.start_responsibilities()
    t_ours_m = per_iteration(lambda k: ours.run(k, "m-first", z=z0.reshape(-1))[0], k1, k2, repeats)
    w, m, v = ours.components()
    t_sk = per_iteration(lambda k: sklearn_run(x, w, m, v, k)[0], k1, k2, repeats)
    mc = mclust_run(workdir, x, z0, model, [k1, k2], repeats)
    t_mc = (mc["seconds"][1] - mc["seconds"][0]) / (k2 - k1)
    row = dict(name=name, n_obs=len(x), n_var=ours.n_var, n_level=n_level, n_config=ours.tables.n_config,
               ours=t_ours, ours_m_first=t_ours_m, sklearn=t_sk, mclust=t_mc, mclust_model=model, gaps=gaps)
    print(f"  per iteration: zaltruvmix {t_ours * 1e3:.3f} ms (m-first {t_ours_m * 1e3:.3f} ms), "
          f"scikit-learn {t_sk * 1e3:.3f} ms ({t_sk / t_ours:.2f}x ours), "
          f"mclust {t_mc * 1e3:.3f} ms ({t_mc / t_ours_m:.2f}x ours, m-first)", flush=True)
    return row


def markdown(rows, repeats):
    lines = [f"Machine: {platform.machine()}, {os.cpu_count()} cores, {platform.platform()}; "
             f"date {time.strftime('%Y-%m-%d')}; one thread everywhere; CPU time, median of {repeats} runs.", "",
             "| data | zaltruvmix ms/iter (e-first, m-first) | scikit-learn ms/iter | ratio | mclust ms/iter | ratio |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| n_obs = {r['n_obs']}, n_var = {r['n_var']}, n_level = {r['n_level']} "
                     f"({r['n_config']} configurations; mclust \"{r['mclust_model']}\") "
                     f"| {r['ours'] * 1e3:.3f}, {r['ours_m_first'] * 1e3:.3f} | {r['sklearn'] * 1e3:.3f} "
                     f"| {r['sklearn'] / r['ours']:.2f} | {r['mclust'] * 1e3:.3f} | {r['mclust'] / r['ours_m_first']:.2f} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="the smaller size of each case only")
    ap.add_argument("--markdown", type=Path, help="write the table of figures here")
    args = ap.parse_args()
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        if os.environ.get(var) != "1":
            raise SystemExit(f"set {var}=1 (bench/peers/run.sh does)")
    rng = np.random.default_rng(20261223)
    cases = [("univariate", univariate_data, 3, "V", 10, 30, True, [10**5, 10**6]),
             ("six variables", multivariate_data, 2, "VVI", 3, 8, False, [10**4, 10**5])]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, make, L, model, k1, k2, same, sizes in cases:
            for n in sizes[:1] if args.quick else sizes:
                rows.append(measure(name, make(n, rng), L, model, k1, k2, args.repeats, Path(tmp), same))
    table = markdown(rows, args.repeats)
    print(table)
    if args.markdown:
        args.markdown.write_text(table)


if __name__ == "__main__":
    main()
