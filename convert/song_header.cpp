// SPDX-License-Identifier: MIT
// Module header in, song header out.
#include <algorithm>
#include <cstring>
#include <vector>

#include "convert.hpp"

namespace velmar {

namespace {

// What the header holds that the song does not: a restart position within the song (one at or
// past the song's end restarts it at its start, libxmp reads it as 0, so nothing is lost). The
// frequency table is heard only where the patterns move a pitch: the pattern stage notes it.
void note_header_findings(const xm_module_header& header, Events& events) {
    if (header.restart_position != 0 && header.restart_position < header.song_length)
        events.finding({finding_kind::restart_position, 0, {header.restart_position, 0}}, {});
}

// Reads what the module header holds after its fixed part, into `raw`. The header-size field
// (counted from byte 60) is 276 in the files of FastTracker 2 and of every tracker in the test
// corpus (MilkyTracker, DigiBooster Pro, Sk@le Tracker, rst's SoundTracker); it tells where the
// first pattern header begins, and it is followed: a shorter header holds fewer order entries
// (the others stay 0), and the bytes of a longer one beyond the order table are passed over
// (libxmp refuses such a file instead). A field below 20 (the fields before the order table)
// or one pointing past the end of the file is not a size, and the standard 336-byte layout is
// used. False when the file ends inside the order entries.
bool read_header_rest(Reader& src, std::uint8_t (&raw)[xm_module_header::size],
                      std::uint32_t header_size, std::uint64_t file_size) {
    constexpr std::size_t fixed_part = xm_module_header::at::order_table;
    const std::uint64_t declared_end =
        static_cast<std::uint64_t>(xm_module_header::size_field_base) + header_size;
    const bool size_usable =
        header_size >= xm_module_header::fields_before_orders && declared_end <= file_size;
    const std::size_t header_end = size_usable ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     declared_end, xm_module_header::size))
                                               : xm_module_header::size;

    // Order entries stored in the file; the others stay 0.
    const std::size_t order_bytes = header_end - fixed_part;
    if (src.read(raw + fixed_part, order_bytes) != order_bytes) return false;
    if (size_usable && declared_end > xm_module_header::size)
        src.skip(declared_end - xm_module_header::size);  // within the file, checked above
    return true;
}

// A module with more channels than a song has tracks is refused with how many of them hold a
// note, which tells how many can simply go: the rest of its header and its patterns are read
// for that, as far as the file holds them (nothing of it when the file ends inside the fixed
// part) and can be read, and nothing is written.
[[noreturn]] void refuse_channels(Reader& src, std::uint8_t (&raw)[xm_module_header::size],
                                  bool fixed_part_read, std::uint64_t file_size) {
    const xm_module_header fixed = parse_module_header(raw);
    std::vector<bool> noted(fixed.channel_count);
    try {
        if (fixed_part_read && read_header_rest(src, raw, fixed.header_size, file_size))
            mark_noted_channels(parse_module_header(raw), src, noted);
    } catch (const Fatal& failure) {
        // The count is a figure of the refusal, not a step of the conversion: a source that
        // cannot be read further ends it as the file's end does (with the channels counted so
        // far), and the module is refused for its channels as its header says.
        if (failure.kind() != fatal_kind::read_source) throw;
    }
    const auto with_notes = static_cast<unsigned>(std::count(noted.begin(), noted.end(), true));
    std::vector<refusal_limit> limits = {
        {fatal_kind::too_many_tracks, {fixed.channel_count, ntk_max_tracks, with_notes}}};
    // The patterns too, so that a musician who removes tracks is not refused again.
    if (fixed.pattern_count > ntk_max_patterns)
        limits.push_back(
            {fatal_kind::too_many_patterns, {fixed.pattern_count, ntk_max_patterns, 0}});
    throw Fatal(std::move(limits));
}

}  // namespace

// Reads the module header and refuses what a song cannot hold (convert.hpp).
xm_module_header read_module_header(Reader& src, Events& events) {
    const std::uint64_t file_size = src.remaining();
    std::uint8_t raw[xm_module_header::size] = {};

    // Everything before the order table: all that the checks need.
    constexpr std::size_t fixed_part = xm_module_header::at::order_table;
    const std::size_t got_fixed = src.read(raw, fixed_part);

    const xm_module_header h = parse_module_header(raw);
    if (got_fixed < xm_module_header::magic_size ||
        std::memcmp(raw, xm_magic.data(), xm_magic.size()) != 0)
        throw Fatal(fatal_kind::not_xm);
    // A refused module is still told, so that a caller learns its title and counts.
    if (h.channel_count > ntk_max_tracks || h.pattern_count > ntk_max_patterns)
        events.module_refused(h);
    if (h.channel_count > ntk_max_tracks)
        refuse_channels(src, raw, got_fixed == fixed_part, file_size);
    if (h.pattern_count > ntk_max_patterns)
        throw Fatal(fatal_kind::too_many_patterns,
                    refusal_figures{h.pattern_count, ntk_max_patterns, 0});
    if (got_fixed < fixed_part || !read_header_rest(src, raw, h.header_size, file_size))
        throw Fatal(fatal_kind::source_truncated);
    return parse_module_header(raw);
}

ByteSink& convert_song_header(xm_module_header& header, Reader& src, Destination& dst,
                              Events& events) {
    header = read_module_header(src, events);
    ByteSink& sink = dst.create();
    // Every NTK file holds the constant sections, one block per pattern and 128 instrument
    // records of at least the size of one without a sample; converted samples add to that
    // (convert_sample says how much).
    sink.expect_more(ntk_constant_size +
                     std::uint64_t{ntk_pattern_block_size} * header.pattern_count +
                     std::uint64_t{ntk_record_size_without_sample} * ntk_instrument_count);
    events.module_header(header);
    note_header_findings(header, events);

    std::uint8_t out[ntk_song_header_size] = {};
    std::uint8_t* p = out;
    p = std::copy(ntk_song_magic.begin(), ntk_song_magic.end(), p);
    p = std::copy_n(header.song_title.begin(), ntk_title_size - 1, p);
    *p++ = 0;
    *p++ = static_cast<std::uint8_t>(header.pattern_count);
    *p++ = static_cast<std::uint8_t>(header.song_length);
    p = std::copy(header.order_table.begin(), header.order_table.end(), p);
    sink.write(out, sizeof out);
    return sink;
}

}  // namespace velmar
