// The file layer on POSIX systems (Linux, the BSDs, macOS): see files.hpp.
#include "files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

namespace velmar {

// ---- source ----

namespace {

int open_regular_file(const std::string& path, std::uint64_t& size) {
    if (path.empty()) return -1;
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer, for good
    // if none comes. What it is is checked before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

FileId id_of(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

std::optional<FileId> standard_output_id() {
    struct stat st{};
    if (::fstat(STDOUT_FILENO, &st) != 0) return std::nullopt;
    return id_of(st);
}

struct FileSource::State {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    FileId id;
};

FileSource::FileSource(const std::string& path, const std::string& fallback)
    : state_(std::make_unique<State>()) {
    int& fd_ = state_->fd;
    fd_ = open_regular_file(path, state_->size);
    if (fd_ < 0 && fallback != path) fd_ = open_regular_file(fallback, state_->size);
    if (fd_ < 0) throw Fatal(fatal_kind::open_source);
    struct stat st{};
    if (::fstat(fd_, &st) == 0) state_->id = id_of(st);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileSource::~FileSource() {
    if (state_->fd >= 0) ::close(state_->fd);
}

std::uint64_t FileSource::size() const { return state_->size; }

FileId FileSource::id() const { return state_->id; }

std::size_t FileSource::read(std::uint8_t* buf, std::size_t n) {
    const int fd_ = state_->fd;
    std::uint64_t& pos_ = state_->pos;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd_, buf + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        // A file that ends early is a truncated module, which the stages know how to treat; a
        // failing disk is not, and nothing read after it could be trusted.
        if (got < 0) throw Fatal(fatal_kind::read_source);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    pos_ += done;
    return done;
}

std::uint64_t FileSource::skip(std::uint64_t n) {
    const int fd_ = state_->fd;
    const std::uint64_t size_ = state_->size;
    std::uint64_t& pos_ = state_->pos;
    // Seeking past the end succeeds on POSIX, so the skip is bounded by the size first. A seek
    // that fails passes nothing, which the reader reports as a read error.
    const std::uint64_t step = std::min(n, size_ > pos_ ? size_ - pos_ : 0);
    if (step == 0) return 0;
    if (::lseek(fd_, static_cast<off_t>(step), SEEK_CUR) < 0) return 0;
    pos_ += step;
    return step;
}

// ---- signals ----

namespace {

// While the temporary file exists, a signal that would end the process removes it first. A
// signal that was ignored when the program started (SIGHUP under nohup, SIGINT and SIGQUIT for
// the background jobs of a script) stays ignored: the user asked for the run to outlive it.
constexpr int guarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t guarded_count = std::size(guarded_signals);

// The temporary file of the run, for the handler. A fixed buffer, since the handler may touch
// nothing but async-signal-safe calls.
char pending_temp[4096] = {};
struct sigaction previous_action[guarded_count];
bool handled[guarded_count] = {};

extern "C" void remove_pending_and_die(int sig) {
    if (pending_temp[0] != '\0') ::unlink(pending_temp);
    // Then the signal's own outcome, so that the parent sees the process ended by it. The
    // signal is blocked inside its handler: raised again with the default action, it ends the
    // process as soon as the handler returns.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(sig, &default_action, nullptr);
    ::raise(sig);
}

sigset_t guarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : guarded_signals) sigaddset(&set, sig);
    return set;
}

// Holds the guarded signals back for its lifetime; one that arrives meanwhile is delivered when
// it ends. Creating the temporary file and installing the handler, and renaming or removing the
// file and restoring the previous actions, each happen inside one such block, so there is no
// moment when the file exists and a signal would leave it behind.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = guarded_set();
        ::sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

// Both with the guarded signals held.
void guard_temp(const std::string& path) {
    if (path.size() >= sizeof pending_temp) return;  // too long to guard; still removed on errors
    std::memcpy(pending_temp, path.c_str(), path.size() + 1);
    struct sigaction action{};
    action.sa_handler = remove_pending_and_die;
    action.sa_mask = guarded_set();
    for (std::size_t i = 0; i < guarded_count; ++i) {
        handled[i] = false;
        if (::sigaction(guarded_signals[i], nullptr, &previous_action[i]) != 0) continue;
        if (previous_action[i].sa_handler == SIG_IGN) continue;
        handled[i] = ::sigaction(guarded_signals[i], &action, nullptr) == 0;
    }
}

void unguard_temp() {
    for (std::size_t i = 0; i < guarded_count; ++i) {
        if (handled[i]) ::sigaction(guarded_signals[i], &previous_action[i], nullptr);
        handled[i] = false;
    }
    pending_temp[0] = '\0';
}

}  // namespace

// ---- destination ----

namespace {

// As many links as the kernel itself follows before it gives up with ELOOP.
constexpr int max_links = 40;

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What the destination's name leads to: the name with its symbolic links followed, as opening
// it would follow them, and whether that file exists (its status in `st`). False when no file
// could be created under the name: a loop of links, a directory that is missing or cannot be
// searched, a name too long for its file system.
bool resolve_destination(const std::string& path, std::string& target, bool& exists,
                         struct stat& st) {
    target = path;
    for (int links = 0;; ++links) {
        if (::lstat(target.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                exists = true;
                return true;
            }
            if (links == max_links) return false;
            char buf[PATH_MAX];
            const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
            const std::string_view to(buf, static_cast<std::size_t>(n));
            // A relative link is relative to the directory that holds it.
            target = to.front() == '/' ? std::string(to) : directory_of(target) + std::string(to);
            continue;
        }
        if (errno != ENOENT) return false;
        exists = false;
        // A new file: its name must fit the file system. (Most report a name that is too long
        // to lstat already; this catches those with a shorter limit than they check there.)
        const std::string dir = directory_of(target);
        const std::size_t name_length = target.size() - dir.size();
        const long name_max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
        return name_length != 0 &&
               (name_max <= 0 || name_length <= static_cast<unsigned long>(name_max));
    }
}

// Whether the process may write to an existing file, found out as a plain create-for-writing
// would: by opening it for writing (without truncating it, and without waiting on a FIFO).
bool may_write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// The destination's state: the file it writes and, for the conversion, its byte sink.
struct FileDestination::State final : ByteSink {
    explicit State(std::string path) : path_(std::move(path)) {}
    ~State() override { discard(); }

    ByteSink& create();
    void commit();
    void create_temp(const std::string& dir, bool existing, const struct stat& old);
    void write(const std::uint8_t* data, std::size_t n) override;
    void expect_more(std::uint64_t n) override;
    void claim_space();
    void discard() noexcept;

    std::function<void()> on_temp_created;
    std::string path_;         // as given
    std::string target_;       // the file the song goes to: path_ with its links followed
    std::string temp_path_;    // the temporary file while it exists
    bool direct_ = false;      // written in place (a FIFO, a device): no temporary file
    int fd_ = -1;
    std::uint64_t written_ = 0;    // bytes in the file
    std::uint64_t announced_ = 0;  // bytes the file is sure to hold, as the conversion said
    std::uint64_t claimed_ = 0;    // disk space claimed from the start of the file
    bool claiming_ = true;         // false once the file system declined
};

FileDestination::FileDestination(std::string path)
    : state_(std::make_unique<State>(std::move(path))) {}

FileDestination::~FileDestination() = default;

std::optional<FileId> FileDestination::target_id() const { return file_id(state_->path_); }

ByteSink& FileDestination::create() {
    state_->on_temp_created = on_temp_created;
    return state_->create();
}

void FileDestination::commit() { state_->commit(); }

ByteSink& FileDestination::State::create() {
    bool exists = false;
    struct stat st{};
    if (path_.empty() || path_.back() == '/' || !resolve_destination(path_, target_, exists, st))
        throw Fatal(fatal_kind::open_destination);
    if (exists && S_ISDIR(st.st_mode)) throw Fatal(fatal_kind::open_destination);

    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device: written in place, as always. Opening a FIFO waits for its reader.
        direct_ = true;
        claiming_ = false;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw Fatal(fatal_kind::open_destination);
        return *this;
    }
    // A file the process may not write (read-only, on a read-only file system) is refused
    // rather than replaced behind the user's back.
    if (exists && !may_write(target_)) throw Fatal(fatal_kind::open_destination);
    // The temporary file lives in the target's directory, so that the final rename stays on
    // one file system and cannot fail half-way.
    create_temp(directory_of(target_), exists, st);
    if (fd_ < 0) throw Fatal(fatal_kind::open_destination);
    return *this;
}

void FileDestination::State::create_temp(const std::string& dir, bool existing, const struct stat& old) {
    // Permission bits of an existing file are carried over; a new one gets those of any new
    // file, 0666 less the umask. The temporary file is never more open than the final one:
    // it is created with the old bits (less the umask) and set to them exactly right away.
    const mode_t old_bits = old.st_mode & 0777;
    const mode_t mode = existing ? old_bits : 0666;
    // Its name does not grow with the destination's, which may already be as long as a name
    // can be.
    const auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    const SignalsHeld held;
    for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string candidate = dir + ".velmar-" + std::to_string(::getpid()) + "-" +
                                      std::to_string((seed + attempt * 7919ull) % 1000000) +
                                      ".tmp";
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            temp_path_ = candidate;
            if (on_temp_created) on_temp_created();
            guard_temp(temp_path_);
        } else if (errno != EEXIST) {
            return;
        }
    }
    if (fd_ < 0 || !existing) return;
    // Owner and group where the process may set them (root may; a user may set the group to
    // one of their own); then the bits, which a change of owner can clear.
    if (::fchown(fd_, old.st_uid, old.st_gid) != 0) {
        [[maybe_unused]] const int group_set = ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
    }
    [[maybe_unused]] const int bits_set = ::fchmod(fd_, old_bits);
}

void FileDestination::State::expect_more(std::uint64_t n) { announced_ += n; }

// Disk space is claimed for what the file is sure to hold (what the conversion has announced),
// from its first byte on, before the writes reach it. A file system with delayed allocation
// (ext4, XFS) otherwise reserves the space of a new file page by page as the writes arrive,
// which is the larger part of the kernel's cost of writing a large file; for space already
// claimed it merely looks the blocks up. And renaming a file that still has delayed blocks
// over an existing one makes ext4 flush it first (its safeguard for files replaced by
// rename), so a file that replaces another must have none at all. Nothing is claimed beyond
// what is announced, so nothing has to be given back when the file is finished. It is only a
// hint: where the file system declines (no support, a full disk), the writes go on exactly as
// they would have.
void FileDestination::State::claim_space() {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // From the end of what is claimed or written; KEEP_SIZE: the file's size stays that of what
    // was written, whatever is claimed.
    const std::uint64_t from = std::max(claimed_, written_);
    if (announced_ <= from) return;
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(announced_ - from)) == 0) {
        claimed_ = announced_;
        return;
    }
#endif
    claiming_ = false;
}

void FileDestination::State::write(const std::uint8_t* data, std::size_t n) {
    if (claiming_ && written_ + n > claimed_) claim_space();
    while (n != 0) {
        const ssize_t put = ::write(fd_, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Fatal(fatal_kind::write_destination);
        data += put;
        n -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

void FileDestination::State::commit() {
    if (direct_) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw Fatal(fatal_kind::write_destination);
        return;
    }
    // Claimed space past the end (only if the conversion announced more than it wrote) is
    // given back: a truncation to the file's own size.
    if (claimed_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        discard();
        throw Fatal(fatal_kind::write_destination);
    }
    const int fd = fd_;
    fd_ = -1;
    // A failed close can be the first report of a failed write (network file systems).
    if (::close(fd) != 0) {
        discard();
        throw Fatal(fatal_kind::write_destination);
    }
    const SignalsHeld held;
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        discard();
        throw Fatal(fatal_kind::write_destination);
    }
    temp_path_.clear();  // it is the destination now
    unguard_temp();
}

void FileDestination::State::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) {
        const SignalsHeld held;
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        unguard_temp();
    }
}

}  // namespace velmar
