"""Pictures of a fit (matplotlib): densities, classification, uncertainty,
BIC against the level count, and the log-likelihood path."""

import numpy as np

KINDS = ("density", "classification", "uncertainty", "loglik")


def level_weights(result):
    """(n_var, n_level): total weight of the configurations putting variable j at level l."""
    out = np.zeros((result.n_var, result.n_level))
    for code, weight in enumerate(result.weights):
        for j, level in enumerate(result.levels(code)):
            out[j, level] += weight
    return out


def _pyplot(file):
    import matplotlib
    if file is not None:
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    plt.rcParams.update({"axes.titlesize": 13, "axes.labelsize": 12, "xtick.labelsize": 10, "ytick.labelsize": 10})
    return plt


def _say_why(ax, why):
    ax.text(0.5, 0.5, why, ha="center", va="center", wrap=True, fontsize=11, color="firebrick",
            transform=ax.transAxes)
    ax.set_xticks([])
    ax.set_yticks([])


def _title_and_note(ax, title, note=None):
    """The title, and a note between it and the frame."""
    ax.set_title(title, pad=16 if note else 6)
    if note:
        ax.annotate(note, xy=(0.5, 1.0), xycoords="axes fraction", xytext=(0, 3), textcoords="offset points",
                    ha="center", va="bottom", color="firebrick", fontsize=9)


def _finish(fig, file):
    rect = (0, 0, 1, 1)
    if fig.legends:  # a legend below the panels, which tight_layout does not see
        fig.canvas.draw()
        rect = (0, fig.legends[0].get_window_extent().transformed(fig.transFigure.inverted()).y1, 1, 1)
    fig.tight_layout(rect=rect)
    if file is not None:
        fig.savefig(file, dpi=100)
    return fig


def _variables(result, dimens, most):
    """Column indices of the variables to draw: `dimens` (indices from 0, or
    names), by default the first `most`."""
    if dimens is None:
        return list(range(min(result.n_var, most)))
    names = result.names()
    chosen = []
    for d in dimens:
        if isinstance(d, str):
            if d not in names:
                raise ValueError(f"dimens: no variable named {d!r}; the variables are {', '.join(names)}")
            d = names.index(d)
        elif not isinstance(d, (int, np.integer)) or isinstance(d, bool) or not 0 <= d < result.n_var:
            raise ValueError(f"dimens: {d!r} is neither a variable name nor a column index in 0..{result.n_var - 1}")
        chosen.append(int(d))
    if not 1 <= len(chosen) <= most or len(set(chosen)) != len(chosen):
        raise ValueError(f"dimens must name 1 to {most} different variables, got {list(dimens)!r}")
    return chosen


def _density(result, plt):
    cols = min(result.n_var, 3)
    rows = -(-result.n_var // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 4 * rows), squeeze=False)
    names = result.names()
    weights = level_weights(result) if result.status != "degenerate" else None
    for j, ax in enumerate(axes.flat):
        if j >= result.n_var:
            ax.set_visible(False)
            continue
        col = result.x[:, j]
        ax.hist(col, bins=min(40, max(10, len(col) // 10)), density=True, color="0.88", edgecolor="0.6")
        ax.set_xlabel(names[j])
        ax.set_ylabel("density")
        if weights is None:
            _title_and_note(ax, names[j], "degenerate fit: no components drawn")
            continue
        _title_and_note(ax, names[j])
        grid = np.linspace(col.min(), col.max(), 400)
        components = [weights[j, level] * np.exp(-0.5 * (grid - result.mu[j, level]) ** 2 / result.sigma2[j, level])
                      / np.sqrt(2 * np.pi * result.sigma2[j, level]) for level in range(result.n_level)]
        # The mixture under the components: where one component dominates the
        # two coincide, and a solid mixture line on top would hide it.
        ax.plot(grid, np.sum(components, axis=0), color="k", lw=1.5, label="mixture")
        for level, density in enumerate(components):
            ax.plot(grid, density, lw=2, ls="--", label=f"level {level}")
        ax.legend(fontsize="small", frameon=False)
    return fig


def _codes(result):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return result._classify(result.z)


def _classification(result, plt, dimens):
    shown = _variables(result, dimens, 6)  # a larger matrix is unreadable
    if result.z is None or result.status == "degenerate":
        fig, ax = plt.subplots(figsize=(6, 4))
        ax.set_title("classification")
        _say_why(ax, "no responsibilities kept" if result.z is None
                 else "no classification of a degenerate fit:\n" + result.message[:120])
        return fig
    code, _ = _codes(result)
    used = np.unique(code)
    colours = plt.get_cmap("tab10" if len(used) <= 10 else "tab20")
    colour = [colours(k % colours.N) for k in range(len(used))]
    names = result.names()
    labels = [" ".join(map(str, result.levels(c))) for c in used]
    centres = np.array([[result.mu[j, lv] for j, lv in enumerate(result.levels(c))] for c in used])
    n = len(shown)
    # At least as wide as the title.
    fig, axes = plt.subplots(n, n, figsize=(max(2.8 * n + 1, 7.5), max(2.8 * n + 1.2, 4.5)), squeeze=False)
    for i, vi in enumerate(shown):
        for j, vj in enumerate(shown):
            ax = axes[i, j]
            if i == j:
                if n == 1:
                    for k, c in enumerate(used):
                        values = result.x[code == c, vi]
                        ax.scatter(values, np.full(values.size, k) + 0.15 * np.random.default_rng(k).standard_normal(
                            values.size), s=10, color=colour[k])
                    ax.set_yticks(range(len(used)), labels)
                    ax.set_xlabel(names[vi])
                    ax.set_ylabel("configuration")
                else:
                    ax.text(0.5, 0.5, names[vi], ha="center", va="center", fontsize=13, transform=ax.transAxes)
                    ax.set_xticks([])
                    ax.set_yticks([])
                continue
            for k, c in enumerate(used):
                rows = code == c
                ax.scatter(result.x[rows, vj], result.x[rows, vi], s=9, color=colour[k], alpha=0.8)
            ax.scatter(centres[:, vj], centres[:, vi], marker="x", s=90, linewidths=3, color="k")
    handles = [plt.Line2D([], [], ls="", marker="o", color=colour[k]) for k in range(len(used))]
    fig.legend(handles, labels, loc="lower center", ncol=min(len(used), 8), frameon=False, fontsize=10,
               title="configuration: the level of " + ", ".join(names), title_fontsize=10)
    fig.suptitle(f"most probable configuration of each row ({len(used)} of {result.n_config} in use); "
                 "x: component means", fontsize=12)
    return fig


def _uncertainty(result, plt, dimens):
    shown = _variables(result, dimens, 2)
    fig, ax = plt.subplots(figsize=(7, 5))
    ax.set_title("uncertainty: 1 - largest posterior")
    if result.z is None or result.status == "degenerate":
        _say_why(ax, "no responsibilities kept" if result.z is None
                 else "a degenerate fit has no posteriors:\n" + result.message[:120])
        return fig
    u = 1.0 - _codes(result)[1]
    names = result.names()
    order = np.argsort(u)  # the uncertain rows drawn last, on top
    scaled = u[order] / max(u.max(), 1e-12)
    if len(shown) == 1:
        ax.scatter(result.x[order, shown[0]], u[order], s=12, color="steelblue")
        ax.set_xlabel(names[shown[0]])
        ax.set_ylabel("uncertainty")
    else:
        ax.scatter(result.x[order, shown[0]], result.x[order, shown[1]], s=8 + 120 * scaled, c=scaled,
                   cmap="plasma", alpha=0.7, vmin=0, vmax=1)
        ax.set_xlabel(names[shown[0]])
        ax.set_ylabel(names[shown[1]])
        ax.text(0.01, 0.99, f"largest uncertainty: {u.max():.3g}", transform=ax.transAxes, va="top", fontsize=10)
    return fig


def _loglik(result, plt):
    fig, ax = plt.subplots(figsize=(7, 4.5))
    h = result.history[np.isfinite(result.history["loglik"])]
    ax.set_title("log-likelihood path")
    if h.size == 0:
        _say_why(ax, "the fit ran no iteration" if result.iterations == 0 else "no finite log-likelihood")
        return fig
    ax.plot(h["iteration"] + 1, h["loglik"], marker=".")
    ax.set_xlabel("iteration")
    ax.set_ylabel("log-likelihood")
    if result.status == "degenerate":
        ax.set_title(f"log-likelihood path (degenerate at iteration {result.degenerate_iteration})")
    return fig


def plot_fit(result, what="density", file=None, dimens=None):
    if what not in KINDS:
        raise ValueError(f"what must be one of {KINDS}, got {what!r}")
    if dimens is not None and what not in ("classification", "uncertainty"):
        raise ValueError(f"dimens is for the classification and uncertainty pictures, not {what!r}")
    plt = _pyplot(file)
    draw = {"density": _density, "loglik": _loglik,
            "classification": lambda r, p: _classification(r, p, dimens),
            "uncertainty": lambda r, p: _uncertainty(r, p, dimens)}[what]
    return _finish(draw(result, plt), file)


def plot_bic(selection, file=None):
    plt = _pyplot(file)
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    ax.set_title("BIC against the number of levels")
    fits = selection.fits
    ok = [f for f in fits if f.status != "degenerate" and np.isfinite(f.bic)]
    if not ok:
        _say_why(ax, "every level count degenerated")
        return _finish(fig, file)
    ax.plot([f.n_level for f in ok], [f.bic for f in ok], marker="o")
    best = selection.best
    ax.scatter([best.n_level], [best.bic], s=250, facecolors="none", edgecolors="firebrick", linewidths=2,
               label="selected")
    skipped = [str(f.n_level) for f in fits if f not in ok]
    if skipped:
        _title_and_note(ax, "BIC against the number of levels", "degenerate, not shown: " + ", ".join(skipped))
    ax.set_xticks([f.n_level for f in fits])
    ax.set_xlabel("levels per variable")
    ax.set_ylabel("BIC (lower is better)")
    ax.legend(frameon=False)
    return _finish(fig, file)
