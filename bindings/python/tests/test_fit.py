import io
import json
import math
import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import zaltruvmix

from conftest import EXAMPLE, IRIS, bits, mixture_data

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
    lines = io.StringIO()
    r = zaltruvmix.fit(x, n_level, trace=lines, **kw)
    want, trace = c_fit(x, n_level, **kw)
    assert r.n_pattern == want["n_pattern"]
    assert int(r.converged) == want["converged"]
    for key, got in [("loglik", r.loglik), ("pi", r.pi), ("alpha", r.alpha), ("mu", r.mu), ("sigma2", r.sigma2),
                     ("z", r.z)]:
        np.testing.assert_array_equal(bits(got), want[key], err_msg=key)
    if kw.get("starts", 1) == 1:
        assert lines.getvalue() == trace
    else:  # the sink sees every start in order; the C host prints the kept one's
        assert ("\n" + trace) in ("\n" + lines.getvalue())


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
    counted = []
    zaltruvmix.fit(BI, 2, mean_sign=SIGNS, max_iter=50, trace=counted.append)
    assert r.iterations == len(r.history) == sum(line.startswith("sumpialpha") for line in counted)


def test_history_holds_every_iteration():
    r = zaltruvmix.fit(BI, 2, max_iter=25, tol=0.0)
    h = r.history
    assert h["iteration"].tolist() == list(range(25)) and set(h["start"]) == {0}
    assert np.all(np.abs(h["total"] - 80) < 1e-9) and np.all(np.abs(h["weight_sum"] - 1) < 1e-12)
    assert bits(h["loglik"][-1]) == bits(r.loglik)
    assert np.all(np.diff(h["loglik"]) > -1e-9)  # EM climbs

    several = zaltruvmix.fit(TRI, 3, starts=3, seed=5, max_iter=10)
    assert set(several.history["start"]) == {several.start}
    assert len(several.history) == several.iterations


def test_nothing_reaches_standard_output(capfd):
    print("before", flush=True)
    r = zaltruvmix.fit(UNI, 3, max_iter=5)
    lines = io.StringIO()
    zaltruvmix.fit(UNI, 3, max_iter=5, trace=lines)
    print("after", flush=True)
    out, err = capfd.readouterr()
    assert out == "before\nafter\n" and err == ""
    assert lines.getvalue().startswith("1 ") and r.iterations == 5


def test_an_error_in_the_trace_writer_stops_the_fit():
    seen = []

    def write(line):
        seen.append(line)
        if len(seen) == 200:
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        zaltruvmix.fit(UNI, 3, max_iter=50, tol=0.0, trace=write)
    assert len(seen) == 200  # no line written after the failure


def test_fits_from_eight_threads_equal_the_single_thread_fit(capfd):
    x = mixture_data(9, 400, [[0.0, 3.0], [1.0, 4.0], [-2.0, 2.0]])
    want = zaltruvmix.fit(x, 2, starts=2, seed=3)
    got, errors = [None] * 8, []

    def run(k):
        try:
            got[k] = zaltruvmix.fit(x, 2, starts=2, seed=3, trace=io.StringIO())
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert want.vector_width in (128, 256, 512)
    for r in got:
        assert r.vector_width == want.vector_width
        for key in ("pi", "alpha", "mu", "sigma2", "z", "loglik"):
            np.testing.assert_array_equal(bits(getattr(r, key)), bits(getattr(want, key)), err_msg=key)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("driver,signs", [("e-first", None), ("m-first", None), ("e-first", 2)])
def test_every_thread_count_gives_the_one_thread_fit(driver, signs):
    # 30,000 rows of 8 configurations: large enough for the fit to split.
    x = mixture_data(5, 30000, [[0.0, 3.0, 1.0], [2.0, -1.0, 4.0], [-2.0, 2.0, 0.5]])
    mean_sign = None if signs is None else np.full((3, 2), signs)
    trace = [io.StringIO() for _ in range(4)]
    fits = [zaltruvmix.fit(x, 2, driver=driver, mean_sign=mean_sign, max_iter=4, tol=0.0, threads=t, trace=f)
            for t, f in zip((1, 0, 3, 7), trace)]
    assert [f.threads for f in fits][0::2] == [1, 3]
    for f, text in zip(fits[1:], trace[1:]):
        for key in ("pi", "alpha", "mu", "sigma2", "z", "loglik"):
            np.testing.assert_array_equal(bits(getattr(f, key)), bits(getattr(fits[0], key)), err_msg=key)
        assert text.getvalue() == trace[0].getvalue()


CONSTANT = np.c_[np.arange(10.0), np.full(10, 3.0)]
HUGE = np.array([1e307, -1e307, 5e306, 1.2e307, -3e306])


@pytest.mark.parametrize("name,x,n_level,what", [
    ("iris_3_levels", "iris", 3, "level 0 of variable 2 collapsed onto 4 observations"),
    ("constant_column", CONSTANT, 2, "level 0 of variable 2 collapsed onto 10 observations"),
    ("near_1e307", HUGE, 2, "variance of variable 1"),
])
def test_degenerate_fit_warns_and_says_why(name, x, n_level, what):
    if isinstance(x, str):
        x = np.loadtxt(IRIS, delimiter=",", skiprows=1)
    with pytest.warns(zaltruvmix.DegenerateFitWarning, match="degenerated at iteration") as caught:
        r = zaltruvmix.fit(x, n_level)
    assert what in str(caught[0].message) and "ewer levels" in str(caught[0].message)
    assert r.status == "degenerate" and not r.converged and r.message == str(caught[0].message)
    assert r.iterations == r.degenerate_iteration + 1 < 1000
    with pytest.warns(zaltruvmix.DegenerateFitWarning):
        r.classify()


def test_selection_skips_degenerate_level_counts():
    x = np.loadtxt(IRIS, delimiter=",", skiprows=1)
    with pytest.warns(zaltruvmix.DegenerateFitWarning, match="3"):
        s = zaltruvmix.fit(x, [1, 2, 3])
    assert [f.status for f in s.fits][2] == "degenerate"
    finite = [f.bic for f in s.fits if f.status != "degenerate"]
    assert s.best.bic == min(finite) and s.best.z.shape == (150, s.best.n_config)
    assert all(f.z is None for f in s.fits if f is not s.best)
    alone = zaltruvmix.fit(x, s.best.n_level)
    for key in ("pi", "alpha", "mu", "sigma2", "z", "loglik", "bic"):
        np.testing.assert_array_equal(bits(getattr(s.best, key)), bits(getattr(alone, key)), err_msg=key)


@pytest.mark.parametrize("n_obs,n_level,starts,whose", [
    (2000, 2, 1, "responsibilities 62.5 MiB"),               # the caller's responsibilities
    (200000, 1, 1, "working storage"),                       # the detailed trace's working storage: 76 MiB
    (100, 2, 2**31 - 1, "about 32.0 GiB (start records 32.0 GiB"),  # the caller's start records
])
def test_storage_that_cannot_be_had_is_out_of_memory(n_obs, n_level, starts, whose):
    # Address space capped 32 MiB above what the process holds with its data.
    code = f"""
import resource, numpy, zaltruvmix
x = numpy.random.default_rng(1).standard_normal(({n_obs}, 12))
vm = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + (32 << 20), resource.RLIM_INFINITY))
try:
    zaltruvmix.fit(x, {n_level}, max_iter=1, starts={starts}, trace=lambda line: None)
except zaltruvmix.OutOfMemoryError as e:
    print('out of memory:', e)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("out of memory:") and whose in done.stdout


def test_classify_follows_z():
    r = zaltruvmix.fit(BI, 2)
    codes, probs = r.classify()
    assert codes.dtype == np.int32 and codes.shape == (80,)
    np.testing.assert_array_equal(probs, r.z.max(axis=1))
    np.testing.assert_array_equal(codes, r.z.argmax(axis=1))


PNG = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("what", ["density", "classification", "uncertainty", "loglik"])
@pytest.mark.parametrize("case", ["example", "univariate", "short_trace", "degenerate"])
def test_every_picture_renders(tmp_path, what, case):
    pytest.importorskip("matplotlib")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zaltruvmix.DegenerateFitWarning)
        r = {"example": lambda: zaltruvmix.fit(np.loadtxt(EXAMPLE, delimiter=",", skiprows=1), 2),
             "univariate": lambda: zaltruvmix.fit(UNI, 3),
             "short_trace": lambda: zaltruvmix.fit(BI, 2, mean_sign=np.full((2, 2), 2), max_iter=10),
             "degenerate": lambda: zaltruvmix.fit(np.loadtxt(IRIS, delimiter=",", skiprows=1), 3)}[case]()
    out = tmp_path / "fit.png"
    r.plot(what, out)
    assert out.read_bytes()[:8] == PNG


@pytest.mark.parametrize("levels", [[1, 2, 3], [3]], ids=["selection", "all_degenerate"])
def test_bic_picture_renders(tmp_path, levels):
    pytest.importorskip("matplotlib")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zaltruvmix.DegenerateFitWarning)
        s = zaltruvmix.fit(np.loadtxt(IRIS, delimiter=",", skiprows=1), levels)
    s.plot(tmp_path / "bic.png")
    assert (tmp_path / "bic.png").read_bytes()[:8] == PNG
    with pytest.raises(ValueError, match="what"):
        zaltruvmix.fit(UNI, 2).plot("histogram")


IRIS_NAMES = ["Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width"]


def _drawn(fig):
    fig.canvas.draw()
    return fig.canvas.get_renderer()


def test_bic_note_keeps_clear_of_the_title():
    pytest.importorskip("matplotlib")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zaltruvmix.DegenerateFitWarning)
        fig = zaltruvmix.fit(np.loadtxt(IRIS, delimiter=",", skiprows=1), [1, 2, 3]).plot()
    renderer, ax = _drawn(fig), fig.axes[0]
    note, = [t for t in ax.texts if "degenerate, not shown: 3" in t.get_text()]
    title, note, frame = (a.get_window_extent(renderer) for a in (ax.title, note, ax.patch))
    assert not note.overlaps(title) and not note.overlaps(frame), (note, title, frame)


def test_classification_legend_names_the_configurations_in_use():
    pytest.importorskip("matplotlib")
    r = zaltruvmix.fit(TRI, 2)
    fig = r.plot("classification")
    renderer = _drawn(fig)
    legend, = fig.legends
    used = np.unique(r.classify()[0])
    assert [t.get_text() for t in legend.get_texts()] == [" ".join(map(str, r.levels(c))) for c in used]
    assert "x1, x2, x3" in legend.get_title().get_text()
    box = legend.get_window_extent(renderer)
    assert not any(box.overlaps(ax.get_window_extent(renderer)) for ax in fig.axes)


def _rows(collections):
    """The points of scatter plots, in a canonical order."""
    return sorted(map(tuple, np.concatenate([c.get_offsets() for c in collections])))


def test_dimens_chooses_the_variables_drawn():
    pytest.importorskip("matplotlib")
    x = np.loadtxt(IRIS, delimiter=",", skiprows=1)
    r = zaltruvmix.fit(x, 2, feature_names=IRIS_NAMES)
    fig = r.plot("uncertainty", dimens=["Petal.Length", 3])
    ax, = fig.axes
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Petal.Length", "Petal.Width")
    assert _rows(ax.collections) == sorted(map(tuple, x[:, [2, 3]]))
    fig = r.plot("classification", dimens=[2, 0])
    assert np.shape(fig.axes) == (4,) and [t.get_text() for t in fig.axes[0].texts] == ["Petal.Length"]
    # Row 1, column 2: Sepal.Length across; the last points are the component means.
    assert _rows(fig.axes[1].collections[:-1]) == sorted(map(tuple, x[:, [0, 2]]))
    fig = r.plot("uncertainty", dimens=[1])
    assert fig.axes[0].get_xlabel() == "Sepal.Width"


@pytest.mark.parametrize("what,dimens,words", [
    ("uncertainty", ["Petal.Size"], "no variable named 'Petal.Size'"),
    ("classification", [4], "column index in 0..3"),
    ("uncertainty", [0, 1, 2], "1 to 2 different variables"),
    ("classification", [1, 1], "1 to 6 different variables"),
    ("density", [0], "not 'density'"),
])
def test_dimens_refuses_what_it_cannot_draw(what, dimens, words):
    pytest.importorskip("matplotlib")
    r = zaltruvmix.fit(np.loadtxt(IRIS, delimiter=",", skiprows=1), 2, feature_names=IRIS_NAMES)
    with pytest.raises(ValueError, match=words):
        r.plot(what, dimens=dimens)


# The library's validation speaks for every host: its messages arrive as they are.
GOOD_INIT = {"pi": [0.5, 0.5], "alpha": [], "mu": [[0.0, 1.0]], "sigma2": [[1.0, 1.0]]}
# A masked entry hiding a wild value, which a fit of the data would turn into a mean.
MASKED = np.ma.masked_array(BI.copy(), mask=np.zeros(BI.shape, bool))
MASKED[2, 1] = 1e6
MASKED[2, 1] = np.ma.masked


@pytest.mark.parametrize("args,kw,error,words", [
    (([[1.0]], 2), {}, ValueError, "x: 1 observation; at least 2 are needed"),
    (([1.0, math.inf, 2.0], 2), {}, ValueError, "x: row 2, column 1 is inf"),
    ((np.array([[1.0, 2.0], [3.0, math.nan]]), 2), {}, ValueError, "row 2, column 2 is nan"),
    ((np.zeros((4, 13)), 1), {}, ValueError, "x: 13 variables; at most 12"),
    ((np.zeros((4, 2, 2)), 1), {}, ValueError, "dimensions"),
    (([["a", "b"], ["c", "d"]], 1), {}, TypeError, "numbers"),
    ((MASKED, 2), {}, ValueError, "x: 1 masked entry, the first at row 3, column 2"),
    ((MASKED[:, 1], 2), {}, ValueError, "x: 1 masked entry, the first at position 3"),
    ((BI + 0j, 2), {}, TypeError, "x must hold real numbers, got complex128"),
    (([1.0, 2.0 + 1e-9j, 3.0], 2), {}, TypeError, "real numbers"),
    ((UNI, 0), {}, ValueError, "level count must be at least 1"),
    ((UNI, 2.5), {}, TypeError, "n_level"),
    ((np.zeros((4, 12)), 7), {}, ValueError, "more than 2^31 - 1"),
    ((UNI, [2, 0]), {}, ValueError, "at least 1"),
    ((UNI, 2), {"driver": "e_first"}, ValueError, "driver"),
    ((UNI, 2), {"starts": 0}, ValueError, "starts: must be a whole number from 1"),
    ((UNI, 2), {"max_iter": -1}, ValueError, "max_iter: must be a whole number from 0"),
    ((UNI, 2), {"max_iter": 2**31}, ValueError, "max_iter"),
    ((UNI, 2), {"seed": -1}, ValueError, "seed"),
    ((UNI, 2), {"seed": 2**64}, ValueError, "seed"),
    ((UNI, 2), {"tol": math.nan}, ValueError, "tol: must be a finite number"),
    ((UNI, 2), {"tol": -1.0}, ValueError, "tol"),
    ((UNI, 2), {"tol": "small"}, TypeError, "tol"),
    ((UNI, 2), {"mean_sign": [1, 1, 1]}, ValueError, "mean_sign"),
    ((UNI, 2), {"mean_sign": [[0.5, 1.0]]}, TypeError, "mean_sign"),
    ((UNI, 2), {"trace": 3}, TypeError, "trace"),
    ((UNI, 2), {"init": {"pi": [0.5, 0.5]}}, ValueError, "init"),
    ((UNI, 2), {"init": dict(GOOD_INIT, pi=[1.0])}, ValueError, "init['pi']"),
    ((UNI, 2), {"init": dict(GOOD_INIT, mu=[[0.0, 1.0 + 2j]])}, TypeError, "init['mu'] must hold real numbers"),
    ((UNI, 2), {"init": dict(GOOD_INIT, pi=np.ma.masked_array([0.5, 0.5], [True, False]))}, ValueError,
     "init['pi']: 1 masked entry, the first at position 1"),
    ((UNI, 2), {"init": dict(GOOD_INIT, sigma2=[[1.0, 0.0]])}, ValueError,
     "start.sigma2: the variance of variable 1 at level 1 is 0"),
    ((UNI, 2), {"init": dict(GOOD_INIT, mu=[[math.nan, 1.0]])}, ValueError, "start.mu"),
    ((UNI, 2), {"init": dict(GOOD_INIT, pi=[-0.5, 0.5])}, ValueError, "start.pi"),
    ((UNI, [2, 3]), {"init": GOOD_INIT}, ValueError, "start"),
])
def test_fit_rejects_bad_input(args, kw, error, words):
    with pytest.raises(error) as e:
        zaltruvmix.fit(*args, **kw)
    assert words in str(e.value)


def test_a_masked_array_with_nothing_masked_is_its_data():
    r = zaltruvmix.fit(np.ma.masked_array(BI, mask=np.zeros(BI.shape, bool)), 2)
    np.testing.assert_array_equal(bits(r.mu), bits(zaltruvmix.fit(BI, 2).mu))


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


def test_package_and_loaded_library_share_a_version():
    assert zaltruvmix.__version__ == zaltruvmix.library_version()
