// SPDX-License-Identifier: MIT
// The command line and the run, through the real binary: argument forms, every fatal condition,
// and the transcript of a successful run, byte for byte.
#include <gtest/gtest.h>

#include <pty.h>

#include <csignal>
#include <string_view>
#include <sys/stat.h>
#include <set>
#include <sstream>

#include "doubles.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "console.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

const std::string dashes(79, '-');

std::string banner(const std::string& source, const std::string& destination) {
    return expected_banner(source, destination);
}

const std::string success_tail = "\n" + dashes + "\n\nXM successfully converted to NTK\n\n";

std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(e.path().lexically_relative(root).string());  // links not followed
    return names;
}

// ---- argument forms ----

struct ArgumentCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> sources;  // module files to create first
    std::string expected_prefix;       // stdout begins with this ...
    bool succeeds;                     // ... and ends with the success lines (else equals it)
    std::vector<std::string> created;  // files the run adds
};

const std::string long_name = std::string(200, 'd') + "/" + std::string(200, 'e') + ".xm";
// As long as a file name can be (255 bytes): the temporary file must not need a longer one.
const std::string longest_ntk = std::string(251, 'n') + ".ntk";

const ArgumentCase argument_cases[] = {
    {"no parameter", {}, {}, "At least one parameter must be specified!\n", false, {}},
    {"one name", {"song.xm"}, {"song.xm"}, banner("song.XM", "song.ntk"), true, {"song.ntk"}},
    {"mixed case", {"SONG.Xm"}, {"SONG.Xm"}, banner("SONG.XM", "SONG.ntk"), true, {"SONG.ntk"}},
    {"directories kept",
     {"dir/sub/song.xm"},
     {"dir/sub/song.xm"},
     banner("dir/sub/song.XM", "dir/sub/song.ntk"),
     true,
     {"dir/sub/song.ntk"}},
    {"bare extension", {".xm"}, {".xm"}, banner(".XM", ".ntk"), true, {".ntk"}},
    {"found under the upper-cased name",
     {"tune.xm"},
     {"tune.XM"},
     banner("tune.XM", "tune.ntk"),
     true,
     {"tune.ntk"}},
    {"two names",
     {"song.xm", "out.ntk"},
     {"song.xm"},
     banner("song.XM", "out.NTK"),
     true,
     {"out.ntk"}},
    {"destination created as typed",
     {"song.xm", "out.NtK"},
     {"song.xm"},
     banner("song.XM", "out.NTK"),
     true,
     {"out.NtK"}},
    {"long names",
     {long_name},
     {long_name},
     banner(std::string(200, 'd') + "/" + std::string(200, 'e') + ".XM",
            std::string(200, 'd') + "/" + std::string(200, 'e') + ".ntk"),
     true,
     {std::string(200, 'd') + "/" + std::string(200, 'e') + ".ntk"}},
    {"destination name of the longest length",
     {"song.xm", longest_ntk},
     {"song.xm"},
     banner("song.XM", std::string(251, 'n') + ".NTK"),
     true,
     {longest_ntk}},
    {"wrong source extension", {"song.mod"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"xmz", {"song.xmz"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"no dot", {"songxm"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"too short", {"xm"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"empty", {""}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"wrong destination extension",
     {"song.xm", "out.txt"},
     {"song.xm"},
     "Destinationfile has no NTK Extension!\n",
     false,
     {}},
    {"destination too short",
     {"song.xm", "ntk"},
     {"song.xm"},
     "Destinationfile has no NTK Extension!\n",
     false,
     {}},
    {"both wrong: source first",
     {"song.mod", "out.txt"},
     {},
     "Sourcefile has no XM Extension!\n",
     false,
     {}},
    {"three parameters", {"song.xm", "out.ntk", "extra"}, {"song.xm"}, "", false, {}},
    // What `velmar *.xm` gives in a folder of three modules: still refused without a word
    // (--each converts them).
    {"three modules", {"a.xm", "b.xm", "c.xm"}, {"a.xm", "b.xm", "c.xm"}, "", false, {}},
    // The help switches of Windows programs are names elsewhere.
    {"slash and question mark", {"/?"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"dash and question mark", {"-?"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"--each after a name is a name",
     {"song.xm", "--each"},
     {"song.xm"},
     "Destinationfile has no NTK Extension!\n",
     false,
     {}},
    // Only the exact option names are options: every other argument is a file name.
    {"name that begins with a dash",
     {"-x.xm"},
     {"-x.xm"},
     banner("-x.XM", "-x.ntk"),
     true,
     {"-x.ntk"}},
    // An argument where an option may stand that begins with "--" and does not end like a file
    // of the program is a mistyped option, refused before anything is opened.
    {"unknown option",
     {"--foo"},
     {},
     "velmar: unknown option '--foo' (velmar --help lists them)\n",
     false,
     {}},
    {"abbreviated option",
     {"--rep", "song.xm"},
     {"song.xm"},
     "velmar: unknown option '--rep' (velmar --help lists them)\n",
     false,
     {}},
    {"option in capitals",
     {"--HELP"},
     {},
     "velmar: unknown option '--HELP' (velmar --help lists them)\n",
     false,
     {}},
    {"value for an option without one",
     {"--report=yes", "song.xm"},
     {"song.xm"},
     "velmar: unknown option '--report=yes' (velmar --help lists them)\n",
     false,
     {}},
    {"GNU form of an option's value",
     {"--report-json=r.json", "song.xm"},
     {"song.xm"},
     banner("song.XM", "song.ntk"),
     true,
     {"r.json", "song.ntk"}},
    {"a name like an option after --",
     {"--", "--rep"},
     {},
     "Sourcefile has no XM Extension!\n",
     false,
     {}},
    {"a song name like an option", {"--x.NTK"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"option name with more to it",
     {"--helpme.xm"},
     {"--helpme.xm"},
     banner("--helpme.XM", "--helpme.ntk"),
     true,
     {"--helpme.ntk"}},
    {"options end at --", {"--", "-h"}, {}, "Sourcefile has no XM Extension!\n", false, {}},
    {"-- then names",
     {"--", "-x.xm", "--version.ntk"},
     {"-x.xm"},
     banner("-x.XM", "--version.NTK"),
     true,
     {"--version.ntk"}},
    {"-- alone", {"--"}, {}, "At least one parameter must be specified!\n", false, {}},
    {"options only before the names",
     {"song.xm", "--help"},
     {"song.xm"},
     "Destinationfile has no NTK Extension!\n",
     false,
     {}},
    {"--report and no name",
     {"--report"},
     {},
     "At least one parameter must be specified!\n",
     false,
     {}},
    {"--report-json and no file name",
     {"--report-json"},
     {},
     "--report-json needs a file name.\n",
     false,
     {}},
    {"the report file's name is taken whatever it is",
     {"--report-json", "--report", "song.xm"},
     {"song.xm"},
     banner("song.XM", "song.ntk"),
     true,
     {"--report", "song.ntk"}},
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.what; }

class ArgumentForms : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentForms, OutputStatusAndFiles) {
    const ArgumentCase& c = GetParam();
    TempDir dir;
    for (const auto& s : c.sources) {
        fs::create_directories((dir.path() / s).parent_path());
        write_file(dir.path() / s, small_module());
    }
    const auto before = tree(dir.path());
    const RunResult r = run_velmar(c.args, dir.path());

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err, "");
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, c.expected_prefix.size()), c.expected_prefix);
        ASSERT_GE(r.out.size(), success_tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - success_tail.size()), success_tail);
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.expected_prefix);
    }
    auto expected = before;
    expected.insert(c.created.begin(), c.created.end());
    EXPECT_EQ(tree(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cli, ArgumentForms, ::testing::ValuesIn(argument_cases), case_name);

// ---- options that answer and convert nothing ----

TEST(CliOptions, HelpAndVersionAnswerWithStatusZero) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    const auto before = tree(dir.path());

    const RunResult help = run_velmar({"--help"}, dir.path());
    ASSERT_TRUE(help.exited);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: velmar [OPTION]... SONG.xm [OUT.ntk]\n")) << help.out;
    for (const char* line :
         {"\n  -h, --help ", "\n      --version ", "\n      --report ",
          "\n      --report-json FILE ", "\n      --unroll-pingpong ", "\n      --kept-xm KEPT.xm ",
          "\nA FIFO given as OUT.ntk, KEPT.xm or the report's FILE is written "
          "in place:\nthe run waits for its reader, for good if none comes.\n",
          "\nExit status:\n  0  ", "\n  1  "})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    EXPECT_EQ(help.err, "");
    // Read in a console of 80 columns: no line wraps there.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;

    // -h is --help, also in front of a module: nothing is converted.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help", "song.xm"}, {"--version", "--help"}}) {
        const RunResult r = run_velmar(args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help.out) << args[0];
    }

    const RunResult version = run_velmar({"--version", "song.xm"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Velmar v" VELMAR_VERSION "\n");  // the banner's name and version
    EXPECT_EQ(tree(dir.path()), before);
}

// ---- fatal conditions: message after the banner, status 1, existing destination untouched ----

struct FatalCase {
    const char* what;
    std::function<void(const fs::path& dir)> prepare;  // makes song.xm (or not)
    std::vector<std::string> args;
    std::string message;
    std::string before_message = "";  // printed between the banner and the message
};

Bytes with_channels(std::uint16_t channels, std::uint16_t patterns) {
    XmBuilder xm;
    xm.channels = channels;
    xm.pattern_count = patterns;
    return xm.bytes();
}

const FatalCase fatal_cases[] = {
    {"missing source",
     [](const fs::path&) {},
     {"song.xm"},
     "\n\nCouldn't open the sourcefile.\n\n"},
    {"source is a directory",
     [](const fs::path& d) { fs::create_directory(d / "song.xm"); },
     {"song.xm"},
     "\n\nCouldn't open the sourcefile.\n\n"},
    {"magic case differs",
     [](const fs::path& d) {
         auto b = small_module();
         b[0] = 'e';
         write_file(d / "song.xm", b);
     },
     {"song.xm"},
     "\n\nSourcefile is not an XM-file!\n\n"},
    {"magic without closing blank",
     [](const fs::path& d) {
         auto b = small_module();
         b[16] = '_';
         write_file(d / "song.xm", b);
     },
     {"song.xm"},
     "\n\nSourcefile is not an XM-file!\n\n"},
    {"shorter than the magic",
     [](const fs::path& d) {
         write_file(d / "song.xm", Bytes{'E', 'x', 't'});
     },
     {"song.xm"},
     "\n\nSourcefile is not an XM-file!\n\n"},
    {"empty source",
     [](const fs::path& d) { write_file(d / "song.xm", {}); },
     {"song.xm"},
     "\n\nSourcefile is not an XM-file!\n\n"},
    {"17 channels",
     [](const fs::path& d) { write_file(d / "song.xm", with_channels(17, 1)); },
     {"song.xm"},
     "\n\nSorry, NTK supports max. 16 tracks.\n\n"},
    {"129 patterns",
     [](const fs::path& d) { write_file(d / "song.xm", with_channels(4, 129)); },
     {"song.xm"},
     "\n\nSorry, NTK supports max. 128 patterns\n\n"},
    {"both limits: tracks first",
     [](const fs::path& d) { write_file(d / "song.xm", with_channels(17, 129)); },
     {"song.xm"},
     "\n\nSorry, NTK supports max. 16 tracks.\n\n"},
    {"header cut short",
     [](const fs::path& d) {
         auto b = small_module();
         b.resize(200);
         write_file(d / "song.xm", b);
     },
     {"song.xm"},
     "\n\nSourcefile is truncated.\n\n"},
    {"pattern data cut short",
     [](const fs::path& d) {
         auto b = small_module();
         b.resize(336 + 9 + 2);
         write_file(d / "song.xm", b);
     },
     {"song.xm"},
     "\n\nSourcefile is truncated.\n\n",
     // detected by the pattern stage, once the report and the pattern's mark are out
     dashes +
         "\nSong title:       Demo \nTracker:          FastTracker v2.00\n"
         "XM version:       104 hex\nSonglength:       1 pattern(s)\n"
         "Song restart:     pattern 0\nTracks:           2\nPatterns:         1\n"
         "Instruments:      1\nfreq. table:      Linear\nSpeed:            6\n"
         "BPM:              125\n" +
         dashes + "\nConvert patterns:    \xFE"},
    {"Ogg-compressed sample",
     [](const fs::path& d) {
         XmBuilder xm;
         xm.channels = 2;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}});
         xm.add_instrument("vorbis", {XmSample::raw({0x10, 0x27, 0, 0, 'O', 'g', 'g', 'S', 0, 2})});
         write_file(d / "song.xm", xm.bytes());
     },
     {"song.xm"},
     "\n\nSorry, NTK does not support Ogg-compressed samples.\n\n",
     // detected when the instrument's sample is converted, after its mark
     dashes +
         "\nSong title:        \nTracker:          FastTracker v2.00\n"
         "XM version:       104 hex\nSonglength:       1 pattern(s)\n"
         "Song restart:     pattern 0\nTracks:           2\nPatterns:         1\n"
         "Instruments:      1\nfreq. table:      Linear\nSpeed:            6\n"
         "BPM:              125\n" +
         dashes + "\nConvert patterns:    \xFE\nConvert instruments: \xFE"},
    {"destination directory missing",
     [](const fs::path& d) { write_file(d / "song.xm", small_module()); },
     {"song.xm", "nodir/out.ntk"},
     "\n\nCouldn't open the destinationfile.\n\n"},
    {"destination is a directory",
     [](const fs::path& d) {
         write_file(d / "song.xm", small_module());
         fs::create_directory(d / "out.ntk");
     },
     {"song.xm", "out.ntk"},
     "\n\nCouldn't open the destinationfile.\n\n"},
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.what; }

class FatalConditions : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalConditions, MessageStatusAndNoFile) {
    const FatalCase& c = GetParam();
    TempDir dir;
    c.prepare(dir.path());
    // An existing destination of the derived name must keep its bytes.
    const Bytes precious = {'k', 'e', 'e', 'p', 0, 1, 2};
    const bool derived = c.args.size() == 1;
    if (derived) write_file(dir / "song.ntk", precious);
    const auto before = tree(dir.path());

    const RunResult r = run_velmar(c.args, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    std::string shown = derived ? "song.ntk" : c.args[1];
    if (!derived) shown.replace(shown.size() - 4, 4, ".NTK");
    EXPECT_EQ(r.out, banner("song.XM", shown) + c.before_message + c.message);
    EXPECT_EQ(tree(dir.path()), before);  // no file created, no temporary file left
    if (derived) {
        EXPECT_EQ(read_file(dir / "song.ntk"), precious);
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, FatalConditions, ::testing::ValuesIn(fatal_cases), case_name);

// ---- a successful run ----

TEST(CliRun, WholeTranscriptAndReplacedDestination) {
    XmBuilder xm;
    xm.title = "Five and three";
    xm.tracker = "MilkyTracker";
    xm.channels = 4;
    xm.orders = {0, 1, 2, 3, 4};
    for (int p = 0; p < 5; ++p) xm.add_pattern_cells(64, {{0, 0, 49, 1}});
    xm.add_instrument("a", {XmSample::pcm8({1})});
    xm.add_instrument("b");
    xm.add_instrument("c", {XmSample::pcm16({1, 2})});

    TempDir dir;
    write_file(dir / "song.xm", xm.bytes());
    write_file(dir / "song.ntk", Bytes(10, 0xAA));  // replaced by a successful run
    ::umask(022);
    const RunResult r = run_velmar({"song.xm"}, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::string mark = "\xFE";
    const std::string expected = banner("song.XM", "song.ntk") + dashes + "\n" +
                                 "Song title:       Five and three \n"
                                 "Tracker:          MilkyTracker\n"
                                 "XM version:       104 hex\n"
                                 "Songlength:       5 pattern(s)\n"
                                 "Song restart:     pattern 0\n"
                                 "Tracks:           4\n"
                                 "Patterns:         5\n"
                                 "Instruments:      3\n"
                                 "freq. table:      Linear\n"
                                 "Speed:            6\n"
                                 "BPM:              125\n" +
                                 dashes + "\nConvert patterns:    " + mark + mark + mark + mark +
                                 mark + "\nConvert instruments: " + mark + mark + mark +
                                 success_tail;
    EXPECT_EQ(r.out, expected);

    // The song file: constant part, five blocks, two records with samples of 1 and 2 frames.
    const auto ntk = read_file(dir / "song.ntk");
    EXPECT_EQ(ntk.size(), 12136u + 5 * 12288u + 126 * 154u + (434 + 2) + (434 + 4));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.ntk", "song.xm"}));
    // Ordinary permissions, not those of a private temporary file.
    EXPECT_EQ(fs::status(dir / "song.ntk").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

// Disk space is claimed ahead of the writes; a finished file must not keep any of it past its
// end. (On a file system that claims nothing the bound holds all the same.)
TEST(CliRun, FinishedFileHoldsNoSpacePastItsEnd) {
    XmBuilder big;
    big.add_instrument("big", {XmSample::raw(Bytes(6 << 20, 1))});  // 12 MiB of frames
    const struct {
        const char* what;
        Bytes module;
    } cases[] = {{"small", small_module()}, {"12 MiB", big.bytes()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", c.module);
        const RunResult r = run_velmar({"song.xm"}, dir.path());
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.status, 0);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "song.ntk").c_str(), &st), 0);
        // What the claim ahead would leave: 1 MiB or more. Blocks of the file itself: its size
        // rounded up to whole blocks, plus a little for the file system's own records.
        const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        EXPECT_LE(allocated, (size + 4095) / 4096 * 4096 + 64 * 1024) << "size " << size;
    }
}

// Interrupted while it writes (Ctrl-C, a shutdown): the temporary file goes, the existing
// destination stays as it was.
TEST(CliRun, InterruptedRunLeavesNoFile) {
    XmBuilder xm;
    xm.add_instrument("big", {XmSample::raw(Bytes(64 << 20, 1))});  // long enough to catch
    TempDir dir;
    write_file(dir / "song.xm", xm.bytes());
    const Bytes precious = {'o', 'l', 'd'};

    // A run that finished before it was interrupted shows nothing; that attempt is made again.
    Caught caught = Caught::finished;
    for (int attempt = 0; attempt < 5 && caught == Caught::finished; ++attempt) {
        write_file(dir / "song.ntk", precious);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
            ::dup2(null, STDOUT_FILENO);
            ::execl(VELMAR_BINARY, VELMAR_BINARY, "song.xm", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        caught = signal_while_writing(pid, dir.path(), SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_NE(caught, Caught::never) << "the run never created its temporary file";
        if (caught == Caught::finished) continue;
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.ntk", "song.xm"}));
        EXPECT_EQ(read_file(dir / "song.ntk"), precious);
    }
    EXPECT_EQ(caught, Caught::writing) << "every run had finished before its signal";
}

// ---- the report of what the NTK song does not hold ----

namespace {

// A module that loses two settings: the volume envelope and fade-out of its instrument "Pad".
Bytes fading_module() {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    XmInstrument& pad = xm.add_instrument("Pad", {XmSample::pcm8({1, 2, 3})});
    pad.volume_type = 1;
    pad.volume_points = 2;
    pad.fadeout = 256;
    return xm.bytes();
}

// The last line of --report.
const std::string kept_hint = "Hear what the song keeps: velmar --kept-xm KEPT.xm SONG.xm\n";

const std::string fading_text =
    "What the NTK song does not hold:\n"
    "Instrument 1 \"Pad\": volume envelope (2 points), fade-out 256\n"
    "Totals: 0 module findings, 2 findings in 1 of 1 instrument\n" +
    kept_hint;

const std::string report_failed = "\n\nCouldn't write the reportfile.\n\n";

}  // namespace

// The ordinary run byte for byte, then the report; the song file is the same as without it.
TEST(CliReport, TextAfterTheOrdinaryRunAndJsonIntoItsFile) {
    TempDir plain, reported;
    write_file(plain / "song.xm", fading_module());
    write_file(reported / "song.xm", fading_module());
    fs::create_directory(reported / "out");
    const RunResult base = run_velmar({"song.xm"}, plain.path());
    ASSERT_EQ(base.status, 0) << base.out;

    const RunResult text = run_velmar({"--report", "song.xm"}, reported.path());
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, base.out + fading_text);
    EXPECT_EQ(read_file(reported / "song.ntk"), read_file(plain / "song.ntk"));

    const std::string json =
        "{\"source\": \"song.xm\", \"destination\": \"out/Song.NTK\", \"findings\": [\n"
        "  {\"kind\": \"volume_envelope\", \"instrument\": 1, \"name\": \"Pad\", \"points\": 2},\n"
        "  {\"kind\": \"fadeout\", \"instrument\": 1, \"name\": \"Pad\", \"fadeout\": 256}\n"
        "]}\n";
    // Alone, the JSON report adds nothing to the transcript; with --report, either order.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--report-json", "out/r.json", "song.xm", "out/Song.NTK"},
          {"--report", "--report-json", "out/r.json", "song.xm", "out/Song.NTK"},
          {"--report-json", "out/r.json", "--report", "song.xm", "out/Song.NTK"}}) {
        SCOPED_TRACE(args[0]);
        fs::remove(reported / "out/r.json");
        const RunResult r = run_velmar(args, reported.path());
        EXPECT_EQ(r.status, 0);
        const bool with_text = args.size() == 5;
        const std::string expected_out = banner("song.XM", "out/Song.NTK") +
                                         base.out.substr(banner("song.XM", "song.ntk").size()) +
                                         (with_text ? fading_text : "");
        EXPECT_EQ(r.out, expected_out);
        EXPECT_EQ(read_file(reported / "out/r.json"), Bytes(json.begin(), json.end()));
        EXPECT_EQ(read_file(reported / "out/Song.NTK"), read_file(plain / "song.ntk"));
        EXPECT_EQ(entries(reported / "out"), (std::vector<std::string>{"Song.NTK", "r.json"}));
    }
}

// --unroll-pingpong reaches the conversion: the song is the one the core makes with the option
// (the loop's 3 frames once more), the transcript is a plain run's, and the report no longer
// names the loop.
TEST(CliOptions, UnrollPingpongKeepsTheLoop) {
    const Bytes module = pingpong_module();
    TempDir plain, unrolled;
    write_file(plain / "song.xm", module);
    write_file(unrolled / "song.xm", module);

    const RunResult base = run_velmar({"--report", "song.xm"}, plain.path());
    ASSERT_EQ(base.status, 0) << base.out;
    const std::string lost =
        "What the NTK song does not hold:\n"
        "Instrument 1 \"Loop\": ping-pong loop (made a forward loop; --unroll-pingpong keeps it)\n"
        "Totals: 0 module findings, 1 finding in 1 of 1 instrument\n" +
        kept_hint;
    ASSERT_TRUE(base.out.ends_with(lost)) << base.out;
    const RunResult r = run_velmar({"--unroll-pingpong", "--report", "song.xm"}, unrolled.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, base.out.substr(0, base.out.size() - lost.size()) +
                         "The NTK song holds all of the module that this report checks.\n" +
                         kept_hint);

    velmar::MemorySource source(module);
    velmar::MemoryDestination destination;
    velmar::StringConsole console;
    velmar::Findings findings;
    velmar::convert_module(source, destination, console, findings, {.unroll_pingpong = true});
    const Bytes song = read_file(unrolled / "song.ntk");
    EXPECT_EQ(song, destination.sink.bytes);
    EXPECT_EQ(song.size(), read_file(plain / "song.ntk").size() + 2 * 3);
}

// A report that cannot be written is found before the module is read: its file is made first.
// The run ends right after the banner and no song is written. A read-only folder needs an
// ordinary user (root may write into any), so a root test runs the converter as nobody.
TEST(CliReport, AReportThatCannotBeWrittenIsFoundFirst) {
    const Nobody nobody;
    const bool as_root = ::geteuid() == 0;
    PublicBinary binary;
    const struct Case {
        const char* what;
        std::string report;
    } cases[] = {
        {"missing folder", "missing/r.json"},          {"a directory", "taken"},
        {"a directory's name with a slash", "taken/"}, {"an empty name", ""},
        {"a read-only folder", "locked/r.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", fading_module());
        fs::create_directory(dir / "taken");
        fs::create_directory(dir / "locked");
        ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(::chmod((dir / "song.xm").c_str(), 0644), 0);
        if (as_root && !nobody.found) GTEST_SKIP() << "no user nobody to drop root to";
        const auto before = tree(dir.path());
        const RunResult r =
            run_velmar({"--report", "--report-json", c.report, "song.xm"}, dir.path(),
                       as_root ? nobody.become() : std::function<void()>{}, binary.path);
        ASSERT_NE(r.status, 125) << "could not become nobody";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner("song.XM", "song.ntk") + report_failed);
        EXPECT_EQ(tree(dir.path()), before);
    }
}

// A report that would take the place of the module or of the song, under any name (a link, a
// hard link, "..", a chain of links that the system refuses to follow), judged by the files'
// identity and by the name they are found under: refused before the conversion, a song that is
// not there yet included (it would be written under the report's very name), with every file
// as it was.
TEST(CliReport, NeverTakesThePlaceOfTheModuleOrTheSong) {
    const Bytes xm = fading_module();
    // out.ntk -> L/L/.../L/song.xm with L -> ".": 41 links for the system, which refuses so many,
    // but 40 for a walk that reads each link itself.
    std::string chain;
    for (int i = 0; i < 40; ++i) chain += "L/";
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> links;  // name, link text
    } cases[] = {
        {"the module", {"--report-json", "song.xm", "song.xm"}, {}},
        {"the module through ..", {"--report-json", "./sub/../song.xm", "song.xm"}, {}},
        {"a link to the module", {"--report-json", "r.json", "song.xm"}, {{"r.json", "song.xm"}}},
        {"a chain too long to the module",
         {"--report-json", "r.json", "song.xm"},
         {{"L", "."}, {"r.json", chain + "song.xm"}}},
        {"the existing song", {"--report-json", "song.ntk", "song.xm"}, {}},
        {"a link to the existing song",
         {"--report-json", "r.json", "song.xm"},
         {{"r.json", "song.ntk"}}},
        {"a chain too long to the song",
         {"--report-json", "r.json", "song.xm"},
         {{"L", "."}, {"r.json", chain + "song.ntk"}}},
        {"a song not there yet", {"--report-json", "sub/../new.ntk", "song.xm", "new.ntk"}, {}},
        {"a link to a song not there yet",
         {"--report-json", "r.json", "song.xm", "new.ntk"},
         {{"r.json", "new.ntk"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", xm);
        write_file(dir / "song.ntk", Bytes{'o', 'l', 'd'});
        fs::create_directory(dir / "sub");
        for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
        const auto expected_tree = tree(dir.path());
        const RunResult r = run_velmar(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "song.xm"), xm);
        EXPECT_EQ(read_file(dir / "song.ntk"), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(r.out,
                  banner("song.XM", c.args.size() == 4 ? "new.NTK" : "song.ntk") + report_failed);
        EXPECT_EQ(tree(dir.path()), expected_tree);
    }
}

// A report named as standard output ("-", /dev/stdout and its other names, or the very file
// that output goes to) is printed after the transcript, through the pipe or appended to the log;
// it never replaces the file behind standard output.
TEST(CliReport, StandardOutputGetsTheJsonAfterTheTranscript) {
    TempDir dir;
    write_file(dir / "song.xm", fading_module());
    const RunResult base = run_velmar({"--report-json", "r.json", "song.xm"}, dir.path());
    ASSERT_EQ(base.status, 0) << base.out;
    const Bytes json_bytes = read_file(dir / "r.json");
    const std::string json(json_bytes.begin(), json_bytes.end());
    fs::remove(dir / "r.json");

    for (const char* name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const RunResult r = run_velmar({"--report-json", name, "song.xm"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, base.out + json);
    }
    const std::string earlier = "earlier lines of the log\n";
    for (const char* name : {"/dev/stdout", "build.log"}) {
        SCOPED_TRACE(std::string(name) + " appended to a log");
        write_file(dir / "build.log", Bytes(earlier.begin(), earlier.end()));
        const std::string log = (dir / "build.log").string();
        const RunResult r = run_velmar({"--report-json", name, "song.xm"}, dir.path(), [log] {
            const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(124);
        });
        EXPECT_EQ(r.status, 0);
        const Bytes written = read_file(dir / "build.log");
        EXPECT_EQ(std::string(written.begin(), written.end()), earlier + base.out + json);
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"build.log", "song.ntk", "song.xm"}));
}

// Standard output that cannot take the JSON (a full disk, a closed descriptor, a pipe whose
// reader has gone) is a report not written: status 1, as for a report file, and the song stays.
TEST(CliReport, StandardOutputThatFailsIsAReportNotWritten) {
    const struct Case {
        const char* what;
        const char* name;
        std::function<void()> output;  // standard output of the run, set in the child
    } cases[] = {
        {"a full disk", "-",
         [] {
             const int fd = ::open("/dev/full", O_WRONLY);
             if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(124);
         }},
        {"a full disk as /dev/stdout", "/dev/stdout",
         [] {
             const int fd = ::open("/dev/full", O_WRONLY);
             if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(124);
         }},
        {"a closed descriptor", "-", [] { ::close(STDOUT_FILENO); }},
        {"a pipe without a reader", "-",
         [] {
             int fds[2];
             if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(124);
             ::close(fds[0]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", fading_module());
        const RunResult r = run_velmar({"--report-json", c.name, "song.xm"}, dir.path(), c.output);
        ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.ntk", "song.xm"}));
    }
}

// A module refused for more than a song holds gets its report all the same, before the message
// that ends the run: its figures and what to do. No song is written, and an existing one stays.
TEST(CliReport, RefusalReportedWithTheModulesFigures) {
    TempDir dir;
    XmBuilder xm;
    xm.channels = 18;
    xm.add_pattern_cells(1, {{0, 1, 49, 1}, {0, 17, 50, 1}});
    write_file(dir / "song.xm", xm.bytes());
    write_file(dir / "song.ntk", {1, 2, 3});
    const std::string refused = "\n\nSorry, NTK supports max. 16 tracks.\n\n";
    const std::string text = refusal_text(fatal_kind::too_many_tracks, {18, 16, 2});
    const std::string json =
        refusal_json(fatal_kind::too_many_tracks, {18, 16, 2}, "song.xm", "song.ntk");
    EXPECT_NE(json.find("\"with_notes\": 2"), std::string::npos) << json;

    const RunResult r = run_velmar({"--report", "--report-json", "r.json", "song.xm"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner("song.XM", "song.ntk") + text + refused);
    EXPECT_EQ(read_file(dir / "r.json"), Bytes(json.begin(), json.end()));
    EXPECT_EQ(read_file(dir / "song.ntk"), (Bytes{1, 2, 3}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"r.json", "song.ntk", "song.xm"}));

    const RunResult to_output = run_velmar({"--report-json", "-", "song.xm"}, dir.path());
    EXPECT_EQ(to_output.status, 1);
    EXPECT_EQ(to_output.out, banner("song.XM", "song.ntk") + json + refused);
}

// A module past both limits (20 tracks, 2 with notes, and 130 patterns) is refused with the one
// message of its tracks; its report names both, so that one edit in the tracker is enough.
TEST(CliReport, RefusalNamesEveryLimitPassed) {
    TempDir dir;
    XmBuilder xm;
    xm.channels = 20;
    xm.add_pattern_cells(1, {{0, 1, 49, 1}, {0, 19, 50, 1}});
    for (int p = 1; p < 130; ++p) xm.add_pattern_cells(1, {});
    write_file(dir / "song.xm", xm.bytes());
    const RunResult r = run_velmar({"--report", "--report-json", "r.json", "song.xm"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner("song.XM", "song.ntk") +
                         "Refused: the module has 20 tracks, 2 of them with notes, and 130 "
                         "patterns, and an NTK song holds 16 tracks and 128 patterns: remove 4 "
                         "tracks without notes and remove 2 patterns (unused ones first) in the "
                         "tracker, then convert it again.\n"
                         "\n\nSorry, NTK supports max. 16 tracks.\n\n");
    const Bytes stored = read_file(dir / "r.json");
    const std::string json(stored.begin(), stored.end());
    EXPECT_NE(json.find("\"refused\": {\"kind\": \"too_many_tracks\", \"channels\": 20, "
                        "\"with_notes\": 2, \"limit\": 16, \"limits\": [{\"what\": \"tracks\", "
                        "\"count\": 20, \"used\": 2, \"limit\": 16}, {\"what\": \"patterns\", "
                        "\"count\": 130, \"limit\": 128}]}"),
              std::string::npos)
        << json;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"r.json", "song.xm"}));
}

// A run that ends in a fatal message prints only that message: no report, no report file.
TEST(CliReport, NoReportAfterAFatalMessage) {
    TempDir dir;
    const RunResult r =
        run_velmar({"--report", "--report-json", "r.json", "missing.xm"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner("missing.XM", "missing.ntk") + "\n\nCouldn't open the sourcefile.\n\n");
    EXPECT_TRUE(dir.entries().empty());
}

// ---- the kept module ----

const std::string kept_failed = "\n\nCouldn't write the kept module.\n\n";

// --kept-xm: the kept module is written in the same run, the transcript and the song are a
// plain run's, and an existing kept module is replaced. Converted again it gives the song.
TEST(CliKept, WrittenInTheSameRunAsTheSong) {
    TempDir plain, kept;
    write_file(plain / "song.xm", fading_module());
    write_file(kept / "song.xm", fading_module());
    write_file(kept / "kept.xm", Bytes{'o', 'l', 'd'});
    const RunResult base = run_velmar({"--report", "song.xm"}, plain.path());
    ASSERT_EQ(base.status, 0) << base.out;
    const RunResult r = run_velmar({"--report", "--kept-xm", "kept.xm", "song.xm"}, kept.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, base.out);
    EXPECT_EQ(read_file(kept / "song.ntk"), read_file(plain / "song.ntk"));
    const Bytes module = read_file(kept / "kept.xm");
    EXPECT_EQ(std::string(module.begin(), module.begin() + 17), "Extended Module: ");
    EXPECT_EQ(entries(kept.path()), (std::vector<std::string>{"kept.xm", "song.ntk", "song.xm"}));

    const RunResult again = run_velmar({"--report", "kept.xm", "again.ntk"}, kept.path());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(kept / "again.ntk"), read_file(plain / "song.ntk"));
    EXPECT_TRUE(again.out.ends_with(
        "The NTK song holds all of the module that this report checks.\n" + kept_hint))
        << again.out;
}

// The kept module never takes the place of the module, the song or the report, under any name,
// nor of standard output; a name that does not end in .xm, a missing name and --each are refused
// before the banner. A kept module refused before the conversion leaves every file as it was.
TEST(CliKept, NeverTakesThePlaceOfTheRunsFiles) {
    const Bytes xm = fading_module();
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> links;  // name, link text
        std::string out;  // kept_failed after the banner, or the message alone
    } cases[] = {
        {"the module", {"--kept-xm", "song.xm", "song.xm"}, {}, kept_failed},
        {"the module through ..", {"--kept-xm", "sub/../song.xm", "song.xm"}, {}, kept_failed},
        {"a link to the module",
         {"--kept-xm", "k.xm", "song.xm"},
         {{"k.xm", "song.xm"}},
         kept_failed},
        {"a link to the existing song",
         {"--kept-xm", "k.xm", "song.xm"},
         {{"k.xm", "song.ntk"}},
         kept_failed},
        {"a link to a song not there yet",
         {"--kept-xm", "k.xm", "song.xm", "new.ntk"},
         {{"k.xm", "new.ntk"}},
         kept_failed},
        {"the report", {"--report-json", "r.xm", "--kept-xm", "r.xm", "song.xm"}, {}, kept_failed},
        {"a link to the report",
         {"--report-json", "r.json", "--kept-xm", "k.xm", "song.xm"},
         {{"k.xm", "r.json"}},
         kept_failed},
        {"standard output",
         {"--kept-xm", "out.xm", "song.xm"},
         {{"out.xm", "/dev/stdout"}},
         kept_failed},
        {"a missing folder", {"--kept-xm", "missing/k.xm", "song.xm"}, {}, kept_failed},
        {"not a module's name",
         {"--kept-xm", "k.ntk", "song.xm"},
         {},
         "Kept module has no XM Extension!\n"},
        {"no name", {"--kept-xm"}, {}, "--kept-xm needs a file name.\n"},
        {"--each",
         {"--kept-xm", "k.xm", "--each", "song.xm"},
         {},
         "--kept-xm takes the kept module of one module, not of --each.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", xm);
        write_file(dir / "song.ntk", Bytes{'o', 'l', 'd'});
        fs::create_directory(dir / "sub");
        for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
        const auto expected_tree = tree(dir.path());
        const RunResult r = run_velmar(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "song.xm"), xm);
        EXPECT_EQ(read_file(dir / "song.ntk"), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(tree(dir.path()), expected_tree);
        if (c.out == kept_failed) {
            const bool new_song = c.args.back() == "new.ntk";
            EXPECT_EQ(r.out, banner("song.XM", new_song ? "new.NTK" : "song.ntk") + kept_failed);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// A run that fails leaves an existing kept module as it was and no file of its own: a module
// that ends inside its patterns, refused after the kept module's file was made.
TEST(CliKept, AFailedRunLeavesTheKeptModuleAsItWas) {
    TempDir dir;
    const Bytes xm = fading_module();
    write_file(dir / "song.xm", cut(xm, 340));
    write_file(dir / "kept.xm", Bytes{'o', 'l', 'd'});
    const RunResult r = run_velmar({"--kept-xm", "kept.xm", "song.xm"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("\n\nSourcefile is truncated.\n\n")) << r.out;
    EXPECT_EQ(read_file(dir / "kept.xm"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"kept.xm", "song.xm"}));
}

// ---- the progress mark on terminals ----

struct MarkCase {
    bool terminal;
    const char *lc_all, *lc_ctype, *lang;
    bool square;
};

TEST(ProgressMark, SquareOnlyOnAUtf8Terminal) {
    const MarkCase cases[] = {
        {true, nullptr, nullptr, "C.UTF-8", true},
        {true, nullptr, nullptr, "en_US.utf8", true},
        {true, nullptr, nullptr, "de_DE.UTF-8@euro", true},
        {true, nullptr, "UTF-8", nullptr, true},
        {true, "", "", "C.UTF-8", true},            // empty ones do not count
        {true, "C", nullptr, "C.UTF-8", false},     // LC_ALL decides
        {true, nullptr, "en_US.UTF-8", "C", true},  // LC_CTYPE before LANG
        {true, nullptr, "POSIX", "en_US.UTF-8", false},
        {true, nullptr, nullptr, "en_US.ISO-8859-1", false},
        {true, nullptr, nullptr, "utf8_not.latin1", false},
        {true, nullptr, nullptr, nullptr, false},
        {false, nullptr, nullptr, "C.UTF-8", false},  // a pipe or a file: always 0xFE
    };
    for (const MarkCase& c : cases) {
        const std::string_view mark = progress_mark_for(c.terminal, c.lc_all, c.lc_ctype, c.lang);
        EXPECT_EQ(mark, c.square ? "\xE2\x96\xA0" : "\xFE")
            << c.terminal << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
    }
}

// The real binary with its standard output on a pseudo-terminal, in an environment where LANG
// alone names the locale. Returns what the terminal received.
std::string run_on_terminal(const fs::path& dir, const char* lang,
                            const std::vector<std::string>& args = {"song.xm"}) {
    std::vector<std::string> argv_s = {VELMAR_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_CTYPE");
        ::setenv("LANG", lang, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string out;
    char buf[4096];
    // Read until the child has closed the terminal (EIO on Linux).
    for (ssize_t got; (got = ::read(master, buf, sizeof buf)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << out;
    // The terminal's own line discipline makes each newline a carriage return and a newline.
    for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "\n");
    return out;
}

TEST(ProgressMark, TerminalAndPipe) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());  // 1 pattern, 1 instrument: two marks
    const std::string square = "\xE2\x96\xA0";

    const std::string utf8 = run_on_terminal(dir.path(), "C.UTF-8");
    EXPECT_EQ(occurrences(utf8, square), 2u) << utf8;
    EXPECT_EQ(occurrences(utf8, "\xFE"), 0u);
    EXPECT_NE(utf8.find("XM successfully converted to NTK"), std::string::npos);

    const std::string latin = run_on_terminal(dir.path(), "C");
    EXPECT_EQ(occurrences(latin, "\xFE"), 2u) << latin;
    EXPECT_EQ(occurrences(latin, square), 0u);

    // Through a pipe the transcript is the same bytes as ever, whatever the locale.
    const RunResult piped =
        run_velmar({"song.xm"}, dir.path(), [] { ::setenv("LC_ALL", "C.UTF-8", 1); });
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(occurrences(piped.out, "\xFE"), 2u);
    EXPECT_EQ(occurrences(piped.out, square), 0u);
}

TEST(SeveralNames, ATerminalIsPointedToEachAPipeGetsNothing) {
    // Three names are refused without a word, as scripts have always seen it; a person at a
    // terminal is told what was most likely meant. Nothing is converted either way.
    TempDir dir;
    for (const char* name : {"a.xm", "b.xm", "c.xm"}) write_file(dir / name, small_module());
    const std::vector<std::string> names = {"a.xm", "b.xm", "c.xm"};
    EXPECT_EQ(run_on_terminal(dir.path(), "C.UTF-8", names),
              "velmar: to convert several modules at once: velmar --each FILE...\n");
    const RunResult piped = run_velmar(names, dir.path());
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "");
    // With --each the names convert, and no hint follows; one or two names are the usual run.
    const std::string each = run_on_terminal(dir.path(), "C.UTF-8", {"--each", "a.xm", "b.xm"});
    EXPECT_EQ(each.find("--each FILE"), std::string::npos) << each;
    const std::string two = run_on_terminal(dir.path(), "C.UTF-8", {"a.xm", "b.xm"});
    EXPECT_TRUE(two.ends_with("Destinationfile has no NTK Extension!\n")) << two;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.ntk", "a.xm", "b.ntk", "b.xm", "c.xm"}));
}

// ---- text from outside the program on a terminal ----

TEST(TerminalText, ModuleTextsAndFileNames) {
    const struct Case {
        const char* what;
        std::string text;
        text_display display;
        std::string module_shown, name_shown;
    } cases[] = {
        {"escape sequence on UTF-8", "\x1b[31mR\x07", text_display::utf8_terminal,
         "\xE2\x86\x90[31mR\xE2\x80\xA2", "?[31mR?"},
        {"escape sequence elsewhere", "\x1b[31mR\x07", text_display::other_terminal, "?[31mR?",
         "?[31mR?"},
        {"line controls", "a\rb\bc\n\x7F", text_display::utf8_terminal,
         "a\xE2\x99\xAA"
         "b\xE2\x97\x98"
         "c\xE2\x97\x99\xE2\x8C\x82",
         "a?b?c??"},
        // A name in UTF-8 stays so; the C1 control U+009B (CSI) in UTF-8 does not.
        {"UTF-8 name", "S\xC3\xBC\xC2\x9B", text_display::utf8_terminal,
         "S\xE2\x94\x9C\xE2\x95\x9D\xE2\x94\xAC\xC2\xA2", "S\xC3\xBC?"},
        // Code page 437 letters shown as such; the C1 byte 0x9B elsewhere is a control.
        {"high bytes elsewhere", "\x81\x9B\xE1", text_display::other_terminal, "??\xE1", "??\xE1"},
        {"a pipe keeps every byte", "\x1b]0;x\x07\r", text_display::bytes, "\x1b]0;x\x07\r",
         "\x1b]0;x\x07\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown_module_text(c.text, c.display), c.module_shown);
        EXPECT_EQ(shown_file_name(c.text, c.display), c.name_shown);
    }
}

// What the report and the JSON of a terminal are made of: the report's instrument names (code
// page 437 glyphs) as '?' on a terminal that is not UTF-8; in the JSON every character outside
// ASCII escaped there, and on a UTF-8 terminal the format characters; file names with their
// format characters (bidirectional overrides, zero-width ones) as '?' on a UTF-8 terminal.
TEST(TerminalText, ReportJsonAndFormatCharacters) {
    const std::string rtl = "\xE2\x80\xAE", zwsp = "\xE2\x80\x8B";
    const std::string glyphs = "\xE2\x95\x9B\xE2\x95\x9D";
    const struct Case {
        const char* what;
        text_display display;
        std::string name, name_shown;      // shown_file_name
        std::string report, report_shown;  // shown_report_text
        std::string json, json_shown;      // shown_json
    } cases[] = {
        {"UTF-8 terminal", text_display::utf8_terminal, "bidi" + rtl + "mx.ntk.xm",
         "bidi?mx.ntk.xm", "I 1 \"" + glyphs + "\": x\n", "I 1 \"" + glyphs + "\": x\n",
         "{\"n\": \"" + glyphs + rtl + zwsp + "\"}", "{\"n\": \"" + glyphs + "\\u202e\\u200b\"}"},
        {"zero-width, joiner and a tag", text_display::utf8_terminal,
         "a" + zwsp + "b\xE2\x80\x8D\xF3\xA0\x80\x81\xC3\xA9", "a?b??\xC3\xA9", "", "", "", ""},
        {"not UTF-8: the bytes of a name as they are", text_display::utf8_terminal,
         "caf\xE9\xE2\x80", "caf\xE9\xE2\x80", "", "", "", ""},
        {"other terminal", text_display::other_terminal, "bidi" + rtl + "x", "bidi\xE2?\xAEx",
         "I 1 \"" + glyphs + "a\": x\n", "I 1 \"??a\": x\n",
         "{\"n\": \"\xC3\xA9" + glyphs + "\xF0\x9F\x8E\xB5\"}",
         "{\"n\": \"\\u00e9\\u255b\\u255d\\ud83c\\udfb5\"}"},
        {"a pipe keeps every byte", text_display::bytes, "bidi" + rtl, "bidi" + rtl, glyphs, glyphs,
         "\"" + rtl + "\"", "\"" + rtl + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown_file_name(c.name, c.display), c.name_shown);
        EXPECT_EQ(shown_report_text(c.report, c.display), c.report_shown);
        EXPECT_EQ(shown_json(c.json, c.display), c.json_shown);
    }
}

// Through a pseudo-terminal: an instrument named with the glyphs ╛ and ╝ (bytes 0xBE and 0xBC,
// whose UTF-8 ends in 9B, CSI, and 9D, OSC, on an 8-bit terminal) in the report and in the JSON
// printed there, and a file name with a bidirectional override in the banner. In the C locale
// no byte from 0x80 to 0x9F reaches the terminal; on a UTF-8 one the names are the glyphs and
// the override is '?'.
TEST(TerminalText, InstrumentNamesAndOverridesOnATerminal) {
    XmBuilder xm;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    XmInstrument& pad = xm.add_instrument("Pad \xBE\xBC", {XmSample::pcm8({1, 2, 3})});
    pad.volume_type = 1;  // a volume envelope: a finding, so the name is in the report
    pad.volume_points = 2;
    TempDir dir;
    const std::string name = "bidi\xE2\x80\xAEmx.ntk.xm";
    write_file(dir / name, xm.bytes());
    const std::vector<std::string> args = {"--report", "--report-json", "-", name, "out.ntk"};
    const std::string glyphs = "\xE2\x95\x9B\xE2\x95\x9D";
    const struct Case {
        const char* lang;
        std::string source, report_name, json_name;
    } cases[] = {
        {"C", "bidi\xE2?\xAEmx.ntk.XM", "Pad ??", "Pad \\u255b\\u255d"},
        {"C.UTF-8", "bidi?mx.ntk.XM", "Pad " + glyphs, "Pad " + glyphs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        const std::string out = run_on_terminal(dir.path(), c.lang, args);
        EXPECT_NE(out.find("Sourcefile:       " + c.source + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Instrument 1 \"" + c.report_name + "\": "), std::string::npos) << out;
        EXPECT_NE(out.find("\"name\": \"" + c.json_name + "\""), std::string::npos) << out;
        if (std::string_view(c.lang) == "C") {
            for (const char byte : out)
                EXPECT_FALSE(byte >= '\x80' && byte <= '\x9F') << "a C1 byte " << +byte << out;
        }
    }
    // Through a pipe, every byte as it is.
    const RunResult piped = run_velmar(args, dir.path(), [] { ::setenv("LANG", "C", 1); });
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find("Sourcefile:       " + name.substr(0, name.size() - 2) + "XM\n"),
              std::string::npos);
    EXPECT_NE(piped.out.find("Instrument 1 \"Pad " + glyphs + "\": "), std::string::npos);
    EXPECT_NE(piped.out.find("\"name\": \"Pad " + glyphs + "\""), std::string::npos);
}

// Through a pseudo-terminal: a module whose title and tracker name hold escape sequences and
// line controls, under a file name with an escape and a newline. No byte of theirs reaches the
// terminal as a control; through a pipe the transcript keeps every byte.
TEST(TerminalText, NoControlReachesTheTerminal) {
    XmBuilder xm;
    xm.title = "\x1b[31mRED\x1b]0;x\x07";
    xm.tracker = "a\rb\bc\n";
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    TempDir dir;
    const std::string name = "e\x1b[2J\nx.xm";
    write_file(dir / name, xm.bytes());
    const std::vector<std::string> args = {name, "--rep.ntk"};

    const struct Case {
        const char* lang;
        std::string title, tracker, source;
    } cases[] = {
        {"C.UTF-8", "\xE2\x86\x90[31mRED\xE2\x86\x90]0;x\xE2\x80\xA2",
         "a\xE2\x99\xAA"
         "b\xE2\x97\x98"
         "c\xE2\x97\x99",
         "e?[2J?x.XM"},
        {"C", "?[31mRED?]0;x?", "a?b?c?", "e?[2J?x.XM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        const std::string out = run_on_terminal(dir.path(), c.lang, args);
        for (const char control : {'\x1b', '\x07', '\x08', '\r'})
            EXPECT_EQ(out.find(control), std::string::npos) << static_cast<int>(control) << out;
        EXPECT_NE(out.find("Sourcefile:       " + c.source + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Song title:       " + c.title + " \n"), std::string::npos) << out;
        EXPECT_NE(out.find("Tracker:          " + c.tracker + "\n"), std::string::npos) << out;
    }
    const RunResult piped = run_velmar(args, dir.path(), [] { ::setenv("LANG", "C.UTF-8", 1); });
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find("Sourcefile:       " + name.substr(0, name.size() - 2) + "XM\n"),
              std::string::npos);
    EXPECT_NE(piped.out.find("Song title:       " + xm.title + " \n"), std::string::npos);
    EXPECT_NE(piped.out.find("Tracker:          " + xm.tracker + "\n"), std::string::npos);

    // The one message that names what was typed: the unknown option.
    const std::string option = run_on_terminal(dir.path(), "C.UTF-8", {"--\x1b[2Jx"});
    EXPECT_EQ(option, "velmar: unknown option '--?[2Jx' (velmar --help lists them)\n");
}

}  // namespace
}  // namespace velmar::test
