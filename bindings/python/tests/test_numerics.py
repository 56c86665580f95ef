"""The stable numerics, the variance floor, scoring far rows, and the warnings
that name why a fit is not one."""

import warnings

import numpy as np
import pytest

import zaltruvmix
from conftest import EXAMPLE, IRIS

FAITHFUL = np.loadtxt(EXAMPLE, delimiter=",", skiprows=1)
WITH_OUTLIER = np.vstack([FAITHFUL, [40.0, 900.0]])
IRIS_X = np.loadtxt(IRIS, delimiter=",", skiprows=1)


def test_an_outlying_row_is_named_in_the_exact_mode_and_fitted_in_the_stable_one():
    with pytest.warns(zaltruvmix.DegenerateFitWarning) as caught:
        exact = zaltruvmix.fit(WITH_OUTLIER, 2)
    message = str(caught[0].message)
    assert "row 273 (40, 900) has density 0 at every configuration" in message
    assert "numerics stable" in message and exact.status == "degenerate" and exact.numerics == "exact"

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stable = zaltruvmix.fit(WITH_OUTLIER, 2, numerics="stable")
    assert stable.converged and stable.numerics == "stable" and stable.variance_floor == 1e-6
    assert np.isfinite(stable.loglik) and np.all(stable.sigma2 > 0) and "numerics='stable'" in repr(stable)
    np.testing.assert_allclose(stable.z.sum(axis=1), 1.0, rtol=1e-12)


@pytest.mark.parametrize("numerics", ["exact", "stable"])
def test_a_far_row_scores_finite_and_its_responsibilities_sum_to_one(numerics):
    m = zaltruvmix.Mixture(numerics=numerics).fit(FAITHFUL)
    far = [[20.0, 300.0]]
    log_density = m.score_samples(far)
    assert np.isfinite(log_density[0]) and -1500 < log_density[0] < -1300  # scikit-learn: -1413.5
    z = m.predict_proba(far)
    assert abs(z.sum() - 1.0) < 1e-12
    assert m.predict(far)[0] == np.argmax(z)
    # The training rows still score as the fit summed them, bit for bit.
    assert np.add.accumulate(m.score_samples(FAITHFUL))[-1] == m.log_likelihood_


def test_iris_at_three_levels_collapses_exactly_and_converges_stably():
    with pytest.warns(zaltruvmix.DegenerateFitWarning, match="collapsed onto 4 observations .*variance floor"):
        zaltruvmix.fit(IRIS_X, 3)
    r = zaltruvmix.fit(IRIS_X, 3, numerics="stable")
    assert r.converged and np.all(r.sigma2 > 0) and np.isfinite(r.bic)


def test_the_grid_search_scores_every_level_count():
    model_selection = pytest.importorskip("sklearn.model_selection")
    grid = {"levels": [1, 2, 3, 4]}
    folds = model_selection.KFold(5, shuffle=True, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exact = model_selection.GridSearchCV(zaltruvmix.Mixture(starts=5, seed=1), grid, cv=folds).fit(IRIS_X)
        stable = model_selection.GridSearchCV(zaltruvmix.Mixture(starts=5, seed=1, numerics="stable"), grid,
                                              cv=folds).fit(IRIS_X)
    assert np.isnan(exact.cv_results_["mean_test_score"][3])
    assert np.all(np.isfinite(stable.cv_results_["mean_test_score"]))
    best = stable.best_estimator_
    assert np.isfinite(best.bic(IRIS_X)) and best.predict(IRIS_X).shape == (len(IRIS_X),)


@pytest.mark.parametrize("kwargs", [{}, {"numerics": "stable"}, {"numerics": "stable", "accelerate": True}])
def test_a_capped_fit_warns(kwargs):
    with pytest.warns(zaltruvmix.IterationCapWarning, match="reached the iteration cap \\(3 iterations\\)"):
        r = zaltruvmix.fit(FAITHFUL, 2, max_iter=3, tol=0.0, **kwargs)
    assert r.status == "iteration cap" and r.accelerated == bool(kwargs.get("accelerate"))
    with pytest.warns(zaltruvmix.IterationCapWarning):
        zaltruvmix.fit(FAITHFUL, [1, 2], max_iter=3, tol=0.0, **kwargs)


def test_accelerated_em_reaches_the_plain_fixed_point_in_fewer_iterations():
    plain = zaltruvmix.fit(IRIS_X, 2, numerics="stable", tol=1e-10)
    fast = zaltruvmix.fit(IRIS_X, 2, numerics="stable", tol=1e-10, accelerate=True)
    assert fast.converged and fast.accelerated and fast.iterations * 2 < plain.iterations
    assert abs(fast.loglik - plain.loglik) <= 1e-8 * abs(plain.loglik)
    # The history records one entry per accepted step, its log-likelihood never falling.
    assert len(fast.history) == fast.iterations and np.all(np.diff(fast.history["loglik"]) >= 0)


@pytest.mark.parametrize("kwargs,error,words", [
    ({"numerics": "fast"}, ValueError, "numerics must be one of"),
    ({"variance_floor": 1e-3}, ValueError, "variance_floor: must be 0 in the exact mode"),
    ({"accelerate": True}, ValueError, "accelerate: runs in the stable mode only"),
    ({"numerics": "stable", "variance_floor": float("nan")}, ValueError, "variance_floor"),
    ({"numerics": "stable", "accelerate": 1}, TypeError, "accelerate must be True or False"),
    ({"numerics": "stable", "trace": print}, ValueError, "the stable mode writes none"),
])
def test_settings_that_do_not_go_together_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        zaltruvmix.fit(FAITHFUL, 2, **kwargs)
