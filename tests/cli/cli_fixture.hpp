// Runs zaltruvmix-fit in a directory of its own, removed afterwards, with
// standard input from a string and standard output and error captured; a
// `prepare` step runs in the child before the program starts (descriptors,
// limits, user), and `started` lets a test act on the running process.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace cli_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Names in a directory, hidden ones included, sorted.
inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Result {
    int code = -1;    // exit status, or 128 + the signal that ended it
    int signal = 0;   // the signal that ended it, if one did
    std::string out, err;
};

struct Launch {
    std::string stdin_text;
    std::function<void()> prepare;           // in the child, after the standard descriptors are set
    std::function<void(pid_t)> started;      // in the parent, while the program runs
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "zaltruvmix-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    fs::path at(const std::string& name) const { return dir_ / name; }

    Result run(std::vector<std::string> args, const Launch& launch = {}) {
        const fs::path in = dir_ / ".stdin", out = dir_ / ".stdout", err = dir_ / ".stderr";
        spit(in, launch.stdin_text);
        args.insert(args.begin(), ZALTRUVMIX_FIT);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fds[] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666),
                               open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)};
            for (int fd = 0; fd < 3; ++fd) dup2(fds[fd], fd);
            for (int fd : fds) close(fd);
            if (chdir(dir_.c_str()) != 0) _exit(120);
            if (launch.prepare) launch.prepare();
            execve(argv[0], argv.data(), environ);
            _exit(121);
        }
        if (launch.started) launch.started(pid);
        int status = 0;
        waitpid(pid, &status, 0);
        Result r;
        if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status), r.code = 128 + r.signal;
        r.out = slurp(out);
        r.err = slurp(err);
        for (const auto& f : {in, out, err}) fs::remove(f);
        return r;
    }

    // Names in the test's directory, hidden ones included.
    std::vector<std::string> files() const { return files_in(dir_); }

    fs::path dir_;
};

}  // namespace cli_test
