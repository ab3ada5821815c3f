// SPDX-License-Identifier: MIT
// Generator of large, valid XM modules for the benchmark and for tests.
//
// Everything a module holds is derived from the seed, so the same options always give the same
// bytes, and a checker can ask for the cells and sample frames it expects without parsing the
// file. Standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace velmar::bench {

struct GeneratorOptions {
    unsigned patterns = 128;              // 0 to 256 (NTK holds at most 128)
    unsigned channels = 16;               // 1 to 32 (NTK holds at most 16)
    unsigned rows = 64;                   // rows per pattern, 1 to 256
    unsigned instruments = 128;           // 0 to 128
    unsigned samples_per_instrument = 1;  // 0 to 16
    std::uint32_t frames_per_sample = 4096;
    unsigned bits = 16;  // 8 or 16
    std::uint64_t seed = 1;
};

// Empty when the options describe a module the generator can write, else the reason.
std::string validate(const GeneratorOptions& options);

// Exact size in bytes of the module the options describe (they must be valid).
std::uint64_t module_size(const GeneratorOptions& options);

// The frames per sample that bring the module closest to target_bytes without going above it
// (at least 1). Throws std::invalid_argument when the options have no sample to size, or when
// the target cannot be reached within a sample's 32-bit byte length.
std::uint32_t frames_for_target(GeneratorOptions options, std::uint64_t target_bytes);

// Receives the module bytes in order, in chunks of at most 64 KiB.
using ByteCallback = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Writes the whole module. Throws std::invalid_argument for invalid options.
void generate_xm(const GeneratorOptions& options, const ByteCallback& out);
// The same to a stream; throws std::runtime_error when the stream fails.
void generate_xm(const GeneratorOptions& options, std::ostream& out);

// ---- what the module holds, for checkers ----

// How a cell is stored in the packed pattern data.
enum class CellEncoding : std::uint8_t {
    empty,     // the single byte 0x80
    packed,    // a flag byte 0x81-0x9F, then the flagged fields
    unpacked,  // five bytes: note (< 0x80), instrument, volume, effect, parameter
};

// One decoded cell; fields that a packed cell leaves out are 0.
struct Cell {
    CellEncoding encoding = CellEncoding::empty;
    std::uint8_t fields =
        0;  // packed cells: which fields are stored (bit 0 note ... bit 4 parameter)
    std::uint8_t note = 0;  // 0 none, 1-96 notes, 97 key-off
    std::uint8_t instrument = 0;
    std::uint8_t volume = 0;
    std::uint8_t effect = 0;
    std::uint8_t parameter = 0;
};

// The cells of one pattern, row by row, channel by channel.
std::vector<Cell> pattern_cells(const GeneratorOptions& options, unsigned pattern);

// The packed bytes of one pattern, as they follow its 9-byte header.
std::vector<std::uint8_t> packed_pattern(const GeneratorOptions& options, unsigned pattern);

// The loop of one sample, in frames; type 0 none, 1 forward, 2 ping-pong.
struct SampleLoop {
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};
SampleLoop sample_loop(const GeneratorOptions& options, unsigned instrument, unsigned sample);

// The decoded frames of one sample (8-bit samples give values -128 to 127). `instrument` and
// `sample` count from 0.
std::vector<std::int16_t> sample_frames(const GeneratorOptions& options, unsigned instrument,
                                        unsigned sample);

}  // namespace velmar::bench
