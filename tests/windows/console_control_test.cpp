// SPDX-License-Identifier: MIT
// Ctrl+C on the console of a run of velmar.exe, delivered as Windows delivers it: a console
// control event to every process on that console. The run must end at once, with the status of
// a process that Ctrl+C ended, leaving the old song as it was and no temporary file.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "win32_text.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

// A module whose one sample holds `mebibytes` MiB: long enough to convert that the event
// arrives while the song's temporary file exists.
Bytes long_module(std::size_t mebibytes) {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_instrument("long", {XmSample::raw(Bytes(mebibytes << 20, 1))});
    return xm.bytes();
}

bool holds_temporary_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".velmar-")) return true;
    return false;
}

BOOL WINAPI take_event(DWORD) { return TRUE; }

struct Interrupted {
    bool in_time = false;  // the event went out while the temporary file existed
    DWORD status = 0;
};

// Starts velmar.exe with `arguments` in `dir` on a console of its own, its output into `log`
// (or to NUL), waits until `ready` and a temporary file in `watched` (by default `dir`), and
// sends `event` (Ctrl+C or Ctrl+Break) to that console.
struct Started {
    std::wstring arguments = L"song.xm";
    fs::path watched;
    fs::path log;
    std::function<bool()> ready;
};

Interrupted interrupt_run(const fs::path& dir, DWORD event, const Started& how = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    const HANDLE out = how.log.empty()
                           ? nul
                           : ::CreateFileW(how.log.wstring().c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdError = nul;
    startup.hStdOutput = out;
    std::wstring command = L"\"" + fs::path(VELMAR_EXE).wstring() + L"\" " + how.arguments;
    PROCESS_INFORMATION child{};
    const std::wstring cwd = dir.wstring();
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                         nullptr, cwd.c_str(), &startup, &child) == 0)
        throw std::runtime_error("CreateProcessW failed");
    ::CloseHandle(nul);
    if (out != nul) ::CloseHandle(out);

    Interrupted result;
    const fs::path& watched = how.watched.empty() ? dir : how.watched;
    const ULONGLONG give_up = ::GetTickCount64() + 20000;
    while (::WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
           ::GetTickCount64() < give_up) {
        if ((how.ready && !how.ready()) || !holds_temporary_file(watched)) {
            ::Sleep(1);
            continue;
        }
        // The event goes to every process on the console: this one joins it for the moment it
        // takes to send it, and takes its own copy with a handler that does nothing. (Not by
        // ignoring Ctrl+C, which the runs started afterwards would inherit.)
        ::FreeConsole();
        if (::AttachConsole(child.dwProcessId) != 0) {
            ::SetConsoleCtrlHandler(take_event, TRUE);
            result.in_time = ::GenerateConsoleCtrlEvent(event, 0) != 0;
            ::FreeConsole();
        }
        break;
    }
    if (::WaitForSingleObject(child.hProcess, 30000) != WAIT_OBJECT_0)
        ::TerminateProcess(child.hProcess, 99);
    ::GetExitCodeProcess(child.hProcess, &result.status);
    // The run may have finished just before the event: then the song is complete.
    if (result.status == 0) result.in_time = false;
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    return result;
}

TEST(ConsoleControl, CtrlCLeavesTheOldSongAndNoTemporaryFile) {
    // A run that finishes before its event is tried again with a longer module.
    for (std::size_t mebibytes = 64; mebibytes <= 512; mebibytes *= 2) {
        TempDir dir;
        write_file(dir.path() / "song.xm", long_module(mebibytes));
        write_file(dir.path() / "song.ntk", {'o', 'l', 'd'});
        const Interrupted run = interrupt_run(dir.path(), CTRL_C_EVENT);
        // An event that comes while the song is being moved into place waits for it, and then
        // ends the process: in time for nothing.
        if (!run.in_time || read_file(dir.path() / "song.ntk") != Bytes{'o', 'l', 'd'}) continue;
        EXPECT_EQ(run.status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
        EXPECT_FALSE(holds_temporary_file(dir.path()));
        return;
    }
    FAIL() << "every run finished, or replaced the old song, before its Ctrl+C";
}

TEST(ConsoleControl, CtrlCDuringEachGivesUpTheModuleInProgressAndCloses) {
    // The second of three modules is being written: its temporary file goes, the first song
    // stays, the third is not begun, and the closing line counts the one done.
    for (std::size_t mebibytes = 64; mebibytes <= 512; mebibytes *= 2) {
        TempDir dir;
        const fs::path d = dir.path() / "d";
        fs::create_directories(d);
        write_file(d / "a.xm", small_module());
        write_file(d / "b.xm", long_module(mebibytes));
        write_file(d / "c.xm", small_module());
        Started how;
        how.arguments = L"--each d";
        how.watched = d;
        how.log = dir.path() / "out.txt";
        how.ready = [&] { return fs::exists(d / "a.ntk"); };
        const Interrupted run = interrupt_run(dir.path(), CTRL_C_EVENT, how);
        if (!run.in_time || fs::exists(d / "b.ntk")) continue;
        EXPECT_EQ(run.status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
        EXPECT_FALSE(holds_temporary_file(d));
        EXPECT_TRUE(fs::exists(d / "a.ntk"));
        EXPECT_FALSE(fs::exists(d / "c.ntk"));
        const Bytes log = read_file(how.log);
        const std::string text(log.begin(), log.end());
        EXPECT_TRUE(text.ends_with("\n\n1 converted, 0 with warnings, 0 refused\n")) << text;
        return;
    }
    FAIL() << "every run finished the second module before its Ctrl+C";
}

// Wine delivers no Ctrl+Break (GenerateConsoleCtrlEvent refuses it) and cannot close a console
// window: for those events the handler is called here as the system would call it, while a
// destination's temporary file exists.
TEST(ConsoleControl, CtrlBreakEndsTheProcessAndRemovesTheTemporaryFile) {
    TempDir dir;
    write_file(dir.path() / "song.ntk", {'o', 'l', 'd'});
    const std::string song = (dir.path() / "song.ntk").string();
    EXPECT_EXIT(
        {
            FileDestination destination(song);
            destination.create();
            win32::console_control(CTRL_BREAK_EVENT);
        },
        ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
    EXPECT_EQ(read_file(dir.path() / "song.ntk"), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(holds_temporary_file(dir.path()));
}

TEST(ConsoleControl, ClosingTheWindowRemovesTheTemporaryFile) {
    // The handler returns, and the system ends the process: its handles close, which removes
    // the file. Here the destination is dropped instead, which closes its handle; it must not
    // be committed afterwards either.
    TempDir dir;
    write_file(dir.path() / "song.ntk", {'o', 'l', 'd'});
    {
        FileDestination destination((dir.path() / "song.ntk").string());
        destination.create().write(reinterpret_cast<const std::uint8_t*>("new"), 3);
        EXPECT_TRUE(holds_temporary_file(dir.path()));
        EXPECT_EQ(win32::console_control(CTRL_CLOSE_EVENT), FALSE);
        EXPECT_THROW(destination.commit(), Fatal);
    }
    EXPECT_EQ(read_file(dir.path() / "song.ntk"), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(holds_temporary_file(dir.path()));
}

}  // namespace
}  // namespace velmar::test
