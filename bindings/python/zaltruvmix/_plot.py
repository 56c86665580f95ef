"""result.plot(): data and fitted densities, and the log-likelihood path."""

import numpy as np


def level_weights(result):
    """(n_var, n_level): total weight of the configurations putting variable j at level l."""
    out = np.zeros((result.n_var, result.n_level))
    for code, weight in enumerate(result.weights):
        for j, level in enumerate(result.levels(code)):
            out[j, level] += weight
    return out


def plot_fit(result, file=None):
    import matplotlib
    if file is not None:
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    n_var = result.n_var
    fig, axes = plt.subplots(1, n_var + 1, figsize=(4 * (n_var + 1), 3.5), squeeze=False)
    weights = level_weights(result)
    names = result.names()
    for j, ax in enumerate(axes[0, :n_var]):
        col = result.x[:, j]
        ax.hist(col, bins="auto", density=True, color="0.85", edgecolor="0.6")
        grid = np.linspace(col.min(), col.max(), 400)
        total = np.zeros_like(grid)
        for level in range(result.n_level):
            m, v = result.mu[j, level], result.sigma2[j, level]
            density = weights[j, level] * np.exp(-0.5 * (grid - m) ** 2 / v) / np.sqrt(2 * np.pi * v)
            total += density
            ax.plot(grid, density, label=f"level {level}")
        ax.plot(grid, total, color="k", lw=1.2, label="mixture")
        ax.set_title(names[j])
        ax.legend(fontsize="small")

    ax = axes[0, n_var]
    h = result.history
    ax.plot(h["iteration"] + 1, h["loglik"], marker=".")
    if result.status == "degenerate":
        ax.set_title(f"log-likelihood path (degenerate at iteration {result.degenerate_iteration})")
    ax.set_xlabel("iteration")
    ax.set_ylabel("log-likelihood")
    if result.status != "degenerate":
        ax.set_title("log-likelihood path")
    fig.tight_layout()
    if file is not None:
        fig.savefig(file)
    return fig
