// SPDX-License-Identifier: MIT
// Instrument and sample conversion: the 128 NTK instrument records.
//
// Expected records are assembled here from the format's rules, never from the converter:
//   head (138)  = XM name bytes 0..18, a zero byte, 0xFF, 0x00, the 116-byte default block;
//   slot        = 1, the 22-byte sample name and 234 zeros, base note (72 - relative note),
//                 loop start, loop end (min(start + length, sample length)), loop flag, length,
//                 finetune as stored, volume / 64 as a float, a zero dword, the frames as signed
//                 16-bit values, and the end byte 0x01; lengths and loop points count frames;
//   record      = head, slot 0 and 15 zero bytes; head and 16 zero bytes without a sample;
//   fill record = a head with an all-zero name, and 16 zero bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "convert.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "ntk_reader.hpp"
#include "corpus.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

using namespace velmar;
using namespace velmar::test;

// The largest single allocation while `tracking` is set: the memory test below shows that the
// stage's buffers do not grow with the samples it converts and passes over.
namespace {
bool tracking = false;
std::size_t largest_allocation = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (tracking && n > largest_allocation) largest_allocation = n;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The instrument default block, 116 bytes, in the tests' own transcription (ntk_reader.cpp).
const Bytes default_block(ntk_instrument_default_block_bytes.begin(),
                          ntk_instrument_default_block_bytes.end());

const std::string length_warning = "\nWarning: problem with sample length !";
const std::string truncated_warning = "\nWarning: sourcefile is truncated !";

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A text as a zero-filled 22-byte XM name field.
Bytes name22(const std::string& text) {
    Bytes b(22, 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 22), b.begin());
    return b;
}

Bytes head(const std::string& name) {
    const Bytes n = name22(name);
    Bytes b(n.begin(), n.begin() + 19);
    b.insert(b.end(), {0x00, 0xFF, 0x00});
    append(b, default_block);
    return b;
}

Bytes fill_record() {
    Bytes b(20, 0);
    b.insert(b.end(), {0xFF, 0x00});
    append(b, default_block);
    b.resize(b.size() + 16, 0);
    return b;
}

Bytes record_without_sample(const std::string& name) {
    Bytes b = head(name);
    b.resize(b.size() + 16, 0);
    return b;
}

struct Slot {
    std::string name;
    std::vector<std::int16_t> frames;
    std::uint8_t base_note = 72;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
    std::uint8_t loop_flag = 0;
    std::uint8_t finetune = 0;
    std::uint32_t volume_bits = 0x3F800000;  // 1.0, from the builder's volume 64
};

Bytes slot_bytes(const Slot& s) {
    Bytes b{1};
    append(b, name22(s.name));
    b.resize(b.size() + 234, 0);
    b.push_back(s.base_note);
    put32(b, s.loop_start);
    put32(b, s.loop_end);
    b.push_back(s.loop_flag);
    put32(b, static_cast<std::uint32_t>(s.frames.size()));
    b.push_back(s.finetune);
    put32(b, s.volume_bits);
    put32(b, 0);
    for (std::int16_t f : s.frames) {
        b.push_back(static_cast<std::uint8_t>(f));
        b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(f) >> 8));
    }
    b.push_back(0x01);
    return b;
}

Bytes record_with_sample(const std::string& name, const Slot& s) {
    Bytes b = head(name);
    append(b, slot_bytes(s));
    b.resize(b.size() + 15, 0);
    return b;
}

// The given records, then fill records up to 128.
Bytes section(const std::vector<Bytes>& records) {
    Bytes b;
    for (const Bytes& r : records) append(b, r);
    for (std::size_t i = records.size(); i < 128; ++i) append(b, fill_record());
    return b;
}

// 8-bit values as NTK frames: each value times 255.
std::vector<std::int16_t> frames8(const std::vector<std::int8_t>& values) {
    std::vector<std::int16_t> f;
    for (std::int8_t v : values) f.push_back(static_cast<std::int16_t>(v * 255));
    return f;
}

// Reports the first difference of two long byte strings instead of dumping them.
std::string first_difference(const Bytes& got, const Bytes& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + ": got " + std::to_string(got[i]) + ", want " +
                   std::to_string(want[i]);
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    return "";
}

struct InstrumentRun {
    Bytes out;
    std::string console;
    std::uint64_t read_to;
};

// Runs the instrument stage on a module without patterns: it starts right after the
// 336-byte module header, with the instrument count of the module header.
InstrumentRun run_instruments(const Bytes& file) {
    MemorySource source(file);
    Reader src(source);
    src.skip(336);
    xm_module_header header;
    header.instrument_count = u16_at(file, 72);
    MemorySink sink;
    Writer out(sink);
    StringConsole console;
    Transcript transcript(console);
    convert_instruments(header, src, out, transcript);
    out.flush();
    return {sink.bytes, console.out, src.position()};
}

struct SampleRun {
    Bytes slot;
    bool complete;
    std::uint64_t consumed;
};

// `writer_offset` bytes are written before the slot (and left out of the result), so that the
// frames start at an odd place in the writer's buffer.
SampleRun run_sample(const xm_sample_header& h, const Bytes& data, std::size_t skip_first = 0,
                     std::size_t reader_buffer = 256 * 1024, std::size_t writer_buffer = 256 * 1024,
                     std::size_t writer_offset = 0) {
    MemorySource source(data);
    Reader src(source, reader_buffer);
    src.skip(skip_first);
    MemorySink sink;
    Writer out(sink, writer_buffer);
    out.fill(0xEE, writer_offset);
    const bool complete = convert_sample(h, src, out).complete;
    out.flush();
    sink.bytes.erase(sink.bytes.begin(),
                     sink.bytes.begin() + static_cast<std::ptrdiff_t>(writer_offset));
    return {sink.bytes, complete, src.position() - skip_first};
}

xm_sample_header sample_header(std::uint32_t length, std::uint8_t type = 0) {
    xm_sample_header h;
    h.length = length;
    h.type = type;
    h.volume = 64;
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One sample slot
// ---------------------------------------------------------------------------------------------

TEST(ConvertSample, SlotLayoutFieldByField) {
    xm_sample_header h = sample_header(3, 0x01);
    const std::string name = "kick drum, 22 chars ok";  // fills the field; spaces stay spaces
    std::copy(name.begin(), name.end(), h.name.begin());
    h.loop_start = 1;
    h.loop_length = 1;
    h.volume = 32;
    h.finetune = -3;
    h.relative_note = 12;
    const SampleRun r = run_sample(h, {0x01, 0x01, 0xFE});

    Bytes want{1};
    want.insert(want.end(), name.begin(), name.end());
    want.resize(257, 0);
    const Bytes rest = {60,                                  // 257 base note: 72 - 12
                        1,    0,    0,    0,                 // 258 loop start
                        2,    0,    0,    0,                 // 262 loop end: 1 + 1
                        1,                                   // 266 loop flag
                        3,    0,    0,    0,                 // 267 length
                        0xFD,                                // 271 finetune: -3 as stored
                        0,    0,    0,    0x3F,              // 272 volume 0.5
                        0,    0,    0,    0,                 // 276 zero field
                        0xFF, 0x00, 0xFE, 0x01, 0x00, 0x00,  // 280 frames 255, 510, 0
                        0x01};                               // slot end byte
    append(want, rest);
    EXPECT_EQ(r.slot, want);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.consumed, 3u);
}

TEST(ConvertSample, FramesDecodedAndWidened) {
    struct Case {
        const char* what;
        std::uint8_t type;
        Bytes data;
        std::vector<std::int16_t> frames;
    };
    const Case cases[] = {
        {"8-bit 01 01 FE", 0x00, {0x01, 0x01, 0xFE}, {255, 510, 0}},
        {"8-bit 7F 01 wraps to -128", 0x00, {0x7F, 0x01}, {32385, -32640}},
        {"8-bit FF FF", 0x00, {0xFF, 0xFF}, {-255, -510}},
        {"8-bit single value is not decoded", 0x00, {0x80}, {-32640}},
        {"8-bit empty", 0x00, {}, {}},
        {"16-bit 0001 FFFF", 0x10, {0x01, 0x00, 0xFF, 0xFF}, {1, 0}},
        {"16-bit 7FFF 0001 wraps", 0x10, {0xFF, 0x7F, 0x01, 0x00}, {32767, -32768}},
        {"16-bit single value", 0x10, {0x34, 0x12}, {0x1234}},
        {"16-bit empty", 0x10, {}, {}},
        {"16-bit odd length: the odd byte is consumed, not a frame",
         0x10,
         {0x01, 0x00, 0x02, 0x00, 0x07},
         {1, 3}},
        {"16-bit length 1: no frame", 0x10, {0x55}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto length = static_cast<std::uint32_t>(c.data.size());
        Bytes data = c.data;
        data.push_back(0xAA);  // the next sample's first byte: must stay unread
        const SampleRun r = run_sample(sample_header(length, c.type), data);
        Slot want;
        want.frames = c.frames;
        EXPECT_EQ(r.slot, slot_bytes(want));
        EXPECT_EQ(r.slot.size(), 281 + 2 * c.frames.size());
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.consumed, length);
    }
}

TEST(ConvertSample, LengthAndLoopInFrames) {
    struct Case {
        const char* what;
        std::uint8_t type;
        std::uint32_t length, loop_start, loop_length;    // bytes, as stored
        std::uint32_t want_length, want_start, want_end;  // frames
    };
    const Case cases[] = {
        {"16-bit 1000 bytes, loop 200 + 400", 0x11, 1000, 200, 400, 500, 100, 300},
        {"16-bit odd values round down", 0x11, 101, 11, 21, 50, 5, 15},
        {"loop end clamped to the length", 0x01, 50, 10, 100, 50, 10, 50},
        {"loop start beyond the length is kept", 0x01, 50, 80, 0, 50, 80, 50},
        {"loop ending at the length", 0x01, 50, 10, 40, 50, 10, 50},
        {"loop ending one frame before", 0x01, 50, 10, 39, 50, 10, 49},
        {"loop sum wraps modulo 2^32", 0x01, 50, 0xFFFFFFF0u, 0x20, 50, 0xFFFFFFF0u, 0x10},
        {"no loop type: loop points still written", 0x00, 20, 4, 8, 20, 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xm_sample_header h = sample_header(c.length, c.type);
        h.loop_start = c.loop_start;
        h.loop_length = c.loop_length;
        const SampleRun r = run_sample(h, Bytes(c.length, 0));
        ASSERT_GE(r.slot.size(), 280u);
        EXPECT_EQ(u32_at(r.slot, 258), c.want_start);
        EXPECT_EQ(u32_at(r.slot, 262), c.want_end);
        EXPECT_EQ(u32_at(r.slot, 267), c.want_length);
        EXPECT_EQ(r.slot.size(), 281 + 2 * std::size_t{c.want_length});
        EXPECT_EQ(r.consumed, c.length);
    }
}

// The loop flag: the loop bits (0 and 1) of a loop that plays. Bits no tracker gives a meaning
// loop nothing, and a loop without frames or starting at or past the end plays as none; the
// loop's start and end are written as ever. A ping-pong loop of such a kind, or of one frame,
// has nothing to unroll: the slot is the same with --unroll-pingpong.
TEST(ConvertSample, LoopFlagOfALoopThatPlays) {
    struct Case {
        const char* what;
        std::uint8_t type;
        std::uint32_t length, loop_start, loop_length;  // bytes, as stored
        std::uint8_t flag;
        std::uint32_t want_start, want_end;  // frames
        bool unrolled = false;  // a ping-pong loop --unroll-pingpong unrolls (UnrollPingpong)
    };
    const Case cases[] = {
        {"no loop", 0x00, 4, 0, 0, 0, 0, 0},
        {"forward", 0x01, 4, 1, 2, 1, 1, 3},
        {"ping-pong", 0x02, 4, 1, 2, 1, 1, 3, true},
        {"both loop bits", 0x03, 4, 1, 2, 1, 1, 3, true},
        {"16-bit forward", 0x11, 8, 2, 4, 1, 1, 3},
        {"stereo forward", 0x21, 4, 0, 2, 1, 0, 1},
        {"type 0x04, loop points set", 0x04, 4, 1, 2, 0, 1, 3},
        {"type 0x40, loop points set", 0x40, 4, 1, 2, 0, 1, 3},
        {"type 0x14, 16-bit", 0x14, 8, 2, 4, 0, 1, 3},
        {"forward, length 0", 0x01, 4, 1, 0, 0, 1, 1},
        {"ping-pong, length 0", 0x02, 4, 1, 0, 0, 1, 1},
        {"16-bit, one byte of loop: no frame", 0x11, 8, 2, 1, 0, 1, 1},
        {"forward, starting at the end", 0x01, 4, 4, 2, 0, 4, 4},
        {"forward, starting past the end", 0x01, 4, 9, 2, 0, 9, 4},
        {"ping-pong, starting past the end", 0x02, 4, 9, 2, 0, 9, 4},
        {"empty sample with a loop", 0x01, 0, 0, 2, 0, 0, 0},
        {"ping-pong of one frame: a forward loop", 0x02, 4, 3, 1, 1, 3, 4},
        {"ping-pong cut to one frame by the end", 0x02, 4, 3, 9, 1, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xm_sample_header h = sample_header(c.length, c.type);
        h.loop_start = c.loop_start;
        h.loop_length = c.loop_length;
        const Bytes data(c.length, 0);
        Slot want;
        want.frames.assign(c.length >> xm_sample_frame_shift(h), 0);
        want.loop_start = c.want_start;
        want.loop_end = c.want_end;
        want.loop_flag = c.flag;
        const SampleRun plain = run_sample(h, data);
        EXPECT_EQ(plain.slot, slot_bytes(want));
        if (c.unrolled) continue;

        MemorySource source(data);
        Reader src(source);
        MemorySink sink;
        Writer out(sink);
        EXPECT_FALSE(convert_sample(h, src, out, {.unroll_pingpong = true}).unroll_too_long);
        out.flush();
        EXPECT_EQ(sink.bytes, plain.slot);
    }
}

TEST(ConvertSample, BaseNoteAndVolume) {
    struct Case {
        const char* field;
        std::uint8_t value;
        std::size_t offset;
        Bytes want;
    };
    const Case cases[] = {
        {"relative note", 0, 257, {72}},
        {"relative note", 12, 257, {60}},
        {"relative note", 0xF4, 257, {84}},  // -12
        {"relative note", 127, 257, {201}},
        {"relative note", 0x80, 257, {200}},  // -128
        {"volume", 64, 272, {0x00, 0x00, 0x80, 0x3F}},
        {"volume", 0, 272, {0x00, 0x00, 0x00, 0x00}},
        {"volume", 32, 272, {0x00, 0x00, 0x00, 0x3F}},
        {"volume", 1, 272, {0x00, 0x00, 0x80, 0x3C}},    // 0.015625
        {"volume", 255, 272, {0x00, 0x00, 0x7F, 0x40}},  // 3.984375
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
        xm_sample_header h = sample_header(0);
        if (c.field == std::string("relative note"))
            h.relative_note = static_cast<std::int8_t>(c.value);
        if (c.field == std::string("volume")) h.volume = c.value;
        const SampleRun r = run_sample(h, {});
        ASSERT_EQ(r.slot.size(), 281u);
        EXPECT_EQ(Bytes(r.slot.begin() + static_cast<std::ptrdiff_t>(c.offset),
                        r.slot.begin() + static_cast<std::ptrdiff_t>(c.offset + c.want.size())),
                  c.want);
    }
}

TEST(ConvertSample, SamplesLargerThanTheBuffersConvertWhole) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any(-32768, 32767);
    // 8-bit: 700001 frames. 16-bit: 350001 frames, starting at an odd position of the source.
    std::vector<std::int8_t> v8(700001);
    for (auto& v : v8) v = static_cast<std::int8_t>(any(rng) >> 8);
    std::vector<std::int16_t> v16(350001);
    for (auto& v : v16) v = static_cast<std::int16_t>(any(rng));

    const XmSample s8 = XmSample::pcm8(v8);
    SampleRun r = run_sample(sample_header(static_cast<std::uint32_t>(s8.data.size())), s8.data);
    Slot want;
    want.frames = frames8(v8);
    EXPECT_EQ(first_difference(r.slot, slot_bytes(want)), "");
    EXPECT_TRUE(r.complete);
    // Through a small writer at an odd position, frames straddle the writer's buffer too.
    r = run_sample(sample_header(static_cast<std::uint32_t>(s8.data.size())), s8.data, 0, 64, 64,
                   1);
    EXPECT_EQ(first_difference(r.slot, slot_bytes(want)), "");
    EXPECT_TRUE(r.complete);

    const XmSample s16 = XmSample::pcm16(v16);
    Bytes data{0x99};
    append(data, s16.data);
    const xm_sample_header h16 = sample_header(static_cast<std::uint32_t>(s16.data.size()), 0x10);
    want.frames = v16;
    // Frames straddling the reader's refills, the writer's buffer (at an odd position), both.
    struct Buffers {
        std::size_t reader, writer, writer_offset;
    };
    for (const Buffers b : {Buffers{64, 256 * 1024, 0}, Buffers{256 * 1024, 256 * 1024, 0},
                            Buffers{256 * 1024, 64, 1}, Buffers{64, 64, 1}}) {
        SCOPED_TRACE(std::to_string(b.reader) + "/" + std::to_string(b.writer));
        r = run_sample(h16, data, 1, b.reader, b.writer, b.writer_offset);
        EXPECT_EQ(first_difference(r.slot, slot_bytes(want)), "");
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.consumed, s16.data.size());
    }
}

TEST(ConvertSample, SourceEndingInsideTheDataGivesSilence) {
    struct Case {
        const char* what;
        std::uint8_t type;
        std::uint32_t length;
        Bytes data;  // fewer bytes than the length
        std::vector<std::int16_t> frames;
    };
    const Case cases[] = {
        {"8-bit, 4 of 10 bytes", 0x00, 10, {1, 1, 1, 1}, {255, 510, 765, 1020, 0, 0, 0, 0, 0, 0}},
        {"8-bit, nothing", 0x00, 3, {}, {0, 0, 0}},
        {"16-bit, half a frame left", 0x10, 8, {0x05, 0x00, 0x01, 0x00, 0x09}, {5, 6, 0, 0}},
        {"16-bit odd length, the odd byte missing", 0x10, 5, {0x05, 0x00, 0x01, 0x00}, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SampleRun r = run_sample(sample_header(c.length, c.type), c.data);
        Slot want;
        want.frames = c.frames;
        EXPECT_EQ(r.slot, slot_bytes(want));
        EXPECT_FALSE(r.complete);
    }
}

namespace {

// ADPCM frames as the format defines them: the running sum of the looked-up deltas, modulo 256,
// each value times 255.
std::vector<std::int16_t> adpcm_frames(const std::array<std::int8_t, 16>& table,
                                       const std::vector<std::uint8_t>& indices) {
    std::vector<std::int8_t> values;
    std::int8_t acc = 0;
    for (std::uint8_t i : indices) values.push_back(acc = static_cast<std::int8_t>(acc + table[i]));
    return frames8(values);
}

const std::array<std::int8_t, 16> adpcm_table = {0,  1,  2,  4,  8,   16,  32,  64,
                                                 -1, -2, -4, -8, -16, -32, -64, -128};

// Stereo frames mixed down: (left + right) >> 1, rounding towards minus infinity.
template <class T>
std::vector<T> mixed(const std::vector<T>& left, const std::vector<T>& right) {
    std::vector<T> m;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const int sum = left[i] + right[i];
        m.push_back(static_cast<T>(sum >= 0 ? sum / 2 : -((-sum + 1) / 2)));
    }
    return m;
}

}  // namespace

TEST(ConvertSample, AdpcmDecodedThroughItsTable) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> indices;
    };
    std::vector<std::uint8_t> long_run;
    for (int i = 0; i < 5001; ++i)
        long_run.push_back(static_cast<std::uint8_t>((i * 7 + i / 3) % 16));
    const Case cases[] = {
        {"even count", {1, 2, 3, 4, 15, 14, 7, 0}},
        {"odd count: the last high nibble is unused", {7, 7, 7}},
        {"one frame", {9}},
        {"no frames: the table alone", {}},
        {"wraps modulo 256", {7, 7, 7, 15, 15}},
        {"long, through a small reader", long_run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const XmSample s = XmSample::adpcm(adpcm_table, c.indices);
        ASSERT_EQ(s.data.size(), 16 + (c.indices.size() + 1) / 2);
        xm_sample_header h = sample_header(*s.length);
        h.reserved = 0xAD;
        h.loop_start = 2;
        h.loop_length = 4;
        h.type = 1;
        Bytes data = s.data;
        data.push_back(0xAA);  // the next sample's first byte: must stay unread
        const SampleRun r = run_sample(h, data, 0, 64, 64, 1);
        Slot want;
        want.frames = adpcm_frames(adpcm_table, c.indices);
        want.loop_start = 2;
        want.loop_end = std::min<std::uint32_t>(6, *s.length);
        want.loop_flag = *s.length > 2 ? 1 : 0;  // a loop from frame 2 of a shorter one: none
        EXPECT_EQ(first_difference(r.slot, slot_bytes(want)), "");
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.consumed, s.data.size());
    }

    // 0xAD in a 16-bit or a stereo sample's header means nothing: the data is read as its type
    // says.
    for (const std::uint8_t type : {std::uint8_t{0x10}, std::uint8_t{0x20}}) {
        SCOPED_TRACE(static_cast<int>(type));
        xm_sample_header h = sample_header(4, type);
        h.reserved = 0xAD;
        const SampleRun r = run_sample(h, {0x01, 0x00, 0x02, 0x00});
        Slot want;
        // 16-bit: the values 1 and 1 + 2. Stereo: left 1, 1 and right 2, 2, mixed to 1, 1.
        want.frames = type == 0x10 ? std::vector<std::int16_t>{1, 3} : frames8({1, 1});
        EXPECT_EQ(r.slot, slot_bytes(want));
        EXPECT_EQ(r.consumed, 4u);
    }
}

TEST(ConvertSample, StereoMixedDownFrameByFrame) {
    struct Case {
        const char* what;
        XmSample sample;
        std::vector<std::int16_t> frames;
        std::uint32_t loop_start, loop_end;
        std::uint8_t loop_flag;
    };
    const std::vector<std::int8_t> l8 = {10, -128, 127, -1, 5, -7, 100, -100};
    const std::vector<std::int8_t> r8 = {20, -128, 127, 0, -6, 6, 27, -29};
    const std::vector<std::int16_t> l16 = {1000, -32768, 32767, -1, 3, -3, 20000};
    const std::vector<std::int16_t> r16 = {-2000, -32768, 32767, 0, -4, 4, 20001};
    const Case cases[] = {
        {"8-bit, no loop", XmSample::stereo8(l8, r8), frames8(mixed(l8, r8)), 0, 0, 0},
        // The loop counts bytes of both channels: 4 + 6 bytes are 2 + 3 frames.
        {"8-bit, forward loop", with_loop(XmSample::stereo8(l8, r8), 1, 4, 6),
         frames8(mixed(l8, r8)), 2, 5, 1},
        {"16-bit, no loop", XmSample::stereo16(l16, r16), mixed(l16, r16), 0, 0, 0},
        // 16-bit: halved for the width, then for the channels: 8 + 12 bytes are 2 + 3 frames.
        {"16-bit, ping-pong loop", with_loop(XmSample::stereo16(l16, r16), 2, 8, 12),
         mixed(l16, r16), 2, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xm_sample_header h =
            sample_header(static_cast<std::uint32_t>(c.sample.data.size()), c.sample.type);
        h.loop_start = c.sample.loop_start;
        h.loop_length = c.sample.loop_length;
        Bytes data = c.sample.data;
        data.push_back(0xAA);
        for (const std::size_t reader : {std::size_t{64}, std::size_t{256 * 1024}}) {
            const SampleRun r = run_sample(h, data, 0, reader, 64, 1);
            Slot want;
            want.frames = c.frames;
            want.loop_start = c.loop_start;
            want.loop_end = c.loop_end;
            want.loop_flag = c.loop_flag;
            EXPECT_EQ(first_difference(r.slot, slot_bytes(want)), "");
            EXPECT_TRUE(r.complete);
            EXPECT_EQ(r.consumed, c.sample.data.size());
        }
    }
}

TEST(ConvertSample, SourceEndingInsideAdpcmOrStereoData) {
    // Frames the source does not hold are silence; a stereo frame is held only with both its
    // values.
    const XmSample adpcm = XmSample::adpcm(adpcm_table, {1, 1, 1, 1, 1, 1});  // 16 + 3 bytes
    const XmSample st8 = XmSample::stereo8({10, 20, 30, 40}, {2, 4, 6, 8});
    const XmSample st16 = XmSample::stereo16({100, 200}, {-50, -60});
    struct Case {
        const char* what;
        const XmSample& sample;
        std::size_t kept;
        std::vector<std::int16_t> frames;
    };
    const Case cases[] = {
        {"ADPCM inside the table", adpcm, 10, {0, 0, 0, 0, 0, 0}},
        {"ADPCM after one data byte", adpcm, 17, {255, 510, 0, 0, 0, 0}},
        {"8-bit stereo inside the left channel", st8, 3, {0, 0, 0, 0}},
        {"8-bit stereo inside the right channel", st8, 6, frames8({6, 12, 0, 0})},
        {"16-bit stereo, half a right value", st16, 7, {25, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xm_sample_header h = sample_header(
            c.sample.length.value_or(static_cast<std::uint32_t>(c.sample.data.size())),
            c.sample.type);
        h.reserved = c.sample.reserved;
        const Bytes data(c.sample.data.begin(),
                         c.sample.data.begin() + static_cast<std::ptrdiff_t>(c.kept));
        const SampleRun r = run_sample(h, data);
        Slot want;
        want.frames = c.frames;
        EXPECT_EQ(r.slot, slot_bytes(want));
        EXPECT_FALSE(r.complete);
    }
}

TEST(ConvertSample, OggSampleEndsTheRun) {
    // OpenMPT's OggMod: 4 bytes of decoded size, then the stream's "OggS". Any type.
    Bytes ogg = {0x10, 0x27, 0, 0, 'O', 'g', 'g', 'S', 0, 2, 0, 0};
    for (const std::uint8_t type : {std::uint8_t{0x00}, std::uint8_t{0x10}, std::uint8_t{0x31}}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_THROW(
            {
                try {
                    run_sample(sample_header(static_cast<std::uint32_t>(ogg.size()), type), ogg, 0,
                               64);
                } catch (const Fatal& f) {
                    EXPECT_EQ(std::string(f.what()),
                              "\n\nSorry, NTK does not support Ogg-compressed samples.\n\n");
                    throw;
                }
            },
            Fatal);
    }
    // "OggS" that is not at bytes 4 to 7 of the sample's own data is sample data like any other.
    const struct {
        const char* what;
        std::uint32_t length;
        Bytes data;
    } plain[] = {
        {"at bytes 0 to 3", 8, {'O', 'g', 'g', 'S', 0, 0, 0, 0}},
        {"beyond a 7-byte sample", 7, {0, 0, 0, 0, 'O', 'g', 'g', 'S'}},
        {"lower case", 8, {0, 0, 0, 0, 'o', 'g', 'g', 's'}},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(c.what);
        const SampleRun r = run_sample(sample_header(c.length), c.data);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.consumed, c.length);
    }
}

// ---------------------------------------------------------------------------------------------
// Ping-pong loops unrolled (conversion_options::unroll_pingpong)
// ---------------------------------------------------------------------------------------------
//
// With loop start S and loop end E in frames (the end cut at the length N) and L = E - S, the
// unrolled frames are 0 to E - 1, then E - 1 down to S, then E to N - 1: N + L frames, the loop
// from S to E + L, forward.

namespace {

SampleRun run_unrolled(const xm_sample_header& h, const Bytes& data, std::size_t buffers,
                       std::size_t writer_offset, sample_outcome* outcome = nullptr) {
    MemorySource source(data);
    Reader src(source, buffers);
    MemorySink sink;
    Writer out(sink, buffers);
    out.fill(0xEE, writer_offset);
    const sample_outcome o = convert_sample(h, src, out, {.unroll_pingpong = true});
    out.flush();
    if (outcome != nullptr) *outcome = o;
    sink.bytes.erase(sink.bytes.begin(),
                     sink.bytes.begin() + static_cast<std::ptrdiff_t>(writer_offset));
    return {sink.bytes, o.complete, src.position()};
}

xm_sample_header header_of(const XmSample& s) {
    xm_sample_header h =
        sample_header(s.length.value_or(static_cast<std::uint32_t>(s.data.size())), s.type);
    h.loop_start = s.loop_start;
    h.loop_length = s.loop_length;
    h.reserved = s.reserved;
    return h;
}

const std::vector<std::int8_t> ten = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
const std::vector<std::int16_t> six16 = {1000, -2000, 3000, -4000, 5000, -6000};
// ADPCM through adpcm_table: indices 1 to 7 add 1, 2, 4, ... 64.
const std::vector<std::uint8_t> seven_indices = {1, 2, 3, 4, 5, 6, 7};

}  // namespace

TEST(UnrollPingpong, FramesTwiceTheLoopBackwards) {
    struct Case {
        const char* what;
        XmSample sample;
        std::vector<std::int16_t> frames;
        std::uint32_t loop_start, loop_end;
        std::size_t kept = SIZE_MAX;  // bytes of the data the source holds
        std::uint32_t silent = 0;
        std::uint8_t loop_flag = 1;
    };
    const Case cases[] = {
        {"8-bit, loop in the middle", with_loop(XmSample::pcm8(ten), 2, 3, 4),
         frames8({10, 20, 30, 40, 50, 60, 70, 70, 60, 50, 40, 80, 90, 100}), 3, 11},
        {"8-bit, loop at the start", with_loop(XmSample::pcm8(ten), 2, 0, 3),
         frames8({10, 20, 30, 30, 20, 10, 40, 50, 60, 70, 80, 90, 100}), 0, 6},
        {"8-bit, loop at the end", with_loop(XmSample::pcm8(ten), 2, 6, 4),
         frames8({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100, 90, 80, 70}), 6, 14},
        {"a loop past the end is cut at the end", with_loop(XmSample::pcm8(ten), 2, 8, 50),
         frames8({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100, 90}), 8, 12},
        {"a loop of one frame: as without the option", with_loop(XmSample::pcm8(ten), 2, 4, 1),
         frames8(ten), 4, 5},
        {"type 3 is a ping-pong loop", with_loop(XmSample::pcm8(ten), 3, 0, 2),
         frames8({10, 20, 20, 10, 30, 40, 50, 60, 70, 80, 90, 100}), 0, 4},
        {"loop start past the end: as without the option", with_loop(XmSample::pcm8(ten), 2, 10, 4),
         frames8(ten), 10, 10, SIZE_MAX, 0, 0},
        {"an empty loop: as without the option", with_loop(XmSample::pcm8(ten), 2, 3, 0),
         frames8(ten), 3, 3, SIZE_MAX, 0, 0},
        {"a forward loop: as without the option", with_loop(XmSample::pcm8(ten), 1, 3, 4),
         frames8(ten), 3, 7},
        {"16-bit, loop points halved (odd byte counts round down)",
         with_loop(XmSample::pcm16(six16), 2, 5, 7),
         {1000, -2000, 3000, -4000, 5000, 5000, -4000, 3000, -6000},
         2,
         8},
        {"stereo, mixed down first",
         with_loop(XmSample::stereo8({10, 20, 30, 40}, {30, 40, 50, 60}), 2, 2, 4),
         frames8({20, 30, 40, 40, 30, 50}), 1, 5},
        {"ADPCM, the loop from the middle of a byte",
         with_loop(XmSample::adpcm(adpcm_table, seven_indices), 2, 1, 3),
         frames8({1, 3, 7, 15, 15, 7, 3, 31, 63, 127}), 1, 7},
        {"ADPCM, the loop to the middle of a byte",
         with_loop(XmSample::adpcm(adpcm_table, seven_indices), 2, 2, 3),
         frames8({1, 3, 7, 15, 31, 31, 15, 7, 63, 127}), 2, 8},
        // The source ends two frames into the loop: the silent frames are reversed with it.
        {"cut short inside the loop", with_loop(XmSample::pcm8(ten), 2, 3, 4),
         frames8({10, 20, 30, 40, 50, 0, 0, 0, 0, 50, 40, 0, 0, 0}), 3, 11, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const xm_sample_header h = header_of(c.sample);
        Bytes data(c.sample.data.begin(),
                   c.sample.data.begin() +
                       static_cast<std::ptrdiff_t>(std::min(c.kept, c.sample.data.size())));
        const bool whole = c.kept == SIZE_MAX;
        if (whole) data.push_back(0xAA);  // the next sample's first byte: must stay unread
        Slot want;
        want.frames = c.frames;
        want.loop_start = c.loop_start;
        want.loop_end = c.loop_end;
        want.loop_flag = c.loop_flag;
        // Frames straddling both buffers, at an odd place in the writer's.
        for (const auto& [buffers, offset] : {std::pair{std::size_t{256 * 1024}, std::size_t{0}},
                                              std::pair{std::size_t{64}, std::size_t{1}}}) {
            sample_outcome outcome;
            const SampleRun r = run_unrolled(h, data, buffers, offset, &outcome);
            EXPECT_EQ(r.slot, slot_bytes(want));
            EXPECT_EQ(r.complete, whole);
            EXPECT_EQ(outcome.silent_frames, c.silent);
            EXPECT_FALSE(outcome.unroll_too_long);
            if (whole) {
                EXPECT_EQ(r.consumed, xm_sample_stored_bytes(h));
            }
        }
    }
}

// A loop larger than every buffer on the way: the copy kept of it, the reader's and the
// writer's.
TEST(UnrollPingpong, LongLoopsThroughSmallBuffers) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<std::int16_t> values(300001);
    for (auto& v : values) v = static_cast<std::int16_t>(any(rng));
    const std::uint32_t start = 1001, end = 201001;
    const XmSample s = with_loop(XmSample::pcm16(values), 2, 2 * start, 2 * (end - start));
    Slot want;
    want.frames.assign(values.begin(), values.begin() + end);
    want.frames.insert(want.frames.end(), values.rbegin() + (values.size() - end),
                       values.rbegin() + (values.size() - start));
    want.frames.insert(want.frames.end(), values.begin() + end, values.end());
    want.loop_start = start;
    want.loop_end = end + (end - start);
    want.loop_flag = 1;
    for (const std::size_t buffers : {std::size_t{64}, std::size_t{2 * 1024 * 1024}}) {
        SCOPED_TRACE(buffers);
        const SampleRun r = run_unrolled(header_of(s), s.data, buffers, 1);
        EXPECT_EQ(first_difference(r.slot, slot_bytes(want)), "");
        EXPECT_TRUE(r.complete);
    }
}

TEST(UnrollPingpong, OnlyWhatThirtyTwoBitsHold) {
    struct Case {
        const char* what;
        std::uint32_t length, loop_start, loop_length;
        std::uint8_t type;
        std::uint8_t reserved;
        pingpong_unroll::outcome result;
        std::uint32_t frames;
    };
    using P = pingpong_unroll;
    const Case cases[] = {
        {"8-bit, the longest that fits", 0xFFFFFFFDu, 0, 2, 2, 0, P::unrolled, 2},
        {"8-bit, one frame more", 0xFFFFFFFEu, 0, 2, 2, 0, P::too_long, 0},
        {"a loop of one frame needs no room", 0xFFFFFFFFu, 0, 1, 2, 0, P::none, 0},
        {"8-bit, doubled to 2^32", 0x80000000u, 0, 0x80000000u, 2, 0, P::too_long, 0},
        {"16-bit: half the frames always fit", 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0x12, 0, P::unrolled,
         0x7FFFFFFFu},
        {"ADPCM: the length counts frames", 0xFFFFFFFFu, 10, 5, 2, 0xAD, P::too_long, 0},
        {"start plus length past 2^32", 10, 2, 0xFFFFFFFFu, 2, 0, P::too_long, 0},
        {"loop start past the end", 10, 10, 5, 2, 0, P::none, 0},
        {"empty loop", 10, 3, 0, 2, 0, P::none, 0},
        {"16-bit, a loop of one byte", 10, 2, 1, 0x12, 0, P::none, 0},
        {"forward loop", 10, 2, 4, 1, 0, P::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xm_sample_header h = sample_header(c.length, c.type);
        h.loop_start = c.loop_start;
        h.loop_length = c.loop_length;
        h.reserved = c.reserved;
        const pingpong_unroll plan = plan_pingpong_unroll(h);
        EXPECT_EQ(plan.result, c.result);
        EXPECT_EQ(plan.frames, c.frames);
    }

    // Not unrolled, the sample is written as without the option, and the outcome says why.
    const XmSample wraps = with_loop(XmSample::pcm8(ten), 2, 2, 0xFFFFFFFFu);
    const SampleRun plain = run_sample(header_of(wraps), wraps.data);
    sample_outcome outcome;
    EXPECT_EQ(run_unrolled(header_of(wraps), wraps.data, 64, 0, &outcome).slot, plain.slot);
    EXPECT_TRUE(outcome.unroll_too_long);
}

// The whole conversion with the option, in each layout: the size hints count the added frames,
// a loop that cannot be unrolled gets its warning after the progress marks and its line in the
// report, and a song without ping-pong loops is the plain one.
TEST(UnrollPingpong, ThroughTheWholeConversion) {
    for (const std::uint16_t version : {0x0103, 0x0104}) {
        SCOPED_TRACE(version);
        XmBuilder xm;
        xm.version = version;
        xm.add_pattern_cells(4, {{0, 0, 49, 1}});
        xm.add_instrument("kept", {with_loop(XmSample::pcm16(six16), 2, 4, 6)});
        xm.add_instrument("wraps", {with_loop(XmSample::pcm8(ten), 2, 2, 0xFFFFFFFFu)});
        const Bytes module = xm.bytes();

        const auto convert = [&](const Bytes& file, const conversion_options& options) {
            MemorySource source(file);
            MemoryDestination destination;
            StringConsole console;
            Findings findings;
            convert_module(source, destination, console, findings, options);
            EXPECT_EQ(destination.sink.announced, destination.sink.bytes.size());
            EXPECT_FALSE(destination.sink.wrote_unannounced);
            return std::tuple{destination.sink.bytes, console.out, report_text(findings)};
        };
        const auto [plain, plain_console, plain_report] = convert(module, {});
        const auto [song, console, report] = convert(module, {.unroll_pingpong = true});
        EXPECT_EQ(song.size(), plain.size() + 2 * 3);
        EXPECT_EQ(console, plain_console + std::string(message::warn_unroll_too_long));
        EXPECT_TRUE(plain_console.ends_with(std::string(message::instrument_label) + marks(2)));
        EXPECT_EQ(report,
                  "What the NTK song does not hold:\n"
                  "Instrument 2 \"wraps\": ping-pong loop (made a forward loop; "
                  "--unroll-pingpong keeps it)\n"
                  "Totals: 0 module findings, 1 finding in 1 of 2 instruments\n");
        EXPECT_NE(plain_report.find("Instrument 1 \"kept\": ping-pong loop (made a forward loop; "
                                    "--unroll-pingpong keeps it)\n"),
                  std::string::npos);

        const NtkSong read = read_ntk(song);
        ASSERT_TRUE(read.instruments[0].slots[0]);
        const NtkSampleSlot& slot = *read.instruments[0].slots[0];
        EXPECT_EQ(slot.frames, (std::vector<std::int16_t>{1000, -2000, 3000, -4000, 5000, 5000,
                                                          -4000, 3000, -6000}));
        EXPECT_EQ(slot.loop_start, 2u);
        EXPECT_EQ(slot.loop_end, 8u);

        const Bytes no_pingpong = small_module();
        EXPECT_EQ(std::get<0>(convert(no_pingpong, {.unroll_pingpong = true})),
                  std::get<0>(convert(no_pingpong, {})));
    }
}

// ---------------------------------------------------------------------------------------------
// The instrument stage
// ---------------------------------------------------------------------------------------------

TEST(ConvertInstruments, ModuleWithoutInstrumentsGetsFillRecords) {
    XmBuilder xm;
    xm.append_raw({1, 2, 3, 4});  // nothing of this may be read
    const InstrumentRun r = run_instruments(xm.bytes());
    EXPECT_EQ(first_difference(r.out, section({})), "");
    EXPECT_EQ(r.out.size(), 128u * 154u);
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(r.read_to, 336u);
}

TEST(ConvertInstruments, FirstSampleConvertedOthersPassedOver) {
    XmBuilder xm;
    xm.add_instrument("no samples");
    XmSample first = XmSample::raw({0x01, 0x01, 0xFE});
    first.name = "first";
    XmSample second = XmSample::pcm16({1000, -1000, 5});
    second.name = "second";
    XmSample third = XmSample::pcm8({9, 9, 9, 9});
    xm.add_instrument("three samples", {first, second, third});
    XmSample next = XmSample::raw({0x7F, 0x01});
    next.name = "next";
    xm.add_instrument("after them", {next});
    const Bytes file = xm.bytes();
    const InstrumentRun r = run_instruments(file);

    const Bytes want = section({record_without_sample("no samples"),
                                record_with_sample("three samples", {"first", {255, 510, 0}}),
                                record_with_sample("after them", {"next", {32385, -32640}})});
    EXPECT_EQ(first_difference(r.out, want), "");
    EXPECT_EQ(r.out.size(), 154 + (434 + 6) + (434 + 4) + 125 * 154u);
    EXPECT_EQ(r.console, marks(3));
    EXPECT_EQ(r.read_to, file.size());
}

// The XM finetune is a signed byte in 128ths of a semitone, and the song's is that byte: each
// value keeps its sign and its size (multiplied by 16, as a MOD's four-bit finetune is widened,
// -28 and +100 would both become 0x40 and every multiple of 16 would become 0).
TEST(ConvertInstruments, FinetuneCarriedOverAsStored) {
    const std::int8_t finetunes[] = {0, 1, -1, 16, -16, -28, 100, 127, -128};
    XmBuilder xm;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    for (const std::int8_t finetune : finetunes) {
        XmSample s = XmSample::pcm8({1, 2});
        s.finetune = finetune;
        xm.add_instrument(std::to_string(finetune), {s});
    }
    const Bytes module = xm.bytes();
    MemorySource source(module);
    MemoryDestination destination;
    StringConsole console;
    convert_module(source, destination, console);
    const NtkSong song = read_ntk(destination.sink.bytes);
    for (std::size_t i = 0; i < std::size(finetunes); ++i) {
        SCOPED_TRACE(static_cast<int>(finetunes[i]));
        ASSERT_TRUE(song.instruments[i].slots[0]);
        EXPECT_EQ(song.instruments[i].slots[0]->finetune, static_cast<std::uint8_t>(finetunes[i]));
    }
}

TEST(ConvertInstruments, NameTakesItsFirstNineteenBytes) {
    XmBuilder xm;
    xm.add_instrument("ABCDEFGHIJKLMNOPQRSTUV");                 // 22 characters
    xm.add_instrument(std::string("ab\0xyz", 6));                // bytes after a zero are kept
    xm.add_instrument(std::string("s") + std::string(20, ' '));  // blanks are kept
    const InstrumentRun r = run_instruments(xm.bytes());
    const auto name_field = [&](std::size_t record) {
        return std::string(r.out.begin() + static_cast<std::ptrdiff_t>(record * 154),
                           r.out.begin() + static_cast<std::ptrdiff_t>(record * 154 + 20));
    };
    EXPECT_EQ(name_field(0), std::string("ABCDEFGHIJKLMNOPQRS\0", 20));
    EXPECT_EQ(name_field(1), std::string("ab\0xyz", 6) + std::string(14, '\0'));
    EXPECT_EQ(name_field(2), "s" + std::string(18, ' ') + '\0');
    EXPECT_EQ(first_difference(r.out, section({record_without_sample("ABCDEFGHIJKLMNOPQRSTUV"),
                                               record_without_sample(std::string("ab\0xyz", 6)),
                                               record_without_sample("s" + std::string(20, ' '))})),
              "");
}

TEST(ConvertInstruments, SampleLengthCheckAgainstTheBytesAfterThePatterns) {
    // The figure is what followed the patterns, measured once: a length equal to it fails, one
    // byte less passes, even at a later instrument where far fewer bytes remain. A passing
    // length that the source cannot hold then ends the stage as a truncated source.
    struct Case {
        const char* what;
        std::size_t probe;  // instrument whose sample has the probing length
        int delta;          // length = bytes left + delta
    };
    const Case cases[] = {
        {"equal at instrument 0", 0, 0},
        {"one below at instrument 0", 0, -1},
        {"equal at instrument 1", 1, 0},
        {"one below at instrument 1", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmBuilder xm;
        XmSample s0 = XmSample::pcm8({1, 2});
        xm.add_instrument("zero", {s0});
        XmSample s1 = XmSample::pcm8({3, 4});
        xm.add_instrument("one", {s1});
        xm.add_instrument("two", {XmSample::pcm8({5})});
        const std::size_t bytes_left = xm.bytes().size() - 336;
        const auto length = static_cast<std::uint32_t>(static_cast<long>(bytes_left) + c.delta);
        xm.instrument(c.probe).samples[0].length = length;
        const InstrumentRun r = run_instruments(xm.bytes());

        std::vector<Bytes> records;
        if (c.probe == 1) records.push_back(record_with_sample("zero", {"", frames8({1, 2})}));
        if (c.delta < 0) {
            // The check passes; the data ends long before the length, so the frames that the
            // source holds (the sample's own two bytes and whatever follows) are converted,
            // the rest is silence, and nothing after this instrument is read.
            const Bytes file = xm.bytes();
            std::size_t data_at = 336 + 263 + 40;
            if (c.probe == 1) data_at += 2 + 263 + 40;
            std::vector<std::int16_t> frames(length, 0);
            std::uint8_t acc = 0;
            for (std::size_t i = data_at; i < file.size(); ++i) {
                acc = static_cast<std::uint8_t>(acc + file[i]);
                frames[i - data_at] =
                    static_cast<std::int16_t>(static_cast<std::int8_t>(acc) * 255);
            }
            records.push_back(record_with_sample(c.probe == 0 ? "zero" : "one", {"", frames}));
        }
        EXPECT_EQ(first_difference(r.out, section(records)), "");
        EXPECT_EQ(r.console,
                  marks(c.probe + 1) + (c.delta == 0 ? length_warning : truncated_warning));
    }
}

TEST(ConvertInstruments, FailedCheckMakesThisAndEveryLaterInstrumentAFill) {
    XmBuilder xm;
    xm.add_instrument("a", {XmSample::pcm8({1})});
    xm.add_instrument("b");
    XmSample bad = XmSample::pcm8({2});
    bad.length = 0xFFFFFFFF;  // a later sample fails the instrument, the first one is sound
    xm.add_instrument("c", {XmSample::pcm8({3, 3}), bad});
    xm.add_instrument("d", {XmSample::pcm8({4})});
    xm.add_instrument("e");
    const InstrumentRun r = run_instruments(xm.bytes());
    EXPECT_EQ(first_difference(r.out, section({record_with_sample("a", {"", frames8({1})}),
                                               record_without_sample("b")})),
              "");
    EXPECT_EQ(r.console, marks(3) + length_warning);
}

TEST(ConvertInstruments, AtMost128InstrumentsAreTakenUp) {
    // Those beyond 128 are dropped with one warning, after the 128th instrument's mark; a stage
    // that ends early for a damaged instrument shows only that instrument's warning.
    const std::string dropped = "\nWarning: instruments beyond 128 dropped !";
    struct Case {
        unsigned count;
        std::optional<unsigned> bad_length_at;
        std::string console;
    };
    const Case cases[] = {
        {128, {}, marks(128)},
        {130, {}, marks(128) + dropped},
        {130, 127, marks(128) + length_warning},
        {130, 40, marks(41) + length_warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " instruments, bad length at " +
                     (c.bad_length_at ? std::to_string(*c.bad_length_at) : "none"));
        XmBuilder xm;
        std::vector<Bytes> records;
        for (unsigned i = 0; i < c.count; ++i) {
            const std::string name = "instrument " + std::to_string(i);
            xm.add_instrument(name, {XmSample::pcm8({static_cast<std::int8_t>(i)})});
            if (i < std::min(128u, c.bad_length_at.value_or(128)))
                records.push_back(
                    record_with_sample(name, {"", frames8({static_cast<std::int8_t>(i)})}));
        }
        if (c.bad_length_at) xm.instrument(*c.bad_length_at).samples[0].length = 0xFFFFFF00;
        const Bytes file = xm.bytes();
        const InstrumentRun r = run_instruments(file);
        EXPECT_EQ(first_difference(r.out, section(records)), "");
        EXPECT_EQ(r.console, c.console);
        // Nothing of the instruments beyond 128 is read.
        if (!c.bad_length_at) {
            EXPECT_EQ(r.read_to, file.size() - (c.count - 128) * (263 + 40 + 1));
        }
    }
}

TEST(ConvertInstruments, MoreThanSixteenSamples) {
    XmBuilder xm;
    std::vector<XmSample> samples;
    for (int j = 0; j < 17; ++j)
        samples.push_back(XmSample::pcm8({static_cast<std::int8_t>(j + 1), 0}));
    xm.add_instrument("seventeen", samples);
    xm.add_instrument("next", {XmSample::pcm8({-7})});
    const Bytes file = xm.bytes();
    const InstrumentRun r = run_instruments(file);
    const Bytes want = section({record_with_sample("seventeen", {"", frames8({1, 0})}),
                                record_with_sample("next", {"", frames8({-7})})});
    EXPECT_EQ(first_difference(r.out, want), "");
    EXPECT_EQ(r.console, marks(2));
    EXPECT_EQ(r.read_to, file.size());
}

TEST(ConvertInstruments, StoredHeaderSizeSaysWhereTheNextStructureBegins) {
    // Each case is followed by an instrument that must be read right; misplaced by a single
    // byte it would show a wrong name or sample.
    Bytes ext300(300 - 29, 0);
    ext300[0] = 40;
    std::fill(ext300.begin() + 234, ext300.end(), 0xEE);  // what lies beyond the 263 bytes
    struct Case {
        const char* what;
        bool samples;
        std::optional<std::uint32_t> size_field;
        std::optional<std::uint32_t> stored;
        Bytes after_head;
    };
    const Case cases[] = {
        // As FastTracker 2 reads it: 263 bytes with or without samples.
        {"size 0, no samples: 263 bytes", false, 0, 263, {}},
        {"size 0, with samples: 263 bytes", true, 0, {}, {}},
        {"size 28, no samples: 29 bytes", false, 28, 29, {}},
        {"size 29, no samples", false, 29, {}, {}},
        {"size 29, with samples: no extension at all", true, 29, {}, {}},
        {"size 33 with four bytes of garbage", false, 33, {}, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"size 263, no samples, zeroed extension", false, 263, {}, {}},
        {"size 263, with samples", true, 263, {}, {}},
        {"size 243, with samples", true, 243, {}, {}},
        {"size 300, with samples", true, 300, {}, ext300},
        {"size 300, no samples", false, 300, {}, ext300},
        {"size past the end, no samples: 29 bytes", false, 0x7FFFFFFF, 29, {}},
        {"size past the end, with samples: 263 bytes", true, 0x7FFFFFFF, 263, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmBuilder xm;
        std::vector<XmSample> samples;
        if (c.samples) {
            samples.push_back(XmSample::pcm8({10, 20}));
            samples[0].name = "own";
        }
        XmInstrument& ins = xm.add_instrument("case", samples);
        ins.size_field = c.size_field;
        ins.stored_size = c.stored;
        ins.after_head = c.after_head;
        XmSample next = XmSample::pcm8({-1, -2, -3});
        next.name = "next sample";
        xm.add_instrument("next instrument", {next});
        const Bytes file = xm.bytes();
        const InstrumentRun r = run_instruments(file);
        const Bytes first = c.samples ? record_with_sample("case", {"own", frames8({10, 20})})
                                      : record_without_sample("case");
        const Bytes second =
            record_with_sample("next instrument", {"next sample", frames8({-1, -2, -3})});
        EXPECT_EQ(first_difference(r.out, section({first, second})), "");
        EXPECT_EQ(r.console, marks(2));
        EXPECT_EQ(r.read_to, file.size());
    }
}

TEST(ConvertInstruments, OddSixteenBitLengthsKeepTheNextSampleInPlace) {
    XmBuilder xm;
    // 5 bytes: two frames and an odd byte; as a discarded sample, 3 bytes.
    xm.add_instrument("odd", {XmSample::raw({0x10, 0x00, 0x01, 0x00, 0x77}, 0x10),
                              XmSample::raw({0x01, 0x02, 0x03}, 0x10)});
    xm.add_instrument("next", {XmSample::pcm16({-300, 300})});
    const Bytes file = xm.bytes();
    const InstrumentRun r = run_instruments(file);
    EXPECT_EQ(first_difference(r.out, section({record_with_sample("odd", {"", {16, 17}}),
                                               record_with_sample("next", {"", {-300, 300}})})),
              "");
    EXPECT_EQ(r.console, marks(2));
    EXPECT_EQ(r.read_to, file.size());
}

TEST(ConvertInstruments, AdpcmAndStereoSamplesKeepTheNextInstrumentInPlace) {
    // Converted or passed over, an ADPCM sample takes 16 + (length + 1) / 2 bytes and a stereo
    // one its length; misplaced by a byte, the next instrument would show other frames.
    const std::vector<std::uint8_t> indices = {3, 9, 4, 12, 5};  // odd: 16 + 3 bytes
    XmSample adpcm = XmSample::adpcm(adpcm_table, indices);
    adpcm.name = "adpcm";
    XmSample odd_stereo = XmSample::stereo16({7, 8}, {9, 10});
    odd_stereo.data.push_back(0x55);  // 9 bytes: 2 frames, one byte that makes none
    XmBuilder xm;
    xm.add_instrument("adpcm", {adpcm, XmSample::adpcm(adpcm_table, {1, 2, 3})});
    xm.add_instrument("stereo", {odd_stereo, XmSample::stereo8({1, 2, 3}, {4, 5, 6})});
    xm.add_instrument("plain", {XmSample::pcm8({-9, 9})});
    const Bytes file = xm.bytes();
    const InstrumentRun r = run_instruments(file);
    EXPECT_EQ(
        first_difference(
            r.out,
            section({record_with_sample("adpcm", {"adpcm", adpcm_frames(adpcm_table, indices)}),
                     record_with_sample("stereo", {"", {8, 9}}),
                     record_with_sample("plain", {"", frames8({-9, 9})})})),
        "");
    EXPECT_EQ(r.console, marks(3));
    EXPECT_EQ(r.read_to, file.size());
}

TEST(ConvertInstruments, AdpcmLengthCheckedByItsStoredBytes) {
    // An ADPCM length field counts frames, twice the bytes they take: the check compares the
    // stored bytes with what followed the patterns.
    for (const int delta : {-1, 0}) {
        SCOPED_TRACE(delta);
        XmBuilder xm;
        XmSample s = XmSample::adpcm(adpcm_table, {1, 1});
        xm.add_instrument("adpcm", {s});
        const std::size_t bytes_left = xm.bytes().size() - 336;
        // 16 + (length + 1) / 2 = bytes left + delta.
        const auto length = static_cast<std::uint32_t>(2 * (bytes_left + delta - 16));
        xm.instrument(0).samples[0].length = length;
        const InstrumentRun r = run_instruments(xm.bytes());
        EXPECT_GT(length, bytes_left);  // a raw-length check would have failed both
        EXPECT_EQ(r.console, marks(1) + (delta == 0 ? length_warning : truncated_warning));
    }
}

TEST(ConvertInstruments, OggSamplesRefusedOnlyWhereConverted) {
    const Bytes ogg = {0x10, 0x27, 0, 0, 'O', 'g', 'g', 'S', 0, 2, 0, 0};
    XmBuilder first;
    first.add_instrument("plain", {XmSample::pcm8({1})});
    first.add_instrument("ogg", {XmSample::raw(ogg)});
    EXPECT_THROW(run_instruments(first.bytes()), Fatal);

    // Passed over as a second sample, or never reached after a failed check: not looked at.
    XmBuilder passed;
    passed.add_instrument("second", {XmSample::pcm8({1}), XmSample::raw(ogg)});
    XmSample bad = XmSample::pcm8({2});
    bad.length = 0xFFFFFF00;
    passed.add_instrument("failing", {XmSample::raw(ogg), bad});
    const InstrumentRun r = run_instruments(passed.bytes());
    EXPECT_EQ(first_difference(r.out, section({record_with_sample("second", {"", frames8({1})})})),
              "");
    EXPECT_EQ(r.console, marks(2) + length_warning);
}

TEST(ConvertInstruments, SourceEndingInsideTheInstruments) {
    // Instrument 1 is cut at each point; instrument 0 always stands. Cut in its head, extension
    // or sample headers, instrument 1 becomes a fill; cut in its first sample's data, it stands
    // with silence for the missing frames; cut in the data of a later sample, it stands whole.
    XmBuilder xm;
    xm.add_instrument("zero", {XmSample::pcm8({1, 2})});
    xm.add_instrument("one", {XmSample::pcm8({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                              XmSample::pcm8({1, 1, 1, 1, 1, 1})});
    xm.add_instrument("two", {XmSample::pcm8({3})});
    const Bytes full = xm.bytes();
    const std::size_t one = 336 + 263 + 40 + 2;  // where instrument 1 begins
    const Bytes zero_record = record_with_sample("zero", {"", frames8({1, 2})});
    const Bytes one_whole =
        record_with_sample("one", {"", frames8({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})});
    const Bytes one_cut = record_with_sample("one", {"", frames8({1, 2, 3, 4, 0, 0, 0, 0, 0, 0})});
    struct Case {
        const char* what;
        std::size_t cut;  // bytes of instrument 1 left in the source
        std::vector<Bytes> records;
    };
    const Case cases[] = {
        {"before its head", 0, {zero_record}},
        {"inside its head", 10, {zero_record}},
        {"inside its extension", 100, {zero_record}},
        {"inside its first sample header", 263 + 20, {zero_record}},
        {"inside its second sample header", 263 + 40 + 39, {zero_record}},
        {"inside its first sample's data", 263 + 80 + 4, {zero_record, one_cut}},
        {"right after its first sample's data", 263 + 80 + 10, {zero_record, one_whole}},
        {"inside its second sample's data", 263 + 80 + 10 + 5, {zero_record, one_whole}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(one + c.cut));
        const InstrumentRun r = run_instruments(file);
        EXPECT_EQ(first_difference(r.out, section(c.records)), "");
        EXPECT_EQ(r.console, marks(2) + truncated_warning);
    }

    // A header that fails the check does not hide a source that ends in a later header.
    XmBuilder failing;
    XmSample huge = XmSample::pcm8({1});
    huge.length = 0xFFFFFFFF;
    failing.add_instrument("bad", {huge, XmSample::pcm8({2})});
    Bytes file = failing.bytes();
    file.resize(336 + 263 + 40 + 20);
    const InstrumentRun r = run_instruments(file);
    EXPECT_EQ(first_difference(r.out, section({})), "");
    EXPECT_EQ(r.console, marks(1) + truncated_warning);
}

TEST(ConvertInstruments, LargeSamplesConvertAndPassOverWhole) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<std::int8_t> v8(400000);
    for (auto& v : v8) v = static_cast<std::int8_t>(any(rng) >> 8);
    std::vector<std::int16_t> v16(300001);
    for (auto& v : v16) v = static_cast<std::int16_t>(any(rng));

    XmBuilder xm;
    // A large first sample, then a large discarded one.
    xm.add_instrument("big 8-bit", {XmSample::pcm8(v8), XmSample::pcm16(v16)});
    xm.add_instrument("big 16-bit", {XmSample::pcm16(v16)});
    xm.add_instrument("small", {XmSample::pcm8({42})});
    const Bytes file = xm.bytes();
    const InstrumentRun r = run_instruments(file);
    EXPECT_EQ(first_difference(r.out, section({record_with_sample("big 8-bit", {"", frames8(v8)}),
                                               record_with_sample("big 16-bit", {"", v16}),
                                               record_with_sample("small", {"", frames8({42})})})),
              "");
    EXPECT_EQ(r.console, marks(3));
    EXPECT_EQ(r.read_to, file.size());
}

TEST(ConvertInstruments, MemoryDoesNotGrowWithTheSamples) {
    // Samples of 3 MB each, converted and passed over; the output is compared as it arrives, so
    // that neither side of the test holds a copy that the stage would be blamed for.
    class ComparingSink final : public ByteSink {
    public:
        explicit ComparingSink(const Bytes& want) : want_(want) {}
        void write(const std::uint8_t* data, std::size_t n) override {
            if (at_ + n > want_.size() || std::memcmp(data, want_.data() + at_, n) != 0)
                differs = true;
            at_ += n;
        }
        bool complete() const { return at_ == want_.size(); }
        bool differs = false;

    private:
        const Bytes& want_;
        std::size_t at_ = 0;
    };

    std::vector<std::int8_t> v8(3000000);
    for (std::size_t i = 0; i < v8.size(); ++i) v8[i] = static_cast<std::int8_t>(i * 7 + i / 1000);
    std::vector<std::int16_t> v16(1500000);
    for (std::size_t i = 0; i < v16.size(); ++i) v16[i] = static_cast<std::int16_t>(i * 31);
    XmBuilder xm;
    xm.add_instrument("big", {XmSample::pcm8(v8), XmSample::pcm16(v16)});
    xm.add_instrument("bigger", {XmSample::pcm16(v16)});
    const Bytes file = xm.bytes();
    const Bytes want = section(
        {record_with_sample("big", {"", frames8(v8)}), record_with_sample("bigger", {"", v16})});

    MemorySource source(file);
    Reader src(source);
    src.skip(336);
    xm_module_header header;
    header.instrument_count = 2;
    ComparingSink sink(want);
    Writer out(sink);
    StringConsole console;
    console.out.reserve(64);
    largest_allocation = 0;
    tracking = true;
    Transcript transcript(console);
    convert_instruments(header, src, out, transcript);
    out.flush();
    tracking = false;
    EXPECT_FALSE(sink.differs);
    EXPECT_TRUE(sink.complete());
    EXPECT_LT(largest_allocation, std::size_t{512 * 1024});
}

// ---------------------------------------------------------------------------------------------
// Real modules
// ---------------------------------------------------------------------------------------------

// Real trackers store instrument headers of 29, 33, 243 and 263 bytes. Walked here instrument
// by instrument from the XM layout, every module must give every instrument its record, with
// its name and its first sample's length, and no warning. Where the first sample is empty and
// others hold data (a drum kit, ceferino__menu.xm), the record may hold one of those instead:
// which one the notes choose is compared with libxmp's reading in the interop tests.
TEST(ConvertInstruments, RealModulesKeepEveryInstrument) {
    const std::filesystem::path corpus = velmar::test::corpus_dir();
    VELMAR_REQUIRE_CORPUS();
    int modules = 0;
    for (const std::string& name : velmar::test::corpus_files()) {
        const Bytes file = read_file(corpus / name);
        const std::uint16_t patterns = u16_at(file, 70), instruments = u16_at(file, 72);
        if (u16_at(file, 68) > 16 || patterns > 128) continue;  // refused before this stage
        SCOPED_TRACE(name);
        ASSERT_EQ(u32_at(file, 60), 276u);
        std::size_t at = 336;
        for (unsigned p = 0; p < patterns; ++p) at += u32_at(file, at) + u16_at(file, at + 7);

        struct Instrument {
            std::string name;
            std::optional<std::uint32_t> frames;   // of the first sample
            std::vector<std::uint32_t> stand_ins;  // of the others with data, if that one is empty
        };
        std::vector<Instrument> want;
        for (unsigned i = 0; i < instruments; ++i) {
            const std::uint32_t size = u32_at(file, at);
            const std::uint16_t samples = u16_at(file, at + 27);
            Instrument ins{std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       file.begin() + static_cast<std::ptrdiff_t>(at + 23)),
                           {},
                           {}};
            at += size >= 29 && at + size <= file.size() ? size : (samples != 0 ? 263 : 29);
            std::uint64_t data = 0;
            for (unsigned j = 0; j < samples; ++j) {
                const std::uint32_t length = u32_at(file, at + 40 * j);
                const bool sixteen = (file.at(at + 40 * j + 14) & 0x10) != 0;
                const std::uint32_t frames = sixteen ? length / 2 : length;
                if (j == 0)
                    ins.frames = frames;
                else if (frames != 0 && ins.frames == 0u)
                    ins.stand_ins.push_back(frames);
                data += length;
            }
            at += 40 * samples + data;
            want.push_back(ins);
        }
        // The walk itself must account for every byte up to the end of the last sample; a
        // tracker may store more after it (a text chunk, say), which no stage reads.
        ASSERT_LE(at, file.size());

        MemorySource source(file);
        MemoryDestination destination;
        StringConsole console;
        convert_module(source, destination, console);
        EXPECT_EQ(console.out.substr(console.out.rfind("\nConvert instruments: ")),
                  "\nConvert instruments: " + marks(instruments));

        const Bytes& ntk = destination.sink.bytes;
        std::size_t r = 287 + 256 + 12288 * std::size_t{patterns};
        std::size_t records = 0;
        for (; records < 128 && r + 154 <= ntk.size(); ++records) {
            const std::string name(ntk.begin() + static_cast<std::ptrdiff_t>(r),
                                   ntk.begin() + static_cast<std::ptrdiff_t>(r + 19));
            const Instrument expect =
                records < want.size() ? want[records] : Instrument{std::string(19, '\0'), {}, {}};
            EXPECT_EQ(name, expect.name) << "record " << records;
            r += 138;
            if (ntk[r] == 1) {
                const std::uint32_t frames = u32_at(ntk, r + 267);
                if (std::find(expect.stand_ins.begin(), expect.stand_ins.end(), frames) ==
                    expect.stand_ins.end()) {
                    EXPECT_EQ(std::optional<std::uint32_t>(frames), expect.frames)
                        << "record " << records;
                }
                r += 281 + 2 * std::size_t{frames};
                r += 15;
            } else {
                EXPECT_EQ(expect.frames, std::nullopt) << "record " << records;
                r += 16;
            }
        }
        EXPECT_EQ(records, 128u);
        EXPECT_EQ(ntk.size() - r, 11593u);
        ++modules;
    }
    EXPECT_GE(modules, 10);
}

// ---------------------------------------------------------------------------------------------
// The 1.02 and 1.03 layouts: instrument headers first, then the patterns, then the sample data
// ---------------------------------------------------------------------------------------------

namespace {

struct ModuleRun {
    bool refused = false;
    std::string message;
    std::string console;
    Bytes ntk;
};

ModuleRun run_module(const Bytes& file) {
    MemorySource source(file);
    MemoryDestination destination;
    StringConsole console;
    ModuleRun r;
    try {
        convert_module(source, destination, console);
    } catch (const Fatal& f) {
        r.refused = true;
        r.message = f.what();
    }
    r.console = console.out;
    r.ntk = destination.sink.bytes;
    return r;
}

// Three instruments, one of two samples and one empty, and two patterns, in the layout of
// `version`; `extra` more empty instruments after them.
XmBuilder three_instruments(std::uint16_t version, unsigned extra = 0) {
    XmBuilder xm;
    xm.version = version;
    xm.channels = 3;
    xm.orders = {1, 0};
    xm.add_pattern_cells(20, {{0, 0, 49, 1}, {19, 2, 97}});
    xm.add_pattern_cells(256, {{5, 1, 60, 3, 0x40, 0x0F, 3}, {255, 0, 1, 2}});
    XmSample loop = XmSample::pcm16({100, -200, 300, -400, 500});
    loop.loop_start = 2;
    loop.loop_length = 6;
    loop.type |= 1;
    loop.name = "first";
    xm.add_instrument("two samples", {loop, XmSample::pcm8({1, 2, 3})});
    xm.add_instrument("empty").stored_size = 33;
    xm.add_instrument("one sample", {XmSample::pcm8({-5, 5, -5})});
    for (unsigned i = 0; i < extra; ++i) xm.add_instrument("extra " + std::to_string(i));
    return xm;
}

// The transcript without its version line.
std::string without_version_line(const std::string& console) {
    const std::size_t at = console.find("XM version:");
    return at == std::string::npos ? console
                                   : console.substr(0, at) + console.substr(console.find('\n', at));
}

}  // namespace

TEST(OldLayouts, GiveTheSongOfTheCurrentLayout) {
    for (const unsigned extra : {0u, 127u}) {  // 127 more: 130 instruments, two dropped
        const ModuleRun current = run_module(three_instruments(0x0104, extra).bytes());
        ASSERT_FALSE(current.refused);
        for (const std::uint16_t version : {0x0102, 0x0103}) {
            SCOPED_TRACE(std::to_string(version) + ", " + std::to_string(3 + extra) +
                         " instruments");
            const Bytes file = three_instruments(version, extra).bytes();
            const ModuleRun r = run_module(file);
            ASSERT_FALSE(r.refused) << r.message;
            EXPECT_EQ(first_difference(r.ntk, current.ntk), "");
            EXPECT_EQ(without_version_line(r.console), without_version_line(current.console));
            EXPECT_NE(r.console.find(version == 0x0102 ? "XM version:       102 hex\n"
                                                       : "XM version:       103 hex\n"),
                      std::string::npos);
            if (extra != 0) {
                EXPECT_TRUE(r.console.ends_with("\nWarning: instruments beyond 128 dropped !"));
            }
        }
    }
}

TEST(OldLayouts, SampleLengthCheckCountsTheBytesAfterThePatterns) {
    // After the patterns there is sample data alone: a sample may take all of it, not more.
    for (const int delta : {0, 1}) {
        SCOPED_TRACE(delta);
        XmBuilder xm;
        xm.version = 0x0103;
        xm.add_pattern_cells(4, {{0, 0, 49, 1}});
        xm.add_instrument("only", {XmSample::pcm8({1, 2, 3, 4})});
        xm.instrument(0).samples[0].length = 4 + delta;
        const ModuleRun r = run_module(xm.bytes());
        ASSERT_FALSE(r.refused);
        EXPECT_TRUE(r.console.ends_with("\nConvert instruments: " + marks(1) +
                                        (delta == 0 ? "" : length_warning)))
            << r.console;
    }
}

TEST(OldLayouts, SourceEndingInsideTheKeptHeadersEndsBeforeThePatterns) {
    const Bytes full = three_instruments(0x0103).bytes();
    // Instrument 1 (33 bytes) starts after instrument 0's 263 + 2 x 40 header bytes.
    const std::size_t one = 336 + 263 + 80;
    for (const std::size_t cut : {std::size_t{336 + 10}, one - 20, one + 20, one + 33 + 100}) {
        SCOPED_TRACE(cut);
        const ModuleRun r =
            run_module(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_TRUE(r.refused);
        EXPECT_EQ(r.message, "\n\nSourcefile is truncated.\n\n");
        EXPECT_TRUE(r.console.ends_with("\nConvert patterns:    ")) << r.console;
    }
}

// ---------------------------------------------------------------------------------------------
// The sample each instrument keeps
// ---------------------------------------------------------------------------------------------

namespace {

// A named 8-bit sample of one frame, told apart by its value.
XmSample named(const char* name, std::int8_t value) {
    XmSample s = XmSample::pcm8({value});
    s.name = name;
    return s;
}

// A drum kit: an empty first sample and five with data, one a key (notes 36 to 40).
XmInstrument& add_kit(XmBuilder& xm) {
    XmSample empty = XmSample::pcm8({});
    empty.name = "none";
    XmInstrument& kit =
        xm.add_instrument("Kit", {empty, named("Kick", 1), named("Snare", 2), named("Clap", 3),
                                  named("Tom", 4), named("Hat", 5)});
    for (unsigned s = 1; s <= 5; ++s) kit.note_map[35 + s - 1] = static_cast<std::uint8_t>(s);
    return kit;
}

struct KeptCase {
    const char* what;
    XmBuilder (*module)();
    std::int16_t frame;                 // of the kept sample's slot, in the song
    std::array<std::uint32_t, 2> kept;  // empty_first_sample's figures, or {0, 0} for none
    std::string finding;                // the instrument's line of the report, or "" for none
};

const KeptCase kept_cases[] = {
    {"a drum kit keeps the sample its notes play most, notes without an instrument number "
     "counted with the instrument in effect",
     [] {
         XmBuilder xm;
         xm.channels = 2;
         // Snare 3 times (twice without a number), Kick twice, Hat once; channel 1's notes
         // without a number have no instrument in effect and play nothing.
         xm.add_pattern_cells(8, {{0, 0, 36, 1},
                                  {1, 0, 37},
                                  {2, 0, 37},
                                  {3, 0, 37, 1},
                                  {4, 0, 36},
                                  {5, 0, 40},
                                  {6, 1, 40},
                                  {7, 1, 40}});
         add_kit(xm);
         return xm;
     },
     2 * 255,
     {2, 3},
     "Instrument 1 \"Kit\": plays sample 2 \"Snare\", the one its notes play most, in place of "
     "its empty first sample, 5 more samples (5 with data), 3 notes of the song play them"},
    {"ties go to the lowest sample",
     [] {
         XmBuilder xm;
         xm.add_pattern_cells(4, {{0, 0, 39, 1}, {1, 0, 38}, {2, 0, 39}, {3, 0, 38}});
         add_kit(xm);
         return xm;
     },
     3 * 255,
     {3, 2},
     "Instrument 1 \"Kit\": plays sample 3 \"Clap\", the one its notes play most, in place of "
     "its empty first sample, 5 more samples (5 with data), 2 notes of the song play them"},
    // Pattern 0 holds notes without an instrument number: it is played with the kit in effect,
    // then with instrument 2, which pattern 2 gives. Counted the first time only, the kit's two
    // snares beat its one kick; pattern 1 plays after the song's end.
    {"a pattern played with two instruments in effect counts for each; entries past the song "
     "length do not count",
     [] {
         XmBuilder xm;
         xm.orders = {3, 0, 2, 0, 1};
         xm.song_length = 4;
         xm.add_pattern_cells(4, {{0, 0, 37}, {1, 0, 37}});
         xm.add_pattern_cells(4, {{0, 0, 36, 1}, {1, 0, 36}, {2, 0, 36}});
         xm.add_pattern_cells(4, {{0, 0, {}, 2}});
         xm.add_pattern_cells(4, {{0, 0, 36, 1}});
         add_kit(xm);
         xm.add_instrument("Other", {named("other", 9)});
         return xm;
     },
     2 * 255,
     {2, 2},
     "Instrument 1 \"Kit\": plays sample 2 \"Snare\", the one its notes play most, in place of "
     "its empty first sample, 5 more samples (5 with data), 1 note of the song plays them"},
    {"a first sample with data is kept, however many notes play the others",
     [] {
         XmBuilder xm;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}, {1, 0, 50}});
         XmInstrument& lead = xm.add_instrument("Lead", {named("first", 7), named("second", 8)});
         lead.note_map.fill(1);
         return xm;
     },
     7 * 255,
     {0, 0},
     "Instrument 1 \"Lead\": 1 more sample (1 with data), 2 notes of the song play them"},
    {"an empty first sample whose notes play only empty samples stays",
     [] {
         XmBuilder xm;
         xm.add_pattern_cells(4, {{0, 0, 49, 1}});
         XmInstrument& pad = xm.add_instrument(
             "Pad", {XmSample::pcm8({}), XmSample::pcm8({}), named("unplayed", 6)});
         pad.note_map.fill(1);
         return xm;
     },
     -1,
     {0, 0},
     ""},
};

}  // namespace

TEST(KeptSample, TheOneTheSongPlays) {
    for (const KeptCase& c : kept_cases) {
        for (const std::uint16_t version : {0x0103, 0x0104}) {
            SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
            XmBuilder xm = c.module();
            xm.version = version;
            const Bytes module = xm.bytes();
            MemorySource source(module);
            MemoryDestination destination;
            StringConsole console;
            Findings findings;
            convert_module(source, destination, console, findings);
            EXPECT_EQ(destination.sink.announced, destination.sink.bytes.size());
            const NtkSong song = read_ntk(destination.sink.bytes);
            ASSERT_TRUE(song.instruments[0].slots[0]);
            const NtkSampleSlot& slot = *song.instruments[0].slots[0];
            if (c.frame < 0) {
                EXPECT_EQ(slot.length, 0u);
            } else {
                EXPECT_EQ(slot.frames, std::vector<std::int16_t>{c.frame});
            }
            std::array<std::uint32_t, 2> kept{};
            for (const finding& f : findings.instrument_findings())
                if (f.kind == finding_kind::empty_first_sample) kept = f.figures;
            EXPECT_EQ(kept, c.kept);
            const std::string report = report_text(findings);
            if (c.finding.empty()) {
                EXPECT_EQ(report.find("Instrument 1 "), std::string::npos) << report;
            } else {
                EXPECT_NE(report.find(c.finding + "\n"), std::string::npos) << report;
            }
        }
    }
}

// The kept sample's slot is the one the plain conversion of a module holding only that sample
// writes, byte for byte: name, loop, volume, finetune, relative note and frames.
TEST(KeptSample, SlotAsTheSampleAlone) {
    XmSample loud = with_loop(XmSample::pcm16({100, -200, 300, -400}), 1, 2, 4);
    loud.name = "Snare";
    loud.volume = 40;
    loud.finetune = -3;
    loud.relative_note = 5;
    XmBuilder kit;
    kit.add_pattern_cells(4, {{0, 0, 49, 1}});
    kit.add_instrument("Kit", {XmSample::pcm8({}), named("Kick", 1), loud, named("Hat", 3)})
        .note_map.fill(2);
    XmBuilder alone;
    alone.add_pattern_cells(4, {{0, 0, 49, 1}});
    alone.add_instrument("Kit", {loud});
    const auto song = [](const Bytes& module) {
        MemorySource source(module);
        MemoryDestination destination;
        StringConsole console;
        convert_module(source, destination, console);
        return destination.sink.bytes;
    };
    EXPECT_EQ(first_difference(song(kit.bytes()), song(alone.bytes())), "");
}
