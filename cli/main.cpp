// zaltruvmix-fit: fits the mixture model to a CSV table and reports the fit.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "csv_reader.hpp"
#include "example_data.hpp"
#include "fit_runner.hpp"
#include "init_file.hpp"
#include "model.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "zaltruvmix.h"

namespace zc = zaltruvmix::cli;

namespace {

// Exit codes, as documented in --help.
constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;
constexpr int kNoMemory = 3;
constexpr int kCannotWrite = 4;

struct Failure : std::runtime_error {
    Failure(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

struct Options {
    std::string input;
    std::vector<std::string> columns;
    std::string header = "auto";
    std::string delimiter = ",";
    std::vector<int32_t> levels{2};
    std::string driver = "e-first";
    double tol = 1e-6;
    int32_t max_iter = 1000;
    std::vector<int32_t> signs;
    std::string init;
    int32_t starts = 1;
    uint64_t seed = 0;
    std::string json, responsibilities, classify, trace;
    std::string max_memory;
};

std::string read_file(const std::string& path) {
    const bool is_stdin = path == "-";
    const int fd = is_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(kBadInput, path + ": cannot open: " + std::strerror(errno));
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            if (!is_stdin) close(fd);
            throw Failure(kBadInput, (is_stdin ? std::string("standard input") : path) + ": cannot read: " +
                                         std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (!is_stdin) close(fd);
    return text;
}

// Bytes from "123", "64K", "512M", "2G", "1T" (powers of 1024).
std::optional<uint64_t> parse_size(const std::string& s) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(s, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string unit = s.substr(used);
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.pop_back();
    if (!unit.empty() && unit.back() == 'i') unit.pop_back();
    double scale = 1;
    if (unit.size() > 1) return std::nullopt;
    if (!unit.empty()) {
        const std::string units = "KMGT";
        const size_t at = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
        if (at == std::string::npos) return std::nullopt;
        scale = std::pow(1024.0, static_cast<double>(at + 1));
    }
    if (!(v >= 0) || !std::isfinite(v * scale) || v * scale > 1.8e19) return std::nullopt;
    return static_cast<uint64_t>(v * scale);
}

// What this process may still allocate: the system's available memory, or
// less under a control group's limit.
std::optional<uint64_t> available_memory() {
    std::optional<uint64_t> avail;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        uint64_t kb = 0;
        meminfo >> kb;
        if (key == "MemAvailable:") avail = kb * 1024;
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    std::ifstream max_file("/sys/fs/cgroup/memory.max"), current_file("/sys/fs/cgroup/memory.current");
    uint64_t max = 0, current = 0;
    if (max_file >> max && current_file >> current) {
        const uint64_t room = max > current ? max - current : 0;
        avail = avail ? std::min(*avail, room) : room;
    }
    return avail;
}

std::string size_text(double bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 5) bytes /= 1024.0, ++u;
    char buf[64];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

// Shows the progress of a fit on standard error, at most ten times a second.
class Progress {
public:
    Progress(bool enabled, int32_t max_iter) : enabled_(enabled), max_iter_(max_iter) {}
    void begin(const std::string& label) { label_ = label, loglik_.clear(), last_ = {}; }
    void started(int64_t t) { show(t + 1, false); }
    void finished(int64_t t, std::optional<double> loglik) {
        if (loglik) {
            char buf[64];
            std::snprintf(buf, sizeof buf, ", log-likelihood %.6f", *loglik);
            loglik_ = buf;
        }
        show(t + 1, false);
    }
    void end() {
        if (enabled_ && shown_) std::fputs("\r\033[K", stderr), std::fflush(stderr);
        shown_ = false;
    }

private:
    void show(int64_t iteration, bool force) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\r\033[Kzaltruvmix-fit: %s: iteration %lld/%d%s", label_.c_str(),
                     static_cast<long long>(iteration), max_iter_, loglik_.c_str());
        std::fflush(stderr);
    }
    bool enabled_;
    int32_t max_iter_;
    bool shown_ = false;
    std::string label_, loglik_;
    std::chrono::steady_clock::time_point last_{};
};

zc::Data data_from(const zc::Table& table, const std::string& source) {
    const int64_t n_var = static_cast<int64_t>(table.names.size());
    if (n_var == 0) throw Failure(kBadInput, source + ": no columns to fit");
    if (table.n_rows < 2)
        throw Failure(kBadInput, source + ": " + std::to_string(table.n_rows) + " observation" +
                                     (table.n_rows == 1 ? "" : "s") + "; at least 2 are needed");
    if (table.n_rows > std::numeric_limits<int32_t>::max())
        throw Failure(kBadInput, source + ": more than 2^31 - 1 observations");
    if (n_var > zc::kMaxVariables)
        throw Failure(kBadInput, source + ": " + std::to_string(n_var) + " variables; at most " +
                                     std::to_string(zc::kMaxVariables) + " can be fitted (choose some with --columns)");
    return {static_cast<int32_t>(table.n_rows), static_cast<int32_t>(n_var), table.values};
}

// Checks every level count against the data before anything is fitted, and
// returns the number of configurations of the largest model.
int64_t check_models(const Options& o, const zc::Data& d) {
    int64_t largest = 0;
    for (int32_t L : o.levels) {
        if (L < 1) throw Failure(kBadUsage, "--levels must be at least 1 (got " + std::to_string(L) + ")");
        const auto n_config = zc::config_count(L, d.n_var);
        if (!n_config)
            throw Failure(kBadInput, "--levels " + std::to_string(L) + " with " + std::to_string(d.n_var) +
                                         " variables gives " + std::to_string(L) + "^" + std::to_string(d.n_var) +
                                         " configurations, more than 2^31 - 1");
        const size_t codes = static_cast<size_t>(d.n_var) * static_cast<size_t>(L);
        if (!o.signs.empty() && o.signs.size() != codes)
            throw Failure(kBadUsage, "--signs has " + std::to_string(o.signs.size()) + " codes; " +
                                         std::to_string(L) + " levels of " + std::to_string(d.n_var) +
                                         " variables need " + std::to_string(codes) +
                                         " (variable by variable, levels in order)");
        largest = std::max<int64_t>(largest, *n_config);
    }
    return largest;
}

void check_memory(const Options& o, const zc::Data& d, int64_t largest_config) {
    // Reporting responsibilities keeps the best start's and the best level
    // count's apart from the fit that runs.
    int copies = 1;
    if (!o.responsibilities.empty() || !o.classify.empty()) copies += (o.starts > 1) + (o.levels.size() > 1);
    const double bytes =
        static_cast<double>(d.n_obs) * static_cast<double>(largest_config) * sizeof(double) * copies;
    std::optional<uint64_t> limit;
    std::string what;
    if (!o.max_memory.empty()) {
        limit = parse_size(o.max_memory);
        if (!limit) throw Failure(kBadUsage, "--max-memory: not a size: " + o.max_memory + " (say 512M or 4G)");
        what = "the limit of --max-memory";
    } else {
        limit = available_memory();
        what = "the available memory";
    }
    if (limit && bytes > static_cast<double>(*limit))
        throw Failure(kNoMemory, "the responsibilities need " + size_text(bytes) + " (" + std::to_string(d.n_obs) +
                                     " observations x " + std::to_string(largest_config) + " configurations x 8 bytes" +
                                     (copies > 1 ? " x " + std::to_string(copies) + " to keep the best fit" : "") + "), more than " + what + " (" +
                                     size_text(static_cast<double>(*limit)) + ")");
}

int run(const Options& o) {
    zc::CsvOptions csv;
    csv.header = o.header == "yes" ? zc::HeaderMode::present
               : o.header == "no"  ? zc::HeaderMode::absent
                                   : zc::HeaderMode::automatic;
    csv.columns = o.columns;
    csv.delimiter = o.delimiter == "tab" ? '\t' : o.delimiter[0];
    const bool example = o.input.empty();
    const std::string source = example ? zc::kExampleName : o.input == "-" ? "standard input" : o.input;
    const std::string text = example ? zc::kExampleCsv : read_file(o.input);
    zc::CsvResult parsed = zc::read_csv(text, csv);
    if (auto* e = std::get_if<zc::CsvError>(&parsed)) {
        std::string where = source;
        if (e->line > 0) where += ": line " + std::to_string(e->line);
        if (e->column > 0) where += ", column " + std::to_string(e->column);
        throw Failure(kBadInput, where + ": " + e->message);
    }
    const zc::Table& table = std::get<zc::Table>(parsed);
    for (const std::string& note : table.notes) std::fprintf(stderr, "zaltruvmix-fit: %s: %s\n", source.c_str(), note.c_str());
    const zc::Data data = data_from(table, source);
    const int64_t largest_config = check_models(o, data);

    std::optional<zc::Parameters> init;
    if (!o.init.empty()) {
        if (o.starts > 1) throw Failure(kBadUsage, "--init gives the one starting point; it cannot go with --starts");
        if (o.levels.size() > 1) throw Failure(kBadUsage, "--init fits one level count; give --levels one value");
        try {
            init = zc::parse_init(read_file(o.init), zc::link(o.levels[0], data.n_var));
        } catch (const Failure&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw Failure(kBadInput, o.init + ": " + e.what());
        }
    }
    check_memory(o, data, largest_config);

    // Output files are created now, so that a path that cannot be written
    // fails before the fit, and they appear only once complete.
    auto create = [](const std::string& path) {
        try {
            return path.empty() ? nullptr : std::make_unique<zc::OutputFile>(path);
        } catch (const std::runtime_error& e) {
            throw Failure(kCannotWrite, e.what());
        }
    };
    auto json_file = create(o.json), resp_file = create(o.responsibilities), class_file = create(o.classify),
         trace_file = create(o.trace);

    zc::Run report;
    report.source = source;
    report.names = table.names;
    report.n_obs = data.n_obs;
    report.settings.driver = o.driver == "m-first" ? zc::Driver::m_first : zc::Driver::e_first;
    report.settings.tol = o.tol;
    report.settings.max_iter = o.max_iter;
    report.settings.mean_sign = o.signs;
    report.explicit_start = !o.init.empty();
    report.seed = o.seed;

    Progress progress(isatty(2) == 1, o.max_iter);
    zc::TraceSink sink;
    if (trace_file) sink.raw = [&](std::string_view bytes) { trace_file->write(bytes); };
    sink.started = [&](int64_t t) { progress.started(t); };
    sink.finished = [&](int64_t t, std::optional<double> ll) { progress.finished(t, ll); };

    const bool want_z = resp_file || class_file;
    std::vector<double> z, best_z;
    double best_bic = 0.0;
    for (int32_t L : o.levels) {
        zc::LevelFit level;
        level.tables = zc::link(L, data.n_var);
        const zc::Tables& t = level.tables;
        zc::SplitMix64 rng(o.seed);
        std::vector<double> level_z;
        for (int32_t s = 0; s < o.starts; ++s) {
            zc::Parameters start = s > 0 ? zc::random_start(data, t, rng) : init ? *init : zc::default_start(data, t);
            z.resize(static_cast<size_t>(data.n_obs) * static_cast<size_t>(t.n_config));
            progress.begin(std::to_string(L) + " levels" +
                           (o.starts > 1 ? ", start " + std::to_string(s + 1) + "/" + std::to_string(o.starts) : ""));
            zc::FitResult r = zc::run_fit(data, t, std::move(start), report.settings, z, sink);
            progress.end();
            level.starts.push_back({r.loglik, r.iterations, r.converged});
            const bool better = std::isfinite(r.loglik) && (!std::isfinite(level.fit.loglik) || r.loglik > level.fit.loglik);
            if (s == 0 || better) {
                level.fit = std::move(r);
                level.kept_start = s;
                if (want_z) std::swap(level_z, z);
            }
        }
        level.parameter_count = zc::parameter_count(t, o.signs);
        level.bic = zc::bic(level.fit.loglik, level.parameter_count, data.n_obs);
        const size_t index = report.fits.size();
        const bool better = std::isfinite(level.bic) && (index == 0 || !std::isfinite(best_bic) || level.bic < best_bic);
        if (index == 0 || better) {
            report.selected = index;
            best_bic = level.bic;
            if (want_z) std::swap(best_z, level_z);
        }
        report.fits.push_back(std::move(level));
    }

    const std::string text_out = zc::summary(report);
    if (json_file) json_file->write(zc::json(report));
    if (resp_file) zc::write_responsibilities(*resp_file, report.fits[report.selected].tables, best_z, data.n_obs);
    if (class_file) zc::write_classification(*class_file, report, best_z);
    try {
        for (auto* f : {json_file.get(), resp_file.get(), class_file.get(), trace_file.get()})
            if (f) f->commit();
    } catch (const std::runtime_error& e) {
        throw Failure(kCannotWrite, e.what());
    }
    std::fputs(text_out.c_str(), stdout);
    if (std::fflush(stdout) != 0) throw Failure(kCannotWrite, std::string("standard output: ") + std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Fits a finite mixture model of multivariate continuous data by EM: every variable has latent levels, "
        "a configuration gives each variable one level, and configurations are weighted by pattern. "
        "Reads a CSV table (or, with no input, the bundled example), fits each level count of --levels, "
        "and prints the fit with the lowest BIC.\n\n"
        "Exit codes: 0 fitted; 1 bad input data or starting values; 2 bad command line; 3 not enough memory; "
        "4 an output file cannot be written.",
        "zaltruvmix-fit"};
    app.set_version_flag("--version", ZALTRUVMIX_VERSION_STRING);
    app.add_option("input", o.input, "CSV file, '-' for standard input; none: the bundled example");
    app.add_option("--columns", o.columns, "variables to fit, by header name or 1-based index (default: all)")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--header", o.header, "whether the first row names the columns; auto: when none of it is a number")
        ->check(CLI::IsMember({"auto", "yes", "no"}))
        ->capture_default_str();
    app.add_option("--delimiter", o.delimiter, "character between the fields of a row, or 'tab'")
        ->check([](const std::string& d) {
            return d == "tab" || (d.size() == 1 && d != "\"" && d != "\n" && d != "\r")
                       ? std::string()
                       : std::string("a single character other than a quote or a line end, or 'tab'");
        })
        ->capture_default_str();
    app.add_option("--levels", o.levels, "levels per variable; a list such as 2,3,4 fits each and keeps the lowest BIC")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->capture_default_str();
    app.add_option("--driver", o.driver, "e-first: expectation step first; m-first: maximisation step first, "
                                         "from the responsibilities of the starting point")
        ->check(CLI::IsMember({"e-first", "m-first"}))
        ->capture_default_str();
    app.add_option("--tol", o.tol, "stop when the log-likelihood changes by less than this")
        ->capture_default_str();
    app.add_option("--max-iter", o.max_iter, "most iterations per fit")->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--signs", o.signs,
                   "mean-sign codes per variable and level (variable by variable), which fits with constraints: "
                   "-1 mean <= 0, 0 mean 0 and variance 1, 1 mean >= 0, any other value free; write --signs=-1,0,...")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--init", o.init, "JSON file of starting values: {\"pi\", \"alpha\", \"mu\", \"sigma2\"}");
    app.add_option("--starts", o.starts, "fit from this many starting points and keep the largest log-likelihood")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--seed", o.seed, "seed of the random starting points")->capture_default_str();
    app.add_option("--json", o.json, "write the fit as JSON to this file");
    app.add_option("--responsibilities", o.responsibilities, "write the responsibilities (CSV) to this file");
    app.add_option("--classify", o.classify, "write each observation's most probable configuration (CSV) to this file");
    app.add_option("--trace", o.trace, "write the fit trace of the library to this file");
    app.add_option("--max-memory", o.max_memory, "refuse fits whose responsibilities need more (e.g. 512M, 4G); "
                                                  "default: the available memory");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kBadUsage;
    }
    if (!std::isfinite(o.tol)) {
        std::fprintf(stderr, "zaltruvmix-fit: --tol must be finite\n");
        return kBadUsage;
    }
    try {
        return run(o);
    } catch (const Failure& e) {
        std::fprintf(stderr, "zaltruvmix-fit: %s\n", e.what());
        return e.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zaltruvmix-fit: %s\n", e.what());
        return kBadInput;
    }
}
