// SPDX-License-Identifier: MIT
// What the page tells a musician that a song lost: the findings of a run, ordered by what the ear
// notices first (notes that play the wrong sample or nothing, then samples cut or detuned, loops
// changed, envelopes, vibrato, panning), each as one short sentence of what it sounds like.
// The command line's --report keeps its own words and order (convert/report.hpp); this is the
// page's reading of the same findings, made here so that the page only lays the lines out.
#pragma once

#include <velmar/velmar.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmar::page {

// One finding as the library's event gives it, copied (the event lives for its call only).
struct heard_finding {
    velmar_finding_kind kind{};
    std::string kind_name;    // as the report's JSON names it
    unsigned instrument = 0;  // 0 for the whole module
    std::string name;         // UTF-8, "" when the instrument has none
    std::uint32_t figures[2]{};
    std::string description{};  // the report's words for it (velmar_finding's description)
};

// A line of the page's report: who ("Instrument 3 \"Lead\"", or "" for the module), what it
// sounds like, and the kind as the report's JSON names it, for the page to act on one kind (a
// ping-pong loop can be kept by converting again).
struct heard_line {
    std::string who;
    std::string text;
    std::string kind;
};

// The lines for `findings`, most audible first; findings of one weight in the module's order,
// the module's own before the instruments'.
std::vector<heard_line> heard_lines(const std::vector<heard_finding>& findings);

}  // namespace velmar::page
