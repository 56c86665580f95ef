// zaltruvmix-fit: fits the mixture model to a CSV table and reports the fit.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "csv_reader.hpp"
#include "example_data.hpp"
#include "fit_runner.hpp"
#include "init_file.hpp"
#include "memory_check.hpp"
#include "model.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "signal_cleanup.hpp"
#include "zaltruvmix_host.h"

namespace zc = zaltruvmix::cli;

namespace {

// Exit codes, as documented in --help.
constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;
constexpr int kNoMemory = 3;
constexpr int kCannotWrite = 4;
constexpr int kDegenerate = 5;

struct Failure : std::runtime_error {
    Failure(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

struct Options {
    std::string input;
    std::vector<std::string> columns;
    std::string header = "auto";
    std::string delimiter = ",";
    std::string levels = "2";
    std::string driver = "e-first";
    double tol = 1e-6;
    int32_t max_iter = 1000;
    std::vector<int32_t> signs;
    std::string init;
    int32_t starts = 1;
    std::string seed = "0";
    int32_t threads = 0;
    std::string vector_width = "auto";
    std::string json, responsibilities, classify, trace;
    std::string max_memory;
    bool progress = false, quiet = false;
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

// "2", "2,3,4": each item a whole number; range checks are the host API's.
std::vector<int32_t> parse_levels(const std::string& text) {
    if (text.empty())
        throw Failure(kBadUsage, "--levels: no level count given; write one or more, such as --levels 2 or 2,3,4");
    std::vector<int32_t> levels;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (item.empty())
            throw Failure(kBadUsage, "--levels " + text + ": an empty item; separate level counts by single commas");
        int32_t v = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        if (ec != std::errc() || end != item.data() + item.size())
            throw Failure(kBadUsage, "--levels: '" + item + "' is not a whole number from 1 to 2147483647");
        levels.push_back(v);
        if (comma == std::string::npos) return levels;
        from = comma + 1;
    }
}

uint64_t parse_seed(const std::string& text) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw Failure(kBadUsage, "--seed: must be a whole number from 0 to 18446744073709551615 (got " + text + ")");
    return v;
}

void check_columns(const std::vector<std::string>& columns) {
    std::set<std::string> seen;
    for (const std::string& c : columns) {
        if (c.empty()) throw Failure(kBadUsage, "--columns: an empty item; separate columns by single commas");
        if (!seen.insert(c).second) throw Failure(kBadUsage, "--columns names " + c + " twice");
    }
}

char parse_delimiter(const std::string& text) {
    if (text == "tab" || text == "\\t") return '\t';
    if (text.size() != 1 || text == "\"" || text == "\n" || text == "\r")
        throw Failure(kBadUsage, "--delimiter: one character, such as ';', or 'tab' (got '" + text + "')");
    return text[0];
}

// Turns a refusal of the host API into the fitter's words: the argument's
// name becomes the option or file it came from.
Failure refused(const zaltruvmix_report& report, const std::string& source, const std::string& init_file) {
    static const std::map<std::string, std::string> options = {
        {"levels", "--levels"}, {"n_level", "--levels"}, {"max_iter", "--max-iter"}, {"starts", "--starts"},
        {"tol", "--tol"},       {"mean_sign", "--signs"}, {"driver", "--driver"}};
    const std::string argument = report.argument;
    std::string message = report.message;
    const std::string rest = message.rfind(argument + ": ", 0) == 0 ? message.substr(argument.size() + 2) : message;
    if (argument == "x") {
        const bool too_wide = rest.find("variables; at most") != std::string::npos;
        return Failure(kBadInput, source + ": " + rest + (too_wide ? " (choose some with --columns)" : ""));
    }
    if (argument == "start" || argument.rfind("start.", 0) == 0) return Failure(kBadInput, init_file + ": " + rest);
    const auto option = options.find(argument);
    return Failure(kBadUsage, (option == options.end() ? argument : option->second) + ": " + rest);
}

zc::Table read_table(const Options& o, const std::string& source) {
    zc::CsvOptions csv;
    csv.header = o.header == "yes" ? zc::HeaderMode::present
               : o.header == "no"  ? zc::HeaderMode::absent
                                   : zc::HeaderMode::automatic;
    csv.columns = o.columns;
    csv.delimiter = parse_delimiter(o.delimiter);
    const std::string text = o.input.empty() ? zc::kExampleCsv : read_file(o.input);
    zc::CsvResult parsed = zc::read_csv(text, csv);
    if (auto* e = std::get_if<zc::CsvError>(&parsed)) {
        std::string where = source;
        if (e->line > 0) where += ": line " + std::to_string(e->line);
        if (e->column > 0) where += ", column " + std::to_string(e->column);
        throw Failure(kBadInput, where + ": " + e->message);
    }
    zc::Table& table = std::get<zc::Table>(parsed);
    for (const std::string& note : table.notes) std::fprintf(stderr, "zaltruvmix-fit: %s: %s\n", source.c_str(), note.c_str());
    return std::move(table);
}

std::unique_ptr<zc::OutputFile> create(const std::string& path) {
    try {
        return path.empty() ? nullptr : std::make_unique<zc::OutputFile>(path);
    } catch (const std::runtime_error& e) {
        throw Failure(kCannotWrite, e.what());
    }
}

// Every file is finished before any is put in place: one that cannot be
// written leaves none of them.
void commit(const std::vector<zc::OutputFile*>& files) {
    try {
        for (auto* f : files)
            if (f) f->finish();
        for (auto* f : files)
            if (f) f->publish();
    } catch (const std::runtime_error& e) {
        throw Failure(kCannotWrite, e.what());
    }
}

int run(const Options& o, bool stdout_closed) {
    const std::vector<int32_t> levels = parse_levels(o.levels);
    check_columns(o.columns);
    zc::FitSettings settings;
    settings.driver = o.driver == "m-first" ? zc::Driver::m_first : zc::Driver::e_first;
    settings.tol = o.tol;
    settings.max_iter = o.max_iter;
    settings.mean_sign = o.signs;
    settings.starts = o.starts;
    settings.seed = parse_seed(o.seed);
    if (o.threads < 0) throw Failure(kBadUsage, "--threads: must be 0 (the CPUs this process may use) or more (got " +
                                                    std::to_string(o.threads) + ")");
    settings.threads = o.threads;
    settings.vector_width = o.vector_width == "auto" ? 0 : std::stoi(o.vector_width);
    if (!o.init.empty() && o.starts > 1)
        throw Failure(kBadUsage, "--init gives the one starting point; it cannot go with --starts");
    if (!o.init.empty() && levels.size() > 1)
        throw Failure(kBadUsage, "--init fits one level count; give --levels one value");
    std::optional<uint64_t> max_memory;
    if (!o.max_memory.empty() && !(max_memory = zc::parse_size(o.max_memory)))
        throw Failure(kBadUsage, "--max-memory: not a size: " + o.max_memory + " (say 512M or 4G)");
    try {
        zc::check_distinct_paths(o.input, {{"--json", o.json},
                                           {"--responsibilities", o.responsibilities},
                                           {"--classify", o.classify},
                                           {"--trace", o.trace}});
    } catch (const std::invalid_argument& e) {
        throw Failure(kBadUsage, e.what());
    }

    const std::string source = o.input.empty() ? zc::kExampleName : o.input == "-" ? "standard input" : o.input;
    const zc::Table table = read_table(o, source);
    const int32_t n_var = static_cast<int32_t>(std::min<size_t>(table.names.size(), 1 << 20));
    const int32_t n_codes = levels.size() == 1 && levels[0] > 0 ? levels[0] * std::min(n_var, 12) : 0;
    if (!o.signs.empty() && n_codes > 0 && n_var <= 12 && static_cast<int32_t>(o.signs.size()) != n_codes)
        throw Failure(kBadUsage, "--signs has " + std::to_string(o.signs.size()) + " codes; " +
                                     std::to_string(levels[0]) + " levels of " + std::to_string(n_var) +
                                     " variables need " + std::to_string(n_codes) +
                                     " (variable by variable, levels in order)");

    zaltruvmix_report report;
    zaltruvmix_fit_settings checked = zc::host_settings(settings, levels[0], nullptr);
    if (zaltruvmix_check_fit(table.values.data(), table.n_rows, n_var, levels.data(),
                             static_cast<int32_t>(levels.size()), &checked, &report) != ZALTRUVMIX_OK)
        throw refused(report, source, o.init);
    const zc::Data data{static_cast<int32_t>(table.n_rows), n_var, table.values};

    zaltruvmix_parameters start{};  // the explicit start as the host API sees it
    if (!o.init.empty()) {
        try {
            settings.start = zc::parse_init(read_file(o.init), zc::link(levels[0], data.n_var));
        } catch (const Failure&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw Failure(kBadInput, o.init + ": " + e.what());
        }
        zc::Parameters& p = *settings.start;
        start = {p.pi.data(), p.alpha.data(), p.mu.data(), p.sigma2.data()};
        checked.start = &start;
        if (zaltruvmix_check_fit(data.x.data(), data.n_obs, n_var, levels.data(), 1, &checked, &report) !=
            ZALTRUVMIX_OK)
            throw refused(report, source, o.init);
    }

    const bool want_z = !o.responsibilities.empty() || !o.classify.empty();
    // The estimate needs to know whether trace lines will be formatted.
    if (!o.trace.empty()) checked.sink.line = [](const char*, int64_t, void*) {};
    zaltruvmix_estimate cost;
    if (zaltruvmix_estimate_fit(data.n_obs, n_var, levels.data(), static_cast<int32_t>(levels.size()), &checked,
                                want_z ? 1 : 0, &cost, &report) != ZALTRUVMIX_OK)
        throw refused(report, source, o.init);
    const uint64_t own = o.classify.empty() ? 0 : static_cast<uint64_t>(data.n_obs) * 12;  // codes and probabilities
    if (auto refusal = zc::memory_refusal(cost, own, zc::memory_limit(max_memory))) throw Failure(kNoMemory, *refusal);
    if (!o.quiet && (cost.bytes > (1ULL << 30) || cost.iteration_operations > 1e9 || cost.table_operations > 1e9)) {
        char note[256];
        std::snprintf(note, sizeof note,
                      "zaltruvmix-fit: a large fit: about %s of memory, %.2g operations per iteration "
                      "and %.2g for the linking tables\n",
                      zc::size_text(static_cast<double>(cost.bytes)).c_str(), cost.iteration_operations,
                      cost.table_operations);
        std::fputs(note, stderr);
    }

    // Output files are created now, so that a path that cannot be written
    // fails before the fit, and they appear only once complete.
    auto json_file = create(o.json), resp_file = create(o.responsibilities), class_file = create(o.classify),
         trace_file = create(o.trace);

    const bool terminal = isatty(2) == 1;
    zc::Progress progress(!o.quiet && (o.progress || terminal), terminal, o.max_iter, o.starts);
    zc::Watchers watchers;
    if (trace_file) watchers.trace = [&](std::string_view line) { trace_file->write(line); };
    watchers.iteration = [&](const zaltruvmix_iteration& r) { progress.iteration(r); };
    const zc::Run result = zc::run_fits(data, levels, settings, want_z, watchers);
    progress.finish();

    const zc::Context context{source, table.names, data.n_obs, settings};
    if (result.status == ZALTRUVMIX_OUT_OF_MEMORY) throw Failure(kNoMemory, result.message);
    if (result.status != ZALTRUVMIX_OK && result.status != ZALTRUVMIX_DEGENERATE)
        throw Failure(kBadInput, result.message);
    if (result.selected < 0) {
        // Nothing to report as a fit; the JSON and the trace show what happened.
        if (json_file) json_file->write(zc::json(context, result));
        commit({json_file.get(), trace_file.get()});
        throw Failure(kDegenerate, result.message);
    }
    if (!result.message.empty()) std::fprintf(stderr, "zaltruvmix-fit: note: %s\n", result.message.c_str());

    const std::string text_out = zc::summary(context, result);
    if (json_file) json_file->write(zc::json(context, result));
    if (resp_file)
        zc::write_responsibilities(*resp_file, result.fits[static_cast<size_t>(result.selected)].tables, result.z,
                                   data.n_obs);
    if (class_file) {
        try {
            zc::write_classification(*class_file, context, result);
        } catch (const std::runtime_error& e) {
            throw Failure(kDegenerate, e.what());
        }
    }
    commit({json_file.get(), resp_file.get(), class_file.get(), trace_file.get()});
    if (stdout_closed) throw Failure(kCannotWrite, "standard output is closed: the summary was not written");
    std::fputs(text_out.c_str(), stdout);
    if (std::fflush(stdout) != 0) throw Failure(kCannotWrite, std::string("standard output: ") + std::strerror(errno));
    return 0;
}

// A closed standard descriptor would be handed to the next file opened, and
// the summary would land in it: each closed one is opened on /dev/null.
// Returns whether standard output was closed.
bool reopen_closed_standard_descriptors() {
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) {
            if (fd == 1) stdout_closed = true;
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) close(opened);
        }
    return stdout_closed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool stdout_closed = reopen_closed_standard_descriptors();
    zc::install_signal_cleanup();
    Options o;
    CLI::App app{
        "Fits a finite mixture model of multivariate continuous data by EM: every variable has latent levels, "
        "a configuration gives each variable one level, and configurations are weighted by pattern. "
        "Reads a CSV table (or, with no input, the bundled example), fits each level count of --levels, "
        "and prints the fit with the lowest BIC.\n\n"
        "Exit codes: 0 fitted; 1 bad input data or starting values; 2 bad command line; 3 not enough memory "
        "(the figures are given); 4 an output file or standard output cannot be written; 5 the fit degenerated "
        "(a variance reached 0 or the log-likelihood stopped being finite: try fewer levels or more starts).",
        "zaltruvmix-fit"};
    app.set_version_flag("--version", ZALTRUVMIX_VERSION_STRING);
    app.add_option("input", o.input, "CSV file, '-' for standard input; none: the bundled example");
    app.add_option("--columns", o.columns, "variables to fit, by header name or 1-based index (default: all)")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--header", o.header, "whether the first row names the columns; auto: when none of it is a number")
        ->check(CLI::IsMember({"auto", "yes", "no"}))
        ->capture_default_str();
    app.add_option("--delimiter", o.delimiter, "field delimiter: one character, or 'tab'")->capture_default_str();
    app.add_option("--levels", o.levels,
                   "levels per variable, 1 or more; a list such as 2,3,4 fits each and keeps the lowest BIC")
        ->capture_default_str();
    app.add_option("--driver", o.driver, "e-first: expectation step first; m-first: maximisation step first, "
                                         "from the responsibilities of the starting point")
        ->check(CLI::IsMember({"e-first", "m-first"}))
        ->capture_default_str();
    app.add_option("--tol", o.tol, "stop when the log-likelihood changes by less than this (0 or more)")
        ->capture_default_str();
    app.add_option("--max-iter", o.max_iter, "most iterations per fit, 0 to 2147483647")->capture_default_str();
    app.add_option("--signs", o.signs,
                   "mean-sign codes per variable and level (variable by variable), which fits with constraints: "
                   "-1 mean <= 0, 0 mean 0 and variance 1, 1 mean >= 0, any other value free; write --signs=-1,0,...")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--init", o.init, "JSON file of starting values: {\"pi\", \"alpha\", \"mu\", \"sigma2\"}");
    app.add_option("--starts", o.starts, "fit from this many starting points (1 or more) and keep the largest "
                                         "log-likelihood")
        ->capture_default_str();
    app.add_option("--seed", o.seed, "seed of the random starting points, 0 to 18446744073709551615")
        ->capture_default_str();
    app.add_option("--threads", o.threads, "threads a fit may run on; 0: the CPUs this process may use (every "
                                           "count gives the same fit)")
        ->capture_default_str();
    app.add_option("--vector-width", o.vector_width,
                   "widest lane vectors a fit may use, in bits: auto (the widest the processor has), 512, 256 or "
                   "128 (every width gives the same fit)")
        ->check(CLI::IsMember({"auto", "512", "256", "128"}))
        ->capture_default_str();
    app.add_option("--json", o.json, "write the fit as JSON to this file ('-': standard output)");
    app.add_option("--responsibilities", o.responsibilities, "write the responsibilities (CSV) to this file");
    app.add_option("--classify", o.classify, "write each observation's most probable configuration (CSV) to this file");
    app.add_option("--trace", o.trace, "write the fit trace of the library to this file");
    app.add_option("--max-memory", o.max_memory, "refuse fits that need more (e.g. 512M, 4G); default: the "
                                                  "available memory or the address-space limit, whichever is less");
    app.add_flag("--progress", o.progress, "show the progress on standard error even when it is not a terminal");
    app.add_flag("--quiet", o.quiet, "show no progress");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kBadUsage;
    }
    try {
        return run(o, stdout_closed);
    } catch (const Failure& e) {
        std::fprintf(stderr, "zaltruvmix-fit: %s\n", e.what());
        return e.code;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zaltruvmix-fit: out of memory: an allocation of the fitter failed\n");
        return kNoMemory;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zaltruvmix-fit: %s\n", e.what());
        return kBadInput;
    }
}
