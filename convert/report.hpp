// SPDX-License-Identifier: MIT
// The report of what the NTK song does not hold, gathered from the findings of a run and
// rendered for a person (report_text, the page's list) and for scripts (report_json).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "findings.hpp"
#include "shown_text.hpp"

namespace velmar {

// The findings of one run, in the order the stages met them: a sink for the run's events that
// keeps the findings and the module's instrument count, which the totals refer to.
class Findings final : public Events {
public:
    void module_header(const xm_module_header& header) override;
    void finding(const velmar::finding& f, const instrument_name_bytes& name) override;

    const std::vector<velmar::finding>& module_findings() const { return module_; }
    const std::vector<velmar::finding>& instrument_findings() const { return instruments_; }
    // The stored name of an instrument that has findings (all zeros for any other).
    instrument_name_bytes name_of(unsigned number) const;
    unsigned instrument_count() const { return instrument_count_; }
    bool empty() const { return module_.empty() && instruments_.empty(); }

private:
    struct named {
        std::uint8_t number;
        instrument_name_bytes name;
    };
    std::vector<velmar::finding> module_;
    std::vector<velmar::finding> instruments_;
    std::vector<named> names_;
    unsigned instrument_count_ = 0;
};

// The report's heading, and its one sentence when there is nothing to report.
inline constexpr std::string_view report_heading = "What the NTK song does not hold";
inline constexpr std::string_view report_holds_all =
    "The NTK song holds all of the module that this report checks.";

// One line of the report: a finding of the module ("Module: " and its text), or an instrument
// with findings ("Instrument 3 \"Lead\": " and its findings, separated by commas).
struct report_line {
    std::string label;
    std::string text;
};

// The label of the line a finding belongs to.
std::string report_label(const finding& f, const instrument_name_bytes& name);

// The module's lines, then one line per instrument with findings, in the order of the numbers.
std::vector<report_line> report_lines(const Findings& findings);

// The report for a person: the heading, the lines and the totals; the one sentence alone when
// there is nothing to report. Shown as `display` says (shown_report_text).
std::string report_text(const Findings& findings, text_display display = text_display::bytes);

// The same findings as one JSON object, for scripts:
//   {"source": "song.xm", "destination": "song.ntk", "findings": [
//     {"kind": "fadeout", "instrument": 1, "name": "Lead", "fadeout": 512}
//   ]}
// The names are given as typed; bytes of them that are not UTF-8 become U+FFFD.
std::string report_json(const Findings& findings, std::string_view source,
                        std::string_view destination);

// The report of a module refused for more than a song holds (a Fatal with refusal figures):
// there is no song, so the report is what is too much and what to do about it, for every limit
// the module passes (Fatal::refusal_limits). For a person, one line:
//   Refused: the module has 18 tracks, 18 of them with notes, and an NTK song holds 16: merge
//   or remove 2 tracks with notes in the tracker, then convert it again.
//   Refused: the module has 22 tracks, 20 of them with notes, and 145 patterns, and an NTK song
//   holds 16 tracks and 128 patterns: merge or remove 4 tracks with notes and remove 17
//   patterns (unused ones first) in the tracker, then convert it again.
// It is the page's advice for such a refusal too.
std::string refusal_text(const std::vector<refusal_limit>& limits);
std::string refusal_text(fatal_kind kind, const refusal_figures& figures);
// For scripts, the JSON of report_json with the refusal before its (empty) findings:
//   {"source": "song.xm", "destination": "song.ntk", "refused": {"kind": "too_many_tracks",
//    "channels": 18, "with_notes": 18, "limit": 16, "limits": [{"what": "tracks",
//    "count": 18, "used": 18, "limit": 16}]}, "findings": []}
// (too_many_patterns: "patterns" and "limit"); `limits` holds one entry for each limit passed,
// the refusal's own first ("used" for the tracks alone).
std::string refusal_json(const std::vector<refusal_limit>& limits, std::string_view source,
                         std::string_view destination);
std::string refusal_json(fatal_kind kind, const refusal_figures& figures, std::string_view source,
                         std::string_view destination);

}  // namespace velmar
