// SPDX-License-Identifier: MIT
// The records of an XM module, each declared once: its fields, where each field lies in the
// on-disk bytes, and the parser that reads them.
//
// An XM file is, in order: the module header; per pattern a pattern header and its packed cells;
// per instrument an instrument header, its sample headers, then the data of those samples.
// Integers are little-endian. Every offset below is checked at compile time against the field
// before it, and the last field against the record's size, so a layout cannot drift silently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmar {

// ---------------------------------------------------------------------------------------------
// Module header: the first 336 bytes of the file (with the usual header size of 276)
// ---------------------------------------------------------------------------------------------

// The version field tells the layout. From 1.04 on (FastTracker 2 2.0x) every instrument's
// headers are followed by its samples' data. Before (the 1.02 and 1.03 layouts of FastTracker 2
// betas and early converters) the instrument headers, each with its sample headers, come first,
// then the patterns, then the data of every sample; and 1.02 pattern headers are 8 bytes.
inline constexpr std::uint16_t xm_version_samples_with_instruments = 0x0104;
inline constexpr std::uint16_t xm_version_short_pattern_headers = 0x0102;
inline bool xm_instruments_first(std::uint16_t version) {
    return version < xm_version_samples_with_instruments;
}
inline bool xm_short_pattern_headers(std::uint16_t version) {
    return version <= xm_version_short_pattern_headers;
}

struct xm_module_header {
    static constexpr std::size_t magic_size = 17;
    static constexpr std::size_t song_title_size = 20;
    static constexpr std::size_t tracker_name_size = 20;
    static constexpr std::size_t order_entries = 256;

    // Byte offsets of the fields.
    struct at {
        static constexpr std::size_t magic = 0;
        static constexpr std::size_t song_title = 17;
        static constexpr std::size_t separator = 37;  // 0x1A
        static constexpr std::size_t tracker_name = 38;
        static constexpr std::size_t version = 58;
        static constexpr std::size_t header_size = 60;  // u32, counted from its own offset
        static constexpr std::size_t song_length = 64;
        static constexpr std::size_t restart_position = 66;
        static constexpr std::size_t channel_count = 68;
        static constexpr std::size_t pattern_count = 70;
        static constexpr std::size_t instrument_count = 72;
        static constexpr std::size_t flags = 74;
        static constexpr std::size_t default_speed = 76;
        static constexpr std::size_t default_bpm = 78;
        static constexpr std::size_t order_table = 80;
    };
    static constexpr std::size_t size = 336;

    // The header-size field counts from its own offset; the fields between it and the order
    // table take 20 bytes, so a size below 20 cannot be one.
    static constexpr std::size_t size_field_base = at::header_size;
    static constexpr std::size_t fields_before_orders = at::order_table - at::header_size;

    std::array<std::uint8_t, magic_size> magic{};
    std::array<std::uint8_t, song_title_size> song_title{};
    std::uint8_t separator = 0;
    std::array<std::uint8_t, tracker_name_size> tracker_name{};
    // Always parsed; a record made in code has the usual layout.
    std::uint16_t version = xm_version_samples_with_instruments;
    std::uint32_t header_size = 0;
    std::uint16_t song_length = 0;
    std::uint16_t restart_position = 0;
    std::uint16_t channel_count = 0;
    std::uint16_t pattern_count = 0;
    std::uint16_t instrument_count = 0;
    std::uint16_t flags = 0;  // bit 0: linear frequency table
    std::uint16_t default_speed = 0;
    std::uint16_t default_bpm = 0;
    std::array<std::uint8_t, order_entries> order_table{};
};

namespace xm_module_layout {
using h = xm_module_header;
static_assert(h::at::magic == 0);
static_assert(h::at::song_title == h::at::magic + h::magic_size);
static_assert(h::at::separator == h::at::song_title + h::song_title_size);
static_assert(h::at::tracker_name == h::at::separator + 1);
static_assert(h::at::version == h::at::tracker_name + h::tracker_name_size);
static_assert(h::at::header_size == h::at::version + 2);
static_assert(h::at::song_length == h::at::header_size + 4);
static_assert(h::at::restart_position == h::at::song_length + 2);
static_assert(h::at::channel_count == h::at::restart_position + 2);
static_assert(h::at::pattern_count == h::at::channel_count + 2);
static_assert(h::at::instrument_count == h::at::pattern_count + 2);
static_assert(h::at::flags == h::at::instrument_count + 2);
static_assert(h::at::default_speed == h::at::flags + 2);
static_assert(h::at::default_bpm == h::at::default_speed + 2);
static_assert(h::at::order_table == h::at::default_bpm + 2);
static_assert(h::at::order_table + h::order_entries == h::size);
static_assert(h::fields_before_orders == 20);
}  // namespace xm_module_layout

inline constexpr std::string_view xm_magic = "Extended Module: ";
static_assert(xm_magic.size() == xm_module_header::magic_size);

// Decodes the 336 on-disk bytes of a module header.
xm_module_header parse_module_header(const std::uint8_t (&raw)[xm_module_header::size]);

// ---------------------------------------------------------------------------------------------
// Pattern header: 9 bytes before each pattern's packed cells
// ---------------------------------------------------------------------------------------------

struct xm_pattern_header {
    struct at {
        static constexpr std::size_t header_length = 0;  // u32, normally 9
        static constexpr std::size_t packing_type = 4;   // always 0
        static constexpr std::size_t row_count = 5;      // u16, 1 to 256
        static constexpr std::size_t packed_size = 7;    // u16, bytes of packed cells
    };
    static constexpr std::size_t size = 9;
    // The 1.02 layout: the row count less one, in a byte.
    struct at_short {
        static constexpr std::size_t header_length = 0;  // u32, normally 8
        static constexpr std::size_t packing_type = 4;
        static constexpr std::size_t rows_less_one = 5;  // u8
        static constexpr std::size_t packed_size = 6;    // u16
    };
    static constexpr std::size_t short_size = 8;

    std::uint32_t header_length = 0;
    std::uint8_t packing_type = 0;
    std::uint16_t row_count = 0;
    std::uint16_t packed_size = 0;
};

namespace xm_pattern_layout {
using h = xm_pattern_header;
static_assert(h::at::header_length == 0);
static_assert(h::at::packing_type == h::at::header_length + 4);
static_assert(h::at::row_count == h::at::packing_type + 1);
static_assert(h::at::packed_size == h::at::row_count + 2);
static_assert(h::at::packed_size + 2 == h::size);
static_assert(h::at_short::packing_type == h::at_short::header_length + 4);
static_assert(h::at_short::rows_less_one == h::at_short::packing_type + 1);
static_assert(h::at_short::packed_size == h::at_short::rows_less_one + 1);
static_assert(h::at_short::packed_size + 2 == h::short_size);
}  // namespace xm_pattern_layout

xm_pattern_header parse_pattern_header(const std::uint8_t (&raw)[xm_pattern_header::size]);
// The 8-byte header of the 1.02 layout; its row count comes out as 1 to 256.
xm_pattern_header parse_short_pattern_header(
    const std::uint8_t (&raw)[xm_pattern_header::short_size]);

// The rows of a pattern whose row count field is 0, as FastTracker 2 plays it.
inline constexpr std::uint16_t xm_rows_for_zero = 64;

// Packed pattern cells. A cell is five fields (note, instrument, volume column, effect type,
// effect parameter), one byte each. A first byte with bit 7 set is a flag byte: bits 0-4 say
// which fields follow (bits 5 and 6 mean nothing). Otherwise the byte is the note and all
// five fields are stored.
inline constexpr std::uint8_t xm_cell_flag_bit = 0x80;
inline constexpr unsigned xm_cell_fields = 5;
inline constexpr unsigned xm_cell_all_fields = 0x1F;
// Notes count from 1 (0 is none); 97 is key-off.
inline constexpr std::uint8_t xm_key_off_note = 97;

// ---------------------------------------------------------------------------------------------
// Instrument header: a 29-byte head, and the 234-byte extension when the instrument has samples
// ---------------------------------------------------------------------------------------------

struct xm_instrument_header {
    static constexpr std::size_t name_size = 22;

    // Byte offsets of the head's fields. The extension that follows (xm_instrument_extension)
    // is not carried over to NTK; it is decoded only to tell what the song loses.
    struct at {
        static constexpr std::size_t header_size = 0;  // u32, the whole header's stored size
        static constexpr std::size_t name = 4;
        static constexpr std::size_t type = 26;
        static constexpr std::size_t sample_count = 27;  // u16
    };
    static constexpr std::size_t head_size = 29;
    static constexpr std::size_t extension_size = 234;
    static constexpr std::size_t size = head_size + extension_size;  // 263

    std::uint32_t header_size = 0;
    std::array<std::uint8_t, name_size> name{};
    std::uint8_t type = 0;
    std::uint16_t sample_count = 0;
};

namespace xm_instrument_layout {
using h = xm_instrument_header;
static_assert(h::at::header_size == 0);
static_assert(h::at::name == h::at::header_size + 4);
static_assert(h::at::type == h::at::name + h::name_size);
static_assert(h::at::sample_count == h::at::type + 1);
static_assert(h::at::sample_count + 2 == h::head_size);
static_assert(h::size == 263);
}  // namespace xm_instrument_layout

// Decodes the 29-byte head of an instrument header.
xm_instrument_header parse_instrument_head(
    const std::uint8_t (&raw)[xm_instrument_header::head_size]);

// The extension: what an instrument with samples stores after its head. Offsets count from the
// extension's first byte (byte 29 of the instrument header). FastTracker 2 stores 234 bytes, the
// last 22 of them reserved; the format's own description, and Sk@le Tracker, keep 2 reserved
// bytes (214, a 243-byte header). Of the envelope points (12 points of x and y, u16 each) only
// the volume envelope's levels are decoded, for the report.
struct xm_instrument_extension {
    static constexpr std::size_t note_count = 96;
    static constexpr std::size_t envelope_points = 12;
    static constexpr std::size_t envelope_bytes = envelope_points * 4;
    static constexpr std::uint16_t full_level = 64;    // an envelope level that leaves the volume
    static constexpr std::uint8_t envelope_on = 0x01;  // bit 0 of an envelope type

    struct at {
        static constexpr std::size_t sample_header_size = 0;  // u32
        static constexpr std::size_t note_map = 4;            // the sample of each note
        static constexpr std::size_t volume_envelope = 100;
        static constexpr std::size_t panning_envelope = 148;
        static constexpr std::size_t volume_point_count = 196;
        static constexpr std::size_t panning_point_count = 197;
        static constexpr std::size_t volume_sustain = 198;
        static constexpr std::size_t volume_loop_start = 199;
        static constexpr std::size_t volume_loop_end = 200;
        static constexpr std::size_t panning_sustain = 201;
        static constexpr std::size_t panning_loop_start = 202;
        static constexpr std::size_t panning_loop_end = 203;
        static constexpr std::size_t volume_type = 204;  // bit 0 on, 1 sustain, 2 loop
        static constexpr std::size_t panning_type = 205;
        static constexpr std::size_t vibrato_type = 206;
        static constexpr std::size_t vibrato_sweep = 207;
        static constexpr std::size_t vibrato_depth = 208;
        static constexpr std::size_t vibrato_rate = 209;
        static constexpr std::size_t fadeout = 210;  // u16
        static constexpr std::size_t reserved = 212;
    };
    static constexpr std::size_t short_size = at::reserved + 2;  // what Sk@le Tracker stores
    static constexpr std::size_t size = xm_instrument_header::extension_size;

    std::uint32_t sample_header_size = 0;
    std::array<std::uint8_t, note_count> note_map{};
    std::array<std::uint16_t, envelope_points> volume_levels{};  // the y of each point, 0 to 64
    std::uint8_t volume_point_count = 0;
    std::uint8_t panning_point_count = 0;
    std::uint8_t volume_type = 0;
    std::uint8_t panning_type = 0;
    std::uint8_t vibrato_type = 0;
    std::uint8_t vibrato_sweep = 0;
    std::uint8_t vibrato_depth = 0;
    std::uint8_t vibrato_rate = 0;
    std::uint16_t fadeout = 0;
};

namespace xm_extension_layout {
using e = xm_instrument_extension;
static_assert(e::at::note_map == e::at::sample_header_size + 4);
static_assert(e::at::volume_envelope == e::at::note_map + e::note_count);
static_assert(e::at::panning_envelope == e::at::volume_envelope + e::envelope_bytes);
static_assert(e::at::volume_point_count == e::at::panning_envelope + e::envelope_bytes);
static_assert(e::at::panning_point_count == e::at::volume_point_count + 1);
static_assert(e::at::volume_sustain == e::at::panning_point_count + 1);
static_assert(e::at::panning_loop_end == e::at::volume_sustain + 5);
static_assert(e::at::volume_type == e::at::panning_loop_end + 1);
static_assert(e::at::panning_type == e::at::volume_type + 1);
static_assert(e::at::vibrato_type == e::at::panning_type + 1);
static_assert(e::at::vibrato_rate == e::at::vibrato_type + 3);
static_assert(e::at::fadeout == e::at::vibrato_rate + 1);
static_assert(e::at::reserved == e::at::fadeout + 2);
static_assert(xm_instrument_header::head_size + e::short_size == 243);
static_assert(e::at::reserved + 22 == e::size);
}  // namespace xm_extension_layout

// Decodes the extension's bytes; those a short header leaves out are given as zeros.
xm_instrument_extension parse_instrument_extension(
    const std::uint8_t (&raw)[xm_instrument_extension::size]);

// ---------------------------------------------------------------------------------------------
// Sample header: 40 bytes, one per sample of an instrument
// ---------------------------------------------------------------------------------------------

struct xm_sample_header {
    static constexpr std::size_t name_size = 22;
    static constexpr std::uint8_t type_loop_bits = 0x03;
    // Loop type 2; FastTracker 2, libxmp and OpenMPT take bit 1 alone as the sign of it.
    static constexpr std::uint8_t type_pingpong = 0x02;
    static constexpr std::uint8_t centre_panning = 128;
    static constexpr std::uint8_t type_16bit = 0x10;
    // OpenMPT's stereo samples: the left channel's data, then the right channel's.
    static constexpr std::uint8_t type_stereo = 0x20;
    // ModPlug Tracker marks its 4-bit ADPCM samples with this value in the reserved byte.
    static constexpr std::uint8_t reserved_adpcm = 0xAD;
    static constexpr std::size_t adpcm_table_size = 16;

    struct at {
        static constexpr std::size_t length = 0;       // u32, bytes of sample data
        static constexpr std::size_t loop_start = 4;   // u32, in bytes
        static constexpr std::size_t loop_length = 8;  // u32, in bytes
        static constexpr std::size_t volume = 12;
        static constexpr std::size_t finetune = 13;  // signed
        static constexpr std::size_t type = 14;  // bits 0-1 loop type, bit 4 16-bit, bit 5 stereo
        static constexpr std::size_t panning = 15;
        static constexpr std::size_t relative_note = 16;  // signed
        static constexpr std::size_t reserved = 17;
        static constexpr std::size_t name = 18;
    };
    static constexpr std::size_t size = 40;

    std::uint32_t length = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_length = 0;
    std::uint8_t volume = 0;
    std::int8_t finetune = 0;
    std::uint8_t type = 0;
    std::uint8_t panning = 0;
    std::int8_t relative_note = 0;
    std::uint8_t reserved = 0;
    std::array<std::uint8_t, name_size> name{};
};

namespace xm_sample_layout {
using h = xm_sample_header;
static_assert(h::at::length == 0);
static_assert(h::at::loop_start == h::at::length + 4);
static_assert(h::at::loop_length == h::at::loop_start + 4);
static_assert(h::at::volume == h::at::loop_length + 4);
static_assert(h::at::finetune == h::at::volume + 1);
static_assert(h::at::type == h::at::finetune + 1);
static_assert(h::at::panning == h::at::type + 1);
static_assert(h::at::relative_note == h::at::panning + 1);
static_assert(h::at::reserved == h::at::relative_note + 1);
static_assert(h::at::name == h::at::reserved + 1);
static_assert(h::at::name + h::name_size == h::size);
}  // namespace xm_sample_layout

xm_sample_header parse_sample_header(const std::uint8_t (&raw)[xm_sample_header::size]);

// ModPlug Tracker's "compressed" samples: a table of 16 signed deltas, then two 4-bit indices
// into it per byte, low nibble first, one index a frame. OpenMPT reads the data so only when the
// type says 8-bit mono; otherwise the data is read as its type says.
inline bool xm_sample_is_adpcm(const xm_sample_header& sample) {
    return sample.reserved == xm_sample_header::reserved_adpcm &&
           (sample.type & (xm_sample_header::type_16bit | xm_sample_header::type_stereo)) == 0;
}

// Lengths and loop points count bytes; a frame is two bytes of 16-bit data, and of a stereo
// sample both channels' values: the shift from the stored counts to frames.
inline unsigned xm_sample_frame_shift(const xm_sample_header& sample) {
    return ((sample.type & xm_sample_header::type_16bit) ? 1u : 0u) +
           ((sample.type & xm_sample_header::type_stereo) ? 1u : 0u);
}

// The bytes of data a sample occupies in the file, after all sample headers of its instrument,
// one sample after the other. Whatever walks the sample data, converting a sample or passing
// over one, consumes exactly this many bytes, so the next sample starts where the file has it,
// and the sample-length check compares it. For delta-coded data (8- or 16-bit, mono or
// stereo) it is the length field as stored, an odd byte of 16-bit data included; ADPCM data
// is the table and half a byte per frame.
inline std::uint64_t xm_sample_stored_bytes(const xm_sample_header& sample) {
    if (xm_sample_is_adpcm(sample))
        return xm_sample_header::adpcm_table_size + (std::uint64_t{sample.length} + 1) / 2;
    return sample.length;
}

// OpenMPT's OggMod samples: 4 bytes of decoded size, then an Ogg stream, whose pages begin with
// this capture pattern.
inline constexpr std::string_view xm_ogg_capture = "OggS";
inline constexpr std::size_t xm_ogg_capture_at = 4;

}  // namespace velmar
