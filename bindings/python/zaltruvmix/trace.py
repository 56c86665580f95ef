"""Parsing the fit trace into per-iteration records.

Lines are bare numbers identified by their place in the sequence, so the parser
needs the sizes and the mode of the fit that wrote them.
"""

from dataclasses import dataclass, field

import numpy as np


class TraceFormatError(ValueError):
    """The text is not the trace of a fit of the given sizes and mode."""


@dataclass(frozen=True)
class Iteration:
    """One iteration block: the counter (from 0), the total responsibility E,
    the new weights, their weighted sum, and in the unconstrained mode the
    log-likelihood of the block's density lines (None in the constrained mode)."""
    iteration: int
    total_responsibility: float
    pi: np.ndarray
    alpha: np.ndarray
    weight_sum: float
    loglik: float | None


@dataclass(frozen=True)
class Trace:
    """A parsed trace. `start_loglik` is the starting log-likelihood (the sum of
    the starting density lines in the unconstrained mode); the closing lines
    give the final pi, the alpha they show (only alpha[0] in the unconstrained
    mode), mu and sigma2 as printed with six decimals."""
    start_loglik: float
    iterations: list = field(default_factory=list)
    final_pi: np.ndarray = None
    final_alpha: np.ndarray = None
    final_mu: np.ndarray = None
    final_sigma2: np.ndarray = None


def _sequential_sum(values):
    # Left to right from 0.0, as the library sums; cumsum never reorders.
    return float(np.cumsum(np.asarray(values, dtype=np.float64))[-1]) if len(values) else 0.0


class _Lines:
    def __init__(self, text):
        self.lines = text.split("\n")
        if self.lines and self.lines[-1] == "":
            self.lines.pop()
        else:
            raise TraceFormatError("trace does not end with a newline")
        self.at = 0

    def take(self, shape, what):
        """Next line as numbers; `shape` is its fields, "i" integer, "f" real,
        "s" the word sumpialpha."""
        if self.at >= len(self.lines):
            raise TraceFormatError(f"trace ends before {what}")
        line = self.lines[self.at]
        self.at += 1
        fields = line.rstrip(" ").split(" ")
        if len(fields) != len(shape):
            raise TraceFormatError(f"line {self.at}: expected {what}, got {line!r}")
        out = []
        try:
            for kind, f in zip(shape, fields):
                if kind == "s":
                    if f != "sumpialpha":
                        raise ValueError(f)
                else:
                    out.append(int(f) if kind == "i" else float(f))
        except ValueError:
            raise TraceFormatError(f"line {self.at}: expected {what}, got {line!r}") from None
        return out

    def indexed(self, count, expect_index, what):
        """`count` lines "index value" with indices 0..count-1; returns the values."""
        values = []
        for k in range(count):
            index, value = self.take("if", what)
            if expect_index and index != k:
                raise TraceFormatError(f"line {self.at}: {what} index {index}, expected {k}")
            values.append(value)
        return np.array(values, dtype=np.float64)

    def densities(self, n_obs):
        logs = []
        for obs in range(1, n_obs + 1):
            number, _, log_density = self.take("iff", "a density line")
            if number != obs:
                raise TraceFormatError(f"line {self.at}: density line of observation {number}, expected {obs}")
            logs.append(log_density)
        return _sequential_sum(logs)


def parse_trace(text, *, n_obs, n_level, n_var, n_pattern, constrained):
    """Splits a trace into its starting block, iteration blocks and closing block."""
    lines = _Lines(text)
    n_par = n_var * n_level
    moment_lines = 2 * n_par * (n_obs + 1)
    block = 3 + n_level + n_pattern + (0 if constrained else moment_lines + n_obs)
    closing = n_level + (n_pattern if constrained else 1) + n_par
    start = 1 if constrained else n_obs
    iterations, rest = divmod(len(lines.lines) - start - closing, block)
    if iterations < 0 or rest:
        raise TraceFormatError(f"{len(lines.lines)} lines do not split into {start} starting lines, "
                               f"blocks of {block} and {closing} closing lines")

    start_loglik = lines.take("f", "the log-likelihood line")[0] if constrained else lines.densities(n_obs)
    records = []
    for t in range(iterations):
        (counter,) = lines.take("i", "an iteration line")
        if counter != t:
            raise TraceFormatError(f"line {lines.at}: iteration {counter}, expected {t}")
        (total,) = lines.take("f", "the total responsibility")
        pi = lines.indexed(n_level, True, "a pi line")
        alpha = lines.indexed(n_pattern, True, "an alpha line")
        (weight_sum,) = lines.take("sf", "the weight sum")
        loglik = None
        if not constrained:
            for _ in range(2 * n_par):  # means, then variances, per variable and level
                for _ in range(n_obs):
                    lines.take("iiiff", "a moment detail line")
                lines.take("iifff", "a moment summary line")
            loglik = lines.densities(n_obs)
        records.append(Iteration(counter, total, pi, alpha, weight_sum, loglik))

    final_pi = lines.indexed(n_level, True, "a final pi line")
    if constrained:
        final_alpha = lines.indexed(n_pattern, True, "a final alpha line")
    else:
        final_alpha = np.array(lines.take("f", "the first-alpha line"), dtype=np.float64)
    params = [lines.take("iff", "a parameter line") for _ in range(n_par)]
    if [p[0] for p in params] != list(range(n_par)):
        raise TraceFormatError("parameter lines out of order")
    mu = np.array([p[1] for p in params]).reshape(n_var, n_level)
    sigma2 = np.array([p[2] for p in params]).reshape(n_var, n_level)
    return Trace(start_loglik, records, final_pi, final_alpha, mu, sigma2)
