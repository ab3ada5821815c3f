// The findings rendered: as lines for a person and as JSON for scripts.
#include <algorithm>
#include <string>

#include "report.hpp"
#include "shown_text.hpp"

namespace velmar {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a code
// point past U+10FFFF).
std::size_t utf8_sequence(std::string_view s) {
    // Plain char may be signed, so each byte is read as unsigned; otherwise bytes from 0x80 up
    // would be negative and pass the ASCII test below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The first byte is read without a size check, so s must not be empty; append_json_string
    // calls this only while text remains.
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only encode values below 0x80, which have a
    // one-byte form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // E0 A0 80 is U+0800, the smallest code point that needs three bytes; a second byte below
        // A0 would make an overlong form.
        if (lead == 0xE0) lo = 0xA0;
        // ED 9F BF is U+D7FF; from ED A0 on the sequence would encode the surrogates, starting at
        // U+D800.
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes.
        if (lead == 0xF0) lo = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point there is.
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The size test must come first: it keeps b(1) and the loop below from reading past the end of
    // a sequence cut short.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

// The JSON names of a kind and of its figures; empty for a figure the kind does not have.
struct json_names {
    std::string_view kind, first, second;
};
// kind_name and report_json both take their names from this table. The first name goes with
// figures[0] and the second with figures[1], so their order must match the order in which the
// figures are stored.
json_names json_names_of(finding_kind kind) {
    switch (kind) {
        case finding_kind::restart_position: return {"restart_position", "position", {}};
        case finding_kind::amiga_frequency_table: return {"amiga_frequency_table", {}, {}};
        case finding_kind::rows_beyond_128: return {"rows_beyond_128", "pattern", "rows"};
        case finding_kind::instruments_beyond_128: return {"instruments_beyond_128", "dropped", {}};
        case finding_kind::dropped_instruments: return {"dropped_instruments", "first", "count"};
        case finding_kind::extra_samples: return {"extra_samples", "samples", "with_data"};
        case finding_kind::note_map: return {"note_map", "notes", {}};
        case finding_kind::volume_envelope: return {"volume_envelope", "points", {}};
        case finding_kind::panning_envelope: return {"panning_envelope", "points", {}};
        case finding_kind::auto_vibrato: return {"auto_vibrato", "depth", "rate"};
        case finding_kind::fadeout: return {"fadeout", "fadeout", {}};
        case finding_kind::pingpong_loop: return {"pingpong_loop", {}, {}};
        case finding_kind::sample_panning: return {"sample_panning", "panning", {}};
        case finding_kind::stereo_sample: return {"stereo_sample", {}, {}};
        case finding_kind::truncated_sample: return {"truncated_sample", "silent_frames", {}};
    }
    return {"unknown", {}, {}};
}

// Only 1 takes the singular, so a count of zero reads "0 notes".
std::string count_of(std::uint32_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// The text is added to what out already holds, surrounding quotes included, so a document can be
// built up piece by piece.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s[0]);
        const std::size_t n = utf8_sequence(s);
        if (n == 0) {
            append_utf8(out, 0xFFFD);
            // Only one byte is dropped before trying again, so a valid character right after a
            // broken sequence survives: E2 82 41 gives two U+FFFD and then "A".
            s.remove_prefix(1);
            continue;
        }
        // Comparing the lead byte alone is enough, since the lead of a longer sequence is at least
        // C2 and can match neither this test nor the next.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    out += '"';
}

// What the two figures mean depends on the kind; a kind without figures ignores them. The text
// does not name the instrument, which report_label supplies.
std::string finding_text(const finding& f) {
    const std::uint32_t a = f.figures[0], b = f.figures[1];
    const std::string n = std::to_string(a);
    switch (f.kind) {
        case finding_kind::restart_position: return "restart position " + n;
        case finding_kind::amiga_frequency_table: return "Amiga frequency table";
        case finding_kind::rows_beyond_128:
            return "pattern " + n + ", " + count_of(b, "row", "rows") +
                   ": cells from row 128 on dropped";
        case finding_kind::instruments_beyond_128:
            return count_of(a, "instrument", "instruments") + " beyond 128 dropped";
        case finding_kind::dropped_instruments:
            // The range is inclusive, so the last number is a + b - 1: a first of 5 and a count of
            // 3 read "instruments 5 to 7".
            return (b == 1 ? "instrument " + n
                           : "instruments " + n + " to " + std::to_string(a + b - 1)) +
                   " written empty (the file is damaged or cut short there)";
        case finding_kind::extra_samples:
            return count_of(a, "more sample", "more samples") + " (" + std::to_string(b) +
                   " with data)";
        case finding_kind::note_map: return count_of(a, "note", "notes") + " mapped to them";
        case finding_kind::volume_envelope:
            return "volume envelope (" + count_of(a, "point", "points") + ")";
        case finding_kind::panning_envelope:
            return "panning envelope (" + count_of(a, "point", "points") + ")";
        case finding_kind::auto_vibrato:
            return "auto-vibrato (depth " + n + ", rate " + std::to_string(b) + ")";
        case finding_kind::fadeout: return "fade-out " + n;
        case finding_kind::pingpong_loop:
            return "ping-pong loop (made a forward loop; --unroll-pingpong keeps it)";
        case finding_kind::sample_panning: return "sample panning " + n;
        case finding_kind::stereo_sample: return "stereo sample (mixed down to mono)";
        case finding_kind::truncated_sample:
            return "sample cut short (" + count_of(a, "frame", "frames") + " of silence)";
    }
    return {};
}

namespace {

std::string instrument_name(const Findings& findings, unsigned number) {
    const instrument_name_bytes name = findings.name_of(number);
    return xm_text_utf8(name.data(), name.size());
}

}  // namespace

std::string_view kind_name(finding_kind kind) { return json_names_of(kind).kind; }

// The field has a fixed size and a zero byte does not end it: control bytes, zeros among them,
// turn into spaces, which keeps later characters in their columns. Bytes from 0x80 up are looked
// up as code page 437 glyphs.
std::string xm_text_utf8(const std::uint8_t* field, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = field[i];
        if (c < 0x20 || c == 0x7F)
            out += ' ';
        else if (c < 0x80)
            out += static_cast<char>(c);
        else
            append_utf8(out, cp437_glyph(c));
    }
    // In a field of nothing but spaces the search returns npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

// Instrument number 0 marks a finding of the module itself; the name is then unused, which is why
// report_lines can pass an empty one.
std::string report_label(const finding& f, const instrument_name_bytes& name) {
    if (f.instrument == 0) return "Module: ";
    return "Instrument " + std::to_string(f.instrument) + " \"" +
           xm_text_utf8(name.data(), name.size()) + "\": ";
}

std::vector<report_line> report_lines(const Findings& findings) {
    std::vector<report_line> lines;
    for (const finding& f : findings.module_findings())
        lines.push_back({report_label(f, {}), finding_text(f)});
    const std::vector<finding>& items = findings.instrument_findings();
    // The outer loop has no step of its own: the inner loop moves i past the instrument's
    // findings. It takes at least one, because number comes from items[i]. Findings of one
    // instrument must be adjacent, or it would get several lines.
    for (std::size_t i = 0; i < items.size();) {
        const unsigned number = items[i].instrument;
        report_line line{report_label(items[i], findings.name_of(number)), {}};
        for (bool first = true; i < items.size() && items[i].instrument == number; ++i) {
            if (!first) line.text += ", ";
            line.text += finding_text(items[i]);
            first = false;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string report_totals(const Findings& findings) {
    const std::vector<finding>& items = findings.instrument_findings();
    std::uint32_t instruments = 0;
    // An instrument is counted where its run of findings starts, so the numbers 3, 3, 5 count as
    // two. This relies on the same adjacency as report_lines.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (i == 0 || items[i].instrument != items[i - 1].instrument) ++instruments;
    return "Totals: " +
           count_of(static_cast<std::uint32_t>(findings.module_findings().size()),
                    "module finding", "module findings") +
           ", " + count_of(static_cast<std::uint32_t>(items.size()), "finding", "findings") +
           " in " + std::to_string(instruments) + " of " +
           count_of(findings.instrument_count(), "instrument", "instruments");
}

std::string report_text(const Findings& findings) {
    // With no findings, neither the heading nor the totals are written.
    if (findings.empty()) return std::string(report_holds_all) + "\n";
    std::string text = std::string(report_heading) + ":\n";
    for (const report_line& line : report_lines(findings)) text += line.label + line.text + "\n";
    return text + report_totals(findings) + "\n";
}

std::string report_json(const Findings& findings, std::string_view source,
                        std::string_view destination) {
    std::string json = "{\"source\": ";
    append_json_string(json, source);
    json += ", \"destination\": ";
    append_json_string(json, destination);
    json += ", \"findings\": [";
    bool first = true;
    // Both loops below share this lambda and its flag, so the comma also falls correctly between
    // the last module finding and the first instrument finding.
    const auto add = [&](const finding& f) {
        json += first ? "\n  " : ",\n  ";
        first = false;
        json += "{\"kind\": \"";
        const json_names names = json_names_of(f.kind);
        // Kind and figure names are literals from the table with nothing to escape, so they are
        // added directly; names from the module go through append_json_string.
        json += names.kind;
        json += '"';
        if (f.instrument != 0) {
            json += ", \"instrument\": " + std::to_string(f.instrument) + ", \"name\": ";
            append_json_string(json, instrument_name(findings, f.instrument));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string_view name = i == 0 ? names.first : names.second;
            // A figure the kind lacks is left out rather than written as 0, so a stereo_sample
            // entry has no figure keys.
            if (name.empty()) continue;
            json += ", \"";
            json += name;
            json += "\": " + std::to_string(f.figures[i]);
        }
        json += '}';
    };
    for (const finding& f : findings.module_findings()) add(f);
    for (const finding& f : findings.instrument_findings()) add(f);
    // With no entry written, the bracket closes on the same line and gives "findings": [];
    // otherwise it gets a line of its own.
    json += first ? "]}\n" : "\n]}\n";
    return json;
}

}  // namespace velmar
