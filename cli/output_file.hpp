// An output file that appears only complete: it is written under a temporary
// name beside its destination and renamed into place by commit(). One that is
// never committed, or whose process is interrupted, leaves nothing behind.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace zaltruvmix::cli {

class OutputFile {
public:
    // Throws std::runtime_error naming the file when it cannot be created.
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Failures are remembered and reported by commit().
    void write(std::string_view bytes);
    // Throws std::runtime_error naming the file on any write failure.
    void commit();

    const std::string& path() const { return path_; }

private:
    std::string path_, temp_;
    FILE* file_ = nullptr;
    int error_ = 0;
    int slot_ = -1;
};

}  // namespace zaltruvmix::cli
