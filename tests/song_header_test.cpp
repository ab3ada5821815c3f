// SPDX-License-Identifier: MIT
// The module header in and the song header out, in memory: the report, the 287 bytes, and where
// the first pattern is found for each kind of stored header size.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>

#include "convert.hpp"
#include "doubles.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

struct Converted {
    std::string console;
    Bytes ntk;
};

Converted convert(const Bytes& xm) {
    MemorySource src(xm);
    MemoryDestination dst;
    StringConsole console;
    convert_module(src, dst, console);
    return {console.out, dst.sink.bytes};
}

std::string report_of(const Bytes& xm) {
    MemorySource src(xm);
    Reader reader(src);
    MemoryDestination dst;
    StringConsole console;
    Transcript transcript(console);
    xm_module_header header;
    convert_song_header(header, reader, dst, transcript);
    return console.out;
}

const std::string dashes(79, '-');

TEST(ModuleReport, FieldsAsShown) {
    XmBuilder xm;
    xm.title = "ABCDEFGHIJKLMNOPQRST";    // 20 characters: the 20th is cut
    xm.tracker = "abcdefghijklmnopqrst";  // 20 characters: shown whole
    xm.version = 0x0102;
    xm.song_length = 256;
    xm.restart = 3;
    xm.channels = 16;
    xm.instrument_count = 300;
    xm.flags = 0;
    xm.speed = 0;
    xm.bpm = 1000;
    EXPECT_EQ(report_of(xm.bytes()), dashes +
                                         "\n"
                                         "Song title:       ABCDEFGHIJKLMNOPQRS \n"
                                         "Tracker:          abcdefghijklmnopqrst\n"
                                         "XM version:       102 hex\n"
                                         "Songlength:       256 pattern(s)\n"
                                         "Song restart:     pattern 3\n"
                                         "Tracks:           16\n"
                                         "Patterns:         0\n"
                                         "Instruments:      300\n"
                                         "freq. table:      Amiga\n"
                                         "Speed:            0\n"
                                         "BPM:              1000\n");
}

TEST(ModuleReport, FrequencyTableAndShortTexts) {
    struct Case {
        std::uint16_t flags;
        const char* line;
    } cases[] = {{0, "freq. table:      Amiga\n"},
                 {1, "freq. table:      Linear\n"},
                 {2, "freq. table:      Linear\n"},
                 {0x8000, "freq. table:      Linear\n"}};
    for (const Case& c : cases) {
        XmBuilder xm;
        xm.title = "Hello";
        xm.tracker = "";
        xm.flags = c.flags;
        const std::string r = report_of(xm.bytes());
        EXPECT_NE(r.find(c.line), std::string::npos) << c.flags;
        EXPECT_NE(r.find("Song title:       Hello \nTracker:          \n"), std::string::npos);
    }
}

TEST(SongHeader, Bytes) {
    XmBuilder xm;
    xm.title = "ABCDEFGHIJKLMNOPQRST";
    xm.song_length = 0x0103;  // low 8 bits written
    xm.orders.assign(256, 0);
    for (int i = 0; i < 256; ++i) xm.orders[i] = static_cast<std::uint8_t>(255 - i);
    for (int p = 0; p < 3; ++p) xm.add_pattern(64, {});
    const Bytes ntk = convert(xm.bytes()).ntk;

    ASSERT_GE(ntk.size(), 287u);
    const Bytes expected_start = {'T', 'W', 'N', 'N', 'S', 'N', 'G', '2', 0,   'A', 'B',
                                  'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                  'N', 'O', 'P', 'Q', 'R', 'S', 0,   3,   3};
    EXPECT_EQ(Bytes(ntk.begin(), ntk.begin() + 31), expected_start);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(ntk[31 + i], 255 - i) << i;
    // The song header is followed directly by the pattern-length table.
    EXPECT_EQ(ntk[287], 64);
    EXPECT_EQ(ntk[288], 0);
}

TEST(SongHeader, ShortTitleKeepsItsBytesAsRead) {
    XmBuilder xm;
    xm.title = std::string("Tune\0\x07\x08", 7);  // bytes after the zero are carried as read
    const Bytes ntk = convert(xm.bytes()).ntk;
    const Bytes expected = {'T', 'u', 'n', 'e', 0, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(ntk.begin() + 9, ntk.begin() + 29), expected);
    EXPECT_NE(convert(xm.bytes()).console.find("Song title:       Tune \n"), std::string::npos);
}

TEST(SongHeader, LimitsAccepted) {
    XmBuilder xm;
    xm.channels = 16;
    for (int p = 0; p < 128; ++p) xm.add_pattern(1, {});
    const Bytes ntk = convert(xm.bytes()).ntk;
    EXPECT_EQ(ntk[29], 128);
    EXPECT_EQ(ntk.size(), 12136u + 128 * 12288u + 128 * 154u);
}

// A module refused for more than a song holds carries its figures: how many channels (and how
// many of them hold a note on a row of some pattern) or patterns, and the limit. Nothing is
// created.
TEST(SongHeader, RefusalsCarryTheModulesFigures) {
    struct Case {
        const char* what;
        std::function<Bytes()> module;
        fatal_kind kind;
        refusal_figures figures;
    };
    // 18 channels: notes on channels 0 and 17 of the first pattern, 5 of the second; channel 3
    // has only a key-off, channel 4 only an effect, channel 6 a note past the pattern's rows.
    const auto eighteen = [](std::uint16_t version) {
        XmBuilder xm;
        xm.version = version;
        xm.channels = 18;
        xm.add_pattern_cells(2,
                             {{0, 0, 49, 1}, {1, 17, 96}, {0, 3, 97}, {1, 4, {}, {}, {}, 0x0F, 3}});
        xm.add_pattern(4, pack_cells(5, 18, {{3, 5, 1, 1}, {4, 6, 50, 1}}));
        xm.add_instrument("one", {XmSample::pcm8({1, 2})});
        return xm;
    };
    const Case cases[] = {
        {"notes on three of 18 channels",
         [&] { return eighteen(0x0104).bytes(); },
         fatal_kind::too_many_tracks,
         {18, 16, 3}},
        {"the 1.03 layout: instrument headers before the patterns",
         [&] { return eighteen(0x0103).bytes(); },
         fatal_kind::too_many_tracks,
         {18, 16, 3}},
        {"unpacked cells, and a pattern of 0 rows read as 64",
         [] {
             XmBuilder xm;
             xm.channels = 17;
             xm.add_pattern(
                 0, pack_cells(64, 17, {{63, 16, 12, 1}, {0, 2, 13}}, CellEncoding::unpacked));
             return xm.bytes();
         },
         fatal_kind::too_many_tracks,
         {17, 16, 2}},
        {"the file ends inside the second pattern: the first one counts",
         [&] {
             XmBuilder xm = eighteen(0x0104);
             const Bytes b = xm.bytes();
             const std::size_t first = 336 + 9 + xm.pattern(0).packed.size();
             return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(first + 9 + 3));
         },
         fatal_kind::too_many_tracks,
         {18, 16, 2}},
        {"the file ends inside the order table: no pattern to count",
         [&] {
             const Bytes b = eighteen(0x0104).bytes();
             return Bytes(b.begin(), b.begin() + 100);
         },
         fatal_kind::too_many_tracks,
         {18, 16, 0}},
        {"200 patterns",
         [] {
             XmBuilder xm;
             for (int p = 0; p < 200; ++p) xm.add_pattern(1, {});
             return xm.bytes();
         },
         fatal_kind::too_many_patterns,
         {200, 128, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = c.module();
        MemorySource src(file);
        MemoryDestination dst;
        StringConsole console;
        try {
            convert_module(src, dst, console);
            ADD_FAILURE() << "converted";
        } catch (const Fatal& f) {
            EXPECT_EQ(f.kind(), c.kind);
            EXPECT_EQ(f.what(), std::string(message_text(c.kind)));
            ASSERT_TRUE(f.refusal());
            EXPECT_EQ(*f.refusal(), c.figures) << f.refusal()->count << " " << f.refusal()->limit
                                               << " " << f.refusal()->with_notes;
        }
        EXPECT_FALSE(dst.created);
    }
}

// A source that fails (as a disk or a stream can) once its reads reach `fail_at`.
class FailingSource final : public ByteSource {
public:
    FailingSource(std::span<const std::uint8_t> data, std::size_t fail_at)
        : data_(data), fail_at_(fail_at) {}
    std::uint64_t size() const override { return data_.size(); }
    // Delivers the bytes before `fail_at`, then fails.
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        if (pos_ >= std::min(fail_at_, data_.size())) {
            if (pos_ < data_.size()) throw Fatal(fatal_kind::read_source);
            return 0;
        }
        const std::size_t got = std::min(n, std::min(fail_at_, data_.size()) - pos_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), got, buf);
        pos_ += got;
        return got;
    }
    std::uint64_t skip(std::uint64_t n) override {
        std::uint8_t scratch[256];
        std::uint64_t done = 0;
        while (done < n) {
            const std::size_t got = read(scratch, std::min<std::size_t>(n - done, sizeof scratch));
            if (got == 0) break;
            done += got;
        }
        return done;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t fail_at_;
    std::size_t pos_ = 0;
};

// The channels with notes are only the refusal's figure: a source that fails while they are
// counted still gives the refusal its header calls for (not a read error), with the channels
// counted before the failure. A failure before the refusal's fields is a read error as ever.
TEST(SongHeader, SourceFailingWhileChannelsAreCountedStillRefuses) {
    XmBuilder xm;
    xm.channels = 18;
    xm.add_pattern_cells(2, {{0, 0, 49, 1}, {1, 17, 50}});
    xm.add_pattern_cells(2, {{0, 5, 51, 1}});
    xm.add_instrument("one", {XmSample::pcm8({1, 2})});
    const Bytes file = xm.bytes();
    const std::size_t second_pattern = 336 + 9 + xm.pattern(0).packed.size();
    const struct {
        const char* what;
        std::size_t fail_at;
        fatal_kind kind;
        unsigned with_notes;
    } cases[] = {
        {"inside the fixed part", 40, fatal_kind::read_source, 0},
        {"inside the order table", 100, fatal_kind::too_many_tracks, 0},
        {"inside the second pattern", second_pattern + 9 + 1, fatal_kind::too_many_tracks, 2},
        {"never", file.size(), fatal_kind::too_many_tracks, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FailingSource src(file, c.fail_at);
        MemoryDestination dst;
        StringConsole console;
        try {
            convert_module(src, dst, console);
            ADD_FAILURE() << "converted";
        } catch (const Fatal& f) {
            EXPECT_EQ(f.kind(), c.kind);
            if (c.kind == fatal_kind::too_many_tracks) {
                ASSERT_TRUE(f.refusal());
                EXPECT_EQ(*f.refusal(), (refusal_figures{18, 16, c.with_notes}));
            }
        }
        EXPECT_FALSE(dst.created);
    }
}

// The header-size field tells where the first pattern header begins. Each case places one
// pattern with a known cell there and checks that it is found, and which order entries count.
TEST(ModuleHeaderSize, FirstPatternFoundWhereTheSizeSays) {
    struct Case {
        const char* what;
        std::uint32_t size_field;
        std::size_t header_bytes;  // bytes the file really holds before the first pattern
        std::size_t orders_kept;   // order entries taken from the file
    } cases[] = {
        {"standard", 276, 336, 256},
        {"longer header skipped", 300, 360, 256},
        {"short header: fewer order entries", 40, 100, 20},
        {"no order entries at all", 20, 80, 0},
        {"implausible size: fixed layout", 0, 336, 256},
        {"below the fields: fixed layout", 19, 336, 256},
        {"size past the end of the file: fixed layout", 0x7FFFFFFF, 336, 256},
    };
    for (const Case& c : cases) {
        XmBuilder xm;
        xm.channels = 1;
        xm.header_size = c.size_field;
        xm.orders.assign(256, 0);
        for (int i = 0; i < 256; ++i) xm.orders[i] = static_cast<std::uint8_t>(i % 200 + 1);
        xm.add_pattern_cells(2, {{1, 0, 13, 2}});
        Bytes file = xm.bytes();
        // The builder writes 336 header bytes; make the file hold what the case says.
        if (c.header_bytes < 336)
            file.erase(file.begin() + static_cast<std::ptrdiff_t>(c.header_bytes),
                       file.begin() + 336);
        else
            file.insert(file.begin() + 336, c.header_bytes - 336, 0xEE);

        const Bytes ntk = convert(file).ntk;
        ASSERT_EQ(ntk.size(), 12136u + 12288u + 128 * 154u) << c.what;
        for (std::size_t i = 0; i < 256; ++i)
            ASSERT_EQ(ntk[31 + i], i < c.orders_kept ? i % 200 + 1 : 0) << c.what << " order " << i;
        EXPECT_EQ(ntk[287], 2) << c.what;                       // the pattern's row count
        const std::size_t cell = 287 + 256 + (1 * 16 + 0) * 6;  // row 1, track 0
        EXPECT_EQ(Bytes(ntk.begin() + cell, ntk.begin() + cell + 6), (Bytes{12, 1, 255, 255, 0, 0}))
            << c.what;
    }
}

TEST(ModuleHeaderSize, TruncatedHeader) {
    struct Case {
        std::uint32_t size_field;
        std::size_t file_size;
        bool truncated;
    } cases[] = {
        {276, 335, true},  // the order table is cut
        {276, 80, true},   // only the fields
        {276, 20, true},   // the counts are missing (and read as 0, so the checks pass)
        {40, 100, false},  // a short header that the file holds whole
        {40, 99, true},    // the size points past the end: fixed layout, and that is cut
    };
    for (const Case& c : cases) {
        XmBuilder xm;
        xm.header_size = c.size_field;
        Bytes file = xm.bytes();
        file.resize(c.file_size);
        MemorySource src(file);
        MemoryDestination dst;
        StringConsole console;
        if (c.truncated) {
            try {
                convert_module(src, dst, console);
                ADD_FAILURE() << "accepted a file of " << c.file_size;
            } catch (const Fatal& f) {
                EXPECT_STREQ(f.what(), "\n\nSourcefile is truncated.\n\n");
            }
            EXPECT_FALSE(dst.created) << c.file_size;
            EXPECT_EQ(console.out, "") << c.file_size;
        } else {
            EXPECT_NO_THROW(convert_module(src, dst, console)) << c.file_size;
        }
    }
}

}  // namespace
}  // namespace velmar::test
