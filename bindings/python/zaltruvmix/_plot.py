"""result.plot(): data and fitted densities, and the log-likelihood path."""

import numpy as np


def level_weights(result):
    """(n_var, n_level): total weight of the configurations putting variable j at level l."""
    codes = np.arange(result.n_config)
    out = np.zeros((result.n_var, result.n_level))
    for j in range(result.n_var):
        digit = (codes // result.n_level ** (result.n_var - 1 - j)) % result.n_level
        for level in range(result.n_level):
            out[j, level] = result.weights[digit == level].sum()
    return out


def plot_fit(result, file=None):
    import matplotlib
    if file is not None:
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    n_var = result.n_var
    fig, axes = plt.subplots(1, n_var + 1, figsize=(4 * (n_var + 1), 3.5), squeeze=False)
    weights = level_weights(result)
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
        ax.set_title(f"variable {j + 1}")
        ax.legend(fontsize="small")

    ax = axes[0, n_var]
    records = result.trace.iterations
    if records and records[0].loglik is not None:
        ax.plot(range(len(records) + 1), [result.trace.start_loglik] + [r.loglik for r in records], marker=".")
    else:  # the short trace gives only the starting value
        ax.plot([0, result.iterations], [result.trace.start_loglik, result.loglik], marker="o", ls="--")
    ax.set_xlabel("iteration")
    ax.set_ylabel("log-likelihood")
    ax.set_title("log-likelihood path")
    fig.tight_layout()
    if file is not None:
        fig.savefig(file)
    return fig
