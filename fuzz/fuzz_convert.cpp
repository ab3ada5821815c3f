// libFuzzer target: the whole conversion core, in memory, on arbitrary bytes.
//
// Whatever the input, a run must end in one of two ways:
//   - a Fatal refusal with one of the messages the core can raise, the destination created only
//     when the failure came after the module header had been read in full (a source that ends
//     in the pattern data, an Ogg-compressed sample; the command line then discards the
//     unfinished file);
//   - a complete NTK file that follows the file map: read back with the tests' NTK reader
//     (tests/ntk_reader), which walks the song header, the pattern blocks, the 128 instrument
//     records and the 11593 bytes of the fixed sections that must end the file exactly, and
//     then checked against the module's counts and the transcript.
// The outcome that the first 80 bytes decide (magic, track and pattern limits, a header cut
// short) is predicted from the input independently and compared. Any mismatch aborts, so
// libFuzzer records the input; the sanitizers catch everything else.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "ntk_reader.hpp"

namespace {

using namespace velmar;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_convert: %s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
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
// the fields reads as zeros there.
HeaderView view_header(const std::uint8_t* data, std::size_t size) {
    test::Bytes raw(80, 0);
    std::copy_n(data, std::min<std::size_t>(size, raw.size()), raw.begin());
    HeaderView v;
    v.patterns = test::u16_at(raw, 70);
    v.instruments = test::u16_at(raw, 72);
    if (size < 17 || std::memcmp(raw.data(), "Extended Module: ", 17) != 0) {
        v.early = Early::not_xm;
    } else if (test::u16_at(raw, 68) > 16) {
        v.early = Early::too_many_tracks;
    } else if (v.patterns > 128) {
        v.early = Early::too_many_patterns;
    } else if (size < 80 || size < test::xm_header_extent(test::u32_at(raw, 60), size).read) {
        v.early = Early::truncated;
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

// Reads a finished NTK file back with the tests' reader, which walks the file map and throws on
// anything that does not add up, then checks it against the module and the transcript.
void check_complete_file(const std::vector<std::uint8_t>& out, const HeaderView& header,
                         std::string_view transcript, std::size_t input_size) {
    test::NtkSong song;
    try {
        song = test::read_ntk(out);
    } catch (const test::NtkFormatError& error) {
        fail(error.what());
    }
    require(song.pattern_count == header.patterns, "pattern count byte differs from the module's");
    for (unsigned p = 0; p < 128; ++p) {
        require(song.pattern_rows[p] <= 128, "pattern table entry above 128 rows");
        if (p >= song.pattern_count)
            require(song.pattern_rows[p] == 64, "absent pattern's table entry is not 64");
    }

    // The instruments taken up are those with a progress mark on the instrument line.
    const std::size_t label = transcript.find(message::instrument_label);
    require(label != std::string_view::npos, "no instrument progress label");
    const std::string_view after_label = transcript.substr(label + message::instrument_label.size());
    const std::size_t marks = count_of(after_label, std::string_view(&progress_mark, 1));
    const std::size_t taken_up = std::min(header.instruments, 128u);
    require(marks <= taken_up, "more instrument marks than instruments");
    const std::size_t warnings = count_of(after_label, message::warn_truncated) +
                                 count_of(after_label, message::warn_sample_length);
    require(warnings <= 1, "more than one instrument warning");
    require(warnings == 1 || marks == taken_up, "instrument loop ended early without a warning");

    std::uint64_t frames_total = 0;
    for (unsigned i = 0; i < 128; ++i) {
        const test::NtkInstrument& ins = song.instruments[i];
        for (unsigned s = 1; s < ins.slots.size(); ++s)
            require(!ins.slots[s].has_value(), "a sample beyond slot 0");
        if (const auto& slot = ins.slots[0]) {
            require(i < marks, "converted sample in a record no instrument was taken up for");
            require(slot->loop_flag <= 1, "loop flag neither 0 nor 1");
            require(slot->loop_end <= slot->length, "loop end beyond the sample");
            frames_total += slot->length;
        } else if (i >= marks) {
            require(ins.is_fill(), "fill instrument with a name");
        }
    }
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
        // After the header the pattern stage refuses a source ending inside it, and the
        // instrument stage an Ogg-compressed sample.
        const bool in_instruments =
            console.out.find(message::instrument_label) != std::string::npos;
        if (refusal == message::ogg_sample) {
            require(in_instruments, "Ogg sample refused outside the instrument stage");
            return 0;
        }
        require(refusal == message::source_truncated, "unexpected refusal after the header");
        require(console.out.find(message::pattern_label) != std::string::npos && !in_instruments,
                "truncation refused outside the pattern stage");
        return 0;
    }
    check_complete_file(destination.sink.bytes, header, console.out, size);
    // The size hints add up to the file's size, and none came after the bytes it announced.
    require(destination.sink.announced == destination.sink.bytes.size(),
            "size hints differ from the file's size");
    require(!destination.sink.wrote_unannounced, "bytes written before they were announced");
    return 0;
}
