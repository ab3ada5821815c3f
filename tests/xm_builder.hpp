// SPDX-License-Identifier: MIT
// XmBuilder: XM modules written in code, for tests.
//
// A test states the fields that matter to it and the builder lays out everything else the way a
// well-behaved tracker would. Every size or count that real (or damaged) files get wrong can be
// set on its own: the pattern and instrument counts of the module header, the header length of a
// pattern header, the header size of an instrument (and how many bytes it really occupies), the
// sample count, the length field of a sample. `append_raw` puts any bytes at any point between
// the patterns and instruments, and `bytes()` can be cut short to make a truncated file.
//
//   XmBuilder xm;
//   xm.channels = 2;
//   xm.add_pattern_cells(64, {{0, 0, 49, 1}});   // row 0, channel 0: note 49, instrument 1
//   auto& ins = xm.add_instrument("lead", {XmSample::pcm8({0, 10, 20}), XmSample::pcm16({-5, 7})});
//   ins.stored_size = 243;        // Sk@le Tracker layout: extension cut at 243 bytes
//   std::vector<std::uint8_t> file = xm.bytes();
//
// Layout written (all integers little-endian):
//   module header: 17-byte magic, 20-byte title, 0x1A, 20-byte tracker, version u16,
//     header size u32 (counted from byte 60), song length, restart, channels, patterns,
//     instruments, flags, speed, bpm (u16 each), 256-byte order table = 336 bytes,
//     then `header_extra` bytes;
//   per pattern: header length u32, packing type u8, rows u16, packed size u16, `header_extra`
//     bytes, packed data (version 1.02 and below: rows - 1 in one byte, an 8-byte header);
//   per instrument: header of `stored_size` bytes (29-byte head: size u32, 22-byte name, type u8,
//     sample count u16; then the extension, then filler), one 40-byte header per sample,
//     then the data of every sample in turn.
// Below version 1.04 (FastTracker 2 betas) the instruments come first with their sample
// headers, then the patterns, then the data of every sample of every instrument; raw bytes
// stay where they were added among the patterns.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmar::test {

using Bytes = std::vector<std::uint8_t>;

namespace xm_detail {
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A fixed-width text field: the text's bytes, cut or zero-filled to the width.
inline void put_text(Bytes& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}
}  // namespace xm_detail

// One pattern cell, written {row, channel, note, instrument, volume, effect, param}; `{}` or a
// missing trailing field means "not set". A field that is not set is left out of a packed cell
// (its flag bit clear); in an unpacked cell it is written as 0.
//   {0, 0, 49, 1}                 note 49 with instrument 1
//   {1, 0, {}, {}, {}, 0x0F, 6}   effect F06 alone
struct XmCell {
    using Field = std::optional<std::uint8_t>;
    XmCell(unsigned row_, unsigned channel_, Field note_ = {}, Field instrument_ = {},
           Field volume_ = {}, Field effect_ = {}, Field param_ = {})
        : row(row_),
          channel(channel_),
          note(note_),
          instrument(instrument_),
          volume(volume_),
          effect(effect_),
          param(param_) {}
    unsigned row;
    unsigned channel;
    Field note;  // 1..96 notes, 97 key-off
    Field instrument;
    Field volume;
    Field effect;
    Field param;
};

enum class CellEncoding {
    packed,    // flag byte 0x80 | bits of the fields present, then those fields
    unpacked,  // five bytes: note, instrument, volume, effect, parameter (note must be < 0x80)
};

// Packs `rows` rows of `channels` cells, row by row. Positions without a listed cell are written
// as the one-byte empty cell 0x80, in either encoding.
inline Bytes pack_cells(unsigned rows, unsigned channels, const std::vector<XmCell>& cells,
                        CellEncoding encoding = CellEncoding::packed) {
    std::vector<const XmCell*> grid(static_cast<std::size_t>(rows) * channels, nullptr);
    for (const XmCell& c : cells) {
        if (c.row >= rows || c.channel >= channels)
            throw std::invalid_argument("pack_cells: cell outside rows x channels");
        grid[static_cast<std::size_t>(c.row) * channels + c.channel] = &c;
    }
    Bytes out;
    for (const XmCell* c : grid) {
        if (c == nullptr) {
            out.push_back(0x80);
        } else if (encoding == CellEncoding::unpacked) {
            if (c->note.value_or(0) >= 0x80)
                throw std::invalid_argument("pack_cells: unpacked note must be below 0x80");
            for (auto f : {c->note, c->instrument, c->volume, c->effect, c->param})
                out.push_back(f.value_or(0));
        } else {
            std::uint8_t flags = 0x80;
            Bytes fields;
            int bit = 0;
            for (auto f : {c->note, c->instrument, c->volume, c->effect, c->param}) {
                if (f) {
                    flags = static_cast<std::uint8_t>(flags | (1u << bit));
                    fields.push_back(*f);
                }
                ++bit;
            }
            out.push_back(flags);
            out.insert(out.end(), fields.begin(), fields.end());
        }
    }
    return out;
}

struct XmPattern {
    // The u32 at the start of the pattern header; default 9 (8 in version 1.02 and below).
    std::optional<std::uint32_t> header_length;
    std::uint8_t packing_type = 0;
    std::uint16_t rows = 64;
    std::optional<std::uint16_t> packed_size;  // default: packed.size()
    Bytes header_extra;  // written between the 9-byte header and the packed data
    Bytes packed;
};

struct XmSample {
    std::optional<std::uint32_t> length;  // length field; default: data.size()
    std::uint32_t loop_start = 0;         // in bytes, as stored
    std::uint32_t loop_length = 0;        // in bytes, as stored
    std::uint8_t volume = 64;
    std::int8_t finetune = 0;
    std::uint8_t type = 0;  // bits 0-1 loop type, bit 4 (0x10) 16-bit data, bit 5 stereo
    std::uint8_t panning = 0x80;
    std::int8_t relative_note = 0;
    std::uint8_t reserved = 0;
    std::string name;  // 22-byte field
    Bytes data;        // the stored (delta-coded) bytes, written as they are

    static constexpr std::uint8_t type_16bit = 0x10;

    // 8-bit sample from plain values: data holds their deltas.
    static XmSample pcm8(const std::vector<std::int8_t>& values) {
        XmSample s;
        std::uint8_t prev = 0;
        for (std::int8_t v : values) {
            auto u = static_cast<std::uint8_t>(v);
            s.data.push_back(static_cast<std::uint8_t>(u - prev));
            prev = u;
        }
        return s;
    }
    // 16-bit sample from plain values: data holds their deltas, little-endian; type bit 4 set.
    static XmSample pcm16(const std::vector<std::int16_t>& values) {
        XmSample s;
        s.type = type_16bit;
        std::uint16_t prev = 0;
        for (std::int16_t v : values) {
            auto u = static_cast<std::uint16_t>(v);
            xm_detail::put_u16(s.data, static_cast<std::uint16_t>(u - prev));
            prev = u;
        }
        return s;
    }
    // ModPlug ADPCM: the 16 signed deltas of the table, then one 4-bit table index a frame,
    // two a byte, low nibble first; the reserved byte is 0xAD and the length counts frames.
    static XmSample adpcm(const std::array<std::int8_t, 16>& table,
                          const std::vector<std::uint8_t>& indices) {
        XmSample s;
        s.reserved = 0xAD;
        s.length = static_cast<std::uint32_t>(indices.size());
        for (std::int8_t d : table) s.data.push_back(static_cast<std::uint8_t>(d));
        for (std::size_t i = 0; i < indices.size(); i += 2) {
            const std::uint8_t high = i + 1 < indices.size() ? indices[i + 1] : 0;
            s.data.push_back(static_cast<std::uint8_t>((indices[i] & 0x0F) | (high << 4)));
        }
        return s;
    }
    // Stereo (type bit 5): the left channel's deltas, then the right's, each channel coded on
    // its own; the length counts the bytes of both.
    static constexpr std::uint8_t type_stereo = 0x20;
    static XmSample stereo8(const std::vector<std::int8_t>& left,
                            const std::vector<std::int8_t>& right) {
        XmSample s = pcm8(left);
        const XmSample r = pcm8(right);
        s.data.insert(s.data.end(), r.data.begin(), r.data.end());
        s.type = type_stereo;
        return s;
    }
    static XmSample stereo16(const std::vector<std::int16_t>& left,
                             const std::vector<std::int16_t>& right) {
        XmSample s = pcm16(left);
        const XmSample r = pcm16(right);
        s.data.insert(s.data.end(), r.data.begin(), r.data.end());
        s.type = type_16bit | type_stereo;
        return s;
    }
    // Data given as stored bytes.
    static XmSample raw(Bytes stored, std::uint8_t type = 0) {
        XmSample s;
        s.type = type;
        s.data = std::move(stored);
        return s;
    }
};

// `s` with a loop of type `loop_type` (1 forward, 2 ping-pong) from `start`, `length` long,
// both in bytes as stored.
inline XmSample with_loop(XmSample s, std::uint8_t loop_type, std::uint32_t start,
                          std::uint32_t length) {
    s.type = static_cast<std::uint8_t>(s.type | loop_type);
    s.loop_start = start;
    s.loop_length = length;
    return s;
}

struct XmInstrument {
    static constexpr std::size_t head_size = 29;
    static constexpr std::size_t full_size = 263;  // head + 234-byte extension

    std::string name;  // 22-byte field
    std::uint8_t type = 0;
    std::optional<std::uint16_t> sample_count;  // default: samples.size()
    // The header-size field as written; default: stored_size.
    std::optional<std::uint32_t> size_field;
    // How many header bytes are really written; default: size_field when it is at least 29,
    // else the fixed layout (29 without samples, 263 with).
    std::optional<std::uint32_t> stored_size;
    // Bytes after the 29-byte head, overriding the default extension (sample-header size 40,
    // then the fields below) from offset 29 on; cut or zero-filled to the stored size. Use it
    // for the garbage FastTracker 2 leaves in 33-byte headers.
    Bytes after_head;
    std::vector<XmSample> samples;

    // The fields of the default extension, at their offsets from byte 29: note map (4, 96
    // bytes: the sample of each note), the 12 points of each envelope (the volume envelope's
    // levels from volume_levels, every tick and the panning envelope left zero), the point
    // counts (196, 197), sustain and loop points (left zero), the envelope types (204, 205:
    // bit 0 on), vibrato type, sweep, depth, rate (206 to 209), fade-out (210, u16).
    std::array<std::uint8_t, 96> note_map{};
    std::array<std::uint16_t, 12> volume_levels{};
    std::uint8_t volume_points = 0;
    std::uint8_t panning_points = 0;
    std::uint8_t volume_type = 0;
    std::uint8_t panning_type = 0;
    std::uint8_t vibrato_type = 0;
    std::uint8_t vibrato_sweep = 0;
    std::uint8_t vibrato_depth = 0;
    std::uint8_t vibrato_rate = 0;
    std::uint16_t fadeout = 0;

    std::uint32_t effective_stored_size() const {
        if (stored_size) return *stored_size;
        if (size_field && *size_field >= head_size) return *size_field;
        return samples.empty() ? head_size : full_size;
    }
};

struct XmRaw {
    Bytes bytes;
};

class XmBuilder {
public:
    // ---- module header fields ----
    std::string magic = "Extended Module: ";  // 17 bytes
    std::string title;                        // 20-byte field
    std::uint8_t separator = 0x1A;
    std::string tracker = "FastTracker v2.00";  // 20-byte field
    std::uint16_t version = 0x0104;
    std::optional<std::uint32_t> header_size;  // default: 276 + header_extra.size()
    std::optional<std::uint16_t> song_length;  // default: orders.size()
    std::uint16_t restart = 0;
    std::uint16_t channels = 4;
    std::optional<std::uint16_t> pattern_count;     // default: patterns added
    std::optional<std::uint16_t> instrument_count;  // default: instruments added
    std::uint16_t flags = 1;
    std::uint16_t speed = 6;
    std::uint16_t bpm = 125;
    std::vector<std::uint8_t> orders = {0};  // the order table, zero-filled to 256 bytes
    Bytes header_extra;                      // written after the 336-byte header

    XmPattern& add_pattern(std::uint16_t rows, Bytes packed) {
        XmPattern p;
        p.rows = rows;
        p.packed = std::move(packed);
        items_.emplace_back(std::move(p));
        ++patterns_added_;
        return std::get<XmPattern>(items_.back());
    }
    // A pattern of `rows` rows whose cells are packed for the module's channel count.
    XmPattern& add_pattern_cells(std::uint16_t rows, const std::vector<XmCell>& cells,
                                 CellEncoding encoding = CellEncoding::packed) {
        return add_pattern(rows, pack_cells(rows, channels, cells, encoding));
    }

    XmInstrument& add_instrument(std::string name, std::vector<XmSample> samples = {}) {
        XmInstrument ins;
        ins.name = std::move(name);
        ins.samples = std::move(samples);
        items_.emplace_back(std::move(ins));
        ++instruments_added_;
        return std::get<XmInstrument>(items_.back());
    }

    // Any bytes, placed after whatever has been added so far.
    void append_raw(Bytes raw) { items_.emplace_back(XmRaw{std::move(raw)}); }

    Bytes bytes() const {
        using namespace xm_detail;
        Bytes out;
        put_text(out, magic, 17);
        put_text(out, title, 20);
        out.push_back(separator);
        put_text(out, tracker, 20);
        put_u16(out, version);
        put_u32(out, header_size.value_or(static_cast<std::uint32_t>(276 + header_extra.size())));
        put_u16(out, song_length.value_or(static_cast<std::uint16_t>(orders.size())));
        put_u16(out, restart);
        put_u16(out, channels);
        put_u16(out, pattern_count.value_or(patterns_added_));
        put_u16(out, instrument_count.value_or(instruments_added_));
        put_u16(out, flags);
        put_u16(out, speed);
        put_u16(out, bpm);
        for (std::size_t i = 0; i < 256; ++i) out.push_back(i < orders.size() ? orders[i] : 0);
        out.insert(out.end(), header_extra.begin(), header_extra.end());

        const bool instruments_first = version < 0x0104;
        const bool short_pattern_headers = version <= 0x0102;
        if (instruments_first)
            for (const Item& item : items_)
                if (const auto* ins = std::get_if<XmInstrument>(&item))
                    write_instrument_headers(out, *ins);
        for (const Item& item : items_) {
            if (const auto* p = std::get_if<XmPattern>(&item)) {
                write_pattern(out, *p, short_pattern_headers);
            } else if (const auto* ins = std::get_if<XmInstrument>(&item)) {
                if (!instruments_first) write_instrument_headers(out, *ins);
            } else {
                const Bytes& raw = std::get<XmRaw>(item).bytes;
                out.insert(out.end(), raw.begin(), raw.end());
            }
            if (const auto* ins = std::get_if<XmInstrument>(&item); ins && !instruments_first)
                write_sample_data(out, *ins);
        }
        if (instruments_first)
            for (const Item& item : items_)
                if (const auto* ins = std::get_if<XmInstrument>(&item))
                    write_sample_data(out, *ins);
        return out;
    }

    // Instruments and patterns stay reachable for tweaks after they were added.
    XmPattern& pattern(std::size_t index) { return nth<XmPattern>(index); }
    XmInstrument& instrument(std::size_t index) { return nth<XmInstrument>(index); }

private:
    using Item = std::variant<XmPattern, XmInstrument, XmRaw>;

    static void write_pattern(Bytes& out, const XmPattern& p, bool short_header) {
        using namespace xm_detail;
        put_u32(out, p.header_length.value_or(short_header ? 8 : 9));
        out.push_back(p.packing_type);
        if (short_header) {
            if (p.rows < 1 || p.rows > 256)
                throw std::invalid_argument("XmBuilder: a 1.02 pattern has 1 to 256 rows");
            out.push_back(static_cast<std::uint8_t>(p.rows - 1));
        } else {
            put_u16(out, p.rows);
        }
        put_u16(out, p.packed_size.value_or(static_cast<std::uint16_t>(p.packed.size())));
        out.insert(out.end(), p.header_extra.begin(), p.header_extra.end());
        out.insert(out.end(), p.packed.begin(), p.packed.end());
    }

    static void write_instrument_headers(Bytes& out, const XmInstrument& ins) {
        using namespace xm_detail;
        const std::uint32_t stored = ins.effective_stored_size();
        Bytes head;
        put_u32(head, ins.size_field.value_or(stored));
        put_text(head, ins.name, 22);
        head.push_back(ins.type);
        put_u16(head, ins.sample_count.value_or(static_cast<std::uint16_t>(ins.samples.size())));

        // After the head: the extension, whose first field is the sample-header size.
        Bytes rest;
        if (!ins.after_head.empty()) {
            rest = ins.after_head;
        } else {
            put_u32(rest, 40);
            rest.insert(rest.end(), ins.note_map.begin(), ins.note_map.end());
            // The volume envelope's points (tick 0, the level given), then the panning
            // envelope's, left zero.
            for (const std::uint16_t level : ins.volume_levels) {
                put_u16(rest, 0);
                put_u16(rest, level);
            }
            rest.resize(rest.size() + 48, 0);
            rest.push_back(ins.volume_points);
            rest.push_back(ins.panning_points);
            rest.resize(rest.size() + 6, 0);  // sustain and loop points
            for (std::uint8_t b : {ins.volume_type, ins.panning_type, ins.vibrato_type,
                                   ins.vibrato_sweep, ins.vibrato_depth, ins.vibrato_rate})
                rest.push_back(b);
            put_u16(rest, ins.fadeout);
        }
        const std::size_t rest_size = stored > head.size() ? stored - head.size() : 0;
        rest.resize(rest_size, 0);
        head.resize(std::min<std::size_t>(head.size(), stored));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), rest.begin(), rest.end());

        for (const XmSample& s : ins.samples) {
            put_u32(out, s.length.value_or(static_cast<std::uint32_t>(s.data.size())));
            put_u32(out, s.loop_start);
            put_u32(out, s.loop_length);
            out.push_back(s.volume);
            out.push_back(static_cast<std::uint8_t>(s.finetune));
            out.push_back(s.type);
            out.push_back(s.panning);
            out.push_back(static_cast<std::uint8_t>(s.relative_note));
            out.push_back(s.reserved);
            put_text(out, s.name, 22);
        }
    }
    static void write_sample_data(Bytes& out, const XmInstrument& ins) {
        for (const XmSample& s : ins.samples) out.insert(out.end(), s.data.begin(), s.data.end());
    }

    template <class T>
    T& nth(std::size_t index) {
        for (Item& item : items_)
            if (auto* t = std::get_if<T>(&item))
                if (index-- == 0) return *t;
        throw std::out_of_range("XmBuilder: no such item");
    }

    std::deque<Item> items_;  // a deque keeps references from add_* valid
    std::uint16_t patterns_added_ = 0;
    std::uint16_t instruments_added_ = 0;
};

}  // namespace velmar::test
