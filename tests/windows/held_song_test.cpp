// SPDX-License-Identifier: MIT
// A song that another program holds open, under Wine with the sharing rules of Windows: a
// player that opens it as C's fopen does shares reading and writing but not deleting, and
// the replace of the song needs to delete it. The run must refuse it up front, before any
// pattern is converted, and leave it as it was.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "helpers.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

struct Outcome {
    DWORD status = 0;
    std::string out;
};

// Runs velmar.exe on song.xm in `dir`, its standard output into a file beside the folder.
Outcome convert_song(const fs::path& dir) {
    const fs::path log = dir.string() + ".out";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = ::CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                     &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdError = nullptr;
    startup.hStdOutput = out;
    std::wstring command = L"\"" + fs::path(VELMAR_EXE).wstring() + L"\" song.xm";
    PROCESS_INFORMATION child{};
    const std::wstring cwd = dir.wstring();
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(),
                         &startup, &child) == 0)
        throw std::runtime_error("CreateProcessW failed");
    ::CloseHandle(out);
    Outcome run;
    if (::WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0)
        ::TerminateProcess(child.hProcess, 99);
    ::GetExitCodeProcess(child.hProcess, &run.status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    const Bytes bytes = read_file(log);
    run.out.assign(bytes.begin(), bytes.end());
    fs::remove(log);
    return run;
}

TEST(HeldSong, OpenWithoutDeleteSharingIsRefusedBeforeAnyProgressMark) {
    TempDir dir;
    write_file(dir.path() / "song.xm", small_module());
    write_file(dir.path() / "song.ntk", {'o', 'l', 'd'});
    {
        const HANDLE player =
            ::CreateFileW((dir.path() / "song.ntk").wstring().c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(player, INVALID_HANDLE_VALUE);
        const Outcome run = convert_song(dir.path());
        ::CloseHandle(player);
        EXPECT_EQ(run.status, 1u);
        EXPECT_TRUE(run.out.ends_with("song.ntk\n\n\nCouldn't open the destinationfile.\n\n"))
            << run.out;
        EXPECT_EQ(run.out.find(std::string(1, '\xFE')), std::string::npos) << run.out;
    }
    EXPECT_EQ(read_file(dir.path() / "song.ntk"), (Bytes{'o', 'l', 'd'}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"song.ntk", "song.xm"}));
}

TEST(HeldSong, OpenWithDeleteSharingIsReplaced) {
    // A reader that lets others delete the file stands in the way of nothing.
    TempDir dir;
    write_file(dir.path() / "song.xm", small_module());
    write_file(dir.path() / "song.ntk", {'o', 'l', 'd'});
    const HANDLE reader = ::CreateFileW((dir.path() / "song.ntk").wstring().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const Outcome run = convert_song(dir.path());
    ::CloseHandle(reader);
    EXPECT_EQ(run.status, 0u) << run.out;
    EXPECT_GT(read_file(dir.path() / "song.ntk").size(), 3u);
}

}  // namespace
}  // namespace velmar::test
