// SPDX-License-Identifier: MIT
// What the Windows file layer shares with the program's Windows edge. Windows speaks UTF-16
// (its command line, its file names, its console); every name and text is UTF-8 inside, as on
// other systems, and is converted at these edges only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "fatal.hpp"
#include <string_view>

namespace velmar::win32 {

// UTF-8 to UTF-16 and back. What is not valid in the one becomes U+FFFD in the other (a name
// typed on Windows is always valid UTF-16, so its UTF-8 opens the same file again).
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// A path for the wide file API: `path` as it is, or, where its full form reaches the old limit
// of 260 characters (MAX_PATH) that the API keeps unless long paths are turned on for the
// whole system, that full form as a long path (\\?\C:\..., \\?\UNC\server\...), which
// the API takes at any length. Short paths keep the API's usual reading of them (devices such
// as NUL, trailing dots and blanks).
std::wstring long_path(const std::wstring& path);
// The UTF-8 name `utf8` as such a path.
std::wstring system_path(std::string_view utf8);

// The errno value (ENOENT, EACCES, ...) that stands for the Windows error code `error`, so that a
// failure reads as on other systems: EIO for a failure of the system that has no closer one,
// 0 for no error.
int errno_of(DWORD error);
// The Fatal of `kind` for the failed call whose GetLastError() is `error`: its errno value, and
// the Windows code beside it.
Fatal system_failure(fatal_kind kind, DWORD error);

// The file layer's console control handler, for the program to install (the library never
// does: the console's handlers belong to its host): Ctrl+C, Ctrl+Break, closing the console
// window, logging off and shutting down remove the temporary files that exist, and the process
// ends.
BOOL WINAPI console_control(DWORD event);

}  // namespace velmar::win32
