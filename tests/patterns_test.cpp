// SPDX-License-Identifier: MIT
// Pattern conversion: XM packed cells into NTK pattern blocks, and the pattern-length table.
//
// The expected cells are written out from the format's rules: the empty cell is 121 255 255 255
// 0 0; a note v becomes v - 1 (key-off 97 becomes 120), an instrument v becomes v - 1, the
// volume column, effect type and parameter pass unchanged, and cell byte 3 is never set. Cell
// (row, track) of a block begins at byte (row * 16 + track) * 6.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.hpp"
#include "corpus.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

using namespace velmar;
using namespace velmar::test;

namespace {

using Cell = std::array<std::uint8_t, 6>;
constexpr Cell empty = {121, 255, 255, 255, 0, 0};
constexpr std::size_t block_size = 128 * 16 * 6;
constexpr std::size_t table_size = 256;
const std::string rows_warning = "\nWarning: pattern rows beyond 128 dropped !";

Bytes empty_blocks(std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; i < n * 128 * 16; ++i) b.insert(b.end(), empty.begin(), empty.end());
    return b;
}

Cell cell_at(const std::uint8_t* block, unsigned row, unsigned track) {
    Cell c;
    std::copy_n(block + (row * 16 + track) * 6, 6, c.begin());
    return c;
}

std::string show(const Cell& c) {
    std::string s;
    for (auto b : c) s += std::to_string(b) + " ";
    return s;
}

using CellMap = std::map<std::pair<unsigned, unsigned>, Cell>;  // (row, track) -> cell

// Compares a whole block: the listed cells as given, every other cell empty. Returns a
// description of the first differences, or "" when the block is as expected.
std::string block_diff(const std::uint8_t* block, const CellMap& expected) {
    std::string diff;
    int shown = 0;
    for (unsigned row = 0; row < 128; ++row)
        for (unsigned track = 0; track < 16; ++track) {
            const auto it = expected.find({row, track});
            const Cell want = it == expected.end() ? empty : it->second;
            const Cell got = cell_at(block, row, track);
            if (got != want && shown++ < 4)
                diff += "row " + std::to_string(row) + " track " + std::to_string(track) +
                        ": got " + show(got) + "want " + show(want) + "\n";
        }
    return diff;
}

Bytes decode(const Bytes& packed, unsigned channels, bool* dropped = nullptr) {
    Bytes block = empty_blocks(1);
    const bool d = decode_pattern(packed, channels, block.data());
    if (dropped) *dropped = d;
    return block;
}

// Expected pattern-length table: the given entries, then 64 for every other pattern number.
Bytes table_of(const std::vector<std::uint16_t>& entries) {
    Bytes t;
    for (std::size_t p = 0; p < 128; ++p) {
        const std::uint16_t v = p < entries.size() ? entries[p] : 64;
        t.push_back(static_cast<std::uint8_t>(v));
        t.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return t;
}

struct PatternRun {
    Bytes out;              // sections 2 and 3
    std::string console;    // what the stage printed
    std::uint64_t read_to;  // source position on return
};

// Runs the pattern stage on the bytes after the 336-byte module header of `file`.
PatternRun run_patterns(const Bytes& file, std::uint16_t channels, std::uint16_t patterns,
                        std::size_t writer_buffer = PageBuffer::huge_page) {
    MemorySource source(file);
    Reader src(source);
    src.skip(336);
    xm_module_header header;
    header.version = u16_at(file, 58);  // 1.02 has shorter pattern headers
    header.channel_count = channels;
    header.pattern_count = patterns;
    MemorySink sink;
    Writer out(sink, writer_buffer);
    StringConsole console;
    Transcript transcript(console);
    convert_patterns(header, src, out, transcript);
    out.flush();
    return {sink.bytes, console.out, src.position()};
}

PatternRun run_patterns(const XmBuilder& xm) {
    const Bytes file = xm.bytes();
    return run_patterns(file, xm.channels, u16_at(file, 70));
}

const std::uint8_t* block_of(const PatternRun& r, std::size_t p) {
    return r.out.data() + table_size + p * block_size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoding one pattern
// ---------------------------------------------------------------------------------------------

TEST(DecodePattern, WorkedExampleWithTwoChannels) {
    const Bytes packed = {0x83, 0x31, 0x01, 0x80, 0x98, 0x0F, 0x06, 0x61, 0x00, 0x00, 0x00, 0x00};
    bool dropped = true;
    const Bytes block = decode(packed, 2, &dropped);
    EXPECT_FALSE(dropped);
    // Byte offsets of the example: 0, 6, 96, 102.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), (Bytes{48, 0, 255, 255, 0, 0}));
    EXPECT_EQ(Bytes(block.begin() + 96, block.begin() + 108),
              (Bytes{121, 255, 255, 255, 15, 6, 120, 255, 0, 255, 0, 0}));
    EXPECT_EQ(block_diff(block.data(), {{{0, 0}, {48, 0, 255, 255, 0, 0}},
                                        {{1, 0}, {121, 255, 255, 255, 15, 6}},
                                        {{1, 1}, {120, 255, 0, 255, 0, 0}}}),
              "");
}

TEST(DecodePattern, CellEncodingsAndFieldConversions) {
    struct Case {
        const char* what;
        unsigned channels;
        Bytes packed;
        CellMap expected;
    };
    const Case cases[] = {
        {"packed key-off", 1, {0x81, 97}, {{{0, 0}, {120, 255, 255, 255, 0, 0}}}},
        {"unpacked key-off", 1, {97, 0, 0, 0, 0}, {{{0, 0}, {120, 255, 0, 255, 0, 0}}}},
        {"packed present zero note and instrument",
         1,
         {0x83, 0, 0},
         {{{0, 0}, {255, 255, 255, 255, 0, 0}}}},
        {"unpacked all zero: volume 0 stays 0",
         1,
         {0, 0, 0, 0, 0},
         {{{0, 0}, {255, 255, 0, 255, 0, 0}}}},
        {"packed volume alone", 1, {0x84, 0x40}, {{{0, 0}, {121, 255, 0x40, 255, 0, 0}}}},
        {"packed all five fields",
         1,
         {0x9F, 49, 2, 0x10, 0x0C, 0x20},
         {{{0, 0}, {48, 1, 0x10, 255, 0x0C, 0x20}}}},
        {"unpacked all five fields",
         1,
         {96, 128, 0x50, 0x0E, 0xFF},
         {{{0, 0}, {95, 127, 0x50, 255, 0x0E, 0xFF}}}},
        {"packed fields out of XM range still give v - 1",
         1,
         {0x83, 200, 255},
         {{{0, 0}, {199, 254, 255, 255, 0, 0}}}},
        {"packed effect parameter alone",
         1,
         {0x90, 0x33},
         {{{0, 0}, {121, 255, 255, 255, 0, 0x33}}}},
        {"flag byte without field bits takes one byte and leaves the cell empty",
         2,
         {0xE0, 0x81, 49},
         {{{0, 1}, {48, 255, 255, 255, 0, 0}}}},
        {"bits 5 and 6 of a flag byte are ignored",
         1,
         {0xE1, 49},
         {{{0, 0}, {48, 255, 255, 255, 0, 0}}}},
        {"0x80 moves on by one track", 2, {0x80, 0x81, 49}, {{{0, 1}, {48, 255, 255, 255, 0, 0}}}},
        {"the track wraps at the channel count",
         1,
         {0x81, 49, 0x81, 50},
         {{{0, 0}, {48, 255, 255, 255, 0, 0}}, {{1, 0}, {49, 255, 255, 255, 0, 0}}}},
        {"encodings mixed in one row",
         3,
         {0x12, 3, 0, 0, 0, 0x80, 0x88, 0x0F},
         {{{0, 0}, {17, 2, 0, 255, 0, 0}}, {{0, 2}, {121, 255, 255, 255, 0x0F, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = decode(c.packed, c.channels);
        EXPECT_EQ(block_diff(block.data(), c.expected), "");
    }
}

TEST(DecodePattern, CellsLandOnTheTrackOfTheirChannel) {
    for (unsigned channels : {1u, 4u, 16u}) {
        SCOPED_TRACE(channels);
        // Three rows, every channel of every row a packed cell of its own note and effect.
        Bytes packed;
        CellMap expected;
        for (unsigned row = 0; row < 3; ++row)
            for (unsigned ch = 0; ch < channels; ++ch) {
                const auto note = static_cast<std::uint8_t>(1 + row * 16 + ch);
                packed.insert(packed.end(), {0x89, note, static_cast<std::uint8_t>(ch)});
                expected[{row, ch}] = {static_cast<std::uint8_t>(note - 1), 255, 255, 255,
                                       static_cast<std::uint8_t>(ch),       0};
            }
        EXPECT_EQ(block_diff(decode(packed, channels).data(), expected), "");
    }
}

TEST(DecodePattern, CellCutShortByTheEndOfThePackedData) {
    // The view ends before the cell does; the bytes after it, which would complete the cell,
    // must not be taken. Missing fields leave their cell bytes as they were.
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t view;
        Cell expected;
    };
    const Case cases[] = {
        {"flag byte announcing five fields, two present",
         {0x9F, 49, 2, 0x10, 0x0C, 0x20},
         3,
         {48, 1, 255, 255, 0, 0}},
        {"flag byte as the last byte", {0x81, 49}, 1, empty},
        {"unpacked cell within the last four bytes",
         {49, 2, 0x10, 0x0C, 0x20},
         2,
         {48, 1, 255, 255, 0, 0}},
        {"unpacked cell missing only its parameter",
         {49, 2, 0x10, 0x0C, 0x20},
         4,
         {48, 1, 0x10, 255, 0x0C, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = empty_blocks(1);
        decode_pattern(std::span<const std::uint8_t>(c.bytes.data(), c.view), 1, block.data());
        EXPECT_EQ(block_diff(block.data(), {{{0, 0}, c.expected}}), "");
    }
}

TEST(DecodePattern, RowsFrom128OnAreDroppedNotStoredElsewhere) {
    // One channel, 256 rows, every row a note: rows 0 to 127 fill the block; the rest must
    // neither reach the block after it nor be reported as kept.
    Bytes packed;
    CellMap expected;
    for (unsigned row = 0; row < 256; ++row) {
        packed.insert(packed.end(), {0x81, static_cast<std::uint8_t>(row % 96 + 1)});
        if (row < 128)
            expected[{row, 0}] = {static_cast<std::uint8_t>(row % 96), 255, 255, 255, 0, 0};
    }
    Bytes two = empty_blocks(2);
    EXPECT_TRUE(decode_pattern(packed, 1, two.data()));
    EXPECT_EQ(block_diff(two.data(), expected), "");
    EXPECT_EQ(block_diff(two.data() + block_size, {}), "");

    // Exactly 128 rows lose nothing.
    Bytes block = empty_blocks(1);
    EXPECT_FALSE(
        decode_pattern(std::span<const std::uint8_t>(packed.data(), 256), 1, block.data()));
    EXPECT_EQ(block_diff(block.data(), expected), "");

    // An empty cell on row 128 counts as a row beyond the block too.
    Bytes rows129(128, 0x80);
    rows129.push_back(0x80);
    EXPECT_TRUE(decode_pattern(rows129, 1, block.data()));
}

TEST(DecodePattern, ChannelCountZeroStoresNothing) {
    const Bytes packed = {0x83, 0x31, 0x01, 0x80, 0x61, 0, 0, 0, 0, 0x9F, 1, 2, 3, 4, 5};
    bool dropped = true;
    const Bytes block = decode(packed, 0, &dropped);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(block_diff(block.data(), {}), "");
}

// ---------------------------------------------------------------------------------------------
// The pattern stage
// ---------------------------------------------------------------------------------------------

TEST(ConvertPatterns, TableAndOneBlockPerPatternInOrder) {
    XmBuilder xm;
    xm.channels = 2;
    // Pattern p holds one note on row p, channel 1, so each block shows where it came from.
    xm.add_pattern_cells(64, {{0, 1, 10, 1}});
    xm.add_pattern_cells(32, {{1, 1, 20, 2}});
    xm.add_pattern_cells(128, {{2, 1, 30, 3}, {127, 0, 97}});
    const Bytes file = xm.bytes();
    const PatternRun r = run_patterns(file, 2, 3);

    ASSERT_EQ(r.out.size(), table_size + 3 * block_size);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of({64, 32, 128}));
    EXPECT_EQ(block_diff(block_of(r, 0), {{{0, 1}, {9, 0, 255, 255, 0, 0}}}), "");
    EXPECT_EQ(block_diff(block_of(r, 1), {{{1, 1}, {19, 1, 255, 255, 0, 0}}}), "");
    EXPECT_EQ(block_diff(block_of(r, 2), {{{2, 1}, {29, 2, 255, 255, 0, 0}},
                                          {{127, 0}, {120, 255, 255, 255, 0, 0}}}),
              "");
    EXPECT_EQ(r.console, marks(3));  // a pattern of exactly 128 rows warns nothing
    EXPECT_EQ(r.read_to, file.size());
}

TEST(ConvertPatterns, SectionIsBuiltInTheWritersBuffer) {
    // The section is built inside the writer's buffer: a buffer of exactly its size (the table
    // and three blocks) gives the same bytes as the conversion's own, and a smaller one is a
    // programming error (the conversion's writer has room for the largest section).
    XmBuilder xm;
    xm.channels = 3;
    xm.add_pattern_cells(64, {{0, 0, 10, 1}, {63, 2, 97}});
    xm.add_pattern_cells(200, {{5, 1, 20, 2, 0x40, 0x0C, 0x20}, {150, 0, 1}});
    xm.add_pattern_cells(1, {});
    const Bytes file = xm.bytes();
    const PatternRun in_buffer = run_patterns(file, 3, 3);
    ASSERT_EQ(in_buffer.out.size(), table_size + 3 * block_size);
    EXPECT_EQ(Bytes(in_buffer.out.begin(), in_buffer.out.begin() + table_size),
              table_of({64, 128, 1}));
    const PatternRun r = run_patterns(file, 3, 3, table_size + 3 * block_size);
    EXPECT_EQ(r.out, in_buffer.out);
    EXPECT_EQ(r.console, in_buffer.console);
    EXPECT_EQ(r.read_to, file.size());
    EXPECT_THROW(run_patterns(file, 3, 3, table_size + 3 * block_size - 1), std::logic_error);
}

TEST(ConvertPatterns, ModuleWithoutPatterns) {
    XmBuilder xm;
    xm.append_raw({1, 2, 3});  // what follows belongs to the instrument stage
    const PatternRun r = run_patterns(xm.bytes(), 4, 0);
    EXPECT_EQ(r.out, table_of({}));
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(r.read_to, 336u);
}

TEST(ConvertPatterns, RowCountIsOnlyTheTableEntry) {
    XmBuilder xm;
    xm.channels = 1;
    // Header says 2 rows, the packed data holds 4: all 4 are filled.
    xm.add_pattern(2, pack_cells(4, 1, {{0, 0, 1}, {3, 0, 4}}));
    // Header says 64 rows, the packed data holds 1: the rest stay empty.
    xm.add_pattern(64, pack_cells(1, 1, {{0, 0, 5}}));
    // No packed data at all.
    xm.add_pattern(77, {});
    const PatternRun r = run_patterns(xm);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of({2, 64, 77}));
    EXPECT_EQ(block_diff(block_of(r, 0),
                         {{{0, 0}, {0, 255, 255, 255, 0, 0}}, {{3, 0}, {3, 255, 255, 255, 0, 0}}}),
              "");
    EXPECT_EQ(block_diff(block_of(r, 1), {{{0, 0}, {4, 255, 255, 255, 0, 0}}}), "");
    EXPECT_EQ(block_diff(block_of(r, 2), {}), "");
    EXPECT_EQ(r.console, marks(3));
}

TEST(ConvertPatterns, RowCountZeroIsSixtyFourRows) {
    // As FastTracker 2 and OpenMPT read it; the cells are decoded as for any pattern, and the
    // patterns around it keep their own counts.
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(16, {{15, 1, 10, 1}});
    xm.add_pattern(0, pack_cells(70, 2, {{0, 0, 20, 2}, {69, 1, 30, 3}}));
    xm.add_pattern_cells(32, {{31, 0, 40, 4}});
    const Bytes file = xm.bytes();
    const PatternRun r = run_patterns(file, 2, 3);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of({16, 64, 32}));
    EXPECT_EQ(block_diff(block_of(r, 0), {{{15, 1}, {9, 0, 255, 255, 0, 0}}}), "");
    EXPECT_EQ(block_diff(block_of(r, 1),
                         {{{0, 0}, {19, 1, 255, 255, 0, 0}}, {{69, 1}, {29, 2, 255, 255, 0, 0}}}),
              "");
    EXPECT_EQ(block_diff(block_of(r, 2), {{{31, 0}, {39, 3, 255, 255, 0, 0}}}), "");
    EXPECT_EQ(r.console, marks(3));
    EXPECT_EQ(r.read_to, file.size());
}

TEST(ConvertPatterns, RowsBeyond128AreCutWithOneWarning) {
    struct Case {
        const char* what;
        std::uint16_t row_field;
        unsigned packed_rows;
        std::uint16_t entry;
        bool warns;
    };
    const Case cases[] = {
        {"256 rows", 256, 256, 128, true},
        {"128 rows", 128, 128, 128, false},
        {"row count 200, no packed data", 200, 0, 128, true},
        {"row count 129, 129 rows", 129, 129, 128, true},
        {"row count 64, packed data reaching row 128", 64, 129, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmBuilder xm;
        xm.channels = 1;
        Bytes packed;
        for (unsigned row = 0; row < c.packed_rows; ++row) packed.insert(packed.end(), {0x81, 1});
        xm.add_pattern(c.row_field, packed);
        xm.add_pattern_cells(64, {{5, 0, 7}});  // must not receive any of the rows cut off
        const PatternRun r = run_patterns(xm);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of({c.entry, 64}));
        CellMap first;
        for (unsigned row = 0; row < std::min(c.packed_rows, 128u); ++row)
            first[{row, 0}] = {0, 255, 255, 255, 0, 0};
        EXPECT_EQ(block_diff(block_of(r, 0), first), "");
        EXPECT_EQ(block_diff(block_of(r, 1), {{{5, 0}, {6, 255, 255, 255, 0, 0}}}), "");
        EXPECT_EQ(r.console, marks(2) + (c.warns ? rows_warning : ""));
    }

    // Two long patterns still give a single warning, after the last pattern's mark.
    XmBuilder xm;
    xm.channels = 1;
    xm.add_pattern(256, Bytes(256, 0x80));
    xm.add_pattern(64, {});
    xm.add_pattern(256, Bytes(256, 0x80));
    EXPECT_EQ(run_patterns(xm).console, marks(3) + rows_warning);
}

TEST(ConvertPatterns, ChannelCountZeroConsumesThePackedData) {
    XmBuilder xm;
    xm.channels = 1;  // packed for one channel; the stage is told 0
    xm.add_pattern_cells(3, {{0, 0, 49, 1}, {2, 0, 97}});
    xm.add_pattern_cells(200, {{1, 0, 12}});
    const Bytes file = xm.bytes();
    const PatternRun r = run_patterns(file, 0, 2);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of({3, 128}));
    EXPECT_EQ(block_diff(block_of(r, 0), {}), "");
    EXPECT_EQ(block_diff(block_of(r, 1), {}), "");
    EXPECT_EQ(r.read_to, file.size());
    EXPECT_EQ(r.console, marks(2) + rows_warning);  // from the row count of 200
}

TEST(ConvertPatterns, PatternHeaderLength) {
    // A longer pattern header is skipped when its bytes are there; a length of 9 or less, or
    // one pointing past the end of the source, leaves the packed data right after 9 bytes. In
    // every case the next pattern must be found where it is.
    struct Case {
        const char* what;
        std::uint32_t length;
        Bytes extra;
    };
    const Case cases[] = {
        {"9", 9, {}},
        {"13 with four extra bytes", 13, {0x9F, 0x9F, 0x9F, 0x9F}},
        {"0", 0, {}},
        {"5", 5, {}},
        {"past the end of the source", 0xFFFFFFF0u, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmBuilder xm;
        xm.channels = 2;
        XmPattern& p = xm.add_pattern_cells(4, {{0, 1, 13, 1}});
        p.header_length = c.length;
        p.header_extra = c.extra;
        xm.add_pattern_cells(8, {{1, 0, 25, 2}});
        const Bytes file = xm.bytes();
        const PatternRun r = run_patterns(file, 2, 2);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of({4, 8}));
        EXPECT_EQ(block_diff(block_of(r, 0), {{{0, 1}, {12, 0, 255, 255, 0, 0}}}), "");
        EXPECT_EQ(block_diff(block_of(r, 1), {{{1, 0}, {24, 1, 255, 255, 0, 0}}}), "");
        EXPECT_EQ(r.read_to, file.size());
    }
}

TEST(ConvertPatterns, SourceEndingInsideThePatternsIsFatal) {
    XmBuilder xm;
    xm.channels = 1;
    xm.add_pattern(16, pack_cells(16, 1, {{0, 0, 1}}));
    xm.add_pattern(16, pack_cells(16, 1, {{0, 0, 2}}));
    const Bytes full = xm.bytes();
    const std::size_t first = 9 + xm.pattern(0).packed.size();  // 26 bytes
    struct Case {
        const char* what;
        std::size_t cut;  // bytes after the module header that remain
        std::size_t marks;
    };
    const Case cases[] = {
        {"no pattern header at all", 0, 1},
        {"inside the first pattern header", 5, 1},
        {"inside the first packed data", 9 + 10, 1},
        {"right after the first pattern", first, 2},
        {"inside the second pattern header", first + 8, 2},
        {"inside the second packed data", first + 9 + 16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file(full.begin(), full.begin() + 336 + static_cast<std::ptrdiff_t>(c.cut));
        MemorySource source(file);
        Reader src(source);
        src.skip(336);
        xm_module_header header;
        header.channel_count = 1;
        header.pattern_count = 2;
        MemorySink sink;
        Writer out(sink);
        StringConsole console;
        Transcript transcript(console);
        try {
            convert_patterns(header, src, out, transcript);
            ADD_FAILURE() << "a truncated source was accepted";
        } catch (const Fatal& f) {
            EXPECT_EQ(std::string(f.what()), "\n\nSourcefile is truncated.\n\n");
        }
        EXPECT_EQ(console.out, marks(c.marks));
        EXPECT_EQ(out.position(), 0u);  // nothing is written before every pattern is read
    }
}

// ---------------------------------------------------------------------------------------------
// Real modules
// ---------------------------------------------------------------------------------------------

// Real trackers' pattern sections, walked here header by header from the XM layout: the table
// must hold every pattern's row count (at most 128) and the blocks must follow in order.
TEST(ConvertPatterns, RealModulesGiveTheirRowCounts) {
    const std::filesystem::path corpus = velmar::test::corpus_dir();
    VELMAR_REQUIRE_CORPUS();
    int modules = 0;
    for (const std::string& name : velmar::test::corpus_files()) {
        const Bytes file = read_file(corpus / name);
        const std::uint16_t channels = u16_at(file, 68), patterns = u16_at(file, 70);
        if (channels > 16 || patterns > 128) continue;  // refused before this stage
        SCOPED_TRACE(name);
        ASSERT_EQ(u32_at(file, 60), 276u);  // every corpus module has the usual header

        std::vector<std::uint16_t> rows;
        bool long_rows = false;
        std::size_t at = 336;
        for (unsigned p = 0; p < patterns; ++p) {
            const std::uint32_t length = u32_at(file, at);
            const std::uint16_t r = u16_at(file, at + 5);
            rows.push_back(std::min<std::uint16_t>(r, 128));
            long_rows = long_rows || r > 128;
            at += length + u16_at(file, at + 7);
        }
        const PatternRun r = run_patterns(file, channels, patterns);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + table_size), table_of(rows));
        EXPECT_EQ(r.out.size(), table_size + patterns * block_size);
        EXPECT_EQ(r.read_to, at);
        EXPECT_EQ(r.console, marks(patterns) + (long_rows ? rows_warning : ""));
        ++modules;
    }
    EXPECT_GE(modules, 10);
}
