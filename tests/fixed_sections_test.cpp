// SPDX-License-Identifier: MIT
// The song settings after the instrument records, the size of whole files, and the console
// transcript of a whole conversion.
//
// The expected sections are assembled here from the NTK format's tables:
//   track defaults  16 x 36-byte block, then dwords 0, 32, default BPM, speed code   592
//   section A       36-byte head, 4096 x 01, dwords 0..15, 16 x 9-byte group,
//                   16 x 25-byte track block, float 0.0174532, 64 zero bytes         4808
//   track count     the channel count, one byte                                      1
//   name and style  32 zeros, "Noname" and "No style" in 20-byte fields, 02, 128 zeros,
//                   128 words 16, float 0.3, 128 floats 1.0, a zero byte              974
//   closing         two halves (9-byte head, 32 x 10, 515 zeros, 512 dwords 16),
//                   then the 10-byte end block                                       5218
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "xm_builder.hpp"

using namespace velmar;
using namespace velmar::test;

namespace {

// The source range must not be part of out, because inserting a vector's own range into itself is
// undefined. Callers here pass a separate block or a temporary made from a braced list.
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void repeat(Bytes& out, const Bytes& block, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) append(out, block);
}
// Writes the least significant byte first, whatever the byte order of the machine running the
// test: 1000 is 0x3E8 and becomes E8 03 00 00.
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// There is no bounds check: at + n must not exceed b.size(). That is why the section tests assert
// the size, which ends the test on a mismatch, before they slice.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The number of bytes matters as much as their values. Sixteen copies make 576 bytes, so one byte
// too many here would move the four dwords behind them by 16.
const Bytes track_default_block = {0x00, 0x00, 0xFC, 0x42, 0x29, 0xFF, 0x7F, 0x3B, 0x00,
                                   0x00, 0x00, 0x3F, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00,
                                   0x00, 0x00, 0x00, 0xFF, 0x7F, 0x47, 0x00, 0xFF, 0x7F,
                                   0x47, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes section_a_head_block = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x9A,
                                    0x99, 0x19, 0x3F, 0x01, 0x00, 0x00, 0x00, 0x58, 0x29,
                                    0x00, 0x00, 0x04, 0x3E, 0x00, 0x00, 0x9A, 0x99, 0x19,
                                    0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00};
const Bytes section_a_group = {0x00, 0x17, 0xB7, 0xD1, 0x38, 0x00, 0x00, 0x00, 0x00};
const Bytes section_a_track_block = {0x00, 0xCD, 0xCC, 0x4C, 0xBF, 0x03, 0xFA, 0x8E, 0x3C,
                                     0x3F, 0x5A, 0xF9, 0x38, 0x00, 0x00, 0x00, 0x00, 0x5C,
                                     0x8F, 0x02, 0xBF, 0xB0, 0x00, 0x00, 0x00};
const Bytes closing_head_block = {0x00, 0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00};
const Bytes end_block = {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00};

// The four dwords start at offset 576, which puts the BPM at 584 and the speed code at 588. The
// caller passes the finished code, not the module's speed, so that a wrong mapping in the
// converter shows up here.
Bytes expected_track_defaults(std::uint32_t bpm, std::uint32_t speed_code) {
    Bytes b;
    repeat(b, track_default_block, 16);
    put32(b, 0);
    put32(b, 32);
    put32(b, bpm);
    put32(b, speed_code);
    return b;
}

// Running offsets: the 01 bytes start at 36, the counting dwords at 4132, the groups at 4196, the
// track blocks at 4340, the float at 4740 and the closing zeros at 4744, which gives 4808 in all.
Bytes expected_section_a() {
    Bytes b = section_a_head_block;
    b.resize(b.size() + 4096, 0x01);
    for (std::uint32_t i = 0; i < 16; ++i) put32(b, i);
    repeat(b, section_a_group, 16);
    repeat(b, section_a_track_block, 16);
    append(b, {0x03, 0xFA, 0x8E, 0x3C});
    b.resize(b.size() + 64, 0);
    return b;
}

// Running offsets: the two text fields are at 32 and 52, the byte 02 at 72, the zeros at 73, the
// words at 201, the single float at 457, the 128 floats at 461 and the last zero at 973.
Bytes expected_name_and_style() {
    Bytes b(32, 0);
    append(b, {'N', 'o', 'n', 'a', 'm', 'e'});
    // Pads the six letters to the 20-byte field. The eight letters of the style need 12 zeros for
    // the same width, so a changed text needs a changed pad.
    b.resize(b.size() + 14, 0);
    append(b, {'N', 'o', ' ', 's', 't', 'y', 'l', 'e'});
    b.resize(b.size() + 12, 0);
    b.push_back(0x02);
    b.resize(b.size() + 128, 0);
    repeat(b, {0x10, 0x00}, 128);
    append(b, {0x9A, 0x99, 0x99, 0x3E});
    repeat(b, {0x00, 0x00, 0x80, 0x3F}, 128);
    b.push_back(0);
    return b;
}

// One half is 9 + 32 + 515 + 4 x 512 = 2604 bytes, so the end block starts at 5208. The half is
// built in a vector of its own because repeat must not copy a vector into itself.
Bytes expected_closing() {
    Bytes half = closing_head_block;
    half.resize(half.size() + 32, 0x10);
    half.resize(half.size() + 515, 0x00);
    repeat(half, {0x10, 0x00, 0x00, 0x00}, 512);
    Bytes b;
    repeat(b, half, 2);
    append(b, end_block);
    return b;
}

// Everything after the instrument records.
Bytes expected_tail(std::uint32_t bpm, std::uint32_t speed_code, std::uint8_t channels) {
    Bytes b = expected_track_defaults(bpm, speed_code);
    append(b, expected_section_a());
    b.push_back(channels);
    append(b, expected_name_and_style());
    append(b, expected_closing());
    return b;
}

// Runs one section writer on its own and returns just the bytes it produced, so offsets in the
// result count from the start of that section.
template <class Write>
Bytes written(Write write) {
    MemorySink sink;
    Writer out(sink);
    write(out);
    // The writer buffers its output. Without the flush the sink could still lack the last bytes
    // when it is read on the next line.
    out.flush();
    return sink.bytes;
}

struct ModuleRun {
    Bytes file;
    std::string console;
};

// Runs the whole conversion in memory. A Fatal thrown by the converter is not caught here, so a
// refused module fails the calling test instead of returning a partial result.
ModuleRun convert(const Bytes& xm) {
    MemorySource source(xm);
    MemoryDestination destination;
    StringConsole console;
    convert_module(source, destination, console);
    return {destination.sink.bytes, console.out};
}

// 11593 is 592 + 4808 + 1 + 974 + 5218, the sum of the fixed sections. The file must hold at least
// that many bytes, or the iterator would step back before its beginning. Counting from the end
// makes the result independent of the patterns and samples in front.
Bytes tail_of(const Bytes& file) { return Bytes(file.end() - 11593, file.end()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The sections one by one
// ---------------------------------------------------------------------------------------------

TEST(FixedSections, SpeedCode) {
    // Speeds 1 to 9 map to 10 - speed, so 3 gives 7. Zero and everything from 10 up share the code
    // of speed 5; the table tries both edges of the range and the largest 16-bit value.
    const std::pair<std::uint16_t, std::uint32_t> cases[] = {
        {0, 5}, {1, 9}, {2, 8}, {3, 7},  {4, 6},  {5, 5},     {6, 4},
        {7, 3}, {8, 2}, {9, 1}, {10, 5}, {31, 5}, {65535, 5},
    };
    for (const auto& [speed, code] : cases) EXPECT_EQ(speed_code(speed), code) << "speed " << speed;
}

TEST(FixedSections, TrackDefaultsAndTimingFields) {
    struct Case {
        std::uint16_t bpm, speed;
        Bytes bpm_bytes;
        std::uint32_t code;
    };
    // The BPM is carried over without clamping, from 0 up to 65535, and widened to a dword. The
    // two speeds inside 1 to 9 and the speed 0 also cover both branches of the code.
    const Case cases[] = {
        {125, 6, {0x7D, 0x00, 0x00, 0x00}, 4},
        {0, 0, {0x00, 0x00, 0x00, 0x00}, 5},
        {1000, 9, {0xE8, 0x03, 0x00, 0x00}, 1},
        {65535, 1, {0xFF, 0xFF, 0x00, 0x00}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpm);
        xm_module_header header;
        header.default_bpm = c.bpm;
        header.default_speed = c.speed;
        const Bytes b = written([&](Writer& out) { write_track_defaults(out, header); });
        EXPECT_EQ(b, expected_track_defaults(c.bpm, c.code));
        ASSERT_EQ(b.size(), 592u);
        // The expected section was built with put32. These hand-written bytes check the byte order
        // independently, so a mistake in that helper cannot hide the same mistake in the
        // converter.
        EXPECT_EQ(slice(b, 584, 4), c.bpm_bytes);
    }
}

TEST(FixedSections, SectionA) {
    const Bytes b = written([](Writer& out) { write_fixed_section_a(out); });
    EXPECT_EQ(b, expected_section_a());
    ASSERT_EQ(b.size(), 4808u);
    // The sixteen dwords at 4132 count up; they are not sixteen equal values.
    EXPECT_EQ(slice(b, 4132, 8), (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
    // The last of the sixteen dwords lies 15 x 4 = 60 bytes after the first and holds 15.
    EXPECT_EQ(slice(b, 4132 + 60, 4), (Bytes{0x0F, 0, 0, 0}));
    EXPECT_EQ(slice(b, 4740, 4), (Bytes{0x03, 0xFA, 0x8E, 0x3C}));
}

TEST(FixedSections, TrackCountByte) {
    for (std::uint16_t channels : {0, 1, 4, 16}) {
        xm_module_header header;
        header.channel_count = channels;
        // The braces make a vector of one element holding the count; parentheses would make that
        // many zero bytes.
        EXPECT_EQ(written([&](Writer& out) { write_track_count(out, header); }),
                  Bytes{static_cast<std::uint8_t>(channels)});
    }
}

TEST(FixedSections, NameAndStyle) {
    const Bytes b = written([](Writer& out) { write_name_and_style(out); });
    EXPECT_EQ(b, expected_name_and_style());
    ASSERT_EQ(b.size(), 974u);
    // Compares the full 20 bytes, padding included. The zeros are added as a counted string
    // because a literal would end at its first zero.
    EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 52),
              std::string("Noname") + std::string(14, '\0'));
    EXPECT_EQ(std::string(b.begin() + 52, b.begin() + 72),
              std::string("No style") + std::string(12, '\0'));
}

TEST(FixedSections, ClosingSection) {
    const Bytes b = written([](Writer& out) { write_closing_section(out); });
    EXPECT_EQ(b, expected_closing());
    ASSERT_EQ(b.size(), 5218u);
    EXPECT_EQ(slice(b, 5208, 10), end_block);
    // Checks that the halves match each other without using the expected bytes, so the offset 2604
    // is tested as well.
    EXPECT_EQ(slice(b, 0, 2604), slice(b, 2604, 2604));
}

// ---------------------------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------------------------

TEST(WholeFile, SizeFollowsTheFileMapAndTheTailIsFixed) {
    // 12136 constant bytes, 12288 per pattern, 154 per instrument record and 280 + 2 x L more
    // for a record whose first sample has L frames.
    struct Case {
        const char* what;
        XmBuilder xm;
        std::size_t size;
    };
    std::vector<Case> cases;
    // 31848 is the 12136 constant bytes plus 128 records of 154 bytes: unused instrument places
    // are filled, so they take room too.
    cases.push_back({"empty module", {}, 31848});
    {
        XmBuilder xm;
        // The size added per pattern does not depend on its cells: these patterns hold one note
        // each, the 128 patterns of the next case none.
        for (int p = 0; p < 3; ++p) xm.add_pattern_cells(64, {{0, 0, 49, 1}});
        cases.push_back({"three patterns", xm, 31848 + 3 * 12288});
    }
    {
        XmBuilder xm;
        for (int p = 0; p < 128; ++p) xm.add_pattern(64, {});
        cases.push_back({"128 patterns", xm, 31848 + 128 * 12288});
    }
    {
        XmBuilder xm;
        xm.add_pattern(64, {});
        // Only the first sample's 3 frames count, 6 bytes once widened to 16 bits; the second
        // sample adds nothing. An instrument without samples stays at 154 bytes, while one with an
        // empty sample still gets the 280 bytes of a slot.
        xm.add_instrument("8-bit, 3 frames", {XmSample::pcm8({1, 2, 3}), XmSample::pcm8({4})});
        xm.add_instrument("no samples");
        xm.add_instrument("empty sample", {XmSample::pcm8({})});
        xm.add_instrument("16-bit, 4 frames", {XmSample::pcm16({1, 2, 3, 4})});
        cases.push_back({"samples of 3, 0 and 4 frames", xm,
                         31848 + 12288 + (280 + 6) + (280 + 0) + (280 + 8)});
    }
    {
        XmBuilder xm;
        xm.add_instrument("kept", {XmSample::pcm8({1, 2})});
        xm.add_instrument("dropped", {XmSample::pcm8({1})});
        // Only the length field is falsified; the stored data stays one byte. The instrument
        // becomes a fill record of 154 bytes, so just the 280 + 4 bytes of the first instrument
        // are added.
        xm.instrument(1).samples[0].length = 0xFFFFFFFF;
        cases.push_back({"an instrument dropped by the length check", xm, 31848 + 280 + 4});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.xm.title = "A title of my own";  // reaches the song header only
        c.xm.channels = 3;
        c.xm.bpm = 140;
        c.xm.speed = 3;
        const ModuleRun r = convert(c.xm.bytes());
        EXPECT_EQ(r.file.size(), c.size);
        // Fatal, unlike the size check above it, because tail_of needs this many bytes.
        ASSERT_GE(r.file.size(), 11593u);
        // Speed 3 becomes code 7.
        EXPECT_EQ(tail_of(r.file), expected_tail(140, 7, 3));
    }
}

TEST(WholeFile, TailTakesTheModulesOwnHeaderValues) {
    // The stages get copies of the module header; the tail reads the module's values even
    // when the instrument stage has lowered its own instrument count.
    for (std::uint16_t channels : {1, 4, 16}) {
        SCOPED_TRACE(channels);
        XmBuilder xm;
        xm.channels = channels;
        // A BPM above 255 needs two bytes, and speed 31 lies outside 1 to 9, so the tail must show
        // code 5.
        xm.bpm = 1000;
        xm.speed = 31;
        xm.add_instrument("bad", {XmSample::pcm8({1})}).samples[0].length = 0xFFFFFFFF;
        const ModuleRun r = convert(xm.bytes());
        const Bytes tail = tail_of(r.file);
        EXPECT_EQ(tail, expected_tail(1000, 5, static_cast<std::uint8_t>(channels)));
        // The track count byte follows the first two sections: 592 + 4808 = 5400. The name section
        // therefore starts at 5401 and the closing section at 5401 + 974 = 6375.
        EXPECT_EQ(tail[5400], channels);
        EXPECT_EQ(slice(tail, 5401 + 32, 6), (Bytes{'N', 'o', 'n', 'a', 'm', 'e'}));
        EXPECT_EQ(slice(tail, 6375 + 5208, 10), end_block);
    }
}

// ---------------------------------------------------------------------------------------------
// The console transcript of a whole conversion
// ---------------------------------------------------------------------------------------------

namespace {

// The parentheses matter: with braces the two values would be taken as two characters.
const std::string dashes(79, '-');

// The module report for the module the transcript tests build.
std::string report(unsigned patterns, unsigned instruments) {
    // The counts are those of the module header, printed before any conversion. They stay the same
    // when an instrument is dropped later, which is why the cases below keep report(2, 3). Speed,
    // BPM and version come from the builder's defaults.
    return dashes + "\n" +
           "Song title:       Transcript test \n"
           "Tracker:          MilkyTracker 1.02.00\n"
           "XM version:       104 hex\n"
           "Songlength:       3 pattern(s)\n"
           "Song restart:     pattern 1\n"
           "Tracks:           2\n"
           "Patterns:         " +
           std::to_string(patterns) + "\n" + "Instruments:      " + std::to_string(instruments) +
           "\n" +
           "freq. table:      Linear\n"
           "Speed:            6\n"
           "BPM:              125\n";
}

// These values have to agree with the fixed lines of report: three orders give the song length 3,
// and flag 1 gives the linear frequency table.
XmBuilder transcript_module() {
    XmBuilder xm;
    xm.title = "Transcript test";
    xm.tracker = "MilkyTracker 1.02.00";  // 20 characters, shown whole
    xm.orders = {0, 1, 0};
    xm.restart = 1;
    xm.channels = 2;
    xm.flags = 1;
    return xm;
}

}  // namespace

TEST(Transcript, SuccessfulRunsByteForByte) {
    // Labels and warnings begin with a line break and none ends with one, so the transcript stops
    // right after the last mark or warning.
    const std::string pattern_label = "\nConvert patterns:    ";
    const std::string instrument_label = "\nConvert instruments: ";
    const std::string rows_warning = "\nWarning: pattern rows beyond 128 dropped !";
    const std::string length_warning = "\nWarning: problem with sample length !";
    const std::string truncated_warning = "\nWarning: sourcefile is truncated !";

    struct Case {
        const char* what;
        XmBuilder xm;
        std::string transcript;
    };
    std::vector<Case> cases;
    {
        XmBuilder xm = transcript_module();
        cases.push_back({"no patterns, no instruments", xm,
                         report(0, 0) + dashes + pattern_label + instrument_label});
    }
    XmBuilder base = transcript_module();
    base.add_pattern_cells(64, {{0, 0, 49, 1}});
    // 128 rows is the largest pattern that fits. The event in row 127 is kept and no warning
    // appears.
    base.add_pattern_cells(128, {{127, 1, 97}});
    base.add_instrument("one", {XmSample::pcm8({1, 2, 3})});
    base.add_instrument("two");
    base.add_instrument("three", {XmSample::pcm16({7, 8})});
    cases.push_back(
        {"no warning", base,
         report(2, 3) + dashes + pattern_label + marks(2) + instrument_label + marks(3)});
    {
        XmBuilder xm = base;
        // The mark of an instrument is printed before its length is checked, so the dropped third
        // one still shows its mark.
        xm.instrument(2).samples[0].length = 0xFFFFFFFF;
        cases.push_back({"the third instrument dropped", xm,
                         report(2, 3) + dashes + pattern_label + marks(2) + instrument_label +
                             marks(3) + length_warning});
    }
    {
        XmBuilder xm = base;
        // The warning comes once, after the marks of all patterns, not beside the pattern that
        // caused it.
        xm.pattern(0).rows = 256;
        cases.push_back({"rows beyond 128", xm,
                         report(2, 3) + dashes + pattern_label + marks(2) + rows_warning +
                             instrument_label + marks(3)});
    }
    {
        XmBuilder xm = base;
        xm.pattern(1).rows = 200;
        // A failed check ends the instrument stage: one mark, then the warning, and nothing for
        // the two instruments after it. The pattern warning is unaffected.
        xm.instrument(0).samples[0].length = 0xFFFFFFFF;
        cases.push_back({"rows beyond 128 and the first instrument dropped", xm,
                         report(2, 3) + dashes + pattern_label + marks(2) + rows_warning +
                             instrument_label + marks(1) + length_warning});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(convert(c.xm.bytes()).console, c.transcript);
    }

    // A source that ends inside the last instrument's sample data: the record still stands.
    Bytes cut = base.bytes();
    // The last sample is 16-bit with two frames, so this removes its second frame and leaves the
    // first whole.
    cut.resize(cut.size() - 2);
    const ModuleRun r = convert(cut);
    EXPECT_EQ(r.console, report(2, 3) + dashes + pattern_label + marks(2) + instrument_label +
                             marks(3) + truncated_warning);
    // The record keeps its declared two frames, 280 + 4 bytes, with silence for the missing one.
    // The file is as large as for the uncut module.
    EXPECT_EQ(r.file.size(), 31848 + 2 * 12288 + (280 + 6) + (280 + 4));
}
