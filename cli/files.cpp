#include "files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace velmar {

// ---- source ----

namespace {

int open_regular_file(const std::string& path, std::uint64_t& size) {
    if (path.empty()) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

}  // namespace

FileSource::FileSource(const std::string& path, const std::string& fallback) {
    fd_ = open_regular_file(path, size_);
    if (fd_ < 0 && fallback != path) fd_ = open_regular_file(fallback, size_);
    if (fd_ < 0) throw Fatal(message::open_source);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::read(std::uint8_t* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd_, buf + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        // A file that ends early is a truncated module, which the stages know how to treat; a
        // failing disk is not, and nothing read after it could be trusted.
        if (got < 0) throw Fatal(message::read_source);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    pos_ += done;
    return done;
}

std::uint64_t FileSource::skip(std::uint64_t n) {
    // Seeking past the end succeeds on POSIX, so the skip is bounded by the size first.
    const std::uint64_t step = std::min(n, size_ > pos_ ? size_ - pos_ : 0);
    if (step == 0) return 0;
    if (::lseek(fd_, static_cast<off_t>(step), SEEK_CUR) < 0) return 0;
    pos_ += step;
    return step;
}

// ---- destination ----

namespace {

// The temporary file of the run, removed by the signal handler when the run is interrupted.
// A fixed buffer, since the handler may touch nothing but async-signal-safe calls.
char pending_temp[4096] = {};

extern "C" void remove_pending_and_die(int sig) {
    if (pending_temp[0] != '\0') ::unlink(pending_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void guard_temp(const std::string& path) {
    if (path.size() >= sizeof pending_temp) return;  // too long to guard; still removed on errors
    std::memcpy(pending_temp, path.c_str(), path.size() + 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, remove_pending_and_die);
}

void unguard_temp() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    pending_temp[0] = '\0';
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FileDestination::FileDestination(std::string path) : path_(std::move(path)) {}

FileDestination::~FileDestination() { discard(); }

ByteSink& FileDestination::create() {
    if (path_.empty() || path_.back() == '/' || is_directory(path_))
        throw Fatal(message::open_destination);
    // The temporary file lives in the destination's directory, so that the final rename stays
    // on one file system and cannot fail half-way.
    const std::size_t slash = path_.rfind('/');
    // Its name does not grow with the destination's, which may already be as long as a name
    // can be.
    const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string candidate = dir + ".velmar-" + std::to_string(::getpid()) + "-" +
                                      std::to_string((seed + attempt * 7919ull) % 1000000) +
                                      ".tmp";
        // 0666 less the umask: the permissions of any new file, not those of a private one.
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temp_path_ = candidate;
            guard_temp(temp_path_);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) throw Fatal(message::open_destination);
    return *this;
}

// Disk space is claimed a few megabytes ahead of the writes. A file system with delayed
// allocation (ext4, XFS) otherwise reserves the space of a new file page by page as the writes
// arrive, which is the larger part of the kernel's cost of writing a large file; for space
// already claimed it merely looks the blocks up. What lies past the end when the file is
// finished is given back. Both calls cost a fixed fraction of a millisecond, so a small file
// claims nothing. It is only a hint: where the file system declines (no support, a full disk),
// the writes go on exactly as they would have.
void FileDestination::claim_space(std::uint64_t end) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    constexpr std::uint64_t claim_from = 4 << 20;  // claims pay for files larger than this
    if (end <= claim_from) return;
    // Ahead by half of what the file holds already, between 1 and 8 MiB: the larger the file,
    // the fewer the calls, and what is given back at the end stays small.
    constexpr std::uint64_t min_ahead = 1 << 20, max_ahead = 8 << 20;
    const std::uint64_t target = end + std::clamp(written_ / 2, min_ahead, max_ahead);
    // From the end of what is claimed or written; KEEP_SIZE: the file's size stays that of what
    // was written, whatever is claimed.
    const std::uint64_t from = std::max(claimed_, written_);
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(target - from)) == 0) {
        claimed_ = target;
        return;
    }
#else
    (void)end;
#endif
    claiming_ = false;
}

void FileDestination::write(const std::uint8_t* data, std::size_t n) {
    if (claiming_ && written_ + n > claimed_) claim_space(written_ + n);
    while (n != 0) {
        const ssize_t put = ::write(fd_, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Fatal(message::write_destination);
        data += put;
        n -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

void FileDestination::commit() {
    // Claimed space past the end is given back (a truncation to the file's own size).
    if (claimed_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        discard();
        throw Fatal(message::write_destination);
    }
    const int fd = fd_;
    fd_ = -1;
    // A failed close can be the first report of a failed write (network file systems).
    if (::close(fd) != 0 || ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        discard();
        throw Fatal(message::write_destination);
    }
    temp_path_.clear();  // it is the destination now
    unguard_temp();
}

void FileDestination::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        unguard_temp();
    }
}

}  // namespace velmar
