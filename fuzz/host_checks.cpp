// Contract target for the host API's input checks: one call of a host
// function with sizes, data and settings decoded from the input, valid or not.
// The call must either refuse with INVALID_INPUT, a terminated message that
// starts with the argument it names, and every output exactly as it was, or
// succeed with every output written and what the header promises of it. Sizes
// stay tiny so that a valid fit runs in well under a millisecond.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "input.hpp"
#include "zaltruvmix_host.h"

namespace {

using fuzz::Input;
using Kind = Input::Kind;

// The precision bounds how much of the message is printed, so even one that fills its buffer is
// not read past the end.
[[noreturn]] void fail(const char* what, const zaltruvmix_report& r) {
    std::fprintf(stderr, "contract broken: %s (message \"%.*s\")\n", what, ZALTRUVMIX_MESSAGE_SIZE, r.message);
    std::abort();
}

void expect(bool holds, const char* what, const zaltruvmix_report& r) {
    if (!holds) fail(what, r);
}

// An output array filled with a value the library never computes (a
// signalling NaN, an int no size reaches), so that untouched and written can
// be told apart bit for bit.
template <class T>
T sentinel() {
    if constexpr (std::is_same_v<T, double>) {
        // The bits are copied in because they must arrive unchanged. Arithmetic that yields a NaN
        // yields a quiet one, so a NaN computed by the library still counts as written.
        const uint64_t bits = 0x7ff4deadbeef0badULL;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    } else {
        return static_cast<T>(0x5a5a5a5a);
    }
}

template <class T>
bool is_sentinel(const T& v) {
    const T s = sentinel<T>();
    // Compared as bytes: a NaN is unequal to itself, so == could not recognise the double
    // sentinel.
    return std::memcmp(&v, &s, sizeof v) == 0;
}

template <class T>
struct Output {
    std::vector<T> values;
    // A negative length gives an empty array, so callers can pass sizes that come from refused
    // counts.
    explicit Output(int64_t n) : values(static_cast<size_t>(std::max<int64_t>(n, 0)), sentinel<T>()) {}
    // An empty output is handed over as a null pointer. A length of 0 is therefore also the way to
    // leave an optional output out of a call.
    T* data() { return values.empty() ? nullptr : values.data(); }
    // On an empty array both this and written() hold, so an output that was left out passes the
    // checks after a refusal as well as those after a success.
    bool untouched() const { return std::all_of(values.begin(), values.end(), is_sentinel<T>); }
    bool written() const { return std::none_of(values.begin(), values.end(), is_sentinel<T>); }
};

// The report before the call holds no terminator at all, so a message the
// library forgot to terminate runs past its buffer.
zaltruvmix_report unterminated_report() {
    zaltruvmix_report r;
    // The fill also makes row and column non-zero, so the zeros that a success must show there
    // have to come from the library.
    std::memset(&r, 'X', sizeof r);
    return r;
}

bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// Every call: the message and the argument end inside their buffers.
void check_report(const zaltruvmix_report& r) {
    if (!terminated(r.message, sizeof r.message)) {
        std::fprintf(stderr, "contract broken: message without a terminator\n");
        std::abort();
    }
    expect(terminated(r.argument, sizeof r.argument), "argument without a terminator", r);
}

// A refusal names one of the call's arguments and starts its message with it.
void check_refusal(const zaltruvmix_report& r, std::initializer_list<const char*> arguments) {
    const std::string argument = r.argument;
    expect(!argument.empty(), "INVALID_INPUT without an argument", r);
    // Only the part before the first dot or bracket is looked up, so "start.pi" counts as "start".
    // The message, however, must begin with the full name, as in "start.pi: ".
    const std::string root = argument.substr(0, argument.find_first_of(".["));
    expect(std::any_of(arguments.begin(), arguments.end(), [&](const char* a) { return root == a; }),
           "INVALID_INPUT names no argument of the call", r);
    expect(std::strncmp(r.message, (argument + ": ").c_str(), argument.size() + 2) == 0,
           "message does not start with its argument", r);
    // The 2 stands for the colon and the space, so at least one character must follow them.
    expect(std::strlen(r.message) > argument.size() + 2, "message says nothing after its argument", r);
}

void check_success_report(const zaltruvmix_report& r) {
    expect(r.argument[0] == '\0' && r.row == 0 && r.column == 0, "a success names an argument", r);
}

// Sizes mostly tiny and valid, sometimes just out of range or extreme. A
// count claimed beyond the arrays is only ever one the checks must refuse.
int64_t decode_n_obs(Input& in, int64_t max_valid) {
    const uint8_t b = in.byte();
    // With max_valid 6 this gives 0 to 6. The counts 0 and 1 are included on purpose: the fits
    // must refuse them, while an evaluation accepts a single row.
    if (b < 224) return b % (max_valid + 1);
    const int64_t odd[] = {-1, std::numeric_limits<int64_t>::min(), int64_t{1} << 31, std::numeric_limits<int64_t>::max()};
    return odd[b % 4];
}

int32_t decode_n_var(Input& in) {
    const uint8_t b = in.byte();
    // Mostly 1 to 3 variables. The table for the remaining bytes mixes refused counts with two
    // that are valid, 12 as the largest allowed and 4.
    if (b < 232) return 1 + b % 3;
    const int32_t odd[] = {0, -1, 13, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 12, 4, 0};
    return odd[b % 8];
}

// Valid level counts keep a model at most 81 configurations (12 variables
// take 1 level: 2^12 configurations cost a selection a few hundred
// milliseconds); the large ones overflow 2^31 - 1 configurations with 2
// variables or more.
int32_t decode_level(Input& in, int32_t n_var) {
    const uint8_t b = in.byte();
    // The largest model from this branch has 4 variables of 3 levels, 3^4 = 81 configurations.
    if (b < 200) return n_var > 4 ? 1 : 1 + b % 3;
    // With one variable even the largest level count would be a valid model, and the arrays here
    // would be sized for it; so huge counts need two variables or more. 46341 is the smallest
    // whose square passes 2^31 - 1: 46341 * 46341 = 2147488281.
    if (n_var >= 2 && b >= 240) {
        const int32_t huge[] = {46341, 65536, std::numeric_limits<int32_t>::max(), 1 << 30};
        return huge[b % 4];
    }
    const int32_t odd[] = {0, -1, std::numeric_limits<int32_t>::min(), 0};
    return odd[b % 4];
}

// Sizes as zaltruvmix_model_size promises them, for the level counts decoded
// above: valid when 1 <= n_var <= 12, n_level >= 1 and n_level^n_var < 2^31.
struct Size {
    bool valid = false;
    int32_t n_config = 0, n_pattern = 0;
};

// This is the reference that the library's answers are measured against, computed from the
// definition and not through the library. An invalid size comes back with both counts 0, so arrays
// sized from it are empty.
Size expected_size(int32_t n_level, int32_t n_var) {
    if (n_var < 1 || n_var > 12 || n_level < 1) return {};
    int64_t n_config = 1;
    for (int32_t j = 0; j < n_var; ++j)
        if ((n_config *= n_level) > std::numeric_limits<int32_t>::max()) return {};
    unsigned __int128 compositions = 1;  // C(n_var + n_level - 1, n_var), exact
    // After step k the value is C(n_level - 1 + k, k), a whole number, so the division leaves no
    // remainder. For 3 levels and 2 variables it goes 1, 3, 6; taking off the 3 compositions with
    // all variables at one level leaves 3 patterns, against 9 configurations. One level leaves 0
    // patterns.
    for (int32_t k = 1; k <= n_var; ++k) compositions = compositions * static_cast<uint64_t>(n_level - 1 + int64_t{k}) / k;
    return {true, static_cast<int32_t>(n_config), static_cast<int32_t>(compositions - n_level)};
}

// An ordinary value of its kind from one byte: inputs made of these reach the
// checks and the arithmetic past them.
double clean(Input& in, Kind kind) {
    // Data run from -16 to 15.875, variances from 1/64 to 4, weights from 1/512 to 0.5. The + 1
    // keeps variances and weights above 0, so a parameter set made of these passes the range
    // checks.
    const uint8_t b = in.byte();
    switch (kind) {
        case Kind::data: return static_cast<int8_t>(b) / 8.0;
        case Kind::variance: return (b + 1) / 64.0;
        case Kind::weight: return (b + 1) / 512.0;
    }
    return 0.0;
}

std::vector<double> decode_data(Input& in, int64_t n_obs, int32_t n_var) {
    // No array is made for a count that must be refused. This avoids a huge allocation and an
    // overflow in n_obs * n_var, and the caller then passes a null x along with the claimed count.
    const int64_t n = n_obs >= 0 && n_obs <= 16 && n_var >= 1 && n_var <= 12 ? n_obs * n_var : 0;
    std::vector<double> x(static_cast<size_t>(n));
    // Mostly clean data, so that the checks past x are reached.
    const bool dirty = in.byte() < 64;
    for (auto& v : x) v = dirty ? in.real(Kind::data) : clean(in, Kind::data);
    return x;
}

// Now and then one array of a parameter set is not given.
void maybe_drop_array(uint8_t selector, zaltruvmix_parameters& p) {
    // The pointers to members let one index choose among the four arrays. Eight of the 256
    // selector values drop one, two values for each array. Only the pointer in the view is
    // cleared; the vector behind it keeps its contents.
    double* zaltruvmix_parameters::*const arrays[] = {&zaltruvmix_parameters::pi, &zaltruvmix_parameters::alpha,
                                                      &zaltruvmix_parameters::mu, &zaltruvmix_parameters::sigma2};
    if (selector >= 248) p.*arrays[selector % 4] = nullptr;
}

// A parameter set to be read, sized for a model (or for a wrong one).
struct ParameterSet {
    std::vector<double> pi, alpha, mu, sigma2;
    zaltruvmix_parameters view{};
};

void decode_parameters(Input& in, int32_t n_level, int32_t n_pattern, int32_t n_var, ParameterSet& p) {
    // One choice for the whole set: a mixture of clean and arbitrary values would seldom get past
    // the checks, as a single bad entry is enough for a refusal.
    const bool dirty = in.byte() < 96;
    auto fill = [&](std::vector<double>& v, int64_t n, Kind kind) {
        v.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
        for (auto& e : v) e = dirty ? in.real(kind) : clean(in, kind);
    };
    fill(p.pi, n_level, Kind::weight);
    fill(p.alpha, n_pattern, Kind::weight);
    fill(p.mu, static_cast<int64_t>(n_var) * n_level, Kind::data);
    fill(p.sigma2, static_cast<int64_t>(n_var) * n_level, Kind::variance);
    // A model of one level has no pattern, hence no alpha, and passes null for it. The views are
    // set after the last resize, which could have moved the storage.
    p.view = {p.pi.data(), p.alpha.empty() ? nullptr : p.alpha.data(), p.mu.data(), p.sigma2.data()};
    maybe_drop_array(in.byte(), p.view);
}

// An output parameter set.
struct ParameterRoom {
    Output<double> pi, alpha, mu, sigma2;
    zaltruvmix_parameters view{};
    ParameterRoom(int32_t n_level, int32_t n_pattern, int64_t n_param)
        : pi(n_level), alpha(n_pattern), mu(n_param), sigma2(n_param) {
        view = {pi.data(), alpha.data(), mu.data(), sigma2.data()};
    }
    bool untouched() const { return pi.untouched() && alpha.untouched() && mu.untouched() && sigma2.untouched(); }
    bool written() const { return pi.written() && alpha.written() && mu.written() && sigma2.written(); }
};

// Holds the settings with the storage they point to and what the callbacks record. decode_settings
// stores pointers to the object itself and to its members, so it must stay where it is, neither
// copied nor moved, until the call has returned.
struct Settings {
    zaltruvmix_fit_settings s{};
    std::vector<int32_t> mean_sign;
    ParameterSet start;
    int64_t line_bytes = 0;
    int32_t stop_after = -1;  // progress asks to stop at this call; -1 never
    int32_t progress_calls = 0;
};

void count_line(const char* text, int64_t length, void* context) {
    auto* s = static_cast<Settings*>(context);
    // A line of the trace is never empty and ends in its newline. A callback has no report to
    // print, so a breach aborts directly.
    if (length <= 0 || text[length - 1] != '\n') std::abort();
    s->line_bytes += length;
}

int32_t progress(const zaltruvmix_iteration* record, void* context) {
    auto* s = static_cast<Settings*>(context);
    if (record->iteration < 0 || record->start < 0 || record->start >= s->s.starts) std::abort();
    // The count is compared before it goes up: stop_after 0 stops at the first call and 2 at the
    // third. The count starts at 0, so -1 never matches.
    return s->progress_calls++ == s->stop_after;
}

// Settings for n_var variables; mean_sign and start are sized for n_level.
void decode_settings(Input& in, int32_t n_var, int32_t n_level, Settings& out) {
    zaltruvmix_fit_settings& s = out.s;
    // The defaults go in first because several fields, such as numerics, variance_floor and
    // accelerate, are set below only when their flag is on.
    zaltruvmix_default_settings(&s);
    s.n_level = n_level;
    const uint8_t flags = in.byte();
    const uint8_t driver = in.byte();
    // From here on most byte values give an allowed setting and a few at the top give others. If
    // each setting were wrong often, hardly any call would have all of them right and get as far
    // as a fit.
    s.driver = driver < 240 ? driver % 2 : (driver % 2 ? -1 : 2);
    const double tols[] = {1e-6, 0.0, -0.0, 1e300, 1e-3, -1.0, NAN, -NAN, INFINITY, -INFINITY,
                           std::numeric_limits<double>::denorm_min(), -1e-300};
    const uint8_t t = in.byte();
    // Bytes below 192 stay with the first five tolerances, which are allowed; -0.0 is among them,
    // since it compares equal to 0. The rest reach the whole table, with its negative, infinite
    // and NaN entries.
    s.tol = tols[t < 192 ? t % 5 : t % 12];
    const uint8_t m = in.byte();
    s.max_iter = m < 224 ? m % 4 : (m % 2 ? -1 : std::numeric_limits<int32_t>::min());
    const uint8_t st = in.byte();
    // At most 3 starts, the number of start records a ResultRoom has space for. Raising this limit
    // means raising the clamp there too.
    s.starts = st < 224 ? 1 + st % 3 : (st % 2 ? 0 : -7);
    s.seed = static_cast<uint64_t>(in.u32()) << 32 | in.u32();
    const uint8_t th = in.byte();
    s.threads = th < 240 ? th % 2 : (th % 2 ? 2 : -1);
    const Size size = expected_size(n_level, n_var);
    // For an invalid size the arrays are made for one level. With 65536 levels and 2 variables
    // mean_sign gets 2 entries, not 131072; the library has to refuse the size before it reads
    // them.
    const int32_t room_level = size.valid ? n_level : 1;
    if (flags & 1) {
        out.mean_sign.resize(static_cast<size_t>(std::clamp(n_var, 1, 12)) * room_level);
        for (auto& v : out.mean_sign) {
            const uint8_t b = in.byte();
            // Signs from -1 to 2, or the lowest int. settings_allowed() puts no condition on the
            // values, so an unusual sign is no ground for a finding when a call is accepted.
            v = b < 250 ? b % 4 - 1 : std::numeric_limits<int32_t>::min();
        }
        s.mean_sign = out.mean_sign.data();
    }
    if (flags & 2) {
        decode_parameters(in, room_level, size.valid ? size.n_pattern : 0, std::clamp(n_var, 1, 12), out.start);
        s.start = &out.start.view;
    }
    if (flags & 4) s.sink.line = count_line;
    if (flags & 8) {
        s.sink.progress = progress;
        // Between -1 and 6: never, or at one of the first seven calls.
        out.stop_after = in.byte() % 8 - 1;
    }
    // These three settings depend on one another: a positive floor and acceleration are allowed
    // only with STABLE numerics. Drawing them independently produces the forbidden combinations as
    // well as the allowed ones.
    if (flags & 16) {
        const uint8_t n = in.byte(), f = in.byte(), a = in.byte();
        s.numerics = n < 240 ? n % 2 : (n % 2 ? 2 : -1);
        const double floors[] = {-1.0, 0.0, 1e-6, 0.5, 1e300, NAN, INFINITY, -INFINITY};
        s.variance_floor = floors[f < 192 ? f % 5 : f % 8];
        s.accelerate = a < 240 ? a % 2 : (a % 2 ? 2 : -1);
    }
    // Both callbacks cast this pointer back to Settings, so it must be the address of the object
    // that outlives the call.
    s.sink.context = &out;
}

// A result set up as for zaltruvmix_fit, filled with sentinels throughout.
struct ResultRoom {
    ParameterRoom parameters;
    Output<double> z;
    std::vector<zaltruvmix_start_record> starts;
    zaltruvmix_fit_result result;
    zaltruvmix_fit_result before;

    // An invalid size gets parameters for one level and no z, so nothing large is allocated for a
    // call that must be refused. Responsibilities are optional: without with_z the array is empty
    // and result.z is null.
    ResultRoom(const Size& size, int32_t n_level, int32_t n_var, int64_t n_obs, int32_t n_starts, bool with_z)
        : parameters(size.valid ? n_level : 1, size.n_pattern, size.valid ? int64_t{n_var} * n_level : 1),
          z(with_z && size.valid && n_obs >= 0 && n_obs <= 16 ? n_obs * size.n_config : 0),
          starts(static_cast<size_t>(std::clamp(n_starts, 0, 3))) {
        // The records and the result are filled as raw bytes, padding included, because
        // untouched() compares them with memcmp. A signed count made of 0xa5 bytes is negative, so
        // an iterations field left alone fails the check for 0 or more.
        for (auto& r : starts) std::memset(&r, 0xa5, sizeof r);
        std::memset(&result, 0xa5, sizeof result);
        result.parameters = parameters.view;
        result.z = z.data();
        result.starts = starts.empty() ? nullptr : starts.data();
        // The copy is taken after the pointers are set; taken earlier, the pointers themselves
        // would look like writes by the library.
        before = result;
    }

    // Covers the result struct and the arrays it points to, since a refused call could leave the
    // struct alone and still write through one of its pointers.
    bool untouched() const {
        zaltruvmix_start_record blank;
        std::memset(&blank, 0xa5, sizeof blank);
        return std::memcmp(&result, &before, sizeof result) == 0 && parameters.untouched() && z.untouched() &&
               std::all_of(starts.begin(), starts.end(),
                           [&](const auto& r) { return std::memcmp(&r, &blank, sizeof r) == 0; });
    }
};

// What the header allows of the settings, one level count or several.
bool settings_allowed(const Settings& settings, int32_t n_levels) {
    const zaltruvmix_fit_settings& s = settings.s;
    // Each rule is written so that NaN fails: tol and variance_floor go through isfinite first.
    // With EXACT numerics a floor of -1 or 0 is allowed and 1e-6 is not. An explicit start or
    // mean_sign is sized for a single level count, so neither may come with several.
    return (s.driver == ZALTRUVMIX_E_FIRST || s.driver == ZALTRUVMIX_M_FIRST) && std::isfinite(s.tol) && s.tol >= 0 &&
           s.max_iter >= 0 && s.starts >= 1 && s.threads >= 0 &&
           (s.numerics == ZALTRUVMIX_EXACT || s.numerics == ZALTRUVMIX_STABLE) && std::isfinite(s.variance_floor) &&
           (s.numerics == ZALTRUVMIX_STABLE || s.variance_floor <= 0) && (s.accelerate == 0 || s.accelerate == 1) &&
           (s.numerics == ZALTRUVMIX_STABLE || s.accelerate == 0) &&
           (n_levels == 1 || (s.mean_sign == nullptr && s.start == nullptr));
}

bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// An explicit start the header allows: weights finite and >= 0, means
// finite, variances finite and > 0, every array given.
bool start_allowed(const Settings& settings) {
    if (settings.s.start == nullptr) return true;
    const ParameterSet& p = settings.start;
    auto at_least_0 = [](const std::vector<double>& w) {
        return std::all_of(w.begin(), w.end(), [](double e) { return std::isfinite(e) && e >= 0; });
    };
    // The pointers are tested in the view, where maybe_drop_array() clears them, and the values in
    // the vectors. A missing alpha matters only if the model has patterns.
    return p.view.pi && p.view.mu && p.view.sigma2 && (p.alpha.empty() || p.view.alpha) && at_least_0(p.pi) &&
           at_least_0(p.alpha) && all_finite(p.mu) &&
           std::all_of(p.sigma2.begin(), p.sigma2.end(), [](double e) { return std::isfinite(e) && e > 0; });
}

// A finished fit of a valid model: the header's promises about its result.
void check_fit_result(const ResultRoom& room, int32_t status, const Size& size, int32_t n_level,
                      const Settings& settings, const zaltruvmix_report& report) {
    const zaltruvmix_fit_result& r = room.result;
    expect(status == ZALTRUVMIX_CONVERGED || status == ZALTRUVMIX_ITERATION_CAP || status == ZALTRUVMIX_DEGENERATE ||
               status == ZALTRUVMIX_STOPPED,
           "a fit's status is none of its four", report);
    expect(r.status == status, "result.status differs from the returned status", report);
    // The reverse is not demanded: a fit may converge or reach its cap before the call at which
    // progress would have asked it to stop.
    expect(status != ZALTRUVMIX_STOPPED || settings.stop_after >= 0, "STOPPED without being asked", report);
    expect(r.n_level == n_level && r.n_config == size.n_config && r.n_pattern == size.n_pattern,
           "result's model size", report);
    expect(r.kept_start >= 0 && r.kept_start < settings.s.starts, "kept_start out of range", report);
    expect(r.iterations >= 0 && r.iterations <= settings.s.max_iter, "iterations out of range", report);
    // Holds for stopped and degenerate fits too: whatever the status, the caller gets complete
    // arrays. If z was not asked for, its part of the test holds trivially.
    expect(room.parameters.written() && room.z.written(), "a fit left an output unwritten", report);
    // A stop ends the fit inside the kept start; the later ones never ran.
    const size_t ran = status == ZALTRUVMIX_STOPPED ? static_cast<size_t>(r.kept_start) + 1 : room.starts.size();
    for (size_t k = 0; k < std::min(ran, room.starts.size()); ++k)
        expect(!is_sentinel(room.starts[k].loglik) && room.starts[k].iterations >= 0 &&
                   room.starts[k].iterations <= settings.s.max_iter,
               "a start record unwritten or out of range", report);
    if (status == ZALTRUVMIX_DEGENERATE) {
        // A degenerate fit must explain itself in the message although it is not an error; for
        // other statuses the message's content is left open.
        expect(report.message[0] != '\0', "a degenerate fit says nothing", report);
        expect(r.degenerate_iteration >= -1 && r.degenerate_iteration <= r.iterations, "degenerate_iteration",
               report);
        return;
    }
    // These are the values that mean no degeneracy, so a caller can test the fields without
    // looking at the status.
    expect(r.degenerate_iteration == -1 && r.degenerate_variable == 0 && r.degenerate_level == -1,
           "a fit that did not degenerate names a degeneracy", report);
    // A stopped fit ends at a point of the caller's choosing, so nothing is asked of its
    // log-likelihood, BIC or variances.
    if (status == ZALTRUVMIX_STOPPED) return;
    expect(std::isfinite(r.loglik), "a fit that did not degenerate has a non-finite loglik", report);
    // BIC = -2 loglik + k log(n_obs) is beyond the doubles, +inf, for a
    // log-likelihood below -DBL_MAX / 2, which data far from every level
    // reaches.
    expect(std::isfinite(r.bic) || (r.bic == INFINITY && r.loglik < -DBL_MAX / 2),
           "a fit that did not degenerate has a non-finite BIC its log-likelihood does not explain", report);
    for (double v : room.parameters.sigma2.values)
        expect(std::isfinite(v) && v > 0, "a fit that did not degenerate has a variance not finite and > 0", report);
}

// The check and the fit share their decoding up to the call, so both are tried on the same kinds
// of input. The fit path then reads one more byte, for z.
void call_check_fit_or_fit(Input& in, bool fit) {
    const int32_t n_var = decode_n_var(in);
    const int64_t n_obs = decode_n_obs(in, 6);
    const int32_t n_level = decode_level(in, n_var);
    const std::vector<double> x = decode_data(in, n_obs, n_var);
    Settings settings;
    decode_settings(in, n_var, n_level, settings);
    const bool x_missing = in.byte() >= 250;
    // Null stands for an array left out on purpose as well as for one that decode_data() did not
    // make. An accepted call must have had a real pointer.
    const double* xp = x_missing || x.empty() ? nullptr : x.data();
    const Size size = expected_size(n_level, n_var);
    zaltruvmix_report report = unterminated_report();
    if (!fit) {
        // The check takes a list of level counts, here a list of one, while the fit takes its
        // count from the settings. That is why a refusal may name "levels" in this branch and not
        // in the other.
        const int32_t status = zaltruvmix_check_fit(xp, n_obs, n_var, &n_level, 1, &settings.s, &report);
        check_report(report);
        if (status == ZALTRUVMIX_INVALID_INPUT) return check_refusal(report, {"x", "levels", "settings", "driver", "tol",
                                                                            "max_iter", "starts", "threads", "start",
                                                                            "mean_sign", "n_level", "numerics",
                                                                            "variance_floor", "accelerate"});
        expect(status == ZALTRUVMIX_OK, "check_fit returned neither OK nor INVALID_INPUT", report);
        check_success_report(report);
        // Acceptance is judged against expectations computed here. The size comes first: for an
        // invalid one, the arrays were not made to match the claimed counts.
        expect(size.valid && n_obs >= 2 && xp != nullptr && all_finite(x), "check_fit accepted an invalid x or size",
               report);
        expect(settings_allowed(settings, 1) && start_allowed(settings), "check_fit accepted invalid settings", report);
        return;
    }
    const bool with_z = in.byte() & 1;
    ResultRoom room(size, n_level, std::clamp(n_var, 1, 12), n_obs, settings.s.starts, with_z);
    const int32_t status = zaltruvmix_fit(xp, n_obs, n_var, &settings.s, &room.result, &report);
    check_report(report);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        expect(room.untouched(), "a refused fit wrote an output", report);
        // The callbacks count as outputs too. A refusal after a trace line or a progress call
        // would mean that work began before the input had been checked.
        expect(settings.line_bytes == 0 && settings.progress_calls == 0, "a refused fit reported progress", report);
        return check_refusal(report, {"x", "settings", "n_level", "driver", "tol", "max_iter", "starts", "threads",
                                      "start", "mean_sign", "result", "numerics", "variance_floor",
                                      "accelerate"});
    }
    // These three checks must come before check_fit_result(), which takes the size and the
    // settings as valid.
    expect(size.valid, "a fit accepted an invalid model size", report);
    expect(n_obs >= 2 && xp != nullptr && all_finite(x), "a fit accepted an invalid x", report);
    expect(settings_allowed(settings, 1) && start_allowed(settings), "a fit accepted invalid settings", report);
    check_success_report(report);
    check_fit_result(room, status, size, n_level, settings, report);
}

void call_select(Input& in) {
    const int32_t n_var = decode_n_var(in);
    const int64_t n_obs = decode_n_obs(in, 5);
    const int32_t n_levels = in.byte() % 5 - 1;  // -1 .. 3
    // There is at least one entry even for a claimed count of 0 or -1, because levels[0] sizes the
    // settings below and the call still gets a real array.
    std::vector<int32_t> levels(static_cast<size_t>(std::max(n_levels, 1)));
    for (auto& l : levels) l = decode_level(in, n_var);
    const std::vector<double> x = decode_data(in, n_obs, n_var);
    Settings settings;
    decode_settings(in, n_var, levels[0], settings);
    std::vector<Size> sizes;
    int32_t largest = 0;
    for (int32_t l : levels) {
        sizes.push_back(expected_size(l, n_var));
        // The choice is not known before the call, so selected_z needs space for the largest
        // model. Invalid sizes count as 0 configurations and do not enlarge it.
        largest = std::max(largest, sizes.back().n_config);
    }
    const uint8_t flags = in.byte();
    std::vector<ResultRoom> rooms;
    rooms.reserve(levels.size());  // the rooms' results point into themselves
    for (size_t i = 0; i < levels.size(); ++i)
        rooms.emplace_back(sizes[i], levels[i], std::clamp(n_var, 1, 12), n_obs, settings.s.starts, flags & 1);
    std::vector<zaltruvmix_fit_result> results;
    // The library wants the results side by side, so they are copied out of the rooms. The copies
    // keep their pointers, and the arrays are still written in the rooms.
    for (const auto& r : rooms) results.push_back(r.result);
    const std::vector<zaltruvmix_fit_result> results_before = results;
    Output<double> selected_z(flags & 2 && n_obs >= 0 && n_obs <= 16 ? n_obs * largest : 0);
    Output<int32_t> selected(1);
    zaltruvmix_report report = unterminated_report();
    const int32_t status = zaltruvmix_select(x.empty() ? nullptr : x.data(), n_obs, n_var,
                                             flags & 4 ? nullptr : levels.data(), n_levels, &settings.s,
                                             results.data(), selected_z.data(), selected.data(), &report);
    check_report(report);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        // One comparison covers the whole array, also the entry present when the claimed count is
        // below 1. The arrays behind the results need their own check, which follows.
        expect(std::memcmp(results.data(), results_before.data(), results.size() * sizeof results[0]) == 0,
               "a refused selection wrote a result", report);
        for (const auto& r : rooms) expect(r.parameters.untouched() && r.z.untouched(), "a refused selection wrote", report);
        expect(selected_z.untouched() && selected.untouched(), "a refused selection wrote its choice", report);
        return check_refusal(report, {"x", "levels", "settings", "driver", "tol", "max_iter", "starts", "threads",
                                      "start", "mean_sign", "results", "numerics", "variance_floor",
                                      "accelerate"});
    }
    expect(status == ZALTRUVMIX_OK || status == ZALTRUVMIX_DEGENERATE || status == ZALTRUVMIX_STOPPED,
           "select's status", report);
    // One bad level count among several must refuse the whole call, not just its own fit.
    expect(std::all_of(sizes.begin(), sizes.end(), [](const Size& s) { return s.valid; }) && n_levels >= 1,
           "a selection accepted an invalid level count", report);
    expect(n_obs >= 2 && all_finite(x) && settings_allowed(settings, n_levels) && start_allowed(settings),
           "a selection accepted invalid data or settings", report);
    check_success_report(report);
    // A stopped selection makes no promise about its choice, so selected is not read.
    if (status == ZALTRUVMIX_STOPPED) return;
    const int32_t chosen = selected.values[0];
    if (status == ZALTRUVMIX_DEGENERATE) {
        // DEGENERATE describes the selection as a whole and means that no fit was usable. If some
        // fits degenerated and another did not, the call must return OK and choose among the rest.
        expect(chosen == -1, "every fit degenerated, yet one was selected", report);
        return;
    }
    expect(chosen >= 0 && chosen < n_levels, "selected out of range", report);
    // check_fit_result() reads the struct from the room, which still holds the bytes from before
    // the call; the arrays need no copying.
    rooms[chosen].result = results[chosen];
    check_fit_result(rooms[chosen], results[chosen].status, sizes[chosen], levels[chosen], settings, report);
    expect(results[chosen].status != ZALTRUVMIX_DEGENERATE, "a degenerate fit was selected", report);
    if (!selected_z.values.empty())
        for (int64_t k = 0; k < n_obs * sizes[chosen].n_config; ++k)
            expect(!is_sentinel(selected_z.values[k]), "selected_z unwritten", report);
}

void call_start(Input& in) {
    const int32_t n_var = decode_n_var(in);
    const int64_t n_obs = decode_n_obs(in, 6);
    const int32_t n_level = decode_level(in, n_var);
    const std::vector<double> x = decode_data(in, n_obs, n_var);
    const uint64_t seed = static_cast<uint64_t>(in.u32()) << 32 | in.u32();
    const uint8_t b = in.byte();
    // Start numbers 0 to 3, or one of the two extremes -1 and 2^31 - 1.
    const int32_t index = b < 224 ? b % 4 : (b % 2 ? -1 : std::numeric_limits<int32_t>::max());
    const Size size = expected_size(n_level, n_var);
    ParameterRoom room(size.valid ? n_level : 1, size.n_pattern, size.valid ? int64_t{n_var} * n_level : 1);
    // Cleared in the view only, so the array stays all sentinels. If the library accepted the call
    // all the same, written() would report it, unless the array is an empty alpha.
    maybe_drop_array(in.byte(), room.view);
    zaltruvmix_report report = unterminated_report();
    const int32_t status =
        zaltruvmix_start(x.empty() ? nullptr : x.data(), n_obs, n_var, n_level, seed, index, &room.view, &report);
    check_report(report);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        expect(room.untouched(), "a refused start wrote", report);
        return check_refusal(report, {"x", "n_level", "index", "start"});
    }
    expect(status == ZALTRUVMIX_OK && size.valid && n_obs >= 2, "start accepted invalid input", report);
    expect(room.written(), "start left a parameter unwritten", report);
    // For 3 levels and 2 variables this is 1/9. The comparisons are exact, so the library has to
    // arrive at the very double that this division gives.
    const double w = 1.0 / size.n_config;
    for (double v : room.pi.values) expect(v == w, "a start's pi is not the equal weight", report);
    for (double v : room.alpha.values) expect(v == w, "a start's alpha is not the equal weight", report);
    // A starting mean has to be an observed value, not an average or a rounded copy. It is looked
    // up in the whole of x, whichever variable it belongs to.
    for (double v : room.mu.values) expect(std::find(x.begin(), x.end(), v) != x.end(), "a start's mean is no datum", report);
    // Data near the largest double can make the pooled variance overflow; it
    // is never NaN, 0 or negative.
    for (double v : room.sigma2.values) expect(v > 0, "a start's variance is not > 0", report);
}

// zaltruvmix_responsibilities or zaltruvmix_log_densities.
void call_evaluation(Input& in, bool densities) {
    const int32_t n_var = decode_n_var(in);
    const int64_t n_obs = decode_n_obs(in, 6);
    const int32_t n_level = decode_level(in, n_var);
    const std::vector<double> x = decode_data(in, n_obs, n_var);
    const Size size = expected_size(n_level, n_var);
    ParameterSet p;
    decode_parameters(in, size.valid ? n_level : 1, size.n_pattern, std::clamp(n_var, 1, 12), p);
    // A density is one number per row; responsibilities take one per row and configuration.
    Output<double> out(size.valid && n_obs >= 0 && n_obs <= 16 ? n_obs * (densities ? 1 : size.n_config) : 0);
    zaltruvmix_report report = unterminated_report();
    const double* xp = x.empty() ? nullptr : x.data();
    const int32_t status = densities
                               ? zaltruvmix_log_densities(xp, n_obs, n_var, n_level, &p.view, out.data(), &report)
                               : zaltruvmix_responsibilities(xp, n_obs, n_var, n_level, &p.view, out.data(), &report);
    check_report(report);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        expect(out.untouched(), "a refused evaluation wrote", report);
        return check_refusal(report, {"x", "n_level", "parameters", densities ? "log_density" : "z"});
    }
    // One row is enough here, where a fit needs two.
    expect(status == ZALTRUVMIX_OK && size.valid && n_obs >= 1, "an evaluation accepted invalid input", report);
    check_success_report(report);
    expect(out.written(), "an evaluation left an entry unwritten", report);
    for (size_t k = 0; k < p.pi.size(); ++k)
        expect(std::isfinite(p.pi[k]) && p.pi[k] >= 0, "an evaluation accepted a bad weight", report);
    // mu and sigma2 have the same length, n_var * n_level, so one index serves for both.
    for (size_t k = 0; k < p.sigma2.size(); ++k)
        expect(std::isfinite(p.mu[k]) && std::isfinite(p.sigma2[k]) && p.sigma2[k] > 0,
               "an evaluation accepted a bad mean or variance", report);
    // Products of densities and weights that are all 0 or more.
    if (!densities)
        for (double v : out.values) expect(!(v < 0), "a negative responsibility", report);
}

void call_classify(Input& in) {
    const uint8_t b = in.byte();
    const int64_t n_obs = b < 232 ? b % 6 : (b % 2 ? -1 : std::numeric_limits<int64_t>::min());
    const uint8_t c = in.byte();
    const int32_t n_config = c < 232 ? 1 + c % 6 : (c % 2 ? 0 : std::numeric_limits<int32_t>::min());
    // The signs are tested before multiplying, since the product of two extreme counts would
    // overflow. When either is not positive, z stays empty and is passed as null.
    std::vector<double> z(static_cast<size_t>(n_obs > 0 && n_config > 0 ? n_obs * n_config : 0));
    for (auto& v : z) v = in.real(Kind::weight);
    const uint8_t flags = in.byte();
    // Either output can be left out, by a length of 0 that makes its pointer null. The checks
    // below skip whichever is missing.
    Output<int32_t> code(flags & 1 ? 0 : std::max<int64_t>(n_obs, 0));
    Output<double> probability(flags & 2 ? 0 : std::max<int64_t>(n_obs, 0));
    zaltruvmix_report report = unterminated_report();
    const int32_t status = zaltruvmix_classify(z.empty() || (flags & 4) ? nullptr : z.data(), n_obs, n_config,
                                               code.data(), probability.data(), &report);
    check_report(report);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        expect(code.untouched() && probability.untouched(), "a refused classification wrote", report);
        return check_refusal(report, {"z", "n_obs", "n_config"});
    }
    expect(n_obs >= 0 && n_config >= 1, "classify accepted an invalid size", report);
    expect(code.written() && probability.written(), "classify left an entry unwritten", report);
    // Counts from 1, as the report does, so that 0 can mean that no row is empty.
    int64_t first_empty = 0;
    for (int64_t i = 0; i < n_obs; ++i) {
        const double* row = z.data() + i * n_config;
        // A row counts as empty when all its entries are NaN; a single number is enough for a
        // class.
        const bool empty = std::all_of(row, row + n_config, [](double v) { return std::isnan(v); });
        if (empty && first_empty == 0) first_empty = i + 1;
        if (!code.values.empty()) {
            const int32_t k = code.values[i];
            expect(k >= 0 && k < n_config, "a class out of range", report);
            expect(empty ? k == 0 : !std::isnan(row[k]), "a class at a NaN", report);
            // For the row 0.2, NaN, 0.5, 0.5 the class must be 2: nothing is larger, and nothing
            // before it is equal. Class 3 would fail at j = 2. Comparisons with NaN are false, so
            // NaN entries never count against the choice.
            for (int32_t j = 0; j < n_config; ++j)
                expect(!(row[j] > row[k]) && (j >= k || !(row[j] == row[k])), "a class not the lowest largest entry",
                       report);
            if (!probability.values.empty() && !empty)
                expect(std::memcmp(&probability.values[i], &row[k], sizeof(double)) == 0,
                       "a probability other than its class's entry", report);
        }
        if (!probability.values.empty() && empty)
            expect(std::isnan(probability.values[i]), "an empty row's probability is a number", report);
    }
    // An empty row does not stop the classification. The other rows still get their classes, and
    // the status and the report point to the first empty one: if the third row is the first,
    // report.row is 3. Without one, it is 0.
    expect(status == (first_empty ? ZALTRUVMIX_DEGENERATE : ZALTRUVMIX_OK), "classify's status", report);
    expect(report.row == first_empty, "classify names the wrong empty row", report);
}

void call_estimate(Input& in) {
    const int32_t n_var = decode_n_var(in);
    // No data is read: every count up to 2^31 - 1 is valid.
    const uint8_t b = in.byte();
    // Small counts from 0 to 7, counts within 3 of the largest int, or those of decode_n_obs(),
    // which reads a byte of its own.
    const int64_t n_obs = b < 128 ? b % 8 : b < 192 ? std::numeric_limits<int32_t>::max() - b % 4 : decode_n_obs(in, 6);
    const int32_t n_levels = in.byte() % 5 - 1;
    std::vector<int32_t> levels(static_cast<size_t>(std::max(n_levels, 1)));
    for (auto& l : levels) l = decode_level(in, n_var);
    Settings settings;
    decode_settings(in, n_var, levels[0], settings);
    const uint8_t flags = in.byte();
    zaltruvmix_estimate estimate;
    // Filled as bytes so that the comparisons with the copy cover the whole struct.
    std::memset(&estimate, 0xa5, sizeof estimate);
    const zaltruvmix_estimate before = estimate;
    zaltruvmix_report report = unterminated_report();
    const int32_t status = zaltruvmix_estimate_fit(n_obs, n_var, flags & 1 ? nullptr : levels.data(), n_levels,
                                                   &settings.s, flags & 2, flags & 4 ? nullptr : &estimate, &report);
    check_report(report);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        expect(std::memcmp(&estimate, &before, sizeof estimate) == 0, "a refused estimate wrote", report);
        return check_refusal(report, {"x", "levels", "settings", "driver", "tol", "max_iter", "starts", "threads",
                                      "start", "mean_sign", "estimate", "numerics", "variance_floor",
                                      "accelerate"});
    }
    expect(status == ZALTRUVMIX_OK, "estimate's status", report);
    expect(n_obs >= 2 && n_levels >= 1 &&
               std::all_of(levels.begin(), levels.end(), [&](int32_t l) { return expected_size(l, n_var).valid; }),
           "an estimate accepted an invalid size", report);
    expect(settings_allowed(settings, n_levels) && start_allowed(settings), "an estimate accepted invalid settings",
           report);
    // Also catches a call that was given no estimate and accepted it, since the local struct then
    // still equals its copy.
    expect(std::memcmp(&estimate, &before, sizeof estimate) != 0, "estimate unwritten", report);
    // The total may hold more than these two parts, so each is compared with it separately and no
    // sum is required.
    expect(estimate.bytes >= estimate.table_bytes && estimate.bytes >= estimate.responsibility_bytes &&
               estimate.table_bytes > 0 && estimate.responsibility_bytes > 0,
           "an estimate whose parts exceed its whole", report);
    expect(estimate.table_operations >= 0 && estimate.iteration_operations > 0, "an estimate's operations", report);
}

// Any sizes at all: no array depends on them.
void call_model_size(Input& in) {
    const uint8_t b = in.byte();
    // Half the byte values give -1 to 6 levels, close to the lower limit; the others take any 32
    // bits. The variables below work the same way, with -1 to 13 around the limits 1 and 12.
    const int32_t n_level = b < 128 ? b % 8 - 1 : static_cast<int32_t>(in.u32());
    const uint8_t c = in.byte();
    const int32_t n_var = c < 128 ? c % 15 - 1 : static_cast<int32_t>(in.u32());
    Output<int32_t> sizes(2);
    const uint8_t flags = in.byte();
    zaltruvmix_report report = unterminated_report();
    const int32_t status = zaltruvmix_model_size(n_level, n_var, flags & 1 ? nullptr : &sizes.values[0],
                                                 flags & 2 ? nullptr : &sizes.values[1], &report);
    check_report(report);
    const Size expected = expected_size(n_level, n_var);
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        // Here a wrong refusal is a finding too. The two sizes are the only grounds for one,
        // because leaving out an output is allowed, so validity must match expected_size() in both
        // directions.
        expect(!expected.valid, "model_size refused a valid size", report);
        expect(sizes.untouched(), "a refused model_size wrote", report);
        return check_refusal(report, {"n_level", "n_var"});
    }
    expect(status == ZALTRUVMIX_OK && expected.valid, "model_size accepted an invalid size", report);
    // A figure is compared only if a place was given for it; the other keeps its sentinel.
    expect((flags & 1 || sizes.values[0] == expected.n_config) && (flags & 2 || sizes.values[1] == expected.n_pattern),
           "model_size's figures", report);
}

void call_link(Input& in) {
    const int32_t n_var = decode_n_var(in);
    const int32_t n_level = decode_level(in, n_var);
    const Size size = expected_size(n_level, n_var);
    const int32_t levels = size.valid ? n_level : 1;
    // The product is formed in 64 bits. For an invalid size the counts are 0, so the tables are
    // empty and their pointers null.
    Output<int32_t> pattern_table(int64_t{size.n_pattern} * levels), pattern_of(size.n_config),
        multiplicity(size.n_pattern), diagonal_code(size.valid ? n_level : 0);
    const uint8_t omit = in.byte();
    // Bits 0 to 3 each leave out one table; the struct itself is left out when bits 4 and 5 are
    // both set, a quarter of the inputs.
    zaltruvmix_tables tables{omit & 1 ? nullptr : pattern_table.data(), omit & 2 ? nullptr : pattern_of.data(),
                             omit & 4 ? nullptr : multiplicity.data(), omit & 8 ? nullptr : diagonal_code.data()};
    zaltruvmix_report report = unterminated_report();
    const int32_t status = zaltruvmix_link(n_level, n_var, omit & 16 && omit & 32 ? nullptr : &tables, &report);
    check_report(report);
    const bool all_untouched =
        pattern_table.untouched() && pattern_of.untouched() && multiplicity.untouched() && diagonal_code.untouched();
    if (status == ZALTRUVMIX_INVALID_INPUT) {
        expect(all_untouched, "a refused link wrote", report);
        return check_refusal(report, {"n_level", "n_var", "tables"});
    }
    expect(status == ZALTRUVMIX_OK && size.valid, "link accepted an invalid size", report);
    expect((omit & 1 || pattern_table.written()) && (omit & 2 || pattern_of.written()) &&
               (omit & 4 || multiplicity.written()) && (omit & 8 || diagonal_code.written()),
           "link left a table unwritten", report);
    // Together with the check above this ties each table to its own bit: given means filled, left
    // out means untouched.
    expect((!(omit & 1) || pattern_table.untouched()) && (!(omit & 2) || pattern_of.untouched()) &&
               (!(omit & 4) || multiplicity.untouched()) && (!(omit & 8) || diagonal_code.untouched()),
           "link wrote a table it was not given", report);
    // The checks of the contents relate the tables to one another, so they need all four.
    if (omit & 15) return;
    // The configurations with one level throughout belong to no pattern and are counted first. For
    // 3 levels and 2 variables that is 3, so the multiplicities of the 3 patterns must add up to 6
    // to reach 9.
    int64_t configurations = n_level;
    for (int32_t m : multiplicity.values) configurations += m;
    expect(configurations == size.n_config, "multiplicities do not add up to the configurations", report);
    for (int32_t l = 0; l < n_level; ++l) {
        const int32_t code = diagonal_code.values[l];
        // The range is tested first because the code then serves as an index. Level l, counted
        // from 0, is marked -(l + 1), so the first level has -1.
        expect(code >= 0 && code < size.n_config && pattern_of.values[code] == -(l + 1), "a diagonal code", report);
    }
    for (int32_t p : pattern_of.values)
        expect((p >= 1 && p <= size.n_pattern) || (p <= -1 && p >= -n_level), "a pattern number", report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The first byte picks the function under test and the rest belongs to that call. Adding a
    // case changes the modulus, and with it which function an existing input reaches.
    switch (in.byte() % 10) {
        case 0: call_check_fit_or_fit(in, false); break;
        case 1: call_check_fit_or_fit(in, true); break;
        case 2: call_select(in); break;
        case 3: call_start(in); break;
        case 4: call_evaluation(in, false); break;
        case 5: call_evaluation(in, true); break;
        case 6: call_classify(in); break;
        case 7: call_estimate(in); break;
        case 8: call_model_size(in); break;
        case 9: call_link(in); break;
    }
    return 0;
}
