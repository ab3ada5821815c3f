// SPDX-License-Identifier: MIT
// velmar.exe, the Windows build, run under Wine beside the Linux binary of the same tree: the
// same songs, transcripts (through a pipe), statuses and reports for the corpus and for damaged
// and refused modules, then what is Windows' own: the names it is given in UTF-16, how it
// replaces and refuses files, and its console (the mark, the wait of a window of its own).
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <velmar/velmar.h>

#include "corpus.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

const std::string windows_exe = VELMAR_WINDOWS_DIR "/velmar.exe";

// Wine converts the command line from the locale's character set: UTF-8, so that the names
// reach the program as typed.
void utf8_locale() { ::setenv("LC_ALL", "C.UTF-8", 1); }

RunResult run_windows(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), windows_exe);
    return run_velmar(args, cwd, utf8_locale, VELMAR_WINE);
}

// Every file under a folder with its bytes.
std::map<std::string, Bytes> tree(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = read_file(e.path());
        else
            files[fs::relative(e.path(), dir).string() + "/"] = {};
    return files;
}

// `text` with each name that the program made from the folder given (one that begins with
// "FOLDER/", up to the end of its line, the folder's own part too) written the Windows way, with
// backslashes (in JSON
// strings, where the name ends at its quote, escaped: "\\").
std::string windows_names(std::string text, const std::string& folder, bool json = false) {
    if (folder.empty()) return text;
    const std::string backslash = json ? "\\\\" : "\\";
    for (std::size_t at = 0; (at = text.find(folder + "/", at)) != std::string::npos;) {
        const char end = json ? '"' : '\n';
        for (; at < text.size() && text[at] != end; ++at)
            if (text[at] == '/') {
                text.replace(at, 1, backslash);
                at += backslash.size() - 1;
            }
    }
    return text;
}

// Runs both binaries on the same files, each in a folder of its own that `prepare` fills, and
// expects the same outcome: status, standard output, and every file left behind. `folder`: a
// folder given, whose modules Windows names with backslashes (windows_names).
void expect_same_run(const std::function<void(const fs::path&)>& prepare,
                     const std::vector<std::string>& args, const std::string& folder = "") {
    TempDir linux_dir, windows_dir;
    prepare(linux_dir.path());
    prepare(windows_dir.path());
    const RunResult on_linux = run_velmar(args, linux_dir.path());
    const RunResult on_windows = run_windows(args, windows_dir.path());
    ASSERT_TRUE(on_linux.exited);
    ASSERT_TRUE(on_windows.exited);
    EXPECT_EQ(on_windows.status, on_linux.status);
    EXPECT_EQ(on_windows.out, windows_names(on_linux.out, folder));
    EXPECT_EQ(on_windows.err, "");
    const auto linux_files = tree(linux_dir.path());
    const auto windows_files = tree(windows_dir.path());
    EXPECT_EQ(windows_files.size(), linux_files.size());
    for (const auto& [name, bytes] : linux_files) {
        const auto found = windows_files.find(name);
        if (found == windows_files.end()) {
            ADD_FAILURE() << name << " missing";
        } else {
            const std::string text(bytes.begin(), bytes.end());
            const std::string expected = windows_names(text, folder, true);
            EXPECT_TRUE(found->second == Bytes(expected.begin(), expected.end()))
                << name << " differs";
        }
    }
}

void put(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

TEST(WindowsBuild, NoDllBesideIt) {
    // A static program: it imports from DLLs of Windows itself only, none of the compiler's
    // (libstdc++-6, libgcc_s_seh-1, libwinpthread-1), which would have to be shipped beside it.
    const std::set<std::string> of_windows = {"KERNEL32.dll", "msvcrt.dll", "ADVAPI32.dll",
                                              "USER32.dll", "ntdll.dll"};
    const RunResult r = run_velmar({"-p", windows_exe}, ".", {}, VELMAR_OBJDUMP);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> dlls;
    for (std::size_t at = r.out.find("DLL Name: "); at != std::string::npos;
         at = r.out.find("DLL Name: ", at + 1))
        dlls.push_back(r.out.substr(at + 10, r.out.find('\n', at) - at - 10));
    EXPECT_FALSE(dlls.empty()) << r.out;
    for (const std::string& dll : dlls) EXPECT_TRUE(of_windows.count(dll)) << dll;
}

// libvelmar.dll carries its version resource, the library's version, and libvelmar.def beside it
// lists every function of the header, for toolchains that make their own import library.
TEST(WindowsBuild, LibraryVersionResourceAndDef) {
    const std::string dll = VELMAR_WINDOWS_DIR "/lib/libvelmar.dll";
    const RunResult r = run_velmar({"-p", dll}, ".", {}, VELMAR_OBJDUMP);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string resources = r.out.substr(r.out.find("The .rsrc Resource Directory"));
    EXPECT_NE(resources.find("Entry: ID: 0x000010,"), std::string::npos) << "no VERSION resource";
    // The version's strings are UTF-16: the library's version, as the header gives it.
    const Bytes bytes = read_file(dll);
    const auto utf16 = [](std::string_view text) {
        std::string out;
        for (const char c : text) out.append({c, '\0'});
        return out;
    };
    const std::string image(bytes.begin(), bytes.end());
    for (const char* text : {"libvelmar.dll", VELMAR_VERSION_STRING})
        EXPECT_NE(image.find(utf16(text)), std::string::npos) << text;

    const Bytes def = read_file(VELMAR_WINDOWS_DIR "/lib/libvelmar.def");
    const std::string exports(def.begin(), def.end());
    const Bytes header = read_file(VELMAR_SOURCE_DIR "/include/velmar/velmar.h");
    const std::string declared(header.begin(), header.end());
    unsigned functions = 0;
    for (std::size_t at = declared.find("\nVELMAR_API "); at != std::string::npos;
         at = declared.find("\nVELMAR_API ", at + 1)) {
        const std::size_t open = declared.find('(', at);
        const std::size_t name = declared.rfind(' ', open) + 1;
        const std::string function = declared.substr(name, open - name);
        const std::string bare = function.starts_with("*") ? function.substr(1) : function;
        EXPECT_NE(exports.find(bare), std::string::npos) << bare << " not in libvelmar.def";
        ++functions;
    }
    EXPECT_GE(functions, 10u);
}

TEST(WindowsBuild, CorpusAsOnLinuxWithReports) {
    VELMAR_REQUIRE_CORPUS();
    for (const std::string& name : corpus_files()) {
        SCOPED_TRACE(name);
        const Bytes module = read_file(corpus_dir() / name);
        const std::string json = name.substr(0, name.size() - 3) + ".json";
        expect_same_run([&](const fs::path& d) { put(d / name, module); },
                        {"--report", "--report-json", json, name});
    }
}

Bytes module_with(const std::function<void(XmBuilder&)>& change) {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_instrument("one", {XmSample::pcm8({1, 2, 3, 4})});
    change(xm);
    return xm.bytes();
}

struct SameCase {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> args;
    std::string folder = "";  // a folder given, whose modules' names Windows makes its way
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.what; }

const auto song = [](const Bytes& bytes) {
    return [bytes](const fs::path& d) { put(d / "song.xm", bytes); };
};
// An older song of the derived name, which a failed run must leave as it was.
const auto song_over_old = [](const Bytes& bytes) {
    return [bytes](const fs::path& d) {
        put(d / "song.xm", bytes);
        put(d / "song.ntk", {'o', 'l', 'd'});
    };
};

// A folder (or, for "", the working one) of three modules, the last cut short (a warning),
// beside a module of 17 tracks (refused) and a file that is not a module's.
const auto each_folder = [](std::string folder) {
    return [folder](const fs::path& d) {
        const fs::path in = folder.empty() ? d : d / folder;
        put(in / "a.xm", small_module());
        put(in / "b.xm", module_with([](XmBuilder& xm) { xm.channels = 17; }));
        put(in / "c.Xm",
            cut(module_with([](XmBuilder&) {}), module_with([](XmBuilder&) {}).size() - 2));
        put(in / "notes.txt", small_module());
    };
};

const SameCase same_cases[] = {
    {"no parameter", [](const fs::path&) {}, {}},
    {"three parameters", song(small_module()), {"song.xm", "a.ntk", "b"}},
    {"source without its ending", song(small_module()), {"song.mod"}},
    {"destination without its ending", song(small_module()), {"song.xm", "out.txt"}},
    {"missing source", [](const fs::path&) {}, {"gone.xm"}},
    {"version", [](const fs::path&) {}, {"--version"}},
    {"report file without a name", song(small_module()), {"--report-json"}},
    {"mistyped option", song(small_module()), {"--rep", "song.xm"}},
    {"report over the module", song(small_module()), {"--report-json", "song.xm", "song.xm"}},
    {"not an XM file", song_over_old(Bytes(400, 'x')), {"song.xm"}},
    {"17 tracks", song_over_old(module_with([](XmBuilder& xm) { xm.channels = 17; })), {"song.xm"}},
    {"header cut short", song_over_old(cut(small_module(), 200)), {"song.xm"}},
    {"patterns cut short", song_over_old(cut(small_module(), 336 + 9 + 2)), {"song.xm"}},
    {"sample cut short (a warning)",
     song_over_old(cut(module_with([](XmBuilder&) {}), module_with([](XmBuilder&) {}).size() - 2)),
     {"song.xm"}},
    {"sample longer than the file (a warning)",
     song(module_with([](XmBuilder& xm) {
         xm.add_instrument("long", {XmSample::pcm8({1})}).samples[0].length = 1u << 30;
     })),
     {"--report", "song.xm"}},
    {"destination folder missing", song(small_module()), {"song.xm", "no/out.ntk"}},
    {"destination is a folder",
     [](const fs::path& d) {
         put(d / "song.xm", small_module());
         fs::create_directory(d / "out.ntk");
     },
     {"song.xm", "out.ntk"}},
    {"existing destination replaced", song_over_old(small_module()), {"song.xm"}},
    {"the module as destination, through a hard link",
     [](const fs::path& d) {
         put(d / "song.xm", small_module());
         fs::create_hard_link(d / "song.xm", d / "song.ntk");
     },
     {"song.xm"}},
    {"report on standard output", song(small_module()), {"--report-json", "-", "song.xm"}},
    {"destination a symbolic link to an older song, which receives the new one",
     [](const fs::path& d) {
         put(d / "song.xm", small_module());
         put(d / "old.ntk", {'o', 'l', 'd'});
         fs::create_symlink("old.ntk", d / "song.ntk");
     },
     {"song.xm"}},
    {"destination named as typed", song(small_module()), {"song.xm", "out.NtK"}},
    {"three modules, refused without a word", each_folder(""), {"a.xm", "b.xm", "c.xm"}},
    {"--each over modules, a folder, a missing one, with the reports",
     [](const fs::path& d) {
         each_folder("d")(d);
         put(d / "loose.xm", pingpong_module());
     },
     {"--report", "--report-json", "all.json", "--each", "d", "loose.xm", "missing.xm"},
     "d"},
    {"--each over a folder in folders, links to folders, files that are no modules, a missing name",
     [](const fs::path& d) {
         each_folder("d/e/f")(d);
         put(d / "cover.jpg", small_module());
         // Not followed: one that would take the walk round, one that leads out of it.
         fs::create_directory_symlink("../..", d / "d" / "e" / "f" / "loop");
         put(d / "out" / "x.xm", small_module());
         fs::create_directory_symlink("../out", d / "d" / "elsewhere");
     },
     {"--each", "d", "cover.jpg", "nowhere"},
     "d"},
    {"--each with a pattern that matches nothing", each_folder("d"), {"--each", "d/x*.xm"}},
};

class SameAsLinux : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameAsLinux, StatusTranscriptAndFiles) {
    expect_same_run(GetParam().prepare, GetParam().args, GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(WindowsBuild, SameAsLinux, ::testing::ValuesIn(same_cases), case_name);

// ---- what is Windows' own ----

TEST(WindowsCommandLine, HelpNamesTheDropAndAnswersTheWindowsSwitches) {
    // The help of Linux, but for what Windows lacks (FIFOs), and then what is Windows' own.
    TempDir dir;
    const RunResult on_linux = run_velmar({"--help"}, dir.path());
    const std::size_t fifo = on_linux.out.find("\nA FIFO ");
    ASSERT_NE(fifo, std::string::npos) << on_linux.out;
    const std::string without_fifo =
        on_linux.out.substr(0, fifo) + on_linux.out.substr(on_linux.out.find("\n\n", fifo + 1) + 1);
    const RunResult help = run_windows({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with(without_fifo)) << help.out;
    EXPECT_EQ(help.out.find("FIFO"), std::string::npos) << help.out;
    const std::string own = help.out.substr(std::min(help.out.size(), without_fifo.size()));
    EXPECT_NE(own.find("velmar.exe"), std::string::npos) << own;
    EXPECT_NE(own.find("dropped onto it"), std::string::npos) << own;
    for (const std::string switch_ : {"/?", "-?"}) {
        const RunResult r = run_windows({switch_}, dir.path());
        EXPECT_EQ(r.status, 0) << switch_;
        EXPECT_EQ(r.out, help.out) << switch_;
    }
    // A console of 80 columns wraps a line of 80 characters: none is longer than 79.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

TEST(WindowsCommandLine, EachExpandsWildcardsAgainstTheFolder) {
    // cmd leaves `*` and `?` to the program: --each expands them as a shell on Linux would,
    // in any case, and then converts as `velmar --each` converts the names it matched.
    TempDir linux_dir, windows_dir;
    each_folder("d")(linux_dir.path());
    each_folder("d")(windows_dir.path());
    const RunResult on_linux =
        run_velmar({"--each", "d/a.xm", "d/b.xm", "d/c.Xm"}, linux_dir.path());
    const RunResult r = run_windows({"--each", "d/?.XM"}, windows_dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, on_linux.out);
    // The closing line, then the refused module and the one with a warning, by the names the
    // batch has for them.
    const auto closes = [](const std::string& out, const std::string& folder) {
        const std::string block = "1 converted, 1 with warnings, 1 refused\n'" + folder +
                                  "b.xm': Sorry, NTK supports max. 16 tracks. Refused: ";
        return out.find(block) != std::string::npos &&
               out.ends_with("\n'" + folder + "c.Xm': Warning: sourcefile is truncated !\n");
    };
    EXPECT_TRUE(closes(r.out, "d/")) << r.out;
    EXPECT_EQ(tree(windows_dir.path()), tree(linux_dir.path()));
    // In the working folder, the names as they matched; a folder named the Windows way gives
    // its modules' names the Windows way.
    const RunResult here = run_windows({"--each", "*.xm"}, windows_dir / "d");
    EXPECT_NE(here.out.find("Sourcefile:       a.XM\n"), std::string::npos) << here.out;
    EXPECT_TRUE(closes(here.out, "")) << here.out;
    const RunResult backslashes = run_windows({"--each", ".\\d"}, windows_dir.path());
    EXPECT_NE(backslashes.out.find("Sourcefile:       .\\d\\a.XM\n"), std::string::npos)
        << backslashes.out;
    EXPECT_TRUE(closes(backslashes.out, ".\\d\\")) << backslashes.out;
}

TEST(WindowsCommandLine, AFolderQuotedWithATrailingBackslashIsNamed) {
    // cmd hands `--each "My Songs\"` over as `My Songs"`: a name that leads nowhere, refused by
    // name, with how to type it.
    TempDir dir;
    put(dir / "My Songs" / "a.xm", small_module());
    const RunResult r = run_windows({"--each", "My Songs\""}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "velmar: cannot find 'My Songs\"' (end a quoted folder without \\: \"My Songs\")\n"
              "0 converted, 0 with warnings, 1 refused\n'My Songs\"': cannot find it\n");
}

TEST(WindowsFiles, NamesBeyondAscii) {
    // The command line reaches the program in UTF-16; the files are opened and created with
    // the wide API, and through a pipe the banner shows the names in UTF-8, as on Linux.
    for (const std::string stem : {"Lied f\xC3\xBCr Anna", "\xE6\x9B\xB2"}) {
        SCOPED_TRACE(stem);
        expect_same_run([&](const fs::path& d) { put(d / (stem + ".xm"), small_module()); },
                        {stem + ".xm"});
        TempDir dir;
        put(dir / (stem + ".xm"), small_module());
        ASSERT_EQ(run_windows({stem + ".xm", "\xC3\x9C" + stem + ".ntk"}, dir.path()).status, 0);
        const std::vector<std::string> entries = dir.entries();
        EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
                  (std::set<std::string>{stem + ".xm", "\xC3\x9C" + stem + ".ntk"}));
    }
}

TEST(WindowsFiles, FolderPathsOf300Characters) {
    // Beyond the 260 characters of MAX_PATH, which the API keeps unless long paths are on for
    // the whole system: the folder is walked, the modules are read and the songs written
    // through the long form of their paths, as on Linux.
    std::string deep;
    for (int i = 0; i < 6; ++i) deep += (i == 0 ? "" : "/") + std::string(49, 'a' + i);
    ASSERT_GE(deep.size(), 299u);
    const auto prepare = [&](const fs::path& d) {
        put(d / deep / "one.xm", small_module());
        put(d / deep / "sub" / "two.xm", pingpong_module());
    };
    expect_same_run(prepare, {"--each", deep}, deep);
    expect_same_run(prepare, {deep + "/sub/two.xm", deep + "/sub/out.ntk"});
}

TEST(WindowsFiles, ReadOnlyDestinationRefusedAndKept) {
    // Windows refuses to write a read-only file (Wine shows a file without write permission
    // as one); the run refuses it rather than replacing it.
    TempDir dir;
    put(dir / "song.xm", small_module());
    put(dir / "song.ntk", {'o', 'l', 'd'});
    fs::permissions(dir / "song.ntk", fs::perms::owner_read | fs::perms::group_read);
    const RunResult r = run_windows({"song.xm"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("song.ntk\n\n\nCouldn't open the destinationfile.\n\n")) << r.out;
    EXPECT_EQ(read_file(dir / "song.ntk"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.ntk", "song.xm"}));
}

// ---- the console ----

struct TerminalRun {
    std::string out;
    int status = -1;
    bool waited = false;  // still running, a moment after `wait_for` appeared
};

// Runs `argv` under Wine with a pseudo-terminal as its console (Wine then gives the program a
// console of its own on it), sending `keys` once `wait_for` has appeared on the terminal.
TerminalRun run_on_console(const fs::path& dir, const std::vector<std::string>& argv,
                           const std::string& wait_for = "", const std::string& keys = "") {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        utf8_locale();
        std::vector<std::string> all = {VELMAR_WINE};
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (auto& a : all) args.push_back(a.data());
        args.push_back(nullptr);
        ::alarm(60);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    TerminalRun run;
    bool sent = keys.empty();
    char buf[4096];
    for (ssize_t got; (got = ::read(master, buf, sizeof buf)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;  // EIO: the terminal's last process has closed it
        }
        run.out.append(buf, static_cast<std::size_t>(got));
        if (!sent && run.out.find(wait_for) != std::string::npos) {
            // It must still be waiting a moment later.
            ::usleep(300000);
            run.waited = ::waitpid(pid, nullptr, WNOHANG) == 0;
            sent = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

const std::string square = "\xE2\x96\xA0";
const std::string prompt = "Press any key to close this window.";

TEST(WindowsConsole, OwnWindowShowsTheSquareAndWaitsForAKey) {
    // Alone on its console, as when a module is dropped onto velmar.exe: the song goes next to
    // the module, the marks are U+25A0 whatever the code page, and the window stays until a
    // key is pressed.
    // The module's title shows as the DOS trackers showed it: 0x82 is an e with an acute accent
    // in code page 437.
    Bytes module = small_module();  // one pattern, one instrument
    module[17 + 4] = 0x82;          // the title "Demo", now "Demo\x82"
    TempDir dir;
    put(dir / "sub" / "song.xm", module);
    const TerminalRun run = run_on_console(dir.path(), {windows_exe, "sub/song.xm"}, prompt, "x");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Demo\xC3\xA9"), std::string::npos) << run.out;
    EXPECT_EQ(occurrences(run.out, square), 2u) << run.out;
    EXPECT_EQ(occurrences(run.out, "\xFE"), 0u);
    EXPECT_NE(run.out.find("XM successfully converted to NTK"), std::string::npos);
    EXPECT_NE(run.out.find(prompt), std::string::npos);
    EXPECT_TRUE(run.waited);
    EXPECT_TRUE(fs::is_regular_file(dir / "sub" / "song.ntk"));
}

TEST(WindowsConsole, DroppedModulesAndFolderConvertAllAndWait) {
    // Explorer starts the program with the names dropped onto it: three modules, or a folder.
    const struct {
        const char* what;
        std::vector<std::string> names;
    } drops[] = {{"three modules", {"d/a.xm", "d/b.xm", "d/c.xm"}}, {"a folder", {"d"}}};
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.what);
        TempDir dir;
        for (const char* name : {"a.xm", "b.xm", "c.xm"}) put(dir / "d" / name, small_module());
        std::vector<std::string> argv = {windows_exe};
        argv.insert(argv.end(), drop.names.begin(), drop.names.end());
        const TerminalRun run = run_on_console(dir.path(), argv, prompt, "x");
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(occurrences(run.out, "XM successfully converted to NTK"), 3u) << run.out;
        const std::size_t closing = run.out.find("3 converted, 0 with warnings, 0 refused");
        EXPECT_NE(closing, std::string::npos) << run.out;
        EXPECT_GT(run.out.find(prompt), closing) << run.out;
        EXPECT_TRUE(run.waited);
        for (const char* song : {"a.ntk", "b.ntk", "c.ntk"})
            EXPECT_TRUE(fs::is_regular_file(dir / "d" / song)) << song;
    }
}

TEST(WindowsConsole, DroppedSelectionOfModulesSongsAndAPicture) {
    // Explorer hands a selection over with backslashes: modules (one refused), a folder of
    // them, songs and a picture. The songs and the picture are skipped, by name, and counted
    // apart from the modules.
    TempDir dir;
    for (const char* name : {"a.xm", "c.xm", "sub/deep/e.xm"})
        put(dir / "d" / name, small_module());
    put(dir / "d" / "b.xm", module_with([](XmBuilder& xm) { xm.channels = 17; }));
    for (const char* name : {"old.ntk", "cover.jpg"}) put(dir / "d" / name, {'x'});
    const TerminalRun run = run_on_console(
        dir.path(),
        {windows_exe, "d\\a.xm", "d\\b.xm", "d\\c.xm", "d\\cover.jpg", "d\\old.ntk", "d\\sub"},
        prompt, "x");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(occurrences(run.out, "XM successfully converted to NTK"), 3u) << run.out;
    EXPECT_NE(run.out.find("Sourcefile:       d\\sub\\deep\\e.XM"), std::string::npos) << run.out;
    for (const char* skipped : {"cover.jpg", "old.ntk"})
        EXPECT_NE(run.out.find("velmar: 'd\\" + std::string(skipped) + "' skipped (not named .xm)"),
                  std::string::npos)
            << skipped;
    const std::size_t closing = run.out.find("3 converted, 0 with warnings, 1 refused, 2 skipped");
    EXPECT_NE(closing, std::string::npos) << run.out;
    // Below it the refused module, by the name it was dropped under, with the advice.
    const std::size_t refused =
        run.out.find("'d\\b.xm': Sorry, NTK supports max. 16 tracks. Refused: the module has 17");
    EXPECT_GT(refused, closing) << run.out;
    EXPECT_NE(refused, std::string::npos) << run.out;
    EXPECT_GT(run.out.find(prompt), refused) << run.out;
    EXPECT_TRUE(run.waited);
    EXPECT_EQ(read_file(dir / "d" / "old.ntk"), Bytes{'x'});  // a song dropped is left alone
    EXPECT_TRUE(fs::is_regular_file(dir / "d" / "sub" / "deep" / "e.ntk"));
}

TEST(WindowsConsole, DoubleClickedItTellsHowToUseIt) {
    TempDir dir;
    const TerminalRun run = run_on_console(dir.path(), {windows_exe}, prompt, "x");
    EXPECT_EQ(run.status, 1) << run.out;
    const std::size_t message = run.out.find("At least one parameter must be specified!");
    const std::size_t hint = run.out.find("drop one or more .xm files");
    EXPECT_NE(message, std::string::npos) << run.out;
    EXPECT_NE(hint, std::string::npos) << run.out;
    EXPECT_LT(message, hint);
    EXPECT_GT(run.out.find(prompt), hint);
    EXPECT_TRUE(run.waited);
}

TEST(WindowsConsole, StartedFromAShellItNeverWaits) {
    // From cmd the console has two processes: the run ends without a key, and a refusal too.
    TempDir dir;
    put(dir / "song.xm", small_module());
    const TerminalRun run = run_on_console(dir.path(), {"cmd", "/c", windows_exe, "song.xm"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(occurrences(run.out, square), 2u) << run.out;
    EXPECT_EQ(run.out.find(prompt), std::string::npos);
    const TerminalRun refused = run_on_console(dir.path(), {"cmd", "/c", windows_exe, "a.txt"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("Sourcefile has no XM Extension!"), std::string::npos);
    EXPECT_EQ(refused.out.find(prompt), std::string::npos);
}

TEST(WindowsConsole, SeveralNamesOrAWildcardPointToEach) {
    TempDir dir;
    for (const char* name : {"a.xm", "b.xm", "c.xm"}) put(dir / name, small_module());
    const std::string hint = "velmar: to convert several modules at once: velmar --each FILE...\n";
    // Three names: nothing through a pipe, as on Linux; the hint on a console (started from
    // cmd, which a person types into).
    const RunResult piped = run_windows({"a.xm", "b.xm", "c.xm"}, dir.path());
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, "");
    const TerminalRun typed =
        run_on_console(dir.path(), {"cmd", "/c", windows_exe, "a.xm", "b.xm", "c.xm"});
    EXPECT_EQ(typed.status, 1) << typed.out;
    EXPECT_EQ(typed.out.find("Sourcefile:"), std::string::npos) << typed.out;
    EXPECT_NE(typed.out.find(hint.substr(0, hint.size() - 1)), std::string::npos) << typed.out;
    // cmd leaves *.xm to the program, which names no file with it: the message of a source that
    // cannot be opened, and then the hint, wherever the output goes.
    const RunResult wildcard = run_windows({"*.xm"}, dir.path());
    EXPECT_EQ(wildcard.status, 1);
    EXPECT_TRUE(wildcard.out.ends_with("\n\nCouldn't open the sourcefile.\n\n" + hint))
        << wildcard.out;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.xm", "b.xm", "c.xm"}));
}

}  // namespace
}  // namespace velmar::test
