/*
 * Turns a finished run into text for people, a JSON document and CSV rows. summary() and
 * write_classification() index the fits with run.selected and so need a selected fit, while json()
 * also accepts a negative value and lists each fit with its own tables. The CSV writers gather
 * rows in a Chunked buffer, which passes them to the output file as it fills and once more when it
 * is destroyed. The arrays are flat and indexed from 0, whereas printed observation and pattern
 * numbers start at 1.
 */
#include "report.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <stdexcept>

#include "csv_reader.hpp"
#include "json_writer.hpp"
#include "zaltruvmix_host.h"

namespace zaltruvmix::cli {
namespace {

// The buffer must hold the longest "%.6f" result: the largest double has 309 digits before the
// point, which with a sign, the point and six decimals makes 317 characters.
std::string printf_double(const char* format, double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
std::string general(double v) { return printf_double("%.6g", v); }
std::string fixed(double v) { return printf_double("%.6f", v); }

std::string join(const std::vector<int32_t>& v, const char* sep) {
    std::string out;
    // The separator goes before each element but the first, so 0, 1, 2 with "_" gives 0_1_2 and an
    // empty vector gives an empty string.
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + std::to_string(v[i]);
    return out;
}

// Row p, counted from 0, of the flat pattern table, which has n_level entries a row: with three
// levels, row 2 is entries 6 to 8. The cast widens p before the multiplication, so the offset is
// not computed in 32 bits.
std::vector<int32_t> composition(const Tables& t, int32_t p) {
    const auto first = t.pattern_table.begin() + static_cast<ptrdiff_t>(p) * t.n_level;
    return {first, first + t.n_level};
}

// Left-aligned columns, two blanks apart, under an indented heading row.
class TextTable {
public:
    // The heading fixes the number of columns: str() sizes its width array from this row, so an
    // added row may have fewer cells but must not have more.
    explicit TextTable(std::vector<std::string> heading) { rows_.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string str() const {
        std::vector<size_t> width(rows_[0].size(), 0);
        // Widths need a full pass over the rows before any line is built, since the widest cell of
        // a column may be in the last row. They count bytes, so a cell with multi-byte characters
        // is padded less than it appears to need.
        for (const auto& r : rows_)
            for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
        std::string out;
        for (const auto& r : rows_) {
            std::string line = " ";
            for (size_t c = 0; c < r.size(); ++c) {
                line += " " + r[c];
                // One blank is added here and one in front of the next cell, which makes the gap
                // of two. The last cell is not padded, so lines carry no trailing blanks.
                if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 1, ' ');
            }
            out += line + "\n";
        }
        return out;
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

const char* driver_name(Driver d) { return d == Driver::e_first ? "e-first" : "m-first"; }

const char* status_word(int32_t status) {
    switch (status) {
        case ZALTRUVMIX_CONVERGED: return "converged";
        case ZALTRUVMIX_ITERATION_CAP: return "not converged";
        case ZALTRUVMIX_DEGENERATE: return "degenerate";
        default: return "stopped";
    }
}

// A field is quoted only if it contains a comma, a quote or a line break, and quotes inside it are
// doubled: a"b becomes "a""b".
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Without a precision, to_chars writes the shortest text that reads back as the same double. That
// takes at most 24 characters, so the 32-byte buffer suffices and the error code is not examined.
void append_double(std::string& out, double v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Writes out in pieces, so that a large table is never held whole.
class Chunked {
public:
    explicit Chunked(OutputFile& f) : file_(f) {}
    // Writes what is left below the flush threshold. The OutputFile must therefore outlive this
    // object, and the file is not complete until this object has been destroyed.
    ~Chunked() { file_.write(buf_); }
    // The size is tested only on entry, so text appended through the returned reference can take
    // the buffer past 64 KiB until the next call. Callers fetch it again for each row, which
    // bounds the excess to about one row.
    std::string& buf() {
        if (buf_.size() >= (1 << 16)) file_.write(buf_), buf_.clear();
        return buf_;
    }

private:
    OutputFile& file_;
    std::string buf_;
};

// Why a fit ran on fewer threads than --threads offered, by the host API's
// rule (zaltruvmix_fit_settings.threads): one thread per 65536 cells.
std::string threads_note(const Context& c, const Tables& t, const zaltruvmix_fit_result& r) {
    constexpr int64_t kCellsPerThread = 65536;
    const int32_t asked = c.settings.threads;
    if (asked == 1 || r.threads == asked) return "";
    if (r.numerics == ZALTRUVMIX_STABLE) return " (the stable mode runs on one thread)";
    // The product is taken in 64 bits because observations times configurations can exceed the
    // 32-bit range even when both factors fit.
    const int64_t cells = int64_t{c.n_obs} * t.n_config;
    const std::string cell_count = " (" + std::to_string(cells) + " cells, observations x configurations: ";
    // The cell rule explains the count only if it matches exactly: 200000 cells divided by 65536
    // gives 3, so a fit on three threads gets this note and one on two threads falls through.
    if (r.threads > 1 && r.threads == cells / kCellsPerThread)
        return cell_count + "one thread per 65536)";
    if (r.threads > 1) return asked == 0 ? "" : " (the working storage of more could not be had)";
    // Reached only with one thread or fewer. Below 131072 cells there is not enough work for two
    // full shares, so the size is the reason; above that it must be something else.
    if (cells < 2 * kCellsPerThread) return cell_count + "a fit is split for two threads or more, of 65536 each)";
    return asked == 0 ? " (this process may use one CPU)" : " (the working storage of more could not be had)";
}

}  // namespace

std::string summary(const Context& c, const Run& run) {
    // The selected index is used unchecked, so a run in which no fit was selected must not be
    // passed in.
    const LevelFit& f = run.fits[static_cast<size_t>(run.selected)];
    const Tables& t = f.tables;
    const Parameters& p = f.parameters;
    const zaltruvmix_fit_result& r = f.result;
    std::string names;
    for (size_t i = 0; i < c.names.size(); ++i) names += (i ? ", " : "") + printable(c.names[i]);
    std::string out = "Data: " + printable(c.source) + ", " + std::to_string(c.n_obs) + " observations of " +
                      std::to_string(t.n_var) + " variable" + (t.n_var == 1 ? "" : "s") + " (" + names + ")\n";

    if (run.fits.size() > 1) {
        out += "\nLevel counts compared by BIC (lowest kept, marked *)\n";
        TextTable cmp({"levels", "parameters", "log-likelihood", "BIC", "iterations", "converged"});
        // The loop index is also the value compared with run.selected, so the star marks a
        // position in run.fits and not a level count.
        for (size_t i = 0; i < run.fits.size(); ++i) {
            const zaltruvmix_fit_result& g = run.fits[i].result;
            // A degenerate fit stays in the table so that the skipped level count is visible, but
            // its log-likelihood and BIC are shown as dashes.
            const bool degenerate = g.status == ZALTRUVMIX_DEGENERATE;
            cmp.add({std::to_string(g.n_level) + (static_cast<int32_t>(i) == run.selected ? " *" : ""),
                     std::to_string(g.parameter_count), degenerate ? "-" : fixed(g.loglik),
                     degenerate ? "-" : fixed(g.bic), std::to_string(g.iterations),
                     degenerate ? "degenerate, skipped" : g.status == ZALTRUVMIX_CONVERGED ? "yes" : "no"});
        }
        out += cmp.str();
    }

    out += "\nModel: " + std::to_string(t.n_level) + " level" + (t.n_level == 1 ? "" : "s") + " per variable, " +
           std::to_string(t.n_config) + " configuration" + (t.n_config == 1 ? "" : "s") + " (" +
           std::to_string(t.n_level) + " diagonal, the rest in " + std::to_string(t.n_pattern) + " pattern" +
           (t.n_pattern == 1 ? "" : "s") + "); " + driver_name(c.settings.driver) + " driver, " +
           (c.settings.mean_sign.empty() ? "unconstrained" : "mean-sign constraints") + "\n";
    out += "  log-likelihood  " + fixed(r.loglik) + "\n";
    out += "  iterations      " + std::to_string(r.iterations) + " of at most " + std::to_string(c.settings.max_iter) +
           ", " + status_word(r.status) + " (tolerance " + general(c.settings.tol) + ")\n";
    out += "  numerics        " + std::string(r.numerics == ZALTRUVMIX_STABLE ? "stable" : "exact") +
           (r.variance_floor > 0 ? ", variance floor " + general(r.variance_floor) + " x each variable's variance"
                                 : "") +
           (r.accelerated ? ", accelerated (SQUAREM)" : "") + "\n";
    out += "  BIC             " + fixed(r.bic) + " with " + std::to_string(r.parameter_count) + " parameters\n";
    out += "  threads         " + std::to_string(r.threads) + threads_note(c, t, r) + "\n";
    out += "  lane vectors    " + std::to_string(r.vector_width) + "-bit\n";
    if (f.starts.size() > 1)
        out += "  starts          " + std::to_string(f.starts.size()) + " (seed " + std::to_string(c.settings.seed) +
               "); start " + std::to_string(r.kept_start) + " has the largest log-likelihood\n";
    else if (c.settings.start)
        out += "  start           explicit (--init)\n";

    out += "\nMeans and variances\n";
    TextTable mv({"variable", "level", "mean", "variance"});
    for (int32_t j = 0; j < t.n_var; ++j)
        for (int32_t l = 0; l < t.n_level; ++l) {
            // Means, variances and sign constraints share one flat layout with the levels of a
            // variable side by side: with three levels, level 2 of variable 1 is entry 1 * 3 + 2 =
            // 5.
            const size_t k = static_cast<size_t>(j * t.n_level + l);
            std::string level = std::to_string(l);
            if (!c.settings.mean_sign.empty()) level += " (sign " + std::to_string(c.settings.mean_sign[k]) + ")";
            mv.add({printable(c.names[static_cast<size_t>(j)]), level, general(p.mu[k]), general(p.sigma2[k])});
        }
    out += mv.str();

    out += "\nDiagonal configurations (every variable at one level)\n";
    TextTable diag({"level", "configuration", "weight"});
    // pi holds the weight of each diagonal configuration by level, and diagonal_code gives the
    // matching configuration code, which levels_of() expands into one level per variable.
    for (int32_t l = 0; l < t.n_level; ++l)
        diag.add({std::to_string(l), join(levels_of(t, t.diagonal_code[static_cast<size_t>(l)]), " "),
                  general(p.pi[static_cast<size_t>(l)])});
    out += diag.str();

    // With no off-diagonal patterns, for example when there is only one level, the whole section
    // is left out instead of printing a heading over nothing.
    if (t.n_pattern > 0) {
        out += "\nPatterns (composition: how many variables at each level; every configuration of a pattern has its "
               "weight)\n";
        TextTable pat({"pattern", "composition", "multiplicity", "weight", "multiplicity x weight"});
        for (int32_t q = 0; q < t.n_pattern; ++q) {
            const int32_t m = t.multiplicity[static_cast<size_t>(q)];
            // alpha is the weight of a single configuration, so the last column multiplies it by
            // the multiplicity to give the pattern's total: 6 configurations of weight 0.05 carry
            // 0.3.
            const double a = p.alpha[static_cast<size_t>(q)];
            pat.add({std::to_string(q + 1), join(composition(t, q), " "), std::to_string(m), general(a),
                     general(m * a)});
        }
        out += pat.str();
    }
    return out;
}

// Unlike summary(), this does not index run.fits with run.selected, so a run in which each fit
// degenerated can still be reported. Each begin call must be matched by its end call in the same
// nesting order.
std::string json(const Context& c, const Run& run) {
    JsonWriter w;
    w.begin_object();
    w.key("status").value(run.selected >= 0 ? "ok" : "degenerate");
    if (!run.message.empty()) w.key("message").value(run.message);
    w.key("data").begin_object();
    w.key("source").value(c.source);
    w.key("n_obs").value(c.n_obs);
    w.key("variables").begin_array(true);
    for (const auto& n : c.names) w.value(n);
    w.end_array().end_object();
    w.key("settings").begin_object();
    w.key("driver").value(driver_name(c.settings.driver));
    w.key("tol").value(c.settings.tol);
    w.key("max_iter").value(c.settings.max_iter);
    w.key("constrained").value(!c.settings.mean_sign.empty());
    if (!c.settings.mean_sign.empty()) w.key("mean_sign").array(c.settings.mean_sign);
    w.key("starts").value(c.settings.starts);
    // These are the requested settings. The fit's own numerics, thread count and acceleration come
    // from its result further down and may differ from what was asked for.
    w.key("numerics").value(c.settings.numerics == ZALTRUVMIX_STABLE ? "stable" : "exact");
    w.key("accelerate").value(c.settings.accelerate);
    w.key("seed").value(std::to_string(c.settings.seed));  // a string: JSON readers may not hold 64-bit integers
    w.key("explicit_start").value(c.settings.start.has_value());
    w.end_object();
    w.key("selected").value(run.selected);
    w.key("fits").begin_array();
    for (const LevelFit& f : run.fits) {
        const Tables& t = f.tables;
        const Parameters& p = f.parameters;
        const zaltruvmix_fit_result& r = f.result;
        w.begin_object();
        // This status only separates degenerate fits from the others. Whether a usable fit
        // converged or hit the iteration cap is told by the two booleans below.
        w.key("status").value(r.status == ZALTRUVMIX_DEGENERATE ? "degenerate" : "ok");
        if (!f.message.empty()) w.key("message").value(f.message);
        w.key("n_level").value(t.n_level);
        w.key("n_config").value(t.n_config);
        w.key("n_pattern").value(t.n_pattern);
        w.key("loglik").value(r.loglik);
        w.key("iterations").value(r.iterations);
        w.key("threads").value(r.threads);
        w.key("numerics").value(r.numerics == ZALTRUVMIX_STABLE ? "stable" : "exact");
        w.key("variance_floor").value(r.variance_floor);
        w.key("accelerated").value(r.accelerated != 0);
        w.key("vector_width").value(r.vector_width);
        w.key("converged").value(r.status == ZALTRUVMIX_CONVERGED);
        w.key("iteration_cap").value(r.status == ZALTRUVMIX_ITERATION_CAP);
        w.key("parameter_count").value(r.parameter_count);
        w.key("bic").value(r.bic);
        w.key("kept_start").value(r.kept_start);
        w.key("starts").begin_array();
        for (const zaltruvmix_start_record& s : f.starts) {
            w.begin_object(true);
            w.key("loglik").value(s.loglik).key("iterations").value(s.iterations);
            w.key("converged").value(s.status == ZALTRUVMIX_CONVERGED).end_object();
        }
        w.end_array();
        w.key("parameters").begin_object();
        w.key("pi").array(p.pi);
        w.key("alpha").array(p.alpha);
        // The first letter picks the array: "mu" takes p.mu and any other name p.sigma2, so a
        // further name in this list would need its own case.
        for (const auto* name : {"mu", "sigma2"}) {
            const std::vector<double>& v = name[0] == 'm' ? p.mu : p.sigma2;
            w.key(name).begin_array();
            // Cuts the flat array into one inner array per variable: with three levels, variable 1
            // gets entries 3 to 5.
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
            // Numbered from 1 as in the text summary, so that both reports call a pattern by the
            // same number; the arrays are still read with q.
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

// z must hold at least n_obs rows of t.n_config values, one observation after another, with the
// configurations in code order. Neither size is checked here.
void write_responsibilities(OutputFile& file, const Tables& t, const std::vector<double>& z, int32_t n_obs) {
    Chunked out(file);
    out.buf() += "observation";
    // The column name spells out the configuration's levels: one whose levels are 0, 2, 1 is
    // headed z_0_2_1. buf() is called for each column, so even a very wide heading is written in
    // pieces.
    for (int32_t c = 0; c < t.n_config; ++c) out.buf() += ",z_" + join(levels_of(t, c), "_");
    out.buf() += '\n';
    const double* row = z.data();
    for (int32_t obs = 1; obs <= n_obs; ++obs, row += t.n_config) {
        // Fetched once per row, so any flush falls between rows and the inner loop appends without
        // testing the size.
        std::string& b = out.buf();
        b += std::to_string(obs);
        for (int32_t c = 0; c < t.n_config; ++c) {
            b += ',';
            append_double(b, row[c]);
        }
        b += '\n';
    }
}

void write_classification(OutputFile& file, const Context& c, const Run& run) {
    const Tables& t = run.fits[static_cast<size_t>(run.selected)].tables;
    std::vector<int32_t> code(static_cast<size_t>(c.n_obs));
    std::vector<double> probability(code.size());
    zaltruvmix_report report;
    // Classification runs before the Chunked object is created, so a failure throws before this
    // function has written even the heading.
    if (zaltruvmix_classify(run.z.data(), c.n_obs, t.n_config, code.data(), probability.data(), &report) !=
        ZALTRUVMIX_OK)
        throw std::runtime_error(report.message);
    Chunked out(file);
    out.buf() += "observation,code";
    // The prefix is joined to the name before quoting, so that the quotes enclose the whole field:
    // a variable named a,b is headed "level_a,b" with the quotes around all of it.
    for (const std::string& n : c.names) out.buf().append(",").append(csv_field("level_" + n));
    out.buf() += ",probability\n";
    for (int32_t obs = 1; obs <= c.n_obs; ++obs) {
        const size_t i = static_cast<size_t>(obs - 1);
        std::string& b = out.buf();
        // The levels are joined with commas, so they fill one column per variable and line up with
        // the level_ headings above.
        b += std::to_string(obs) + "," + std::to_string(code[i]) + "," + join(levels_of(t, code[i]), ",") + ",";
        append_double(b, probability[i]);
        b += '\n';
    }
}

}  // namespace zaltruvmix::cli
