// SPDX-License-Identifier: MIT
// The report: the findings of a run gathered, then rendered as lines for a person and as JSON
// for scripts.
#include <algorithm>
#include <string>

#include "json_writer.hpp"
#include "report.hpp"
#include "shown_text.hpp"

namespace velmar {

// Gathers a run's findings and renders them as text or JSON, and separately renders the refusal of
// a module that passes a song's limits. Findings with instrument 0 go to the module list and the
// others to the instrument list, which the rendering functions read back through the accessors.
// Both the lines and the totals treat neighbouring findings with the same instrument number as one
// instrument, so findings have to arrive grouped. The refusal functions use no gathered findings:
// they work from the limits passed to them, the first being the main one.
void Findings::module_header(const xm_module_header& header) {
    instrument_count_ = header.instrument_count;
}

void Findings::finding(const velmar::finding& f, const instrument_name_bytes& name) {
    // Instrument 0 stands for the module itself. The name passed with such a finding is not kept.
    if (f.instrument == 0) {
        module_.push_back(f);
        return;
    }
    // An instrument's findings come together, while the stage converts it.
    if (names_.empty() || names_.back().number != f.instrument)
        names_.push_back({f.instrument, name});
    // Kept in arrival order. The name was stored just once for the run of findings, since the
    // check above looks only at the last entry.
    instruments_.push_back(f);
}

instrument_name_bytes Findings::name_of(unsigned number) const {
    const auto it = std::find_if(names_.begin(), names_.end(),
                                 [&](const named& n) { return n.number == number; });
    // An instrument without findings has no entry, so the caller gets a zeroed name rather than an
    // error.
    return it != names_.end() ? it->name : instrument_name_bytes{};
}

namespace {

std::string instrument_name(const Findings& findings, unsigned number) {
    const instrument_name_bytes name = findings.name_of(number);
    return xm_text_utf8(name.data(), name.size());
}

}  // namespace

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
    // No increment here: the inner loop moves i past the whole run. It takes at least one item,
    // because number comes from items[i], so the outer loop always ends. Findings for instruments
    // 1, 1, 3 give two lines, the first with two texts.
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

namespace {

// The totals line, without its newline.
std::string report_totals(const Findings& findings) {
    const std::vector<finding>& items = findings.instrument_findings();
    std::uint32_t instruments = 0;
    // Counts the places where the number changes, with no set of numbers seen: 1, 1, 3 counts 2.
    // An instrument whose findings were split by another's would count twice.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (i == 0 || items[i].instrument != items[i - 1].instrument) ++instruments;
    return "Totals: " +
           counted(static_cast<std::uint32_t>(findings.module_findings().size()), "module finding",
                   "module findings") +
           ", " + counted(static_cast<std::uint32_t>(items.size()), "finding", "findings") +
           " in " + std::to_string(instruments) + " of " +
           counted(findings.instrument_count(), "instrument", "instruments");
}

}  // namespace

std::string report_text(const Findings& findings, text_display display) {
    // The totals are left out too, and display has no effect on this sentence.
    if (findings.empty()) return std::string(report_holds_all) + "\n";
    std::string text = std::string(report_heading) + ":\n";
    for (const report_line& line : report_lines(findings)) text += line.label + line.text + "\n";
    return shown_report_text(text + report_totals(findings) + "\n", display);
}

std::string report_json(const Findings& findings, std::string_view source,
                        std::string_view destination) {
    std::string json = "{\"source\": ";
    append_json_string(json, source);
    json += ", \"destination\": ";
    append_json_string(json, destination);
    json += ", \"findings\": [";
    // Shared by both loops below, so the comma is right even when the first instrument finding
    // follows module findings, or when there are none of those.
    bool first = true;
    const auto add = [&](const finding& f) {
        json += first ? "\n  " : ",\n  ";
        first = false;
        JsonObject item;
        item.text("kind", kind_name(f.kind));
        if (f.instrument != 0)
            item.number("instrument", f.instrument)
                .text("name", instrument_name(findings, f.instrument));
        const std::array<std::string_view, 2> names = figure_names(f.kind);
        // An empty figure name means this kind has no such figure, and its value is left out of
        // the object.
        for (std::size_t i = 0; i < 2; ++i)
            if (!names[i].empty()) item.number(names[i], f.figures[i]);
        json += item.str();
    };
    for (const finding& f : findings.module_findings()) add(f);
    for (const finding& f : findings.instrument_findings()) add(f);
    // Still true when nothing was added, which closes the array as [] on the same line.
    json += first ? "]}\n" : "\n]}\n";
    return json;
}

namespace {

// What to do about too many channels: those without notes can go as they are; where the rest
// still do not fit, notes have to move onto other tracks, or go.
std::string channel_advice(const refusal_figures& f) {
    // With 18 tracks, 12 of them with notes, and a limit of 16, removing 2 empty ones is enough.
    // The subtraction is unsigned, so count must be above the limit.
    if (f.with_notes <= f.limit)
        return "remove " + counted(f.count - f.limit, "track", "tracks") + " without notes";
    // With 20 tracks, 18 with notes, and a limit of 16, the 2 empty ones go and 2 with notes must
    // be merged or removed. The count must not be below with_notes, or this wraps.
    const std::uint32_t empty = f.count - f.with_notes;
    return (empty != 0 ? "remove the " + counted(empty, "track", "tracks") +
                             " without notes and merge or remove "
                       : std::string("merge or remove ")) +
           counted(f.with_notes - f.limit, "track", "tracks") + " with notes";
}

}  // namespace

std::string refusal_text(const std::vector<refusal_limit>& limits) {
    // What the module has, what a song holds, and what to do, for each limit in turn. (Appended
    // piece by piece: GCC 12 sees overlapping copies in long chains of temporaries.)
    const bool several = limits.size() > 1;
    // Three parts of one sentence, built side by side in a single pass so that each names the
    // limits in the same order.
    std::string has, holds, todo;
    for (std::size_t i = 0; i < limits.size(); ++i) {
        const refusal_figures& f = limits[i].figures;
        const bool tracks = limits[i].kind == fatal_kind::too_many_tracks;
        const char* const what = tracks ? " tracks" : " patterns";
        if (i != 0) {
            has += ", and ";
            holds += " and ";
            todo += " and ";
        }
        has += std::to_string(f.count);
        has += what;
        if (tracks) {
            has += ", ";
            has += std::to_string(f.with_notes);
            has += " of them with notes";
        }
        // One limit alone names only its number: the module's count says what it counts.
        holds += std::to_string(f.limit);
        if (several) holds += what;
        if (tracks) {
            todo += channel_advice(f);
        } else {
            todo += "remove ";
            // Patterns past the limit, such as 145 - 128 = 17. The unsigned difference needs a
            // count above the limit.
            todo += counted(f.count - f.limit, "pattern", "patterns");
            if (several) todo += " (unused ones first)";
        }
    }
    std::string text = "Refused: the module has ";
    text += has;
    text += ", and an NTK song holds ";
    text += holds;
    text += ": ";
    text += todo;
    text += " in the tracker";
    // A lone pattern limit gets the hint after "in the tracker"; with several limits it already
    // stands beside the patterns it refers to. An empty list makes at(0) throw std::out_of_range.
    if (!several && limits.at(0).kind == fatal_kind::too_many_patterns)
        text += " (unused ones first)";
    text += ", then convert it again.\n";
    return text;
}

std::string refusal_text(fatal_kind kind, const refusal_figures& f) {
    // A list of one, so the wording for a single limit applies.
    return refusal_text(std::vector<refusal_limit>{{kind, f}});
}

std::string refusal_json(const std::vector<refusal_limit>& limits, std::string_view source,
                         std::string_view destination) {
    std::string json = "{\"source\": ";
    append_json_string(json, source);
    json += ", \"destination\": ";
    append_json_string(json, destination);
    // The refusal of the message, with its figures, and then every limit passed, it first.
    const refusal_figures& f = limits.at(0).figures;
    // The main refusal's count has a different key for each kind, and only tracks carry
    // with_notes. The limit that follows is common to both.
    if (limits[0].kind == fatal_kind::too_many_patterns)
        json += ", \"refused\": {\"kind\": \"too_many_patterns\", \"patterns\": " +
                std::to_string(f.count);
    else
        json += ", \"refused\": {\"kind\": \"too_many_tracks\", \"channels\": " +
                std::to_string(f.count) + ", \"with_notes\": " + std::to_string(f.with_notes);
    json += ", \"limit\": " + std::to_string(f.limit) + ", \"limits\": [";
    for (std::size_t i = 0; i < limits.size(); ++i) {
        const refusal_figures& l = limits[i].figures;
        const bool tracks = limits[i].kind == fatal_kind::too_many_tracks;
        JsonObject item;
        item.text("what", tracks ? "tracks" : "patterns").number("count", l.count);
        if (tracks) item.number("used", l.with_notes);
        item.number("limit", l.limit);
        json += (i == 0 ? "" : ", ") + item.str();
    }
    // Closes the limits array and the refused object. The empty findings array lets a script read
    // that key in either kind of report.
    return json + "]}, \"findings\": []}\n";
}

std::string refusal_json(fatal_kind kind, const refusal_figures& f, std::string_view source,
                         std::string_view destination) {
    return refusal_json(std::vector<refusal_limit>{{kind, f}}, source, destination);
}

}  // namespace velmar
