// SPDX-License-Identifier: MIT
// NtkSong: a reader of converted NTK song files, for tests.
//
// It is written from the map of the NTK file, not from the converter, so that a test which reads
// a converted file back checks the converter against the format instead of against itself. It
// walks the file section by section and throws NtkFormatError, naming the section and the
// offset, as soon as a size or a structure does not add up:
//
//   song header            287    "TWNNSNG2\0", 20-byte title (byte 19 zero), pattern count P
//                                 (at most 128), song length, 256-byte order table
//   pattern-length table   256    128 u16 entries
//   pattern blocks         12288 x P, 128 rows x 16 tracks x 6-byte cells
//   instrument records     128 x (138-byte head + 16 slots); the head is the 20-byte name
//                                 (byte 19 zero), 0xFF, 0x00 and the 116-byte default block; a
//                                 slot is the single byte 0, or 1 followed by the sample fields,
//                                 2 x L bytes of frames and the end byte 0x01
//   fixed sections         11593  exactly this many bytes must remain after the last record
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::test {

class NtkFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NtkCell {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = 0;
    std::uint8_t unused = 0;
    std::uint8_t effect = 0;
    std::uint8_t param = 0;

    bool operator==(const NtkCell&) const = default;
    bool is_empty() const { return *this == empty(); }
    static NtkCell empty() { return {121, 255, 255, 255, 0, 0}; }
};

struct NtkPattern {
    static constexpr unsigned rows = 128;
    static constexpr unsigned tracks = 16;
    std::vector<NtkCell> cells;  // rows x tracks, row after row

    const NtkCell& at(unsigned row, unsigned track) const { return cells.at(row * tracks + track); }
};

struct NtkSampleSlot {
    std::array<std::uint8_t, 256> name{};
    std::uint8_t base_note = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
    std::uint8_t loop_flag = 0;
    std::uint32_t length = 0;  // frames
    std::uint8_t finetune = 0;
    float volume = 0;
    std::vector<std::int16_t> frames;  // `length` frames

    std::size_t offset = 0;  // of the present byte, from the start of the file
};

struct NtkInstrument {
    std::array<std::uint8_t, 20> name{};
    std::array<std::optional<NtkSampleSlot>, 16> slots;  // empty: the slot is the single byte 0

    std::size_t offset = 0;  // of the head, from the start of the file
    std::size_t size = 0;    // of the whole record

    // The name up to its first zero byte (at most 19 characters).
    std::string name_text() const;
    // A fill instrument: all-zero name and 16 empty slots.
    bool is_fill() const;
};

struct NtkSong {
    static constexpr std::size_t song_header_size = 287;
    static constexpr std::size_t table_size = 256;
    static constexpr std::size_t block_size = 12288;
    static constexpr std::size_t head_size = 138;
    static constexpr std::size_t fixed_sections_size = 11593;
    // Inside the fixed sections: track-default blocks 576, timing fields 16, section A 4808,
    // then the track-count byte.
    static constexpr std::size_t track_count_offset = 576 + 16 + 4808;

    std::array<std::uint8_t, 20> title{};
    std::uint8_t pattern_count = 0;
    std::uint8_t song_length = 0;
    std::array<std::uint8_t, 256> orders{};
    std::array<std::uint16_t, 128> pattern_rows{};
    std::vector<NtkPattern> patterns;          // pattern_count blocks
    std::vector<NtkInstrument> instruments;    // always 128
    std::vector<std::uint8_t> fixed_sections;  // the last 11593 bytes

    std::size_t instruments_offset = 0;
    std::size_t fixed_sections_offset = 0;
    std::size_t file_size = 0;

    std::uint8_t track_count() const { return fixed_sections.at(track_count_offset); }
    std::string title_text() const;
};

// Walks the whole file; throws NtkFormatError on the first thing that does not add up.
NtkSong read_ntk(std::span<const std::uint8_t> file);
// Reads the file at `path` (throws std::runtime_error when it cannot be read) and walks it.
NtkSong read_ntk_file(const std::string& path);

// The 116 bytes that follow the name, 0xFF and 0x00 in every instrument head.
extern const std::array<std::uint8_t, 116> ntk_instrument_default_block_bytes;

}  // namespace velmar::test
