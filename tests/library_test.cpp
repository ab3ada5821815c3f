// SPDX-License-Identifier: MIT
// libvelmar through its C interface, driven from C (library_recorder.c), against the command
// line: every corpus module gives the program's transcript, song and exit status, through the
// file, the stream and the memory forms alike, and the probe reads what the run reads; the
// refused and damaged fixtures end with the program's kind and message, returned as data; the
// stream's callbacks may fail, answer wrongly or throw at every step and the run ends as it
// must; library calls take any names; flags this build does not know are refused; a caller
// built against the 0.08 structs still reads what it knew; the file form on eight threads at
// once leaves the host's signal handlers and masks as they were.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "fatal_kinds.hpp"
#include "helpers.hpp"
#include "library_recorder.h"
#include "process.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

// What the END event of a successful run must hold, byte for byte.
const std::string closing_lines =
    "\n" + std::string(79, '-') + "\n\nXM successfully converted to NTK\n\n";

std::string str(const recorder_bytes& b) { return b.data ? std::string(b.data, b.length) : ""; }
Bytes bytes(const recorder_bytes& b) { return b.data ? Bytes(b.data, b.data + b.length) : Bytes(); }

// The last line of a transcript that is not empty: the message of a failed run.
std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// One conversion's recording, freed with it.
struct Recording : recording {
    Recording() { recording_init(this); }
    ~Recording() { recording_free(this); }
    // A copy would share the malloc'ed buffers, and both destructors would free them.
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
};

// The command line's outcome for a module at `source`, song at `song` (empty: derived).
struct CliOutcome {
    RunResult run;
    std::optional<Bytes> song;  // the song of a run that succeeded, moved out of the way
};

// No file gives nullopt and an empty file gives empty bytes, so the two never compare equal.
std::optional<Bytes> file_state(const fs::path& path) {
    return fs::exists(path) ? std::optional(read_file(path)) : std::nullopt;
}

// Runs the program in the module's own directory, options before paths. `derived` is where the
// song is looked for when `song` is empty; the program itself is then given no song path.
CliOutcome run_cli(const fs::path& source, const fs::path& song, const fs::path& derived,
                   std::vector<std::string> options = {}) {
    std::vector<std::string> args = std::move(options);
    args.push_back(source.string());
    if (!song.empty()) args.push_back(song.string());
    CliOutcome out{run_velmar(args, source.parent_path()), {}};
    const fs::path written = song.empty() ? derived : song;
    // The song is taken into memory and its file removed. The library run that follows converts to
    // the same path, so a file found there afterwards is its own work and not the program's
    // leftover. After a failed run nothing is touched.
    if (out.run.exited && out.run.status == 0) {
        out.song = read_file(written);
        fs::remove(written);
    }
    return out;
}

// How a run ended, as the call returned it and as its END event told it.
void expect_end(const Recording& r, velmar_fatal fatal) {
    EXPECT_EQ(r.status, static_cast<int>(fatal));  // the kind, returned as data
    EXPECT_EQ(r.fatal, fatal);
    EXPECT_EQ(r.end_status, fatal == VELMAR_FATAL_NONE ? 0 : 1);
    EXPECT_EQ(r.ends, 1u);
    EXPECT_EQ(r.events_after_end, 0u);
    EXPECT_STREQ(r.message, velmar_fatal_message(fatal));
}

// The events of one run agree with each other and with the command line's outcome; `text`: the
// transcript is compared (the memory form has no names for its banner).
void expect_as_cli(const Recording& r, const CliOutcome& cli, bool text = true) {
    ASSERT_TRUE(cli.run.exited);
    EXPECT_EQ(r.end_status, cli.run.status);
    EXPECT_EQ(r.status, cli.run.status == 0 ? 0 : static_cast<int>(r.fatal));
    EXPECT_EQ(r.ends, 1u);
    EXPECT_EQ(r.events_after_end, 0u);
    EXPECT_STREQ(r.numbering_fault, "");
    if (text) {
        EXPECT_EQ(str(r.text), cli.run.out);  // every byte of the transcript, from the events
    }
    const std::string end = str(r.end_text);
    if (cli.run.status == 0) {
        EXPECT_EQ(r.fatal, VELMAR_FATAL_NONE);
        EXPECT_EQ(end, closing_lines);
        EXPECT_STREQ(r.message, "");
        // One progress step per pattern, and one per instrument the program marked.
        EXPECT_EQ(r.stage_count[VELMAR_STAGE_PATTERNS], r.module.pattern_count);
        EXPECT_EQ(r.progress[VELMAR_STAGE_PATTERNS], r.module.pattern_count);
        EXPECT_EQ(r.stage_count[VELMAR_STAGE_INSTRUMENTS],
                  std::min<unsigned>(r.module.instrument_count, 128));
        const std::string label = "\nConvert instruments: ";
        const auto line = cli.run.out.find(label);
        ASSERT_NE(line, std::string::npos);
        const std::string marked = cli.run.out.substr(line + label.size());
        EXPECT_EQ(r.progress[VELMAR_STAGE_INSTRUMENTS], marked.find_first_not_of('\xFE'));
    } else {
        EXPECT_NE(r.fatal, VELMAR_FATAL_NONE);
        // The message closes the transcript, and the END event gives it as its one line.
        ASSERT_LE(end.size(), cli.run.out.size());
        EXPECT_EQ(cli.run.out.substr(cli.run.out.size() - end.size()), end);
        EXPECT_EQ(r.message, last_line(cli.run.out));
        EXPECT_STREQ(velmar_fatal_message(r.fatal), r.message);
    }
}

// Swaps the extension on a copy: `dir/song.xm` gives `dir/song.ntk`, beside the module.
fs::path derived_song(const fs::path& source) {
    fs::path song = source;
    return song.replace_extension(".ntk");
}

// The stored title as the oracle of the UTF-8 one, where it is plain ASCII: trailing spaces
// and zeros dropped. Empty when it holds other bytes.
std::optional<std::string> ascii_title(const unsigned char (&field)[20]) {
    std::string title;
    for (const unsigned char c : field) {
        if (c != 0 && (c < 0x20 || c > 0x7E)) return std::nullopt;
        title += c == 0 ? ' ' : static_cast<char>(c);
    }
    title.erase(title.find_last_not_of(' ') + 1);
    return title;
}

velmar_module_info probe(const Bytes& module, std::size_t head, int& kind) {
    velmar_module_info info{};
    info.size = sizeof info;
    kind = velmar_probe(module.data(), std::min(head, module.size()), &info);
    return info;
}

// ---- the corpus ----

class CorpusModule : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusModule, EveryFormAsTheCommandLine) {
    VELMAR_REQUIRE_CORPUS();
    TempDir dir;
    const fs::path source = dir / GetParam();
    fs::copy_file(corpus_dir() / GetParam(), source);
    const fs::path song = derived_song(source);
    const CliOutcome cli = run_cli(source, {}, song);

    Recording file;
    record_file(source.c_str(), nullptr, &file);
    expect_as_cli(file, cli);
    EXPECT_EQ(file_state(song), cli.song);
    EXPECT_STREQ(file.source_name, source.c_str());  // as given, not as the banner shows it

    const Bytes module = read_file(source);
    const stream_setup setup{0, 0, 1, 0, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
    Recording stream;
    record_stream(module.data(), module.size(), source.c_str(), &setup, &stream);
    expect_as_cli(stream, cli);
    EXPECT_EQ(stream.commits, cli.song ? 1u : 0u);
    if (cli.song) {
        EXPECT_EQ(bytes(stream.song), *cli.song);
        EXPECT_STREQ(stream.song_name, song.c_str());
    }

    // A module whose size the stream does not give converts as one whose size it gives, and so
    // do its cut copies: the same song, transcript, warnings and end.
    for (const std::size_t size : {module.size(), module.size() - 1, module.size() * 2 / 3,
                                   module.size() / 3, std::size_t{400}}) {
        SCOPED_TRACE("unknown size, " + std::to_string(size) + " bytes");
        const Bytes head = cut(module, size);
        Recording known;
        record_stream(head.data(), head.size(), source.c_str(), &setup, &known);
        stream_setup unknown_setup = setup;
        unknown_setup.unknown_size = 1;
        Recording unknown;
        record_stream(head.data(), head.size(), source.c_str(), &unknown_setup, &unknown);
        EXPECT_EQ(unknown.status, known.status);
        EXPECT_EQ(str(unknown.text), str(known.text));
        EXPECT_EQ(bytes(unknown.song), bytes(known.song));
        EXPECT_EQ(unknown.commits, known.commits);
        EXPECT_EQ(std::vector<unsigned>(std::begin(unknown.warnings), std::end(unknown.warnings)),
                  std::vector<unsigned>(std::begin(known.warnings), std::end(known.warnings)));
    }

    Recording memory;
    record_memory(module.data(), module.size(), 0, &memory);
    expect_as_cli(memory, cli, false);
    EXPECT_EQ(bytes(memory.song), cli.song.value_or(Bytes()));
    EXPECT_STREQ(memory.source_name, "");

    // The probe, on the header alone, answers what the run found of the header; a module
    // refused for its counts still gives its MODULE event, without text, and its figures.
    int kind = -1;
    const velmar_module_info info = probe(module, 336, kind);
    EXPECT_EQ(kind, cli.song ? 0 : static_cast<int>(file.fatal));
    ASSERT_NE(file.module.size, 0u) << "no MODULE event";
    EXPECT_STREQ(info.title, file.title);
    EXPECT_STREQ(info.tracker, file.tracker);
    if (const auto title = ascii_title(file.module.song_title)) {
        EXPECT_EQ(file.title, *title);
    }
    EXPECT_EQ(info.channel_count, file.module.channel_count);
    EXPECT_EQ(info.pattern_count, file.module.pattern_count);
    EXPECT_EQ(info.instrument_count, file.module.instrument_count);
    EXPECT_EQ(info.version, file.module.version);
    if (file.fatal == VELMAR_FATAL_TOO_MANY_TRACKS) {
        EXPECT_EQ(file.module_text_length, 0u);
        EXPECT_EQ(file.refused[0], file.module.channel_count);
        EXPECT_EQ(file.refused[2], 16u);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, CorpusModule, ::testing::ValuesIn(corpus_files()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so a file
                             // name such as `a-b.xm` becomes `a_b_xm`.
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- refused and damaged fixtures ----

Bytes with_channels(std::uint16_t channels, std::uint16_t patterns) {
    XmBuilder xm;
    xm.title = "Too wide";
    xm.channels = channels;
    xm.pattern_count = patterns;
    return xm.bytes();
}

struct FixtureCase {
    const char* what;
    Bytes (*module)();  // null: there is no file
    const char* name;
    const char* song;  // null: derived
    velmar_fatal fatal;
    velmar_warning warning;
    bool song_is_module = false;  // the song's name a hard link to the module (files only)
    bool by_name_rules = false;   // refused by the command line's name rules alone
};

const FixtureCase fixture_cases[] = {
    {"clean", small_module, "song.xm", nullptr, VELMAR_FATAL_NONE, VELMAR_WARNING_NONE},
    {"named song", small_module, "song.Xm", "out.NtK", VELMAR_FATAL_NONE, VELMAR_WARNING_NONE},
    {"no module", nullptr, "song.xm", nullptr, VELMAR_FATAL_OPEN_SOURCE, VELMAR_WARNING_NONE},
    {"song is the module", small_module, "song.xm", "same.ntk", VELMAR_FATAL_SAME_FILE,
     VELMAR_WARNING_NONE, true},
    {"source extension", small_module, "song.mod", nullptr, VELMAR_FATAL_SOURCE_EXTENSION,
     VELMAR_WARNING_NONE, false, true},
    {"destination extension", small_module, "song.xm", "song.wav",
     VELMAR_FATAL_DESTINATION_EXTENSION, VELMAR_WARNING_NONE, false, true},
    {"not XM",
     [] {
         auto b = small_module();
         b[0] = 'e';
         return b;
     },
     "song.xm", nullptr, VELMAR_FATAL_NOT_XM, VELMAR_WARNING_NONE},
    {"17 channels", [] { return with_channels(17, 1); }, "song.xm", nullptr,
     VELMAR_FATAL_TOO_MANY_TRACKS, VELMAR_WARNING_NONE},
    {"129 patterns", [] { return with_channels(4, 129); }, "song.xm", nullptr,
     VELMAR_FATAL_TOO_MANY_PATTERNS, VELMAR_WARNING_NONE},
    {"header cut short", [] { return cut(small_module(), 200); }, "song.xm", nullptr,
     VELMAR_FATAL_SOURCE_TRUNCATED, VELMAR_WARNING_NONE},
    {"pattern cut short", [] { return cut(small_module(), 336 + 9 + 2); }, "song.xm", nullptr,
     VELMAR_FATAL_SOURCE_TRUNCATED, VELMAR_WARNING_NONE},
    {"Ogg sample",
     [] {
         XmBuilder xm;
         xm.channels = 2;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}});
         xm.add_instrument("vorbis", {XmSample::raw({0x10, 0x27, 0, 0, 'O', 'g', 'g', 'S', 0, 2})});
         return xm.bytes();
     },
     "song.xm", nullptr, VELMAR_FATAL_OGG_SAMPLE, VELMAR_WARNING_NONE},
    {"sample cut short",
     [] {
         auto b = small_module();
         return cut(b, b.size() - 1);
     },
     "song.xm", nullptr, VELMAR_FATAL_NONE, VELMAR_WARNING_SOURCE_TRUNCATED},
    {"rows beyond 128",
     [] {
         XmBuilder xm;
         xm.channels = 2;
         xm.add_pattern_cells(200, {{150, 1, 49, 1}});
         xm.add_pattern_cells(4, {});
         xm.add_instrument("one", {XmSample::pcm8({1, 2, 3}), XmSample::pcm8({4, 5})});
         return xm.bytes();
     },
     "song.xm", nullptr, VELMAR_FATAL_NONE, VELMAR_WARNING_ROWS_DROPPED},
};

// GoogleTest finds this by the argument's namespace and prints the case's label in place of its
// raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.what; }

class Fixture : public ::testing::TestWithParam<FixtureCase> {};

// With the command line's name rules, the file and stream forms end exactly as the program; the
// kind is what the call returns. Without them, only the name rules' refusals differ.
TEST_P(Fixture, FileAndStreamEndAsTheCommandLine) {
    const FixtureCase& c = GetParam();
    TempDir dir;
    const fs::path source = dir / c.name;
    const fs::path song = c.song ? dir / c.song : fs::path();
    const fs::path derived = derived_song(source);
    if (c.module) write_file(source, c.module());
    if (c.song_is_module) fs::create_hard_link(source, song);
    const fs::path written = c.song ? song : derived;
    const std::optional<Bytes> before = file_state(written);
    const CliOutcome cli = run_cli(source, song, derived);
    ASSERT_EQ(cli.run.status, c.fatal == VELMAR_FATAL_NONE ? 0 : 1) << cli.run.out;

    for (const unsigned flags : {unsigned(VELMAR_COMMAND_LINE_NAMES), 0u}) {
        SCOPED_TRACE(flags ? "the command line's names" : "any names");
        if (flags == 0 && c.by_name_rules) continue;  // the Names tests
        Recording file;
        record_file_with(source.c_str(), c.song ? song.c_str() : nullptr, flags, nullptr, &file);
        expect_as_cli(file, cli);
        expect_end(file, c.fatal);
        EXPECT_EQ(file_state(written), cli.song ? cli.song : before);  // a failure leaves it be
        if (cli.song) fs::remove(written);
        for (unsigned kind = 1; kind < 8; ++kind)
            EXPECT_EQ(file.warnings[kind], kind == unsigned(c.warning) ? 1u : 0u)
                << "warning " << kind;
        if (!c.module || c.song_is_module) continue;  // a stream has its module, and no files

        const Bytes module = c.module();
        const stream_setup setup{flags, 0, 0, 0, -1, -1, 0, 0, 0, c.song ? song.c_str() : nullptr,
                                 0,     0, 0, 0};
        Recording stream;
        record_stream(module.data(), module.size(), source.c_str(), &setup, &stream);
        expect_as_cli(stream, cli);
        expect_end(stream, c.fatal);
        EXPECT_EQ(stream.commits, cli.song ? 1u : 0u);
        if (cli.song) {
            EXPECT_EQ(bytes(stream.song), *cli.song);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Library, Fixture, ::testing::ValuesIn(fixture_cases), case_name);

// The messages of the command line's own conditions, which no library call meets, are its lines
// too; every kind of the list has its message and its advice; a number that is no kind has none.
TEST(Library, MessagesAreTheProgramsLines) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        velmar_fatal kind;
    } cases[] = {
        {{}, VELMAR_FATAL_NO_PARAMETER},
        {{"song.mod"}, VELMAR_FATAL_SOURCE_EXTENSION},
        {{"song.xm", "song.wav"}, VELMAR_FATAL_DESTINATION_EXTENSION},
        {{"a.xm", "b.ntk", "c"}, VELMAR_FATAL_TOO_MANY_PARAMETERS},
        {{"--report-json"}, VELMAR_FATAL_REPORT_JSON_NEEDS_FILE},
        {{"--kept-xm"}, VELMAR_FATAL_KEPT_XM_NEEDS_FILE},
        {{"--kept-xm", "k.ntk", "song.xm"}, VELMAR_FATAL_KEPT_EXTENSION},
        {{"--kept-xm", "k.xm", "--each", "d"}, VELMAR_FATAL_KEPT_WITH_EACH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const RunResult r = run_velmar(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(velmar_fatal_message(c.kind), last_line(r.out));
    }
    // Every row of the list of the kinds has its message, which the library gives as one line,
    // and the page's advice: too_many_parameters alone prints nothing. Past the last row there
    // is no kind, and no message.
    struct row {
        int number;
        const char *name, *message, *advice;
    };
    const std::vector<row> rows = {
#define VELMAR_FATAL_ROW(kind, number, public_name, message, advice) \
    {number, #kind, message, advice},
        VELMAR_FATAL_KINDS(VELMAR_FATAL_ROW)
#undef VELMAR_FATAL_ROW
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string line = velmar_fatal_message(r.number);
        EXPECT_NE(std::string(r.advice), "");
        if (r.number == VELMAR_FATAL_TOO_MANY_PARAMETERS) {
            EXPECT_EQ(line, "");
            continue;
        }
        EXPECT_NE(line, "");
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // The row's text without its line breaks (for unknown_option: before the option).
        std::string text = r.message;
        std::erase(text, '\n');
        EXPECT_EQ(line.substr(0, text.size()), text);
    }
    const int past = rows.back().number + 1;
    for (const int none : {-2, 0, past, 255}) EXPECT_STREQ(velmar_fatal_message(none), "") << none;
    // What a call returns for arguments it cannot use has its message too.
    EXPECT_STREQ(velmar_fatal_message(-1), "The call was given arguments it cannot use.");
    EXPECT_STREQ(velmar_fatal_message(VELMAR_FATAL_CANCELLED), "cancelled");
}

// 24 channels, of which the notes of its one pattern use 18 (every third row).
Bytes wide_module() {
    XmBuilder xm;
    xm.title = "Too wide";
    xm.channels = 24;
    std::vector<XmCell> cells;
    for (std::uint8_t channel = 0; channel < 18; ++channel)
        cells.push_back({static_cast<std::uint8_t>(channel * 3), channel, 49, 1});
    xm.add_pattern_cells(64, cells);
    return xm.bytes();
}

// A module refused for its channels or patterns is told, with its title, before its end, which
// gives its figures, and every limit it passes.
TEST(Library, RefusedModuleIsToldWithItsFigures) {
    using Limit = std::array<unsigned, 4>;  // kind, count, used, limit
    const struct {
        Bytes module;
        velmar_fatal fatal;
        unsigned count, used, limit;
        std::vector<Limit> limits;
    } cases[] = {
        {wide_module(),
         VELMAR_FATAL_TOO_MANY_TRACKS,
         24,
         18,
         16,
         {{VELMAR_FATAL_TOO_MANY_TRACKS, 24, 18, 16}}},
        {with_channels(4, 200),
         VELMAR_FATAL_TOO_MANY_PATTERNS,
         200,
         0,
         128,
         {{VELMAR_FATAL_TOO_MANY_PATTERNS, 200, 0, 128}}},
        // 20 tracks and 130 patterns: the tracks' refusal, and both limits.
        {with_channels(20, 130),
         VELMAR_FATAL_TOO_MANY_TRACKS,
         20,
         0,
         16,
         {{VELMAR_FATAL_TOO_MANY_TRACKS, 20, 0, 16},
          {VELMAR_FATAL_TOO_MANY_PATTERNS, 130, 0, 128}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatal);
        Recording r;
        record_memory(c.module.data(), c.module.size(), 0, &r);
        expect_end(r, c.fatal);
        EXPECT_STREQ(r.title, "Too wide");
        EXPECT_EQ(r.module_text_length, 0u);  // the program prints no module report for it
        EXPECT_EQ(r.refused[0], c.count);
        EXPECT_EQ(r.refused[1], c.used);
        EXPECT_EQ(r.refused[2], c.limit);
        std::vector<Limit> limits;
        for (std::size_t i = 0; i < r.refused_limit_count && i < 2; ++i)
            limits.push_back({r.refused_limits[i][0], r.refused_limits[i][1],
                              r.refused_limits[i][2], r.refused_limits[i][3]});
        EXPECT_EQ(r.refused_limit_count, c.limits.size());
        EXPECT_EQ(limits, c.limits);
    }
}

// A failure of the system gives its errno value beside the kind; other failures give 0.
TEST(Library, SystemErrorAsData) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    write_file(dir / "text.xm", Bytes(400, 'x'));
    const struct {
        const char* what;
        fs::path module, song;
        velmar_fatal fatal;
        int error;
    } cases[] = {
        {"missing module", dir / "missing.xm", {}, VELMAR_FATAL_OPEN_SOURCE, ENOENT},
        {"missing folder", dir / "song.xm", dir / "no" / "song.ntk", VELMAR_FATAL_OPEN_DESTINATION,
         ENOENT},
        {"full device", dir / "song.xm", "/dev/full", VELMAR_FATAL_WRITE_DESTINATION, ENOSPC},
        {"no module", dir / "text.xm", {}, VELMAR_FATAL_NOT_XM, 0},
        {"a folder as the module", dir.path(), dir / "song.ntk", VELMAR_FATAL_OPEN_SOURCE, EISDIR},
        {"a FIFO as the module", "/dev/null", dir / "song.ntk", VELMAR_FATAL_OPEN_SOURCE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recording r;
        record_file(c.module.c_str(), c.song.empty() ? nullptr : c.song.c_str(), &r);
        expect_end(r, c.fatal);
        EXPECT_EQ(r.system_error, c.error);
    }

    // A module the caller may not read: no one's to read, and root, who reads anything, runs the
    // call as another user.
    fs::permissions(dir / "song.xm", fs::perms::none);
    if (::geteuid() != 0) {
        const int fd = ::open((dir / "song.xm").c_str(), O_RDONLY);
        if (fd >= 0) {
            ::close(fd);
            GTEST_SKIP() << "this user reads a file whatever its mode (CAP_DAC_OVERRIDE)";
        }
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
        Recording r;
        record_file((dir / "song.xm").c_str(), "/dev/null", &r);
        const int got[2] = {r.status, r.system_error};
        ::_exit(::write(pipe_fds[1], got, sizeof got) == sizeof got ? 0 : 3);
    }
    int got[2] = {-1, -1}, status = 0;
    ::close(pipe_fds[1]);
    EXPECT_EQ(::read(pipe_fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(pipe_fds[0]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got[0], VELMAR_FATAL_OPEN_SOURCE);
    EXPECT_EQ(got[1], EACCES);
}

// With VELMAR_MARK_UTF8 every event's text is UTF-8: the module's title and tracker name decoded
// from code page 437 (control bytes as their glyphs) and the mark U+25A0; without it the bytes are
// those the program writes to a file.
TEST(Library, MarkUtf8GivesEveryTextInUtf8) {
    XmBuilder xm;
    xm.title = "Caf\x82 \x01";           // é, a space, ☺
    xm.tracker = "\xFE\x80Tracker\x1B";  // ■, Ç, Tracker, ←
    xm.channels = 4;
    xm.add_pattern_cells(4, {});
    xm.add_instrument("Cl\x82", {XmSample::pcm8({1, 2, 3})});
    const Bytes module = xm.bytes();
    for (const bool utf8 : {false, true}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "bytes");
        Recording r;
        record_memory(module.data(), module.size(), utf8 ? VELMAR_MARK_UTF8 : 0, &r);
        expect_end(r, VELMAR_FATAL_NONE);
        const std::string text = str(r.text);
        if (utf8) {
            EXPECT_NE(text.find("Song title:       Caf\xC3\xA9 \xE2\x98\xBA \n"),
                      std::string::npos);
            EXPECT_NE(text.find("Tracker:          \xE2\x96\xA0\xC3\x87Tracker\xE2\x86\x90\n"),
                      std::string::npos);
            EXPECT_EQ(occurrences(text, "\xE2\x96\xA0"), 1u + 2u);  // the tracker's, 2 marks
        } else {
            EXPECT_NE(text.find("Song title:       Caf\x82 \x01 \n"), std::string::npos);
            EXPECT_NE(text.find("Tracker:          \xFE\x80Tracker\x1B\n"), std::string::npos);
        }
        // Every byte sequence of the text is UTF-8, with the flag.
        std::size_t at = 0;
        bool valid = true;
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            const std::size_t n = c < 0x80         ? 1
                                  : (c >> 5) == 6  ? 2
                                  : (c >> 4) == 14 ? 3
                                  : (c >> 3) == 30 ? 4
                                                   : 0;
            valid = valid && n != 0 && at + n <= text.size();
            for (std::size_t i = 1; valid && i < n; ++i)
                valid = (static_cast<unsigned char>(text[at + i]) >> 6) == 2;
            if (!valid) break;
            at += n;
        }
        EXPECT_EQ(valid, utf8);
    }
}

// ---- names ----

// A library call takes any name: the song's derived name replaces a ".xm" or adds ".ntk", and
// the NAMES event gives the paths as given, while the banner is the program's.
TEST(Names, AnyNameConverts) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    const CliOutcome cli = run_cli(dir / "song.xm", {}, dir / "song.ntk");
    ASSERT_TRUE(cli.song);
    const struct {
        const char* module;
        const char* song;  // null: derived
        const char* written;
        const char* shown;  // the banner's names
    } cases[] = {
        {"in.bin", nullptr, "in.bin.ntk",
         "Sourcefile:       DIR/in.bin\nDestinationfile:  DIR/in.bin.ntk"},
        {"SONG.xM", nullptr, "SONG.ntk",
         "Sourcefile:       DIR/SONG.XM\nDestinationfile:  DIR/SONG.ntk"},
        {"noname", "out.wav", "out.wav",
         "Sourcefile:       DIR/noname\nDestinationfile:  DIR/out.wav"},
        {"a.xm", "b.ntk", "b.ntk", "Sourcefile:       DIR/a.XM\nDestinationfile:  DIR/b.NTK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const fs::path module = dir / c.module, written = dir / c.written;
        fs::copy_file(dir / "song.xm", module, fs::copy_options::overwrite_existing);
        const fs::path song = c.song ? dir / c.song : fs::path();
        Recording r;
        record_file(module.c_str(), c.song ? song.c_str() : nullptr, &r);
        expect_end(r, VELMAR_FATAL_NONE);
        EXPECT_STREQ(r.source_name, module.c_str());
        EXPECT_STREQ(r.destination_name, written.c_str());
        std::string shown = c.shown;
        for (std::size_t at; (at = shown.find("DIR")) != std::string::npos;)
            shown.replace(at, 3, dir.path().string());
        EXPECT_NE(str(r.text).find(shown), std::string::npos) << str(r.text);
        EXPECT_EQ(file_state(written), cli.song);
    }

    // A stream without a name: no names, and the song is created under none.
    const Bytes module = small_module();
    const stream_setup setup{0, 0, 1, 0, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
    Recording r;
    record_stream(module.data(), module.size(), nullptr, &setup, &r);
    expect_end(r, VELMAR_FATAL_NONE);
    EXPECT_STREQ(r.source_name, "");
    EXPECT_STREQ(r.song_name, "");
    EXPECT_EQ(bytes(r.song), *cli.song);
}

// ---- the file form's options ----

TEST(FileWith, OptionsAsTheCommandLineHasThem) {
    TempDir dir;
    const fs::path source = dir / "song.xm";
    write_file(source, pingpong_module());
    const CliOutcome cli =
        run_cli(source, {}, dir / "song.ntk",
                {"--unroll-pingpong", "--report-json", (dir / "cli.json").string()});
    ASSERT_TRUE(cli.song);
    Recording r;
    record_file_with(source.c_str(), nullptr, VELMAR_UNROLL_PINGPONG, (dir / "lib.json").c_str(),
                     &r);
    expect_as_cli(r, cli);
    EXPECT_EQ(file_state(dir / "song.ntk"), cli.song);
    EXPECT_EQ(read_file(dir / "lib.json"), read_file(dir / "cli.json"));

    // A report that cannot be written refuses the run before a song is made.
    fs::remove(dir / "song.ntk");
    Recording refused;
    record_file_with(source.c_str(), nullptr, 0, (dir / "no" / "r.json").c_str(), &refused);
    expect_end(refused, VELMAR_FATAL_WRITE_REPORT);
    EXPECT_FALSE(fs::exists(dir / "song.ntk"));
}

// The kept module through the file form (velmar_options' kept_xm) and the stream form
// (kept_xm_write): the command line's bytes. A kept module that cannot be written fails the run
// with its kind: before the song is made for a file that cannot be created, and, through the
// stream, where the caller's callback takes fewer bytes than it is given.
TEST(Kept, FileAndStreamGiveTheCommandLinesKeptModule) {
    TempDir dir;
    const fs::path source = dir / "song.xm";
    const Bytes module = pingpong_module();
    write_file(source, module);
    const RunResult cli =
        run_velmar({"--unroll-pingpong", "--kept-xm", "cli.xm", "song.xm", "cli.ntk"}, dir.path());
    ASSERT_EQ(cli.status, 0) << cli.out;
    const Bytes kept = read_file(dir / "cli.xm");

    velmar_options options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.flags = VELMAR_UNROLL_PINGPONG;
    const std::string file_kept = (dir / "file.xm").string();
    options.kept_xm = file_kept.c_str();
    // A stop question wraps the file layer: the kept module still reaches its file.
    options.should_stop = [](void*) { return 0; };
    EXPECT_EQ(velmar_convert_file_with(source.c_str(), (dir / "file.ntk").c_str(), &options,
                                       nullptr, nullptr),
              0);
    EXPECT_EQ(read_file(dir / "file.xm"), kept);
    EXPECT_EQ(read_file(dir / "file.ntk"), read_file(dir / "cli.ntk"));

    const std::string missing = (dir / "missing" / "k.xm").string();
    options.kept_xm = missing.c_str();
    EXPECT_EQ(velmar_convert_file_with(source.c_str(), (dir / "none.ntk").c_str(), &options,
                                       nullptr, nullptr),
              VELMAR_FATAL_WRITE_KEPT);
    EXPECT_FALSE(fs::exists(dir / "none.ntk"));

    struct Streams {
        const Bytes* module;
        std::size_t at = 0;
        Bytes song, kept;
        bool short_write = false;
    };
    for (const bool short_write : {false, true}) {
        SCOPED_TRACE(short_write ? "a write that takes less" : "whole");
        Streams streams{&module, 0, {}, {}, false};
        streams.short_write = short_write;
        velmar_stream stream;
        std::memset(&stream, 0, sizeof stream);
        stream.size = sizeof stream;
        stream.context = &streams;
        stream.source_size = module.size();
        stream.flags = VELMAR_UNROLL_PINGPONG;
        stream.should_stop = [](void*) { return 0; };
        stream.read = [](void* c, unsigned char* buffer, std::size_t capacity) -> std::ptrdiff_t {
            auto& s = *static_cast<Streams*>(c);
            const std::size_t n = std::min(capacity, s.module->size() - s.at);
            std::memcpy(buffer, s.module->data() + s.at, n);
            s.at += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        stream.write = [](void* c, const unsigned char* data, std::size_t n) {
            static_cast<Streams*>(c)->song.insert(static_cast<Streams*>(c)->song.end(), data,
                                                  data + n);
            return static_cast<int>(n);
        };
        stream.kept_xm_write = [](void* c, const unsigned char* data, std::size_t n) {
            auto& s = *static_cast<Streams*>(c);
            s.kept.insert(s.kept.end(), data, data + n);
            return static_cast<int>(s.short_write ? n - 1 : n);
        };
        const int kind = velmar_convert_stream(&stream, nullptr, nullptr);
        if (short_write) {
            EXPECT_EQ(kind, VELMAR_FATAL_WRITE_KEPT);
            EXPECT_STREQ(velmar_fatal_message(kind), "Couldn't write the kept module.");
        } else {
            EXPECT_EQ(kind, 0);
            EXPECT_EQ(streams.kept, kept);
            EXPECT_EQ(streams.song, read_file(dir / "cli.ntk"));
        }
    }
}

// ---- the stream's callbacks ----

// Two samples in the one instrument: the second's data is passed over (skip).
Bytes stream_module() {
    XmBuilder xm;
    xm.title = "Stream";
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_pattern_cells(8, {{1, 1, 50, 2}});
    // The note plays the second sample, which the song loses: a finding.
    xm.add_instrument(
          "one", {XmSample::pcm8({1, 2, 3}), XmSample::pcm8(std::vector<std::int8_t>(5000, 7))})
        .note_map[48] = 1;
    xm.add_instrument("two", {XmSample::pcm16({1, -2})});
    return xm.bytes();
}

// One failing step of a stream, with the END status fixed at 1 by the test. `commits` counts
// calls, refused ones included, because the recorder counts before it answers.
struct StreamCase {
    const char* what;
    stream_setup setup;
    velmar_fatal fatal;
    const char* message;  // closes the transcript of a failure
    unsigned commits;     // 1: the song was complete, and the END event's text has its closing
                          // lines before the message
};

const StreamCase stream_cases[] = {
    {"read fails",
     {0, 0, 0, 0, 0, -1, 0, 0, 0, nullptr, 0, 0, 0, 0},
     VELMAR_FATAL_READ_SOURCE,
     "\n\nCouldn't read the sourcefile.\n\n",
     0},
    // Not a module cut short, which would be converted with silence: the caller said more.
    {"module shorter than declared",
     {0, 0, 1, 0, -1, -1, 0, 0, 0, nullptr, 0, 1000, 0, 0},
     VELMAR_FATAL_READ_SOURCE,
     "\n\nCouldn't read the sourcefile.\n\n",
     0},
    {"create refused",
     {0, 0, 0, 0, -1, -1, 1, 0, 0, nullptr, 0, 0, 0, 0},
     VELMAR_FATAL_OPEN_DESTINATION,
     "\n\nCouldn't open the destinationfile.\n\n",
     0},
    {"write fails",
     {0, 0, 0, 0, -1, 20000, 0, 0, 0, nullptr, 0, 0, 0, 0},
     VELMAR_FATAL_WRITE_DESTINATION,
     "\n\nCouldn't write the destinationfile.\n\n",
     0},
    {"write takes less",
     {0, 0, 0, 0, -1, -1, 0, 0, 0, nullptr, 1, 0, 0, 0},
     VELMAR_FATAL_WRITE_DESTINATION,
     "\n\nCouldn't write the destinationfile.\n\n",
     0},
    {"commit refused",
     {0, 0, 0, 0, -1, -1, 0, 1, 0, nullptr, 0, 0, 0, 0},
     VELMAR_FATAL_WRITE_DESTINATION,
     "\n\nCouldn't write the destinationfile.\n\n",
     1},
    {"report refused",
     {0, 0, 0, 1, -1, -1, 0, 0, 1, nullptr, 0, 0, 0, 0},
     VELMAR_FATAL_WRITE_REPORT,
     "\n\nCouldn't write the reportfile.\n\n",
     1},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

class StreamFailure : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamFailure, EndsWithItsMessage) {
    const StreamCase& c = GetParam();
    const Bytes module = stream_module();
    Recording r;
    record_stream(module.data(), module.size(), "song.xm", &c.setup, &r);
    expect_end(r, c.fatal);
    EXPECT_EQ(str(r.end_text),
              (c.commits && !c.setup.refuse_commit ? closing_lines : "") + c.message);
    const std::string text = str(r.text);
    EXPECT_EQ(text.substr(0, text.size() > 79 ? 79 : 0), std::string(79, '-'));  // the banner
    EXPECT_TRUE(text.ends_with(c.message)) << text;
    EXPECT_EQ(r.commits, c.commits);
    EXPECT_EQ(r.warnings[VELMAR_WARNING_SOURCE_TRUNCATED], 0u);
    if (c.setup.refuse_create) {
        EXPECT_EQ(r.song.length, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, StreamFailure, ::testing::ValuesIn(stream_cases), case_name);

// A stream whose callbacks are C++ functions, one of which throws.
struct ThrowingStream {
    std::string throws_in;  // "read", "skip", "create", "write", "commit", "report", or an event
    Bytes module = stream_module();
    std::size_t at = 0;
    Recording r;

    void maybe_throw(const std::string& where) {
        if (where == throws_in) throw std::runtime_error(where);
    }
    int run(unsigned flags = 0) {
        velmar_stream s{};
        s.size = sizeof s;
        s.context = this;
        s.name = "song.xm";
        s.source_size = module.size();
        s.read = [](void* c, unsigned char* buf, std::size_t n) -> std::ptrdiff_t {
            auto& t = *static_cast<ThrowingStream*>(c);
            t.maybe_throw("read");
            n = std::min(n, t.module.size() - t.at);
            std::memcpy(buf, t.module.data() + t.at, n);
            t.at += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        s.skip = [](void* c, std::uint64_t n) -> std::int64_t {
            auto& t = *static_cast<ThrowingStream*>(c);
            t.maybe_throw("skip");
            t.at += n;
            return static_cast<std::int64_t>(n);
        };
        s.create = [](void* c, const char*, std::size_t) {
            static_cast<ThrowingStream*>(c)->maybe_throw("create");
            return 0;
        };
        s.write = [](void* c, const unsigned char*, std::size_t n) {
            static_cast<ThrowingStream*>(c)->maybe_throw("write");
            return static_cast<int>(n);
        };
        s.commit = [](void* c) {
            static_cast<ThrowingStream*>(c)->maybe_throw("commit");
            return 0;
        };
        s.report_json = [](void* c, const char*, std::size_t) {
            static_cast<ThrowingStream*>(c)->maybe_throw("report");
            return 0;
        };
        s.flags = flags;
        return velmar_convert_stream(&s, on_event, this);
    }
    static void on_event(void* c, const velmar_event* e) {
        auto& t = *static_cast<ThrowingStream*>(c);
        record_event(&t.r, e);
        const char* const names[] = {"",         "names",   "module",  "stage",
                                     "progress", "warning", "finding", "end"};
        t.maybe_throw(names[e->kind]);
    }
};

// A C++ exception out of a callback is that callback's failure: the END event comes, last and
// once, with the kind that the call returns.
TEST(Stream, ExceptionFromACallbackEndsTheRun) {
    const struct {
        const char* callback;
        velmar_fatal fatal;
    } cases[] = {
        {"read", VELMAR_FATAL_READ_SOURCE},
        {"skip", VELMAR_FATAL_READ_SOURCE},
        {"create", VELMAR_FATAL_OPEN_DESTINATION},
        {"write", VELMAR_FATAL_WRITE_DESTINATION},
        {"commit", VELMAR_FATAL_WRITE_DESTINATION},
        {"report", VELMAR_FATAL_WRITE_REPORT},
        {"names", VELMAR_FATAL_CALLBACK},
        {"progress", VELMAR_FATAL_CALLBACK},
        {"end", VELMAR_FATAL_NONE},  // the end is told: nothing can change it any more
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        ThrowingStream t;
        t.throws_in = c.callback;
        if (t.throws_in == "skip") {
            // Passed over by a skip only beyond what the reader buffers.
            XmBuilder xm;
            xm.channels = 2;
            xm.add_pattern_cells(4, {});
            xm.add_instrument(
                "big", {XmSample::pcm8({1}), XmSample::pcm8(std::vector<std::int8_t>(3 << 20))});
            t.module = xm.bytes();
        }
        t.r.status = t.run();
        expect_end(t.r, c.fatal);
    }
}

// The same through the file form: the song is never made, and nothing of it is left.
TEST(FileWith, ExceptionFromTheEventCallbackLeavesNoSong) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    write_file(dir / "song.ntk", Bytes{1, 2, 3});
    Recording r;
    const auto throwing = [](void* c, const velmar_event* e) {
        record_event(c, e);
        if (e->kind == VELMAR_EVENT_PROGRESS) throw std::runtime_error("stop");
    };
    r.status = velmar_convert_file((dir / "song.xm").c_str(), nullptr, throwing, &r);
    expect_end(r, VELMAR_FATAL_CALLBACK);
    EXPECT_EQ(read_file(dir / "song.ntk"), (Bytes{1, 2, 3}));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"song.ntk", "song.xm"}));
}

// A thread cancelled inside a callback unwinds through the library (which gives no END event
// then) instead of aborting the process; the library works on afterwards.
void cancel_this_thread() {
    ::pthread_cancel(::pthread_self());
    ::pthread_testcancel();
}

void* stream_cancelled_in_write(void*) {
    const Bytes module = small_module();
    struct Source {
        const Bytes& bytes;
        std::size_t at = 0;
    } source{module};
    velmar_stream s{};
    s.size = sizeof s;
    s.context = &source;
    s.name = "song.xm";
    s.source_size = module.size();
    s.read = [](void* c, unsigned char* buf, std::size_t n) -> std::ptrdiff_t {
        auto& src = *static_cast<Source*>(c);
        n = std::min(n, src.bytes.size() - src.at);
        std::memcpy(buf, src.bytes.data() + src.at, n);
        src.at += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    s.write = [](void*, const unsigned char*, std::size_t) -> int {
        cancel_this_thread();
        return 0;
    };
    velmar_convert_stream(&s, nullptr, nullptr);
    return nullptr;
}

void* file_cancelled_in_event(void* module) {
    velmar_convert_file(
        static_cast<const fs::path*>(module)->c_str(), nullptr,
        [](void*, const velmar_event* e) {
            if (e->kind == VELMAR_EVENT_PROGRESS) cancel_this_thread();
        },
        nullptr);
    return nullptr;
}

TEST(Library, ThreadCancelledInACallbackUnwinds) {
    for (const bool file_form : {false, true}) {
        SCOPED_TRACE(file_form ? "file" : "stream");
        TempDir dir;
        fs::path module = dir / "song.xm";
        write_file(module, small_module());
        pthread_t thread;
        ASSERT_EQ(::pthread_create(&thread, nullptr,
                                   file_form ? file_cancelled_in_event : stream_cancelled_in_write,
                                   &module),
                  0);
        void* result = nullptr;
        ASSERT_EQ(::pthread_join(thread, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"song.xm"});  // nothing left
    }
    Recording after;
    const Bytes module = small_module();
    record_memory(module.data(), module.size(), 0, &after);
    expect_end(after, VELMAR_FATAL_NONE);
}

// Each 0xFE byte becomes the three UTF-8 bytes of U+25A0, a black square. The replacement holds no
// 0xFE, so the search ends.
std::string utf8_marks(std::string text) {
    for (std::size_t at; (at = text.find('\xFE')) != std::string::npos;)
        text.replace(at, 1, "\xE2\x96\xA0");
    return text;
}

TEST(Stream, OptionsAsTheCommandLineHasThem) {
    TempDir dir;
    const fs::path source = dir / "song.xm";
    write_file(source, stream_module());
    const Bytes module = read_file(source);
    const CliOutcome cli =
        run_cli(source, {}, dir / "song.ntk", {"--report-json", (dir / "report.json").string()});
    ASSERT_EQ(cli.run.status, 0);
    ASSERT_TRUE(cli.song);
    const Bytes json = read_file(dir / "report.json");

    struct Variant {
        const char* what;
        stream_setup setup;
        std::string transcript;
    };
    const Variant variants[] = {
        {"skipping", {0, 0, 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0}, cli.run.out},
        {"reading what it passes over",
         {0, 0, 0, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0},
         cli.run.out},
        {"UTF-8 marks",
         {VELMAR_MARK_UTF8, 0, 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0},
         utf8_marks(cli.run.out)},
        // A caller built against an older header, whose struct ends before `flags`: they count
        // as zero, whatever lies beyond the size it gives.
        {"older struct",
         {VELMAR_MARK_UTF8, offsetof(velmar_stream, flags), 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0,
          0},
         cli.run.out},
        {"size unknown", {0, 0, 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 1}, cli.run.out},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        Recording r;
        record_stream(module.data(), module.size(), source.c_str(), &v.setup, &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(str(r.text), v.transcript);
        EXPECT_EQ(bytes(r.song), *cli.song);
        EXPECT_EQ(r.reports, 1u);
        EXPECT_EQ(Bytes(r.json.data, r.json.data + r.json.length), json);
        EXPECT_GT(r.findings, 0u);  // the second sample, at least
    }
}

// VELMAR_UNROLL_PINGPONG is --unroll-pingpong: the song differs from a plain one, as the
// command line's does, through the stream and the memory forms alike.
TEST(Stream, UnrollsPingPongLoopsAsTheOption) {
    TempDir dir;
    const fs::path source = dir / "song.xm";
    const Bytes module = pingpong_module();
    write_file(source, module);

    for (const bool unroll : {false, true}) {
        SCOPED_TRACE(unroll ? "unrolled" : "plain");
        const CliOutcome cli = run_cli(
            source, {}, dir / "song.ntk",
            unroll ? std::vector<std::string>{"--unroll-pingpong"} : std::vector<std::string>{});
        ASSERT_TRUE(cli.song);
        const unsigned flags = unroll ? unsigned(VELMAR_UNROLL_PINGPONG) : 0u;
        const stream_setup setup{flags, 0, 1, 0, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
        Recording r;
        record_stream(module.data(), module.size(), source.c_str(), &setup, &r);
        expect_as_cli(r, cli);
        EXPECT_EQ(bytes(r.song), *cli.song);
        Recording memory;
        record_memory(module.data(), module.size(), flags, &memory);
        EXPECT_EQ(bytes(memory.song), *cli.song);
        if (unroll) {
            EXPECT_GT(r.song.length, 12136u + 12288u + 127 * 154u + 434 + 6);  // grown by the loop
        }
    }
}

// A flag this build does not know (one of a later header) ends the run before anything is
// read or made, with only the END event.
TEST(Library, UnknownFlagsAreRefused) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    const Bytes module = small_module();
    for (const unsigned flag : {1u << 4, 1u << 31}) {
        SCOPED_TRACE(flag);
        Recording file, stream, memory;
        record_file_with((dir / "song.xm").c_str(), nullptr, flag | VELMAR_MARK_UTF8, nullptr,
                         &file);
        const stream_setup setup{flag, 0, 1, 0, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
        record_stream(module.data(), module.size(), "song.xm", &setup, &stream);
        record_memory(module.data(), module.size(), flag, &memory);
        for (const Recording* r : {&file, &stream, &memory}) {
            expect_end(*r, VELMAR_FATAL_UNKNOWN_FLAGS);
            EXPECT_EQ(str(r->text), "\n\n" + std::string(r->message) + "\n\n");  // nothing before
        }
        EXPECT_EQ(stream.creates, 0u);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"song.xm"});
    }
}

// Runs share nothing: conversions on several threads at once each give what one alone gives.
TEST(Stream, RunsOnSeveralThreadsAtOnce) {
    const Bytes module = stream_module();
    const stream_setup plain{0, 0, 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
    const stream_setup utf8{VELMAR_MARK_UTF8, 0, 0, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
    Recording alone[2];
    record_stream(module.data(), module.size(), "song.xm", &plain, &alone[0]);
    record_stream(module.data(), module.size(), "song.xm", &utf8, &alone[1]);
    ASSERT_EQ(alone[0].status, 0);

    Recording together[8];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                recording_free(&together[i]);
                record_stream(module.data(), module.size(), "song.xm", i % 2 ? &utf8 : &plain,
                              &together[i]);
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const Recording& expected = alone[i % 2];
        EXPECT_EQ(together[i].status, 0);
        EXPECT_EQ(str(together[i].text), str(expected.text));
        EXPECT_EQ(bytes(together[i].song), bytes(expected.song));
        EXPECT_EQ(str(together[i].json), str(expected.json));
    }
}

// A folder mirrored through FUSE by bindfs: real inode numbers, but no unnamed temporary files,
// so the file form writes named ones. `why_not` says why there is none, for the test to skip.
class BindMount {
public:
    BindMount() {
        fs::create_directory(dir_ / "real");
        fs::create_directory(dir_ / "mnt");
        if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
            why_not_ = "needs bindfs";
            return;
        }
        // The daemon's output goes to a file: a pipe that it keeps open would hold up the test.
        const std::string command = "bindfs '" + (dir_ / "real").string() + "' '" +
                                    path().string() + "' >'" + (dir_ / "log").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            why_not_ = "cannot mount through FUSE here (no /dev/fuse, or not allowed)";
            return;
        }
        mounted_ = true;
    }
    ~BindMount() {
        if (mounted_) {
            [[maybe_unused]] const int done =
                std::system(("fusermount -u '" + path().string() + "' >/dev/null 2>&1").c_str());
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    const std::string& why_not() const { return why_not_; }
    fs::path path() const { return dir_ / "mnt"; }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_not_;
};

// The host's own handlers, which no call of the library may replace, even for a moment.
std::atomic<unsigned> host_usr1{0};
extern "C" void host_on_usr1(int) { host_usr1.fetch_add(1, std::memory_order_relaxed); }
extern "C" void host_on_int(int) {}
extern "C" void host_on_segv(int) { ::_exit(99); }

struct HostHandlers {
    static constexpr int signals[] = {SIGINT, SIGSEGV, SIGUSR1};
    static void (*handler(int sig))(int) {
        return sig == SIGINT ? host_on_int : sig == SIGSEGV ? host_on_segv : host_on_usr1;
    }
    HostHandlers() {
        for (const int sig : signals) {
            struct sigaction action {};
            action.sa_handler = handler(sig);
            sigemptyset(&action.sa_mask);
            ::sigaction(sig, &action, &before[sig == SIGINT ? 0 : sig == SIGSEGV ? 1 : 2]);
        }
    }
    ~HostHandlers() {
        for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &before[i], nullptr);
    }
    // Whether each is still the host's.
    static bool kept() {
        for (const int sig : signals) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != handler(sig))
                return false;
        }
        return true;
    }
    struct sigaction before[3]{};
};

// Eight threads convert through the file form at once, again and again, while the host's own
// SIGINT, SIGSEGV and SIGUSR1 handlers are in place and SIGUSR1 arrives all the time: every
// look at the handlers (from every thread, after every call) finds the host's, no thread's
// signal mask changes, each SIGUSR1 reaches the host's handler instead of ending the process,
// every song is the command line's and no temporary file is left. On a file system that makes
// unnamed temporary files and on one that does not (bindfs), where the named ones are used.
TEST(File, EightThreadsLeaveTheHostsSignalsAlone) {
    const Bytes module = small_module();
    const BindMount bind;
    std::vector<std::pair<std::string, fs::path>> places;
    TempDir plain;
    places.emplace_back("a file system with unnamed files", plain.path());
    if (bind.why_not().empty()) {
        places.emplace_back("bindfs, without unnamed files", bind.path());
    } else {
        std::cout << "[ SKIPPED  ] bindfs: " << bind.why_not() << "\n";
    }
    write_file(plain / "song.xm", module);
    ASSERT_EQ(run_velmar({"song.xm", "cli.ntk"}, plain.path()).status, 0);
    const Bytes song = read_file(plain / "cli.ntk");

    const HostHandlers host;
    for (const auto& [what, dir] : places) {
        SCOPED_TRACE(what);
        host_usr1 = 0;
        std::atomic<bool> done{false};
        std::atomic<unsigned> faults{0};
        std::thread signaller([&] {
            while (!done) {
                ::kill(::getpid(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The threads begin once the signals come (the signaller's thread, on a loaded machine,
        // may otherwise first run after they are done).
        wait_until([] { return host_usr1.load() > 0; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            write_file(dir / ("in" + std::to_string(i) + ".xm"), module);
            threads.emplace_back([&, i] {
                sigset_t mask_before, mask_after;
                ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
                const std::string in = (dir / ("in" + std::to_string(i) + ".xm")).string();
                const std::string out = (dir / ("out" + std::to_string(i) + ".ntk")).string();
                for (int round = 0; round < 25; ++round) {
                    if (velmar_convert_file(in.c_str(), out.c_str(), nullptr, nullptr) != 0 ||
                        !HostHandlers::kept())
                        faults.fetch_add(1);
                }
                ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
                for (int sig = 1; sig < NSIG; ++sig)
                    if (sigismember(&mask_before, sig) != sigismember(&mask_after, sig))
                        faults.fetch_add(1);
            });
        }
        for (std::thread& t : threads) t.join();
        done = true;
        signaller.join();
        EXPECT_EQ(faults.load(), 0u) << "a call failed, or a handler or mask was changed";
        EXPECT_TRUE(HostHandlers::kept());
        EXPECT_GT(host_usr1.load(), 0u);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(read_file(dir / ("out" + std::to_string(i) + ".ntk")), song) << i;
        for (const std::string& name : entries(dir))
            EXPECT_EQ(name.find(".velmar-"), std::string::npos) << name;
    }
}

// The file form writes through the files of the command line: a FIFO named as the song,
// exchanged again and again with a hard link of the module (the tests' swap_names) while a
// reader reads both names, never lets the song reach the module. 200 calls, each with the swap
// going on; every file is kept.
TEST(File, AFifoSwappedWithTheModuleKeepsEveryFile) {
    TempDir dir;
    const Bytes xm = small_module();
    const fs::path module = dir / "song.xm", fifo = dir / "out.ntk", other = dir / "other";
    int lost = 0;
    for (int run = 0; run < 200; ++run) {
        for (const fs::path& p : {module, fifo, other}) fs::remove(p);
        write_file(module, xm);
        fs::create_hard_link(module, other);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        const pid_t reader = read_names_forever(fifo, other);
        const pid_t swapper = swap_names_forever(fifo, other);
        velmar_convert_file(module.c_str(), fifo.c_str(), nullptr, nullptr);
        end_process(swapper);
        end_process(reader);
        struct stat st[2]{};
        const bool kept = read_file(module) == xm && fs::hard_link_count(module) == 2 &&
                          ::lstat(fifo.c_str(), &st[0]) == 0 &&
                          ::lstat(other.c_str(), &st[1]) == 0 &&
                          (S_ISFIFO(st[0].st_mode) || S_ISFIFO(st[1].st_mode));
        if (!kept && ++lost == 1) ADD_FAILURE() << "a file was lost in call " << run;
    }
    EXPECT_EQ(lost, 0) << "of 200 calls";
}

TEST(Library, RefusesArgumentsItCannotUse) {
    unsigned calls = 0;
    const auto count = [](void* context, const velmar_event*) {
        ++*static_cast<unsigned*>(context);
    };
    EXPECT_EQ(velmar_convert_stream(nullptr, count, &calls), -1);
    velmar_stream stream{};
    stream.size = sizeof stream;
    stream.name = "song.xm";
    EXPECT_EQ(velmar_convert_stream(&stream, count, &calls), -1);  // no read, no write
    void* song = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(velmar_convert_memory(nullptr, 10, 0, &song, &size, count, &calls), -1);
    EXPECT_EQ(velmar_convert_memory("", 0, 0, nullptr, &size, count, &calls), -1);
    EXPECT_EQ(velmar_probe(nullptr, 10, nullptr), -1);
    EXPECT_EQ(calls, 0u);
    velmar_free(nullptr);
}

// The memory form's report is the stream form's JSON, byte for byte: after a song, after a
// refusal for tracks or patterns (its figures), and none after any other failure. The song and
// the events are those of velmar_convert_memory.
TEST(MemoryWith, ReportAsTheStreamGivesIt) {
    Bytes not_xm = stream_module();
    not_xm[0] = 'e';
    const struct {
        const char* what;
        Bytes module;
        velmar_fatal fatal;
    } cases[] = {
        {"module", stream_module(), VELMAR_FATAL_NONE},
        {"too wide", wide_module(), VELMAR_FATAL_TOO_MANY_TRACKS},
        {"200 patterns", with_channels(4, 200), VELMAR_FATAL_TOO_MANY_PATTERNS},
        {"not XM", not_xm, VELMAR_FATAL_NOT_XM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const stream_setup setup{
            VELMAR_UNROLL_PINGPONG, 0, 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, 0, 0};
        Recording streamed;
        record_stream(c.module.data(), c.module.size(), nullptr, &setup, &streamed);
        Recording plain;
        record_memory(c.module.data(), c.module.size(), VELMAR_UNROLL_PINGPONG, &plain);

        Recording r;
        velmar_options options{};
        options.size = sizeof options;
        options.flags = VELMAR_UNROLL_PINGPONG;
        options.report_json = "never-written.json";  // the memory form hands the report over
        void* song = nullptr;
        std::size_t size = 0;
        char* json = nullptr;
        r.status = velmar_convert_memory_with(c.module.data(), c.module.size(), &options, &song,
                                              &size, &json, record_event, &r);
        expect_end(r, c.fatal);
        EXPECT_EQ(str(r.text), str(plain.text));
        EXPECT_EQ(song ? Bytes(static_cast<unsigned char*>(song),
                               static_cast<unsigned char*>(song) + size)
                       : Bytes(),
                  bytes(plain.song));
        ASSERT_EQ(json != nullptr, streamed.reports == 1);
        if (json != nullptr) {
            EXPECT_EQ(std::string(json), str(streamed.json));
        }
        EXPECT_EQ(json != nullptr, c.fatal == VELMAR_FATAL_NONE ||
                                       c.fatal == VELMAR_FATAL_TOO_MANY_TRACKS ||
                                       c.fatal == VELMAR_FATAL_TOO_MANY_PATTERNS);
        velmar_free(song);
        velmar_free(json);
    }
    EXPECT_FALSE(fs::exists("never-written.json"));
}

// ---- cancelling ----

// 100 MB: four instruments of 25 MB of 8-bit data each, behind two patterns.
const Bytes& large_module() {
    static const Bytes module = [] {
        XmBuilder xm;
        xm.title = "Large";
        xm.channels = 4;
        xm.add_pattern_cells(64, {{0, 0, 49, 1}});
        xm.add_pattern_cells(64, {{0, 1, 49, 2}});
        for (int i = 0; i < 4; ++i)
            xm.add_instrument("part " + std::to_string(i),
                              {XmSample::raw(Bytes(25'000'000, static_cast<std::uint8_t>(i)))});
        return xm.bytes();
    }();
    return module;
}

void expect_cancelled(const Recording& r) {
    expect_end(r, VELMAR_FATAL_CANCELLED);
    EXPECT_EQ(str(r.end_text), "\n\ncancelled\n\n");
    EXPECT_STREQ(r.message, "cancelled");
    EXPECT_EQ(r.commits, 0u);
    EXPECT_EQ(r.system_error, 0);
}

// From C (library_recorder.c): the host's flag is set once the stream has delivered half of the
// module; the run asks should_stop before the next buffer and reads nothing more.
TEST(Cancel, StreamStopsBeforeTheNextBufferFromC) {
    const Bytes& module = large_module();
    stream_setup setup{0, 0, 1, 1, -1, -1, 0, 0, 0, nullptr, 0, 0, module.size() / 2, 0};
    Recording r;
    record_stream(module.data(), module.size(), "large.xm", &setup, &r);
    expect_cancelled(r);
    EXPECT_EQ(r.reads_after_stop, 0u);
    EXPECT_GT(r.stops_asked, 2u + 4u);  // the patterns, the instruments, the buffers
    EXPECT_LT(r.song.length, module.size());
    EXPECT_EQ(r.reports, 0u);
    EXPECT_EQ(r.progress[VELMAR_STAGE_PATTERNS], 2u);
    EXPECT_EQ(r.progress[VELMAR_STAGE_INSTRUMENTS], 2u);  // half-way through the second
}

// From C++, with the flag set from another thread while the read waits at half of the module.
TEST(Cancel, FlagSetFromAnotherThread) {
    struct Host {
        const Bytes& module = large_module();
        std::size_t at = 0;
        std::atomic<bool> halfway{false}, stop{false};
        unsigned reads_after = 0, commits = 0;
    } host;
    velmar_stream s{};
    s.size = sizeof s;
    s.context = &host;
    s.source_size = host.module.size();
    s.read = [](void* c, unsigned char* buf, size_t n) -> ptrdiff_t {
        auto& h = *static_cast<Host*>(c);
        if (h.stop) ++h.reads_after;
        n = std::min(n, h.module.size() - h.at);
        std::memcpy(buf, h.module.data() + h.at, n);
        h.at += n;
        if (h.at >= h.module.size() / 2 && !h.halfway) {
            h.halfway = true;
            while (!h.stop) std::this_thread::yield();  // until the other thread has set it
        }
        return static_cast<ptrdiff_t>(n);
    };
    s.write = [](void*, const unsigned char*, size_t n) { return static_cast<int>(n); };
    s.commit = [](void* c) {
        ++static_cast<Host*>(c)->commits;
        return 0;
    };
    s.should_stop = [](void* c) { return static_cast<Host*>(c)->stop ? 1 : 0; };
    std::thread canceller([&] {
        while (!host.halfway) std::this_thread::yield();
        host.stop = true;
    });
    Recording r;
    r.status = velmar_convert_stream(&s, record_event, &r);
    canceller.join();
    expect_end(r, VELMAR_FATAL_CANCELLED);
    EXPECT_EQ(host.reads_after, 0u);
    EXPECT_EQ(host.commits, 0u);
}

// Each pattern and each instrument is asked for: a flag set at one progress step ends the run
// before the next, in the file form (an existing song untouched, no temporary file left) and in
// the memory form (no song, no report).
TEST(Cancel, FileAndMemoryFormsStopAtTheNextItem) {
    TempDir dir;
    write_file(dir / "large.xm", large_module());
    write_file(dir / "large.ntk", Bytes{'o', 'l', 'd'});
    struct Host {
        velmar_stage stage = VELMAR_STAGE_PATTERNS;
        unsigned index = 0;
        bool stop = false;
        unsigned progress_after = 0, asked_after = 0;
        Recording r;
    };
    const auto on_event = [](void* c, const velmar_event* e) {
        auto& h = *static_cast<Host*>(c);
        if (e->kind == VELMAR_EVENT_PROGRESS && h.stop) ++h.progress_after;
        if (e->kind == VELMAR_EVENT_PROGRESS && e->stage == h.stage && e->index == h.index)
            h.stop = true;
        record_event(&h.r, e);
    };
    const auto should_stop = [](void* c) {
        auto& h = *static_cast<Host*>(c);
        if (h.stop) ++h.asked_after;
        return h.stop ? 1 : 0;
    };
    const struct {
        velmar_stage stage;
        unsigned index;
    } cases[] = {{VELMAR_STAGE_PATTERNS, 0}, {VELMAR_STAGE_INSTRUMENTS, 1}};
    for (const auto& c : cases) {
        for (const bool memory : {false, true}) {
            SCOPED_TRACE(std::to_string(c.stage) + "/" + std::to_string(c.index) +
                         (memory ? " memory" : " file"));
            Host h;
            h.stage = c.stage;
            h.index = c.index;
            velmar_options options{};
            options.size = sizeof options;
            options.should_stop = should_stop;
            if (memory) {
                void* song = &h;
                std::size_t size = 1;
                char* json = reinterpret_cast<char*>(&h);
                const Bytes& module = large_module();
                h.r.status = velmar_convert_memory_with(module.data(), module.size(), &options,
                                                        &song, &size, &json, on_event, &h);
                EXPECT_EQ(song, nullptr);
                EXPECT_EQ(size, 0u);
                EXPECT_EQ(json, nullptr);
            } else {
                const std::string json = (dir / "large.json").string();
                options.report_json = json.c_str();
                const fs::path xm = dir / "large.xm";
                h.r.status = velmar_convert_file_with(xm.c_str(), nullptr, &options, on_event, &h);
                EXPECT_EQ(read_file(dir / "large.ntk"), (Bytes{'o', 'l', 'd'}));
                EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"large.ntk", "large.xm"}));
            }
            expect_cancelled(h.r);
            EXPECT_EQ(h.progress_after, 0u);
            EXPECT_EQ(h.asked_after, 1u);  // asked once more, and the run ended
        }
    }
}

// A song, a report or a kept module named as a FIFO without a reader (the other two as files):
// the open waits, asking the host meanwhile, and a stop ends the run there as cancelled, with
// the FIFO left as it was and nothing else made. A reader that comes after 10 s lets a run that
// never asks complete, so that the test fails instead of hanging.
TEST(Cancel, FileFormWaitingForAFifosReader) {
    struct Host {
        std::atomic<unsigned> asked{0};
        Recording r;
    };
    for (const char* fifo_is : {"song", "report", "kept"}) {
        SCOPED_TRACE(fifo_is);
        TempDir dir;
        write_file(dir / "song.xm", small_module());
        const fs::path fifo = dir / (fifo_is == std::string("song") ? "out.ntk" : "out.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // The other two are files, those made before the FIFO's open dropped again.
        const auto named = [&](const char* what, const char* file) {
            return (fifo_is == std::string(what) ? fifo : dir / file).string();
        };
        const std::string song = named("song", "out.ntk"), report = named("report", "out.json"),
                          kept = named("kept", "out-kept.xm");
        velmar_options options{};
        options.size = sizeof options;
        options.report_json = report.c_str();
        options.kept_xm = kept.c_str();
        // Stopped once asked 30 times: far more than the run asks before its files are opened,
        // so that the stop comes while the open waits (10 ms a question).
        options.should_stop = [](void* c) { return ++static_cast<Host*>(c)->asked >= 30 ? 1 : 0; };
        Host h;
        std::atomic<bool> done{false};
        std::thread late_reader([&] {
            for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fd >= 0) ::close(fd);
        });
        const fs::path xm = dir / "song.xm";
        const auto on_event = [](void* c, const velmar_event* e) {
            record_event(&static_cast<Host*>(c)->r, e);
        };
        h.r.status = velmar_convert_file_with(xm.c_str(), song.c_str(), &options, on_event, &h);
        done = true;
        late_reader.join();
        expect_cancelled(h.r);
        EXPECT_EQ(h.asked.load(), 30u);
        struct stat st {};
        EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        const std::string fifo_name = fifo.filename().string();
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{fifo_name, "song.xm"}));
    }
}

// ---- the probe ----

// The probe answers from the header as the run does, never reads past what it is given, and
// fills the caller's struct only as far as its size goes.
TEST(Probe, AnswersFromTheHeader) {
    XmBuilder titled;
    titled.title = "Caf\x82 \x01";  // code page 437: é, and a control byte shown as a space
    titled.channels = 4;
    titled.add_pattern_cells(4, {});
    const struct {
        const char* what;
        Bytes head;
        int kind;
        const char* title;
        unsigned channels;
        const char* tracker = "FastTracker v2.00";
        unsigned patterns = 0;  // checked where given
    } cases[] = {
        {"module", titled.bytes(), 0, "Caf\xC3\xA9", 4},
        {"header only", cut(titled.bytes(), 336), 0, "Caf\xC3\xA9", 4},
        {"17 channels", with_channels(17, 1), VELMAR_FATAL_TOO_MANY_TRACKS, "Too wide", 17,
         "FastTracker v2.00", 1},
        {"200 patterns", with_channels(2, 200), VELMAR_FATAL_TOO_MANY_PATTERNS, "Too wide", 2,
         "FastTracker v2.00", 200},
        // Past both limits: the conversion's refusal, and both counts to tell the two limits.
        {"22 channels, 145 patterns", with_channels(22, 145), VELMAR_FATAL_TOO_MANY_TRACKS,
         "Too wide", 22, "FastTracker v2.00", 145},
        {"no magic", Bytes(336, 'x'), VELMAR_FATAL_NOT_XM, "", 0, ""},
        {"empty", Bytes(), VELMAR_FATAL_NOT_XM, "", 0, ""},
        // Heads cut short that pass as far as they go ask for more, with what they hold.
        {"cut in the counts", cut(titled.bytes(), 70), VELMAR_FATAL_PROBE_NEEDS_MORE, "Caf\xC3\xA9",
         4},
        {"cut in the orders", cut(titled.bytes(), VELMAR_PROBE_BYTES - 1),
         VELMAR_FATAL_PROBE_NEEDS_MORE, "Caf\xC3\xA9", 4},
        {"60 bytes", cut(titled.bytes(), 60), VELMAR_FATAL_PROBE_NEEDS_MORE, "Caf\xC3\xA9", 0},
        {"cut in the title", cut(titled.bytes(), 30), VELMAR_FATAL_PROBE_NEEDS_MORE, "", 0, ""},
        {"cut in the magic", cut(titled.bytes(), 10), VELMAR_FATAL_PROBE_NEEDS_MORE, "", 0, ""},
        {"short, no magic", Bytes(10, 'x'), VELMAR_FATAL_NOT_XM, "", 0, ""},
        {"cut, no magic", cut(Bytes(336, 'x'), 60), VELMAR_FATAL_NOT_XM, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int kind = -1;
        const velmar_module_info info = probe(c.head, c.head.size(), kind);
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(info.title, c.title);
        EXPECT_EQ(info.channel_count, c.channels);
        if (c.patterns != 0) {
            EXPECT_EQ(info.pattern_count, c.patterns);
        }
        EXPECT_EQ(info.size, sizeof info);
        EXPECT_STREQ(info.tracker, c.tracker);
    }

    // A caller that knows a shorter struct gets nothing written past it.
    struct {
        velmar_module_info info;
        unsigned char guard[8];
    } shorter;
    std::memset(&shorter, 0xAB, sizeof shorter);
    shorter.info.size = offsetof(velmar_module_info, tracker);
    EXPECT_EQ(velmar_probe(titled.bytes().data(), titled.bytes().size(), &shorter.info), 0);
    EXPECT_STREQ(shorter.info.title, "Caf\xC3\xA9");
    const auto* past = reinterpret_cast<const unsigned char*>(&shorter.info) + shorter.info.size;
    EXPECT_EQ(*past, 0xAB);
    EXPECT_EQ(shorter.guard[0], 0xAB);
}

// ---- versions and older callers ----

TEST(Library, VersionsAgree) {
    EXPECT_STREQ(velmar_version(), VELMAR_VERSION_STRING);
    EXPECT_EQ(velmar_version_number(), static_cast<unsigned>(VELMAR_VERSION_NUMBER));
    EXPECT_EQ(std::to_string(VELMAR_VERSION_MAJOR) + "." + std::to_string(VELMAR_VERSION_MINOR) +
                  "." + std::to_string(VELMAR_VERSION_PATCH),
              velmar_version());
    EXPECT_EQ(VELMAR_VERSION_MAJOR, 1);  // the ABI that this header keeps
}

// The structs as the 0.08 header declared them: a caller built against it, with these sizes.
namespace v008 {
struct finding_v {
    size_t size;
    velmar_finding_kind kind;
    const char* kind_name;
    unsigned instrument;
    const char* instrument_name;
    uint32_t figures[2];
    const char* label;
    const char* description;
};
struct module_v {
    size_t size;
    unsigned char song_title[20];
    unsigned char tracker_name[20];
    uint16_t version;
    uint32_t header_size;
    uint16_t song_length, restart_position, channel_count, pattern_count, instrument_count, flags,
        default_speed, default_bpm;
    unsigned char order_table[256];
};
struct event {
    size_t size;
    velmar_event_kind kind;
    const char* text;
    size_t text_length;
    const char* source_name;
    const char* destination_name;
    const module_v* module;
    velmar_stage stage;
    unsigned index;
    unsigned count;
    velmar_warning warning;
    const finding_v* finding;
    int status;
    velmar_fatal fatal;
};
struct stream {
    size_t size;
    void* context;
    const char* name;
    const char* song_name;
    uint64_t source_size;
    ptrdiff_t (*read)(void*, unsigned char*, size_t);
    int64_t (*skip)(void*, uint64_t);
    int (*create)(void*, const char*, size_t);
    int (*write)(void*, const unsigned char*, size_t);
    int (*commit)(void*);
    int (*report_json)(void*, const char*, size_t);
    unsigned flags;
};
}  // namespace v008

static_assert(offsetof(v008::event, fatal) == offsetof(velmar_event, fatal));
static_assert(offsetof(v008::event, finding) == offsetof(velmar_event, finding));
static_assert(offsetof(v008::module_v, order_table) == offsetof(velmar_module, order_table));
static_assert(offsetof(v008::finding_v, description) == offsetof(velmar_finding, description));
static_assert(offsetof(v008::stream, flags) == offsetof(velmar_stream, flags));

// What a 0.08 caller saw of a run, through its own structs.
struct OldCaller {
    std::string text, names, title;
    unsigned patterns = 0, instruments = 0, findings = 0, ends = 0;
    int status = -1;
    velmar_fatal fatal = VELMAR_FATAL_OTHER;
    bool too_small = false;

    static void on_event(void* c, const velmar_event* given) {
        auto& o = *static_cast<OldCaller*>(c);
        const auto* e = reinterpret_cast<const v008::event*>(given);
        if (e->size < sizeof(v008::event)) o.too_small = true;
        o.text.append(e->text, e->text_length);
        if (e->kind == VELMAR_EVENT_NAMES)
            o.names = std::string(e->source_name) + "|" + e->destination_name;
        if (e->kind == VELMAR_EVENT_MODULE) {
            o.title.assign(reinterpret_cast<const char*>(e->module->song_title), 20);
            o.patterns = e->module->pattern_count;
            o.instruments = e->module->instrument_count;
        }
        if (e->kind == VELMAR_EVENT_FINDING && e->finding->size >= sizeof(v008::finding_v) &&
            e->finding->description[0] != '\0')
            ++o.findings;
        if (e->kind == VELMAR_EVENT_END) {
            ++o.ends;
            o.status = e->status;
            o.fatal = e->fatal;
        }
    }
};

TEST(Library, CallerOfThe008StructsStillWorks) {
    TempDir dir;
    write_file(dir / "song.xm", stream_module());
    const CliOutcome cli = run_cli(dir / "song.xm", {}, dir / "song.ntk");
    ASSERT_TRUE(cli.song);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "not XM" : "module");
        Bytes module = stream_module();
        if (damaged) module[0] = 'e';
        struct Source {
            Bytes bytes, song;
            std::size_t at = 0;
        } source{module, {}};
        v008::stream s{};
        s.size = sizeof s;
        s.context = &source;
        const fs::path name = dir / "song.xm";
        s.name = name.c_str();
        s.source_size = module.size();
        s.read = [](void* c, unsigned char* buf, size_t n) -> ptrdiff_t {
            auto& src = *static_cast<Source*>(c);
            n = std::min(n, src.bytes.size() - src.at);
            std::memcpy(buf, src.bytes.data() + src.at, n);
            src.at += n;
            return static_cast<ptrdiff_t>(n);
        };
        s.write = [](void* c, const unsigned char* data, size_t n) {
            auto& song = static_cast<Source*>(c)->song;
            song.insert(song.end(), data, data + n);
            return static_cast<int>(n);
        };
        OldCaller old;
        const int kind = velmar_convert_stream(reinterpret_cast<const velmar_stream*>(&s),
                                               OldCaller::on_event, &old);
        EXPECT_FALSE(old.too_small);
        EXPECT_EQ(old.ends, 1u);
        EXPECT_EQ(old.names, name.string() + "|" + (dir / "song.ntk").string());
        if (damaged) {
            EXPECT_EQ(kind, VELMAR_FATAL_NOT_XM);
            EXPECT_EQ(old.status, 1);
            EXPECT_EQ(old.fatal, VELMAR_FATAL_NOT_XM);
            EXPECT_TRUE(old.text.ends_with("\n\nSourcefile is not an XM-file!\n\n"));
            continue;
        }
        EXPECT_EQ(kind, 0);
        EXPECT_EQ(old.status, 0);
        EXPECT_EQ(old.fatal, VELMAR_FATAL_NONE);
        EXPECT_EQ(old.text, cli.run.out);
        EXPECT_EQ(source.song, *cli.song);
        EXPECT_EQ(old.title.substr(0, 6), "Stream");
        EXPECT_EQ(old.patterns, 2u);
        EXPECT_EQ(old.instruments, 2u);
        EXPECT_GT(old.findings, 0u);
    }
}

// The structs of 1.0 that 1.1 appends to: a caller built against 1.0 has these sizes.
namespace v10 {
struct options {
    size_t size;
    unsigned flags;
    const char* report_json;
};
using stream = v008::stream;  // unchanged from 0.08 to 1.0
struct event {
    v008::event of_008;
    const char* message;
    int system_error;
    uint32_t refused_count, refused_used, refused_limit;
};
}  // namespace v10
static_assert(offsetof(v10::options, report_json) == offsetof(velmar_options, report_json));
static_assert(offsetof(v10::event, refused_limit) == offsetof(velmar_event, refused_limit));
static_assert(sizeof(v10::event) <= offsetof(velmar_event, refused_limit_count));
static_assert(sizeof(v10::options) == offsetof(velmar_options, should_stop));
static_assert(sizeof(v10::stream) == offsetof(velmar_stream, should_stop));

// A caller built against 1.0 has no should_stop: whatever lies past its structs is not read.
TEST(Cancel, CallerOfThe10StructsIsNeverStopped) {
    const Bytes module = stream_module();
    const auto stop = [](void*) { return 1; };
    velmar_options options{};
    options.size = sizeof(v10::options);  // the 1.0 struct
    options.should_stop = stop;
    void* song = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(velmar_convert_memory_with(module.data(), module.size(), &options, &song, &size,
                                         nullptr, nullptr, nullptr),
              0);
    velmar_free(song);

    struct Source {
        const Bytes& module;
        std::size_t at = 0;
    } source{module};
    velmar_stream s{};
    s.size = sizeof(v10::stream);  // the 1.0 struct
    s.context = &source;
    s.source_size = module.size();
    s.read = [](void* c, unsigned char* buf, size_t n) -> ptrdiff_t {
        auto& src = *static_cast<Source*>(c);
        n = std::min(n, src.module.size() - src.at);
        std::memcpy(buf, src.module.data() + src.at, n);
        src.at += n;
        return static_cast<ptrdiff_t>(n);
    };
    s.write = [](void*, const unsigned char*, size_t n) { return static_cast<int>(n); };
    s.should_stop = stop;
    EXPECT_EQ(velmar_convert_stream(&s, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace velmar::test
