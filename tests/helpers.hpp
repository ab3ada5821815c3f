// SPDX-License-Identifier: MIT
// Small helpers that several test suites and the fuzzer share: reading fields of a file under
// test, the progress marks of a transcript, a module cut short, one ordinary module and one with
// a ping-pong loop, and the module-header layout rule that the oracles predict outcomes from.
//
// The oracles are written from the file formats, not from the converter, so that they check
// the converter instead of repeating it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xm_builder.hpp"

namespace velmar::test {

// Little-endian fields of a file under test, bounds-checked (std::out_of_range past the end).
inline std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    return u16_at(b, at) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

// The name of a case of a table, for INSTANTIATE_TEST_SUITE_P: its `what`, every character that
// is neither letter nor digit made '_' (a test name allows no other).
inline constexpr auto case_name = [](const auto& info) {
    std::string n = info.param.what;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
};

// n progress marks, as a stage prints them (the raw byte 0xFE each).
inline std::string marks(std::size_t n) { return std::string(n, '\xFE'); }

// How many times `what` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The first `size` bytes of a module: a file cut short.
inline Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// A small module that converts cleanly: two channels, one pattern of four rows with one note,
// one instrument ("one") with a 3-frame 8-bit sample; the title is "Demo".
inline Bytes small_module() {
    XmBuilder xm;
    xm.title = "Demo";
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_instrument("one", {XmSample::pcm8({1, 2, 3})});
    return xm.bytes();
}

// A module whose one instrument ("Loop") has a ping-pong loop that plays: a 6-frame 8-bit
// sample looping over frames 1 to 3, on two channels with one pattern of four rows.
inline Bytes pingpong_module() {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}});
    xm.add_instrument("Loop", {with_loop(XmSample::pcm8({1, 2, 3, 4, 5, 6}), 2, 1, 3)});
    return xm.bytes();
}

// How much of the module header a reader takes, from its header-size field (at byte 60,
// counted from there) and the size of the file. The field is followed when it is at least 20
// (the fields between it and the order table) and within the file; otherwise the header is the
// standard 336 bytes. `read` bytes must be present (a longer header's order table is cut at
// 256 entries); the first pattern header starts at `end`.
struct XmHeaderExtent {
    std::uint64_t read;
    std::uint64_t end;
};
inline XmHeaderExtent xm_header_extent(std::uint32_t header_size, std::uint64_t file_size) {
    const std::uint64_t declared_end = 60ull + header_size;
    if (header_size < 20 || declared_end > file_size) return {336, 336};
    return {std::min<std::uint64_t>(declared_end, 336), declared_end};
}

}  // namespace velmar::test
