// SPDX-License-Identifier: MIT
#include "ntk_reader.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmar::test {

// The constant part of every instrument head, as the NTK format fixes it (it opens with
// "Untitled").
const std::array<std::uint8_t, 116> ntk_instrument_default_block_bytes = {
    0x55, 0x6e, 0x74, 0x69, 0x74, 0x6c, 0x65, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x40, 0x10, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00,
    0x00, 0x0a, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x10, 0x00, 0x00,
    0x00, 0x10, 0x00, 0x00, 0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x80, 0x80, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x80, 0x00, 0x40, 0x80};

namespace {

// A forward cursor over the file that refuses to read past its end, naming what it was reading.
class Cursor {
public:
    // Keeps a view, not a copy: the buffer passed in must outlive the cursor.
    explicit Cursor(std::span<const std::uint8_t> file) : file_(file) {}

    std::size_t pos() const { return pos_; }
    // Cannot wrap below zero: pos_ starts at 0 and only take() moves it, never past the end.
    std::size_t left() const { return file_.size() - pos_; }

    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        // Comparing n with what is left, rather than adding it to pos_, keeps the test right for a
        // huge n, where the sum could wrap. pos_ has not moved yet, so the message gives the
        // offset where the refused field starts.
        if (n > left()) {
            fail(what,
                 "needs " + std::to_string(n) + " bytes, " + std::to_string(left()) + " left");
        }
        auto s = file_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::uint8_t u8(const char* what) { return take(1, what)[0]; }
    std::uint16_t u16(const char* what) {
        auto b = take(2, what);
        // Low byte first: the bytes 0x20 0x00 give 32.
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t u32(const char* what) {
        auto b = take(4, what);
        // Each byte is widened before its shift; left as it is, it would be promoted to int, where
        // 0x80 or more shifted by 24 does not fit.
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    template <std::size_t N>
    void copy(std::array<std::uint8_t, N>& out, const char* what) {
        // N comes from the array's type, so the declared size of a field is also the number of
        // bytes it takes from the file.
        auto b = take(N, what);
        std::copy(b.begin(), b.end(), out.begin());
    }

    // The offset is the cursor's position at the call, so a check made after a read reports the
    // byte after the field: 9 for a wrong magic.
    [[noreturn]] void fail(const std::string& what, const std::string& why) const {
        std::ostringstream msg;
        msg << "NTK file: " << what << " at offset " << pos_ << ": " << why;
        throw NtkFormatError(msg.str());
    }

private:
    std::span<const std::uint8_t> file_;
    std::size_t pos_ = 0;
};

// Takes 9 + 20 + 1 + 1 + 256 = 287 bytes in file order. The pattern count has to be read and
// bounded here, because read_patterns() sizes its storage from it.
void read_song_header(Cursor& in, NtkSong& song) {
    static constexpr std::uint8_t magic[9] = {'T', 'W', 'N', 'N', 'S', 'N', 'G', '2', 0};
    auto m = in.take(9, "song header magic");
    if (!std::equal(m.begin(), m.end(), std::begin(magic)))
        in.fail("song header", "magic is not \"TWNNSNG2\\0\"");
    in.copy(song.title, "song title");
    if (song.title[19] != 0) in.fail("song title", "byte 19 is not zero");
    song.pattern_count = in.u8("pattern count");
    if (song.pattern_count > 128)
        in.fail("pattern count", std::to_string(song.pattern_count) + " is above 128");
    song.song_length = in.u8("song length");
    in.copy(song.orders, "order table");
}

void read_patterns(Cursor& in, NtkSong& song) {
    // The table holds 128 entries whatever the pattern count, so entries of patterns without a
    // block are read too.
    for (auto& rows : song.pattern_rows) rows = in.u16("pattern-length table");
    song.patterns.resize(song.pattern_count);
    for (NtkPattern& p : song.patterns) {
        auto block = in.take(NtkSong::block_size, "pattern block");
        p.cells.resize(NtkPattern::rows * NtkPattern::tracks);
        for (std::size_t i = 0; i < p.cells.size(); ++i) {
            // File and vector both run row after row, so one index serves both: row 1, track 2 is
            // cell 18 and starts at byte 108 of the block.
            const std::uint8_t* c = &block[i * 6];
            p.cells[i] = {c[0], c[1], c[2], c[3], c[4], c[5]};
        }
    }
}

// Expects the present byte to be consumed already, hence the 1 taken off the offset. Counting that
// byte, a slot has 280 bytes before its frames; with 3 frames it takes 280 + 6 + 1 = 287.
NtkSampleSlot read_slot_body(Cursor& in) {
    NtkSampleSlot s;
    s.offset = in.pos() - 1;
    in.copy(s.name, "slot name");
    s.base_note = in.u8("slot base note");
    s.loop_start = in.u32("slot loop start");
    s.loop_end = in.u32("slot loop end");
    s.loop_flag = in.u8("slot loop flag");
    s.length = in.u32("slot length");
    s.finetune = in.u8("slot finetune");
    const std::uint32_t volume_bits = in.u32("slot volume");
    // The field holds the bit pattern of a float, so it is copied rather than converted:
    // 0x3F000000 becomes 0.5.
    std::memcpy(&s.volume, &volume_bits, sizeof s.volume);
    if (in.u32("slot zero field") != 0) in.fail("slot zero field", "is not 0");
    // Widening the length before doubling it avoids a 32-bit wrap where size_t is 64 bits wide.
    // The bytes are taken before the resize, so a length that runs past the file fails before
    // memory is set aside for it.
    auto frames = in.take(static_cast<std::size_t>(s.length) * 2, "slot frames");
    s.frames.resize(s.length);
    // Frames are signed, low byte first: 0x80 0x80 is 0x8080 and becomes -32640.
    for (std::size_t i = 0; i < s.length; ++i)
        s.frames[i] = static_cast<std::int16_t>(frames[2 * i] | (frames[2 * i + 1] << 8));
    // Also catches a wrong length: if 3 frames are declared as 4, the fourth swallows the end byte
    // and the next slot's present byte, and another byte is met here.
    const std::uint8_t end = in.u8("slot end byte");
    if (end != 0x01) in.fail("slot end byte", "is " + std::to_string(end) + ", not 1");
    return s;
}

NtkInstrument read_instrument(Cursor& in, unsigned index) {
    NtkInstrument ins;
    ins.offset = in.pos();
    const std::string what = "instrument " + std::to_string(index);
    in.copy(ins.name, (what + " name").c_str());
    if (ins.name[19] != 0) in.fail(what + " name", "byte 19 is not zero");
    // Together with the 20-byte name this makes the 138-byte head, so fixed[0] is byte 20 of the
    // record.
    auto fixed = in.take(2 + ntk_instrument_default_block_bytes.size(), (what + " head").c_str());
    if (fixed[0] != 0xFF || fixed[1] != 0x00)
        in.fail(what + " head", "bytes 20 and 21 are not FF 00");
    if (!std::equal(ntk_instrument_default_block_bytes.begin(),
                    ntk_instrument_default_block_bytes.end(), fixed.begin() + 2))
        in.fail(what + " head", "default block differs");
    for (unsigned slot = 0; slot < ins.slots.size(); ++slot) {
        // A 0 leaves the optional empty and the slot ends with this byte. A record with no samples
        // is therefore 138 + 16 = 154 bytes.
        const std::uint8_t present = in.u8((what + " slot present byte").c_str());
        if (present == 1) {
            ins.slots[slot] = read_slot_body(in);
        } else if (present != 0) {
            in.fail(what + " slot " + std::to_string(slot),
                    "present byte is " + std::to_string(present) + ", neither 0 nor 1");
        }
    }
    ins.size = in.pos() - ins.offset;
    return ins;
}

}  // namespace

std::string NtkInstrument::name_text() const {
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    return std::string(name.begin(), end);
}

// Looks at all 20 name bytes, not at name_text(): a name that starts with zero but has a later
// non-zero byte is no fill.
bool NtkInstrument::is_fill() const {
    return std::all_of(name.begin(), name.end(), [](std::uint8_t b) { return b == 0; }) &&
           std::none_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
}

std::string NtkSong::title_text() const {
    const auto end = std::find(title.begin(), title.end(), std::uint8_t{0});
    return std::string(title.begin(), end);
}

// The sections carry no offsets, so each is found only by reading the ones before it in full. With
// one pattern the instruments start at 287 + 256 + 12288 = 12831. The result holds copies and does
// not depend on `file` afterwards.
NtkSong read_ntk(std::span<const std::uint8_t> file) {
    Cursor in(file);
    NtkSong song;
    song.file_size = file.size();
    read_song_header(in, song);
    read_patterns(in, song);
    song.instruments_offset = in.pos();
    song.instruments.reserve(128);
    for (unsigned i = 0; i < 128; ++i) song.instruments.push_back(read_instrument(in, i));
    song.fixed_sections_offset = in.pos();
    // Tested for equality before the read because take() would refuse a short file but let surplus
    // bytes pass.
    if (in.left() != NtkSong::fixed_sections_size) {
        in.fail("fixed sections", std::to_string(in.left()) +
                                      " bytes follow the instruments, not " +
                                      std::to_string(NtkSong::fixed_sections_size));
    }
    auto rest = in.take(NtkSong::fixed_sections_size, "fixed sections");
    song.fixed_sections.assign(rest.begin(), rest.end());
    return song;
}

NtkSong read_ntk_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // gives an empty vector, which read_ntk() refuses at the magic.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    if (f.bad()) throw std::runtime_error("cannot read " + path);
    return read_ntk(bytes);
}

}  // namespace velmar::test
