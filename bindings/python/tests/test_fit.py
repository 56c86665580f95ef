import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import zaltruvmix
from zaltruvmix._fit import SplitMix64
from zaltruvmix.result import classify_rows

from conftest import EXAMPLE, bits, mixture_data

UNI = mixture_data(1, 150, [[-3.0, 0.0, 4.0]])
BI = mixture_data(2, 80, [[0.0, 3.0], [-1.0, 2.0]])
TRI = mixture_data(3, 40, [[0.0, 2.5, 5.0], [0.0, 3.0, 6.0], [1.0, 4.0, 7.0]], scale=0.7)
SIGNS = np.array([[-1, 2], [0, 1]])

# name, data, n_level, keyword arguments of fit()
CASES = [
    ("univariate", UNI, 3, {}),
    ("univariate_short_trace", UNI, 3, {"mean_sign": [[2, 2, 2]], "max_iter": 20, "tol": 0.0}),
    ("bivariate_m_first", BI, 2, {"driver": "m-first"}),
    ("constrained", BI, 2, {"mean_sign": SIGNS, "max_iter": 50}),
    ("constrained_m_first", BI, 2, {"driver": "m-first", "mean_sign": SIGNS, "max_iter": 50}),
    ("multi_start", TRI, 3, {"starts": 4, "seed": 7, "max_iter": 40}),
    ("multi_start_large_seed", BI, 3, {"starts": 3, "seed": 2**64 - 1, "driver": "m-first", "max_iter": 30}),
    ("one_level", TRI, 1, {}),
    ("no_iteration", BI, 2, {"max_iter": 0}),
]


@pytest.mark.parametrize("name,x,n_level,kw", CASES, ids=[c[0] for c in CASES])
def test_fit_equals_the_fit_from_c(c_fit, name, x, n_level, kw):
    r = zaltruvmix.fit(x, n_level, **kw)
    want, trace = c_fit(x, n_level, **kw)
    assert r.n_pattern == want["n_pattern"]
    assert int(r.converged) == want["converged"]
    for key, got in [("loglik", r.loglik), ("pi", r.pi), ("alpha", r.alpha), ("mu", r.mu), ("sigma2", r.sigma2),
                     ("z", r.z)]:
        np.testing.assert_array_equal(bits(got), want[key], err_msg=key)
    assert r.trace_text == trace


def test_default_start_on_a_hand_computed_fixture():
    # Sorted column 1 2 3 4 10: quantile indices 5//4 = 1 and 15//4 = 3; mean 4,
    # mean squared deviation 50/5 = 10, over L*L = 4.
    r = zaltruvmix.fit([4.0, 10.0, 1.0, 3.0, 2.0], 2, max_iter=0)
    assert r.mu.tolist() == [[2.0, 4.0]]
    assert r.sigma2.tolist() == [[2.5, 2.5]]
    assert r.pi.tolist() == [0.5, 0.5] and r.alpha.size == 0
    assert r.iterations == 0 and not r.converged


def test_constant_column_starts_at_unit_variance():
    x = np.c_[np.arange(6.0), np.full(6, 3.0)]
    r = zaltruvmix.fit(x, 2, max_iter=0)
    assert r.sigma2[1].tolist() == [1.0, 1.0]
    assert r.weights.tolist() == [0.25] * 4


def test_splitmix64_stream():
    rng = SplitMix64(0)
    assert [rng.next() for _ in range(2)] == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4]


def test_best_start_is_kept():
    x = TRI
    one = [zaltruvmix.fit(x, 3, starts=k, seed=11, max_iter=40) for k in (1, 4)]
    assert one[1].loglik >= one[0].loglik
    assert one[1].loglik == max(zaltruvmix.fit(x, 3, starts=k, seed=11, max_iter=40).loglik for k in (1, 2, 3, 4))


def test_reported_quantities():
    r = zaltruvmix.fit(BI, 2, mean_sign=SIGNS, max_iter=50)
    # (L + P - 1) + 2 V L, less 2 for the one code 0.
    assert r.n_parameters == (2 + 1 - 1) + 2 * 2 * 2 - 2
    assert r.bic == -2.0 * r.loglik + r.n_parameters * math.log(80)
    # Diagonal codes 0 and 3 carry pi; codes 1 and 2 the one pattern's alpha.
    assert r.weights.tolist() == [r.pi[0], r.alpha[0], r.alpha[0], r.pi[1]]
    assert r.levels(2) == (1, 0)
    assert r.iterations == len(r.trace.iterations) == r.trace_text.count("sumpialpha")


def test_trace_is_parsed_per_iteration():
    r = zaltruvmix.fit(BI, 2, max_iter=25, tol=0.0)
    records = r.trace.iterations
    assert [t.iteration for t in records] == list(range(25))
    assert all(abs(t.total_responsibility - 80) < 1e-5 and abs(t.weight_sum - 1) < 1e-5 for t in records)
    # Printed with six decimals: each of the 80 log densities is off by at most 5e-7.
    assert abs(records[-1].loglik - r.loglik) <= 80 * 5e-7
    np.testing.assert_allclose(records[-1].pi, r.pi, atol=5e-7)
    np.testing.assert_allclose(r.trace.final_mu, r.mu, atol=5e-7)
    assert np.all(np.diff([r.trace.start_loglik] + [t.loglik for t in records]) > -1e-4)  # EM climbs

    short = zaltruvmix.fit(BI, 2, mean_sign=np.full((2, 2), 2), max_iter=25, tol=0.0)
    assert all(t.loglik is None for t in short.trace.iterations)
    assert short.trace.final_alpha.tolist() == [round(short.alpha[0], 6)]


@pytest.mark.parametrize("damage", ["drop_last_line", "drop_newline", "bad_number", "wrong_counter"])
def test_malformed_trace_is_rejected(damage):
    r = zaltruvmix.fit(BI, 2, max_iter=3, tol=0.0)
    text = r.trace_text
    lines = text.split("\n")
    text = {"drop_last_line": "\n".join(lines[:-2]) + "\n",
            "drop_newline": text[:-1],
            "bad_number": text.replace("sumpialpha 1.0", "sumpialpha x.0", 1),
            "wrong_counter": text.replace("\n1 \n", "\n7 \n", 1)}[damage]
    with pytest.raises(zaltruvmix.TraceFormatError):
        zaltruvmix.parse_trace(text, n_obs=80, n_level=2, n_var=2, n_pattern=1, constrained=False)


def test_trace_is_captured_at_the_descriptor_level(capfd):
    print("before", flush=True)
    r = zaltruvmix.fit(UNI, 3, max_iter=5)
    print("after", flush=True)
    out, _ = capfd.readouterr()
    assert out == "before\nafter\n"
    assert "before" not in r.trace_text and r.trace_text.startswith("1 ")


NAN = float("nan")


@pytest.mark.parametrize("row,code", [
    ([0.2, 0.5, 0.3], 1),
    ([0.4, 0.2, 0.4], 0),          # tie: lowest code
    ([NAN, 0.1, 0.3], 2),          # NaN never wins
    ([NAN, NAN, NAN], 0),          # all NaN: code 0
    ([NAN, -math.inf, -math.inf], 1),
])
def test_classification_rule(row, code):
    codes, probs = classify_rows(np.array([row]))
    assert codes.tolist() == [code]
    assert bits(probs[0]) == bits(row[code])


def test_classify_follows_z():
    r = zaltruvmix.fit(BI, 2)
    codes, probs = r.classify()
    assert codes.dtype == np.int32 and codes.shape == (80,)
    np.testing.assert_array_equal(probs, r.z.max(axis=1))


@pytest.mark.parametrize("kw", [{}, {"mean_sign": np.full((2, 2), 2), "max_iter": 10}])
def test_plot_writes_a_file(tmp_path, kw):
    pytest.importorskip("matplotlib")
    r = zaltruvmix.fit(BI, 2, **kw)
    out = tmp_path / "fit.png"
    r.plot(out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("args,kw,error,words", [
    (([[1.0]], 2), {}, ValueError, "at least 2 observations"),
    (([1.0, math.inf, 2.0], 2), {}, ValueError, "not finite"),
    ((np.zeros((4, 13)), 1), {}, ValueError, "1..12 variables"),
    ((np.zeros((4, 2, 2)), 1), {}, ValueError, "dimensions"),
    ((UNI, 0), {}, ValueError, "n_level"),
    ((UNI, 2.5), {}, TypeError, "n_level"),
    ((np.zeros((4, 12)), 7), {}, ValueError, "exceeds"),
    ((UNI, 2), {"driver": "e_first"}, ValueError, "driver"),
    ((UNI, 2), {"starts": 0}, ValueError, "starts"),
    ((UNI, 2), {"seed": -1}, ValueError, "seed"),
    ((UNI, 2), {"seed": 2**64}, ValueError, "seed"),
    ((UNI, 2), {"mean_sign": [1, 1, 1]}, ValueError, "mean_sign"),
    ((UNI, 2), {"mean_sign": [[0.5, 1.0]]}, TypeError, "mean_sign"),
    ((UNI, 2), {"tol": "small"}, TypeError, "tol"),
    ((UNI, 2), {"init": {"pi": [0.5, 0.5]}}, ValueError, "init"),
    ((UNI, 2), {"init": {"pi": [1.0], "alpha": [], "mu": [[0, 1]], "sigma2": [[1, 1]]}}, ValueError, "init['pi']"),
])
def test_fit_rejects_bad_input(args, kw, error, words):
    with pytest.raises(error, match=None) as e:
        zaltruvmix.fit(*args, **kw)
    assert words in str(e.value)


def test_explicit_start():
    init = {"pi": [0.2, 0.3, 0.5], "alpha": [], "mu": [[-3.0, 0.0, 4.0]], "sigma2": [[1.0, 1.0, 1.0]]}
    r = zaltruvmix.fit(UNI, 3, init=init, max_iter=0)
    assert r.pi.tolist() == init["pi"] and r.mu.tolist() == init["mu"]
    assert zaltruvmix.fit(UNI, 3, init=init).loglik > r.loglik


def test_library_search_names_the_places(tmp_path):
    env = dict(os.environ, ZALTRUVMIX_LIBRARY=str(tmp_path / "missing.so"))
    code = "import zaltruvmix, numpy; zaltruvmix.fit(numpy.arange(5.0), 2)"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode != 0
    assert "LibraryNotFoundError" in done.stderr and str(tmp_path / "missing.so") in done.stderr


def test_example_matches_the_command_line_fitter(cli, tmp_path):
    if not EXAMPLE.is_file():
        pytest.skip("no bundled example")
    x = np.loadtxt(EXAMPLE, delimiter=",", skiprows=1)
    out = tmp_path / "fit.json"
    subprocess.run([cli, str(EXAMPLE), "--levels", "2", "--json", str(out)], check=True, capture_output=True)
    doc = json.loads(out.read_text())
    r = zaltruvmix.fit(x, 2)
    fitted = doc["fits"][doc["selected"]]
    assert fitted["loglik"] == r.loglik
    assert fitted["iterations"] == r.iterations
    assert fitted["converged"] == r.converged
    parameters = fitted["parameters"]
    for name in ("pi", "alpha", "mu", "sigma2"):
        np.testing.assert_array_equal(np.asarray(parameters[name]), getattr(r, name), err_msg=name)
