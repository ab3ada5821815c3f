// SPDX-License-Identifier: MIT
// velmar --each, through the real binary: every module of a batch converted, shown and counted
// as the one-module run of it would be, the closing line, the one report of all, and Ctrl+C.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

void put(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

// Every entry under a folder, folders marked with a slash, files with their bytes.
std::map<std::string, Bytes> tree(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = read_file(e.path());
        else
            files[fs::relative(e.path(), dir).string() + "/"] = {};
    return files;
}

// The converter started in `dir` with `args`, its standard output into the file `log` (ended by
// SIGALRM after a minute, should it hang); its pid, for the test to signal and reap.
pid_t start_velmar(const fs::path& dir, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv_s = {VELMAR_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::alarm(60);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A module that converts with a warning: its one sample is cut short by the end of the file.
Bytes warned_module() {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_instrument("cut", {XmSample::pcm8({1, 2, 3, 4})});
    const Bytes whole = xm.bytes();
    return cut(whole, whole.size() - 2);
}

Bytes seventeen_tracks() {
    XmBuilder xm;
    xm.channels = 17;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    return xm.bytes();
}

// The one-module runs of `modules`, one after another in `dir`: their output end to end, and
// how they went, counted as the closing line counts them.
struct OneByOne {
    std::string out;
    unsigned converted = 0, warned = 0, refused = 0;
    // With --report-json, the report of each run that wrote one: the converted modules, and
    // those refused with their figures.
    std::vector<std::string> json_files;
    // What the closing block of a batch of them says: for each module refused or converted
    // with warnings, its name and what its run showed of it (the message, with the advice that
    // --report prints for it where there is one; or each warning once).
    std::string block;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The closing block's line for one module's run `r` in `dir` (with `options`), or "".
std::string block_line(const fs::path& dir, const std::string& module,
                       const std::vector<std::string>& options, const RunResult& r) {
    std::string what;
    const std::vector<std::string> lines = lines_of(r.out);
    if (r.status != 0) {
        for (auto line = lines.rbegin(); line != lines.rend() && what.empty(); ++line)
            what = *line;  // the message, the last line that is not empty
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--report", module});
        for (const std::string& line : lines_of(run_velmar(args, dir).out))
            if (line.starts_with("Refused: ")) what += " " + line;
    } else {
        for (const std::string& line : lines)
            if (line.starts_with("Warning: ") && what.find(line) == std::string::npos)
                what += (what.empty() ? "" : " ") + line;
    }
    return what.empty() ? "" : "'" + module + "': " + what + "\n";
}

OneByOne one_by_one(const fs::path& dir, const std::vector<std::string>& modules,
                    const std::vector<std::string>& options = {}, bool json = false) {
    OneByOne runs;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        std::vector<std::string> args = options;
        const std::string report = "one-" + std::to_string(i) + ".json";
        if (json) args.insert(args.end(), {"--report-json", report});
        args.push_back(modules[i]);
        const RunResult r = run_velmar(args, dir);
        EXPECT_TRUE(r.exited) << modules[i];
        runs.out += r.out;
        if (json && fs::exists(dir / report)) runs.json_files.push_back((dir / report).string());
        runs.block += block_line(dir, modules[i], options, r);
        if (r.status != 0)
            ++runs.refused;
        else
            ++(r.out.find("Warning:") != std::string::npos ? runs.warned : runs.converted);
    }
    return runs;
}

// Whether the file `all` is one JSON array whose elements are the reports of `one_by_one`, in
// order (read by Python's own JSON reader, which refuses anything that is not JSON).
void expect_one_array(const fs::path& all, const std::vector<std::string>& one_by_one) {
    std::vector<std::string> check = {
        "-c",
        "import json, sys\n"
        "whole = json.load(open(sys.argv[1]))\n"
        "sys.exit(0 if whole == [json.load(open(f)) for f in sys.argv[2:]] else 1)\n",
        all.string()};
    check.insert(check.end(), one_by_one.begin(), one_by_one.end());
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed (Debian package python3)";
    const RunResult same = run_velmar(check, all.parent_path(), {}, "/usr/bin/python3");
    EXPECT_EQ(same.status, 0) << same.err;
}

std::string closing(unsigned converted, unsigned warned, unsigned refused, unsigned skipped = 0) {
    return std::to_string(converted) + " converted, " + std::to_string(warned) +
           " with warnings, " + std::to_string(refused) + " refused" +
           (skipped != 0 ? ", " + std::to_string(skipped) + " skipped" : "") + "\n";
}

TEST(Each, FolderOfCorpusModulesAndBadOnesAsOneModuleRuns) {
    VELMAR_REQUIRE_CORPUS();
    // The folder holds the real modules and, among them, one refused, one cut short in its
    // header, one that is no module at all and one that converts with a warning; beside them a
    // file and a folder that are not modules of the folder. Then a module named on its own, and
    // one that is not there.
    const auto prepare = [](const fs::path& d) {
        for (const std::string& name : corpus_files())
            put(d / "songs" / name, read_file(corpus_dir() / name));
        put(d / "songs" / "17 tracks.xm", seventeen_tracks());
        put(d / "songs" / "cut short.XM", cut(small_module(), 200));
        put(d / "songs" / "not a module.xm", Bytes(400, 'x'));
        put(d / "songs" / "warned.Xm", warned_module());
        put(d / "songs" / "notes.txt", small_module());
        fs::create_directories(d / "songs" / "folder.xm");
        put(d / "loose.xm", small_module());
    };
    TempDir batch, single;
    prepare(batch.path());
    prepare(single.path());

    const RunResult r = run_velmar(
        {"--report-json", "all.json", "--each", "songs", "loose.xm", "missing.xm"}, batch.path());

    std::vector<std::string> modules;
    for (const auto& [name, bytes] : tree(single / "songs"))
        if (!name.ends_with("/") && !name.ends_with(".txt")) modules.push_back("songs/" + name);
    modules.insert(modules.end(), {"loose.xm", "missing.xm"});
    const OneByOne expected = one_by_one(single.path(), modules, {}, true);
    // 17 tracks, cut short, not a module, missing, and the real modules of more than 16 tracks.
    ASSERT_GE(expected.refused, 4u);
    ASSERT_GE(expected.warned, 1u);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected.out + closing(expected.converted, expected.warned, expected.refused) +
                         expected.block);
    // Beside the songs, one report for all here, one for each run there.
    expect_one_array(batch / "all.json", expected.json_files);
    fs::remove(batch / "all.json");
    for (const std::string& report : expected.json_files) fs::remove(report);
    EXPECT_EQ(tree(batch.path()), tree(single.path()));
}

TEST(Each, OptionsApplyToEachAndTheReportsAreOneArray) {
    // Only modules that convert, one with a warning: status 0. --report follows each
    // transcript, --unroll-pingpong shapes each song, and the JSON holds each run's report.
    const auto prepare = [](const fs::path& d) {
        put(d / "d" / "a.xm", small_module());
        put(d / "d" / "b.xm", pingpong_module());
        put(d / "d" / "c.xm", warned_module());
    };
    TempDir batch, single;
    prepare(batch.path());
    prepare(single.path());
    const std::vector<std::string> options = {"--report", "--unroll-pingpong"};

    std::vector<std::string> args = options;
    args.insert(args.end(), {"--report-json", "all.json", "--each", "d"});
    const RunResult r = run_velmar(args, batch.path());
    const OneByOne expected =
        one_by_one(single.path(), {"d/a.xm", "d/b.xm", "d/c.xm"}, options, true);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected.out + closing(2, 1, 0) + expected.block);
    for (const std::string song : {"d/a.ntk", "d/b.ntk", "d/c.ntk"})
        EXPECT_EQ(read_file(batch / song), read_file(single / song)) << song;

    ASSERT_EQ(expected.json_files.size(), 3u);
    expect_one_array(batch / "all.json", expected.json_files);
}

TEST(Each, NestedFoldersLinksAndFilesThatAreNoModules) {
    // A folder stands for the modules in it and in its subfolders, each converted beside itself
    // in the order of the names; a link to a folder is not followed (here two that would take
    // the walk round for good, one that leads out of it), a link to a module is that module. A file
    // named that is no module is skipped, a name that leads nowhere refused, a folder without a
    // module said.
    const auto prepare = [](const fs::path& d) {
        put(d / "albums" / "a.xm", small_module());
        put(d / "albums" / "2023 EP" / "song.xm", warned_module());
        put(d / "albums" / "2023 EP" / "17.XM", seventeen_tracks());
        put(d / "albums" / "2023 EP" / "live" / "set" / "deep.xm", pingpong_module());
        put(d / "albums" / "2023 EP" / "cover.jpg", small_module());
        fs::create_directory_symlink("..", d / "albums" / "2023 EP" / "up");
        fs::create_directory_symlink(d / "albums", d / "albums" / "2023 EP" / "live" / "round");
        fs::create_symlink("../a.xm", d / "albums" / "2023 EP" / "b.xm");
        put(d / "outside" / "x.xm", small_module());
        fs::create_directory_symlink("../outside", d / "albums" / "elsewhere");
        fs::create_directories(d / "empty" / "sub");
        put(d / "cover.jpg", small_module());
        put(d / "old.ntk", small_module());
    };
    TempDir batch, single;
    prepare(batch.path());
    prepare(single.path());
    const RunResult r = run_velmar(
        {"--each", "albums", "cover.jpg", "nowhere", "empty", "old.ntk", "gone.xm"}, batch.path());
    const OneByOne expected =
        one_by_one(single.path(),
                   {"albums/2023 EP/17.XM", "albums/2023 EP/b.xm",
                    "albums/2023 EP/live/set/deep.xm", "albums/2023 EP/song.xm", "albums/a.xm"});
    ASSERT_EQ(expected.refused, 1u);  // 17 tracks
    ASSERT_EQ(expected.warned, 1u);
    const OneByOne gone = one_by_one(single.path(), {"gone.xm"});
    ASSERT_EQ(gone.refused, 1u);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected.out +
                         "velmar: 'cover.jpg' skipped (not named .xm)\n"
                         "velmar: cannot find 'nowhere'\n"
                         "velmar: no .xm file in 'empty'\n"
                         "velmar: 'old.ntk' skipped (not named .xm)\n" +
                         gone.out + closing(3, 1, 3, 2) + expected.block +
                         "'nowhere': cannot find it\n" + gone.block);
    EXPECT_EQ(tree(batch.path()), tree(single.path()));
    EXPECT_TRUE(fs::is_regular_file(batch / "albums" / "2023 EP" / "live" / "set" / "deep.ntk"));
}

struct ReportCase {
    const char* what;
    std::vector<std::string> args;  // after "--report-json"
    std::string out_ends_with;
    std::vector<std::string> songs;  // the songs written
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.what; }

const std::string report_failed = "\n\nCouldn't write the reportfile.\n\n";

const ReportCase report_cases[] = {
    // Found before any module is read, as the batch's files are planned before: no song is
    // written, and there is no closing line.
    {"a folder that is missing", {"none/r.json", "--each", "d"}, report_failed, {}},
    {"one of the modules", {"d/b.xm", "--each", "d"}, report_failed, {}},
    {"the song of the last module", {"d/b.ntk", "--each", "d"}, report_failed, {}},
    {"the song of the first module", {"d/a.ntk", "--each", "d"}, report_failed, {}},
    {"the song of the first module, another case", {"d/A.NTK", "--each", "d"}, report_failed, {}},
};

class EachReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(EachReport, NeverAModuleOrASong) {
    TempDir dir;
    put(dir / "d" / "a.xm", small_module());
    put(dir / "d" / "b.xm", pingpong_module());
    std::vector<std::string> args = {"--report-json"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const RunResult r = run_velmar(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(GetParam().out_ends_with)) << r.out;
    EXPECT_EQ(read_file(dir / "d" / "a.xm"), small_module());
    EXPECT_EQ(read_file(dir / "d" / "b.xm"), pingpong_module());
    std::vector<std::string> expected = {"a.xm", "b.xm"};
    for (const std::string& song : GetParam().songs) {
        expected.push_back(fs::path(song).filename().string());
        EXPECT_EQ(read_file(dir / song).size() > 1000, true) << song << " is not a song";
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir / "d"), expected);
}

INSTANTIATE_TEST_SUITE_P(Each, EachReport, ::testing::ValuesIn(report_cases), case_name);

// The songs of a batch are planned before the first is written. Modules whose songs fall on one
// file (one name; names equal without case where the file system ignores case, as one module
// named in two spellings shows; one file through links) are each refused with a line that names
// another of them; a module whose song is another module of the batch (a link
// or a hard link at its song's name) is refused, and that module converted. No file is lost.
TEST(Each, SongsThatWouldFallOnOneFileOrAModuleAreRefused) {
    const Bytes a = small_module(), b = pingpong_module();
    const auto not_converted = [](const std::string& module, const std::string& song,
                                  const std::string& rest) {
        return "velmar: 'd/" + module + "' not converted: its song 'd/" + song + "' " + rest + "\n";
    };
    const struct Case {
        const char* what;
        std::map<std::string, Bytes> modules;       // in d
        std::function<void(const fs::path&)> make;  // what else d holds
        std::vector<std::string> lines;             // the plan's lines, in the batch's order
        std::string closing;
        std::vector<std::string> songs;  // written, and each the song of its module
    } cases[] = {
        {"three endings of one name",
         {{"a.xm", a}, {"a.XM", b}, {"a.Xm", warned_module()}},
         {},
         {not_converted("a.XM", "a.ntk", "would also be the song of 'd/a.Xm'"),
          not_converted("a.Xm", "a.ntk", "would also be the song of 'd/a.XM'"),
          not_converted("a.xm", "a.ntk", "would also be the song of 'd/a.XM'")},
         closing(0, 0, 3),
         {}},
        // Two files where the file system tells case apart, as the two modules show.
        {"names equal without case",
         {{"A.xm", a}, {"a.xm", b}},
         {},
         {},
         closing(2, 0, 0),
         {"A.ntk", "a.ntk"}},
        {"one module named in two spellings",
         {{"a.xm", a}},
         [](const fs::path& d) { fs::create_hard_link(d / "a.xm", d / "A.xm"); },
         {not_converted("A.xm", "A.ntk", "would also be the song of 'd/a.xm'"),
          not_converted("a.xm", "a.ntk", "would also be the song of 'd/A.xm'")},
         closing(0, 0, 2),
         {}},
        {"a song linked to another's",
         {{"a.xm", a}, {"c.xm", b}},
         [](const fs::path& d) { fs::create_symlink("c.ntk", d / "a.ntk"); },
         {not_converted("a.xm", "a.ntk", "would also be the song of 'd/c.xm'"),
          not_converted("c.xm", "c.ntk", "would also be the song of 'd/a.xm'")},
         closing(0, 0, 2),
         {}},
        {"a link to a module at a song's name",
         {{"a.xm", a}, {"b.xm", b}},
         [](const fs::path& d) { fs::create_symlink("b.xm", d / "a.ntk"); },
         {not_converted("a.xm", "a.ntk", "is the module 'd/b.xm' of this batch")},
         closing(1, 0, 1),
         {"b.ntk"}},
        {"a hard link to a module at a song's name",
         {{"a.xm", a}, {"b.xm", b}},
         [](const fs::path& d) { fs::create_hard_link(d / "b.xm", d / "a.ntk"); },
         {not_converted("a.xm", "a.ntk", "is the module 'd/b.xm' of this batch")},
         closing(1, 0, 1),
         {"b.ntk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [name, bytes] : c.modules) put(dir / "d" / name, bytes);
        if (c.make) c.make(dir / "d");
        const std::map<std::string, Bytes> before = tree(dir.path());
        const RunResult r = run_velmar({"--each", "d"}, dir.path());
        EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1);
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        // The closing block names each again, in the same order and words.
        std::string block;
        for (const std::string& line : c.lines)
            block +=
                line.substr(8, line.find("' not") - 7) + ":" + line.substr(line.find("' not") + 1);
        EXPECT_TRUE(r.out.ends_with(c.closing + block)) << r.out;
        // Every file as it was, and the songs written beside them.
        std::map<std::string, Bytes> after = tree(dir.path());
        for (const std::string& song : c.songs) {
            const std::string module = song.substr(0, song.size() - 4) + ".xm";
            EXPECT_EQ(after["d/" + song], converted(c.modules.at(module))) << song;
            after.erase("d/" + song);
        }
        EXPECT_EQ(after, before);
    }
}

// A link to another module of the batch, made at a song's name while the batch runs (after its
// plan): the song is refused where it would be created, and the module it leads to is kept and
// converted in its turn.
TEST(Each, ALinkToAModuleMadeDuringTheBatchIsRefused) {
    XmBuilder big;
    big.add_instrument("big", {XmSample::raw(Bytes(64 << 20, 1))});  // long enough to act in
    bool acted = false;
    for (int attempt = 0; attempt < 5 && !acted; ++attempt) {
        TempDir dir;
        put(dir / "d" / "0.xm", big.bytes());
        put(dir / "d" / "a.xm", small_module());
        put(dir / "d" / "b.xm", pingpong_module());
        const pid_t pid = start_velmar(dir.path(), {"--each", "d"}, dir / "out.txt");
        ASSERT_GE(pid, 0);
        // While the first song is written, and so before a.xm's run.
        wait_until([&] { return temporary_files_held(pid, dir / "d") != 0; });
        std::error_code error;
        fs::create_symlink("b.xm", dir / "d" / "a.ntk", error);
        acted = !error && !fs::exists(dir / "d" / "0.ntk");
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!acted) continue;  // the batch was past the first song: again
        const Bytes log = read_file(dir / "out.txt");
        const std::string text(log.begin(), log.end());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
        // a.xm's run, up to b.xm's, ends with the refusal; the closing line counts it.
        const std::size_t a_run = text.find(expected_banner("d/a.XM", "d/a.ntk"));
        const std::size_t b_run = text.find(expected_banner("d/b.XM", "d/b.ntk"));
        ASSERT_TRUE(a_run < b_run && b_run != std::string::npos) << text;
        EXPECT_TRUE(text.substr(a_run, b_run - a_run)
                        .ends_with("\n\nSourcefile and destinationfile are the same file.\n\n"))
            << text;
        EXPECT_NE(text.find(closing(2, 0, 1)), std::string::npos) << text;
        EXPECT_EQ(read_file(dir / "d" / "b.xm"), pingpong_module());
        EXPECT_EQ(read_file(dir / "d" / "b.ntk"), converted(pingpong_module()));
        EXPECT_TRUE(fs::is_symlink(dir / "d" / "a.ntk"));
    }
    EXPECT_TRUE(acted) << "every batch was past its first song before the link was made";
}

// After --each every parameter is a module or a folder, even one that looks like an option:
// the batch's options come before --each. (In `velmar --report-json all.json --each *.xm`, a
// module named --report-json=b.xm is converted, and the report goes to all.json.)
TEST(Each, ParametersAfterEachAreNeverOptions) {
    TempDir dir;
    put(dir / "--report-json=b.xm", small_module());
    put(dir / "-h.xm", pingpong_module());
    const RunResult r = run_velmar(
        {"--report-json", "all.json", "--each", "--report-json=b.xm", "-h.xm"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(closing(2, 0, 0))) << r.out;
    EXPECT_EQ(read_file(dir / "--report-json=b.ntk"), converted(small_module()));
    EXPECT_EQ(read_file(dir / "-h.ntk"), converted(pingpong_module()));
    const Bytes json = read_file(dir / "all.json");
    EXPECT_TRUE(
        std::string(json.begin(), json.end()).starts_with("[{\"source\": \"--report-json=b.xm\""));
    EXPECT_FALSE(fs::exists(dir / "b.xm"));
}

TEST(Each, NothingGivenAndNothingFound) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    put(dir / "other" / "song.ntk", small_module());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--each"}, 1, "At least one parameter must be specified!\n"},
        {{"--each", "--"}, 1, "At least one parameter must be specified!\n"},
        {{"--each", "empty", "other"},
         0,
         "velmar: no .xm file in 'empty'\nvelmar: no .xm file in 'other'\n" + closing(0, 0, 0)},
        {{"--each", "--x"},
         1,
         "velmar: cannot find '--x'\n" + closing(0, 0, 1) + "'--x': cannot find it\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_velmar(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    EXPECT_EQ(entries(dir / "other"), std::vector<std::string>{"song.ntk"});
}

TEST(Each, AFolderThatCannotBeReadIsOneRefused) {
    // Root reads every folder: the converter runs as nobody then.
    const Nobody nobody;
    const bool as_root = ::geteuid() == 0;
    if (as_root && !nobody.found) GTEST_SKIP() << "no user nobody to drop root to";
    PublicBinary binary;
    TempDir dir;
    put(dir / "open" / "a.xm", small_module());
    fs::create_directories(dir / "locked");
    fs::create_directories(dir / "open" / "inner");
    for (const char* folder : {"", "open"}) ASSERT_EQ(::chmod((dir / folder).c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "open" / "a.xm").c_str(), 0644), 0);
    for (const char* folder : {"locked", "open/inner"})
        ASSERT_EQ(::chmod((dir / folder).c_str(), 0), 0);
    const RunResult r =
        run_velmar({"--each", "locked", "open"}, dir.path(),
                   as_root ? nobody.become() : std::function<void()>{}, binary.path);
    ASSERT_NE(r.status, 125) << "could not become nobody";
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("velmar: cannot read the folder 'locked'\n" +
                                  expected_banner("open/a.XM", "open/a.ntk")))
        << r.out;
    // A folder inside it that cannot be read is named at its place, and counted, too.
    EXPECT_TRUE(
        r.out.ends_with("XM successfully converted to NTK\n\n"
                        "velmar: cannot read the folder 'open/inner'\n" +
                        closing(1, 0, 2) +
                        "'locked': cannot read the folder\n"
                        "'open/inner': cannot read the folder\n"))
        << r.out;
}

// A folder seen through bindfs (FUSE), which makes no unnamed files: the song is then written
// to a named temporary file, which the run must remove itself. `why_not` says why there is
// none, for the test to skip with.
class NoUnnamedFiles {
public:
    NoUnnamedFiles() {
        fs::create_directories(dir_ / "src");
        fs::create_directories(dir_ / "mnt");
        if (std::system(("bindfs '" + (dir_ / "src").string() + "' '" + path().string() +
                         "' >/dev/null 2>&1")
                            .c_str()) != 0) {
            why_not_ =
                "cannot mount with bindfs here (not installed, no /dev/fuse, or not allowed)";
            return;
        }
        mounted_ = true;
    }
    ~NoUnnamedFiles() {
        if (mounted_) {
            [[maybe_unused]] const int done =
                std::system(("fusermount -u '" + path().string() + "' >/dev/null 2>&1").c_str());
        }
    }
    NoUnnamedFiles(const NoUnnamedFiles&) = delete;
    NoUnnamedFiles& operator=(const NoUnnamedFiles&) = delete;
    fs::path path() const { return dir_ / "mnt"; }
    const std::string& why_not() const { return why_not_; }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_not_;
};

// Ctrl+C while the second of three modules is written: its temporary file goes, the first song
// stays, the third is not begun, and the closing line counts what was done before the process
// ends as Ctrl+C ends it.
void expect_ctrl_c_closes(const fs::path& dir) {
    XmBuilder big;
    big.add_instrument("big", {XmSample::raw(Bytes(64 << 20, 1))});  // long enough to catch
    TempDir out;
    put(dir / "d" / "a.xm", small_module());
    put(dir / "d" / "b.xm", big.bytes());
    put(dir / "d" / "c.xm", small_module());

    Caught caught = Caught::finished;
    for (int attempt = 0; attempt < 5 && caught == Caught::finished; ++attempt) {
        for (const char* song : {"a.ntk", "b.ntk", "c.ntk"}) fs::remove(dir / "d" / song);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int log = ::open((out / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(log, STDOUT_FILENO);
            ::execl(VELMAR_BINARY, VELMAR_BINARY, "--each", "d", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The first song is in place before the second module's file is looked for.
        // (The first song's file, given its name, stays open a moment longer: no longer an
        // unfinished one, which signal_while_writing tells apart.)
        wait_until([&] { return fs::exists(dir / "d" / "a.ntk"); });
        caught = signal_while_writing(pid, dir / "d", SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_NE(caught, Caught::never) << "the run never created its temporary file";
        if (caught == Caught::finished || fs::exists(dir / "d" / "b.ntk")) {
            caught = Caught::finished;  // the second had finished before its signal
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_EQ(entries(dir / "d"), (std::vector<std::string>{"a.ntk", "a.xm", "b.xm", "c.xm"}));
        const Bytes log = read_file(out / "out.txt");
        const std::string text(log.begin(), log.end());
        EXPECT_TRUE(text.ends_with("\n\n" + closing(1, 0, 0))) << text;
        EXPECT_EQ(occurrences(text, "XM successfully converted to NTK"), 1u);
        EXPECT_EQ(occurrences(text, "Sourcefile:"), 2u);  // the third is not begun
    }
    EXPECT_EQ(caught, Caught::writing) << "every run had finished before its signal";
}

// A FIFO without a reader named as a song of the batch, or as its report, holds the batch in
// its open; Ctrl+C gives that up as it gives up a module in progress: the closing line, the end
// by SIGINT, the FIFO and the module as they were.
TEST(Each, CtrlCGivesUpTheOpenOfAFifo) {
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string fifo;
    } cases[] = {
        {"the song", {"--each", "d"}, "d/a.ntk"},
        {"the report", {"--report-json", "r.json", "--each", "d"}, "r.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        put(dir / "d" / "a.xm", small_module());
        ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0644), 0);
        const pid_t pid = start_velmar(dir.path(), c.args, dir / "out.txt");
        ASSERT_GE(pid, 0);
        // Asleep at the FIFO, its handler of Ctrl+C installed long before (a signal sent sooner
        // would end it by the default action, with no closing line).
        ASSERT_TRUE(wait_until([&] { return waits_for_fifo_reader(pid); }))
            << "the batch never waited at the FIFO";
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        const Bytes log = read_file(dir / "out.txt");
        const std::string text(log.begin(), log.end());
        EXPECT_TRUE(text.ends_with(closing(0, 0, 0))) << text;
        EXPECT_EQ(occurrences(text, "Couldn't"), 0u) << text;
        struct stat st {};
        EXPECT_TRUE(::lstat((dir / c.fifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        EXPECT_EQ(read_file(dir / "d" / "a.xm"), small_module());
    }
}

TEST(Each, CtrlCGivesUpTheModuleInProgressAndCloses) {
    TempDir dir;
    expect_ctrl_c_closes(dir.path());
}

TEST(Each, CtrlCRemovesANamedTemporaryFileToo) {
    NoUnnamedFiles mount;
    if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
    expect_ctrl_c_closes(mount.path());
}

}  // namespace
}  // namespace velmar::test
