// SPDX-License-Identifier: MIT
// libvelmar in a host program of its own, on Windows: the console's control handlers belong to
// the host. A Ctrl+C that arrives while the library is writing a song (its temporary file beside
// the song) must go to the handler that the host installed and end nothing: the conversion goes
// on to the complete song, and no temporary file remains. The program links libvelmar.dll, as a
// host does, and nothing else of the converter.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <velmar/velmar.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "helpers.hpp"
#include "process.hpp"

namespace velmar::test {
namespace {

bool holds_temporary_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".velmar-")) return true;
    return false;
}

// Set by the host's handler, which the system calls on a thread of its own.
HANDLE host_took_ctrl_c = nullptr;

BOOL WINAPI host_handler(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    ::SetEvent(host_took_ctrl_c);
    return TRUE;  // handled: the process goes on
}

struct Host {
    fs::path dir;
    bool raised = false;   // Ctrl+C went out while the song's temporary file existed
    bool handled = false;  // and the host's handler took it
};

// At the first progress step that finds the song's temporary file in its folder, Ctrl+C goes to
// the console, and the conversion waits there for the host's handler to take it.
void raise_ctrl_c_while_writing(void* context, const velmar_event* e) {
    Host& host = *static_cast<Host*>(context);
    if (e->kind != VELMAR_EVENT_PROGRESS || host.raised || !holds_temporary_file(host.dir)) return;
    std::fprintf(stderr, "Ctrl+C raised while the song's temporary file exists\n");
    host.raised = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    host.handled = host.raised && ::WaitForSingleObject(host_took_ctrl_c, 20000) == WAIT_OBJECT_0;
}

// A handler of the library's own would be asked before the host's (the system asks the last
// installed first) and end the process with STATUS_CONTROL_C_EXIT: this program would then stop
// inside the conversion, and the test fail without a result.
TEST(LibraryConsole, CtrlCDuringAConversionGoesToTheHostsHandler) {
    const TempDir folder;
    const fs::path& dir = folder.path();
    const Bytes module = small_module();
    write_file(dir / "song.xm", module);

    // A console of this process alone, so that the event reaches no other; an inherited "ignore
    // Ctrl+C" would call no handler at all, so it is cleared.
    ::FreeConsole();
    ASSERT_NE(::AllocConsole(), 0);
    ASSERT_NE(::SetConsoleCtrlHandler(nullptr, FALSE), 0);
    host_took_ctrl_c = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(::SetConsoleCtrlHandler(host_handler, TRUE), 0);

    Host host{dir};
    EXPECT_EQ(velmar_convert_file((dir / "song.xm").string().c_str(), nullptr,
                                  raise_ctrl_c_while_writing, &host),
              0);
    ::SetConsoleCtrlHandler(host_handler, FALSE);
    EXPECT_TRUE(host.raised);
    EXPECT_TRUE(host.handled);

    void* expected = nullptr;
    std::size_t expected_size = 0;
    ASSERT_EQ(velmar_convert_memory(module.data(), module.size(), 0, &expected, &expected_size,
                                    nullptr, nullptr),
              0);
    const auto* begin = static_cast<const std::uint8_t*>(expected);
    EXPECT_EQ(read_file(dir / "song.ntk"), Bytes(begin, begin + expected_size));
    velmar_free(expected);
    EXPECT_FALSE(holds_temporary_file(dir));
}

}  // namespace
}  // namespace velmar::test
