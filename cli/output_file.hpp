// An output file of the fitter, written as its kind wants:
// - a regular file, or a path that does not exist yet, is written under a
//   temporary name in the target's own directory and renamed into place by
//   publish(), so that it appears only complete; a symbolic link is followed
//   to its target (a dangling one creates it). An existing file keeps its
//   owner and mode; one with several hard links (or whose owner this process
//   cannot give the new file) is rewritten in place by publish() instead, so
//   the links stay one file, into space that finish() reserved: the old
//   content stays whole unless publish() runs.
// - "-", /dev/stdout, a device, a FIFO or a socket is written directly; none
//   of them is ever replaced.
// A file never published, or whose process a signal ends before publish(),
// leaves nothing and changes nothing.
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
    // Puts the finished file in place; throws as finish() does. A signal
    // during a rewrite in place would leave it half-written: the caller
    // holds them (HeldSignals).
    void publish();
    // Written as it goes: nothing to publish.
    bool direct() const { return kind_ == Kind::direct; }

private:
    enum class Kind { direct, replace, in_place, create };
    void reserve_in_target();
    void copy_into_target();

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // the file written, links followed
    std::string temp_;
    Kind kind_ = Kind::create;
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    FILE* file_ = nullptr;
    int target_fd_ = -1;  // a rewrite in place, from finish() to publish()
    off_t size_ = 0;      // the bytes it writes
    int error_ = 0;
    int slot_ = -1;
};

// Refuses (std::invalid_argument naming both) an output that is the same
// file, by device and inode, as an input or another output. Inputs are
// (what, path), "-" for standard input, whatever file it is; outputs are
// (option, path). An empty path is none; devices may be named more than once
// (/dev/null, say).
void check_distinct_paths(const std::vector<std::pair<std::string, std::string>>& inputs,
                          const std::vector<std::pair<std::string, std::string>>& outputs);

// Whether an output path means standard output.
bool names_standard_output(const std::string& path);

}  // namespace zaltruvmix::cli
