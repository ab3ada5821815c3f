// SPDX-License-Identifier: MIT
// The file layer on Windows: see files.hpp. Names arrive in UTF-8 and are opened with the wide
// API, so that any name Windows allows converts; '/' and '\' both separate folders.
#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>
#include <string_view>

#include "folders.hpp"
#include "temp_names.hpp"
#include "win32_text.hpp"

namespace velmar {

namespace {

using win32::utf8;
using win32::wide;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns one handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    // False when closing fails, which can be the first report of a failed write.
    bool close() {
        const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
        return h == INVALID_HANDLE_VALUE || ::CloseHandle(h) != 0;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Opens what the name leads to without asking to read or write it: enough to see what it is,
// which folder it lies in and which file it is. Folders open too.
Handle open_to_look(const std::wstring& path) {
    return Handle(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<FileId> id_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(h, &info) == 0) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The folder part of a name, with its separator ("" for a bare name; "C:" stays "C:", which
// names the current folder of drive C).
std::wstring folder_of(const std::wstring& path) {
    std::size_t end = path.size();
    while (end != 0 && !is_separator(path[end - 1]) && path[end - 1] != L':') --end;
    return path.substr(0, end);
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const Handle h = open_to_look(win32::system_path(path));
    return h ? id_of(h.get()) : std::nullopt;
}

// The name of the file a handle is open on, its links followed; `fallback` when there is none.
std::wstring final_path(HANDLE h, const std::wstring& fallback) {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), 32768, 0);
    if (n == 0 || n >= 32768) return fallback;
    path.resize(n);
    return path;
}

// The entry `target` names in its folder, and the file that is there now.
std::optional<FileEntry> entry_at(const std::wstring& target, std::optional<FileId> id) {
    const std::wstring folder = folder_of(target);
    const Handle dir = open_to_look(folder.empty() ? L"." : folder);
    const std::optional<FileId> folder_id = dir ? id_of(dir.get()) : std::nullopt;
    if (!folder_id) return std::nullopt;
    return FileEntry{*folder_id, utf8(std::wstring_view(target).substr(folder.size())), id};
}

std::optional<FileEntry> file_entry(const std::string& path) {
    const std::wstring name = win32::system_path(path);
    if (name.empty()) return std::nullopt;
    if (const Handle look = open_to_look(name)) {
        const std::optional<FileId> id = id_of(look.get());
        return id ? entry_at(final_path(look.get(), name), id) : std::nullopt;
    }
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
    return entry_at(name, std::nullopt);
}

std::optional<FileId> standard_output_id() {
    const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
    return id_of(h);
}

// ---- source ----

struct FileSource::State {
    Handle file;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    FileId id;

    // Why the module could not be opened: the errno value and the Windows code of the failed
    // call (EISDIR for a folder; none for a pipe or a device, as on other systems).
    struct Failure {
        int error = 0;
        DWORD native = 0;
    };

    bool open(const std::string& path, Failure& failure) {
        failure = {};
        if (path.empty()) return false;
        const std::wstring name = win32::system_path(path);
        // Shared for writing and deleting too: a module open in a tracker still converts.
        Handle h(::CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!h) {
            failure.native = ::GetLastError();
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            const bool folder = attributes != INVALID_FILE_ATTRIBUTES &&
                                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            failure.error = folder ? EISDIR : win32::errno_of(failure.native);
            return false;
        }
        if (::GetFileType(h.get()) != FILE_TYPE_DISK) return false;
        LARGE_INTEGER length;
        const std::optional<FileId> identity = id_of(h.get());
        if (::GetFileSizeEx(h.get(), &length) == 0 || !identity) {
            failure.native = ::GetLastError();
            failure.error = win32::errno_of(failure.native);
            return false;
        }
        size = static_cast<std::uint64_t>(length.QuadPart);
        id = *identity;
        file = std::move(h);
        return true;
    }
};

FileSource::FileSource(const std::string& path, const std::string& fallback)
    : state_(std::make_unique<State>()) {
    State::Failure failure;
    if (state_->open(path, failure)) return;
    // The fallback's error counts only where the name as typed does not exist.
    State::Failure fallback_failure;
    if (fallback != path && state_->open(fallback, fallback_failure)) return;
    if (fallback != path && failure.error == ENOENT) failure = fallback_failure;
    throw Fatal::of_system(fatal_kind::open_source, failure.error, failure.native);
}

FileSource::~FileSource() = default;

std::uint64_t FileSource::size() const { return state_->size; }

FileId FileSource::id() const { return state_->id; }

std::size_t FileSource::read(std::uint8_t* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        DWORD got = 0;
        // A file that ends early is a truncated module, which the stages know how to treat; a
        // failing disk is not, and nothing read after it could be trusted.
        if (::ReadFile(state_->file.get(), buf + done, want, &got, nullptr) == 0)
            throw win32::system_failure(fatal_kind::read_source, ::GetLastError());
        if (got == 0) break;
        done += got;
    }
    state_->pos += done;
    return done;
}

std::uint64_t FileSource::skip(std::uint64_t n) {
    // Bounded by the size, as a seek past the end succeeds. A seek that fails passes nothing,
    // which the reader reports as a read error.
    State& s = *state_;
    const std::uint64_t step = std::min(n, s.size > s.pos ? s.size - s.pos : 0);
    if (step == 0) return 0;
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(step);
    if (::SetFilePointerEx(s.file.get(), distance, nullptr, FILE_CURRENT) == 0) return 0;
    s.pos += step;
    return step;
}

// ---- the temporary file and the console's control events ----

namespace {

// The temporary files of the run (the song's, the report's), for the console control handler,
// which the system runs on a thread of its own while the conversion goes on: the lock keeps it
// from removing a file in the middle of its commit, and a commit from starting once it has.
// The handler is the program's to install (its main does, once): the file layer, which the
// library shares, leaves the process's console handlers as the host set them.
std::mutex pending_lock;
std::vector<HANDLE> pending_files;

// Marks an open temporary file for deletion: the system removes it when its last handle
// closes, which the end of the process does at the latest.
void delete_on_close(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

void guard_temp(HANDLE h) {
    const std::lock_guard<std::mutex> lock(pending_lock);
    pending_files.push_back(h);
}

// With the lock held. False when an interrupt has taken the file already.
bool unguard_temp_locked(HANDLE h) {
    const auto found = std::find(pending_files.begin(), pending_files.end(), h);
    if (found == pending_files.end()) return false;
    pending_files.erase(found);
    return true;
}

}  // namespace

// Windows has no signals: its console control handler (below) removes the files itself.
void remove_temporary_files() noexcept {
    const std::lock_guard<std::mutex> lock(pending_lock);
    for (const HANDLE h : pending_files) delete_on_close(h);
}

}  // namespace velmar

BOOL WINAPI velmar::win32::console_control(DWORD event) {
    {
        const std::lock_guard<std::mutex> lock(pending_lock);
        for (const HANDLE h : pending_files) delete_on_close(h);
        pending_files.clear();
    }
    // Then the end the event means, with the status Windows gives a process that Ctrl+C ends
    // (its own handler would end it the same way; Wine's ends it with status 0). Nothing is
    // flushed: the end is as abrupt as a signal's on other systems. An inherited "ignore
    // Ctrl+C", as for the background jobs of a script, never calls this: the run goes on.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    // Closing the window, logging off, shutting down: the system ends the process next.
    return FALSE;
}

namespace velmar {

// ---- destination ----

struct FileDestination::State final : ByteSink {
    explicit State(std::string path) : path_(std::move(path)) {}
    ~State() override { discard(); }

    ByteSink& create();
    void check_existing(HANDLE look);
    void create_temp();
    void judge(const std::wstring& target, fatal_kind failure);
    void commit();
    void write(const std::uint8_t* data, std::size_t n) override;
    void expect_more(std::uint64_t n) override { announced_ += n; }
    void claim_space();
    void discard() noexcept;

    std::string path_;        // as given
    std::wstring target_;     // the file the song goes to: path_ with its links followed
    std::wstring temp_path_;  // the temporary file while it exists
    bool existing_ = false;   // target_ existed when the run began
    bool direct_ = false;     // written in place (a device, a pipe): no temporary file
    Handle file_;
    FileEntry entry_;                  // the entry as first judged
    std::optional<FileId> written_id;  // the file written, once it is in place
    std::function<void(const FileEntry&)> refuse;
    std::function<void()> on_temp_created;
    std::uint64_t written_ = 0;    // bytes in the file
    std::uint64_t announced_ = 0;  // bytes the file is sure to hold, as the conversion said
    std::uint64_t claimed_ = 0;    // disk space claimed from the start of the file
    bool claiming_ = true;         // false once the file system declined
};

FileDestination::FileDestination(std::string path)
    : state_(std::make_unique<State>(std::move(path))) {}

FileDestination::~FileDestination() = default;

std::optional<FileId> FileDestination::written_id() const { return state_->written_id; }

const FileEntry& FileDestination::entry() const { return state_->entry_; }

ByteSink& FileDestination::create() {
    state_->refuse = refuse;
    state_->on_temp_created = on_temp_created;
    return state_->create();
}

void FileDestination::commit() { state_->commit(); }

ByteSink& FileDestination::State::create() {
    const std::wstring given = wide(path_);
    if (given.empty() || is_separator(given.back())) throw Fatal(fatal_kind::open_destination);
    const std::wstring path = win32::long_path(given);
    target_ = path;
    if (const Handle look = open_to_look(path)) {
        if (::GetFileType(look.get()) != FILE_TYPE_DISK) {
            // A device or a pipe: written in place, as always.
            direct_ = true;
            file_ = Handle(::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
            if (!file_) throw win32::system_failure(fatal_kind::open_destination, ::GetLastError());
            return *this;
        }
        check_existing(look.get());
    } else if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND) {
        // A missing folder, a name that cannot be a file's, one that is too long.
        throw win32::system_failure(fatal_kind::open_destination, error);
    } else {
        judge(target_, fatal_kind::open_destination);
    }
    create_temp();
    return *this;
}

// An existing song, which the commit will replace: refused now, before anything is converted,
// if the replace could not be made.
void FileDestination::State::check_existing(HANDLE look) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(look, &info) == 0)
        throw win32::system_failure(fatal_kind::open_destination, ::GetLastError());
    // The file a symbolic link leads to receives the song; the link stays. It must not be the
    // module (judged before anything else of it).
    target_ = final_path(look, target_);
    judge(target_, fatal_kind::open_destination);
    // A read-only file is refused rather than replaced behind the user's back, and so is a
    // folder. (Windows refuses to write a read-only file even to an administrator; Wine leaves
    // that to the Unix permissions, so it is checked here.)
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
        throw Fatal(fatal_kind::open_destination);
    existing_ = true;
    // Opened with the access that ReplaceFileW needs: writing (its permissions, a program that
    // shares it with no writer) and deleting, which a player that holds the song open as C's
    // fopen opens files (sharing reading and writing, not deleting) does not let anyone do.
    if (!Handle(::CreateFileW(target_.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr,
                              OPEN_EXISTING, 0, nullptr)))
        throw win32::system_failure(fatal_kind::open_destination, ::GetLastError());
}

// The temporary file lives in the target's folder, so that moving it into place stays on one
// volume and cannot fail half-way. Its name does not grow with the target's.
void FileDestination::State::create_temp() {
    const std::wstring folder = folder_of(target_);
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < temp_name_attempts && !file_; ++attempt) {
        const std::wstring candidate = folder + wide(temp_file_name(::GetCurrentProcessId()));
        file_ = Handle(::CreateFileW(candidate.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                     nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (file_) {
            temp_path_ = candidate;
            if (on_temp_created) on_temp_created();
            guard_temp(file_.get());
        } else if (error = ::GetLastError(); error != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (!file_) throw win32::system_failure(fatal_kind::open_destination, error);
}

// The entry `target` names as it is now, for `refuse`: where the destination is first judged,
// and right before the finished file takes its place.
void FileDestination::State::judge(const std::wstring& target, fatal_kind failure) {
    const Handle look = open_to_look(target);
    if (const DWORD error = look ? ERROR_SUCCESS : ::GetLastError();
        !look && error != ERROR_FILE_NOT_FOUND)
        throw win32::system_failure(failure, error);
    const std::optional<FileEntry> entry =
        entry_at(target, look ? id_of(look.get()) : std::nullopt);
    if (!entry || (look && !entry->id)) throw Fatal(failure);
    if (entry_.name.empty()) entry_ = *entry;
    if (refuse) refuse(*entry);
}

// Disk space is claimed for what the file is sure to hold, before the writes reach it, as
// the POSIX layer does and for the same reasons: a file system that would otherwise find room
// for the file piece by piece as the writes arrive (and, under Wine on ext4, flush a file with
// blocks still unplaced when it replaces another) finds it once. Only a hint: where it is
// declined, the writes go on as they would have.
void FileDestination::State::claim_space() {
    if (announced_ <= std::max(claimed_, written_)) return;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(announced_);
    if (::SetFileInformationByHandle(file_.get(), FileAllocationInfo, &allocation,
                                     sizeof allocation) != 0) {
        claimed_ = announced_;
        return;
    }
    claiming_ = false;
}

void FileDestination::State::write(const std::uint8_t* data, std::size_t n) {
    if (claiming_ && !direct_ && written_ + n > claimed_) claim_space();
    while (n != 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD put = 0;
        if (::WriteFile(file_.get(), data, chunk, &put, nullptr) == 0)
            throw win32::system_failure(fatal_kind::write_destination, ::GetLastError());
        if (put == 0) throw Fatal(fatal_kind::write_destination);
        data += put;
        n -= put;
        written_ += put;
    }
}

void FileDestination::State::commit() {
    if (direct_) {
        if (!file_.close())
            throw win32::system_failure(fatal_kind::write_destination, ::GetLastError());
        return;
    }
    judge(target_, fatal_kind::write_destination);
    written_id = id_of(file_.get());
    bool placed = false;
    DWORD error = ERROR_SUCCESS;
    {
        const std::lock_guard<std::mutex> lock(pending_lock);
        // An interrupt that came first has marked the file for deletion: closing removes it.
        const bool interrupted = !unguard_temp_locked(file_.get());
        if (file_.close() && !interrupted) {
            // An existing file is replaced with ReplaceFileW, which gives the new one the old
            // one's attributes, security and creation time, as a song kept in place would have.
            placed =
                existing_ && ::ReplaceFileW(target_.c_str(), temp_path_.c_str(), nullptr,
                                            REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
            if (!placed)
                placed = ::MoveFileExW(temp_path_.c_str(), target_.c_str(),
                                       MOVEFILE_REPLACE_EXISTING) != 0;
        }
        if (!placed) error = ::GetLastError();
        if (placed) temp_path_.clear();  // it is the destination now
    }
    if (!placed) {
        discard();
        throw win32::system_failure(fatal_kind::write_destination, error);
    }
}

void FileDestination::State::discard() noexcept {
    if (file_ && !direct_) {
        const std::lock_guard<std::mutex> lock(pending_lock);
        unguard_temp_locked(file_.get());
    }
    file_.close();
    if (!temp_path_.empty()) {
        ::DeleteFileW(temp_path_.c_str());
        temp_path_.clear();
    }
}

// ---- folders (folders.hpp) ----

bool is_folder(const std::string& name) {
    const DWORD attributes = ::GetFileAttributesW(win32::system_path(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<folder_listing> read_folder(const std::string& path, bool follow_link) {
    std::wstring folder = win32::system_path(path);
    if (folder.empty()) return std::nullopt;
    // Its identity, and whether it is a folder at all; a link or junction inside a folder
    // given is opened as itself, and makes the read fail.
    const Handle look(::CreateFileW(
        folder.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!look || ::GetFileInformationByHandle(look.get(), &info) == 0) return std::nullopt;
    const DWORD not_walked = follow_link ? 0 : FILE_ATTRIBUTE_REPARSE_POINT;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & not_walked) != 0)
        return std::nullopt;
    folder_listing listing{
        FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}, {}};
    if (!is_separator(folder.back())) folder += L'\\';
    WIN32_FIND_DATAW found;
    const HANDLE search =
        ::FindFirstFileExW((folder + L'*').c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? std::optional(listing) : std::nullopt;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        using kind_t = folder_entry::kind_t;
        kind_t kind = kind_t::file;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            kind = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                       ? kind_t::link_to_folder
                       : kind_t::folder;
        listing.entries.push_back({utf8(name), kind});
    } while (::FindNextFileW(search, &found) != 0);
    const bool ended = ::GetLastError() == ERROR_NO_MORE_FILES;
    ::FindClose(search);
    if (!ended) return std::nullopt;
    return listing;
}

}  // namespace velmar
