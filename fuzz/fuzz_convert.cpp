// libFuzzer target: the whole conversion core, in memory, on arbitrary bytes.
//
// Whatever the input, a run must end in one of two ways:
//   - a Fatal refusal with one of the messages the core can raise, the destination created only
//     when the failure came after the module header had been read in full (a source that ends
//     in the pattern data; the command line then discards the unfinished file);
//   - a complete NTK file, whose size follows the file map. The map is walked on the output
//     itself: the pattern count byte of the song header, the pattern blocks, 128 instrument
//     records (each 154 bytes, or 434 + 2 x L with a converted first sample of L frames, L read
//     from the slot), and the 11593 bytes of the fixed sections, which must end the file exactly.
// The outcome that the first 80 bytes decide (magic, track and pattern limits, a header cut
// short) is predicted from the input independently and compared. Any mismatch aborts, so
// libFuzzer records the input; the sanitizers catch everything else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "doubles.hpp"

namespace {

using namespace velmar;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_convert: %s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(u16_at(p)) | (static_cast<std::uint32_t>(u16_at(p + 2)) << 16);
}

// What the module header alone decides.
enum class Early { not_xm, too_many_tracks, too_many_patterns, truncated, passes };

struct HeaderView {
    Early early = Early::passes;
    unsigned patterns = 0;
    unsigned instruments = 0;
};

// The module header as the format lays it out: magic at 0, channel count at 68, pattern count at
// 70, instrument count at 72, the header size (counted from byte 60) at 60. A source shorter than
// the fields reads as zeros there. The order table runs to byte 336, or to 60 + size when that
// size is at least 20 and within the source.
HeaderView view_header(const std::uint8_t* data, std::size_t size) {
    std::uint8_t raw[80] = {};
    std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    HeaderView v;
    v.patterns = u16_at(raw + 70);
    v.instruments = u16_at(raw + 72);
    if (size < 17 || std::memcmp(raw, "Extended Module: ", 17) != 0) {
        v.early = Early::not_xm;
    } else if (u16_at(raw + 68) > 16) {
        v.early = Early::too_many_tracks;
    } else if (v.patterns > 128) {
        v.early = Early::too_many_patterns;
    } else {
        const std::uint64_t declared_end = 60ull + u32_at(raw + 60);
        const bool usable = u32_at(raw + 60) >= 20 && declared_end <= size;
        const std::uint64_t needed = usable && declared_end < 336 ? declared_end : 336;
        if (size < 80 || size < needed) v.early = Early::truncated;
    }
    return v;
}

std::string_view early_message(Early e) {
    switch (e) {
        case Early::not_xm: return message::not_xm;
        case Early::too_many_tracks: return message::too_many_tracks;
        case Early::too_many_patterns: return message::too_many_patterns;
        case Early::truncated: return message::source_truncated;
        case Early::passes: break;
    }
    return {};
}

std::size_t count_of(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Walks a finished NTK file and aborts on anything that does not follow the file map.
void check_complete_file(const std::vector<std::uint8_t>& out, const HeaderView& header,
                         std::string_view transcript, std::size_t input_size) {
    require(out.size() >= ntk_constant_size + 128 * ntk_record_size_without_sample,
            "output shorter than the smallest NTK file");
    require(std::memcmp(out.data(), ntk_song_magic.data(), ntk_song_magic.size()) == 0,
            "song header magic");
    const unsigned patterns = out[29];
    require(patterns == header.patterns, "pattern count byte differs from the module's");

    std::size_t at = ntk_song_header_size + ntk_pattern_table_size;
    for (unsigned p = 0; p < 128; ++p) {
        const std::uint16_t rows = u16_at(out.data() + ntk_song_header_size + 2 * p);
        require(rows <= 128, "pattern table entry above 128 rows");
        if (p >= patterns) require(rows == 64, "absent pattern's table entry is not 64");
    }
    at += static_cast<std::size_t>(patterns) * ntk_pattern_block_size;

    // The instruments taken up are those with a progress mark on the instrument line.
    const std::size_t label = transcript.find(message::instrument_label);
    require(label != std::string_view::npos, "no instrument progress label");
    const std::string_view after_label = transcript.substr(label + message::instrument_label.size());
    const std::size_t marks = count_of(after_label, std::string_view(&progress_mark, 1));
    require(marks <= (header.instruments < 128 ? header.instruments : 128u),
            "more instrument marks than instruments");
    const std::size_t warnings = count_of(after_label, message::warn_truncated) +
                                 count_of(after_label, message::warn_sample_length);
    require(warnings <= 1, "more than one instrument warning");
    require(warnings == 1 || marks == (header.instruments < 128 ? header.instruments : 128u),
            "instrument loop ended early without a warning");

    std::uint64_t frames_total = 0;
    for (unsigned i = 0; i < 128; ++i) {
        require(out.size() - at >= ntk_record_size_without_sample, "instrument record cut short");
        const std::uint8_t* head = out.data() + at;
        require(head[19] == 0 && head[20] == 0xFF && head[21] == 0x00, "instrument head bytes");
        require(std::memcmp(head + 22, ntk_instrument_default_block.data(),
                            ntk_instrument_default_block.size()) == 0,
                "instrument default block");
        at += ntk_instrument_head_size;
        std::size_t empty_slots = ntk_slots_per_instrument;
        if (out[at] == ntk_slot_present) {
            require(i < marks, "converted sample in a record no instrument was taken up for");
            require(out.size() - at >= ntk_slot_fixed_size, "sample slot cut short");
            const std::uint32_t loop_end = u32_at(out.data() + at + 262);
            const std::uint32_t frames = u32_at(out.data() + at + 267);
            require(out[at + 266] <= 1, "loop flag neither 0 nor 1");
            require(loop_end <= frames, "loop end beyond the sample");
            require(u32_at(out.data() + at + 276) == 0, "slot zero field");
            frames_total += frames;
            require(out.size() - at - ntk_slot_fixed_size > 2ull * frames, "sample frames cut short");
            at += ntk_slot_fixed_size + 2ull * frames;
            require(out[at] == ntk_slot_end_byte, "slot end byte");
            ++at;
            --empty_slots;
        } else if (i >= marks) {
            // A fill instrument: zero name, the fixed head, 16 empty slots.
            for (unsigned b = 0; b < ntk_instrument_name_size; ++b)
                require(head[b] == 0, "fill instrument with a name");
        }
        require(out.size() - at >= empty_slots, "empty slots cut short");
        for (std::size_t s = 0; s < empty_slots; ++s)
            require(out[at + s] == ntk_slot_empty, "empty slot not zero");
        at += empty_slots;
    }
    require(out.size() - at == ntk_fixed_sections_size, "fixed sections do not end the file");
    // Every converted sample was held by the source (the last one possibly cut short and
    // padded with silence), so the frames can never outgrow the input.
    require(frames_total <= 2ull * input_size, "more sample frames than the input could hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source({data, size});
    MemoryDestination destination;
    StringConsole console;
    bool refused = false;
    std::string refusal;
    try {
        convert_module(source, destination, console);
    } catch (const Fatal& fatal) {
        refused = true;
        refusal = fatal.what();
    }
    // Anything else that escapes (std::bad_alloc, a logic error) reaches std::terminate, which
    // libFuzzer reports as a crash: the core must not throw it on any input.

    const HeaderView header = view_header(data, size);
    if (header.early != Early::passes) {
        require(refused, "module header should have refused the run");
        require(refusal == early_message(header.early), "wrong refusal message for the header");
        require(!destination.created, "destination created before the header was accepted");
        require(console.out.empty(), "console output before the module report");
        return 0;
    }

    require(destination.created, "accepted header but no destination");
    require(console.out.rfind(dash_line_79, 0) == 0, "transcript does not open with the report");
    if (refused) {
        // After the header only the pattern stage can refuse: a source ending inside it.
        require(refusal == message::source_truncated, "unexpected refusal after the header");
        require(console.out.find(message::pattern_label) != std::string::npos &&
                    console.out.find(message::instrument_label) == std::string::npos,
                "truncation refused outside the pattern stage");
        return 0;
    }
    check_complete_file(destination.sink.bytes, header, console.out, size);
    return 0;
}
