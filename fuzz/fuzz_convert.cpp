// SPDX-License-Identifier: MIT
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
//     then checked against the module's counts and the transcript, and with its findings:
//     the report's text and JSON are built, the JSON must parse and both must be valid UTF-8,
//     and what the findings say of the header, the limits and the damage must agree with the
//     header bytes, the transcript's warnings and the fill records of the file.
// Every complete file is made a second time with ping-pong loops unrolled, and that song must
// be the first with, in each slot whose length grew by L, the loop's L frames written again
// backwards after the loop (and nothing else changed), its transcript the first's (with the
// warning of a loop too long to unroll at most), and its findings the first's less the
// ping-pong loops it unrolled. Its kept module, made a third time, converts back to the song.
// The outcome that the first 80 bytes decide (magic, track and pattern limits, a header cut
// short) is predicted from the input independently and compared. Any mismatch aborts, so
// libFuzzer records the input; the sanitizers catch everything else.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "kept_module.hpp"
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
    for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

// ---- the report ----

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80                 ? 1
                        : c >= 0xC2 && c <= 0xDF ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        const auto second = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
            (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
            return false;
        i += n;
    }
    return true;
}

// A JSON document's syntax (RFC 8259), checked by recursive descent: true when `s` holds one
// value and nothing but white space around it.
class JsonSyntax {
public:
    explicit JsonSyntax(std::string_view s) : s_(s) {}
    bool document() {
        space();
        if (!value(0)) return false;
        space();
        return at_ == s_.size();
    }

private:
    bool value(int depth) {
        if (depth > 64 || at_ >= s_.size()) return false;
        switch (s_[at_]) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }
    bool object(int depth) {
        ++at_;
        space();
        if (take('}')) return true;
        do {
            space();
            if (!string()) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!value(depth + 1)) return false;
            space();
        } while (take(','));
        return take('}');
    }
    bool array(int depth) {
        ++at_;
        space();
        if (take(']')) return true;
        do {
            space();
            if (!value(depth + 1)) return false;
            space();
        } while (take(','));
        return take(']');
    }
    bool string() {
        if (!take('"')) return false;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k)
                    if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_++])))
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        take('-');
        if (take('0')) return true;
        const std::size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from && s_[from] != '0';
    }
    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool take(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void space() {
        while (at_ < s_.size() &&
               std::string_view(" \t\n\r").find(s_[at_]) != std::string_view::npos)
            ++at_;
    }
    std::string_view s_;
    std::size_t at_ = 0;
};

// What the findings say against what the input, the transcript and the file show of it.
void check_findings(const Findings& findings, const test::NtkSong& song, const HeaderView& header,
                    const std::uint8_t* data, std::size_t size, std::size_t marks,
                    std::string_view transcript) {
    const std::string text = report_text(findings);
    const std::string json = report_json(findings, "in.xm", "out.ntk");
    require(valid_utf8(text), "text report is not UTF-8");
    require(valid_utf8(json), "JSON report is not UTF-8");
    require(JsonSyntax(json).document(), "JSON report does not parse");

    test::Bytes raw(80, 0);
    std::copy_n(data, std::min<std::size_t>(size, raw.size()), raw.begin());
    const unsigned restart = test::u16_at(raw, 66), song_length = test::u16_at(raw, 64);
    bool restart_seen = false, amiga_seen = false, rows_seen = false;
    unsigned dropped_first = 0, dropped_count = 0, beyond = 0;
    for (const finding& f : findings.module_findings()) {
        require(f.instrument == 0, "a module finding with an instrument");
        switch (f.kind) {
        case finding_kind::restart_position:
            restart_seen = true;
            require(f.figures[0] == restart, "restart position differs from the header");
            break;
        case finding_kind::amiga_frequency_table: amiga_seen = true; break;
        case finding_kind::rows_beyond_128:
            rows_seen = true;
            require(f.figures[0] < song.pattern_count, "long pattern beyond the patterns");
            break;
        case finding_kind::instruments_beyond_128: beyond = f.figures[0]; break;
        case finding_kind::dropped_instruments:
            dropped_first = f.figures[0];
            dropped_count = f.figures[1];
            break;
        default: fail("an instrument's kind among the module findings");
        }
    }
    require(restart_seen == (restart != 0 && restart < song_length), "restart finding wrong");
    // The table is named only where the patterns move a pitch, which the song's cells tell.
    require(!amiga_seen || test::u16_at(raw, 74) == 0, "frequency table finding wrong");
    require(rows_seen == (transcript.find(message::warn_rows_dropped) != std::string_view::npos),
            "long-pattern findings and the rows warning disagree");
    require(beyond == (header.instruments > 128 ? header.instruments - 128 : 0),
            "instruments beyond 128 miscounted");
    // The console warns of them only when the stage took up all 128 numbers; a stage that ended
    // early prints its own warning alone.
    const auto printed = [&](std::string_view what) {
        return transcript.find(what) != std::string_view::npos;
    };
    const bool ended_early =
        printed(message::warn_sample_length) || printed(message::warn_truncated);
    require(printed(message::warn_instruments_dropped) == (beyond != 0 && !ended_early),
            "instruments-beyond-128 finding and warning disagree");
    const std::size_t taken_up = std::min(header.instruments, 128u);
    if (dropped_count != 0) {
        require(dropped_first + dropped_count - 1 == taken_up, "dropped range does not end last");
        require(dropped_first >= marks, "dropped instruments that were converted");
        for (unsigned i = dropped_first - 1; i < 128; ++i)
            require(song.instruments[i].is_fill(), "dropped instrument is not a fill record");
    } else {
        require(marks == taken_up, "instruments lost without a finding");
    }

    unsigned last = 0;
    for (const finding& f : findings.instrument_findings()) {
        require(f.instrument >= last && f.instrument >= 1, "instrument findings out of order");
        last = f.instrument;
        require(f.instrument <= marks, "finding for an instrument never taken up");
        require(dropped_count == 0 || f.instrument < dropped_first,
                "finding of a dropped instrument");
        const auto& slot = song.instruments[f.instrument - 1].slots[0];
        require(slot.has_value(), "instrument finding without a sample");
        if (f.kind == finding_kind::truncated_sample)
            require(f.figures[0] <= slot->length, "more silent frames than the sample has");
        if (f.kind == finding_kind::sample_panning)
            require(f.figures[0] != 128, "the centre reported as panning");
        if (f.kind == finding_kind::stereo_sample)
            require(slot->length != 0, "an empty sample reported as mixed down");
        if (f.kind == finding_kind::empty_first_sample)
            require(f.figures[0] != 0 && f.figures[1] != 0 && slot->length != 0,
                    "an empty first sample replaced by nothing heard");
    }
}

// Reads a finished NTK file back with the tests' reader, which walks the file map and throws on
// anything that does not add up, then checks it against the module and the transcript.
void check_complete_file(const std::vector<std::uint8_t>& out, const HeaderView& header,
                         std::string_view transcript, const std::uint8_t* data,
                         std::size_t input_size, const Findings& findings) {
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
    const std::string_view after_label =
        transcript.substr(label + message::instrument_label.size());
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
    check_findings(findings, song, header, data, input_size, marks, transcript);
}

// The song made with unroll_pingpong against the plain one (both complete).
void check_unrolled(const std::uint8_t* data, std::size_t size, const test::Bytes& plain_bytes,
                    const std::string& plain_transcript, const Findings& plain_findings) {
    MemorySource source({data, size});
    MemoryDestination destination;
    StringConsole console;
    Findings findings;
    try {
        convert_module(source, destination, console, findings, {.unroll_pingpong = true});
    } catch (const Fatal&) {
        fail("refused with unrolled loops, converted without");
    }
    require(destination.sink.announced == destination.sink.bytes.size(),
            "unrolled: size hints differ from the file's size");
    require(!destination.sink.wrote_unannounced,
            "unrolled: bytes written before they were announced");
    std::string transcript = console.out;
    if (const std::size_t at = transcript.find(message::warn_unroll_too_long);
        at != std::string::npos)
        transcript.erase(at, message::warn_unroll_too_long.size());
    require(transcript == plain_transcript, "unrolled: the transcript differs");

    test::NtkSong plain, song;
    try {
        plain = test::read_ntk(plain_bytes);
        song = test::read_ntk(destination.sink.bytes);
    } catch (const test::NtkFormatError& error) {
        fail(error.what());
    }
    const auto bytes_of = [](const test::Bytes& b, std::size_t at, std::size_t n) {
        return std::string_view(reinterpret_cast<const char*>(b.data()) + at, n);
    };
    require(bytes_of(destination.sink.bytes, 0, song.instruments_offset) ==
                bytes_of(plain_bytes, 0, plain.instruments_offset),
            "unrolled: the song before the instruments differs");
    require(song.fixed_sections == plain.fixed_sections, "unrolled: the fixed sections differ");
    std::size_t unrolled = 0;
    for (unsigned i = 0; i < 128; ++i) {
        const test::NtkInstrument& a = plain.instruments[i];
        const test::NtkInstrument& b = song.instruments[i];
        if (!a.slots[0] || !b.slots[0] || b.slots[0]->length == a.slots[0]->length) {
            require(bytes_of(plain_bytes, a.offset, a.size) ==
                        bytes_of(destination.sink.bytes, b.offset, b.size),
                    "unrolled: a record that was not unrolled differs");
            continue;
        }
        ++unrolled;
        const test::NtkSampleSlot& x = *a.slots[0];
        const test::NtkSampleSlot& y = *b.slots[0];
        const std::size_t start = x.loop_start, end = x.loop_end, loop = end - start;
        require(x.loop_start < x.loop_end && x.loop_flag == 1, "unrolled: not a loop that plays");
        require(y.length == x.length + loop, "unrolled: the length grew by other than the loop");
        require(y.loop_start == x.loop_start && y.loop_end == x.loop_end + loop && y.loop_flag == 1,
                "unrolled: loop points");
        std::vector<std::int16_t> want(x.frames.begin(), x.frames.begin() + end);
        want.insert(want.end(), x.frames.rbegin() + (x.length - end),
                    x.frames.rbegin() + (x.length - start));
        want.insert(want.end(), x.frames.begin() + end, x.frames.end());
        require(y.frames == want, "unrolled: frames are not the loop written again backwards");
        require(y.name == x.name && y.base_note == x.base_note && y.finetune == x.finetune &&
                    std::memcmp(&y.volume, &x.volume, sizeof y.volume) == 0 && a.name == b.name,
                "unrolled: a field other than the frames and the loop changed");
    }
    const auto pingpong_loops = [](const Findings& f) {
        return static_cast<std::size_t>(
            std::count_if(f.instrument_findings().begin(), f.instrument_findings().end(),
                          [](const finding& x) { return x.kind == finding_kind::pingpong_loop; }));
    };
    require(pingpong_loops(findings) + unrolled == pingpong_loops(plain_findings),
            "unrolled: the ping-pong loops reported do not add up");
    require(findings.module_findings() == plain_findings.module_findings(),
            "unrolled: the module's findings differ");
}

}  // namespace

// The kept module of a complete song: made on the way, it leaves the song as it is; converted
// again it gives the same song and finds nothing lost. The one difference allowed: the loop
// points of a sample that does not loop, which play no part, where XM's fields cannot hold them
// for 16-bit data (a start past 2^31 frames, or a loop end before its start).
void check_kept(const std::uint8_t* data, std::size_t size, const test::Bytes& song_bytes) {
    MemorySource source({data, size});
    MemoryDestination destination;
    MemorySink kept_sink;
    KeptModule kept(kept_sink);
    ThroughKept through(destination, kept);
    Events none;
    EventsTee both(none, kept);
    try {
        convert_module(source, through, both);
        kept.finish();
    } catch (const Fatal&) {
        fail("refused with the kept module, converted without");
    }
    require(destination.sink.bytes == song_bytes, "the kept module changed the song");

    MemorySource kept_source(kept_sink.bytes);
    MemoryDestination again;
    StringConsole console;
    Findings findings;
    try {
        convert_module(kept_source, again, console, findings);
    } catch (const Fatal&) {
        fail("the kept module is refused");
    }
    require(findings.empty(), "the kept module's song loses something");
    const test::Bytes& other = again.sink.bytes;
    require(other.size() == song_bytes.size(), "the kept module's song differs in size");
    if (other == song_bytes) return;
    const test::NtkSong song = test::read_ntk(song_bytes);
    for (std::size_t i = 0; i < other.size(); ++i) {
        if (other[i] == song_bytes[i]) continue;
        bool dead_loop_point = false;
        for (const test::NtkInstrument& ins : song.instruments)
            for (const auto& slot : ins.slots)
                if (slot && slot->loop_flag == 0 && i >= slot->offset + 258 &&
                    i < slot->offset + 266)
                    dead_loop_point = true;
        require(dead_loop_point, "the kept module's song differs");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source({data, size});
    MemoryDestination destination;
    StringConsole console;
    Findings findings;
    bool refused = false;
    std::string refusal;
    try {
        convert_module(source, destination, console, findings);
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
    check_complete_file(destination.sink.bytes, header, console.out, data, size, findings);
    // The size hints add up to the file's size, and none came after the bytes it announced.
    require(destination.sink.announced == destination.sink.bytes.size(),
            "size hints differ from the file's size");
    require(!destination.sink.wrote_unannounced, "bytes written before they were announced");
    check_unrolled(data, size, destination.sink.bytes, console.out, findings);
    check_kept(data, size, destination.sink.bytes);
    return 0;
}
