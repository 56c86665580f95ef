// zaltruvmix-fit and the files and streams around it: every kind of output
// path, standard output closed, full or a broken pipe, signals and limits
// that end or hinder the process, storage beyond the limits, and progress.
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>

#include <climits>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <thread>

#include "cli_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::Cli;
using cli_test::files_in;
using cli_test::Launch;
using cli_test::Result;
using cli_test::slurp;
using cli_test::spit;

bool is_json(const std::string& text) { return nlohmann::json::accept(text); }

struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the fitter's own build is what counts; limits on its address space
#else                             // would only hit the sanitizers' reservations
constexpr bool kSanitized = false;
#endif

TEST_F(Cli, AnExistingFileIsReplacedWholeAndKeepsItsModeAndOwner) {
    spit(at("fit.json"), "old");
    ASSERT_EQ(chmod(at("fit.json").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) ASSERT_EQ(chown(at("fit.json").c_str(), 1234, 2345), 0);
    const Result r = run({"--json", "fit.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(is_json(slurp(at("fit.json"))));
    const struct stat st = status_of(at("fit.json"));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
    EXPECT_EQ(files(), std::vector<std::string>{"fit.json"});
}

// Rewritten in place, over shorter or longer old content.
TEST_F(Cli, HardLinksStayOneFile) {
    for (const std::string& old : {std::string("old"), std::string(1 << 20, 'x')}) {
        SCOPED_TRACE(old.size());
        spit(at("a.json"), old);
        ASSERT_EQ(link(at("a.json").c_str(), at("b.json").c_str()), 0);
        const Result r = run({"--json", "a.json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(is_json(slurp(at("b.json"))));
        EXPECT_EQ(slurp(at("b.json")), slurp(at("a.json")));
        EXPECT_EQ(status_of(at("a.json")).st_ino, status_of(at("b.json")).st_ino);
        EXPECT_EQ(status_of(at("a.json")).st_nlink, 2u);
        EXPECT_EQ(files(), (std::vector<std::string>{"a.json", "b.json"}));
        fs::remove(at("b.json"));
    }
}

TEST_F(Cli, SymbolicLinksAreFollowedToTheirTargetEvenDangling) {
    fs::create_directory(at("sub"));
    spit(at("sub/real.json"), "old");
    fs::create_symlink("sub/real.json", at("link.json"));
    fs::create_symlink("sub/new.json", at("dangling.json"));
    const Result r = run({"--json", "link.json", "--trace", "dangling.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(at("link.json")));
    EXPECT_TRUE(fs::is_symlink(at("dangling.json")));
    EXPECT_TRUE(is_json(slurp(at("sub/real.json"))));
    EXPECT_NE(slurp(at("sub/new.json")).find("sumpialpha"), std::string::npos);
    EXPECT_EQ(files(), (std::vector<std::string>{"dangling.json", "link.json", "sub"}));
}

TEST_F(Cli, ACharacterDeviceIsWrittenAndNeverReplaced) {
    if (mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted here";
    const Result r = run({"--json", "null", "--trace", "null"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(status_of(at("null")).st_mode));
    EXPECT_EQ(files(), std::vector<std::string>{"null"});
}

TEST_F(Cli, AFullDeviceIsAFailedWriteNamingIt) {
    const Result r = run({"--json", "/dev/full"});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("/dev/full: cannot write the file: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(S_ISCHR(status_of("/dev/full").st_mode));
}

TEST_F(Cli, AFifoWithAReaderReceivesTheOutputAndStaysAFifo) {
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = slurp(at("pipe")); });
    // The fitter finds no reader until the thread has opened its end.
    Result r;
    for (int attempt = 0; attempt < 200; ++attempt) {
        r = run({"--json", "pipe"});
        if (r.code != 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(is_json(received));
    EXPECT_TRUE(S_ISFIFO(status_of(at("pipe")).st_mode));
}

TEST_F(Cli, AFifoWithoutAReaderIsRefusedRatherThanWaitedFor) {
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    const Result r = run({"--json", "pipe"});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("pipe: cannot write the FIFO: no process reads it"), std::string::npos) << r.err;
    EXPECT_TRUE(S_ISFIFO(status_of(at("pipe")).st_mode));
}

TEST_F(Cli, AReadOnlyDirectoryFailsBeforeTheFitAndStaysEmpty) {
    fs::create_directory(at("ro"));
    ASSERT_EQ(chmod(at("ro").c_str(), 0555), 0);
    Launch launch;
    if (geteuid() == 0) {
        // Root writes anywhere: the fitter runs as nobody.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        launch.prepare = [] {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(122);
        };
    }
    const Result r = run({"--json", "ro/fit.json"}, launch);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("ro/fit.json: cannot create a temporary file in ro/: Permission denied"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(at("ro")));
}

// Every file read (the data, standard input, --init) against every output,
// by device and inode, whatever the paths' spelling; a hard link is the file.
TEST_F(Cli, AnOutputNamingAnInputOrAnotherOutputIsRefusedBeforeAnythingIsWritten) {
    const std::string data = "a,b\n1,2\n3,5\n2,2\n";
    const std::string init = R"({"pi":[0.5,0.5],"alpha":[0],"mu":[[1,2],[3,4]],"sigma2":[[1,1],[1,1]]})";
    spit(at("data.csv"), data);
    spit(at("init.json"), init);
    fs::create_symlink("data.csv", at("alias.csv"));
    ASSERT_EQ(link(at("init.json").c_str(), at("linked.json").c_str()), 0);
    const std::function<void()> data_on_stdin = [] { dup2(open("data.csv", O_RDONLY), 0); };
    struct Case {
        std::vector<std::string> args;
        const char* words;
        std::function<void()> prepare = nullptr;
    };
    const Case cases[] = {
        {{"data.csv", "--json", "data.csv"}, "--json data.csv names the input file data.csv, which would be lost"},
        {{"data.csv", "--trace", "alias.csv"}, "--trace alias.csv names the input file data.csv"},
        {{"alias.csv", "--classify", "./data.csv"}, "--classify ./data.csv names the input file alias.csv"},
        {{"--json", "out.json", "--trace", "./out.json"}, "--json out.json and --trace ./out.json name the same file"},
        {{"--responsibilities", "z.csv", "--classify", "z.csv"}, "--responsibilities z.csv and --classify z.csv"},
        {{"data.csv", "--init", "init.json", "--json", "init.json"}, "--json init.json names the --init file init.json"},
        {{"data.csv", "--init", "init.json", "--trace", "linked.json"}, "--trace linked.json names the --init file"},
        {{"-", "--json", "data.csv"}, "--json data.csv names the file on standard input", data_on_stdin},
        {{"--init", "-", "--json", "linked.json"}, "--json linked.json names the file on standard input",
         [] { dup2(open("init.json", O_RDONLY), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const Result r = run(c.args, {"", c.prepare, nullptr});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(slurp(at("data.csv")), data);
        EXPECT_EQ(slurp(at("init.json")), init);
        EXPECT_EQ(files(), (std::vector<std::string>{"alias.csv", "data.csv", "init.json", "linked.json"}));
    }
}

// An output on standard output has it to itself: the summary goes to
// standard error.
TEST_F(Cli, DashKeepsStandardOutputForTheOutput) {
    Result r = run({"--json", "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(is_json(r.out)) << r.out;
    EXPECT_EQ(r.err.rfind("Data: ", 0), 0u) << r.err;
    r = run({"--classify", "-", "--json", "fit.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("observation,code,level_eruptions,level_waiting,probability\n", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 273);
    EXPECT_NE(r.err.find("Data: "), std::string::npos);
    // With standard output closed, what was meant for it is an error, not lost.
    r = run({"--json", "-"}, {"", [] { close(1); }, nullptr});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("standard output is closed: an output named '-' cannot be written"), std::string::npos)
        << r.err;
}

// A temporary file beside the target must have a valid name too.
TEST_F(Cli, AnOutputOfTheLongestValidNameIsWritten) {
    const std::string name(NAME_MAX, 'j');
    spit(at(name), "old");
    ASSERT_EQ(link(at(name).c_str(), at("other").c_str()), 0);
    for (const char* links : {"hard-linked", "one link"}) {
        SCOPED_TRACE(links);
        const Result r = run({"--json", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(is_json(slurp(at(name))));
        fs::remove(at("other"));
    }
    EXPECT_EQ(files(), std::vector<std::string>{name});
}

// Standard output closed, full, or a pipe nobody reads: the fit completes,
// its files are written, and the failure is reported (exit 4).
TEST_F(Cli, StandardOutputThatCannotBeWrittenNeitherHangsNorEndsTheFit) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);  // the reader is gone before the fitter starts
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* words;
    };
    const Case cases[] = {
        {"closed", [] { close(1); }, "standard output is closed: the summary was not written"},
        {"full", [] { dup2(open("/dev/full", O_WRONLY), 1); }, "standard output: No space left on device"},
        {"broken pipe", [&] { dup2(pipe_fds[1], 1); }, "standard output: Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run({"--json", "fit.json", "--levels", "3"}, {"", c.prepare, nullptr});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_TRUE(is_json(slurp(at("fit.json"))));
        fs::remove(at("fit.json"));
    }
    close(pipe_fds[1]);
}

// Waits until the fitter has created its temporary files, then sends `sig`.
std::function<void(pid_t)> signal_once_started(const fs::path& dir, int sig) {
    return [dir, sig](pid_t pid) {
        for (int i = 0; i < 2000; ++i) {
            bool started = false;
            for (const auto& e : fs::directory_iterator(dir))
                started = started || e.path().filename().string().rfind(".trace.txt.", 0) == 0;
            if (started) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, sig);
    };
}

TEST_F(Cli, EverySignalThatEndsTheProcessLeavesNoTemporaryFile) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        Launch launch;
        launch.prepare = [] {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
        };
        launch.started = signal_once_started(dir_, sig);
        const Result r = run({"--levels", "6", "--tol", "0", "--max-iter", "100000000", "--json", "fit.json",
                              "--trace", "trace.txt"},
                             launch);
        EXPECT_EQ(r.signal, sig) << r.code << r.err;
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
}

// A file-size limit met by a new file, or by an existing one with one link or
// two: the old files are whole, the other file output is not published, and
// standard output, which cannot be taken back, has received nothing.
// SIGTERM during the fit leaves an existing output as it was, with one link
// or two; during a rewrite in place (seen by inotify as the first change of
// the old content) it waits until the file is whole.
TEST_F(Cli, SigtermLeavesAnOutputOldOrNewButWhole) {
    // 1000 iterations write 90 MB of trace; a fit to be stopped runs on.
    const auto command = [](const char* max_iter, const char* trace) {
        return std::vector<std::string>{"--levels", "3", "--tol", "0", "--max-iter", max_iter, "--quiet", "--trace", trace};
    };
    ASSERT_EQ(run(command("1000", "reference.txt")).code, 0);
    const std::string whole = slurp(at("reference.txt"));
    fs::remove(at("reference.txt"));
    struct Case {
        const char* what;
        bool linked;
        bool during_copy;
    };
    const Case cases[] = {{"plain, during the fit", false, false},
                          {"hard-linked, during the fit", true, false},
                          {"hard-linked, during the copy", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(at("trace.txt"), "old");
        if (c.linked) ASSERT_EQ(link(at("trace.txt").c_str(), at("other.txt").c_str()), 0);
        Launch launch;
        if (!c.during_copy) {
            launch.started = signal_once_started(dir_, SIGTERM);
        } else {
            launch.started = [&](pid_t pid) {
                const int watch = inotify_init1(IN_CLOEXEC);
                inotify_add_watch(watch, at("trace.txt").c_str(), IN_MODIFY);
                pollfd ready{watch, POLLIN, 0};
                // The reservation changes nothing that can be read: wait for the bytes.
                const auto unchanged = [&] {
                    char first[4] = {};
                    std::ifstream(at("trace.txt"), std::ios::binary).read(first, 3);
                    return std::string(first) == "old";
                };
                while (unchanged() && poll(&ready, 1, 60000) == 1) {
                    char events[4096];
                    if (read(watch, events, sizeof events) <= 0) break;
                }
                kill(pid, SIGTERM);
                close(watch);
            };
        }
        const Result r = run(command(c.during_copy ? "1000" : "100000000", "trace.txt"), launch);
        EXPECT_EQ(r.signal, SIGTERM) << r.code << r.err;
        EXPECT_EQ(r.out, "");
        const std::string left = slurp(at("trace.txt"));
        EXPECT_TRUE(c.during_copy ? left == whole : left == "old") << left.size() << " bytes of " << whole.size();
        if (c.linked) {
            EXPECT_EQ(status_of(at("trace.txt")).st_ino, status_of(at("other.txt")).st_ino);
            EXPECT_EQ(slurp(at("other.txt")), left);
        }
        const std::vector<std::string> expected =
            c.linked ? std::vector<std::string>{"other.txt", "trace.txt"} : std::vector<std::string>{"trace.txt"};
        EXPECT_EQ(files(), expected);
        fs::remove(at("other.txt"));
    }
}

TEST_F(Cli, AFileSizeLimitIsAFailedWriteNamingTheFileAndChangesNothing) {
    Launch launch;
    launch.prepare = [] {
        const rlimit small{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &small);
    };
    for (const int links : {0, 1, 2}) {
        SCOPED_TRACE(links);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        if (links > 0) spit(at("trace.txt"), "old");
        if (links > 1) ASSERT_EQ(link(at("trace.txt").c_str(), at("other.txt").c_str()), 0);
        const std::vector<std::string> before = files();
        const Result r = run({"--json", "-", "--classify", "classes.csv", "--trace", "trace.txt"}, launch);
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("trace.txt: cannot write the file: File too large"), std::string::npos) << r.err;
        EXPECT_EQ(files(), before);
        if (links > 0) EXPECT_EQ(slurp(at("trace.txt")), "old");
    }
}

// Runs `body` in a child with a private mount namespace and a tmpfs of
// `bytes` mounted on `dir`, which vanishes with the child: the body reports
// through files outside it. Skips where no mount namespace can be had.
void in_small_file_system(const fs::path& dir, uint64_t bytes, const std::function<void()>& body) {
    fs::create_directory(dir);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string size = "size=" + std::to_string(bytes);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
            _exit(77);
        body();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (it needs CAP_SYS_ADMIN)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A full disk, met while the temporary file is written (a plain output) or
// when the space of a rewrite in place is reserved (a hard-linked one):
// the old file is whole, no other output is published, and the message
// names the file that met the full disk.
TEST_F(Cli, AFullDiskChangesNoOutputAndNamesTheFileThatMetIt) {
    std::string text = "u,v\n";
    for (int i = 0; i < 3000; ++i) text += std::to_string(i % 7 + i % 2 * 9) + "," + std::to_string(i % 5 + i % 3 * 6) + "\n";
    spit(at("data.csv"), text);
    const std::vector<std::string> args = {"data.csv", "--levels", "3", "--max-iter", "5", "--json", "small/fit.json",
                                           "--responsibilities", "small/r.csv"};
    fs::create_directory(at("small"));
    ASSERT_EQ(run(args).code, 0);
    const uint64_t size = fs::file_size(at("small/r.csv"));
    fs::remove_all(at("small"));
    // Room for the old file and the new one, not for a second copy of it.
    const uint64_t room = size + size / 4 + size / 2;
    struct Case {
        const char* what;
        uint64_t old_size;
        bool linked;
        const char* words;
    };
    const Case cases[] = {
        {"hard-linked", size / 4, true, "small/r.csv: cannot reserve the "},
        {"plain", size, false, "small/r.csv: cannot write the file: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old(c.old_size, 'o');
        in_small_file_system(at("small"), room, [&] {
            spit(at("small/r.csv"), old);
            if (c.linked && link(at("small/r.csv").c_str(), at("small/r2.csv").c_str()) != 0) _exit(1);
            const Result r = run(args);
            std::string left;
            for (const std::string& name : files_in(at("small")))
                left += name + (slurp(at("small") / name) == old ? " old " : " changed ") +
                        std::to_string(status_of(at("small") / name).st_nlink) + "; ";
            spit(at("code"), std::to_string(r.code));
            spit(at("left"), left);
            spit(at("err"), r.err);
        });
        if (IsSkipped()) return;
        const std::string err = slurp(at("err"));
        EXPECT_EQ(slurp(at("code")), "4") << err;
        EXPECT_NE(err.find(c.words), std::string::npos) << err;
        EXPECT_EQ(err.find("fit.json"), std::string::npos) << err;
        EXPECT_EQ(slurp(at("left")), c.linked ? "r.csv old 2; r2.csv old 2; " : "r.csv old 1; ");
    }
}

// A million observations of two variables, as CSV.
std::string million_rows() {
    std::string text = "u,v\n";
    text.reserve(12'000'000);
    for (int i = 0; i < 1'000'000; ++i) text += std::to_string(i % 97) + "," + std::to_string(i % 89) + "\n";
    return text;
}

TEST_F(Cli, StorageBeyondTheLimitsIsRefusedWithTheFigures) {
    // 5000 levels of 2 variables: the pattern tables alone want 233 GiB.
    Result r = run({"--levels", "5000", "--json", "fit.json"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("(responsibilities 50.7 GiB, linking tables 233.0 GiB"), std::string::npos)
        << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{});
    if (kSanitized) return;

    spit(at("big.csv"), million_rows());
    Launch limited;
    limited.prepare = [] {
        const rlimit as{300u << 20, 300u << 20};
        setrlimit(RLIMIT_AS, &as);
    };
    // Six levels: 36 configurations, whose responsibilities alone take 275 MiB.
    r = run({"big.csv", "--levels", "6", "--json", "fit.json"}, limited);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("more than the room left under the address-space limit (ulimit -v)"), std::string::npos)
        << r.err;
    // Told to assume more than there is, the fit meets the limit when it
    // allocates: still exit 3, with the figure of what could not be had.
    r = run({"big.csv", "--levels", "6", "--json", "fit.json", "--max-memory", "100G"}, limited);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("the responsibilities (274.7 MiB) could not be had"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{"big.csv"});
}

TEST_F(Cli, ProgressIsShownWhenForcedAndSilencedByQuiet) {
    Result r = run({"--progress"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("zaltruvmix-fit: 2 levels: iteration 12/1000, log-likelihood -1147.806352, "),
              std::string::npos)
        << r.err;
    r = run({"--progress", "--quiet", "--levels", "2,3", "--starts", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run({"--progress", "--levels", "3", "--starts", "2"});
    EXPECT_NE(r.err.find("zaltruvmix-fit: 3 levels, start 2/2: iteration "), std::string::npos) << r.err;
}

}  // namespace
