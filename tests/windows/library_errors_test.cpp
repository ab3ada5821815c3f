// SPDX-License-Identifier: MIT
// libvelmar's failures on Windows, in a host program that links libvelmar.dll: the END event
// gives the errno value of a failure of the system, mapped from the Windows error, as on other
// systems, and the Windows code beside it; paths in UTF-8 open any name, as the header says a
// host gets them from the wide command line.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <velmar/velmar.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "helpers.hpp"
#include "process.hpp"

namespace velmar::test {
namespace {

// A path in UTF-8, as the library takes it.
std::string utf8_path(const fs::path& path) {
    const std::wstring wide = path.wstring();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminating zero
    return out;
}

struct End {
    int fatal = -1, system_error = -1;
    std::uint32_t windows_error = 0xFFFFFFFF;
};

void take_end(void* context, const velmar_event* e) {
    if (e->kind != VELMAR_EVENT_END) return;
    End& end = *static_cast<End*>(context);
    end.fatal = e->fatal;
    end.system_error = e->system_error;
    if (VELMAR_HAS_MEMBER(e, velmar_event, windows_error)) end.windows_error = e->windows_error;
}

TEST(LibraryErrors, SystemErrorIsTheErrnoValueWithTheWindowsCodeBesideIt) {
    const TempDir folder;
    const fs::path& dir = folder.path();
    write_file(dir / "song.xm", small_module());
    // Held open by a program that shares it with nobody.
    write_file(dir / "held.xm", small_module());
    const HANDLE held = ::CreateFileW((dir / "held.xm").wstring().c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const struct {
        const char* what;
        fs::path module, song;
        int fatal, error;
        std::uint32_t windows_error;
    } cases[] = {
        {"missing module",
         dir / "missing.xm",
         {},
         VELMAR_FATAL_OPEN_SOURCE,
         ENOENT,
         ERROR_FILE_NOT_FOUND},
        {"missing folder", dir / "song.xm", dir / "no" / "song.ntk", VELMAR_FATAL_OPEN_DESTINATION,
         ENOENT, ERROR_PATH_NOT_FOUND},
        {"module held by another program",
         dir / "held.xm",
         {},
         VELMAR_FATAL_OPEN_SOURCE,
         EBUSY,
         ERROR_SHARING_VIOLATION},
        {"a folder as the module", dir, dir / "song.ntk", VELMAR_FATAL_OPEN_SOURCE, EISDIR,
         ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        End end;
        const std::string song = c.song.empty() ? std::string() : utf8_path(c.song);
        const int kind = velmar_convert_file(
            utf8_path(c.module).c_str(), c.song.empty() ? nullptr : song.c_str(), take_end, &end);
        EXPECT_EQ(kind, c.fatal);
        EXPECT_EQ(end.fatal, c.fatal);
        EXPECT_EQ(end.system_error, c.error);
        EXPECT_EQ(end.windows_error, c.windows_error);
    }
    ::CloseHandle(held);

    // A failure that is no failure of the system has neither.
    write_file(dir / "text.xm", Bytes(400, 'x'));
    End end;
    EXPECT_EQ(velmar_convert_file(utf8_path(dir / "text.xm").c_str(), nullptr, take_end, &end),
              VELMAR_FATAL_NOT_XM);
    EXPECT_EQ(end.system_error, 0);
    EXPECT_EQ(end.windows_error, 0u);
}

// A name beyond the ANSI code page, taken from the wide API and given in UTF-8, converts.
TEST(LibraryErrors, Utf8PathsOpenAnyName) {
    const TempDir folder;
    const fs::path module = folder.path() / L"Caf\u00e9 \u263a \u4e50.xm";
    write_file(module, small_module());
    End end;
    EXPECT_EQ(velmar_convert_file(utf8_path(module).c_str(), nullptr, take_end, &end), 0);
    EXPECT_EQ(end.fatal, VELMAR_FATAL_NONE);
    fs::path song = module;
    song.replace_extension(L".ntk");
    EXPECT_TRUE(fs::exists(song));
}

}  // namespace
}  // namespace velmar::test
