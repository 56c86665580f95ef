#include "output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "signal_cleanup.hpp"

namespace zaltruvmix::cli {

bool names_standard_output(const std::string& path) { return path == "-" || path == "/dev/stdout"; }

namespace {

std::runtime_error failure(const std::string& path, const char* what, int err) {
    return std::runtime_error(path + ": " + what + ": " + std::strerror(err));
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Where a chain of symbolic links ends: the path itself when it is no link.
// A dangling link ends at the path it names; a loop is an error.
std::string follow_links(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        char buf[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0) return path;
        const std::string to(buf, static_cast<size_t>(n));
        path = to[0] == '/' ? to : directory_of(path) + to;
    }
    throw failure(path, "cannot follow the symbolic link", ELOOP);
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    if (names_standard_output(path_)) {
        const int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 || !(file_ = fdopen(fd, "w"))) throw failure(path_, "cannot write to standard output", errno);
        kind_ = Kind::direct;
        return;
    }
    target_ = follow_links(path_);
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw failure(path_, "cannot write the file", EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A FIFO without a reader would block the open: say so instead.
            const int fd = open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                throw errno == ENXIO ? std::runtime_error(path_ + ": cannot write the FIFO: no process reads it")
                                     : failure(path_, "cannot open", errno);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (!(file_ = fdopen(fd, "w"))) throw failure(path_, "cannot open", errno);
            kind_ = Kind::direct;
            return;
        }
        kind_ = st.st_nlink > 1 ? Kind::in_place : Kind::replace;
        mode_ = st.st_mode & 07777;
        owner_ = st.st_uid;
        group_ = st.st_gid;
        if (access(target_.c_str(), W_OK) != 0) throw failure(path_, "cannot write the file", errno);
    } else if (errno != ENOENT) {
        throw failure(path_, "cannot write the file", errno);
    }
    const size_t slash = target_.rfind('/');
    // Cut so that the temporary's name is as valid as the target's.
    const std::string base =
        (slash == std::string::npos ? target_ : target_.substr(slash + 1)).substr(0, NAME_MAX - 8);
    temp_ = directory_of(target_) + "." + base + ".XXXXXX";
    const int fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) {
        const std::string dir = directory_of(target_).empty() ? "." : directory_of(target_);
        throw std::runtime_error(path_ + ": cannot create a temporary file in " + dir + ": " + std::strerror(errno));
    }
    slot_ = register_temporary(temp_.c_str());
    file_ = fdopen(fd, "w+");
    if (!file_) {
        const int e = errno;
        close(fd);
        unlink(temp_.c_str());
        throw failure(path_, "cannot create the file", e);
    }
}

OutputFile::~OutputFile() {
    if (target_fd_ >= 0) close(target_fd_);
    if (file_) {
        std::fclose(file_);
        if (kind_ != Kind::direct) unlink(temp_.c_str());
    }
    release_temporary(slot_);
}

void OutputFile::write(std::string_view bytes) {
    if (error_ == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) error_ = errno ? errno : EIO;
}

// Opens the target of a rewrite in place and reserves the space the new
// content needs there, so that once the first byte changes no write can meet
// a full disk: a failure leaves the old content whole. (A file-size limit
// would have stopped the temporary, which is as long.)
void OutputFile::reserve_in_target() {
    const int fd = fileno(file_);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error_ = errno;
        return;
    }
    size_ = st.st_size;
    target_fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (target_fd_ < 0) {
        error_ = errno;
        return;
    }
    // Blocks beyond the old end, and in any holes, without changing the size.
    if (size_ > 0 && fallocate(target_fd_, FALLOC_FL_KEEP_SIZE, 0, size_) != 0) {
        const int e = errno;
        // Where nothing can be reserved, the old file's own blocks may do.
        struct stat old {};
        if (e != EOPNOTSUPP || fstat(target_fd_, &old) != 0 || old.st_blocks * 512 < size_) error_ = e;
    }
}

// Rewrites the reserved target with the temporary's bytes, then cuts it to
// their length: the target keeps its inode, so its links, owner and mode.
void OutputFile::copy_into_target() {
    const int from = fileno(file_);
    char buf[1 << 16];
    for (off_t at = 0; error_ == 0 && at < size_;) {
        const ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            break;
        }
        for (ssize_t done = 0; error_ == 0 && done < n;) {
            const ssize_t w = pwrite(target_fd_, buf + done, static_cast<size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error_ = w < 0 ? errno : EIO;
            else done += w;
        }
        at += n;
    }
    if (error_ == 0 && ftruncate(target_fd_, size_) != 0) error_ = errno;
    if (close(target_fd_) != 0 && error_ == 0) error_ = errno;
    target_fd_ = -1;
}

void OutputFile::finish() {
    if (error_ == 0 && std::fflush(file_) != 0) error_ = errno;
    const int fd = fileno(file_);
    if (error_ == 0 && kind_ == Kind::replace) {
        // The new file takes the old one's mode and owner; when the owner
        // cannot be given, the old file is rewritten in place instead.
        if (fchmod(fd, mode_) != 0) error_ = errno;
        if (error_ == 0 && fchown(fd, owner_, group_) != 0) kind_ = Kind::in_place;
    } else if (error_ == 0 && kind_ == Kind::create) {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) error_ = errno;
    }
    if (error_ == 0 && kind_ == Kind::in_place) {
        reserve_in_target();
        if (error_ != 0)
            throw std::runtime_error(path_ + ": cannot reserve the " + std::to_string(size_) +
                                     " bytes its rewrite in place needs (it has several hard links): " +
                                     std::strerror(error_) + "; it is left as it was");
    }
    if (error_ == 0 && kind_ == Kind::direct) {
        if (std::fclose(file_) != 0) error_ = errno;
        file_ = nullptr;
    }
    if (error_ != 0) throw failure(path_, "cannot write the file", error_);
}

void OutputFile::publish() {
    if (kind_ == Kind::direct) return;
    if (kind_ == Kind::in_place) copy_into_target();
    if (std::fclose(file_) != 0 && error_ == 0) error_ = errno;
    file_ = nullptr;
    if (error_ == 0 && kind_ != Kind::in_place && std::rename(temp_.c_str(), target_.c_str()) != 0) error_ = errno;
    if (kind_ == Kind::in_place || error_ != 0) unlink(temp_.c_str());
    release_temporary(slot_);
    slot_ = -1;
    if (error_ != 0) throw failure(path_, "cannot write the file", error_);
}

namespace {

// What a path names: an existing file by device and inode; a new one by its
// directory's identity and its name.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // new files only
    bool device = false;
    bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

// "-" is standard output for an output, standard input for an input.
std::optional<Identity> identity_of(const std::string& path, bool input) {
    struct stat st {};
    if (input && path == "-")
        return fstat(0, &st) == 0 ? std::optional(Identity{st.st_dev, st.st_ino, "", S_ISCHR(st.st_mode)})
                                  : std::nullopt;
    const std::string target = names_standard_output(path) ? "/dev/stdout" : follow_links(path);
    if (stat(target.c_str(), &st) == 0) return Identity{st.st_dev, st.st_ino, "", S_ISCHR(st.st_mode)};
    const std::string dir = directory_of(target).empty() ? "." : directory_of(target);
    if (stat(dir.c_str(), &st) != 0) return std::nullopt;  // its creation will fail and say why
    return Identity{st.st_dev, st.st_ino, target.substr(target.rfind('/') + 1), false};
}

}  // namespace

void check_distinct_paths(const std::vector<std::pair<std::string, std::string>>& inputs,
                          const std::vector<std::pair<std::string, std::string>>& outputs) {
    std::vector<std::optional<Identity>> ids, in;
    for (const auto& [option, path] : outputs) ids.push_back(path.empty() ? std::nullopt : identity_of(path, false));
    for (const auto& [what, path] : inputs) in.push_back(path.empty() ? std::nullopt : identity_of(path, true));
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!ids[i] || ids[i]->device) continue;
        for (size_t k = 0; k < inputs.size(); ++k)
            if (in[k] && *ids[i] == *in[k])
                throw std::invalid_argument(outputs[i].first + " " + outputs[i].second + " names " + inputs[k].first +
                                            ", which would be lost");
        for (size_t j = 0; j < i; ++j)
            if (ids[j] && *ids[j] == *ids[i])
                throw std::invalid_argument(outputs[j].first + " " + outputs[j].second + " and " + outputs[i].first +
                                            " " + outputs[i].second + " name the same file; give each its own");
    }
}

}  // namespace zaltruvmix::cli
