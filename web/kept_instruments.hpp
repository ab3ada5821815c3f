// SPDX-License-Identifier: MIT
// What the song keeps of each instrument, for the page's row: read from the kept module as its
// bytes go by (the same bytes the player plays), with the XM records' own parsers. The kept
// module holds exactly the song's instruments, each with the one sample its song record holds
// (web/velmar_web.cpp hands it these bytes through the stream form's kept_xm_write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmar::page {

// One instrument of the kept module: its number (from 1) and name, and its sample, where it has
// one: the sample's name, its frames and loop in frames, its loop type (0 none, 1 forward, 2
// ping-pong) and how many milliseconds its frames, and its loop's, last at C-5.
struct kept_instrument {
    unsigned number = 0;
    std::string name;  // UTF-8, the module's code page 437 bytes as a DOS console shows them
    bool has_sample = false;
    std::string sample_name;
    std::uint32_t frames = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_length = 0;
    unsigned loop_type = 0;
    std::uint64_t c5_milliseconds = 0;
    std::uint64_t loop_start_milliseconds = 0;
    std::uint64_t loop_length_milliseconds = 0;
};

// Reads an XM module's instrument and sample headers from its bytes as they come, in order,
// passing over its patterns and sample data. Bytes past what its header announces are ignored.
class KeptInstruments {
public:
    void take(const std::uint8_t* data, std::size_t n);
    const std::vector<kept_instrument>& instruments() const { return instruments_; }

private:
    enum class part : std::uint8_t {
        head,
        header,
        pattern_size,
        pattern_header,
        instrument_size,
        instrument_header,
        sample_headers,
        skip,
        done,
    };
    void collect(part next, std::size_t bytes);
    void next_record();
    void take_part();

    part part_ = part::head;
    std::size_t wanted_ = 64;  // through the header-size field
    std::vector<std::uint8_t> held_;
    std::uint64_t skip_ = 0;
    unsigned patterns_ = 0, instrument_count_ = 0, pattern_ = 0;
    unsigned sample_count_ = 0;
    std::uint32_t sample_header_size_ = 0;
    std::vector<kept_instrument> instruments_;
};

}  // namespace velmar::page
