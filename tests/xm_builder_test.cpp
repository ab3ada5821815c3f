// SPDX-License-Identifier: MIT
// The fixture builder writes the XM layout the converter's tests rely on: if an offset here is
// wrong, every fixture-based test checks the wrong bytes. These cases pin the offsets that the
// XM format fixes, one structure each.
#include <gtest/gtest.h>

#include "xm_builder.hpp"

using namespace velmar::test;

namespace {
std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return u16(b, at) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}
}  // namespace

TEST(XmBuilder, ModuleHeaderFieldsAtTheirOffsets) {
    XmBuilder xm;
    xm.title = "song";
    xm.channels = 16;
    xm.speed = 3;
    xm.bpm = 140;
    xm.orders = {2, 0, 1};
    xm.instrument_count = 7;  // stated independently of the instruments added
    xm.add_pattern(64, {});
    const Bytes b = xm.bytes();
    ASSERT_EQ(b.size(), 336u + 9u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 17), "Extended Module: ");
    EXPECT_EQ(b[17], 's');
    EXPECT_EQ(b[21], 0);
    EXPECT_EQ(b[37], 0x1A);
    EXPECT_EQ(u16(b, 58), 0x0104);
    EXPECT_EQ(u32(b, 60), 276u);
    EXPECT_EQ(u16(b, 64), 3);  // song length follows the order list
    EXPECT_EQ(u16(b, 68), 16);
    EXPECT_EQ(u16(b, 70), 1);
    EXPECT_EQ(u16(b, 72), 7);
    EXPECT_EQ(u16(b, 76), 3);
    EXPECT_EQ(u16(b, 78), 140);
    EXPECT_EQ(slice(b, 80, 4), (Bytes{2, 0, 1, 0}));
}

TEST(XmBuilder, CellsPackedInBothEncodings) {
    // The two-channel example: note 49 instrument 1; empty; effect 0x0F param 6.
    const std::vector<XmCell> cells = {
        {0, 0, 0x31, 1},
        {1, 0, {}, {}, {}, 0x0F, 6},
        {1, 1, 97, 0, 0, 0, 0},
    };
    EXPECT_EQ(pack_cells(2, 2, cells),
              (Bytes{0x83, 0x31, 0x01, 0x80, 0x98, 0x0F, 0x06, 0x9F, 97, 0, 0, 0, 0}));
    EXPECT_EQ(pack_cells(2, 2, cells, CellEncoding::unpacked),
              (Bytes{0x31, 1, 0, 0, 0, 0x80, 0, 0, 0, 0x0F, 6, 97, 0, 0, 0, 0}));
    EXPECT_THROW(pack_cells(1, 2, cells), std::invalid_argument);

    XmBuilder xm;
    xm.channels = 2;
    XmPattern& p = xm.add_pattern_cells(2, cells);
    p.header_length = 12;
    p.header_extra = {0xAA, 0xBB, 0xCC};
    const Bytes b = xm.bytes();
    EXPECT_EQ(u32(b, 336), 12u);
    EXPECT_EQ(u16(b, 341), 2);
    EXPECT_EQ(u16(b, 343), 13);
    EXPECT_EQ(b[345], 0xAA);
    EXPECT_EQ(b[348], 0x83);
}

TEST(XmBuilder, InstrumentHeaderSizesAndSampleLayout) {
    XmBuilder xm;
    xm.add_instrument("empty33").size_field = 33;
    xm.instrument(0).after_head = {0xDE, 0xAD, 0xBE, 0xEF};
    XmSample s8 = XmSample::pcm8({1, 2, 0});
    s8.loop_start = 1;
    s8.loop_length = 2;
    s8.type = 1;
    s8.relative_note = -12;
    s8.name = "smp";
    XmSample s16 = XmSample::pcm16({1, 0, -1});
    xm.add_instrument("skale", {s8, s16}).stored_size = 243;
    const Bytes b = xm.bytes();

    std::size_t at = 336;
    EXPECT_EQ(u32(b, at), 33u);
    EXPECT_EQ(b[at + 4], 'e');
    EXPECT_EQ(u16(b, at + 27), 0);
    EXPECT_EQ(slice(b, at + 29, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    at += 33;
    EXPECT_EQ(u32(b, at), 243u);
    EXPECT_EQ(u16(b, at + 27), 2);
    EXPECT_EQ(u32(b, at + 29), 40u);  // sample-header size opens the extension
    at += 243;
    // First sample header.
    EXPECT_EQ(u32(b, at), 3u);
    EXPECT_EQ(u32(b, at + 4), 1u);
    EXPECT_EQ(u32(b, at + 8), 2u);
    EXPECT_EQ(b[at + 12], 64);
    EXPECT_EQ(b[at + 14], 1);
    EXPECT_EQ(b[at + 16], 0xF4);
    EXPECT_EQ(b[at + 18], 's');
    // Second sample header: 16-bit, 6 bytes.
    EXPECT_EQ(u32(b, at + 40), 6u);
    EXPECT_EQ(b[at + 40 + 14], 0x10);
    at += 80;
    // Data in delta coding, the samples one after the other.
    EXPECT_EQ(slice(b, at, 3), (Bytes{0x01, 0x01, 0xFE}));
    EXPECT_EQ(slice(b, at + 3, 6), (Bytes{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(b.size(), at + 9);
}

TEST(XmBuilder, RawBytesKeepTheirPlaceAndCountsCanLie) {
    XmBuilder xm;
    xm.add_pattern(64, {0x80});
    xm.append_raw({1, 2, 3});
    xm.add_instrument("x").sample_count = 5;
    xm.pattern_count = 0;
    const Bytes b = xm.bytes();
    EXPECT_EQ(u16(b, 70), 0);
    EXPECT_EQ(u16(b, 72), 1);
    EXPECT_EQ(slice(b, 336 + 10, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(u16(b, 336 + 13 + 27), 5);
    EXPECT_EQ(b.size(), 336u + 13u + 29u);  // no samples given: the fixed 29-byte head
}

TEST(XmBuilder, OldLayoutsAndSampleVariants) {
    // 1.02: instrument headers first, 8-byte pattern headers (rows less one), then sample data.
    XmBuilder xm;
    xm.version = 0x0102;
    xm.channels = 1;
    xm.add_pattern(256, {0x80});
    xm.add_instrument("one", {XmSample::pcm8({5})});
    xm.add_instrument(
        "adpcm",
        {XmSample::adpcm({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -1}, {1, 15, 3})});
    xm.add_instrument("stereo", {XmSample::stereo16({1}, {-1})});
    const Bytes b = xm.bytes();
    std::size_t at = 336;
    EXPECT_EQ(b[at + 4], 'o');
    at += 263 + 40;
    EXPECT_EQ(b[at + 4], 'a');
    EXPECT_EQ(u32(b, at + 263), 3u);    // the ADPCM length counts frames
    EXPECT_EQ(b[at + 263 + 17], 0xAD);  // in the reserved byte
    at += 263 + 40;
    EXPECT_EQ(b[at + 4], 's');
    EXPECT_EQ(u32(b, at + 263), 4u);  // both channels
    EXPECT_EQ(b[at + 263 + 14], 0x30);
    at += 263 + 40;
    EXPECT_EQ(u32(b, at), 8u);  // pattern header length
    EXPECT_EQ(b[at + 5], 255);  // 256 rows
    EXPECT_EQ(u16(b, at + 6), 1);
    EXPECT_EQ(b[at + 8], 0x80);
    at += 9;
    EXPECT_EQ(b[at], 5);                                               // "one"
    EXPECT_EQ(b[at + 1 + 15], 0xFF);                                   // the table's last delta
    EXPECT_EQ(slice(b, at + 17, 2), (Bytes{0xF1, 0x03}));              // indices, low nibble first
    EXPECT_EQ(slice(b, at + 19, 4), (Bytes{0x01, 0x00, 0xFF, 0xFF}));  // left, then right
    EXPECT_EQ(b.size(), at + 23);

    // 1.03: the same order, with the usual 9-byte pattern headers.
    xm.version = 0x0103;
    const Bytes c = xm.bytes();
    EXPECT_EQ(u32(c, 336 + 3 * (263 + 40)), 9u);
    EXPECT_EQ(u16(c, 336 + 3 * (263 + 40) + 5), 256);
}
