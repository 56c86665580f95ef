// An output file of the fitter, written as its kind wants:
// - a regular file, or a path that does not exist yet, is written under a
//   temporary name in the target's own directory and renamed into place by
//   commit(), so that it appears only complete; a symbolic link is followed
//   to its target (a dangling one creates it). An existing file keeps its
//   owner and mode; one with several hard links (or whose owner this process
//   cannot give the new file) is rewritten in place at commit instead, so
//   the links stay one file.
// - "-", /dev/stdout, a device, a FIFO or a socket is written directly; none
//   of them is ever replaced.
// A file never committed, or whose process a signal ends, leaves nothing.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zaltruvmix::cli {

class OutputFile {
public:
    // Throws std::runtime_error naming the file when it cannot be opened.
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Failures are remembered and reported by finish().
    void write(std::string_view bytes);
    // Completes the writing; throws std::runtime_error naming the file on any
    // write failure. Nothing is in place yet, so that several files can all
    // be finished before any of them appears.
    void finish();
    // Puts the finished file in place; throws as finish() does.
    void publish();

private:
    enum class Kind { direct, replace, in_place, create };
    void copy_into_target();

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // the file written, links followed
    std::string temp_;
    Kind kind_ = Kind::create;
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    FILE* file_ = nullptr;
    int error_ = 0;
    int slot_ = -1;
};

// Refuses (std::invalid_argument naming both) an output that names the input
// file or the same file as another output; `input` empty: none. Each entry is
// (option, path); devices may be named more than once (/dev/null, say).
void check_distinct_paths(const std::string& input, const std::vector<std::pair<std::string, std::string>>& outputs);

}  // namespace zaltruvmix::cli
