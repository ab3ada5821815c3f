// SPDX-License-Identifier: MIT
// The Windows edge (win32.hpp) and standard output as the console on Windows (console.hpp).
#include "win32.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <limits>

#include "console.hpp"

namespace velmar::win32 {

std::vector<std::string> utf8_arguments(int argc, const wchar_t* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(utf8(argv[i]));
    return arguments;
}

namespace {

HANDLE standard_output() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// Text for the console, which takes UTF-16 whatever its code page: the names and the mark show
// as they are, where the bytes would be read in the console's own code page.
void write_console(HANDLE h, std::string_view text) {
    const std::wstring w = wide(text);
    const wchar_t* p = w.data();
    std::size_t left = w.size();
    while (left != 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
        if (::WriteConsoleW(h, p, chunk, &written, nullptr) == 0 || written == 0) return;
        p += written;
        left -= written;
    }
}

}  // namespace

std::vector<std::string> matching_names(const std::string& pattern) {
    std::vector<std::string> names;
    if (pattern.find_first_of("*?") == std::string::npos) return names;
    // The folder part as typed, so that the banner shows the names as the user would type them.
    const std::size_t folder_end = pattern.find_last_of("/\\:");
    const std::string folder =
        folder_end == std::string::npos ? "" : pattern.substr(0, folder_end + 1);
    if (folder.find_first_of("*?") != std::string::npos) return names;  // only the last part
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(folder + utf8(name));
    } while (::FindNextFileW(search, &found) != 0);
    ::FindClose(search);
    return names;
}

bool console_of_its_own() {
    if (!is_console(standard_output()) || !is_console(::GetStdHandle(STD_INPUT_HANDLE)))
        return false;
    DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2) == 1;
}

void wait_for_key(std::string_view prompt) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    write_console(standard_output(), prompt);
    ::FlushConsoleInputBuffer(in);
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (::ReadConsoleInputW(in, &record, 1, &got) == 0 || got == 0) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

}  // namespace velmar::win32

namespace velmar {

// Standard output on Windows. A console is shown text as a UTF-8 terminal is (it receives it
// in UTF-16, which it shows whatever its code page), the mark as U+25A0; anything else (a
// file, a pipe) gets the bytes as they are, the mark as 0xFE, and no CR before the LF, so that
// a transcript is byte for byte the one of any other system.
StdoutConsole::StdoutConsole()
    : flush_each_(win32::is_console(win32::standard_output())),
      display_(flush_each_ ? text_display::utf8_terminal : text_display::bytes) {
    if (!flush_each_) ::_setmode(::_fileno(stdout), _O_BINARY);
}

void StdoutConsole::print(std::string_view text) {
    if (flush_each_) {
        win32::write_console(win32::standard_output(), text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace velmar
