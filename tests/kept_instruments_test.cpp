// SPDX-License-Identifier: MIT
// What the page lists of each instrument (web/kept_instruments.hpp), read from an XM module's
// bytes as they go by: the first sample's name, frames, loop and length at C-5, past patterns
// and sample data, whatever pieces the bytes come in.
#include <gtest/gtest.h>

#include <vector>

#include "kept_instruments.hpp"
#include "xm_builder.hpp"

namespace {

using velmar::page::kept_instrument;
using velmar::page::KeptInstruments;
using namespace velmar::test;

std::vector<kept_instrument> read_in_pieces(const Bytes& xm, std::size_t piece) {
    KeptInstruments reader;
    for (std::size_t at = 0; at < xm.size(); at += piece)
        reader.take(xm.data() + at, std::min(piece, xm.size() - at));
    return reader.instruments();
}

// A module of two patterns (one of no packed cells), an instrument without a sample, a 16-bit
// sample with a forward loop an octave up, an 8-bit one with a ping-pong loop, and an
// instrument of two samples, whose first is listed.
Bytes module() {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 2}});
    xm.add_pattern(1, {});
    xm.add_instrument("empty");
    XmSample lead =
        with_loop(XmSample::pcm16(std::vector<std::int16_t>(16726, 1)), 1, 2 * 8363, 2 * 4181);
    lead.relative_note = 12;
    lead.name = "lead \xb0";
    xm.add_instrument("Lead", {lead});
    XmSample bell = with_loop(XmSample::pcm8(std::vector<std::int8_t>(8363, 2)), 2, 100, 200);
    bell.finetune = -128;  // a semitone down
    xm.add_instrument("", {bell});
    XmSample first = XmSample::pcm8({1, 2, 3});
    first.name = "one";
    xm.add_instrument("two", {first, XmSample::pcm16({5, 6})});
    return xm.bytes();
}

TEST(KeptInstruments, ListsEachInstrumentsFirstSampleWhateverThePieces) {
    const Bytes xm = module();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, xm.size()}) {
        SCOPED_TRACE(piece);
        const std::vector<kept_instrument> list = read_in_pieces(xm, piece);
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0].number, 1u);
        EXPECT_EQ(list[0].name, "empty");
        EXPECT_FALSE(list[0].has_sample);

        const kept_instrument& lead = list[1];
        EXPECT_EQ(lead.name, "Lead");
        EXPECT_EQ(lead.sample_name, "lead \u2591");  // code page 437's 0xB0
        EXPECT_EQ(lead.frames, 16726u);              // 16-bit: half the bytes
        EXPECT_EQ(lead.loop_type, 1u);
        EXPECT_EQ(lead.loop_start, 8363u);
        EXPECT_EQ(lead.loop_length, 4181u);
        EXPECT_EQ(lead.c5_milliseconds, 1000u);  // an octave up: 16726 frames a second
        EXPECT_EQ(lead.loop_start_milliseconds, 500u);
        EXPECT_EQ(lead.loop_length_milliseconds, 250u);

        const kept_instrument& bell = list[2];
        EXPECT_EQ(bell.name, "");
        EXPECT_EQ(bell.frames, 8363u);
        EXPECT_EQ(bell.loop_type, 2u);
        EXPECT_EQ(bell.loop_start, 100u);
        EXPECT_EQ(bell.c5_milliseconds, 1059u);  // 8363 frames at 8363 / 2^(1/12) a second

        EXPECT_EQ(list[3].sample_name, "one");
        EXPECT_EQ(list[3].frames, 3u);
        EXPECT_EQ(list[3].loop_type, 0u);
        EXPECT_EQ(list[3].loop_length, 0u);
    }
}

// A module cut short lists what it holds of its instruments so far, and bytes past its last
// instrument are passed over.
TEST(KeptInstruments, ACutModuleListsWhatCameAndTrailingBytesAreIgnored) {
    Bytes xm = module();
    const Bytes whole = xm;
    xm.insert(xm.end(), 100, 0xFF);
    EXPECT_EQ(read_in_pieces(xm, 13).size(), 4u);
    const Bytes cut(whole.begin(), whole.end() - 10);  // inside the last sample's data
    EXPECT_EQ(read_in_pieces(cut, 13).size(), 4u);
    const Bytes header_only(whole.begin(), whole.begin() + 336);
    EXPECT_TRUE(read_in_pieces(header_only, 5).empty());
}

}  // namespace
