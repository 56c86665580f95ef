/* A host built against an installed zaltruvmix: checks the version macros
 * against the library's own report and fits two well separated groups, with
 * the drivers and with the host API. */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <zaltruvmix.h>
#include <zaltruvmix_host.h>

static int fail(const char* what) {
    /* Messages go to stderr, and the returned 1 becomes the exit status because main writes each
       check as return fail(...). */
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(void) {
    if (strcmp(ZALTRUVMIX_VERSION_STRING, "@EXPECTED_VERSION@") != 0) return fail("header version differs from the package's");
    if (strcmp(zaltruvmix_version(), ZALTRUVMIX_VERSION_STRING) != 0) return fail("library version differs from the header's");
    const int32_t four = 4;
    if (fact(&four) != 24) return fail("fact(4) != 24");

    /* n_var = 1, two levels: the model is a two-component normal mixture. */
    const int32_t n_obs = 8, n_level = 2, n_var = 1, pos = 1, n_pattern = 0;
    /* With one variable both combinations are single-level, so n_pattern is 0 and the one entry in
       multiplicity and in alpha stands for no pattern. */
    const int32_t pattern_of[2] = {0, 0}, multiplicity[1] = {0}, mean_sign[2] = {2, 2};
    /* -7 is neither 0 nor 1, so a converged flag left untouched fails the later check. */
    int32_t config[1] = {0}, converged = -7;
    const int32_t constrain = 0, max_iter = 50;
    const double x[8] = {-5.2, -4.9, -5.1, -4.8, 5.0, 5.3, 4.7, 5.1};
    /* The starting means differ because two identical components would get equal responsibilities
       and stay identical. */
    double pi[2] = {0.5, 0.5}, alpha[1] = {0.0}, mu[2] = {-1.0, 1.0}, sigma2[2] = {1.0, 1.0};
    /* z needs n_obs * n_level^n_var = 8 * 2 = 16 entries. */
    double z[16], loglik = 0.0;
    const double tol = 1e-10;
    em_zalt_ruv_new(&n_obs, &n_level, &n_var, &pos, &n_pattern, config, pattern_of, multiplicity, z, pi, alpha, x,
                    mu, sigma2, &loglik, &tol, &constrain, mean_sign, &max_iter, &converged);
    fflush(stdout);
    if (converged != 1) return fail("the fit did not converge");
    /* The groups average -20.0 / 4 = -5.0 and 20.1 / 4 = 5.025. */
    if (fabs(mu[0] + 5.0) > 0.1 || fabs(mu[1] - 5.025) > 0.1) return fail("means not at the two groups");
    if (fabs(pi[0] + pi[1] - 1.0) > 1e-12) return fail("weights do not sum to 1");

    zaltruvmix_fit_settings settings;
    zaltruvmix_default_settings(&settings);
    double fitted_pi[2], fitted_mu[2], fitted_sigma2[2];
    zaltruvmix_fit_result result = {{fitted_pi, NULL, fitted_mu, fitted_sigma2}, NULL, NULL};
    zaltruvmix_report report;
    if (zaltruvmix_fit(x, n_obs, n_var, &settings, &result, &report) != ZALTRUVMIX_CONVERGED) return fail(report.message);
    /* main sets no starting means for this fit, so the check also requires the lower group to come
       first. */
    if (fabs(fitted_mu[0] + 5.0) > 0.1 || fabs(fitted_mu[1] - 5.025) > 0.1) return fail("host fit: means not at the two groups");
    fprintf(stderr, "consumer: ok (loglik %.6f, host fit %.6f)\n", loglik, result.loglik);
    return 0;
}
