#include "report.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "json_writer.hpp"

namespace zaltruvmix::cli {
namespace {

std::string printf_double(const char* format, double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
std::string general(double v) { return printf_double("%.6g", v); }
std::string fixed(double v) { return printf_double("%.6f", v); }

std::string join(const std::vector<int32_t>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + std::to_string(v[i]);
    return out;
}

std::vector<int32_t> composition(const Tables& t, int32_t p) {
    const auto first = t.pattern_table.begin() + static_cast<ptrdiff_t>(p) * t.n_level;
    return {first, first + t.n_level};
}

// Left-aligned columns, two blanks apart, under an indented heading row.
class TextTable {
public:
    explicit TextTable(std::vector<std::string> heading) { rows_.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string str() const {
        std::vector<size_t> width(rows_[0].size(), 0);
        for (const auto& r : rows_)
            for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
        std::string out;
        for (const auto& r : rows_) {
            std::string line = " ";
            for (size_t c = 0; c < r.size(); ++c) {
                line += " " + r[c];
                if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 1, ' ');
            }
            out += line + "\n";
        }
        return out;
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

const char* driver_name(Driver d) { return d == Driver::e_first ? "e-first" : "m-first"; }

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void append_double(std::string& out, double v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Writes out in pieces, so that a large table is never held whole.
class Chunked {
public:
    explicit Chunked(OutputFile& f) : file_(f) {}
    ~Chunked() { file_.write(buf_); }
    std::string& buf() {
        if (buf_.size() >= (1 << 16)) file_.write(buf_), buf_.clear();
        return buf_;
    }

private:
    OutputFile& file_;
    std::string buf_;
};

}  // namespace

bool finite(const LevelFit& f) {
    const Parameters& p = f.fit.parameters;
    return std::isfinite(f.fit.loglik) && all_finite(p.pi) && all_finite(p.alpha) && all_finite(p.mu) &&
           all_finite(p.sigma2);
}

std::string summary(const Run& run) {
    const LevelFit& f = run.fits[run.selected];
    const Tables& t = f.tables;
    const Parameters& p = f.fit.parameters;
    std::string names;
    for (size_t i = 0; i < run.names.size(); ++i) names += (i ? ", " : "") + run.names[i];
    std::string out = "Data: " + run.source + ", " + std::to_string(run.n_obs) + " observations of " +
                      std::to_string(t.n_var) + " variable" + (t.n_var == 1 ? "" : "s") + " (" + names + ")\n";

    if (run.fits.size() > 1) {
        out += "\nLevel counts compared by BIC (lowest kept, marked *)\n";
        TextTable cmp({"levels", "parameters", "log-likelihood", "BIC", "iterations", "converged"});
        for (size_t i = 0; i < run.fits.size(); ++i) {
            const LevelFit& g = run.fits[i];
            cmp.add({std::to_string(g.tables.n_level) + (i == run.selected ? " *" : ""),
                     std::to_string(g.parameter_count), fixed(g.fit.loglik), fixed(g.bic),
                     std::to_string(g.fit.iterations), g.fit.converged == 1 ? "yes" : "no"});
        }
        out += cmp.str();
    }

    out += "\nModel: " + std::to_string(t.n_level) + " level" + (t.n_level == 1 ? "" : "s") + " per variable, " +
           std::to_string(t.n_config) + " configuration" + (t.n_config == 1 ? "" : "s") + " (" +
           std::to_string(t.n_level) + " diagonal, the rest in " + std::to_string(t.n_pattern) + " pattern" +
           (t.n_pattern == 1 ? "" : "s") + "); " + driver_name(run.settings.driver) + " driver, " +
           (run.settings.mean_sign.empty() ? "unconstrained" : "mean-sign constraints") + "\n";
    out += "  log-likelihood  " + fixed(f.fit.loglik) + "\n";
    out += "  iterations      " + std::to_string(f.fit.iterations) + " of at most " +
           std::to_string(run.settings.max_iter) + ", " + (f.fit.converged == 1 ? "converged" : "not converged") +
           " (tolerance " + general(run.settings.tol) + ")\n";
    out += "  BIC             " + fixed(f.bic) + " with " + std::to_string(f.parameter_count) + " parameters\n";
    if (f.starts.size() > 1)
        out += "  starts          " + std::to_string(f.starts.size()) + " (seed " + std::to_string(run.seed) +
               "); start " + std::to_string(f.kept_start) + " has the largest log-likelihood\n";
    else if (run.explicit_start)
        out += "  start           explicit (--init)\n";
    if (!finite(f)) out += "  status          non-finite values in the fit\n";

    out += "\nMeans and variances\n";
    TextTable mv({"variable", "level", "mean", "variance"});
    for (int32_t j = 0; j < t.n_var; ++j)
        for (int32_t l = 0; l < t.n_level; ++l) {
            const size_t k = static_cast<size_t>(j * t.n_level + l);
            std::string level = std::to_string(l);
            if (!run.settings.mean_sign.empty()) level += " (sign " + std::to_string(run.settings.mean_sign[k]) + ")";
            mv.add({run.names[static_cast<size_t>(j)], level, general(p.mu[k]), general(p.sigma2[k])});
        }
    out += mv.str();

    out += "\nDiagonal configurations (every variable at one level)\n";
    TextTable diag({"level", "configuration", "weight"});
    for (int32_t l = 0; l < t.n_level; ++l)
        diag.add({std::to_string(l), join(levels_of(t, t.diagonal_code[static_cast<size_t>(l)]), " "),
                  general(p.pi[static_cast<size_t>(l)])});
    out += diag.str();

    if (t.n_pattern > 0) {
        out += "\nPatterns (composition: how many variables at each level; every configuration of a pattern has its "
               "weight)\n";
        TextTable pat({"pattern", "composition", "multiplicity", "weight", "multiplicity x weight"});
        for (int32_t q = 0; q < t.n_pattern; ++q) {
            const int32_t m = t.multiplicity[static_cast<size_t>(q)];
            const double a = p.alpha[static_cast<size_t>(q)];
            pat.add({std::to_string(q + 1), join(composition(t, q), " "), std::to_string(m), general(a),
                     general(m * a)});
        }
        out += pat.str();
    }
    return out;
}

std::string json(const Run& run) {
    JsonWriter w;
    bool all_ok = true;
    for (const LevelFit& f : run.fits) all_ok = all_ok && finite(f);
    w.begin_object();
    w.key("status").value(all_ok ? "ok" : "non_finite");
    w.key("data").begin_object();
    w.key("source").value(run.source);
    w.key("n_obs").value(run.n_obs);
    w.key("variables").begin_array(true);
    for (const auto& n : run.names) w.value(n);
    w.end_array().end_object();
    w.key("settings").begin_object();
    w.key("driver").value(driver_name(run.settings.driver));
    w.key("tol").value(run.settings.tol);
    w.key("max_iter").value(run.settings.max_iter);
    w.key("constrained").value(!run.settings.mean_sign.empty());
    if (!run.settings.mean_sign.empty()) w.key("mean_sign").array(run.settings.mean_sign);
    w.key("starts").value(static_cast<int64_t>(run.fits[0].starts.size()));
    w.key("seed").value(std::to_string(run.seed));  // a string: JSON readers may not hold 64-bit integers
    w.key("explicit_start").value(run.explicit_start);
    w.end_object();
    w.key("selected").value(static_cast<int64_t>(run.selected));
    w.key("fits").begin_array();
    for (const LevelFit& f : run.fits) {
        const Tables& t = f.tables;
        const Parameters& p = f.fit.parameters;
        w.begin_object();
        w.key("status").value(finite(f) ? "ok" : "non_finite");
        w.key("n_level").value(t.n_level);
        w.key("n_config").value(t.n_config);
        w.key("n_pattern").value(t.n_pattern);
        w.key("loglik").value(f.fit.loglik);
        w.key("iterations").value(f.fit.iterations);
        w.key("converged").value(f.fit.converged == 1);
        w.key("parameter_count").value(f.parameter_count);
        w.key("bic").value(f.bic);
        w.key("kept_start").value(f.kept_start);
        w.key("starts").begin_array();
        for (const StartRecord& s : f.starts) {
            w.begin_object(true);
            w.key("loglik").value(s.loglik).key("iterations").value(s.iterations);
            w.key("converged").value(s.converged == 1).end_object();
        }
        w.end_array();
        w.key("parameters").begin_object();
        w.key("pi").array(p.pi);
        w.key("alpha").array(p.alpha);
        for (const auto* name : {"mu", "sigma2"}) {
            const std::vector<double>& v = name[0] == 'm' ? p.mu : p.sigma2;
            w.key(name).begin_array();
            for (int32_t j = 0; j < t.n_var; ++j) w.array(v.data() + j * t.n_level, static_cast<size_t>(t.n_level));
            w.end_array();
        }
        w.end_object();
        w.key("diagonal").begin_array();
        for (int32_t l = 0; l < t.n_level; ++l) {
            const int32_t code = t.diagonal_code[static_cast<size_t>(l)];
            w.begin_object(true).key("level").value(l).key("code").value(code);
            w.key("configuration").array(levels_of(t, code));
            w.key("weight").value(p.pi[static_cast<size_t>(l)]).end_object();
        }
        w.end_array();
        w.key("patterns").begin_array();
        for (int32_t q = 0; q < t.n_pattern; ++q) {
            w.begin_object(true).key("pattern").value(q + 1);
            w.key("composition").array(composition(t, q));
            w.key("multiplicity").value(t.multiplicity[static_cast<size_t>(q)]);
            w.key("weight").value(p.alpha[static_cast<size_t>(q)]).end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.text();
}

void write_responsibilities(OutputFile& file, const Tables& t, const std::vector<double>& z, int32_t n_obs) {
    Chunked out(file);
    out.buf() += "observation";
    for (int32_t c = 0; c < t.n_config; ++c) out.buf() += ",z_" + join(levels_of(t, c), "_");
    out.buf() += '\n';
    const double* row = z.data();
    for (int32_t obs = 1; obs <= n_obs; ++obs, row += t.n_config) {
        std::string& b = out.buf();
        b += std::to_string(obs);
        for (int32_t c = 0; c < t.n_config; ++c) {
            b += ',';
            append_double(b, row[c]);
        }
        b += '\n';
    }
}

void write_classification(OutputFile& file, const Run& run, const std::vector<double>& z) {
    const Tables& t = run.fits[run.selected].tables;
    Chunked out(file);
    out.buf() += "observation,code";
    for (const std::string& n : run.names) out.buf().append(",").append(csv_field("level_" + n));
    out.buf() += ",probability\n";
    const double* row = z.data();
    for (int32_t obs = 1; obs <= run.n_obs; ++obs, row += t.n_config) {
        const Classification c = classify(row, t.n_config);
        std::string& b = out.buf();
        b += std::to_string(obs) + "," + std::to_string(c.code) + "," + join(levels_of(t, c.code), ",") + ",";
        append_double(b, c.probability);
        b += '\n';
    }
}

}  // namespace zaltruvmix::cli
