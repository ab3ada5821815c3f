// SPDX-License-Identifier: MIT
// The song settings after the instrument records: 11593 bytes that XM has no counterpart for.
//
// Apart from the default BPM, the speed code and the track count they are constant. Each
// constant block is one table below, written as many times as the format repeats it.
#include "convert.hpp"

namespace velmar {

namespace {

constexpr unsigned tracks = ntk_max_tracks;  // the sections always describe all 16 tracks

// Per-track defaults: floats 126.0, 0.0039062, 0.5; dwords 4, 64; floats 65535.0 twice; zeros.
constexpr std::uint8_t track_default_block[36] = {
    0x00, 0x00, 0xFC, 0x42, 0x29, 0xFF, 0x7F, 0x3B, 0x00, 0x00, 0x00, 0x3F,
    0x04, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0x47,
    0x00, 0xFF, 0x7F, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Section A head: floats 1.0, 0, 0.6; dwords 1, 10584, 15876; floats 0.6, 0.5; zero.
constexpr std::uint8_t section_a_head_block[36] = {
    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x9A, 0x99, 0x19, 0x3F,
    0x01, 0x00, 0x00, 0x00, 0x58, 0x29, 0x00, 0x00, 0x04, 0x3E, 0x00, 0x00,
    0x9A, 0x99, 0x19, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00};

// Per-track group: byte 0, float 0.0001, dword 0.
constexpr std::uint8_t section_a_group[9] = {0x00, 0x17, 0xB7, 0xD1, 0x38, 0x00, 0x00, 0x00, 0x00};

// Per-track block: byte 0; floats -0.8, 0.0174532, 0.00011890055; zero; float -0.51; dword 176.
constexpr std::uint8_t section_a_track_block[25] = {
    0x00, 0xCD, 0xCC, 0x4C, 0xBF, 0x03, 0xFA, 0x8E, 0x3C, 0x3F, 0x5A, 0xF9, 0x38,
    0x00, 0x00, 0x00, 0x00, 0x5C, 0x8F, 0x02, 0xBF, 0xB0, 0x00, 0x00, 0x00};

constexpr std::uint32_t float_0_0174532_bits = 0x3C8EFA03;
constexpr std::uint32_t float_0_3_bits = 0x3E99999A;
constexpr std::uint32_t float_1_0_bits = 0x3F800000;

constexpr std::uint8_t closing_head_block[9] = {0x00, 0x00, 0x40, 0x40, 0x40,
                                                0x40, 0x40, 0x40, 0x00};
// Floats 0.5 and 0.5, then two zero bytes: the last bytes of every song file.
constexpr std::uint8_t end_block[10] = {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00};

constexpr std::size_t text_field_size = 20;

void write_text_field(Writer& out, std::string_view text) {
    out.text(text);
    out.fill(0, text_field_size - text.size());
}

void write_closing_half(Writer& out) {
    out.bytes(closing_head_block, sizeof closing_head_block);
    out.fill(0x10, 32);
    out.fill(0x00, 515);
    for (int i = 0; i < 512; ++i) out.u32(16);
}

}  // namespace

std::uint32_t speed_code(std::uint16_t default_speed) {
    if (default_speed < 1 || default_speed > 9) return 5;
    return 10u - default_speed;
}

void write_track_defaults(Writer& out, const xm_module_header& header) {
    for (unsigned t = 0; t < tracks; ++t)
        out.bytes(track_default_block, sizeof track_default_block);
    out.u32(0);
    out.u32(32);
    out.u32(header.default_bpm);
    out.u32(speed_code(header.default_speed));
}

void write_fixed_section_a(Writer& out) {
    out.bytes(section_a_head_block, sizeof section_a_head_block);
    out.fill(0x01, 4096);
    for (std::uint32_t t = 0; t < tracks; ++t) out.u32(t);
    for (unsigned t = 0; t < tracks; ++t) out.bytes(section_a_group, sizeof section_a_group);
    for (unsigned t = 0; t < tracks; ++t)
        out.bytes(section_a_track_block, sizeof section_a_track_block);
    out.u32(float_0_0174532_bits);
    out.fill(0, 64);
}

void write_track_count(Writer& out, const xm_module_header& header) {
    out.u8(static_cast<std::uint8_t>(header.channel_count));
}

void write_name_and_style(Writer& out) {
    out.fill(0, 32);
    write_text_field(out, "Noname");
    write_text_field(out, "No style");
    out.u8(0x02);
    out.fill(0, 128);
    for (int i = 0; i < 128; ++i) out.u16(16);
    out.u32(float_0_3_bits);
    for (int i = 0; i < 128; ++i) out.u32(float_1_0_bits);
    out.u8(0);
}

void write_closing_section(Writer& out) {
    write_closing_half(out);
    write_closing_half(out);
    out.bytes(end_block, sizeof end_block);
}

}  // namespace velmar
