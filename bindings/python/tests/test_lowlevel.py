import math

import numpy as np
import pytest

from zaltruvmix import lowlevel as ll

N_OBS, L, V = 3, 2, 2          # 4 configurations, one pattern of multiplicity 2
N_CONFIG = L**V


def i32(*v):
    return np.array(v, dtype=np.int32)


def f64(*v):
    return np.array(v, dtype=np.float64)


def tables():
    mult, table = np.zeros(1, np.int32), np.zeros(L, np.int32)
    pattern_of, diag = np.zeros(N_CONFIG, np.int32), np.zeros(N_CONFIG, np.int32)
    n_pattern = ll.linking_matrix(0, L, V, 1, 0, mult, np.zeros(V, np.int32), table, pattern_of, diag)
    return n_pattern, mult, table, pattern_of, diag


def valid_args(name):
    """A valid call of each function on the small model above."""
    x = f64(0.1, -0.4, 1.2, 0.9, 2.0, 1.7)
    mu, sigma2 = f64(0.0, 1.5, -0.5, 1.0), f64(1.0, 0.8, 1.2, 0.6)
    pi, alpha = f64(0.3, 0.3), f64(0.2)
    n_pattern, mult, table, pattern_of, _ = tables()
    z = np.full(N_OBS * N_CONFIG, 0.25)
    common = dict(n_obs=N_OBS, n_level=L, n_var=V)
    walk = dict(common, obs=2, pos=1, config=np.zeros(V, np.int32), x=x, mu=mu, sigma2=sigma2)
    driver = dict(common, pos=1, n_pattern=n_pattern, config=np.zeros(V, np.int32), pattern_of=pattern_of,
                  multiplicity=mult, z=z, pi=pi, alpha=alpha, x=x, mu=mu, sigma2=sigma2, tol=1e-8, constrain=0,
                  mean_sign=np.full(V * L, 2, np.int32), max_iter=3)
    return {
        "index_of": dict(n_level=L, upto=2, config=i32(1, 0)),
        "fact": dict(n=5),
        "linking_matrix": dict(common, pos=1, n_pattern=0, multiplicity=np.zeros(1, np.int32),
                               config=np.zeros(V, np.int32), pattern_table=np.zeros(L, np.int32),
                               pattern_of=np.zeros(N_CONFIG, np.int32), diag_mark=np.zeros(N_CONFIG, np.int32)),
        "prod_of": dict(common, obs=2, upto=2, config=i32(1, 0), x=x, mu=mu, sigma2=sigma2),
        "fruvpart1_k": dict(common, obs=2, pi=pi, x=x, mu=mu, sigma2=sigma2),
        "nest_of_fruvpart2_k": dict(walk, n_pattern=n_pattern, pattern_of=pattern_of, alpha=alpha),
        "nest_ez_k": dict(walk, n_pattern=n_pattern, pattern_of=pattern_of, z=z, pi=pi, alpha=alpha),
        "nest_of_mu_jj_num_k": dict(walk, var=2, level=1, z=z, pi=pi),
        "nest_of_mu_jj_den_k": dict(walk, var=2, level=1, z=z, pi=pi),
        "nest_of_sigma_jj_num_k": dict(walk, var=2, level=1, z=z, pi=pi),
        "em_zalt_ruv_new": driver,
        "em_zalt_ruv_new_me": dict(driver),
    }[name]


ALL = ["index_of", "fact", "linking_matrix", "prod_of", "fruvpart1_k", "nest_of_fruvpart2_k", "nest_ez_k",
       "nest_of_mu_jj_num_k", "nest_of_mu_jj_den_k", "nest_of_sigma_jj_num_k", "em_zalt_ruv_new",
       "em_zalt_ruv_new_me"]


def call(name, args, capfd=None):
    return getattr(ll, name)(**args)


def test_results_of_valid_calls(capfd):
    r = {name: call(name, valid_args(name)) for name in ALL}
    capfd.readouterr()  # the drivers' traces
    assert r["index_of"] == 2 and r["fact"] == 120 and r["linking_matrix"] == 1
    # Variable 1 at level 1, variable 2 at level 0, observation 2 = (1.2, 0.9).
    d1, d2 = 1.2 - 1.5, 0.9 - (-0.5)
    p1 = math.exp(0 - ((d1 * 0.5) * d1) / 0.8) / math.sqrt(0.8 * 6.2831853)
    assert r["prod_of"] == (p1 * math.exp(0 - ((d2 * 0.5) * d2) / 1.2)) / math.sqrt(1.2 * 6.2831853)
    assert r["nest_of_mu_jj_den_k"] == 0.5   # codes 1 and 3 put variable 2 at level 1
    assert r["nest_of_mu_jj_num_k"] == 0.25 * 0.9 + 0.25 * 0.9
    loglik, converged = r["em_zalt_ruv_new"]
    assert math.isfinite(loglik) and converged in (0, 1)


def test_linking_tables():
    n_pattern, mult, table, pattern_of, diag = tables()
    assert (n_pattern, mult.tolist(), table.tolist()) == (1, [2], [1, 1])
    assert pattern_of.tolist() == [-1, 1, 1, -2] and diag.tolist() == [-1, 0, 0, -2]
    assert ll.pattern_room(3, 3) == 7 and ll.pattern_room(1, 4) == 1 and ll.pattern_room(3, 1) == 1


def test_driver_writes_in_place(capfd):
    args = valid_args("em_zalt_ruv_new")
    start = args["mu"].copy()
    loglik, _ = ll.em_zalt_ruv_new(**args)
    out, _ = capfd.readouterr()
    assert not np.array_equal(args["mu"], start) and out.count("sumpialpha") == 3


RO = np.zeros(N_CONFIG, np.int32)
RO.flags.writeable = False
STRIDED = np.zeros(2 * V, np.int32)[::2]

# function, argument, bad value, exception, words of the message
BAD = [
    ("fact", "n", 13, ValueError, "n must be in 0..12"),
    ("fact", "n", 2.0, TypeError, "n must be an integer"),
    ("fact", "n", True, TypeError, "n must be an integer"),
    ("index_of", "upto", 0, ValueError, "upto"),
    ("index_of", "config", i32(1, 0, 1), ValueError, "config must hold upto = 2"),
    ("index_of", "config", [1, 0], TypeError, "config must be a numpy array"),
    ("index_of", "config", np.array([1, 0], dtype=np.int64), TypeError, "config must have dtype int32"),
    ("index_of", "n_level", 2**31, ValueError, "n_level"),
    ("linking_matrix", "n_var", 13, ValueError, "n_var must be in 1..12"),
    ("linking_matrix", "n_var", 0, ValueError, "n_var"),
    ("linking_matrix", "n_level", 0, ValueError, "n_level"),
    ("linking_matrix", "pos", 0, ValueError, "pos"),
    ("linking_matrix", "pos", V + 2, ValueError, "pos"),
    ("linking_matrix", "n_pattern", 2, ValueError, "n_pattern"),
    ("linking_matrix", "n_pattern", 1, ValueError, "pattern_table row 0"),
    ("linking_matrix", "multiplicity", np.zeros(2, np.int32), ValueError, "multiplicity must hold"),
    ("linking_matrix", "pattern_of", RO, ValueError, "pattern_of must be writable"),
    ("linking_matrix", "diag_mark", np.zeros(N_CONFIG + 1, np.int32), ValueError, "diag_mark must hold"),
    ("linking_matrix", "config", STRIDED, ValueError, "config must be C-contiguous"),
    ("prod_of", "obs", 0, ValueError, "obs must be in 1..3"),
    ("prod_of", "obs", N_OBS + 1, ValueError, "obs must be in 1..3"),
    ("prod_of", "upto", V + 1, ValueError, "upto"),
    ("prod_of", "config", i32(2, 0), ValueError, "config[0] = 2 is not a level"),
    ("prod_of", "x", np.zeros(N_OBS * V - 1), ValueError, "x must hold n_obs*n_var = 6"),
    ("prod_of", "x", np.zeros(N_OBS * V, np.float32), TypeError, "x must have dtype float64"),
    ("prod_of", "x", np.ma.masked_array(np.zeros(N_OBS * V), [0, 0, 1, 0, 0, 0]), ValueError,
     "x: 1 masked entry, the first at position 3"),
    ("prod_of", "x", np.zeros(N_OBS * V, np.complex128), TypeError, "x must have dtype float64"),
    ("prod_of", "mu", np.zeros(3), ValueError, "mu must hold"),
    ("fruvpart1_k", "pi", np.zeros(3), ValueError, "pi must hold n_level = 2"),
    ("fruvpart1_k", "sigma2", np.zeros((2, 2), order="F"), ValueError, "sigma2 must be C-contiguous"),
    ("fruvpart1_k", "n_obs", 0, ValueError, "n_obs"),
    ("nest_of_fruvpart2_k", "alpha", np.zeros(2), ValueError, "alpha must hold"),
    ("nest_of_fruvpart2_k", "pattern_of", np.zeros(3, np.int32), ValueError, "pattern_of must hold"),
    ("nest_of_fruvpart2_k", "n_level", 50000, ValueError, "exceeds"),
    ("nest_ez_k", "z", np.zeros(N_OBS * N_CONFIG - 1), ValueError, "z must hold"),
    ("nest_ez_k", "pos", V + 2, ValueError, "pos"),
    ("nest_ez_k", "n_pattern", -1, ValueError, "n_pattern"),
    ("nest_of_mu_jj_num_k", "var", 0, ValueError, "var must be in 1..2"),
    ("nest_of_mu_jj_den_k", "level", L, ValueError, "level must be in 0..1"),
    ("nest_of_sigma_jj_num_k", "z", np.zeros(N_OBS * N_CONFIG, np.int32), TypeError, "z must have dtype float64"),
    ("em_zalt_ruv_new", "pos", 2, ValueError, "pos must be in 1..1"),
    ("em_zalt_ruv_new", "n_obs", -1, ValueError, "n_obs"),
    ("em_zalt_ruv_new", "x", np.zeros(N_OBS * V + 2), ValueError, "x must hold"),
    ("em_zalt_ruv_new", "mean_sign", np.zeros(V * L - 1, np.int32), ValueError, "mean_sign must hold"),
    ("em_zalt_ruv_new", "tol", "1e-8", TypeError, "tol must be a real number"),
    ("em_zalt_ruv_new", "max_iter", 1.5, TypeError, "max_iter"),
    ("em_zalt_ruv_new_me", "z", np.zeros(N_OBS * N_CONFIG)[::-1], ValueError, "z must be C-contiguous"),
    ("em_zalt_ruv_new_me", "multiplicity", np.zeros(3, np.int32), ValueError, "multiplicity must hold"),
    ("em_zalt_ruv_new_me", "mu", np.zeros(V * L, ">f8"), TypeError, "mu must have dtype float64"),
]


@pytest.mark.parametrize("name,arg,value,error,words", BAD, ids=[f"{b[0]}-{b[1]}-{i}" for i, b in enumerate(BAD)])
def test_bad_input_is_stopped(name, arg, value, error, words, capfd):
    args = valid_args(name)
    if name == "linking_matrix" and arg == "n_pattern" and value == 1:
        args["pattern_table"][:] = 0      # one claimed pattern, but its row is no composition
    args[arg] = value
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    with pytest.raises(error) as e:
        call(name, args)
    assert words in str(e.value)
    for k, v in before.items():  # stopped before the call: nothing written
        np.testing.assert_array_equal(args[k], v)
    assert capfd.readouterr().out == ""


def test_duplicate_pattern_rows_are_stopped():
    args = valid_args("linking_matrix")
    args.update(n_level=3, n_var=3, pattern_of=np.zeros(27, np.int32), diag_mark=np.zeros(27, np.int32),
                multiplicity=np.zeros(7, np.int32), pattern_table=np.zeros(21, np.int32), config=np.zeros(3, np.int32),
                n_pattern=2)
    args["pattern_table"][:6] = [2, 1, 0, 2, 1, 0]
    with pytest.raises(ValueError, match="distinct"):
        ll.linking_matrix(**args)
