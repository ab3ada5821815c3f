// SPDX-License-Identifier: MIT
// The file layer on POSIX systems (Linux, the BSDs, macOS): see files.hpp.
#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>

#include "folders.hpp"
#include "temp_names.hpp"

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
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // A folder is told as such; a FIFO or a device is no failure of the system.
        error = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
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
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

std::optional<FileId> standard_output_id() {
    struct stat st {};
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
    State& s = *state_;
    int error = 0;
    s.fd = open_regular_file(path, s.size, error);
    // The fallback's error counts only where the name as typed does not exist.
    if (s.fd < 0 && fallback != path) {
        int fallback_error = 0;
        s.fd = open_regular_file(fallback, s.size, fallback_error);
        if (error == ENOENT) error = fallback_error;
    }
    if (s.fd < 0) throw Fatal::of_system(fatal_kind::open_source, error);
    struct stat st {};
    if (::fstat(s.fd, &st) == 0) s.id = id_of(st);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(s.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileSource::~FileSource() {
    if (state_->fd >= 0) ::close(state_->fd);
}

std::uint64_t FileSource::size() const { return state_->size; }

FileId FileSource::id() const { return state_->id; }

std::size_t FileSource::read(std::uint8_t* buf, std::size_t n) {
    State& s = *state_;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(s.fd, buf + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        // A file that ends early is a truncated module, which the stages know how to treat; a
        // failing disk is not, and nothing read after it could be trusted.
        if (got < 0) throw Fatal::of_system(fatal_kind::read_source, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    s.pos += done;
    return done;
}

std::uint64_t FileSource::skip(std::uint64_t n) {
    State& s = *state_;
    // Seeking past the end succeeds on POSIX, so the skip is bounded by the size first. A seek
    // that fails passes nothing, which the reader reports as a read error.
    const std::uint64_t step = std::min(n, s.size > s.pos ? s.size - s.pos : 0);
    if (step == 0) return 0;
    if (::lseek(s.fd, static_cast<off_t>(step), SEEK_CUR) < 0) return 0;
    s.pos += step;
    return step;
}

// ---- named temporary files, for a program's signal handler ----

namespace {

// The named temporary files that exist, each as its directory and its name, for
// remove_temporary_files, which may make no call but async-signal-safe ones and takes no lock.
// A slot is claimed before its file is made and given back after the file is renamed or removed,
// so there is no moment when the file exists and is not listed; a signal that comes while a
// name is listed whose file does not exist (yet, or any more) removes nothing, since no other
// file of this process has that name. Threads of a library caller claim slots of their own; a
// file that finds every slot taken is merely not listed.
struct TempSlot {
    std::atomic<int> state{0};  // free, being filled, listed
    int dir = -1;
    char name[64] = {};
};
constexpr int slot_free = 0, slot_filling = 1, slot_listed = 2;
TempSlot temp_slots[16];

int list_temp(int dir, const std::string& name) {
    if (name.size() >= sizeof temp_slots[0].name) return -1;  // never: see temp_file_name
    for (int i = 0; i < static_cast<int>(std::size(temp_slots)); ++i) {
        int expected = slot_free;
        if (!temp_slots[i].state.compare_exchange_strong(expected, slot_filling)) continue;
        temp_slots[i].dir = dir;
        std::memcpy(temp_slots[i].name, name.c_str(), name.size() + 1);
        temp_slots[i].state.store(slot_listed, std::memory_order_release);
        return i;
    }
    return -1;
}

void unlist_temp(int slot) {
    if (slot >= 0) temp_slots[slot].state.store(slot_free, std::memory_order_release);
}

}  // namespace

void remove_temporary_files() noexcept {
    for (const TempSlot& slot : temp_slots)
        if (slot.state.load(std::memory_order_acquire) == slot_listed)
            ::unlinkat(slot.dir, slot.name, 0);
}

// ---- names and what they lead to ----

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int max_links = 40;

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A directory opened to make files in and look at names in; `at` and `path` as for openat.
Fd open_directory(int at, const std::string& path) {
#ifdef O_PATH
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    return Fd(::openat(at, path.empty() ? "." : path.c_str(), flags));
}

// A path split into its directory part (with its slash, "" for none) and its last name.
std::pair<std::string, std::string> split_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(path)};
    return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

// Whether the links of the directory are the process's descriptors (Linux's /proc/PID/fd, which
// /dev/fd leads to): the text of such a link names the file only for the eye ("pipe:[1234]",
// "/old/name (deleted)"), and only the system can open what it leads to.
bool holds_descriptors(int dir) {
#ifdef __linux__
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
    (void)dir;
    return false;
#endif
}

// What a name leads to: the directory that holds the entry and the entry's name in it.
struct Resolved {
    Fd dir;
    std::string name;
    bool exists = false;
    struct stat st {};           // the entry's status (a link not followed), when it exists
    bool by_descriptor = false;  // a link of holds_descriptors: the whole name is the system's
    int error = 0;               // why it could not be resolved: an errno value, or 0
};

// Asks the system to follow the link at dir/name to its end, with its own rules: its limit of
// links, and its protections (fs.protected_symlinks: another user's link in a sticky folder is
// not followed). `id` receives the identity of what it leads to; none for a link that leads to
// a name not there yet. False when the system refuses to follow it.
bool system_follows(int dir, const std::string& name, std::optional<FileId>& id) {
#ifdef O_PATH
    const Fd end(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
#else
    const Fd end(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#endif
    struct stat st {};
    if (end && ::fstat(end.get(), &st) == 0) id = id_of(st);
    return end ? id.has_value() : errno == ENOENT;
}

// Replaces the link r.dir/r.name by the name its text gives, relative to the link's directory.
bool follow_one_link(Resolved& r) {
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(r.dir.get(), r.name.c_str(), text, sizeof text);
    r.error = n < 0 ? errno : ENAMETOOLONG;
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
    const std::string_view to(text, static_cast<std::size_t>(n));
    auto [dir, name] = split_path(to);
    r.error = EISDIR;
    if (name.empty()) return false;  // "dir/": a directory, never a file to write
    Fd next = open_directory(to.front() == '/' ? AT_FDCWD : r.dir.get(), dir);
    r.error = errno;
    if (!next) return false;
    r.error = 0;
    r.dir = std::move(next);
    r.name = std::move(name);
    return true;
}

// A new file's name must fit its file system. (Most report a name that is too long to fstatat
// already; this catches those with a shorter limit than they check there.)
bool name_fits(const Resolved& r) {
    const long name_max = ::fpathconf(r.dir.get(), _PC_NAME_MAX);
    return name_max <= 0 || r.name.size() <= static_cast<unsigned long>(name_max);
}

// What `path` leads to, its links followed as the system follows them: the system judges the
// whole chain first (system_follows), and the entry found link by link must then be the one it
// found, so that a name changed meanwhile is refused instead of followed elsewhere. False when
// no file could be made or found under the name: a loop of links, a link the system does not
// follow, a directory that is missing or cannot be searched, a name too long, an entry whose
// status cannot be had.
bool resolve(const std::string& path, Resolved& r) {
    auto [dir, name] = split_path(path);
    if (name.empty()) return false;
    r.dir = open_directory(AT_FDCWD, dir);
    r.name = std::move(name);
    r.error = errno;
    if (!r.dir) return false;
    r.error = 0;
    bool judged = false;
    std::optional<FileId> end;  // what the system found at the end of the links
    for (int links = 0; links <= max_links; ++links) {
        if (::fstatat(r.dir.get(), r.name.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
            r.exists = false;
            r.error = errno == ENOENT ? 0 : errno;
            if (r.error != 0 || end) return false;  // gone since the system found it: refused
            r.error = name_fits(r) ? 0 : ENAMETOOLONG;
            return r.error == 0;
        }
        r.exists = true;
        if (!S_ISLNK(r.st.st_mode)) return !judged || end == id_of(r.st);
        if (holds_descriptors(r.dir.get())) {
            r.by_descriptor = true;
            return true;
        }
        if (!judged && !system_follows(r.dir.get(), r.name, end)) {
            r.error = errno;
            return false;
        }
        judged = true;
        if (!follow_one_link(r)) return false;
    }
    r.error = ELOOP;
    return false;
}

// The entry `r` found; nothing when its directory cannot be looked at.
std::optional<FileEntry> entry_of(const Resolved& r) {
    struct stat dir {};
    if (::fstat(r.dir.get(), &dir) != 0) return std::nullopt;
    FileEntry entry{id_of(dir), r.name, std::nullopt};
    if (r.exists) entry.id = id_of(r.st);
    return entry;
}

}  // namespace

std::optional<FileEntry> file_entry(const std::string& path) {
    Resolved r;
    if (!resolve(path, r)) return std::nullopt;
    if (!r.by_descriptor) return entry_of(r);
    // A descriptor's file has no entry of its own: only its identity, as the system opens it.
    const std::optional<FileId> id = file_id(path);
    if (!id) return std::nullopt;
    return FileEntry{FileId{}, std::string(), id};
}

// ---- destination ----

namespace {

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
bool may_write(int dir, const std::string& name) {
    const Fd fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    return static_cast<bool>(fd);
}

// The name through which an open file can be given a name of its own again (linkat with
// AT_SYMLINK_FOLLOW, as open(2) describes for O_TMPFILE; AT_EMPTY_PATH would need a privilege).
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// The destination's state: the file it writes and, for the conversion, its byte sink.
//
// A regular file is written into an unnamed file of the target's directory (O_TMPFILE) and
// linked under a name only once it is complete, so that a run that ends at any moment (SIGKILL
// or a crash included) leaves nothing of it but in one instant, between its two names when it
// replaces an existing file (see place_unnamed). Where the file system makes no unnamed files
// (vfat, some network file systems) it is written into a named temporary file, removed on every
// failure, and listed for a program's signal handler (remove_temporary_files). All of it is done
// relative to a descriptor of the directory.
struct FileDestination::State final : ByteSink {
    explicit State(std::string path) : path_(std::move(path)) {}
    ~State() override { discard(); }

    ByteSink& create();
    void open_in_place(int dir, const std::string& name);
    void open_by_descriptor();
    void commit();
    void create_temp(bool existing, const struct stat& old);
    bool name_temp(const std::function<int(const std::string&)>& make);
    std::optional<FileId> judge_now();
    void place_unnamed();
    void rename_into_place();
    bool exchange_into_place(const FileId& judged);
    void write(const std::uint8_t* data, std::size_t n) override;
    void expect_more(std::uint64_t n) override;
    void claim_space();
    [[noreturn]] void fail(fatal_kind kind, int error);
    void discard() noexcept;

    std::function<void(const FileEntry&)> refuse;
    std::function<void()> on_temp_created;
    std::function<bool()> should_stop;
    bool named_temp_only = false;
    std::string path_;               // as given
    Fd dir_;                         // the directory of the file the song goes to (links followed)
    std::string name_;               // that file's name in it
    FileEntry entry_;                // the entry as first judged
    std::optional<FileId> written_;  // the file written, once it is in place
    FileId finished_;                // the file written, once it is complete
    std::string temp_name_;          // a named temporary file in dir_, while it exists
    int temp_slot_ = -1;             // its place in the list of remove_temporary_files
    bool unnamed_ = false;           // fd_ is an unnamed file of dir_
    bool direct_ = false;            // written in place (a FIFO, a device, a descriptor's file)
    std::optional<off_t> old_end_;   // a regular file written in place: its size before
    int fd_ = -1;
    std::uint64_t written_bytes_ = 0;  // bytes in the file
    std::uint64_t announced_ = 0;      // bytes the file is sure to hold, as the conversion said
    std::uint64_t claimed_ = 0;        // disk space claimed from the start of the file
    bool claiming_ = true;             // false once the file system declined
};

FileDestination::FileDestination(std::string path)
    : state_(std::make_unique<State>(std::move(path))) {}

FileDestination::~FileDestination() = default;

std::optional<FileId> FileDestination::written_id() const { return state_->written_; }

const FileEntry& FileDestination::entry() const { return state_->entry_; }

ByteSink& FileDestination::create() {
    state_->refuse = refuse;
    state_->on_temp_created = on_temp_created;
    state_->should_stop = should_stop;
    state_->named_temp_only = named_temp_only;
    return state_->create();
}

void FileDestination::commit() { state_->commit(); }

// Gives up, with the errno value of the call that failed (0 for none), once nothing of the
// destination is left.
[[noreturn]] void FileDestination::State::fail(fatal_kind kind, int error) {
    discard();
    throw Fatal::of_system(kind, error);
}

ByteSink& FileDestination::State::create() {
    Resolved r;
    if (path_.empty() || path_.back() == '/') throw Fatal(fatal_kind::open_destination);
    if (!resolve(path_, r)) throw Fatal::of_system(fatal_kind::open_destination, r.error);
    if (r.by_descriptor) {
        open_by_descriptor();
        return *this;
    }
    const std::optional<FileEntry> entry = entry_of(r);
    struct stat dir_st {};
    if (!entry || ::fstat(r.dir.get(), &dir_st) != 0)
        throw Fatal::of_system(fatal_kind::open_destination, errno);
    entry_ = *entry;
    dir_ = std::move(r.dir);
    name_ = r.name;
    if (refuse) refuse(entry_);
    if (r.exists && S_ISDIR(r.st.st_mode)) throw Fatal(fatal_kind::open_destination);
    if (r.exists && !S_ISREG(r.st.st_mode)) {
        open_in_place(dir_.get(), name_);
        return *this;
    }
    // A file the process may not write (read-only, on a read-only file system) is refused
    // rather than replaced behind the user's back.
    if (r.exists && !may_write(dir_.get(), name_)) throw Fatal(fatal_kind::open_destination);
    if (r.exists && !may_replace(dir_st, r.st)) throw Fatal(fatal_kind::open_destination);
    create_temp(r.exists, r.st);
    if (fd_ < 0) throw Fatal::of_system(fatal_kind::open_destination, errno);
    return *this;
}

// A FIFO or a device: written in place, as always. Opening a FIFO waits for its reader.
//
// The name was judged a moment ago, but another process may have put any file under it since
// (a rename, or an exchange of two names): the open neither truncates nor follows a link, and
// what it opened must be the very file judged, of a kind written in place. A regular file found
// there, the module through a hard link among them, is closed untouched and refused.
void FileDestination::State::open_in_place(int dir, const std::string& name) {
    direct_ = true;
    claiming_ = false;
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    if (!should_stop) {
        fd_ = ::openat(dir, name.c_str(), flags);
    } else {
        // A caller that may want to stop meanwhile: the open without waiting, which a FIFO
        // without a reader fails with ENXIO, tried again every 10 ms until a reader comes or
        // the caller stops; then the file is made blocking again, as the plain open gives it.
        while ((fd_ = ::openat(dir, name.c_str(), flags | O_NONBLOCK)) < 0 && errno == ENXIO) {
            if (should_stop()) fail(fatal_kind::open_destination, EINTR);
            ::usleep(10000);
        }
        const int status = fd_ < 0 ? -1 : ::fcntl(fd_, F_GETFL);
        if (status < 0 || ::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK) != 0)
            fail(fatal_kind::open_destination, errno);
    }
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail(fatal_kind::open_destination, errno);
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || id_of(st) != entry_.id)
        fail(fatal_kind::open_destination, 0);
    written_ = id_of(st);
}

// A name of one of the process's descriptors (`--report-json /dev/fd/3 3>>my.log`, a shell's
// `>(jq .)`): opened by the system, whose open of such a name gives the file or pipe behind the
// descriptor, even one whose name has gone. A regular file is appended to, never replaced and
// never cut short: what the descriptor's owner wrote stays; a run that fails cuts back only
// what it added.
void FileDestination::State::open_by_descriptor() {
    direct_ = true;
    claiming_ = false;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail(fatal_kind::open_destination, errno);
    entry_.id = written_ = id_of(st);
    if (refuse) refuse(entry_);
    if (S_ISREG(st.st_mode)) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_APPEND) != 0)
            fail(fatal_kind::open_destination, errno);
        old_end_ = st.st_size;
    }
}

// Both ways of naming a temporary file, listed before the file exists: `make` makes it under
// the name it is given (0, or -1 with errno). False when the directory takes no file.
bool FileDestination::State::name_temp(const std::function<int(const std::string&)>& make) {
    for (unsigned attempt = 0; attempt < temp_name_attempts; ++attempt) {
        const std::string candidate = temp_file_name(static_cast<unsigned long>(::getpid()));
        const int slot = list_temp(dir_.get(), candidate);
        if (make(candidate) == 0) {
            temp_name_ = candidate;
            temp_slot_ = slot;
            return true;
        }
        const int error = errno;
        unlist_temp(slot);
        if (error != EEXIST) return false;
    }
    return false;
}

void FileDestination::State::create_temp(bool existing, const struct stat& old) {
    // Permission bits of an existing file are carried over; a new one gets those of any new
    // file, 0666 less the umask. The temporary file is never more open than the final one:
    // it is created with the old bits (less the umask) and set to them exactly right away.
    const mode_t old_bits = old.st_mode & 0777;
    const mode_t mode = existing ? old_bits : 0666;
#ifdef O_TMPFILE
    if (!named_temp_only) {
        fd_ = ::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Linked later through /proc, which must be there.
        char link[PATH_MAX];
        if (fd_ >= 0 && ::readlink(proc_name(fd_).c_str(), link, sizeof link) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Any refusal (no support in this file system or kernel) leaves the named file, which
        // fails in its turn where the directory cannot take a file at all.
        unnamed_ = fd_ >= 0;
    }
#endif
    if (fd_ < 0) {
        name_temp([&](const std::string& name) {
            fd_ = ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            return fd_ < 0 ? -1 : 0;
        });
    }
    if (fd_ < 0) return;
    if (on_temp_created) on_temp_created();
    if (!existing) return;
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
    const std::uint64_t from = std::max(claimed_, written_bytes_);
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
    if (claiming_ && written_bytes_ + n > claimed_) claim_space();
    while (n != 0) {
        const ssize_t put = ::write(fd_, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw Fatal::of_system(fatal_kind::write_destination, errno);
        if (put == 0) throw Fatal(fatal_kind::write_destination);
        data += put;
        n -= static_cast<std::size_t>(put);
        written_bytes_ += static_cast<std::uint64_t>(put);
    }
}

void FileDestination::State::commit() {
    if (direct_) {
        old_end_.reset();  // complete: nothing to cut back
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw Fatal::of_system(fatal_kind::write_destination, errno);
        return;
    }
    // Claimed space past the end (only if the conversion announced more than it wrote) is
    // given back: a truncation to the file's own size.
    if (claimed_ > written_bytes_ && ::ftruncate(fd_, static_cast<off_t>(written_bytes_)) != 0)
        fail(fatal_kind::write_destination, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(fatal_kind::write_destination, errno);
    finished_ = id_of(st);
    if (unnamed_) {
        place_unnamed();
    } else {
        // A failed close can be the first report of a failed write (network file systems).
        if (::close(std::exchange(fd_, -1)) != 0) fail(fatal_kind::write_destination, errno);
        rename_into_place();
    }
    written_ = id_of(st);
}

// The entry the finished file is about to take, judged as it is now (refuse): its identity when
// there is one. An entry whose status cannot be had while its name exists is refused.
std::optional<FileId> FileDestination::State::judge_now() {
    FileEntry entry{entry_.folder, name_, std::nullopt};
    struct stat st {};
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.id = id_of(st);
    else if (errno != ENOENT)
        fail(fatal_kind::write_destination, errno);
    // Only a file, or a link put in its place, is ever replaced: a FIFO, a device or a folder
    // that has taken the name since it was judged is someone's, and would have been written
    // into, not replaced, had it been there then.
    if (entry.id && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        fail(fatal_kind::write_destination, 0);
    if (refuse) {
        try {
            refuse(entry);
        } catch (...) {
            discard();
            throw;
        }
    }
    return entry.id;
}

// The unnamed file gets its name. Where no file has the name, it takes it at once, which
// cannot replace anything (linkat fails on an existing name). Otherwise it takes a temporary
// name first, and is renamed over the existing file: a run ended in the instant between the
// two calls (SIGKILL, a crash) leaves the whole new song under that temporary name, beside the
// old one under its own.
void FileDestination::State::place_unnamed() {
    const std::string from = proc_name(fd_);
    bool placed = false;
    if (!judge_now().has_value()) {
        placed =
            ::linkat(AT_FDCWD, from.c_str(), dir_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!placed && errno != EEXIST) fail(fatal_kind::write_destination, errno);
    }
    if (!placed && !name_temp([&](const std::string& name) {
            return ::linkat(AT_FDCWD, from.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        }))
        fail(fatal_kind::write_destination, errno);
    // A failed close can be the first report of a failed write (network file systems).
    if (::close(std::exchange(fd_, -1)) != 0) {
        const int error = errno;
        if (placed) ::unlinkat(dir_.get(), name_.c_str(), 0);  // it was new: no file, as before
        fail(fatal_kind::write_destination, error);
    }
    if (!placed) rename_into_place();
}

// The named temporary file takes the destination's name, the entry there judged right before.
// Where the system can exchange two names atomically, the temporary file is exchanged with the
// entry rather than renamed over it (exchange_into_place): another process that put a file
// under the name between the judgement and the rename (the module, swapped in by a rename of
// its own) then gets it back instead of losing it. Elsewhere a swap in that instant can only
// replace the entry swapped in, never a file it leads to: the rename does not follow links.
void FileDestination::State::rename_into_place() {
    const std::optional<FileId> judged = judge_now();
    if (!judged || !exchange_into_place(*judged)) {
        if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0)
            fail(fatal_kind::write_destination, errno);
    }
    temp_name_.clear();  // it is the destination now
    unlist_temp(std::exchange(temp_slot_, -1));
}

// The finished file exchanged with the entry `judged` found under the destination's name: what
// came out under the temporary name must be that entry, which is then removed. Anything else
// (another file swapped in meanwhile) is exchanged back and the run refused, as the entry's
// judgement refuses it: every file that was there is there again, under a name of its own.
// False where the file system cannot exchange names (nothing done then).
bool FileDestination::State::exchange_into_place(const FileId& judged) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    const int dir = dir_.get();
    const auto exchange = [&] {
        return ::renameat2(dir, temp_name_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) == 0;
    };
    const auto under_temp_name = [&]() -> std::optional<FileId> {
        struct stat st {};
        if (::fstatat(dir, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return id_of(st);
    };
    if (!exchange()) {
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
        fail(fatal_kind::write_destination, errno);
    }
    const std::optional<FileId> came_out = under_temp_name();
    if (came_out == judged) {
        // The old entry goes; an unlink, which follows no link and removes one name only.
        ::unlinkat(dir, temp_name_.c_str(), 0);
        return true;
    }
    // Judged as the entry it is, so that the module is refused as the module.
    std::exception_ptr refusal;
    if (refuse) {
        try {
            refuse(FileEntry{entry_.folder, name_, came_out});
        } catch (...) {
            refusal = std::current_exception();
        }
    }
    // The temporary name is removed only while it holds the song again; a third file swapped
    // into the name meanwhile is left under the temporary name rather than lost.
    if (exchange() && under_temp_name() == finished_) discard();
    temp_name_.clear();
    unlist_temp(std::exchange(temp_slot_, -1));
    if (refusal) std::rethrow_exception(refusal);
    throw Fatal(fatal_kind::write_destination);
#else
    (void)judged;
    return false;
#endif
}

void FileDestination::State::discard() noexcept {
    // What a failed run added to a file written in place is cut back.
    if (fd_ >= 0 && old_end_) {
        [[maybe_unused]] const int cut = ::ftruncate(fd_, *old_end_);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_name_.empty()) {
        ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
        temp_name_.clear();
    }
    unlist_temp(std::exchange(temp_slot_, -1));
}

// ---- folders (folders.hpp) ----

bool is_folder(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<folder_listing> read_folder(const std::string& path, bool follow_link) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    struct stat st {};
    if (fd < 0) return std::nullopt;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    DIR* const dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    folder_listing listing{id_of(st), {}};
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* const e = ::readdir(dir);
        if (e == nullptr) {
            failed = errno != 0;  // an error, or the end
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        using kind_t = folder_entry::kind_t;
        kind_t kind = kind_t::file;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {  // file systems that do not tell it with the name
            struct stat entry {};
            if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISLNK(entry.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
            kind = kind_t::folder;
        } else if (type == DT_LNK) {
            // A link to a module is that module; a link to a folder is not walked.
            struct stat target {};
            if (::fstatat(fd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode))
                kind = kind_t::link_to_folder;
        }
        listing.entries.push_back({std::string(name), kind});
    }
    ::closedir(dir);  // closes fd
    if (failed) return std::nullopt;
    return listing;
}

}  // namespace velmar
