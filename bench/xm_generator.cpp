// SPDX-License-Identifier: MIT
// XM module generator: see xm_generator.hpp.
//
// File layout written here (all integers little-endian, stored byte by byte):
//   module header      336 bytes: "Extended Module: ", title, 0x1A, tracker name, version 0x0104,
//                      header size 276, song length, restart, channels, patterns, instruments,
//                      flags, speed, bpm, 256-byte order table
//   each pattern       header length 9, packing type 0, rows, packed size, packed cells
//   each instrument    header size, 22-byte name, type, sample count; with samples the 234-byte
//                      extension (sample header size 40 first), the 40-byte sample headers, then
//                      every sample's delta-coded data
#include "xm_generator.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace velmar::bench {
namespace {

// Produces an XM module as a pure function of its options, so the same options give the same bytes
// on every run. generate_xm validates, then sends the module header, the patterns and the
// instruments in file order to a callback, in pieces of at most chunk_size. Every pattern,
// instrument and sample draws from its own random stream, so pattern_cells, sample_loop and
// sample_frames can rebuild one part without generating the rest. module_size adds up the same
// layout without writing it, and frames_for_target inverts that sum; both must change together
// with the writers.
constexpr std::size_t module_header_size = 336;
// Counted from this field itself to the end of the order table: 336 bytes less the 17 + 20 + 1 +
// 20 + 2 before it.
constexpr std::uint32_t module_header_size_field = 276;
constexpr std::uint32_t pattern_header_size = 9;
// Size field 4, name 22, type 1 and sample count 2.
constexpr std::uint32_t instrument_head_size = 29;
// Must equal what instrument_header appends after the head: 4 + 96 + 2 x 48 for the size, note map
// and envelope points, 10 envelope settings, 4 vibrato bytes, 2 for fadeout and 22 reserved.
constexpr std::uint32_t instrument_extension_size = 234;
constexpr std::uint32_t sample_header_size = 40;
// Even, so a 16-bit frame is never split between two chunks of sample data.
constexpr std::size_t chunk_size = 64 * 1024;

// ---- deterministic randomness: one independent stream per pattern, instrument and sample ----

std::uint64_t splitmix(std::uint64_t& state) {
    // The state moves by a fixed step and the rest only mixes a copy; overflow wraps modulo 2^64
    // as intended. Any change to these constants changes every generated module.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The values go into the stream key, so renumbering them changes the content produced for a given
// seed.
enum class Stream : std::uint64_t { pattern = 1, instrument = 2, sample_header = 3, frames = 4 };

// Two objects built from the same arguments return the same sequence. The writers and the
// functions that recompute expected content depend on this, so the number and order of draws is
// part of the format of a seed.
class Rng {
public:
    Rng(std::uint64_t seed, Stream stream, std::uint64_t a, std::uint64_t b = 0) {
        state_ = seed;
        // The stream sits in the top byte, a starts at bit 28 and b fills the low bits. They stay
        // apart while a and b are below 2^28, so no two parts of a module share a key.
        std::uint64_t key = (static_cast<std::uint64_t>(stream) << 56) ^ (a << 28) ^ b;
        // Mixing the key first puts neighbouring patterns or samples at unrelated states; their
        // raw keys differ in only a few bits.
        state_ ^= splitmix(key);
        splitmix(state_);
    }
    std::uint64_t next() { return splitmix(state_); }
    // Uniform enough for test data: 0 to n-1.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) % n); }

private:
    std::uint64_t state_;
};

// ---- byte-by-byte little-endian building ----

class Bytes {
public:
    void u8(std::uint8_t v) { data.push_back(v); }
    void s8(std::int8_t v) { data.push_back(static_cast<std::uint8_t>(v)); }
    // Low byte first: 0x0104 is stored as 04 01.
    void u16(std::uint16_t v) {
        data.push_back(static_cast<std::uint8_t>(v & 0xFF));
        data.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            data.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    }
    // Fixed-width field: longer text is cut and shorter text padded with zeros. Text that fills
    // the width gets no terminator, as with the 17-character module signature.
    void text(const char* s, std::size_t width) {
        std::size_t n = std::min(std::strlen(s), width);
        data.insert(data.end(), s, s + n);
        data.insert(data.end(), width - n, 0);
    }
    void zeros(std::size_t n) { data.insert(data.end(), n, 0); }
    // Public, so callers can append packed cells and pass the whole buffer to emit.
    std::vector<std::uint8_t> data;
};

// 150000 bytes go out as 65536, 65536 and 18928. An empty buffer makes no call.
void emit(const ByteCallback& out, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk_size)
        out(bytes.data() + pos, std::min(chunk_size, bytes.size() - pos));
}

unsigned bytes_per_frame(const GeneratorOptions& o) { return o.bits == 16 ? 2 : 1; }
// A song needs at least one order, even with no patterns; that order then names pattern 0, which
// does not exist.
unsigned song_length(const GeneratorOptions& o) { return std::max(1u, o.patterns); }

// ---- patterns ----

// Effects that leave the song running straight through (no jumps, breaks, loops or speed 0),
// so a player that scans the song sees every pattern.
constexpr std::array<std::uint8_t, 20> effects = {0x0,  0x1,  0x2,  0x3,  0x4,  0x5,  0x6,
                                                  0x7,  0x8,  0x9,  0xA,  0xC,  0x10, 0x11,
                                                  0x14, 0x15, 0x19, 0x1B, 0x1D, 0x21};

// About 5 in 100 notes are 97, the key-off; the others are 1 to 96. The second draw happens only
// for a normal note.
std::uint8_t draw_note(Rng& rng) {
    return rng.below(100) < 5 ? 97 : static_cast<std::uint8_t>(1 + rng.below(96));
}
// Instruments count from 1 in a cell. The test for 0 also keeps below from dividing by zero.
std::uint8_t draw_instrument(Rng& rng, const GeneratorOptions& o) {
    return o.instruments == 0 ? 0 : static_cast<std::uint8_t>(1 + rng.below(o.instruments));
}
std::uint8_t draw_volume(Rng& rng) {
    switch (rng.below(3)) {
    // Gives 0x10 to 0x50; the next case gives 0x60 to 0xFF.
    case 0: return static_cast<std::uint8_t>(0x10 + rng.below(0x41));  // set volume 0-64
    case 1: return static_cast<std::uint8_t>(0x60 + rng.below(0xA0));  // volume-column effects
    default: return 0;
    }
}
std::uint8_t draw_effect(Rng& rng) { return effects[rng.below(effects.size())]; }
std::uint8_t draw_parameter(Rng& rng) { return static_cast<std::uint8_t>(rng.next() >> 56); }

// About 15 in 100 cells are empty, 40 packed and 45 unpacked. Adding, removing or reordering a
// draw shifts all later cells of the pattern.
Cell draw_cell(Rng& rng, const GeneratorOptions& o) {
    Cell c;
    std::uint32_t kind = rng.below(100);
    if (kind < 15) return c;  // empty
    if (kind < 55) {
        // Any non-empty subset of the five fields; a stored field may still hold 0.
        c.encoding = CellEncoding::packed;
        // 1 to 31, never 0, because a packed cell without fields would encode to the same 0x80 as
        // an empty one. A mask of 5 stores note and volume.
        c.fields = static_cast<std::uint8_t>(1 + rng.below(31));
        if (c.fields & 1) c.note = draw_note(rng);
        if (c.fields & 2) c.instrument = draw_instrument(rng, o);
        if (c.fields & 4) c.volume = draw_volume(rng);
        if (c.fields & 8) c.effect = draw_effect(rng);
        if (c.fields & 16) c.parameter = draw_parameter(rng);
        return c;
    }
    c.encoding = CellEncoding::unpacked;
    // The note is the first byte of an unpacked cell and has to stay below 0x80, the bit that
    // marks a packed one; 97 is the highest drawn.
    c.note = rng.below(10) == 0 ? 0 : draw_note(rng);
    c.instrument = rng.below(10) == 0 ? 0 : draw_instrument(rng, o);
    c.volume = draw_volume(rng);
    c.effect = draw_effect(rng);
    c.parameter = draw_parameter(rng);
    return c;
}

// Appends 1 byte for an empty cell, 2 to 6 for a packed one and 5 for an unpacked one. A mask of 5
// gives 0x85, note, volume; the fields must follow in bit order because a reader has only the mask
// to tell them apart.
void encode_cell(const Cell& c, std::vector<std::uint8_t>& out) {
    switch (c.encoding) {
    case CellEncoding::empty: out.push_back(0x80); return;
    case CellEncoding::packed:
        out.push_back(static_cast<std::uint8_t>(0x80 | c.fields));
        if (c.fields & 1) out.push_back(c.note);
        if (c.fields & 2) out.push_back(c.instrument);
        if (c.fields & 4) out.push_back(c.volume);
        if (c.fields & 8) out.push_back(c.effect);
        if (c.fields & 16) out.push_back(c.parameter);
        return;
    case CellEncoding::unpacked:
        out.insert(out.end(), {c.note, c.instrument, c.volume, c.effect, c.parameter});
        return;
    }
}

// ---- instruments and samples ----

// Bytes of one instrument, headers and sample data.
std::uint64_t instrument_size(const GeneratorOptions& o) {
    // With no samples the instrument ends after its head. Otherwise one 16-bit sample of 5000
    // frames gives 29 + 234 + 40 + 10000 = 10303 bytes; the sum is 64-bit because several long
    // samples exceed 32 bits.
    if (o.samples_per_instrument == 0) return instrument_head_size;
    return instrument_head_size + instrument_extension_size +
           std::uint64_t{o.samples_per_instrument} *
               (sample_header_size + std::uint64_t{o.frames_per_sample} * bytes_per_frame(o));
}

void instrument_header(const GeneratorOptions& o, unsigned instrument, Bytes& b) {
    Rng rng(o.seed, Stream::instrument, instrument);
    const bool has_samples = o.samples_per_instrument > 0;
    // The size covers the head and the extension, not the sample headers that follow.
    b.u32(has_samples ? instrument_head_size + instrument_extension_size : instrument_head_size);
    std::string name = "instrument " + std::to_string(instrument + 1);
    b.text(name.c_str(), 22);
    b.u8(0);  // type
    b.u16(static_cast<std::uint16_t>(o.samples_per_instrument));
    if (!has_samples) return;

    b.u32(sample_header_size);
    // One entry for each of the 96 notes, holding a sample index from 0 within this instrument.
    for (int key = 0; key < 96; ++key)  // note-to-sample map
        b.u8(static_cast<std::uint8_t>(rng.below(o.samples_per_instrument)));
    // Volume envelope: attack, sustain, release; panning envelope: flat centre.
    const std::array<std::uint16_t, 6> volume_points = {0, 64, 16, 48, 64, 0};
    // The field has room for 12 points of position and value, 24 words in all. Three are used, (0,
    // 64), (16, 48) and (64, 0), and the unused words are 0.
    for (std::size_t i = 0; i < 24; ++i) b.u16(i < volume_points.size() ? volume_points[i] : 0);
    const std::array<std::uint16_t, 4> pan_points = {0, 32, 32, 32};
    for (std::size_t i = 0; i < 24; ++i) b.u16(i < pan_points.size() ? pan_points[i] : 0);
    // These counts must match the point arrays above, two words to a point.
    b.u8(3);                                               // volume points
    b.u8(2);                                               // panning points
    // Indexes from 0, so the note is held at (16, 48) until key-off.
    b.u8(1);                                               // volume sustain point
    b.u8(0);                                               // volume loop start
    b.u8(0);                                               // volume loop end
    b.u8(0);                                               // panning sustain point
    b.u8(0);                                               // panning loop start
    b.u8(0);                                               // panning loop end
    b.u8(3);                                               // volume envelope on, with sustain
    b.u8(0);                                               // panning envelope off
    b.u8(static_cast<std::uint8_t>(rng.below(4)));         // vibrato type
    b.u8(static_cast<std::uint8_t>(rng.below(256)));       // vibrato sweep
    b.u8(static_cast<std::uint8_t>(rng.below(16)));        // vibrato depth
    b.u8(static_cast<std::uint8_t>(rng.below(64)));        // vibrato rate
    b.u16(static_cast<std::uint16_t>(rng.below(0x1000)));  // volume fadeout
    b.zeros(22);                                           // reserved
}

void sample_header(const GeneratorOptions& o, unsigned instrument, unsigned sample, Bytes& b) {
    Rng rng(o.seed, Stream::sample_header, instrument, sample);
    const std::uint32_t bpf = bytes_per_frame(o);
    // The loop has its own stream, so computing it takes no draws from rng and sample_loop can be
    // called alone with the same result.
    const SampleLoop loop = sample_loop(o, instrument, sample);
    // Length and loop are stored in bytes: 5000 frames of 16 bits become 10000. validate ensures
    // that the product fits 32 bits.
    b.u32(o.frames_per_sample * bpf);
    b.u32(loop.start * bpf);
    b.u32(loop.length * bpf);
    b.u8(static_cast<std::uint8_t>(rng.below(65)));                          // volume
    b.s8(static_cast<std::int8_t>(static_cast<int>(rng.below(256)) - 128));  // finetune
    // The loop type fills the low bits and 0x10 marks 16-bit data, so a 16-bit ping-pong sample
    // has 0x12.
    b.u8(static_cast<std::uint8_t>(loop.type | (o.bits == 16 ? 0x10 : 0)));
    b.u8(static_cast<std::uint8_t>(rng.below(256)));                       // panning
    b.s8(static_cast<std::int8_t>(static_cast<int>(rng.below(25)) - 12));  // relative note
    b.u8(0);                                                               // reserved
    std::string name =
        "sample " + std::to_string(instrument + 1) + "." + std::to_string(sample + 1);
    b.text(name.c_str(), 22);
}

// White noise, drawn 16 (or 8) bits at a time from one 64-bit stream.
class Noise {
public:
    Noise(const GeneratorOptions& o, unsigned instrument, unsigned sample)
        : rng_(o.seed, Stream::frames, instrument, sample), bits_(o.bits) {}
    // Takes values from the top of the cached word down, at shifts 48, 32, 16 and 0 for 16 bits,
    // giving 4 frames per draw or 8 for 8 bits. Both widths divide 64, so left_ reaches exactly 0
    // and the subtraction cannot wrap.
    std::int16_t next() {
        if (left_ == 0) {
            cache_ = rng_.next();
            left_ = 64;
        }
        left_ -= bits_;
        std::uint64_t v = cache_ >> left_;
        // The cast through the narrow signed type restores the sign: an 8-bit 0xFF becomes -1, not
        // 255.
        return bits_ == 16 ? static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF))
                           : static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF));
    }

private:
    Rng rng_;
    unsigned bits_;
    std::uint64_t cache_ = 0;
    unsigned left_ = 0;
};

// A sample's data as XM stores it: each frame as its difference from the one before (the first
// from 0), wrapping in 8 or 16 bits.
void sample_data(const GeneratorOptions& o, unsigned instrument, unsigned sample,
                 const ByteCallback& out) {
    Noise noise(o, instrument, sample);
    std::array<std::uint8_t, chunk_size> buf;
    std::size_t fill = 0;
    std::int16_t previous = 0;
    for (std::uint32_t frame = 0; frame < o.frames_per_sample; ++frame) {
        const std::int16_t value = noise.next();
        // Unsigned arithmetic makes the wrap well defined. From 100 to -50 the delta is 0xFF6A; an
        // 8-bit sample stores just 0x6A, and 100 + 106 = 206 reads back as -50 in 8 bits.
        const auto delta = static_cast<std::uint16_t>(static_cast<std::uint16_t>(value) -
                                                      static_cast<std::uint16_t>(previous));
        previous = value;
        buf[fill++] = static_cast<std::uint8_t>(delta & 0xFF);
        if (o.bits == 16) buf[fill++] = static_cast<std::uint8_t>(delta >> 8);
        // Tested after a whole frame. As the buffer size is even, fill meets it exactly and the
        // second byte of a frame always has room.
        if (fill == buf.size()) {
            out(buf.data(), fill);
            fill = 0;
        }
    }
    // Skipped when the last chunk was exactly full or there are no frames, so the callback never
    // gets an empty piece.
    if (fill > 0) out(buf.data(), fill);
}

}  // namespace

// ---- public interface ----

std::string validate(const GeneratorOptions& o) {
    // Returns the first broken rule as text, or an empty string if all hold. The other functions
    // rely on these ranges.
    if (o.patterns > 256) return "patterns must be 0 to 256";
    if (o.channels < 1 || o.channels > 32) return "channels must be 1 to 32";
    if (o.rows < 1 || o.rows > 256) return "rows must be 1 to 256";
    if (o.instruments > 128) return "instruments must be 0 to 128";
    if (o.samples_per_instrument > 16) return "samples per instrument must be 0 to 16";
    if (o.bits != 8 && o.bits != 16) return "bits must be 8 or 16";
    // Multiplied in 64 bits: 3000000000 frames of 16 bits need 6000000000 bytes, which a 32-bit
    // product would hide. The bits test comes first because bytes_per_frame treats anything but 16
    // as one byte.
    if (std::uint64_t{o.frames_per_sample} * bytes_per_frame(o) >
        std::numeric_limits<std::uint32_t>::max())
        return "a sample's byte length must fit in 32 bits";
    return {};
}

// The cells are drawn from one stream, row by row and channel by channel within a row, so the
// index is row * channels + channel.
std::vector<Cell> pattern_cells(const GeneratorOptions& o, unsigned pattern) {
    Rng rng(o.seed, Stream::pattern, pattern);
    std::vector<Cell> cells(std::size_t{o.rows} * o.channels);
    for (Cell& c : cells) c = draw_cell(rng, o);
    return cells;
}

std::vector<std::uint8_t> packed_pattern(const GeneratorOptions& o, unsigned pattern) {
    std::vector<std::uint8_t> out;
    for (const Cell& c : pattern_cells(o, pattern)) encode_cell(c, out);
    // 256 rows x 32 channels x 6 bytes stays below the 16-bit packed-size field.
    if (out.size() > 0xFFFF) throw std::logic_error("packed pattern exceeds 65535 bytes");
    return out;
}

SampleLoop sample_loop(const GeneratorOptions& o, unsigned instrument, unsigned sample) {
    // The offset 0x100 separates this stream from the one sample_header uses; sample numbers stay
    // below 16, so the two cannot meet.
    Rng rng(o.seed, Stream::sample_header, instrument, sample + 0x100);
    SampleLoop loop;
    // With 0 or 1 frames the half below would be 0, which below cannot divide by.
    if (o.frames_per_sample < 2) return loop;
    loop.type = static_cast<std::uint8_t>(rng.below(3));
    if (loop.type == 0) return loop;
    // The start is in the first half and the loop runs to the end of the sample. With 5000 frames
    // the start is 0 to 2499; 1200 gives a length of 3800.
    loop.start = rng.below(o.frames_per_sample / 2);
    loop.length = o.frames_per_sample - loop.start;
    return loop;
}

// Draws the same noise as sample_data but keeps the plain values before delta coding. It holds the
// whole sample in memory, while sample_data streams it.
std::vector<std::int16_t> sample_frames(const GeneratorOptions& o, unsigned instrument,
                                        unsigned sample) {
    Noise noise(o, instrument, sample);
    std::vector<std::int16_t> frames(o.frames_per_sample);
    for (auto& f : frames) f = noise.next();
    return frames;
}

// Packed patterns vary in length with their content, so each is generated and measured, then
// dropped. The instruments all have the same size and are computed.
std::uint64_t module_size(const GeneratorOptions& o) {
    std::uint64_t size = module_header_size;
    for (unsigned p = 0; p < o.patterns; ++p)
        size += pattern_header_size + packed_pattern(o, p).size();
    return size + std::uint64_t{o.instruments} * instrument_size(o);
}

std::uint32_t frames_for_target(GeneratorOptions o, std::uint64_t target_bytes) {
    // Without samples, per_frame would be 0 and the division below would fail.
    if (o.instruments == 0 || o.samples_per_instrument == 0)
        throw std::invalid_argument("the module has no sample to size");
    // o is a private copy; with 0 frames module_size gives just the part that frames do not
    // affect.
    o.frames_per_sample = 0;
    const std::uint64_t fixed = module_size(o);
    const std::uint64_t per_frame =
        std::uint64_t{o.instruments} * o.samples_per_instrument * bytes_per_frame(o);
    // Rounds down to stay within the target. With 1000000 fixed bytes, 256 per frame and a target
    // of 10485760, 37053 frames make 10485568 bytes, 192 short.
    const std::uint64_t frames = target_bytes > fixed ? (target_bytes - fixed) / per_frame : 0;
    if (frames * bytes_per_frame(o) > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("target size needs samples longer than 4 GiB");
    // A target too small for one frame still gets 1, and the module then exceeds the target.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(frames, 1));
}

// Options are checked before the first byte goes out. Only one pattern or one instrument's headers
// are held at a time, and an exception thrown by the callback ends the run with the output
// incomplete.
void generate_xm(const GeneratorOptions& o, const ByteCallback& out) {
    if (std::string why = validate(o); !why.empty()) throw std::invalid_argument(why);

    Bytes header;
    header.text("Extended Module: ", 17);
    header.text("velmar bench module", 20);
    header.u8(0x1A);
    header.text("velmar make_xm", 20);
    header.u16(0x0104);
    header.u32(module_header_size_field);
    header.u16(static_cast<std::uint16_t>(song_length(o)));
    header.u16(0);  // restart position
    header.u16(static_cast<std::uint16_t>(o.channels));
    header.u16(static_cast<std::uint16_t>(o.patterns));
    header.u16(static_cast<std::uint16_t>(o.instruments));
    header.u16(1);    // linear frequency table
    header.u16(6);    // speed
    header.u16(125);  // bpm
    // Plays the patterns in order, one each. The table always has 256 entries; those past the last
    // pattern are 0.
    for (unsigned i = 0; i < 256; ++i) header.u8(static_cast<std::uint8_t>(i < o.patterns ? i : 0));
    // Catches a changed field width before a header that contradicts its own size field is sent.
    if (header.data.size() != module_header_size) throw std::logic_error("module header size");
    emit(out, header.data);

    for (unsigned p = 0; p < o.patterns; ++p) {
        const std::vector<std::uint8_t> packed = packed_pattern(o, p);
        Bytes b;
        b.u32(pattern_header_size);
        b.u8(0);  // packing type
        b.u16(static_cast<std::uint16_t>(o.rows));
        b.u16(static_cast<std::uint16_t>(packed.size()));
        b.data.insert(b.data.end(), packed.begin(), packed.end());
        emit(out, b.data);
    }

    for (unsigned i = 0; i < o.instruments; ++i) {
        Bytes b;
        instrument_header(o, i, b);
        // All sample headers of an instrument come before its first sample data, hence two loops
        // instead of one.
        for (unsigned s = 0; s < o.samples_per_instrument; ++s) sample_header(o, i, s, b);
        emit(out, b.data);
        for (unsigned s = 0; s < o.samples_per_instrument; ++s) sample_data(o, i, s, out);
    }
}

void generate_xm(const GeneratorOptions& o, std::ostream& out) {
    generate_xm(o, [&out](const std::uint8_t* data, std::size_t size) {
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        // Tested after every chunk, so a failed write stops the generation instead of running
        // through the remaining samples.
        if (!out) throw std::runtime_error("write failed");
    });
}

}  // namespace velmar::bench
