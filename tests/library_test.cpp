// libvelmar through its C interface, driven from C (library_recorder.c), against the command
// line: every corpus module gives the program's transcript, song and exit status, file and
// stream alike; the events number the patterns and instruments; the refused and damaged
// fixtures end with the program's status, kind and message; the stream's callbacks may fail at
// every step and the run ends as the program's would.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "helpers.hpp"
#include "library_recorder.h"
#include "process.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

// What the END event of a successful run must hold, byte for byte.
const std::string closing_lines =
    "\n" + std::string(79, '-') + "\n\nXM successfully converted to NTK\n\n";

// A recording that never appended has NULL data, which becomes an empty string. The length is
// passed on, so zero bytes inside the text survive.
std::string str(const recorder_bytes& b) { return b.data ? std::string(b.data, b.length) : ""; }
Bytes bytes(const recorder_bytes& b) {
    return b.data ? Bytes(b.data, b.data + b.length) : Bytes();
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

// The events of one run agree with each other and with the command line's outcome.
void expect_as_cli(const Recording& r, const CliOutcome& cli) {
    ASSERT_TRUE(cli.run.exited);
    EXPECT_EQ(r.status, cli.run.status);
    EXPECT_EQ(r.ends, 1u);
    EXPECT_EQ(r.events_after_end, 0u);
    EXPECT_EQ(r.end_status, cli.run.status);
    EXPECT_STREQ(r.numbering_fault, "");
    EXPECT_EQ(str(r.text), cli.run.out);  // every byte of the transcript, from the events
    const std::string end = str(r.end_text);
    if (cli.run.status == 0) {
        EXPECT_EQ(r.fatal, VELMAR_FATAL_NONE);
        EXPECT_EQ(end, closing_lines);
        // One progress step per pattern, and one per instrument the program marked.
        EXPECT_EQ(r.stage_count[VELMAR_STAGE_PATTERNS], r.module.pattern_count);
        EXPECT_EQ(r.progress[VELMAR_STAGE_PATTERNS], r.module.pattern_count);
        // An instrument count of 200 announces 128 steps, and one of 5 announces 5.
        EXPECT_EQ(r.stage_count[VELMAR_STAGE_INSTRUMENTS],
                  std::min<unsigned>(r.module.instrument_count, 128));
        const std::string label = "\nConvert instruments: ";
        const auto line = cli.run.out.find(label);
        ASSERT_NE(line, std::string::npos);
        const std::string marked = cli.run.out.substr(line + label.size());
        // The program prints one 0xFE byte per instrument it marks, directly after the label. The
        // position of the first other byte is therefore their number: three marks and a newline
        // give 3. This may be below the announced count, so the two are checked apart.
        EXPECT_EQ(r.progress[VELMAR_STAGE_INSTRUMENTS], marked.find_first_not_of('\xFE'));
    } else {
        EXPECT_NE(r.fatal, VELMAR_FATAL_NONE);
        // The message closes the transcript.
        ASSERT_LE(end.size(), cli.run.out.size());
        // The size check above keeps this subtraction from wrapping when the END text is longer
        // than the transcript.
        EXPECT_EQ(cli.run.out.substr(cli.run.out.size() - end.size()), end);
    }
}

// Swaps the extension on a copy: `dir/song.xm` gives `dir/song.ntk`, beside the module.
fs::path derived_song(const fs::path& source) {
    fs::path song = source;
    return song.replace_extension(".ntk");
}

// ---- the corpus ----

class CorpusModule : public ::testing::TestWithParam<std::string> {};

// The module is copied into a temporary directory because both the program and the library's file
// form write the song next to it. The program runs first, and its outcome is the yardstick for
// both forms.
TEST_P(CorpusModule, FileAndStreamAsTheCommandLine) {
    VELMAR_REQUIRE_CORPUS();
    TempDir dir;
    const fs::path source = dir / GetParam();
    fs::copy_file(corpus_dir() / GetParam(), source);
    const fs::path song = derived_song(source);
    const CliOutcome cli = run_cli(source, {}, song);

    Recording file;
    record_file(source.c_str(), nullptr, &file);
    expect_as_cli(file, cli);
    // When the program failed, `cli.song` is empty and this demands that the library left no song
    // either.
    EXPECT_EQ(file_state(song), cli.song);

    const Bytes module = read_file(source);
    // A plain stream: full struct size, with the skip callback, no JSON, no failing step and the
    // song's name derived.
    const stream_setup setup{0, 0, 1, 0, -1, -1, 0, 0, 0, nullptr};
    Recording stream;
    record_stream(module.data(), module.size(), source.c_str(), &setup, &stream);
    expect_as_cli(stream, cli);
    EXPECT_EQ(stream.commits, cli.song ? 1u : 0u);
    if (cli.song) {
        EXPECT_EQ(bytes(stream.song), *cli.song);
        // The stream form writes no file, but must hand `create` the same path that the file form
        // would derive from `name`.
        EXPECT_STREQ(stream.song_name, song.c_str());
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
    xm.channels = channels;
    xm.pattern_count = patterns;
    return xm.bytes();
}

// One module with the way its conversion must end. A case whose `fatal` is NONE must succeed,
// whether or not it warns; any other must exit with status 1.
struct FixtureCase {
    const char* what;
    Bytes (*module)();  // null: there is no file
    const char* name;
    const char* song;  // null: derived
    velmar_fatal fatal;
    velmar_warning warning;
    bool song_is_module = false;  // the song's name a hard link to the module (files only)
};

const FixtureCase fixture_cases[] = {
    {"clean", small_module, "song.xm", nullptr, VELMAR_FATAL_NONE, VELMAR_WARNING_NONE},
    {"named song", small_module, "song.Xm", "out.NtK", VELMAR_FATAL_NONE, VELMAR_WARNING_NONE},
    {"no module", nullptr, "song.xm", nullptr, VELMAR_FATAL_OPEN_SOURCE, VELMAR_WARNING_NONE},
    {"song is the module", small_module, "song.xm", "same.ntk", VELMAR_FATAL_SAME_FILE,
     VELMAR_WARNING_NONE, true},
    {"source extension", small_module, "song.mod", nullptr, VELMAR_FATAL_SOURCE_EXTENSION,
     VELMAR_WARNING_NONE},
    {"destination extension", small_module, "song.xm", "song.wav",
     VELMAR_FATAL_DESTINATION_EXTENSION, VELMAR_WARNING_NONE},
    {"not XM", [] { auto b = small_module(); b[0] = 'e'; return b; }, "song.xm", nullptr,
     VELMAR_FATAL_NOT_XM, VELMAR_WARNING_NONE},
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
         // The data opens with four bytes that read as 10000 in little-endian order, then `OggS`,
         // the signature of an Ogg page. The sample has to be recognised by its content.
         xm.add_instrument("vorbis", {XmSample::raw({0x10, 0x27, 0, 0, 'O', 'g', 'g', 'S', 0, 2})});
         return xm.bytes();
     },
     "song.xm", nullptr, VELMAR_FATAL_OGG_SAMPLE, VELMAR_WARNING_NONE},
    {"sample cut short", [] { auto b = small_module(); return cut(b, b.size() - 1); }, "song.xm",
     nullptr, VELMAR_FATAL_NONE, VELMAR_WARNING_SOURCE_TRUNCATED},
    {"rows beyond 128",
     [] {
         XmBuilder xm;
         xm.channels = 2;
         // 200 rows are 72 more than the 128 in the case's name. The conversion still succeeds,
         // with exactly one warning.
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

TEST_P(Fixture, FileAndStreamEndAsTheCommandLine) {
    const FixtureCase& c = GetParam();
    TempDir dir;
    const fs::path source = dir / c.name;
    // An empty path tells `run_cli` to leave the song argument out.
    const fs::path song = c.song ? dir / c.song : fs::path();
    const fs::path derived = derived_song(source);
    if (c.module) write_file(source, c.module());
    // The link needs the module on disk, so it comes after the write. Both names then lead to the
    // same file, which a comparison of paths alone would not show.
    if (c.song_is_module) fs::create_hard_link(source, song);
    const fs::path written = c.song ? song : derived;
    // Taken after the link is made and before any conversion. In the linked case it holds the
    // module's bytes, so the later comparison also proves that the refused run didn't overwrite
    // its source.
    const std::optional<Bytes> before = file_state(written);
    const CliOutcome cli = run_cli(source, song, derived);
    // Checks the table against the program first: a wrong entry stops here, before the library is
    // compared with anything.
    ASSERT_EQ(cli.run.status, c.fatal == VELMAR_FATAL_NONE ? 0 : 1) << cli.run.out;

    Recording file;
    record_file(source.c_str(), c.song ? song.c_str() : nullptr, &file);
    expect_as_cli(file, cli);
    EXPECT_EQ(file.fatal, c.fatal);
    EXPECT_EQ(file_state(written), cli.song ? cli.song : before);  // a failure leaves it be
    // The expected kind must come exactly once and the others not at all; a case without a warning
    // expects zeros throughout.
    for (unsigned kind = 1; kind < 8; ++kind)
        EXPECT_EQ(file.warnings[kind], kind == unsigned(c.warning) ? 1u : 0u) << "warning " << kind;
    if (!c.module || c.song_is_module) return;  // a stream has its module, and no files

    const Bytes module = c.module();
    // No skip callback here, so the library has to read what it passes over, where the corpus test
    // gives it one.
    const stream_setup setup{0, 0, 0, 0, -1, -1, 0, 0, 0, c.song ? song.c_str() : nullptr};
    Recording stream;
    record_stream(module.data(), module.size(), source.c_str(), &setup, &stream);
    expect_as_cli(stream, cli);
    EXPECT_EQ(stream.fatal, c.fatal);
    EXPECT_EQ(stream.commits, cli.song ? 1u : 0u);
    if (cli.song) {
        EXPECT_EQ(bytes(stream.song), *cli.song);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, Fixture, ::testing::ValuesIn(fixture_cases),
                         case_name);

// ---- the stream's callbacks ----

// Two samples in the one instrument: the second's data is passed over (skip).
Bytes stream_module() {
    XmBuilder xm;
    xm.title = "Stream";
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_pattern_cells(8, {{1, 1, 50, 2}});
    // The 5000 bytes of the second sample give the skip callback, or the reads that replace it, a
    // real stretch to pass over.
    xm.add_instrument("one", {XmSample::pcm8({1, 2, 3}), XmSample::pcm8(std::vector<std::int8_t>(5000, 7))});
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

// The cases follow the order of a run: the first read, create, a write, commit, report. Read
// offset 0 fails at once, while the write limit of 20000 lets the song begin and breaks it off
// midway. A refused report comes after the commit, so the song is already complete.
const StreamCase stream_cases[] = {
    {"read fails", {0, 0, 0, 0, 0, -1, 0, 0, 0, nullptr}, VELMAR_FATAL_READ_SOURCE,
     "\n\nCouldn't read the sourcefile.\n\n", 0},
    {"create refused", {0, 0, 0, 0, -1, -1, 1, 0, 0, nullptr}, VELMAR_FATAL_OPEN_DESTINATION,
     "\n\nCouldn't open the destinationfile.\n\n", 0},
    {"write fails", {0, 0, 0, 0, -1, 20000, 0, 0, 0, nullptr}, VELMAR_FATAL_WRITE_DESTINATION,
     "\n\nCouldn't write the destinationfile.\n\n", 0},
    {"commit refused", {0, 0, 0, 0, -1, -1, 0, 1, 0, nullptr}, VELMAR_FATAL_WRITE_DESTINATION,
     "\n\nCouldn't write the destinationfile.\n\n", 1},
    {"report refused", {0, 0, 0, 1, -1, -1, 0, 0, 1, nullptr}, VELMAR_FATAL_WRITE_REPORT,
     "\n\nCouldn't write the reportfile.\n\n", 1},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

class StreamFailure : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamFailure, EndsWithItsMessage) {
    const StreamCase& c = GetParam();
    const Bytes module = stream_module();
    Recording r;
    record_stream(module.data(), module.size(), "song.xm", &c.setup, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.end_status, 1);
    EXPECT_EQ(r.ends, 1u);
    EXPECT_EQ(r.events_after_end, 0u);
    EXPECT_EQ(r.fatal, c.fatal);
    // The closing lines are expected only once a commit was accepted. The refused report therefore
    // has them before its message, while the refused commit has its message alone, though both
    // count one commit.
    EXPECT_EQ(str(r.end_text), (c.commits && !c.setup.refuse_commit ? closing_lines : "") + c.message);
    const std::string text = str(r.text);
    // A transcript of 79 bytes or fewer gives an empty string here and fails the comparison. Even
    // the run whose first read fails must have printed the banner.
    EXPECT_EQ(text.substr(0, text.size() > 79 ? 79 : 0), std::string(79, '-'));  // the banner
    EXPECT_TRUE(text.ends_with(c.message)) << text;
    EXPECT_EQ(r.commits, c.commits);
    // After a refused create, no write may follow.
    if (c.setup.refuse_create) {
        EXPECT_EQ(r.song.length, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, StreamFailure, ::testing::ValuesIn(stream_cases),
                         case_name);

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
    // One run of the program gives the transcript, song and JSON report that every variant below
    // is held against.
    const CliOutcome cli =
        run_cli(source, {}, dir / "song.ntk", {"--report-json", (dir / "report.json").string()});
    ASSERT_EQ(cli.run.status, 0);
    ASSERT_TRUE(cli.song);
    const Bytes json = read_file(dir / "report.json");

    // A stream setup with the transcript it must give. The song and the JSON must be the same in
    // all variants, so only the transcript is stored per variant.
    struct Variant {
        const char* what;
        stream_setup setup;
        std::string transcript;
    };
    const Variant variants[] = {
        {"skipping", {0, 0, 1, 1, -1, -1, 0, 0, 0, nullptr}, cli.run.out},
        {"reading what it passes over", {0, 0, 0, 1, -1, -1, 0, 0, 0, nullptr}, cli.run.out},
        {"UTF-8 marks", {VELMAR_MARK_UTF8, 0, 1, 1, -1, -1, 0, 0, 0, nullptr},
         utf8_marks(cli.run.out)},
        // A caller built against an older header, whose struct ends before `flags`: they count
        // as zero, whatever lies beyond the size it gives.
        {"older struct", {VELMAR_MARK_UTF8, offsetof(velmar_stream, flags), 1, 1, -1, -1, 0, 0, 0,
                          nullptr},
         cli.run.out},
    };
    // `expect_as_cli` would not do here, because it demands the program's own transcript and the
    // UTF-8 variant differs from it.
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
// command line's does.
TEST(Stream, UnrollsPingPongLoopsAsTheOption) {
    TempDir dir;
    const fs::path source = dir / "song.xm";
    const Bytes module = pingpong_module();
    write_file(source, module);

    // The plain round shows that without the flag the library matches the program run without the
    // option; the second sets both.
    for (const bool unroll : {false, true}) {
        SCOPED_TRACE(unroll ? "unrolled" : "plain");
        const CliOutcome cli = run_cli(source, {}, dir / "song.ntk",
                                       unroll ? std::vector<std::string>{"--unroll-pingpong"}
                                              : std::vector<std::string>{});
        ASSERT_TRUE(cli.song);
        const stream_setup setup{unroll ? unsigned(VELMAR_UNROLL_PINGPONG) : 0u, 0, 1, 0, -1, -1,
                                 0, 0, 0, nullptr};
        Recording r;
        record_stream(module.data(), module.size(), source.c_str(), &setup, &r);
        expect_as_cli(r, cli);
        EXPECT_EQ(bytes(r.song), *cli.song);
        if (unroll) {
            // The bound comes to 44422 bytes. It catches the case where program and library agree
            // only because neither unrolled the loop.
            EXPECT_GT(r.song.length, 12136u + 12288u + 127 * 154u + 434 + 6);  // grown by the loop
        }
    }
}

// Runs share nothing: conversions on several threads at once each give what one alone gives.
TEST(Stream, RunsOnSeveralThreadsAtOnce) {
    const Bytes module = stream_module();
    const stream_setup plain{0, 0, 1, 1, -1, -1, 0, 0, 0, nullptr};
    const stream_setup utf8{VELMAR_MARK_UTF8, 0, 0, 1, -1, -1, 0, 0, 0, nullptr};
    // The single-threaded results, one per setup, made before any thread starts. The two setups
    // differ in marks and in skipping, so threads on different paths overlap.
    Recording alone[2];
    record_stream(module.data(), module.size(), "song.xm", &plain, &alone[0]);
    record_stream(module.data(), module.size(), "song.xm", &utf8, &alone[1]);
    ASSERT_EQ(alone[0].status, 0);

    Recording together[8];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // 8 threads of 20 rounds make 160 conversions. Each thread writes its own slot only
            // and shares just the module and the setups, which nobody changes.
            for (int round = 0; round < 20; ++round) {
                // Without this reset, each round would append to the texts of the one before. The
                // last round's recording is left for the comparison.
                recording_free(&together[i]);
                record_stream(module.data(), module.size(), "song.xm", i % 2 ? &utf8 : &plain,
                              &together[i]);
            }
        });
    // All threads are joined before any slot is read. Odd slots used the UTF-8 setup, which
    // matches `alone[1]`.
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

TEST(Stream, RefusesAStreamItCannotUse) {
    unsigned calls = 0;
    // A lambda without captures converts to the plain function pointer the C interface takes, so
    // the counter travels through `context`.
    const auto count = [](void* context, const velmar_event*) { ++*static_cast<unsigned*>(context); };
    EXPECT_EQ(velmar_convert_stream(nullptr, count, &calls), -1);
    velmar_stream stream{};
    stream.size = sizeof stream;
    stream.name = "song.xm";
    EXPECT_EQ(velmar_convert_stream(&stream, count, &calls), -1);  // no read, no write
    // An unusable stream is told by the return value alone: no event comes, not even END.
    EXPECT_EQ(calls, 0u);
}

TEST(Library, VersionIsTheProgramsOne) {
    const RunResult r = run_velmar({"--version"}, fs::current_path());
    EXPECT_EQ(r.out, "Velmar v" + std::string(velmar_version()) + "\n");
}

}  // namespace
}  // namespace velmar::test
