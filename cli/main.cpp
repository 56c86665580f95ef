// zaltruvmix-fit: fits the mixture model to a CSV table and reports the fit.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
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
// Used when no fit was selected, and also when the classification of a selected fit cannot be
// written.
constexpr int kDegenerate = 5;

// The host API's limit (zaltruvmix_check_fit): pattern multiplicities are
// counted with factorials, and 12! is the largest that fits 32 bits.
constexpr int32_t kMaxVariables = 12;

// An error that carries the exit code of the process. It derives from std::runtime_error, so a
// handler that turns runtime errors into another Failure must catch and rethrow this type first,
// or the code is lost.
struct Failure : std::runtime_error {
    Failure(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

// The command line as CLI11 stores it, before run interprets it. Lists, the seed and sizes stay
// text so that their own parsers can refuse malformed input in the fitter's words. For the file
// names, an empty string means that the option was not given.
struct Options {
    std::string input;
    std::string columns;
    std::string header = "auto";
    std::string delimiter = ",";
    std::string levels = "2";
    std::string driver = "e-first";
    double tol = 1e-6;
    int32_t max_iter = 1000;
    std::string signs;
    std::string init;
    int32_t starts = 1;
    std::string seed = "0";
    int32_t threads = 0;
    std::string numerics = "exact";
    double variance_floor = -1.0;
    bool accelerate = false;
    std::string vector_width = "auto";
    std::string json, responsibilities, classify, trace;
    std::string max_memory;
    bool progress = false, quiet = false;
};

// Returns the bytes as they are, with no conversion. The path "-" reads descriptor 0, which is
// left open because it was not opened here.
std::string read_file(const std::string& path) {
    const bool is_stdin = path == "-";
    const int fd = is_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(kBadInput, path + ": cannot open: " + std::strerror(errno));
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any data makes read fail with EINTR; that is no error of
        // the file, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the reason is saved first.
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

// A number that is the whole text, in decimal: std::errc() when read,
// invalid_argument when the text is anything else, result_out_of_range.
template <class T>
std::errc read_number(const std::string& text, T& value) {
    // std::from_chars skips no spaces and takes neither a leading '+' nor a "0x" prefix, and it
    // does not depend on the locale.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leftover text is judged before the range: "12a" stops at 'a' and is invalid_argument, while
    // "99999999999" read into an int32_t is consumed whole and gives result_out_of_range.
    return text.empty() || end != text.data() + text.size() ? std::errc::invalid_argument : ec;
}

// The items of a comma-separated list; an empty item is refused rather than
// dropped, so that "2,,3" or ",a" is never read as something else.
std::vector<std::string> list_items(const std::string& option, const std::string& text, const char* what) {
    std::vector<std::string> items;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // The part after the last comma is an item too, so "2," yields "2" and then an empty item,
        // which is refused. The returned list therefore has at least one item, and run relies on
        // that when it reads levels[0].
        items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (items.back().empty())
            throw Failure(kBadUsage, option + " " + text + ": an empty item; separate " + what + " by single commas");
        if (comma == std::string::npos) return items;
        from = comma + 1;
    }
}

// Range checks are the host API's; `range` says which numbers make sense.
std::vector<int32_t> whole_numbers(const std::string& option, const std::string& text, const char* what,
                                   const char* range) {
    std::vector<int32_t> numbers;
    for (const std::string& item : list_items(option, text, what)) {
        int32_t v = 0;
        // Any error is refused, including a number too large for int32_t. Zero and negative
        // numbers pass, because --signs needs them.
        if (read_number(item, v) != std::errc())
            throw Failure(kBadUsage, option + ": '" + item + "' is not a whole number " + range);
        numbers.push_back(v);
    }
    return numbers;
}

// The target is unsigned, so "-1" is refused instead of wrapping to the largest seed.
uint64_t parse_seed(const std::string& text) {
    uint64_t v = 0;
    if (read_number(text, v) != std::errc())
        throw Failure(kBadUsage, "--seed: must be a whole number from 0 to 18446744073709551615 (got " + text + ")");
    return v;
}

char parse_delimiter(const std::string& text) {
    // Both the word and the two characters backslash and t are accepted, since a shell passes "\t"
    // on unconverted.
    if (text == "tab" || text == "\\t") return '\t';
    // The size is in bytes, so a character that UTF-8 encodes in several is refused too. The quote
    // and the line breaks are excluded because they already have a meaning in CSV.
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
    // A message that starts with the argument's own name loses that prefix, since the option or
    // file name takes its place. With argument "tol", a message "tol: ..." comes out as "--tol:
    // ...".
    const std::string rest = message.rfind(argument + ": ", 0) == 0 ? message.substr(argument.size() + 2) : message;
    if (argument == "x") {
        // The hint about --columns is tied to the wording of the host's message; if that wording
        // changes, the hint silently disappears.
        const bool too_wide = rest.find("variables; at most") != std::string::npos;
        return Failure(kBadInput, source + ": " + rest + (too_wide ? " (choose some with --columns)" : ""));
    }
    // Matches the starting point as a whole and any of its members, named "start." and something
    // more. These values came from a file, so the exit code is that of bad input rather than bad
    // usage.
    if (argument == "start" || argument.rfind("start.", 0) == 0) return Failure(kBadInput, init_file + ": " + rest);
    const auto option = options.find(argument);
    // An argument without an entry in the map is reported under the host API's own name for it.
    return Failure(kBadUsage, (option == options.end() ? argument : option->second) + ": " + rest);
}

// Reads and parses the input, or the bundled example when no input was named. Errors become a
// Failure with the position in the file; notes of the reader go to standard error even under
// --quiet. The source argument is only a label for messages.
zc::Table read_table(const Options& o, const std::string& source) {
    zc::CsvOptions csv;
    csv.header = o.header == "yes" ? zc::HeaderMode::present
               : o.header == "no"  ? zc::HeaderMode::absent
                                   : zc::HeaderMode::automatic;
    if (!o.columns.empty()) csv.columns = list_items("--columns", o.columns, "columns");
    csv.delimiter = parse_delimiter(o.delimiter);
    // "--columns 1 2" leaves "2" as the input: say how a list is written.
    if (!o.columns.empty() && o.input != "-" && !o.input.empty() && access(o.input.c_str(), F_OK) != 0 &&
        errno == ENOENT)
        throw Failure(kBadInput, o.input + ": no such file (if it was meant as a column: --columns takes one "
                                           "comma-separated list, such as --columns 1,2,3 or 1-3)");
    const std::string text = o.input.empty() ? zc::kExampleCsv : read_file(o.input);
    zc::CsvResult parsed = zc::read_csv(text, csv);
    if (auto* e = std::get_if<zc::CsvError>(&parsed)) {
        std::string where = source;
        // A line or column of 0 or less means that the error has no such position, and that part
        // is left out.
        if (e->line > 0) where += ": line " + std::to_string(e->line);
        if (e->column > 0) where += ", column " + std::to_string(e->column);
        throw Failure(kBadInput, where + ": " + e->message);
    }
    zc::Table& table = std::get<zc::Table>(parsed);
    for (const std::string& note : table.notes) std::fprintf(stderr, "zaltruvmix-fit: %s: %s\n", source.c_str(), note.c_str());
    // table is a reference into parsed, so without std::move the return would copy all the values.
    return std::move(table);
}

// An empty path gives a null pointer, which the rest of run takes as "this output was not asked
// for".
std::unique_ptr<zc::OutputFile> create(const std::string& path) {
    try {
        return path.empty() ? nullptr : std::make_unique<zc::OutputFile>(path);
    } catch (const std::runtime_error& e) {
        throw Failure(kCannotWrite, e.what());
    }
}

// An output file and what it receives once the fit is done (nothing more
// for the trace, written as the fit ran).
struct Output {
    // Not owned: the unique_ptr in run must outlive the commit. Null when the option was not
    // given.
    zc::OutputFile* file;
    std::function<void(zc::OutputFile&)> write = nullptr;
};

// Every output is written and finished before any is put in place, so that
// one that cannot be written leaves none of them, and each is finished
// before the next is written, so that a full disk is reported for the file
// that met it. Standard output, devices and FIFOs, which cannot be taken
// back, come after the files; no signal can end the process while the files
// are put in place.
void commit(const std::vector<Output>& outputs) {
    try {
        // The first pass takes the outputs that are not direct, the second the direct ones. A
        // failure among the former thus throws before anything is written here to standard output
        // or a device.
        for (const bool direct : {false, true})
            for (const Output& o : outputs)
                if (o.file && o.file->direct() == direct) {
                    if (o.write) o.write(*o.file);
                    o.file->finish();
                }
        // Constructed after the slow writing and before the first publish, and destroyed at the
        // end of the block, so signals are held only while the files are put in place.
        const zc::HeldSignals held;
        for (const Output& o : outputs)
            if (o.file) o.file->publish();
    } catch (const Failure&) {
        // A writer may throw a Failure with a code of its own, as the one for --classify does; the
        // handler below would replace that code with kCannotWrite.
        throw;
    } catch (const std::runtime_error& e) {
        throw Failure(kCannotWrite, e.what());
    }
}

// Carries one command line through to its exit code. The order matters: settings are checked
// first, then paths, then the data is read and checked, then the starting values, then the memory
// estimate. Output files are created only after all of these, and published only after the fit.
// Each refusal leaves by a thrown Failure, which main prints; a return means success.
int run(const Options& o, bool stdout_closed) {
    const std::vector<int32_t> levels = whole_numbers("--levels", o.levels, "level counts", "from 1 to 2147483647");
    zc::FitSettings settings;
    settings.driver = o.driver == "m-first" ? zc::Driver::m_first : zc::Driver::e_first;
    settings.tol = o.tol;
    settings.max_iter = o.max_iter;
    if (!o.signs.empty())
        settings.mean_sign = whole_numbers("--signs", o.signs, "mean-sign codes", "(-1, 0, 1, or another for free)");
    settings.starts = o.starts;
    settings.seed = parse_seed(o.seed);
    if (o.threads < 0) throw Failure(kBadUsage, "--threads: must be 0 (the CPUs this process may use) or more (got " +
                                                    std::to_string(o.threads) + ")");
    settings.threads = o.threads;
    settings.numerics = o.numerics == "stable" ? ZALTRUVMIX_STABLE : ZALTRUVMIX_EXACT;
    settings.variance_floor = o.variance_floor;
    settings.accelerate = o.accelerate;
    if (!o.trace.empty() && o.numerics == "stable")
        throw Failure(kBadUsage, "--trace: the trace is the exact mode's; the stable mode writes none");
    // CLI11 has already limited the text to auto, 512, 256 or 128, so std::stoi gets digits that
    // fit an int.
    settings.vector_width = o.vector_width == "auto" ? 0 : std::stoi(o.vector_width);
    if (!o.init.empty() && o.starts > 1)
        throw Failure(kBadUsage, "--init gives the one starting point; it cannot go with --starts");
    // The lengths of the starting values depend on the level count, so one file cannot start fits
    // of several. Later code relies on this when it links and checks levels[0] alone.
    if (!o.init.empty() && levels.size() > 1)
        throw Failure(kBadUsage, "--init fits one level count; give --levels one value");
    std::optional<uint64_t> max_memory;
    // The assignment inside the condition keeps the parsed size; an empty optional means that the
    // text was not a size. Without the option max_memory stays empty, which leaves the limit to
    // memory_limit.
    if (!o.max_memory.empty() && !(max_memory = zc::parse_size(o.max_memory)))
        throw Failure(kBadUsage, "--max-memory: not a size: " + o.max_memory + " (say 512M or 4G)");
    // Standard input can be consumed only once, so the second reader would find it empty.
    if (o.input == "-" && o.init == "-")
        throw Failure(kBadUsage, "--init - and the data cannot both be read from standard input");
    // Pairs a path with the wording used for it in messages, since "-" alone would say little
    // there.
    const auto input = [](const std::string& what, const std::string& path) {
        return std::pair{path == "-" ? std::string("the file on standard input") : what + " " + path, path};
    };
    // Done before any file is read or created, so that a clash of names costs neither a fit nor an
    // input. It throws std::invalid_argument, which is a logic_error and would pass a handler for
    // runtime_error.
    try {
        zc::check_distinct_paths({input("the input file", o.input), input("the --init file", o.init)},
                                 {{"--json", o.json},
                                  {"--responsibilities", o.responsibilities},
                                  {"--classify", o.classify},
                                  {"--trace", o.trace}});
    } catch (const std::invalid_argument& e) {
        throw Failure(kBadUsage, e.what());
    }

    // An output on standard output keeps it for itself: the summary goes to
    // standard error.
    const bool stdout_taken = zc::names_standard_output(o.json) || zc::names_standard_output(o.responsibilities) ||
                              zc::names_standard_output(o.classify) || zc::names_standard_output(o.trace);
    if (stdout_closed && stdout_taken)
        throw Failure(kCannotWrite, "standard output is closed: an output named '-' cannot be written");

    const std::string source = o.input.empty() ? zc::kExampleName : o.input == "-" ? "standard input" : o.input;
    const zc::Table table = read_table(o, source);
    // The bound of 1048576 keeps the conversion to int32_t in range for an absurdly wide table. It
    // is far above the limit of 12 variables, so the clamped number is still refused as too many.
    const int32_t n_var = static_cast<int32_t>(std::min<size_t>(table.names.size(), 1 << 20));
    // In 64 bits: a level count of a billion is a valid int32_t.
    const int64_t n_codes = levels.size() == 1 && levels[0] > 0 ? int64_t{levels[0]} * n_var : 0;
    // host_settings passes the codes on as a bare pointer without a length, so their number has to
    // be compared here, ahead of the host's check.
    const size_t n_signs = settings.mean_sign.size();
    // For 2 levels of 3 variables, n_codes is 6, and 5 codes are refused. A table of more than 12
    // variables skips this message, so that the host's check can name the real problem.
    if (n_signs > 0 && n_codes > 0 && n_var <= kMaxVariables && static_cast<int64_t>(n_signs) != n_codes)
        throw Failure(kBadUsage, "--signs has " + std::to_string(n_signs) + (n_signs == 1 ? " code; " : " codes; ") +
                                     std::to_string(levels[0]) + " levels of " + std::to_string(n_var) +
                                     " variables need " + std::to_string(n_codes) +
                                     " (variable by variable, levels in order)");

    zaltruvmix_report report;
    // The starting point is left null in this first check: reading it needs linked tables, and
    // linking should wait until the level count and the number of variables have been accepted.
    zaltruvmix_fit_settings checked = zc::host_settings(settings, levels[0], nullptr);
    if (zaltruvmix_check_fit(table.values.data(), table.n_rows, n_var, levels.data(),
                             static_cast<int32_t>(levels.size()), &checked, &report) != ZALTRUVMIX_OK)
        throw refused(report, source, o.init);
    const zc::Data data{static_cast<int32_t>(table.n_rows), n_var, table.values};

    // Declared outside the block below because checked.start keeps pointing at it until the
    // estimate has been made.
    zaltruvmix_parameters start{};  // the explicit start as the host API sees it
    if (!o.init.empty()) {
        try {
            // The tables serve only to tell parse_init the expected lengths; run_fits links its
            // own again.
            settings.start = zc::parse_init(read_file(o.init), zc::link(levels[0], data.n_var));
        } catch (const Failure&) {
            // A Failure from read_file already names the file, and the handler below would put the
            // name in front a second time.
            throw;
        } catch (const std::runtime_error& e) {
            throw Failure(kBadInput, o.init + ": " + e.what());
        }
        // The pointers lead into the vectors inside settings.start, so that optional must not be
        // reassigned while checked is in use.
        zc::Parameters& p = *settings.start;
        start = {p.pi.data(), p.alpha.data(), p.mu.data(), p.sigma2.data()};
        checked.start = &start;
        // The second check repeats the first with the starting values added, for the single level
        // count that --init allows.
        if (zaltruvmix_check_fit(data.x.data(), data.n_obs, n_var, levels.data(), 1, &checked, &report) !=
            ZALTRUVMIX_OK)
            throw refused(report, source, o.init);
    }

    // Both outputs are derived from the responsibilities; without them the matrix, one value per
    // row and configuration, is neither allocated nor requested.
    const bool want_z = !o.responsibilities.empty() || !o.classify.empty();
    // The estimate needs to know whether trace lines will be formatted.
    if (!o.trace.empty()) checked.sink.line = [](const char*, int64_t, void*) {};
    zaltruvmix_estimate cost;
    if (zaltruvmix_estimate_fit(data.n_obs, n_var, levels.data(), static_cast<int32_t>(levels.size()), &checked,
                                want_z ? 1 : 0, &cost, &report) != ZALTRUVMIX_OK)
        throw refused(report, source, o.init);
    // Besides the library's storage: a record of every start of every level
    // count, with its line of JSON, and --classify's codes and probabilities.
    const uint64_t per_start = sizeof(zaltruvmix_start_record) + (o.json.empty() ? 0 : 80);
    // The cast to 64 bits comes before the products, which could overflow int32_t. A million rows
    // with --classify add 12000000 bytes; 3 level counts of 100 starts add 300 records, each with
    // 80 bytes more when --json is given.
    const uint64_t own = levels.size() * static_cast<uint64_t>(settings.starts) * per_start +
                         (o.classify.empty() ? 0 : static_cast<uint64_t>(data.n_obs) * 12);
    // Refusing here, before the fit allocates its storage, lets the user see the figures instead
    // of a failed allocation in the middle.
    if (auto refusal = zc::memory_refusal(cost, own, zc::memory_limit(max_memory))) throw Failure(kNoMemory, *refusal);
    // Any one of the three is enough: more than 1 GiB, or more than 1e9 operations in an iteration
    // or in the tables. The note tells the user why nothing may happen for a while.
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

    // Descriptor 2 is standard error, where the progress goes.
    const bool terminal = isatty(2) == 1;
    // --quiet wins over --progress. Without either, progress is shown only on a terminal, so a
    // redirected log stays free of it.
    zc::Progress progress(!o.quiet && (o.progress || terminal), terminal, o.max_iter, o.starts);
    zc::Watchers watchers;
    // Set only when a trace was asked for, because an empty function tells run_fits to install no
    // line callback. The lambda borrows trace_file, which outlives the call.
    if (trace_file) watchers.trace = [&](std::string_view line) { trace_file->write(line); };
    watchers.iteration = [&](const zaltruvmix_iteration& r) { progress.iteration(r); };
    const zc::Run result = zc::run_fits(data, levels, settings, want_z, watchers);
    // Comes before the messages below, which share standard error with the progress display.
    progress.finish();

    const zc::Context context{source, table.names, data.n_obs, settings};
    if (result.status == ZALTRUVMIX_OUT_OF_MEMORY) throw Failure(kNoMemory, result.message);
    // A degenerate status is let through: result.selected decides below whether there is a fit to
    // report.
    if (result.status != ZALTRUVMIX_OK && result.status != ZALTRUVMIX_DEGENERATE)
        throw Failure(kBadInput, result.message);
    // Has no writer because its lines were written during the fit, but it still goes through
    // commit to be finished and published with the others.
    const Output trace_output{trace_file.get()};
    const Output json_output{json_file.get(), [&](zc::OutputFile& f) { f.write(zc::json(context, result)); }};
    // A negative index means that no level count gave a usable fit, so the code below may use it
    // as an index into result.fits.
    if (result.selected < 0) {
        // Nothing to report as a fit; the JSON and the trace show what happened.
        commit({trace_output, json_output});
        throw Failure(kDegenerate, result.message);
    }
    if (!result.message.empty()) std::fprintf(stderr, "zaltruvmix-fit: note: %s\n", result.message.c_str());
    // Every fit is examined, not just the selected one: a level count that stopped at the
    // iteration cap may have lost the comparison for that reason.
    for (const zc::LevelFit& f : result.fits)
        if (f.result.status == ZALTRUVMIX_ITERATION_CAP)
            std::fprintf(stderr, "zaltruvmix-fit: warning: %s\n", f.message.c_str());

    // Built before the commit, so that an exception while formatting it ends the run with no
    // output file in place.
    const std::string text_out = zc::summary(context, result);
    commit({trace_output, json_output,
            {resp_file.get(),
             [&](zc::OutputFile& f) {
                 // run_fits has cut z to the configurations of the selected fit, so these tables
                 // and the matrix agree in width.
                 zc::write_responsibilities(f, result.fits[static_cast<size_t>(result.selected)].tables, result.z,
                                            data.n_obs);
             }},
            {class_file.get(), [&](zc::OutputFile& f) {
                 try {
                     zc::write_classification(f, context, result);
                 } catch (const std::runtime_error& e) {
                     // Gives the classification's own failure exit code 5; commit rethrows a
                     // Failure untouched, and since this happens before publishing, no file is put
                     // in place.
                     throw Failure(kDegenerate, e.what());
                 }
             }}});
    // Standard output now leads to /dev/null, where the write below would succeed and lose the
    // summary unnoticed. The output files are already in place at this point, and only the exit
    // code tells of the loss.
    if (stdout_closed && !stdout_taken)
        throw Failure(kCannotWrite, "standard output is closed: the summary was not written");
    FILE* const summary_stream = stdout_taken ? stderr : stdout;
    std::fputs(text_out.c_str(), summary_stream);
    // stdio buffers the text, so a full disk or another write error may show only when the buffer
    // is flushed.
    if (std::fflush(summary_stream) != 0)
        throw Failure(kCannotWrite, std::string(stdout_taken ? "standard error: " : "standard output: ") +
                                        std::strerror(errno));
    return 0;
}

// A closed standard descriptor would be handed to the next file opened, and
// the summary would land in it: each closed one is opened on /dev/null.
// Returns whether standard output was closed.
bool reopen_closed_standard_descriptors() {
    bool stdout_closed = false;
    // Goes upwards because open returns the lowest free descriptor: once those below are in use,
    // the new one is fd itself. With 0 and 1 both closed, the first open gives 0 and the second 1.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) {
            if (fd == 1) stdout_closed = true;
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            // A descriptor other than the one wanted is closed again rather than leaked.
            if (opened >= 0 && opened != fd) close(opened);
        }
    return stdout_closed;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to run before anything opens a file, or that file could take the number of a closed
    // standard descriptor.
    const bool stdout_closed = reopen_closed_standard_descriptors();
    zc::install_signal_cleanup();
    Options o;
    CLI::App app{
        "Fits a finite mixture model of multivariate continuous data by EM: every variable has latent levels, "
        "a configuration gives each variable one level, and configurations are weighted by pattern. "
        "Reads a CSV table (or, with no input, the bundled example), fits each level count of --levels, "
        "and prints the fit with the lowest BIC.\n\n"
        "At most " + std::to_string(kMaxVariables) + " variables: a fit's cost grows as levels^variables "
        "(the configurations each observation is weighed against: 2 levels of 12 variables give 4096, 3 levels "
        "531441), and the patterns' multiplicities are counted with factorials, of which 12! is the largest in 32 "
        "bits.\n\n"
        "Exit codes: 0 fitted; 1 bad input data or starting values; 2 bad command line; 3 not enough memory "
        "(the figures are given); 4 an output file or standard output cannot be written; 5 the fit degenerated "
        "(a variance reached 0 or the log-likelihood stopped being finite: try fewer levels or more starts).",
        "zaltruvmix-fit"};
    app.set_version_flag("--version", ZALTRUVMIX_VERSION_STRING);
    // CLI11 reads "0x10" and "" as values; these options take neither.
    const CLI::Validator given(
        [](std::string& v) { return v.empty() ? "an empty value: give one, or leave the option out" : ""; }, "");
    // Out of range, a decimal number is still one: the host API says which.
    const CLI::Validator decimal(
        [](std::string& v) {
            // The value is only tested and then dropped; CLI11 does its own conversion into the
            // option's variable afterwards.
            double d;
            return read_number(v, d) != std::errc::invalid_argument ? "" : "'" + v + "' is not a decimal number";
        },
        "");
    const CLI::Validator whole(
        [](std::string& v) {
            int64_t i;
            // Unlike the decimal check, this also refuses numbers out of range, but the range is
            // that of int64_t: 3000000000 passes here, before CLI11 converts the text to the
            // option's int32_t.
            return read_number(v, i) == std::errc() ? "" : "'" + v + "' is not a whole number";
        },
        "");
    app.add_option("input", o.input, "CSV file, '-' for standard input; none: the bundled example")->check(given);
    app.add_option("--columns", o.columns,
                   "variables to fit, comma-separated: header names, 1-based numbers and ranges of them, such as "
                   "a,c or 1-4 or 1,3-5 (default: all; at most " + std::to_string(kMaxVariables) + ")")
        ->type_name("LIST")
        ->check(given);
    app.add_option("--header", o.header, "whether the first row names the columns; auto: when none of it is a number")
        ->check(CLI::IsMember({"auto", "yes", "no"}))
        ->capture_default_str();
    // Has no check for an empty value because parse_delimiter refuses any text that is not one
    // character or a name for the tab.
    app.add_option("--delimiter", o.delimiter, "field delimiter: one character, or 'tab'")->capture_default_str();
    app.add_option("--levels", o.levels,
                   "levels per variable, 1 or more; a list such as 2,3,4 fits each and keeps the lowest BIC")
        ->check(given)
        ->capture_default_str();
    app.add_option("--driver", o.driver, "e-first: expectation step first; m-first: maximisation step first, "
                                         "from the responsibilities of the starting point")
        ->check(CLI::IsMember({"e-first", "m-first"}))
        ->capture_default_str();
    app.add_option("--tol", o.tol, "stop when the log-likelihood changes by less than this (0 or more)")
        ->check(decimal)
        ->capture_default_str();
    app.add_option("--max-iter", o.max_iter, "most iterations per fit, 0 to 2147483647")
        ->check(whole)
        ->capture_default_str();
    app.add_option("--signs", o.signs,
                   "mean-sign codes per variable and level (variable by variable), which fits with constraints: "
                   "-1 mean <= 0, 0 mean 0 and variance 1, 1 mean >= 0, any other value free; write --signs=-1,0,...")
        ->type_name("LIST")
        ->check(given);
    app.add_option("--init", o.init,
                   "JSON file of starting values: {\"pi\", \"alpha\", \"mu\", \"sigma2\"}, or the --json output of "
                   "an earlier fit (its fit of the --levels count); '-': standard input")
        ->check(given);
    app.add_option("--starts", o.starts, "fit from this many starting points (1 or more) and keep the largest "
                                         "log-likelihood")
        ->check(whole)
        ->capture_default_str();
    // Kept as text for parse_seed, which gives its own message for an empty or malformed seed.
    app.add_option("--seed", o.seed, "seed of the random starting points, 0 to 18446744073709551615")
        ->capture_default_str();
    app.add_option("--threads", o.threads, "threads a fit may run on; 0: the CPUs this process may use (every "
                                           "count gives the same fit)")
        ->check(whole)
        ->capture_default_str();
    app.add_option("--numerics", o.numerics, "exact: the library's drivers, bit for bit; stable: the same model and "
                                             "updates with densities in the log domain, so that no row underflows")
        ->check(CLI::IsMember({"exact", "stable"}))
        ->capture_default_str();
    // The default is not captured for the help text: -1 only marks that the option was not given,
    // and the mode then picks its own floor.
    app.add_option("--variance-floor", o.variance_floor,
                   "add this multiple of each variable's variance to its variances at every M-step (stable numerics; "
                   "default 0 in the exact mode, 1e-6 in the stable mode)")
        ->check(decimal);
    app.add_flag("--accelerate", o.accelerate, "squared extrapolation (SQUAREM) over the EM steps, falling back to "
                                                "the plain step where it would leave the parameter space or lower "
                                                "the log-likelihood (stable numerics)");
    app.add_option("--vector-width", o.vector_width,
                   "widest lane vectors a fit may use, in bits: auto (the widest the processor has), 512, 256 or "
                   "128 (every width gives the same fit)")
        ->check(CLI::IsMember({"auto", "512", "256", "128"}))
        ->capture_default_str();
    app.add_option("--json", o.json,
                   "write the fit as JSON to this file ('-': standard output, and the summary to standard error)")
        ->check(given);
    app.add_option("--responsibilities", o.responsibilities, "write the responsibilities (CSV) to this file")
        ->check(given);
    app.add_option("--classify", o.classify, "write each observation's most probable configuration (CSV) to this file")
        ->check(given);
    app.add_option("--trace", o.trace, "write the fit trace of the library to this file")->check(given);
    app.add_option("--max-memory", o.max_memory, "refuse fits that need more (e.g. 512M, 4G); default: the "
                                                  "available memory or the address-space limit, whichever is less")
        ->check(given);
    app.add_flag("--progress", o.progress, "show the progress on standard error even when it is not a terminal");
    app.add_flag("--quiet", o.quiet, "show no progress");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error, and returns 0 for the first two.
        // CLI11's other codes are folded into 2, so that they do not collide with the documented
        // ones.
        const int code = app.exit(e);
        return code == 0 ? 0 : kBadUsage;
    }
    try {
        return run(o, stdout_closed);
    } catch (const Failure& e) {
        // The handlers go from the specific to the general: Failure and std::bad_alloc both derive
        // from std::exception, and the last handler would give them exit code 1.
        std::fprintf(stderr, "zaltruvmix-fit: %s\n", e.what());
        return e.code;
    } catch (const std::bad_alloc&) {
        // A fixed text, because building a string could need the memory that has just run out.
        std::fprintf(stderr, "zaltruvmix-fit: out of memory: an allocation of the fitter failed\n");
        return kNoMemory;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zaltruvmix-fit: %s\n", e.what());
        return kBadInput;
    }
}
