// What only the Windows build has. Windows speaks UTF-16 (its command line, its file names, its
// console); the program keeps every name and every text in UTF-8 inside, as on other systems,
// and converts at these edges only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmar::win32 {

// UTF-8 to UTF-16 and back. What is not valid in the one becomes U+FFFD in the other (a name
// typed on Windows is always valid UTF-16, so its UTF-8 opens the same file again).
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// The command line as wmain receives it, in UTF-8.
std::vector<std::string> utf8_arguments(int argc, const wchar_t* const* argv);

// The file layer's console control handler, installed while a temporary file exists: Ctrl+C,
// Ctrl+Break, closing the console window, logging off and shutting down remove it, and the
// process ends.
BOOL WINAPI console_control(DWORD event);

// Whether the process is alone on a console of its own, as when Explorer starts it for a module
// dropped onto it (or a double click), and the window would close with the transcript the
// moment the run ends. Started from a console (cmd, PowerShell, a terminal), the shell is on it
// too; with standard input or output redirected, there is no one at the window to wait for.
bool console_of_its_own();

// Prints `prompt` and waits until a key is pressed on the console.
void wait_for_key(std::string_view prompt);

}  // namespace velmar::win32
