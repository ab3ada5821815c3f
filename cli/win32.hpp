// SPDX-License-Identifier: MIT
// The program's Windows edge: the command line of wmain in UTF-8, and the wait of a console
// window of its own. The UTF-8/UTF-16 conversions are the file layer's (win32_text.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32_text.hpp"

namespace velmar::win32 {

// The command line as wmain receives it, in UTF-8.
std::vector<std::string> utf8_arguments(int argc, const wchar_t* const* argv);

// Whether the process is alone on a console of its own, as when Explorer starts it for a module
// dropped onto it (or a double click), and the window would close with the transcript the
// moment the run ends. Started from a console (cmd, PowerShell, a terminal), the shell is on it
// too; with standard input or output redirected, there is no one at the window to wait for.
bool console_of_its_own();

// The names that `pattern`, a name with `*` or `?` in its last part, matches: files and
// folders, "." and ".." left out, each with the folder part of the pattern before it, in no
// particular order. None for a name without wildcards or a pattern that matches nothing.
std::vector<std::string> matching_names(const std::string& pattern);

// Prints `prompt` and waits until a key is pressed on the console.
void wait_for_key(std::string_view prompt);

}  // namespace velmar::win32
