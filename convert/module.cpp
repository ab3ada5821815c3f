// SPDX-License-Identifier: MIT
// One whole conversion: the stages in the order of the NTK file, and the events between.
#include <algorithm>
#include <optional>

#include "convert.hpp"

namespace velmar {

void convert_module(ByteSource& source, Destination& destination, Events& events,
                    const conversion_options& options) {
    // The NTK file is about the size of the module's sample data, or twice it, so the module's
    // size tells for both buffers whether they will fill enough for huge pages to pay.
    const bool huge_pages = PageBuffer::huge_pages_pay(source.size());
    constexpr std::size_t buffer_size = PageBuffer::huge_page;
    // The pattern stage builds its whole section in the writer's buffer.
    static_assert(ntk_pattern_section_max_size <= buffer_size);
    Reader src(source, buffer_size, huge_pages);
    xm_module_header header;
    ByteSink& sink = convert_song_header(header, src, destination, events);
    Writer out(sink, buffer_size, huge_pages);

    // Split samples need the instruments' note maps to number the cells, and the cells come
    // first in the song as in the module: the song after its header is then held in memory
    // until its last instrument is read, and renumbered before it is written.
    std::optional<MemorySink> held;
    std::optional<Writer> held_out;
    split_plan plan;
    if (options.split_samples) {
        held.emplace();
        held_out.emplace(*held, buffer_size, huge_pages);
    }
    Writer& body = held_out ? *held_out : out;

    events.stage_begin(stage::patterns, header.pattern_count);
    // Before 1.04 the instrument headers stand before the patterns, their data after them.
    std::optional<KeptInstruments> kept;
    if (xm_instruments_first(header.version)) kept = read_instruments_first(header, src);
    const played_notes played = convert_patterns(header, src, body, events);

    events.stage_begin(stage::instruments,
                       std::min<unsigned>(header.instrument_count, ntk_instrument_count));
    split_plan* const split = options.split_samples ? &plan : nullptr;
    if (kept)
        convert_instruments(header, *kept, src, body, events, options, &played, split);
    else
        convert_instruments(header, src, body, events, options, &played, split);

    // The stages got copies of the header; these read the module's own values.
    write_track_defaults(body, header);
    write_fixed_section_a(body);
    write_track_count(body, header);
    write_name_and_style(body);
    write_closing_section(body);
    if (held) {
        held_out->flush();
        const std::size_t section_size =
            ntk_pattern_table_size + std::size_t{header.pattern_count} * ntk_pattern_block_size;
        renumber_split_cells(header, {held->bytes.data(), section_size}, plan, events);
        // The song header announced the song without its samples; the rest is known now.
        const std::uint64_t announced =
            ntk_constant_size + std::uint64_t{ntk_pattern_block_size} * header.pattern_count +
            std::uint64_t{ntk_record_size_without_sample} * ntk_instrument_count;
        const std::uint64_t whole = ntk_song_header_size + held->bytes.size();
        if (whole > announced) out.expect_more(whole - announced);
        out.bytes(held->bytes);
    }
    out.flush();
}

void convert_module(ByteSource& source, Destination& destination, Console& console,
                    Findings& findings, const conversion_options& options) {
    Transcript transcript(console);
    EventsTee both(transcript, findings);
    convert_module(source, destination, both, options);
}

void convert_module(ByteSource& source, Destination& destination, Console& console) {
    Transcript transcript(console);
    convert_module(source, destination, transcript);
}

}  // namespace velmar
