// SPDX-License-Identifier: MIT
// The findings of a conversion, and the report made of them: what the NTK song does not hold.
//
// Every module here is built in code and converted whole in memory; the findings are predicted
// from the bytes each fixture states, never from the converter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "convert.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "xm_builder.hpp"

using namespace velmar;
using namespace velmar::test;

namespace {

struct Converted {
    Findings findings;
    std::string transcript;
};

Converted convert(const Bytes& file, const conversion_options& options = {}) {
    MemorySource source(file);
    MemoryDestination destination;
    Converted c;
    StringConsole console;
    convert_module(source, destination, console, c.findings, options);
    c.transcript = console.out;
    return c;
}

using K = finding_kind;
finding module_finding(K kind, std::uint32_t a = 0, std::uint32_t b = 0) {
    return {kind, 0, {a, b}};
}
finding of_instrument(unsigned number, K kind, std::uint32_t a = 0, std::uint32_t b = 0) {
    return {kind, static_cast<std::uint8_t>(number), {a, b}};
}

std::string describe(const std::vector<finding>& list) {
    std::string s;
    for (const finding& f : list)
        s += std::string(kind_name(f.kind)) + " #" + std::to_string(f.instrument) + " (" +
             std::to_string(f.figures[0]) + ", " + std::to_string(f.figures[1]) + ")\n";
    return s;
}

// Frames of an 8-bit sample with some movement in them.
XmSample wave(std::size_t frames) {
    std::vector<std::int8_t> v;
    for (std::size_t i = 0; i < frames; ++i) v.push_back(static_cast<std::int8_t>(i * 13));
    return XmSample::pcm8(v);
}

// A fade-out that is heard: the volume envelope (of two points) is on.
void fading(XmInstrument& instrument, std::uint16_t fadeout) {
    instrument.volume_type = 1;
    instrument.volume_points = 2;
    instrument.fadeout = fadeout;
}

}  // namespace

// One module with every kind at once: the header's, two patterns too long for a block, an
// instrument with every setting NTK drops, one with a stereo sample, one whose first sample the
// file cuts short, and more instruments than NTK holds. The report is compared whole, as text and
// as JSON.
TEST(Report, EveryKindAtOnce) {
    XmBuilder xm;
    xm.channels = 2;
    xm.orders = {0, 1};
    xm.restart = 1;
    xm.flags = 0;  // the Amiga frequency table, heard through the vibrato of row 3
    // Lead's notes: 21 plays its empty second sample, 41 and 42 (without an instrument number)
    // its third, which holds data; the note of row 129 the song does not play.
    xm.add_pattern_cells(
        130,
        {{0, 0, 21, 1}, {1, 0, 41, 1}, {2, 0, 42}, {3, 1, {}, {}, {}, 0x4, 0x22}, {129, 1, 49, 1}});
    xm.add_pattern(64, pack_cells(130, 2, {{0, 0, 50, 2}}));  // 64 rows, cells up to row 129
    xm.instrument_count = 130;

    XmSample first = with_loop(wave(10), 2, 2, 4);  // ping-pong
    first.panning = 160;
    XmInstrument& lead =
        xm.add_instrument("Lead", {first, XmSample::pcm8({}), XmSample::pcm16({1, 2})});
    for (unsigned note = 20; note < 60; ++note) lead.note_map[note] = note < 40 ? 1 : 2;
    lead.volume_type = 1;
    lead.volume_points = 6;
    lead.panning_type = 3;  // on, with a sustain point
    lead.panning_points = 4;
    lead.vibrato_depth = 8;
    lead.vibrato_rate = 4;
    lead.fadeout = 512;
    xm.add_instrument("Wide", {XmSample::stereo8({1, 2, 3}, {-1, -2, -3})});
    xm.add_instrument("Caf\x82 \xFE", {wave(100)});
    Bytes file = xm.bytes();
    file.resize(file.size() - 60);  // the file ends 40 frames into the third instrument's sample

    const Converted c = convert(file);
    EXPECT_NE(c.transcript.find(message::warn_truncated), std::string::npos);
    EXPECT_EQ(
        report_text(c.findings),
        "What the NTK song does not hold:\n"
        "Module: restart position 1\n"
        "Module: pattern 0, 130 rows: cells from row 128 on dropped\n"
        "Module: pattern 1, 64 rows: cells from row 128 on dropped\n"
        "Module: Amiga frequency table\n"
        "Module: 2 instruments beyond 128 dropped\n"
        "Module: instruments 4 to 128 written empty (the file is damaged or cut short "
        "there)\n"
        "Instrument 1 \"Lead\": 2 more samples (1 with data), 3 notes of the song play them, "
        "volume envelope (6 points), panning envelope (4 points), auto-vibrato (depth 8, "
        "rate 4), fade-out 512, ping-pong loop (made a forward loop; --unroll-pingpong keeps it), "
        "sample panning 160 (slightly right)\n"
        "Instrument 2 \"Wide\": stereo sample (mixed down to mono)\n"
        "Instrument 3 \"Caf\xC3\xA9 \xE2\x96\xA0\": sample cut short (60 frames of "
        "silence)\n"
        "Totals: 6 module findings, 10 findings in 3 of 130 instruments\n");
    EXPECT_EQ(
        report_json(c.findings, "songs/lead.xm", "lead.ntk"),
        "{\"source\": \"songs/lead.xm\", \"destination\": \"lead.ntk\", \"findings\": [\n"
        "  {\"kind\": \"restart_position\", \"position\": 1},\n"
        "  {\"kind\": \"rows_beyond_128\", \"pattern\": 0, \"rows\": 130},\n"
        "  {\"kind\": \"rows_beyond_128\", \"pattern\": 1, \"rows\": 64},\n"
        "  {\"kind\": \"amiga_frequency_table\"},\n"
        "  {\"kind\": \"instruments_beyond_128\", \"dropped\": 2},\n"
        "  {\"kind\": \"dropped_instruments\", \"first\": 4, \"count\": 125},\n"
        "  {\"kind\": \"extra_samples\", \"instrument\": 1, \"name\": \"Lead\", "
        "\"samples\": 2, \"with_data\": 1},\n"
        "  {\"kind\": \"note_map\", \"instrument\": 1, \"name\": \"Lead\", \"notes\": 3},\n"
        "  {\"kind\": \"volume_envelope\", \"instrument\": 1, \"name\": \"Lead\", "
        "\"points\": 6},\n"
        "  {\"kind\": \"panning_envelope\", \"instrument\": 1, \"name\": \"Lead\", "
        "\"points\": 4},\n"
        "  {\"kind\": \"auto_vibrato\", \"instrument\": 1, \"name\": \"Lead\", \"depth\": 8, "
        "\"rate\": 4},\n"
        "  {\"kind\": \"fadeout\", \"instrument\": 1, \"name\": \"Lead\", \"fadeout\": 512},\n"
        "  {\"kind\": \"pingpong_loop\", \"instrument\": 1, \"name\": \"Lead\"},\n"
        "  {\"kind\": \"sample_panning\", \"instrument\": 1, \"name\": \"Lead\", "
        "\"panning\": 160},\n"
        "  {\"kind\": \"stereo_sample\", \"instrument\": 2, \"name\": \"Wide\"},\n"
        "  {\"kind\": \"truncated_sample\", \"instrument\": 3, \"name\": \"Caf\xC3\xA9 "
        "\xE2\x96\xA0\", \"silent_frames\": 60}\n"
        "]}\n");
}

TEST(Report, AModuleThatLosesNothingSaysSoInOneLine) {
    const Converted c = convert(small_module());
    EXPECT_TRUE(c.findings.empty())
        << describe(c.findings.module_findings()) << describe(c.findings.instrument_findings());
    EXPECT_EQ(report_text(c.findings),
              "The NTK song holds all of the module that this report checks.\n");
    EXPECT_EQ(report_json(c.findings, "a.xm", "b.ntk"),
              "{\"source\": \"a.xm\", \"destination\": \"b.ntk\", \"findings\": []}\n");
}

// ---- the edges of each kind ----

namespace {

struct FindingsCase {
    const char* what;
    std::function<Bytes()> module;
    std::vector<finding> module_findings;
    std::vector<finding> instrument_findings;
    conversion_options options = {};
};

Bytes pingpong_loops() {
    XmBuilder xm;
    xm.add_instrument("both bits", {with_loop(wave(10), 3, 0, 4)});
    xm.add_instrument("empty", {with_loop(wave(10), 2, 3, 0)});
    xm.add_instrument("past the end", {with_loop(wave(10), 2, 10, 4)});
    // 16-bit: one byte of loop is no frame.
    xm.add_instrument("half a frame", {with_loop(XmSample::pcm16({1, 2, 3}), 2, 2, 1)});
    xm.add_instrument("16-bit", {with_loop(XmSample::pcm16({1, 2, 3}), 2, 0, 4)});
    xm.add_instrument("forward", {with_loop(wave(10), 1, 0, 4)});
    // Start plus length wraps modulo 2^32 to a loop end before the start.
    xm.add_instrument("wraps", {with_loop(wave(10), 2, 2, 0xFFFFFFFFu)});
    // One frame plays the same either way; so does a loop the sample's end cuts to one frame.
    xm.add_instrument("one frame", {with_loop(wave(10), 2, 4, 1)});
    xm.add_instrument("cut to one", {with_loop(wave(10), 2, 9, 5)});
    return xm.bytes();
}

const FindingsCase findings_cases[] = {
    {"a Sk@le Tracker header of 243 bytes holds every field, and the next instrument follows",
     [] {
         XmBuilder xm;
         XmInstrument& skale = xm.add_instrument("skale", {wave(8)});
         skale.stored_size = 243;
         skale.volume_type = 1;
         skale.volume_points = 12;
         skale.vibrato_depth = 3;
         skale.vibrato_rate = 2;
         skale.fadeout = 0x0102;
         XmSample hard_left = wave(4);
         hard_left.panning = 0;
         xm.add_instrument("next", {hard_left}).stored_size = 243;
         return xm.bytes();
     },
     {},
     {of_instrument(1, K::volume_envelope, 12), of_instrument(1, K::auto_vibrato, 3, 2),
      of_instrument(1, K::fadeout, 0x0102), of_instrument(2, K::sample_panning, 0)}},
    {"a header cut inside the extension: the fields it leaves out are zero",
     [] {
         XmBuilder xm;
         XmInstrument& cut = xm.add_instrument("cut", {wave(8)});
         cut.stored_size = 29 + 210;  // ends before the fade-out
         cut.vibrato_depth = 5;
         cut.vibrato_rate = 7;
         fading(cut, 9);
         return xm.bytes();
     },
     {},
     {of_instrument(1, K::volume_envelope, 2), of_instrument(1, K::auto_vibrato, 5, 7)}},
    {"an instrument without samples has no findings, whatever its header stores",
     [] {
         XmBuilder xm;
         XmInstrument& empty = xm.add_instrument("empty");
         empty.size_field = 263;
         empty.volume_type = 1;
         empty.fadeout = 100;
         empty.vibrato_depth = 4;
         xm.add_instrument("garbage", {}).size_field = 33;
         xm.instrument(1).after_head = {0xFF, 0xFF, 0xFF, 0xFF};
         return xm.bytes();
     },
     {},
     {}},
    {"the file ends inside the first sample: silence, and the instruments after it are lost",
     [] {
         XmBuilder xm;
         xm.add_instrument("whole", {wave(5)});
         XmSample cut = XmSample::pcm16(std::vector<std::int16_t>(50, 7));
         fading(xm.add_instrument("cut", {cut}), 3);
         fading(xm.add_instrument("lost", {wave(5)}), 4);
         Bytes b = xm.bytes();
         // The last instrument (263 + 40 + 5 bytes) and 80 of the 100 data bytes are missing.
         b.resize(b.size() - (263 + 40 + 5) - 80);
         return b;
     },
     {module_finding(K::dropped_instruments, 3, 1)},
     {of_instrument(2, K::volume_envelope, 2), of_instrument(2, K::fadeout, 3),
      of_instrument(2, K::truncated_sample, 40)}},
    {"the file ends inside an instrument header: that instrument and the rest are lost",
     [] {
         XmBuilder xm;
         xm.add_instrument("whole", {wave(5)});
         xm.add_instrument("cut", {wave(5)}).fadeout = 3;
         xm.add_instrument("never read");
         Bytes b = xm.bytes();
         b.resize(b.size() - 29 - 5 - 40 - 100);
         return b;
     },
     {module_finding(K::dropped_instruments, 2, 2)},
     {}},
    {"the file ends in the data of a second sample: the record stays, the next is lost",
     [] {
         XmBuilder xm;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}});
         xm.add_instrument("two", {wave(5), wave(50)}).note_map[48] = 1;
         xm.add_instrument("lost", {wave(5)});
         Bytes b = xm.bytes();
         b.resize(b.size() - (263 + 40 + 5) - 10);
         return b;
     },
     {module_finding(K::dropped_instruments, 2, 1)},
     {of_instrument(1, K::extra_samples, 1, 1), of_instrument(1, K::note_map, 1)}},
    {"a sample longer than the file: its instrument's settings are not reported",
     [] {
         XmBuilder xm;
         xm.add_instrument("fine", {wave(5)});
         XmSample liar = wave(5);
         liar.length = 1u << 30;
         fading(xm.add_instrument("liar", {liar}), 77);
         xm.add_instrument("after", {wave(5)});
         return xm.bytes();
     },
     {module_finding(K::dropped_instruments, 2, 2)},
     {}},
    {"instrument 129 is not read; instrument 128 is reported as 128",
     [] {
         XmBuilder xm;
         for (int i = 0; i < 127; ++i) xm.add_instrument("");
         fading(xm.add_instrument("last", {wave(4)}), 1);
         fading(xm.add_instrument("beyond", {wave(4)}), 2);
         return xm.bytes();
     },
     {module_finding(K::instruments_beyond_128, 1)},
     {of_instrument(128, K::volume_envelope, 2), of_instrument(128, K::fadeout, 1)}},
    {"a fade-out only with the volume envelope on: key-off silences the note without it",
     [] {
         XmBuilder xm;
         xm.add_instrument("no envelope", {wave(4)}).fadeout = 500;
         XmInstrument& off = xm.add_instrument("sustain bit only", {wave(4)});
         off.volume_type = 2;
         off.volume_points = 3;
         off.fadeout = 600;
         XmInstrument& panning = xm.add_instrument("panning envelope", {wave(4)});
         panning.panning_type = 1;
         panning.panning_points = 2;
         panning.fadeout = 700;
         fading(xm.add_instrument("on", {wave(4)}), 800);
         return xm.bytes();
     },
     {},
     {of_instrument(3, K::panning_envelope, 2), of_instrument(4, K::volume_envelope, 2),
      of_instrument(4, K::fadeout, 800)}},
    {"envelopes: bit 0 alone turns one on, with any point count",
     [] {
         XmBuilder xm;
         XmInstrument& a = xm.add_instrument("sustain only", {wave(4)});
         a.volume_type = 6;  // sustain and loop, but off
         a.volume_points = 5;
         a.panning_type = 2;
         XmInstrument& b = xm.add_instrument("no points", {wave(4)});
         b.volume_type = 1;
         b.panning_type = 7;
         b.panning_points = 13;
         return xm.bytes();
     },
     {},
     {of_instrument(2, K::volume_envelope, 0), of_instrument(2, K::panning_envelope, 13)}},
    {"restart positions within the song only; flags other than 0 are the linear table",
     [] {
         XmBuilder xm;
         xm.orders = {0, 0, 0};
         xm.restart = 3;  // past the song's last position: restarts at 0
         xm.flags = 2;
         return xm.bytes();
     },
     {},
     {}},
    {"the last position of the song is a restart position",
     [] {
         XmBuilder xm;
         xm.orders = {0, 0, 0};
         xm.restart = 2;
         return xm.bytes();
     },
     {module_finding(K::restart_position, 2)},
     {}},
    {"ping-pong loops that play: type 3 counts, an empty, out-of-sample or one-frame loop does not",
     pingpong_loops,
     {},
     {of_instrument(1, K::pingpong_loop), of_instrument(5, K::pingpong_loop),
      of_instrument(7, K::pingpong_loop)}},
    {"unrolled, a ping-pong loop is kept; one whose end would pass 2^32 is not",
     pingpong_loops,
     {},
     {of_instrument(7, K::pingpong_loop)},
     {.unroll_pingpong = true}},
    {"the song's notes on other samples count, each time the song plays them, where one of "
     "them has data (a frame); a note mapped past the samples plays nothing",
     [] {
         XmBuilder xm;
         xm.orders = {0, 0};
         // Instrument 1's note plays nothing; of instrument 2's, note 1 plays the third sample,
         // note 3 (twice, the second time without an instrument number) the empty second, note
         // 2 the first and note 96 nothing.
         xm.add_pattern_cells(
             8, {{0, 0, 1, 1}, {1, 0, 1, 2}, {2, 0, 96, 2}, {3, 0, 2, 2}, {4, 0, 3, 2}, {5, 0, 3}});
         XmInstrument& one = xm.add_instrument("one sample", {wave(4)});
         one.note_map.fill(1);
         XmSample half = XmSample::pcm16({});
         half.data = {0x01};  // one byte of 16-bit data: no frame
         XmInstrument& three = xm.add_instrument("three", {wave(4), half, XmSample::pcm16({5})});
         three.note_map[0] = 2;
         three.note_map[2] = 1;
         three.note_map[95] = 15;  // a sample the instrument does not have is still not the first
         return xm.bytes();
     },
     {},
     {of_instrument(2, K::extra_samples, 2, 1), of_instrument(2, K::note_map, 6)}},
    {"a stereo first sample is mixed down; an empty one, and one after the first, are not",
     // (No note plays the one after the first: it loses nothing.)
     [] {
         XmBuilder xm;
         xm.add_instrument("16-bit", {XmSample::stereo16({100, -100}, {7, 8})});
         XmSample one_byte_each = XmSample::stereo8({1}, {2});  // one frame
         xm.add_instrument("one frame", {one_byte_each});
         XmSample half = XmSample::stereo8({}, {});
         half.data = {0x05};  // one byte of two channels: no frame
         xm.add_instrument("no frame", {half});
         xm.add_instrument("second", {wave(4), XmSample::stereo8({1, 2}, {3, 4})});
         XmSample adpcm_marked = XmSample::stereo8({1, 2}, {3, 4});
         adpcm_marked.reserved = 0xAD;  // the stereo bit wins: read as stereo, and reported so
         xm.add_instrument("marked", {adpcm_marked});
         return xm.bytes();
     },
     {},
     {of_instrument(1, K::stereo_sample), of_instrument(2, K::stereo_sample),
      of_instrument(5, K::stereo_sample)}},
    {"an instrument none of whose samples holds data plays nothing: no finding; one whose "
     "first sample is empty plays the other",
     [] {
         XmBuilder xm;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}, {1, 0, 49, 2}});
         XmSample hard_left = XmSample::pcm8({});
         hard_left.panning = 0;
         hard_left.type = 0x22;  // a ping-pong stereo sample, without data
         XmSample half = XmSample::pcm16({});
         half.data = {0x01};  // one byte of 16-bit data: no frame
         XmInstrument& silent = xm.add_instrument("no data", {hard_left, half, XmSample::pcm8({})});
         silent.note_map.fill(1);
         fading(silent, 300);
         silent.panning_type = 1;
         silent.vibrato_depth = 4;
         silent.vibrato_rate = 2;
         // The first sample empty, the second with data: the song keeps the second, and what
         // the instrument does is heard through it, but nothing of the empty first one is.
         XmInstrument& second = xm.add_instrument("second", {hard_left, wave(4)});
         second.note_map.fill(1);
         fading(second, 400);
         return xm.bytes();
     },
     {},
     {of_instrument(2, K::empty_first_sample, 1, 1), of_instrument(2, K::volume_envelope, 2),
      of_instrument(2, K::fadeout, 400)}},
    {"more samples that hold no data, and the notes mapped to them, lose nothing",
     [] {
         XmBuilder xm;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}});
         XmInstrument& ins =
             xm.add_instrument("empty others", {wave(4), XmSample::pcm8({}), XmSample::pcm16({})});
         ins.note_map.fill(2);
         return xm.bytes();
     },
     {},
     {}},
    {"an auto-vibrato without depth or without rate never moves",
     [] {
         XmBuilder xm;
         xm.add_instrument("rate 0", {wave(4)}).vibrato_depth = 128;
         XmInstrument& depth0 = xm.add_instrument("depth 0", {wave(4)});
         depth0.vibrato_rate = 9;
         depth0.vibrato_sweep = 3;
         XmInstrument& both = xm.add_instrument("both", {wave(4)});
         both.vibrato_depth = 1;
         both.vibrato_rate = 1;
         return xm.bytes();
     },
     {},
     {of_instrument(3, K::auto_vibrato, 1, 1)}},
    {"a volume envelope flat at 64 changes nothing before key-off; its fade-out is heard",
     [] {
         XmBuilder xm;
         XmInstrument& flat = xm.add_instrument("flat", {wave(4)});
         fading(flat, 500);
         flat.volume_levels = {64, 64, 0, 0};  // the points after the second are not used
         XmInstrument& no_fade = xm.add_instrument("flat, no fade-out", {wave(4)});
         no_fade.volume_type = 1;
         no_fade.volume_points = 12;
         no_fade.volume_levels.fill(64);
         XmInstrument& dip = xm.add_instrument("one point lower", {wave(4)});
         fading(dip, 600);
         dip.volume_levels = {64, 63};
         XmInstrument& none = xm.add_instrument("no points", {wave(4)});
         none.volume_type = 1;
         none.volume_levels.fill(64);
         return xm.bytes();
     },
     {},
     {of_instrument(1, K::fadeout, 500), of_instrument(3, K::volume_envelope, 2),
      of_instrument(3, K::fadeout, 600), of_instrument(4, K::volume_envelope, 0)}},
    {"128 rows fit a block; cells of row 128 do not",
     [] {
         XmBuilder xm;
         xm.channels = 1;
         xm.add_pattern_cells(128, {{127, 0, 49, 1}});
         xm.add_pattern(128, pack_cells(129, 1, {}));
         xm.add_pattern_cells(129, {});
         return xm.bytes();
     },
     {module_finding(K::rows_beyond_128, 1, 128), module_finding(K::rows_beyond_128, 2, 129)},
     {}},
};

void PrintTo(const FindingsCase& c, std::ostream* os) { *os << c.what; }

class FindingsEdges : public testing::TestWithParam<FindingsCase> {};

}  // namespace

TEST_P(FindingsEdges, AsTheBytesSay) {
    const FindingsCase& c = GetParam();
    const Converted got = convert(c.module(), c.options);
    EXPECT_EQ(describe(got.findings.module_findings()), describe(c.module_findings));
    EXPECT_EQ(describe(got.findings.instrument_findings()), describe(c.instrument_findings));
}

INSTANTIATE_TEST_SUITE_P(Report, FindingsEdges, testing::ValuesIn(findings_cases));

// ---- texts ----

// Names are FastTracker 2's code page 437, shown as UTF-8.
TEST(Report, InstrumentNamesDecodedFromCodePage437) {
    struct Case {
        std::string stored;  // up to 22 bytes, zero-filled
        std::string shown;
    };
    const Case cases[] = {
        {"Bass", "Bass"},
        {"  indented  ", "  indented"},
        {std::string("a\0b", 3), "a b"},    // bytes after a zero are shown too
        {"tab\there\x1F\x7F", "tab here"},  // control bytes are spaces
        {"\x80\x81\x9B\x9E\x9F", "\xC3\x87\xC3\xBC\xC2\xA2\xE2\x82\xA7\xC6\x92"},  // Ç ü ¢ ₧ ƒ
        {"\xB0\xC4\xDB\xE0\xE3",
         "\xE2\x96\x91\xE2\x94\x80\xE2\x96\x88\xCE\xB1\xCF\x80"},      // ░ ─ █ α π
        {"\xF1\xFD\xFE\xFF", "\xC2\xB1\xC2\xB2\xE2\x96\xA0\xC2\xA0"},  // ± ² ■ and the hard space
        {std::string(22, ' '), ""},
        {"22 bytes, all of them.", "22 bytes, all of them."},
    };
    for (const Case& c : cases) {
        std::uint8_t field[22] = {};
        std::copy(c.stored.begin(), c.stored.end(), field);
        EXPECT_EQ(xm_text_utf8(field, sizeof field), c.shown) << c.stored;
    }
}

// Whatever the file names hold, the JSON stays valid: quotes, backslashes and control characters
// (C0 and C1) escaped, bytes that are not UTF-8 replaced.
TEST(Report, JsonNamesAreEscapedAndValidUtf8) {
    const Findings none;
    const auto source_of = [&](std::string_view name) {
        const std::string json = report_json(none, name, "x.ntk");
        const std::string head = "{\"source\": ";
        return json.substr(head.size(), json.find(", \"destination\"") - head.size());
    };
    EXPECT_EQ(source_of("dir/\"quoted\" \\ name.xm"), "\"dir/\\\"quoted\\\" \\\\ name.xm\"");
    EXPECT_EQ(source_of("new\nline\x01.xm"), "\"new\\u000aline\\u0001.xm\"");
    // C1 controls (U+009B is CSI, U+009D OSC on an 8-bit terminal) escaped like C0.
    EXPECT_EQ(source_of("a\xC2\x9B"
                        "b\xC2\x9D"
                        "c\xC2\xA0.xm"),
              "\"a\\u009bb\\u009dc\xC2\xA0.xm\"");
    EXPECT_EQ(source_of("caf\xC3\xA9 \xE2\x96\xA0 \xF0\x9F\x8E\xB5.xm"),
              "\"caf\xC3\xA9 \xE2\x96\xA0 \xF0\x9F\x8E\xB5.xm\"");  // UTF-8 as it is
    // Latin-1 é, a stray continuation byte, a cut sequence, an overlong slash, a surrogate.
    EXPECT_EQ(source_of("caf\xE9 \x80 \xE2\x96 \xC0\xAF \xED\xA0\x80.xm"),
              "\"caf\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.xm\"");
}

// ---- the layouts before 1.04 ----

namespace {

// The instrument headers of these layouts are read before the patterns and kept; the findings
// must come out as when each header is followed by its data.
Bytes findings_in_layout(std::uint16_t version) {
    XmBuilder xm;
    xm.version = version;
    xm.channels = 2;
    xm.orders = {0, 1};
    xm.restart = 1;
    xm.flags = 0;
    // Note 41 plays Lead's second sample; the portamento moves a pitch.
    xm.add_pattern_cells(4, {{0, 0, 41, 1}, {1, 1, {}, {}, {}, 0x1, 0x08}});
    xm.add_pattern_cells(130, {{129, 1, 50, 2}});
    XmSample first = with_loop(wave(10), 2, 2, 4);
    first.panning = 16;
    XmInstrument& lead = xm.add_instrument("Lead", {first, XmSample::pcm16({1, 2})});
    lead.note_map[40] = 1;
    lead.volume_type = 1;
    lead.volume_points = 3;
    lead.panning_type = 1;
    lead.panning_points = 2;
    lead.vibrato_depth = 6;
    lead.vibrato_rate = 9;
    lead.fadeout = 300;
    XmInstrument& empty = xm.add_instrument("empty");  // its header stores settings: none count
    empty.size_field = 263;
    empty.fadeout = 5;
    xm.add_instrument("Skale", {wave(6)}).stored_size = 243;
    xm.instrument(2).vibrato_depth = 2;
    xm.instrument(2).vibrato_rate = 5;
    xm.add_instrument("Wide", {XmSample::stereo16({1, 2, 3}, {4, 5, 6})});
    xm.add_instrument("Cut", {wave(50)});
    Bytes file = xm.bytes();
    file.resize(file.size() - 20);  // the last sample's data is last in every layout
    return file;
}

}  // namespace

TEST(Report, TheLayoutsBefore104GiveTheSameFindings) {
    const std::string text =
        "What the NTK song does not hold:\n"
        "Module: restart position 1\n"
        "Module: pattern 1, 130 rows: cells from row 128 on dropped\n"
        "Module: Amiga frequency table\n"
        "Instrument 1 \"Lead\": 1 more sample (1 with data), 1 note of the song plays them, "
        "volume "
        "envelope (3 points), panning envelope (2 points), auto-vibrato (depth 6, rate 9), "
        "fade-out 300, ping-pong loop (made a forward loop; --unroll-pingpong keeps it), sample "
        "panning 16 (left)\n"
        "Instrument 3 \"Skale\": auto-vibrato (depth 2, rate 5)\n"
        "Instrument 4 \"Wide\": stereo sample (mixed down to mono)\n"
        "Instrument 5 \"Cut\": sample cut short (20 frames of silence)\n"
        "Totals: 3 module findings, 11 findings in 4 of 5 instruments\n";
    const Converted current = convert(findings_in_layout(0x0104));
    EXPECT_EQ(report_text(current.findings), text);
    for (const std::uint16_t version : {0x0102, 0x0103}) {
        SCOPED_TRACE(version);
        const Converted old = convert(findings_in_layout(version));
        EXPECT_EQ(report_text(old.findings), text);
        EXPECT_EQ(report_json(old.findings, "a.xm", "a.ntk"),
                  report_json(current.findings, "a.xm", "a.ntk"));
    }
}

// The warning for instruments beyond 128 and the finding agree: both when the stage took up all
// 128 numbers, neither at 128. A stage that ended early prints only its own warning, and the
// report names both losses, the instruments it made empty and those past 128, in every layout.
TEST(Report, InstrumentsBeyond128AndDamageInEveryLayout) {
    struct Case {
        const char* what;
        unsigned instruments;
        int damaged;  // the instrument (from 0) whose sample claims more than the file, or -1
        std::vector<finding> findings;
        std::string_view warning;  // the stage's last words
    };
    const Case cases[] = {
        {"130",
         130,
         -1,
         {module_finding(K::instruments_beyond_128, 2)},
         message::warn_instruments_dropped},
        {"128", 128, -1, {}, ""},
        {"130, the fifth too long",
         130,
         4,
         {module_finding(K::instruments_beyond_128, 2),
          module_finding(K::dropped_instruments, 5, 124)},
         message::warn_sample_length},
        {"3, the second too long",
         3,
         1,
         {module_finding(K::dropped_instruments, 2, 2)},
         message::warn_sample_length},
    };
    for (const Case& c : cases) {
        for (const std::uint16_t version : {0x0102, 0x0103, 0x0104}) {
            SCOPED_TRACE(std::string(c.what) + " instruments, version " + std::to_string(version));
            XmBuilder xm;
            xm.version = version;
            xm.add_pattern_cells(4, {{0, 0, 49, 1}});
            for (unsigned i = 0; i < c.instruments; ++i) {
                XmSample s = wave(4);
                if (static_cast<int>(i) == c.damaged) s.length = 1u << 30;
                xm.add_instrument("", {s});
            }
            const Converted got = convert(xm.bytes());
            EXPECT_EQ(describe(got.findings.module_findings()), describe(c.findings));
            EXPECT_TRUE(got.findings.instrument_findings().empty());
            // A mark for each instrument taken up: up to the damaged one, else all 128 at most.
            const std::string marks(c.damaged >= 0 ? static_cast<std::size_t>(c.damaged + 1)
                                                   : std::min(c.instruments, 128u),
                                    progress_mark);
            EXPECT_TRUE(got.transcript.ends_with(std::string(message::instrument_label) + marks +
                                                 std::string(c.warning)))
                << got.transcript;
        }
    }
}

// ---- a module refused for more than a song holds ----

// The report of a refusal says how much is too much and what to do: tracks without notes can
// simply go; beyond those, notes have to move.
TEST(Report, RefusalSaysWhatToDo) {
    struct Case {
        std::vector<refusal_limit> limits;
        std::string text;
        std::string refused;  // the JSON's "refused" object
    };
    const auto tracks = [](std::uint32_t count, std::uint32_t with_notes) {
        return refusal_limit{fatal_kind::too_many_tracks, {count, 16, with_notes}};
    };
    const auto patterns = [](std::uint32_t count) {
        return refusal_limit{fatal_kind::too_many_patterns, {count, 128, 0}};
    };
    const Case cases[] = {
        {{tracks(18, 18)},
         "Refused: the module has 18 tracks, 18 of them with notes, and an NTK song holds 16: "
         "merge or remove 2 tracks with notes in the tracker, then convert it again.\n",
         "{\"kind\": \"too_many_tracks\", \"channels\": 18, \"with_notes\": 18, \"limit\": 16, "
         "\"limits\": [{\"what\": \"tracks\", \"count\": 18, \"used\": 18, \"limit\": 16}]}"},
        {{tracks(20, 12)},
         "Refused: the module has 20 tracks, 12 of them with notes, and an NTK song holds 16: "
         "remove 4 tracks without notes in the tracker, then convert it again.\n",
         "{\"kind\": \"too_many_tracks\", \"channels\": 20, \"with_notes\": 12, \"limit\": 16, "
         "\"limits\": [{\"what\": \"tracks\", \"count\": 20, \"used\": 12, \"limit\": 16}]}"},
        {{tracks(17, 16)},
         "Refused: the module has 17 tracks, 16 of them with notes, and an NTK song holds 16: "
         "remove 1 track without notes in the tracker, then convert it again.\n",
         "{\"kind\": \"too_many_tracks\", \"channels\": 17, \"with_notes\": 16, \"limit\": 16, "
         "\"limits\": [{\"what\": \"tracks\", \"count\": 17, \"used\": 16, \"limit\": 16}]}"},
        {{tracks(26, 25)},
         "Refused: the module has 26 tracks, 25 of them with notes, and an NTK song holds 16: "
         "remove the 1 track without notes and merge or remove 9 tracks with notes in the "
         "tracker, then convert it again.\n",
         "{\"kind\": \"too_many_tracks\", \"channels\": 26, \"with_notes\": 25, \"limit\": 16, "
         "\"limits\": [{\"what\": \"tracks\", \"count\": 26, \"used\": 25, \"limit\": 16}]}"},
        {{patterns(129)},
         "Refused: the module has 129 patterns, and an NTK song holds 128: remove 1 pattern in "
         "the tracker (unused ones first), then convert it again.\n",
         "{\"kind\": \"too_many_patterns\", \"patterns\": 129, \"limit\": 128, \"limits\": "
         "[{\"what\": \"patterns\", \"count\": 129, \"limit\": 128}]}"},
        // Both limits: the one of the message first, and everything that has to go at once.
        {{tracks(22, 20), patterns(145)},
         "Refused: the module has 22 tracks, 20 of them with notes, and 145 patterns, and an NTK "
         "song holds 16 tracks and 128 patterns: remove the 2 tracks without notes and merge or "
         "remove 4 tracks with notes and remove 17 patterns (unused ones first) in the tracker, "
         "then convert it again.\n",
         "{\"kind\": \"too_many_tracks\", \"channels\": 22, \"with_notes\": 20, \"limit\": 16, "
         "\"limits\": [{\"what\": \"tracks\", \"count\": 22, \"used\": 20, \"limit\": 16}, "
         "{\"what\": \"patterns\", \"count\": 145, \"limit\": 128}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal_text(c.limits), c.text);
        EXPECT_EQ(refusal_json(c.limits, "a \"b\".xm", "a.ntk"),
                  "{\"source\": \"a \\\"b\\\".xm\", \"destination\": \"a.ntk\", \"refused\": " +
                      c.refused + ", \"findings\": []}\n");
        if (c.limits.size() == 1) {
            EXPECT_EQ(refusal_text(c.limits[0].kind, c.limits[0].figures), c.text);
        }
    }
}

// The panning is a figure, and the words say how far from the centre: slightly within 32 of it
// (96 to 160), else not.
TEST(Report, SamplePanningSaysHowFar) {
    XmBuilder xm;
    xm.add_pattern_cells(8, {{0, 0, 49, 1}, {1, 0, 49, 2}, {2, 0, 49, 3}, {3, 0, 49, 4}});
    for (const std::uint8_t panning : {130, 255, 160, 161}) {
        XmSample s = wave(4);
        s.panning = panning;
        xm.add_instrument("p" + std::to_string(panning), {s});
    }
    const Converted c = convert(xm.bytes());
    EXPECT_EQ(describe(c.findings.instrument_findings()),
              "sample_panning #1 (130, 0)\nsample_panning #2 (255, 0)\n"
              "sample_panning #3 (160, 0)\nsample_panning #4 (161, 0)\n");
    const std::string text = report_text(c.findings);
    for (const char* line : {"Instrument 1 \"p130\": sample panning 130 (slightly right)\n",
                             "Instrument 2 \"p255\": sample panning 255 (right)\n",
                             "Instrument 3 \"p160\": sample panning 160 (slightly right)\n",
                             "Instrument 4 \"p161\": sample panning 161 (right)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// The Amiga frequency table is heard only where a cell of a pattern the song plays moves a pitch;
// FastTracker 2 plays every note at the same pitch with either table.
TEST(Report, AmigaTableOnlyWhereAPitchMoves) {
    const struct {
        const char* what;
        XmCell cell;  // on row 1 of pattern 0, after a note on row 0
        bool heard;
    } cases[] = {
        {"a plain note", {1, 0, 50, 1}, false},
        {"arpeggio 000 is no effect", {1, 0, {}, {}, {}, 0x0, 0x00}, false},
        {"arpeggio 037", {1, 0, {}, {}, {}, 0x0, 0x37}, true},
        {"portamento up", {1, 0, {}, {}, {}, 0x1, 0x10}, true},
        {"portamento down", {1, 0, {}, {}, {}, 0x2, 0x10}, true},
        {"tone portamento", {1, 0, 60, {}, {}, 0x3, 0x08}, true},
        {"vibrato", {1, 0, {}, {}, {}, 0x4, 0x44}, true},
        {"tone portamento and volume slide", {1, 0, {}, {}, {}, 0x5, 0x01}, true},
        {"vibrato and volume slide", {1, 0, {}, {}, {}, 0x6, 0x01}, true},
        {"fine portamento up E1x", {1, 0, {}, {}, {}, 0xE, 0x12}, true},
        {"fine portamento down E2x", {1, 0, {}, {}, {}, 0xE, 0x23}, true},
        {"E3x is no pitch", {1, 0, {}, {}, {}, 0xE, 0x31}, false},
        {"extra fine portamento X1x", {1, 0, {}, {}, {}, 0x21, 0x15}, true},
        {"extra fine portamento X2x", {1, 0, {}, {}, {}, 0x21, 0x25}, true},
        {"volume slide", {1, 0, {}, {}, {}, 0xA, 0x0F}, false},
        {"volume column: vibrato speed Sx", {1, 0, {}, {}, 0xA3}, true},
        {"volume column: vibrato Vx", {1, 0, {}, {}, 0xB4}, true},
        {"volume column: tone portamento MF", {1, 0, {}, {}, 0xFF}, true},
        {"volume column: set volume", {1, 0, {}, {}, 0x40}, false},
        {"volume column: panning", {1, 0, {}, {}, 0xC8}, false},
    };
    for (const auto& c : cases) {
        for (const std::uint16_t flags : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (flags == 0 ? ", Amiga" : ", linear"));
            XmBuilder xm;
            xm.flags = flags;
            xm.add_pattern_cells(4, {{0, 0, 49, 1}, c.cell});
            // A pattern the song never plays moves a pitch without being heard.
            xm.add_pattern_cells(4, {{0, 0, {}, {}, {}, 0x4, 0x44}});
            xm.add_instrument("one", {wave(4)});
            const Converted got = convert(xm.bytes());
            EXPECT_EQ(describe(got.findings.module_findings()),
                      c.heard && flags == 0 ? "amiga_frequency_table #0 (0, 0)\n" : "");
        }
    }
}
