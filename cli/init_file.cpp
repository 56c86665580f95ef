/*
 * Turns JSON text into a Parameters record that fits the given tables, or throws with the reason.
 * parse_init parses the text, swaps a whole fitter output for the parameters of its matching fit,
 * and then applies the same key, shape and range checks to either form. Messages name the element
 * at fault, such as "mu"[1][0], with 0-based indices. The tables must already be linked for the
 * wanted level count, since they supply every expected length.
 */
#include "init_file.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "csv_reader.hpp"

namespace zaltruvmix::cli {
namespace {

using nlohmann::json;

// Serves two checks in parse_init: a key outside this list is refused, and each one in it is
// required.
const std::string_view kKeys[] = {"pi", "alpha", "mu", "sigma2"};

std::runtime_error bad(const std::string& what) { return std::runtime_error(what); }

enum class Allowed { any_finite, non_negative, positive };

// The length is checked before any element is read, so j[i] stays within the array. An array too
// long is refused as well as one too short.
std::vector<double> numbers(const json& j, const std::string& where, size_t count, const std::string& per,
                            Allowed allowed) {
    if (!j.is_array() || j.size() != count)
        throw bad(where + " must be an array of " + std::to_string(count) + " numbers (" + per + ")");
    std::vector<double> out;
    for (size_t i = 0; i < count; ++i) {
        const json& e = j[i];
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (!e.is_number()) throw bad(at + " is not a number");
        const double v = e.get<double>();
        if (!std::isfinite(v)) throw bad(at + " is not finite");
        if (allowed == Allowed::non_negative && v < 0) throw bad(at + " is negative; weights must be >= 0");
        if (allowed == Allowed::positive && !(v > 0)) throw bad(at + " must be positive");
        out.push_back(v);
    }
    return out;
}

// Flattens the rows variable by variable: the value of variable v at level l lands at v * n_level
// + l, so with 3 levels variable 1, level 2 is element 5.
std::vector<double> per_variable(const json& j, const std::string& name, const Tables& t, Allowed allowed) {
    const std::string where = "\"" + name + "\"";
    if (!j.is_array() || j.size() != static_cast<size_t>(t.n_var))
        throw bad(where + " must be an array of " + std::to_string(t.n_var) + " arrays (one per variable) of " +
                  std::to_string(t.n_level) + " numbers (one per level)");
    std::vector<double> out;
    for (int32_t v = 0; v < t.n_var; ++v) {
        auto row = numbers(j[static_cast<size_t>(v)], where + "[" + std::to_string(v) + "]",
                           static_cast<size_t>(t.n_level), "one per level", allowed);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The parameters of the fit of n_level levels in the fitter's own --json
// output.
json fit_parameters(const json& output, int32_t n_level) {
    // The const operator[] needs the key to exist; parse_init calls this only after
    // contains("fits").
    const json& fits = output["fits"];
    if (!fits.is_array()) throw bad("has \"fits\", but not as the fitter writes it (an array of fits)");
    std::string counts;
    for (const json& fit : fits) {
        if (!fit.is_object() || !fit.contains("n_level") || !fit["n_level"].is_number_integer()) continue;
        // Read as 64 bits, so that a huge count in the file cannot wrap around to the wanted one.
        const auto levels = fit["n_level"].get<int64_t>();
        if (levels != n_level) {
            // Collected only for the final message, which lists the counts the user could choose
            // instead.
            counts += (counts.empty() ? "" : ", ") + std::to_string(levels);
            continue;
        }
        const std::string which = "its fit of " + std::to_string(n_level) + " levels";
        if (fit.value("status", "") == "degenerate")
            throw bad(which + " degenerated: its parameters cannot start a fit");
        if (!fit.contains("parameters")) throw bad(which + " has no \"parameters\"");
        return fit["parameters"];
    }
    throw bad("has no fit of " + std::to_string(n_level) + " levels" +
              (counts.empty() ? std::string() : " (it has fits of " + counts + "; choose one with --levels)"));
}

}  // namespace

Parameters parse_init(std::string_view text, const Tables& t) {
    json j;
    try {
        // The parser keeps the last of repeated keys; a repeat is refused
        // instead, so that no value given is silently dropped.
        std::set<std::string> seen;
        // The exception thrown for a repeated key is a std::runtime_error, not a json::exception,
        // so it passes the handler below unchanged. Depth 1 limits the check to keys of the
        // outermost object; the same name in several nested objects is normal.
        j = json::parse(text, [&seen](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
                throw bad("has the key " + excerpt(parsed.get<std::string>()) + " twice");
            return true;
        });
    } catch (const json::exception& e) {
        // nlohmann's message starts with its own exception tag, and quotes
        // the offending token whole.
        const std::string what = e.what();
        // Cuts the tag off: "[json.exception.parse_error.101] parse error at ..." is reported from
        // "parse error" on.
        const size_t tag = what.find("] ");
        throw bad("invalid JSON: " + excerpt(tag == std::string::npos ? what : what.substr(tag + 2), "", 120));
    }
    if (!j.is_object()) throw bad("must hold a JSON object with \"pi\", \"alpha\", \"mu\" and \"sigma2\"");
    if (j.contains("fits")) j = fit_parameters(j, t.n_level);
    // Unknown keys are looked for before absent ones, so a misspelt "sigma" is reported by its own
    // name rather than as a missing "sigma2".
    for (const auto& [key, value] : j.items())
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            throw bad("has the unknown key " + excerpt(key) +
                      " (starting values are \"pi\", \"alpha\", \"mu\" and \"sigma2\")");
    for (const std::string_view k : kKeys)
        if (!j.contains(k)) throw bad("has no \"" + std::string(k) + "\"");
    Parameters p;
    p.pi = numbers(j["pi"], "\"pi\"", static_cast<size_t>(t.n_level), "one per level", Allowed::non_negative);
    p.alpha = numbers(j["alpha"], "\"alpha\"", static_cast<size_t>(t.n_pattern), "one per pattern",
                      Allowed::non_negative);
    p.mu = per_variable(j["mu"], "mu", t, Allowed::any_finite);
    p.sigma2 = per_variable(j["sigma2"], "sigma2", t, Allowed::positive);
    return p;
}

}  // namespace zaltruvmix::cli
