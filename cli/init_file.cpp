#include "init_file.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zaltruvmix::cli {
namespace {

using nlohmann::json;

std::runtime_error bad(const std::string& what) { return std::runtime_error(what); }

enum class Allowed { any_finite, non_negative, positive };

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

}  // namespace

Parameters parse_init(std::string_view text, const Tables& t) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        // nlohmann's message starts with its own exception tag.
        std::string what = e.what();
        const size_t tag = what.find("] ");
        throw bad("invalid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2)));
    }
    if (!j.is_object()) throw bad("must hold a JSON object with \"pi\", \"alpha\", \"mu\" and \"sigma2\"");
    for (const char* k : {"pi", "alpha", "mu", "sigma2"})
        if (!j.contains(k)) throw bad(std::string("has no \"") + k + "\"");
    Parameters p;
    p.pi = numbers(j["pi"], "\"pi\"", static_cast<size_t>(t.n_level), "one per level", Allowed::non_negative);
    p.alpha = numbers(j["alpha"], "\"alpha\"", static_cast<size_t>(t.n_pattern), "one per pattern",
                      Allowed::non_negative);
    p.mu = per_variable(j["mu"], "mu", t, Allowed::any_finite);
    p.sigma2 = per_variable(j["sigma2"], "sigma2", t, Allowed::positive);
    return p;
}

}  // namespace zaltruvmix::cli
