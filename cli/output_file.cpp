#include "output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace zaltruvmix::cli {
namespace {

// Temporary files to remove if a signal ends the process.
constexpr int kSlots = 8;
std::atomic<const char*> pending[kSlots];

extern "C" void remove_pending(int sig) {
    for (auto& slot : pending)
        if (const char* path = slot.load()) unlink(path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

int claim_slot(const char* path) {
    static const bool installed = [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, remove_pending);
        return true;
    }();
    (void)installed;
    for (int i = 0; i < kSlots; ++i) {
        const char* empty = nullptr;
        if (pending[i].compare_exchange_strong(empty, path)) return i;
    }
    return -1;
}

std::runtime_error failure(const std::string& path, const char* what, int err) {
    return std::runtime_error(path + ": " + what + ": " + std::strerror(err));
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    temp_ = dir + "." + base + ".XXXXXX";
    const int fd = mkstemp(temp_.data());
    if (fd < 0) throw failure(path_, "cannot create the file", errno);
    slot_ = claim_slot(temp_.c_str());
    file_ = fdopen(fd, "w");
    if (!file_) {
        const int e = errno;
        close(fd);
        unlink(temp_.c_str());
        throw failure(path_, "cannot create the file", e);
    }
}

OutputFile::~OutputFile() {
    if (file_) {
        std::fclose(file_);
        unlink(temp_.c_str());
    }
    if (slot_ >= 0) pending[slot_].store(nullptr);
}

void OutputFile::write(std::string_view bytes) {
    if (error_ == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) error_ = errno ? errno : EIO;
}

void OutputFile::commit() {
    FILE* f = file_;
    file_ = nullptr;
    if (std::fflush(f) != 0 && error_ == 0) error_ = errno;
    // The mode mkstemp gives is private; an output file gets the usual one.
    const mode_t mask = umask(0);
    umask(mask);
    if (error_ == 0 && fchmod(fileno(f), 0666 & ~mask) != 0) error_ = errno;
    if (std::fclose(f) != 0 && error_ == 0) error_ = errno;
    if (error_ == 0 && std::rename(temp_.c_str(), path_.c_str()) != 0) error_ = errno;
    if (error_ != 0) {
        unlink(temp_.c_str());
        throw failure(path_, "cannot write the file", error_);
    }
}

}  // namespace zaltruvmix::cli
