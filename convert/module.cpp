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

    events.stage_begin(stage::patterns, header.pattern_count);
    // Before 1.04 the instrument headers stand before the patterns, their data after them.
    std::optional<KeptInstruments> kept;
    if (xm_instruments_first(header.version)) kept = read_instruments_first(header, src);
    const played_notes played = convert_patterns(header, src, out, events);

    events.stage_begin(stage::instruments,
                       std::min<unsigned>(header.instrument_count, ntk_instrument_count));
    if (kept)
        convert_instruments(header, *kept, src, out, events, options, &played);
    else
        convert_instruments(header, src, out, events, options, &played);

    // The stages got copies of the header; these read the module's own values.
    write_track_defaults(out, header);
    write_fixed_section_a(out);
    write_track_count(out, header);
    write_name_and_style(out);
    write_closing_section(out);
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
