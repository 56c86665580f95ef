import math
import warnings

import numpy as np
import pytest

import zaltruvmix
from zaltruvmix import lowlevel as ll

from conftest import EXAMPLE, IRIS, bits, mixture_data

FAITHFUL = np.loadtxt(EXAMPLE, delimiter=",", skiprows=1)
TRI = mixture_data(3, 60, [[0.0, 2.5, 5.0], [0.0, 3.0, 6.0], [1.0, 4.0, 7.0]], scale=0.7)
PARAMETERS = ("pi", "alpha", "mu", "sigma2", "z", "loglik", "bic")

# estimator parameters, the same fit through the functional API
CASES = [
    ("default", {}, dict(n_level=2)),
    ("m_first", {"driver": "m-first", "levels": 3}, dict(n_level=3, driver="m-first")),
    ("starts", {"starts": 3, "seed": 2**64 - 1, "max_iter": 30}, dict(n_level=2, starts=3, seed=2**64 - 1, max_iter=30)),
    ("constrained", {"mean_sign": [[2, 1], [2, 1]], "tol": 1e-9}, dict(n_level=2, mean_sign=[[2, 1], [2, 1]], tol=1e-9)),
]


@pytest.mark.parametrize("name,params,functional", CASES, ids=[c[0] for c in CASES])
def test_estimator_gives_the_functional_fit(name, params, functional):
    m = zaltruvmix.Mixture(**params).fit(FAITHFUL)
    want = zaltruvmix.fit(FAITHFUL, functional.pop("n_level"), **functional)
    for key in PARAMETERS:
        np.testing.assert_array_equal(bits(getattr(m.result_, key)), bits(getattr(want, key)), err_msg=key)
    assert bits(m.means_).tolist() == bits(want.mu).tolist() and m.n_iter_ == want.iterations
    assert m.lower_bound_ == m.log_likelihood_ == want.loglik and m.converged_ == want.converged
    assert m.n_features_in_ == 2 and m.n_levels_ == want.n_level


def test_level_list_selects_by_bic_and_keeps_the_table():
    m = zaltruvmix.Mixture(levels=[1, 2, 3]).fit(FAITHFUL)
    table = m.bic_table_
    assert [row[0] for row in table] == [1, 2, 3]
    assert m.n_levels_ == min(table, key=lambda row: row[3])[0] == 2
    alone = zaltruvmix.fit(FAITHFUL, 2)
    assert bits(m.result_.z).tolist() == bits(alone.z).tolist()


def _lowlevel_rows(r, x):
    """Responsibilities and log densities of the rows of x from the twelve functions."""
    n, n_var = x.shape
    flat, mu, s2 = x.reshape(-1).copy(), r.mu.reshape(-1).copy(), r.sigma2.reshape(-1).copy()
    alpha = r.alpha.copy() if r.n_pattern else np.zeros(1)
    z = np.zeros(n * r.n_config)
    log_density = np.zeros(n)
    for obs in range(1, n + 1):
        config = np.zeros(n_var, np.int32)
        ll.nest_ez_k(n, r.n_level, n_var, obs, 1, r.n_pattern, config, r.pattern_of, z, r.pi, alpha, flat, mu, s2)
        part1 = ll.fruvpart1_k(n, r.n_level, n_var, obs, r.pi, flat, mu, s2)
        part2 = ll.nest_of_fruvpart2_k(n, r.n_level, n_var, obs, 1, r.n_pattern, config, r.pattern_of, alpha, flat,
                                       mu, s2)
        log_density[obs - 1] = math.log(part1 + part2)
    z = z.reshape(n, r.n_config)
    # Weighted as the drivers weight them: alpha at pattern codes, then pi at diagonal codes.
    for c in range(r.n_config):
        p = r.pattern_of[c]
        if 1 <= p <= r.n_pattern:
            z[:, c] = r.alpha[p - 1] * z[:, c]
    for level, c in enumerate(r.diagonal_code):
        z[:, c] = r.pi[level] * z[:, c]
    return z, log_density


@pytest.mark.parametrize("data,levels", [(FAITHFUL, 2), (TRI, 2), (TRI, 3)], ids=["faithful", "tri_2", "tri_3"])
def test_new_rows_agree_with_the_library_responsibilities(data, levels):
    train, held_out = data[: len(data) * 3 // 4], data[len(data) * 3 // 4:]
    m = zaltruvmix.Mixture(levels=levels).fit(train)
    z, log_density = _lowlevel_rows(m.result_, held_out)
    np.testing.assert_array_equal(bits(m.predict_proba(held_out)), bits(z))
    np.testing.assert_array_equal(bits(m.score_samples(held_out)), bits(log_density))
    np.testing.assert_array_equal(m.predict(held_out), np.argmax(z, axis=1))
    levels_of = m.predict_levels(held_out)
    assert levels_of.shape == (len(held_out), data.shape[1])
    assert [m.result_.levels(c) for c in m.predict(held_out)] == [tuple(row) for row in levels_of]


def test_scores_of_the_training_data_are_the_fit_s():
    m = zaltruvmix.Mixture(levels=3).fit(TRI)
    n, k = len(TRI), m.result_.n_parameters
    assert np.add.accumulate(m.score_samples(TRI))[-1] == m.log_likelihood_
    assert m.bic(TRI) == m.result_.bic
    assert m.aic(TRI) == -2.0 * m.log_likelihood_ + 2.0 * k
    assert m.score(TRI) == m.log_likelihood_ / n


def test_sample_draws_from_the_fitted_mixture():
    m = zaltruvmix.Mixture().fit(FAITHFUL)
    x, codes = m.sample(20000, random_state=7)
    again, _ = m.sample(20000, random_state=7)
    assert x.shape == (20000, 2) and np.array_equal(x, again)
    freq = np.bincount(codes, minlength=m.result_.n_config) / len(codes)
    np.testing.assert_allclose(freq, m.weights_, atol=0.015)
    mixture_mean = m.weights_ @ np.array([[m.means_[j, lv] for j, lv in enumerate(m.result_.levels(c))]
                                          for c in range(m.result_.n_config)])
    np.testing.assert_allclose(x.mean(axis=0), mixture_mean, rtol=0.01)


def test_parameters_follow_sklearn_conventions():
    base = pytest.importorskip("sklearn.base")
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    m = zaltruvmix.Mixture(levels=3, seed=4, max_iter=50)
    assert m.get_params()["levels"] == 3 and repr(m) == "Mixture(levels=3, seed=4, max_iter=50)"
    copy = base.clone(m)
    assert copy is not m and copy.get_params() == m.get_params()
    assert m.set_params(levels=2) is m and m.levels == 2
    pipe = pipeline.make_pipeline(preprocessing.StandardScaler(), zaltruvmix.Mixture()).fit(FAITHFUL)
    scaled = preprocessing.StandardScaler().fit_transform(FAITHFUL)
    np.testing.assert_array_equal(pipe.predict(FAITHFUL), zaltruvmix.Mixture().fit(scaled).predict(scaled))


class Frame:
    """What the package reads of a pandas frame: its columns and its values."""

    def __init__(self, values, columns):
        self.values, self.columns = np.asarray(values, dtype=np.float64), list(columns)

    def __array__(self, dtype=None):
        return self.values.astype(dtype or np.float64)


NAMED = Frame(FAITHFUL, ["eruptions", "waiting"])


def test_feature_names_flow_into_the_result():
    m = zaltruvmix.Mixture().fit(zaltruvmix.fit(FAITHFUL, 2, feature_names=["eruptions", "waiting"]).x)
    assert not hasattr(m, "feature_names_in_")
    r = zaltruvmix.fit(FAITHFUL, 2, feature_names=["eruptions", "waiting"])
    assert r.names() == ["eruptions", "waiting"]
    m = zaltruvmix.Mixture().fit(NAMED)
    assert m.feature_names_in_.tolist() == ["eruptions", "waiting"]
    assert not hasattr(m.fit(FAITHFUL), "feature_names_in_")


@pytest.mark.parametrize("columns,words", [
    (["waiting", "eruptions"], "another order"),
    (["eruptions", "duration"], "missing: waiting; not in the fit: duration"),
], ids=["swapped", "renamed"])
@pytest.mark.parametrize("method", ["predict", "predict_proba", "score_samples"])
def test_new_data_with_other_column_names_is_refused(columns, words, method):
    m = zaltruvmix.Mixture().fit(NAMED)
    with pytest.raises(ValueError, match=words):
        getattr(m, method)(Frame(FAITHFUL[:, ::-1], columns))


def test_names_on_one_side_only_warn_and_go_by_position():
    named, plain = zaltruvmix.Mixture().fit(NAMED), zaltruvmix.Mixture().fit(FAITHFUL)
    with pytest.warns(UserWarning, match="no column names, but the model was fitted to columns named eruptions"):
        got = named.score_samples(FAITHFUL)
    np.testing.assert_array_equal(bits(got), bits(named.score_samples(NAMED)))
    with pytest.warns(UserWarning, match="fitted to columns without names"):
        plain.predict(NAMED)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain.predict(FAITHFUL)


@pytest.mark.parametrize("call,error,words", [
    (lambda: zaltruvmix.Mixture().predict(FAITHFUL), AttributeError, "not fitted"),
    (lambda: zaltruvmix.Mixture().fit(FAITHFUL).predict(FAITHFUL[:, :1]), ValueError, "1 columns"),
    (lambda: zaltruvmix.Mixture().fit(FAITHFUL).score_samples([[1.0, math.nan]]), ValueError, "row 1, column 2"),
    (lambda: zaltruvmix.Mixture().set_params(n_components=2), ValueError, "invalid parameter"),
    (lambda: zaltruvmix.Mixture(threads=-1).fit(FAITHFUL), ValueError, "threads"),
    (lambda: zaltruvmix.Mixture(levels=0).fit(FAITHFUL), ValueError, "at least 1"),
    (lambda: zaltruvmix.Mixture(starts=0).fit(FAITHFUL), ValueError, "starts"),
    (lambda: zaltruvmix.Mixture(levels=[3]).fit(np.loadtxt(IRIS, delimiter=",", skiprows=1)), ValueError,
     "every level count degenerated"),
])
def test_estimator_rejects_bad_use(call, error, words):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zaltruvmix.DegenerateFitWarning)
        with pytest.raises(error) as e:
            call()
    assert words in str(e.value)


def test_univariate_fit_matches_scikit_learn():
    mixture = pytest.importorskip("sklearn.mixture")
    x = mixture_data(5, 400, [[-2.0, 1.0, 5.0]]).reshape(-1)
    start = zaltruvmix.fit(x, 3, max_iter=0)
    ours = zaltruvmix.fit(x, 3, max_iter=25, tol=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # ConvergenceWarning: a fixed number of iterations is asked for
        peer = mixture.GaussianMixture(3, covariance_type="diag", reg_covar=0.0, tol=0.0, max_iter=25,
                                       weights_init=start.pi, means_init=start.mu.T,
                                       precisions_init=1.0 / start.sigma2.T).fit(x[:, None])
    np.testing.assert_allclose(ours.pi, peer.weights_, rtol=1e-8)
    np.testing.assert_allclose(ours.mu.reshape(-1), peer.means_.reshape(-1), rtol=1e-8)
    np.testing.assert_allclose(ours.sigma2.reshape(-1), peer.covariances_.reshape(-1), rtol=1e-8)
    np.testing.assert_allclose(ours.loglik, peer.score(x[:, None]) * len(x), rtol=1e-8)
