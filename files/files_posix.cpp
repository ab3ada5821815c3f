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

// `error`: the errno value of a failed call, 0 for a file that is no regular file.
int open_regular_file(const std::string& path, std::uint64_t& size, int& error) {
    error = 0;
    if (path.empty()) return -1;
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer, for good
    // if none comes. What it is is checked before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISREG(st.st_mode) ? errno : 0;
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
    int error = 0;
    fd_ = open_regular_file(path, state_->size, error);
    // The fallback's error counts only where the name as typed does not exist.
    if (fd_ < 0 && fallback != path) {
        int fallback_error = 0;
        fd_ = open_regular_file(fallback, state_->size, fallback_error);
        if (error == ENOENT) error = fallback_error;
    }
    if (fd_ < 0) throw Fatal::of_system(fatal_kind::open_source, error);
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
        if (got < 0) throw Fatal::of_system(fatal_kind::read_source, errno);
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

// A named temporary file is needed only where the file system cannot make an unnamed one (see
// the destination below). While it exists, every signal whose default action ends the process
// (a crash's included) removes it first; only SIGKILL cannot be caught. A signal that was
// ignored when the program started (SIGHUP under nohup, SIGINT and SIGQUIT for the background
// jobs of a script) stays ignored: the user asked for the run to outlive it.
bool ends_the_process(int sig) {
    switch (sig) {
        case SIGKILL: case SIGSTOP:  // cannot be caught
        case SIGCHLD: case SIGCONT: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGURG:
        case SIGWINCH:
            return false;
        default:
            return true;
    }
}

// Set by pass_interrupts_on: SIGINT is the program's to answer.
bool interrupts_passed_on = false;

constexpr int max_signal = 65;
struct sigaction previous_action[max_signal];
bool handled[max_signal] = {};

// The temporary files of the run (the song's and the report's), for the handler, which may
// touch nothing but async-signal-safe calls: each one's directory and a name that is never
// longer than this.
struct PendingTemp {
    int dir = -1;
    char name[64] = {};
};
PendingTemp pending[4];
int pending_count = 0;

int last_signal() {
#ifdef SIGRTMAX
    return std::min(SIGRTMAX, max_signal - 1);
#else
    return std::min(NSIG - 1, max_signal - 1);
#endif
}

extern "C" void remove_pending_and_die(int sig) {
    for (const PendingTemp& temp : pending)
        if (temp.name[0] != '\0') ::unlinkat(temp.dir, temp.name, 0);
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
    for (int sig = 1; sig <= last_signal(); ++sig)
        if (ends_the_process(sig)) sigaddset(&set, sig);  // refused for the C library's own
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

}  // namespace

void pass_interrupts_on() { interrupts_passed_on = true; }

namespace {

// Both with the guarded signals held. The handler is in place while any file is guarded.
void guard_temp(int dir, const std::string& name) {
    PendingTemp* slot = nullptr;
    for (PendingTemp& temp : pending)
        if (temp.name[0] == '\0' && slot == nullptr) slot = &temp;
    if (slot == nullptr || name.size() >= sizeof slot->name) return;  // never: see temp_name
    slot->dir = dir;
    std::memcpy(slot->name, name.c_str(), name.size() + 1);
    if (pending_count++ != 0) return;
    struct sigaction action{};
    action.sa_handler = remove_pending_and_die;
    action.sa_mask = guarded_set();
    for (int sig = 1; sig <= last_signal(); ++sig) {
        handled[sig] = false;
        if (!ends_the_process(sig) || ::sigaction(sig, nullptr, &previous_action[sig]) != 0)
            continue;
        if (previous_action[sig].sa_handler == SIG_IGN) continue;
        if (sig == SIGINT && interrupts_passed_on) continue;
        handled[sig] = ::sigaction(sig, &action, nullptr) == 0;
    }
}

void unguard_temp(int dir, const std::string& name) {
    bool found = false;
    for (PendingTemp& temp : pending) {
        if (found || temp.dir != dir || name != temp.name) continue;
        temp.name[0] = '\0';
        temp.dir = -1;
        found = true;
    }
    if (!found || --pending_count != 0) return;
    for (int sig = 1; sig <= last_signal(); ++sig) {
        if (handled[sig]) ::sigaction(sig, &previous_action[sig], nullptr);
        handled[sig] = false;
    }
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

// A file in a directory with the sticky bit (/tmp, 1777) may be replaced only by its owner, the
// directory's owner or the superuser: for anyone else the final rename would fail after the
// whole conversion.
bool may_replace(const struct stat& dir, const struct stat& file) {
    if ((dir.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = ::geteuid();
    return me == 0 || file.st_uid == me || dir.st_uid == me;
}

// Whether the process may write to an existing file, found out as a plain create-for-writing
// would: by opening it for writing (without truncating it, and without waiting on a FIFO).
bool may_write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A temporary name in the target's directory: short, whatever the length of the target's name
// or path, since every call is relative to the directory's descriptor.
std::string temp_name(unsigned attempt) {
    static const auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return ".velmar-" + std::to_string(::getpid()) + "-" +
           std::to_string((seed + attempt * 7919ull) % 1000000) + ".tmp";
}

// The name through which an open file can be given a name of its own again (linkat with
// AT_SYMLINK_FOLLOW, as open(2) describes for O_TMPFILE; AT_EMPTY_PATH would need a privilege).
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// The destination's state: the file it writes and, for the conversion, its byte sink.
//
// A regular file is written into an unnamed file of the target's directory (O_TMPFILE) and
// linked under a name only once it is complete, so that nothing at all, not even SIGKILL or a
// crash, can leave part of it behind. Where the file system makes no unnamed files (vfat, some
// network file systems) it is written into a named temporary file, removed on every failure and
// every catchable signal. All of it is done relative to a descriptor of the directory.
struct FileDestination::State final : ByteSink {
    explicit State(std::string path) : path_(std::move(path)) {}
    ~State() override {
        discard();
        if (dir_ >= 0) ::close(dir_);
    }

    ByteSink& create();
    void commit();
    void create_temp(bool existing, const struct stat& old);
    void link_into_place();
    void write(const std::uint8_t* data, std::size_t n) override;
    void expect_more(std::uint64_t n) override;
    void claim_space();
    void discard() noexcept;

    std::function<void()> on_temp_created;
    bool named_temp_only = false;
    std::string path_;         // as given
    int dir_ = -1;             // the directory of the file the song goes to (links followed)
    std::string name_;         // that file's name in it
    std::string temp_name_;    // a named temporary file in dir_, while it exists
    bool unnamed_ = false;     // fd_ is an unnamed file of dir_
    bool existed_ = false;     // the target existed when the run began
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
    state_->named_temp_only = named_temp_only;
    return state_->create();
}

void FileDestination::commit() { state_->commit(); }

ByteSink& FileDestination::State::create() {
    bool exists = false;
    struct stat st{};
    std::string target;
    if (path_.empty() || path_.back() == '/' || !resolve_destination(path_, target, exists, st))
        throw Fatal(fatal_kind::open_destination);
    if (exists && S_ISDIR(st.st_mode)) throw Fatal(fatal_kind::open_destination);

    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device: written in place, as always. Opening a FIFO waits for its reader.
        direct_ = true;
        claiming_ = false;
        fd_ = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw Fatal::of_system(fatal_kind::open_destination, errno);
        return *this;
    }
    // A file the process may not write (read-only, on a read-only file system) is refused
    // rather than replaced behind the user's back.
    if (exists && !may_write(target)) throw Fatal(fatal_kind::open_destination);
    // The temporary file lives in the target's directory, so that the final rename stays on
    // one file system and cannot fail half-way.
    const std::string dir = directory_of(target);
    name_ = target.substr(dir.size());
#ifdef O_PATH
    constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
    constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    dir_ = ::open(dir.empty() ? "." : dir.c_str(), dir_flags);
    struct stat dir_st{};
    if (dir_ < 0 || ::fstat(dir_, &dir_st) != 0)
        throw Fatal::of_system(fatal_kind::open_destination, errno);
    if (exists && !may_replace(dir_st, st)) throw Fatal(fatal_kind::open_destination);
    existed_ = exists;
    create_temp(exists, st);
    if (fd_ < 0) throw Fatal::of_system(fatal_kind::open_destination, errno);
    return *this;
}

void FileDestination::State::create_temp(bool existing, const struct stat& old) {
    // Permission bits of an existing file are carried over; a new one gets those of any new
    // file, 0666 less the umask. The temporary file is never more open than the final one:
    // it is created with the old bits (less the umask) and set to them exactly right away.
    const mode_t old_bits = old.st_mode & 0777;
    const mode_t mode = existing ? old_bits : 0666;
#ifdef O_TMPFILE
    if (!named_temp_only) {
        fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Linked later through /proc, which must be there.
        char link[PATH_MAX];
        if (fd_ >= 0 && ::readlink(proc_name(fd_).c_str(), link, sizeof link) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Any refusal (no support in this file system or kernel) leaves the named file, which
        // fails in its turn where the directory cannot take a file at all.
        if (fd_ >= 0) {
            unnamed_ = true;
            if (on_temp_created) on_temp_created();
        }
    }
#endif
    if (fd_ < 0) {
        const SignalsHeld held;
        for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const std::string candidate = temp_name(attempt);
            fd_ = ::openat(dir_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                temp_name_ = candidate;
                if (on_temp_created) on_temp_created();
                guard_temp(dir_, temp_name_);
            } else if (errno != EEXIST) {
                return;
            }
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
        if (put < 0) throw Fatal::of_system(fatal_kind::write_destination, errno);
        if (put == 0) throw Fatal(fatal_kind::write_destination);
        data += put;
        n -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

void FileDestination::State::commit() {
    if (direct_) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw Fatal::of_system(fatal_kind::write_destination, errno);
        return;
    }
    // Claimed space past the end (only if the conversion announced more than it wrote) is
    // given back: a truncation to the file's own size.
    if (claimed_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        const int error = errno;
        discard();
        throw Fatal::of_system(fatal_kind::write_destination, error);
    }
    if (unnamed_) {
        link_into_place();
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    // A failed close can be the first report of a failed write (network file systems).
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        throw Fatal::of_system(fatal_kind::write_destination, error);
    }
    const SignalsHeld held;
    if (::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str()) != 0) {
        const int error = errno;
        discard();
        throw Fatal::of_system(fatal_kind::write_destination, error);
    }
    unguard_temp(dir_, temp_name_);
    temp_name_.clear();  // it is the destination now
}

// The unnamed file gets its name. A new file takes it at once, which cannot replace anything;
// an existing one (or one that has appeared meanwhile) is replaced by a rename, from a
// temporary name that exists only between the two calls, with the signals held.
void FileDestination::State::link_into_place() {
    const SignalsHeld held;
    const std::string from = proc_name(fd_);
    bool placed = false;
    if (!existed_) {
        placed = ::linkat(AT_FDCWD, from.c_str(), dir_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!placed && errno != EEXIST) {
            const int error = errno;
            discard();
            throw Fatal::of_system(fatal_kind::write_destination, error);
        }
    }
    for (unsigned attempt = 0; !placed && temp_name_.empty() && attempt < 100; ++attempt) {
        const std::string candidate = temp_name(attempt);
        if (::linkat(AT_FDCWD, from.c_str(), dir_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_name_ = candidate;
            guard_temp(dir_, temp_name_);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (!placed && temp_name_.empty()) {
        const int error = errno;
        discard();
        throw Fatal::of_system(fatal_kind::write_destination, error);
    }
    const int fd = fd_;
    fd_ = -1;
    // A failed close can be the first report of a failed write (network file systems).
    if (::close(fd) != 0) {
        const int error = errno;
        if (placed) ::unlinkat(dir_, name_.c_str(), 0);  // it was new: no file, as before
        discard();
        throw Fatal::of_system(fatal_kind::write_destination, error);
    }
    if (placed) return;
    if (::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str()) != 0) {
        const int error = errno;
        discard();
        throw Fatal::of_system(fatal_kind::write_destination, error);
    }
    unguard_temp(dir_, temp_name_);
    temp_name_.clear();  // it is the destination now
}

void FileDestination::State::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_name_.empty()) {
        const SignalsHeld held;
        ::unlinkat(dir_, temp_name_.c_str(), 0);
        unguard_temp(dir_, temp_name_);
        temp_name_.clear();
    }
}

}  // namespace velmar
