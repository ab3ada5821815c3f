// SPDX-License-Identifier: MIT
// The layout and the constants of the NTK song file.
//
// NTK song file, in file order (P = number of XM patterns, 0 to 128):
//   song header                      287
//   pattern-length table             256
//   pattern blocks                   12288 x P
//   instrument records               128 records: 154 each, or 434 + 2 x L with a sample of L
//   frames track-default blocks + timing    576 + 16 fixed section A                  4808
//   track-count byte                 1
//   name-and-style section           974
//   closing section                  5218
// Integers are little-endian, floats IEEE-754 single, text fields zero-filled to their width;
// no section carries a size or an offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmar {

// ---------------------------------------------------------------------------------------------
// Limits of the NTK format
// ---------------------------------------------------------------------------------------------

inline constexpr unsigned ntk_max_tracks = 16;
inline constexpr unsigned ntk_max_patterns = 128;
inline constexpr unsigned ntk_rows_per_block = 128;
inline constexpr unsigned ntk_instrument_count = 128;
inline constexpr unsigned ntk_slots_per_instrument = 16;
inline constexpr unsigned ntk_order_entries = 256;

// ---------------------------------------------------------------------------------------------
// NTK records and constants
// ---------------------------------------------------------------------------------------------

// Song header: magic, 20-byte title, pattern count, song length, order table.
inline constexpr std::array<std::uint8_t, 9> ntk_song_magic = {'T', 'W', 'N', 'N', 'S',
                                                               'N', 'G', '2', 0};
inline constexpr std::size_t ntk_title_size = 20;
inline constexpr std::size_t ntk_song_header_size = 287;
static_assert(ntk_song_magic.size() + ntk_title_size + 1 + 1 + ntk_order_entries ==
              ntk_song_header_size);

// Pattern cell: note, instrument, volume column, (unused), effect type, effect parameter.
struct ntk_cell {
    static constexpr std::size_t size = 6;
    static constexpr std::uint8_t note = 0, instrument = 1, volume = 2, unused = 3, effect_type = 4,
                                  effect_param = 5;
};
inline constexpr std::array<std::uint8_t, ntk_cell::size> ntk_empty_cell = {121, 255, 255,
                                                                            255, 0,   0};
inline constexpr std::uint8_t ntk_key_off_note = 120;

// Pattern block: 128 rows of 16 cells.
inline constexpr std::size_t ntk_pattern_block_size =
    ntk_rows_per_block * ntk_max_tracks * ntk_cell::size;
static_assert(ntk_pattern_block_size == 12288);
inline constexpr std::size_t ntk_pattern_table_size = 2 * ntk_max_patterns;
inline constexpr std::uint16_t ntk_absent_pattern_rows = 64;
// The pattern section (the table, then one block per pattern) at its largest: 1,573,120 bytes.
inline constexpr std::size_t ntk_pattern_section_max_size =
    ntk_pattern_table_size + ntk_max_patterns * ntk_pattern_block_size;

// Instrument head: 20-byte name, 0xFF, 0x00, then the constant default block.
inline constexpr std::size_t ntk_instrument_name_size = 20;
inline constexpr std::array<std::uint8_t, 116> ntk_instrument_default_block = {
    0x55, 0x6e, 0x74, 0x69, 0x74, 0x6c, 0x65, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x40, 0x10, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00,
    0x00, 0x0a, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x10, 0x00, 0x00,
    0x00, 0x10, 0x00, 0x00, 0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x80, 0x80, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x80, 0x00, 0x40, 0x80};
inline constexpr std::size_t ntk_instrument_head_size = 138;
static_assert(ntk_instrument_name_size + 2 + ntk_instrument_default_block.size() ==
              ntk_instrument_head_size);

// Sample slot: present byte 1, 256-byte name, base note, loop start, loop end, loop flag,
// length, finetune, volume, zero dword, the frames, and the end byte. An empty slot is a single
// zero byte.
inline constexpr std::size_t ntk_slot_name_size = 256;
inline constexpr std::size_t ntk_slot_fixed_size = 280;  // before the frames
static_assert(1 + ntk_slot_name_size + 1 + 4 + 4 + 1 + 4 + 1 + 4 + 4 == ntk_slot_fixed_size);
inline constexpr std::uint8_t ntk_slot_present = 1;
inline constexpr std::uint8_t ntk_slot_empty = 0;
inline constexpr std::uint8_t ntk_slot_end_byte = 0x01;
inline constexpr std::uint8_t ntk_base_note_origin = 72;

inline constexpr std::size_t ntk_record_size_without_sample =
    ntk_instrument_head_size + ntk_slots_per_instrument;  // 154
static_assert(ntk_record_size_without_sample == 154);
// A record with a converted first sample of L frames takes this plus 2 x L.
inline constexpr std::size_t ntk_record_size_with_sample_base =
    ntk_instrument_head_size + ntk_slot_fixed_size + 1 + (ntk_slots_per_instrument - 1);
static_assert(ntk_record_size_with_sample_base == 434);

// Everything after the instrument records.
inline constexpr std::size_t ntk_fixed_sections_size = 11593;
// Song header, pattern table and fixed sections: the part of the file that never varies in size.
inline constexpr std::size_t ntk_constant_size =
    ntk_song_header_size + ntk_pattern_table_size + ntk_fixed_sections_size;
static_assert(ntk_constant_size == 12136);

}  // namespace velmar
