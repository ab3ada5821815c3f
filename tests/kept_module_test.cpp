// SPDX-License-Identifier: MIT
// The kept module: an XM module of just what the song holds, made from the song's bytes.
//
// The kept module is read back here with the XM layout written out by hand (not with the
// converter's parsers), and converted again: the song it gives must be the song it was made
// from, byte for byte, and the report of that second conversion must find nothing lost.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "kept_module.hpp"
#include "xm_builder.hpp"

using namespace velmar;
using namespace velmar::test;

namespace {

struct Converted {
    Bytes song;
    Bytes kept;
    Findings findings;  // of the conversion that made the song
};

Converted convert_keeping(const Bytes& xm, const conversion_options& options = {}) {
    Converted c;
    MemorySink kept_sink;
    KeptModule kept(kept_sink);
    MemoryDestination song;
    ThroughKept through(song, kept);
    MemorySource source(xm);
    EventsTee both(c.findings, kept);
    convert_module(source, through, both, options);
    kept.finish();
    c.song = song.sink.bytes;
    c.kept = kept_sink.bytes;
    return c;
}

Bytes convert_plain(const Bytes& xm, Findings& findings, const conversion_options& options = {}) {
    MemoryDestination song;
    MemorySource source(xm);
    convert_module(source, song, findings, options);
    return song.sink.bytes;
}

// The kept module of a module: its song is the plain conversion's, and converted again it
// gives that song and no finding.
void expect_round_trip(const Bytes& xm, const conversion_options& options = {}) {
    const Converted c = convert_keeping(xm, options);
    Findings plain_findings;
    EXPECT_EQ(c.song, convert_plain(xm, plain_findings, options)) << "the song itself changed";
    Findings again;
    const Bytes song_again = convert_plain(c.kept, again, options);
    EXPECT_EQ(song_again.size(), c.song.size());
    EXPECT_TRUE(song_again == c.song) << "the kept module converts to another song";
    EXPECT_TRUE(again.empty()) << report_text(again);
}

// A module with a bit of everything the song drops or changes.
XmBuilder lossy_module() {
    XmBuilder xm;
    xm.title = "Twenty characters!!!";
    xm.channels = 3;
    xm.flags = 0;    // the Amiga table
    xm.restart = 1;  // within the song
    xm.speed = 12;   // past the speed codes
    xm.bpm = 300;
    xm.orders = {0, 1, 0};
    xm.add_pattern_cells(
        16, {{0, 0, 49, 1, 0x40, 0x0F, 0x06}, {1, 2, 97}, {2, 1, 0, 0}, {3, 0, 96, 2, 0x10}});
    xm.add_pattern_cells(200, {{150, 1, 50, 3}, {127, 2, 61, 2, {}, 0x0C, 0x20}});
    XmInstrument& envelope = xm.add_instrument(
        "Enveloped lead name 22",
        {with_loop(XmSample::pcm8({0, 40, -40, 90, -128, 127}), 2, 1, 4), XmSample::pcm8({5, 5})});
    envelope.volume_type = 1;
    envelope.volume_points = 2;
    envelope.volume_levels = {64, 10};
    envelope.fadeout = 300;
    envelope.vibrato_depth = 4;
    envelope.vibrato_rate = 9;
    envelope.samples[0].panning = 20;
    envelope.samples[0].finetune = -77;
    envelope.samples[0].relative_note = -13;
    envelope.samples[0].volume = 40;
    envelope.samples[0].name = "first sample";
    xm.add_instrument("");  // no sample: stays empty, and keeps the numbers after it
    XmSample bass = with_loop(XmSample::pcm16({100, -200, 3000, -32768, 32767, 0, 1}), 1, 4, 6);
    bass.relative_note = 24;
    xm.add_instrument("Bass", {bass});
    return xm;
}

}  // namespace

// The round trip: converting the kept module gives the song it was made from, byte for byte, and
// the report of that conversion finds nothing lost, whatever the module held that the song
// does not.
struct RoundTripCase {
    const char* what;
    Bytes xm;
    bool unroll = false;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }

class KeptRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(KeptRoundTrip, ConvertsBackToTheSameSongLosingNothing) {
    conversion_options options;
    options.unroll_pingpong = GetParam().unroll;
    expect_round_trip(GetParam().xm, options);
}

namespace {

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    cases.push_back({"small", small_module()});
    cases.push_back({"lossy", lossy_module().bytes()});
    cases.push_back({"lossy_unrolled", lossy_module().bytes(), true});
    cases.push_back({"pingpong_unrolled", pingpong_module(), true});
    {
        XmBuilder none;  // no patterns, no instruments, no channels
        none.channels = 0;
        none.orders = {};
        cases.push_back({"empty", none.bytes()});
    }
    {
        // Packed data with more rows than the pattern's count: the block holds them too.
        XmBuilder xm;
        xm.channels = 2;
        xm.add_pattern(4, pack_cells(8, 2, {{6, 1, 30, 1}}));
        xm.add_instrument("x", {XmSample::pcm8({1})});
        cases.push_back({"rows_past_count", xm.bytes()});
    }
    {
        // A song of 256 entries (its length byte 0), a row count of 0 (64 rows), speed 0.
        XmBuilder xm;
        xm.orders.assign(256, 0);
        xm.speed = 0;
        xm.add_pattern(0, {});
        cases.push_back({"long_song", xm.bytes()});
    }
    {
        // Loop points of a sample that does not loop: a start past the end, a wrapped sum.
        XmBuilder xm;
        XmSample past = XmSample::pcm8({1, 2, 3});
        past.loop_start = 80;
        past.loop_length = 4;
        XmSample none = XmSample::pcm16({1, 2, 3, 4});
        none.loop_start = 2;
        none.loop_length = 4;
        xm.add_instrument("past", {past});
        xm.add_instrument("none", {none});
        xm.add_instrument("empty loop", {with_loop(XmSample::pcm8({1, 2}), 1, 1, 0)});
        cases.push_back({"loop_points", xm.bytes()});
    }
    {
        // 130 instruments: the song's 128, the module's numbers past them dropped.
        XmBuilder xm;
        for (int i = 0; i < 130; ++i)
            xm.add_instrument("i" + std::to_string(i), {XmSample::pcm8({1})});
        cases.push_back({"past_128", xm.bytes()});
    }
    {
        // A module cut inside its last sample: the song's silence is the kept module's data.
        Bytes xm = small_module();
        xm.pop_back();
        cases.push_back({"truncated", xm});
    }
    {
        // A damaged sample length: the instrument and those after it become fill instruments.
        XmBuilder xm;
        xm.add_instrument("good", {XmSample::pcm8({1, 2})});
        XmSample damaged = XmSample::pcm8({1});
        damaged.length = 0x7FFFFFF0;
        xm.add_instrument("damaged", {damaged});
        xm.add_instrument("after", {XmSample::pcm8({3})});
        cases.push_back({"damaged", xm.bytes()});
    }
    {
        // The 1.03 layout (every instrument header before the patterns) and a stereo sample.
        XmBuilder xm = lossy_module();
        xm.version = 0x0103;
        xm.add_instrument("stereo", {XmSample::stereo8({10, 20}, {30, 40})});
        cases.push_back({"layout_103_stereo", xm.bytes()});
    }
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kept, KeptRoundTrip, testing::ValuesIn(round_trip_cases()), case_name);

// What the kept module holds, field by field, read with the XM layout: the song's header values
// (the speed as the speed code plays it, restart 0, the linear table), the patterns with the
// table's row counts, and each instrument as its record holds it.
TEST(KeptModule, HoldsWhatTheSongHolds) {
    const Converted c = convert_keeping(lossy_module().bytes());
    const Bytes& k = c.kept;
    ASSERT_GT(k.size(), 336u);
    EXPECT_EQ(std::string(k.begin(), k.begin() + 17), "Extended Module: ");
    // The title as the song has it: 19 characters and a zero.
    EXPECT_EQ(std::string(k.begin() + 17, k.begin() + 36), "Twenty characters!!");
    EXPECT_EQ(k[36], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&k[38])), name_and_version());
    EXPECT_EQ(u16_at(k, 58), 0x0104);
    EXPECT_EQ(u32_at(k, 60), 276u);
    EXPECT_EQ(u16_at(k, 64), 3) << "song length";
    EXPECT_EQ(u16_at(k, 66), 0) << "restart position";
    EXPECT_EQ(u16_at(k, 68), 3) << "channels";
    EXPECT_EQ(u16_at(k, 70), 2) << "patterns";
    EXPECT_EQ(u16_at(k, 72), 3) << "instruments";
    EXPECT_EQ(u16_at(k, 74), 1) << "linear frequency table";
    EXPECT_EQ(u16_at(k, 76), 5) << "speed 12 gives speed code 5, which plays speed 5";
    EXPECT_EQ(u16_at(k, 78), 300) << "BPM";
    EXPECT_EQ(k[80], 0);
    EXPECT_EQ(k[81], 1);

    // Pattern 0: 16 rows, 3 channels; its first cell is a flag byte with every field.
    std::size_t at = 336;
    EXPECT_EQ(u32_at(k, at), 9u);
    EXPECT_EQ(u16_at(k, at + 5), 16);
    const std::uint16_t packed0 = u16_at(k, at + 7);
    EXPECT_EQ(Bytes(k.begin() + at + 9, k.begin() + at + 15),
              (Bytes{0x9F, 49, 1, 0x40, 0x0F, 0x06}));
    // The rest of row 0 is empty; then row 1: empty, empty, a key-off; row 2: empty, then a note
    // 0 that was present (cell byte 255), written as 0 again, and an instrument 0, whose cell
    // byte 255 is the empty cell's: no instrument.
    EXPECT_EQ(Bytes(k.begin() + at + 15, k.begin() + at + 25),
              (Bytes{0x80, 0x80, 0x80, 0x80, 0x81, 97, 0x80, 0x81, 0, 0x80}));
    at += 9 + packed0;
    // Pattern 1: 200 rows in the module, 128 in the song; row 150 is gone.
    EXPECT_EQ(u16_at(k, at + 5), 128);
    at += 9 + u16_at(k, at + 7);

    // Instrument 1: the first sample alone, no envelope, vibrato or fade-out.
    EXPECT_EQ(u32_at(k, at), 263u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&k[at + 4]), 19), "Enveloped lead name");
    EXPECT_EQ(k[at + 4 + 19], 0);
    EXPECT_EQ(u16_at(k, at + 27), 1) << "sample count";
    EXPECT_EQ(u32_at(k, at + 29), 40u);
    for (std::size_t i = at + 33; i < at + 263; ++i)
        ASSERT_EQ(k[i], 0) << "extension byte " << i - at;
    const std::size_t s = at + 263;
    EXPECT_EQ(u32_at(k, s), 12u) << "6 frames of 16-bit data";
    EXPECT_EQ(u32_at(k, s + 4), 2u) << "loop start";
    EXPECT_EQ(u32_at(k, s + 8), 8u) << "loop length: frames 1 to 4";
    EXPECT_EQ(k[s + 12], 40) << "volume";
    EXPECT_EQ(static_cast<std::int8_t>(k[s + 13]), -77) << "finetune";
    EXPECT_EQ(k[s + 14], 0x11) << "16-bit, a forward loop in place of the ping-pong";
    EXPECT_EQ(k[s + 15], 0x80) << "centre panning";
    EXPECT_EQ(static_cast<std::int8_t>(k[s + 16]), -13) << "relative note";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&k[s + 18])), "first sample");
    // The frames, delta-coded: 8-bit values times 255.
    const std::int16_t frames[] = {0, 40 * 255, -40 * 255, 90 * 255, -128 * 255, 127 * 255};
    std::uint16_t previous = 0;
    for (int i = 0; i < 6; ++i) {
        const auto v = static_cast<std::uint16_t>(frames[i]);
        EXPECT_EQ(u16_at(k, s + 40 + 2 * i), static_cast<std::uint16_t>(v - previous)) << i;
        previous = v;
    }
    // Instrument 2 stays empty; instrument 3 follows it.
    const std::size_t empty = s + 40 + 12;
    EXPECT_EQ(u32_at(k, empty), 263u);
    EXPECT_EQ(u16_at(k, empty + 27), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&k[empty + 263 + 4])), "Bass");
    // The module's bytes end with the last sample's data.
    EXPECT_EQ(k.size(), empty + 263 + 263 + 40 + 14);
}

// The ping-pong loop unrolled: the kept module holds the unrolled frames and a forward loop of
// twice the length.
TEST(KeptModule, HoldsAnUnrolledLoopAsTheSongDoes) {
    conversion_options unroll;
    unroll.unroll_pingpong = true;
    const Bytes k = convert_keeping(pingpong_module(), unroll).kept;
    const std::size_t s = 336 + 9 + u16_at(k, 336 + 7) + 263;
    EXPECT_EQ(u32_at(k, s), 2u * 9) << "6 frames and the loop's 3 again";
    EXPECT_EQ(u32_at(k, s + 4), 2u * 1);
    EXPECT_EQ(u32_at(k, s + 8), 2u * 6);
    EXPECT_EQ(k[s + 14], 0x11);
}

// An instrument number that the patterns name past the module's instruments is kept, empty, so
// that the cells keep their numbers; a song whose records hold more than the count announced
// (which no conversion makes) is refused rather than cut.
TEST(KeptModule, KeepsTheInstrumentNumbersThePatternsName) {
    XmBuilder xm;
    xm.channels = 1;
    xm.add_pattern_cells(1, {{0, 0, 49, 9}});
    xm.add_instrument("one", {XmSample::pcm8({1})});
    const Converted c = convert_keeping(xm.bytes());
    EXPECT_EQ(u16_at(c.kept, 72), 9);
    expect_round_trip(xm.bytes());
}

// The song's bytes reach the song as they come, whatever the pieces: the kept module reads the
// song across any split, frames cut in half included.
TEST(KeptModule, ReadsTheSongInAnyPieces) {
    const Bytes module = lossy_module().bytes();
    const Converted whole = convert_keeping(module);
    for (const std::size_t piece : {1u, 3u, 4093u}) {
        MemorySink song, kept_sink;
        KeptModule kept(kept_sink);
        kept.song(song);
        MemorySource header_source(module);
        Reader reader(header_source);
        Events none;
        kept.module_header(read_module_header(reader, none));
        for (std::size_t at = 0; at < whole.song.size(); at += piece)
            kept.write(whole.song.data() + at, std::min(piece, whole.song.size() - at));
        kept.finish();
        EXPECT_EQ(song.bytes, whole.song) << piece;
        EXPECT_TRUE(kept_sink.bytes == whole.kept) << piece;
    }
}
