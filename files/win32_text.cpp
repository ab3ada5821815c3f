// SPDX-License-Identifier: MIT
// UTF-8 and UTF-16, converted at Windows' edges (win32_text.hpp).
#include "win32_text.hpp"

#include <cerrno>
#include <limits>

namespace velmar::win32 {

// The API counts in int, so a longer view is turned away before the cast. Empty and overlong input
// both come back as an empty string, which callers can't tell apart.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int n = static_cast<int>(utf8.size());
    // The first call, with no buffer, only measures. As the length is passed explicitly, the view
    // needs no terminator and none is counted.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, out.data(), length);
    return out;
}

std::string utf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int n = static_cast<int>(wide.size());
    // For CP_UTF8 the last two arguments must be null, or the call fails.
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), length, nullptr, nullptr);
    return out;
}

namespace {

// Folders are limited to 12 characters less than MAX_PATH (room for an 8.3 name).
constexpr std::size_t longest_short_path = MAX_PATH - 12 - 1;

// Already a path that the API takes as it is: \\?\... or a device's \\.\...
bool is_verbatim(const std::wstring& path) {
    return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

}  // namespace

std::wstring long_path(const std::wstring& path) {
    if (path.empty() || is_verbatim(path)) return path;
    // Given no room, the call returns the size with the terminator; when it succeeds, the length
    // without it. For C:\a.xm that is 8, then 7, so n >= needed below means the path outgrew the
    // buffer in between.
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (n == 0 || n >= needed) return path;
    full.resize(n);
    // The limit is 260 - 12 - 1 = 247: a full form of 246 characters leaves `path` as given, one
    // of 247 gets the prefix. A device name such as NUL may expand to \\.\NUL, which must not be
    // prefixed.
    if (full.size() < longest_short_path || is_verbatim(full)) return path;
    // Tested after is_verbatim, whose forms also begin with two backslashes. \\server\share\a
    // becomes \\?\UNC\server\share\a.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring system_path(std::string_view utf8) { return long_path(wide(utf8)); }

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_UNIT: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
    }
}

// Several codes share one errno value (2 and 3 both give ENOENT), so the raw code is kept to tell
// them apart.
Fatal system_failure(fatal_kind kind, DWORD error) {
    return Fatal::of_system(kind, errno_of(error), static_cast<std::uint32_t>(error));
}

}  // namespace velmar::win32
