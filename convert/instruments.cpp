// SPDX-License-Identifier: MIT
// XM instruments in, the 128 NTK instrument records out.
//
// Each XM instrument becomes a record holding its name and one sample: its first, unless that one
// is empty and the song's notes play others (choose_kept_sample); the data of the other samples
// is passed over. Instrument numbers the module does not fill, and every instrument from
// the first damaged one on, become fill instruments, so the file always holds 128 records.
#include <algorithm>
#include <optional>

#include "convert.hpp"

namespace velmar {

namespace {

// Why the instrument loop ended early.
enum class Stop { none, sample_length, truncated };

// Where the findings of one instrument go: to the run's events, with its number (from 1, as
// trackers show instruments) and its stored name.
class InstrumentFindings {
public:
    InstrumentFindings(Events& events, unsigned number, const instrument_name_bytes& name)
        : events_(events), number_(static_cast<std::uint8_t>(number)), name_(name) {}
    void add(finding_kind kind, std::uint32_t a = 0, std::uint32_t b = 0,
             const sample_name_bytes& sample = {}) const {
        events_.finding({kind, number_, {a, b}, sample}, name_);
    }

private:
    Events& events_;
    std::uint8_t number_;
    const instrument_name_bytes& name_;
};

// The 138-byte instrument head for an XM instrument name (22 bytes as stored).
void write_instrument_head(const std::array<std::uint8_t, xm_instrument_header::name_size>& name,
                           Writer& out) {
    out.bytes(name.data(), ntk_instrument_name_size - 1);
    out.u8(0);
    out.u8(0xFF);
    out.u8(0x00);
    out.bytes(ntk_instrument_default_block);
}

// An instrument record for an instrument number the module does not fill: 154 bytes.
void write_fill_instrument(Writer& out) {
    out.fill(0, ntk_instrument_name_size);
    out.u8(0xFF);
    out.u8(0x00);
    out.bytes(ntk_instrument_default_block);
    out.fill(ntk_slot_empty, ntk_slots_per_instrument);
}

// How many bytes the instrument header takes, counted from its first byte: where its sample
// headers (or the next instrument) begin. Instruments without samples are stored in 29 bytes
// by MilkyTracker, in 33 by FastTracker 2, DigiBooster Pro and rst's SoundTracker (the last
// four uninitialised), and in 263 with the extension zeroed by others; Sk@le Tracker stores
// instruments with samples in 243, 20 bytes short of the extension. FastTracker 2 itself
// follows the stored size, so do we. A size of 0 it reads as 263, with or without samples
// ("some XMs can have a header size of 0, and it usually means 263 bytes", as the FT2 clone's
// loader puts it; OpenMPT does the same). A size below the head, or past the end of the file
// (`available` bytes from the header on), is not a size at all and the standard layout applies.
std::uint64_t instrument_header_bytes(const xm_instrument_header& ih, std::uint64_t available) {
    const std::uint64_t size = ih.header_size == 0 ? xm_instrument_header::size : ih.header_size;
    const bool size_usable = size >= xm_instrument_header::head_size && size <= available;
    if (size_usable) return size;
    return ih.sample_count != 0 ? xm_instrument_header::size : xm_instrument_header::head_size;
}

// Reads the sample headers of an instrument. Each is 40 bytes whatever the extension says:
// FastTracker 2 leaves the sample-header size field uninitialised and early Sk@le Tracker
// files store 0 there. All of them are read, even beyond the 16 an instrument should have, for
// the sample-length check. False when the source ends inside them.
bool read_sample_headers(unsigned count, Reader& src, InstrumentHeaders& headers) {
    headers.samples.reserve(count);
    for (unsigned j = 0; j < count; ++j) {
        std::uint8_t raw[xm_sample_header::size];
        if (src.read(raw, sizeof raw) != sizeof raw) return false;
        const xm_sample_header sh = parse_sample_header(raw);
        headers.largest_stored = std::max(headers.largest_stored, xm_sample_stored_bytes(sh));
        if (j != 0 && holds_data(sh)) ++headers.further_with_data;
        headers.samples.push_back(sh);
    }
    return true;
}

// Reads an instrument header and its sample headers; nothing when the source ends inside them.
std::optional<InstrumentHeaders> read_instrument_headers(Reader& src) {
    const std::uint64_t available = src.remaining();
    std::uint8_t raw[xm_instrument_header::head_size];
    if (src.read(raw, sizeof raw) != sizeof raw) return std::nullopt;
    InstrumentHeaders headers;
    headers.head = parse_instrument_head(raw);

    // The extension (envelopes, vibrato, the note map) is not carried over to NTK: its bytes
    // are read only for the findings, and any beyond its 234 passed over. Bytes a short header
    // leaves out count as zero.
    const std::uint64_t rest =
        instrument_header_bytes(headers.head, available) - xm_instrument_header::head_size;
    std::uint8_t extension[xm_instrument_extension::size] = {};
    const std::size_t stored =
        static_cast<std::size_t>(std::min<std::uint64_t>(rest, sizeof extension));
    if (src.read(extension, stored) != stored || src.skip(rest - stored) != rest - stored)
        return std::nullopt;
    if (!read_sample_headers(headers.head.sample_count, src, headers)) return std::nullopt;
    // Without samples the XM holds no extension: what a header stores there means nothing.
    if (headers.head.sample_count != 0) headers.extension = parse_instrument_extension(extension);
    return headers;
}

// Whether a volume envelope leaves every note at full volume until key-off: all its points at
// level 64. (An envelope without points is not one that is known to do so.)
bool flat_at_full_volume(const xm_instrument_extension& ext) {
    const std::size_t points =
        std::min<std::size_t>(ext.volume_point_count, ext.volume_levels.size());
    return points != 0 && std::all_of(ext.volume_levels.begin(), ext.volume_levels.begin() + points,
                                      [](std::uint16_t level) {
                                          return level == xm_instrument_extension::full_level;
                                      });
}

// The settings of the extension that the song does not hold and that a note of the module
// would make heard.
void note_extension_settings(const xm_instrument_extension& ext,
                             const InstrumentFindings& findings) {
    const bool volume_envelope = (ext.volume_type & xm_instrument_extension::envelope_on) != 0;
    // Flat at 64, the envelope changes nothing before key-off; the fade-out after it, below.
    if (volume_envelope && !flat_at_full_volume(ext))
        findings.add(finding_kind::volume_envelope, ext.volume_point_count);
    if (ext.panning_type & xm_instrument_extension::envelope_on)
        findings.add(finding_kind::panning_envelope, ext.panning_point_count);
    // A vibrato without depth, or without rate, never moves the pitch.
    if (ext.vibrato_depth != 0 && ext.vibrato_rate != 0)
        findings.add(finding_kind::auto_vibrato, ext.vibrato_depth, ext.vibrato_rate);
    // FastTracker 2 silences a note at key-off at once when the volume envelope is off: only
    // with the envelope on is a fade-out heard.
    if (ext.fadeout != 0 && volume_envelope) findings.add(finding_kind::fadeout, ext.fadeout);
}

// Notes what the record of an instrument with samples does not hold, where a note of the song
// would make it heard: the kept sample in place of an empty first one, the notes that play
// other samples with data, the extension's envelopes, vibrato and fade-out, and the kept
// sample's ping-pong loop (unless it is unrolled), panning and second channel. An instrument
// none of whose samples holds data plays nothing, and has nothing to lose.
void note_instrument_settings(const InstrumentHeaders& headers, const kept_sample& kept,
                              const conversion_options& options, const InstrumentFindings& findings,
                              bool splitting) {
    const xm_instrument_extension& ext = headers.extension;
    const xm_sample_header& sample = headers.samples[kept.index];
    const bool kept_has_data = holds_data(sample);
    if (!holds_data(headers.samples[0]) && headers.further_with_data == 0) return;
    if (kept.index != 0)
        findings.add(finding_kind::empty_first_sample, kept.index, kept.plays[kept.index],
                     sample.name);
    // The notes that play another sample than the kept one; lost to the ear only where one of
    // them plays a sample with data (samples without data play nothing, in the module either).
    std::uint32_t other_notes = 0;
    bool other_heard = false;
    for (std::size_t s = 0; s < kept.plays.size(); ++s) {
        if (s == kept.index) continue;
        other_notes += kept.plays[s];
        other_heard = other_heard || (kept.plays[s] != 0 && holds_data(headers.samples[s]));
    }
    // Split, the other samples are kept; those left out past 128 are the module's finding.
    if (other_heard && !splitting) {
        findings.add(finding_kind::extra_samples, headers.head.sample_count - 1u,
                     headers.further_with_data);
        findings.add(finding_kind::note_map, other_notes);
    }
    note_extension_settings(ext, findings);
    if (!kept_has_data) return;
    // A loop that is empty, begins at or past the sample's end, or holds one frame plays as a
    // forward loop or none (libxmp drops the first two), so there is nothing to lose.
    const pingpong_unroll pingpong = plan_pingpong_unroll(sample);
    if (pingpong.result == pingpong_unroll::too_long ||
        (pingpong.result == pingpong_unroll::unrolled && !options.unroll_pingpong))
        findings.add(finding_kind::pingpong_loop);
    if (sample.panning != xm_sample_header::centre_panning)
        findings.add(finding_kind::sample_panning, sample.panning);
    // A stereo sample's frames are mixed down to one channel.
    if (sample.type & xm_sample_header::type_stereo) findings.add(finding_kind::stereo_sample);
}

// What became of one instrument: whether its record was written, and whether the next
// instrument can follow (Stop::none). A stop before the record leaves this instrument number to
// be filled; a stop after it (the source ended inside the sample data, whose missing frames are
// silence) keeps the record. And whether its ping-pong loop was too long to unroll.
struct InstrumentOutcome {
    bool record_written;
    Stop stop;
    bool unroll_too_long = false;
};

// Writes the record of one instrument: its head, its kept sample's slot (the data of the
// samples before and after it passed over) and the empty slots.
InstrumentOutcome write_instrument_record(const InstrumentHeaders& headers, unsigned kept,
                                          Reader& src, Writer& out,
                                          const InstrumentFindings& findings,
                                          const conversion_options& options,
                                          std::vector<split_plan::candidate>* split) {
    InstrumentOutcome outcome{true, Stop::none};
    write_instrument_head(headers.head.name, out);
    std::size_t empty_slots = ntk_slots_per_instrument;
    // The data of the samples before the kept one (those to split converted on the way, and
    // held), and after it.
    std::size_t next_split = 0;
    const auto hold_split = [&](std::size_t s) {
        if (split == nullptr || next_split >= split->size() || (*split)[next_split].sample != s)
            return false;
        MemorySink held;
        Writer slot(held, 1u << 16);
        convert_sample(headers.samples[s], src, slot, options);
        slot.flush();
        (*split)[next_split++].slot = std::move(held.bytes);
        return true;
    };
    for (std::size_t s = 0; s < kept && s < headers.samples.size(); ++s)
        if (!hold_split(s)) src.skip(xm_sample_stored_bytes(headers.samples[s]));
    if (headers.head.sample_count != 0) {
        // A source that ends before the kept sample's data leaves its frames silent.
        const sample_outcome sample = convert_sample(headers.samples[kept], src, out, options);
        outcome.unroll_too_long = sample.unroll_too_long;
        if (!sample.complete) {
            outcome.stop = Stop::truncated;
            findings.add(finding_kind::truncated_sample, sample.silent_frames);
        }
        --empty_slots;
    }
    for (std::size_t s = kept + 1; s < headers.samples.size() && outcome.stop == Stop::none; ++s) {
        const std::uint64_t stored = xm_sample_stored_bytes(headers.samples[s]);
        if (hold_split(s)) continue;
        if (src.skip(stored) != stored) outcome.stop = Stop::truncated;
    }
    out.fill(ntk_slot_empty, empty_slots);
    return outcome;
}

// An instrument that passed the sample-length check, or not. `number` counts from 1, as
// trackers show instruments.
InstrumentOutcome convert_instrument(unsigned number, const InstrumentHeaders& headers,
                                     bool lengths_ok, Reader& src, Writer& out, Events& events,
                                     const conversion_options& options, const played_notes* played,
                                     split_plan* split) {
    if (!lengths_ok) return {false, Stop::sample_length};
    const InstrumentFindings findings(events, number, headers.head.name);
    static const std::array<std::uint32_t, played_notes::notes> none_played{};
    const kept_sample kept =
        choose_kept_sample(headers, played ? played->counts[number - 1] : none_played);
    // To split: every other sample with data that a note plays (at most 16 an instrument, the
    // map's reach), held in the order of the file.
    std::vector<split_plan::candidate> candidates;
    if (split != nullptr) {
        split_plan::instrument_map& map = split->instruments[number - 1];
        map.read = true;
        map.note_map = headers.extension.note_map;
        map.kept = kept.index;
        map.samples = static_cast<unsigned>(headers.samples.size());
        for (unsigned s = 0; s < kept.plays.size(); ++s)
            if (s != kept.index && kept.plays[s] != 0 && holds_data(headers.samples[s]))
                candidates.push_back({number, s, kept.plays[s], headers.head.name, {}, 0});
    }
    if (headers.head.sample_count != 0)
        note_instrument_settings(headers, kept, options, findings, split != nullptr);
    InstrumentOutcome outcome = write_instrument_record(headers, kept.index, src, out, findings,
                                                        options, split ? &candidates : nullptr);
    if (split != nullptr)
        for (split_plan::candidate& c : candidates)
            if (!c.slot.empty()) split->candidates.push_back(std::move(c));
    return outcome;
}

// The loop over the instrument numbers, given how the next instrument is had, then the fill
// records and the stage's warning.
// The instruments of the split samples, in the first free numbers after the module's: the
// samples the fewest notes play stay out where they do not all fit (the later of equals), the
// others get the numbers in the order of the module's instruments and samples.
unsigned write_split_instruments(unsigned first_free, split_plan& split, Writer& out,
                                 Events& events) {
    std::vector<split_plan::candidate*> by_plays;
    for (split_plan::candidate& c : split.candidates) by_plays.push_back(&c);
    std::stable_sort(by_plays.begin(), by_plays.end(),
                     [](const auto* a, const auto* b) { return a->plays > b->plays; });
    const std::size_t room = ntk_instrument_count - first_free;
    std::uint32_t left_out = 0, left_out_notes = 0;
    for (std::size_t i = room; i < by_plays.size(); ++i) {
        ++left_out;
        left_out_notes += by_plays[i]->plays;
        by_plays[i]->slot.clear();
    }
    unsigned number = first_free;
    for (split_plan::candidate& c : split.candidates) {
        if (c.slot.empty()) continue;
        c.number = ++number;
        write_instrument_head(c.name, out);
        out.bytes(c.slot);
        out.fill(ntk_slot_empty, ntk_slots_per_instrument - 1);
        c.slot = {};
    }
    if (left_out != 0)
        events.finding({finding_kind::samples_beyond_128, 0, {left_out, left_out_notes}}, {});
    return number - first_free;
}

template <class NextInstrument>
void convert_all(const xm_module_header& header, Writer& out, Events& events, split_plan* split,
                 NextInstrument next) {
    // NTK holds 128 instruments; any beyond them are not converted.
    const unsigned count = std::min<unsigned>(header.instrument_count, ntk_instrument_count);
    if (header.instrument_count > count)
        events.finding(
            {finding_kind::instruments_beyond_128, 0, {header.instrument_count - count, 0}}, {});

    unsigned written = 0;
    Stop stop = Stop::none;
    bool unroll_too_long = false;
    while (written < count && stop == Stop::none) {
        events.progress(stage::instruments, written, count);
        const InstrumentOutcome outcome = next(written);
        if (outcome.record_written) ++written;
        stop = outcome.stop;
        unroll_too_long = unroll_too_long || outcome.unroll_too_long;
    }

    if (unroll_too_long) events.warning(warning_kind::unroll_too_long);
    if (stop == Stop::sample_length) events.warning(warning_kind::sample_length);
    if (stop == Stop::truncated) events.warning(warning_kind::source_truncated);
    // All 128 numbers taken up and more declared: say so, as for dropped pattern rows.
    if (stop == Stop::none && header.instrument_count > ntk_instrument_count)
        events.warning(warning_kind::instruments_dropped);
    if (written < count)
        events.finding({finding_kind::dropped_instruments, 0, {written + 1, count - written}}, {});
    // Damaged instruments keep their numbers, as fill records; the split ones come after.
    for (unsigned i = written; i < count; ++i) write_fill_instrument(out);
    const unsigned split_written = split ? write_split_instruments(count, *split, out, events) : 0;
    for (unsigned i = count + split_written; i < ntk_instrument_count; ++i)
        write_fill_instrument(out);
}

}  // namespace

kept_sample choose_kept_sample(const InstrumentHeaders& headers,
                               const std::array<std::uint32_t, played_notes::notes>& counts) {
    kept_sample kept;
    kept.plays.assign(headers.samples.size(), 0);
    // The map's entries count from 0; one past the instrument's samples plays nothing.
    for (unsigned n = 0; n < played_notes::notes; ++n)
        if (headers.extension.note_map[n] < kept.plays.size())
            kept.plays[headers.extension.note_map[n]] += counts[n];
    if (headers.samples.empty() || holds_data(headers.samples[0])) return kept;
    std::uint32_t most = 0;
    for (std::size_t s = 1; s < headers.samples.size(); ++s)
        if (holds_data(headers.samples[s]) && kept.plays[s] > most) {
            most = kept.plays[s];
            kept.index = static_cast<unsigned>(s);
        }
    return kept;
}

KeptInstruments read_instruments_first(const xm_module_header& header, Reader& src) {
    KeptInstruments kept;
    kept.reserve(std::min<unsigned>(header.instrument_count, ntk_instrument_count));
    // Those beyond 128 are not converted, but their headers stand between us and the patterns.
    for (unsigned i = 0; i < header.instrument_count; ++i) {
        std::optional<InstrumentHeaders> headers = read_instrument_headers(src);
        if (!headers) throw Fatal(fatal_kind::source_truncated);
        if (i < ntk_instrument_count) kept.push_back(*headers);
    }
    return kept;
}

bool pass_instrument_headers(unsigned count, Reader& src) {
    for (unsigned i = 0; i < count; ++i)
        if (!read_instrument_headers(src)) return false;
    return true;
}

// The sample-length check compares every sample's stored bytes with what followed the
// patterns, measured once when the stage begins.
void convert_instruments(xm_module_header header, Reader& src, Writer& out, Events& events,
                         const conversion_options& options, const played_notes* played,
                         split_plan* split) {
    // Those bytes hold this instrument's headers too, so a sample that would take all of them
    // has a damaged length.
    const std::uint64_t bytes_left = src.remaining();
    convert_all(header, out, events, split, [&](unsigned written) -> InstrumentOutcome {
        const std::optional<InstrumentHeaders> headers = read_instrument_headers(src);
        if (!headers) return {false, Stop::truncated};
        return convert_instrument(written + 1, *headers, headers->largest_stored < bytes_left, src,
                                  out, events, options, played, split);
    });
}

void convert_instruments(xm_module_header header, const KeptInstruments& kept, Reader& src,
                         Writer& out, Events& events, const conversion_options& options,
                         const played_notes* played, split_plan* split) {
    // The headers were read before the patterns: what follows them is sample data alone, and
    // the last sample of a sound module ends exactly at the end of the file.
    const std::uint64_t bytes_left = src.remaining();
    convert_all(header, out, events, split, [&](unsigned i) {
        return convert_instrument(i + 1, kept[i], kept[i].largest_stored <= bytes_left, src, out,
                                  events, options, played, split);
    });
}

}  // namespace velmar
