// SPDX-License-Identifier: MIT
// The page's report: each finding's weight and its sentence.
#include "page_report.hpp"

#include <algorithm>

#include "findings.hpp"

namespace velmar::page {

namespace {

// Only exactly 1 takes the singular, so zero reads "0 rows". Callers may put the verb into both
// forms so that it agrees with the number: "1 note plays", "3 notes play".
std::string count(std::uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How soon the ear notices a kind: 0 first.
int weight(velmar_finding_kind kind) {
    // Kinds may share a weight; heard_lines settles such ties. A kind without a case here leaves
    // the switch and gets 6, which sorts it after every listed one.
    switch (kind) {
    case VELMAR_FINDING_DROPPED_INSTRUMENTS:
    case VELMAR_FINDING_INSTRUMENTS_BEYOND_128:
    case VELMAR_FINDING_ROWS_BEYOND_128:
    case VELMAR_FINDING_NOTE_MAP:
    case VELMAR_FINDING_EXTRA_SAMPLES: return 0;
    case VELMAR_FINDING_TRUNCATED_SAMPLE:
    case VELMAR_FINDING_EMPTY_FIRST_SAMPLE:
    case VELMAR_FINDING_SAMPLES_BEYOND_128:
    case VELMAR_FINDING_SPLIT_NOTES:
    case VELMAR_FINDING_STEREO_SAMPLE:
    case VELMAR_FINDING_AMIGA_FREQUENCY_TABLE: return 1;
    case VELMAR_FINDING_PINGPONG_LOOP:
    case VELMAR_FINDING_RESTART_POSITION: return 2;
    case VELMAR_FINDING_VOLUME_ENVELOPE:
    case VELMAR_FINDING_FADEOUT:
    case VELMAR_FINDING_PANNING_ENVELOPE: return 3;
    case VELMAR_FINDING_AUTO_VIBRATO: return 4;
    case VELMAR_FINDING_SAMPLE_PANNING: return 5;
    }
    return 6;  // a kind this page does not know yet
}

// What the two figures mean depends on the kind, so each case reads them its own way. Sentences
// that begin with "its" or "it" do not name their instrument: that comes from who(), in a separate
// field of the line. The empty-first-sample case also needs f.description to read on from "it" and
// to bring no full stop.
std::string sentence(const heard_finding& f) {
    const std::uint32_t a = f.figures[0], b = f.figures[1];
    switch (f.kind) {
    case VELMAR_FINDING_DROPPED_INSTRUMENTS:
        // a is the first empty instrument and b the length of the run: a = 5, b = 3 gives
        // "Instruments 5 to 7". The outer parentheses make the common ending follow both forms.
        return (b == 1 ? "Instrument " + std::to_string(a) + " is empty in the song: its notes"
                       : "Instruments " + std::to_string(a) + " to " + std::to_string(a + b - 1) +
                             " are empty in the song: their notes") +
               " play nothing.";
    case VELMAR_FINDING_INSTRUMENTS_BEYOND_128:
        return "The " + count(a, "instrument", "instruments") +
               " past the 128th are left out: their notes play nothing.";
    case VELMAR_FINDING_ROWS_BEYOND_128:
        // b is the pattern's whole row count, not the number dropped. Rows count from 0, so a
        // pattern of 200 rows loses rows 128 to 199.
        return "Pattern " + std::to_string(a) + " has " + count(b, "row", "rows") +
               ": the notes from row 128 on are dropped.";
    case VELMAR_FINDING_NOTE_MAP:
        return count(a, "note plays", "notes play") +
               " the sample the song keeps instead of the one " + (a == 1 ? "it is" : "they are") +
               " mapped to.";
    case VELMAR_FINDING_EXTRA_SAMPLES:
        // a counts all the other samples and b those among them with sound, so the verb follows a:
        // 3 and 2 give "its 3 other samples (2 with sound) are left out".
        return b == 0 ? "its " + count(a, "other sample is", "other samples are") +
                            " left out (empty)."
                      : "its " + count(a, "other sample", "other samples") + " (" +
                            std::to_string(b) + " with sound) " + (a == 1 ? "is" : "are") +
                            " left out: only the first one plays.";
    case VELMAR_FINDING_TRUNCATED_SAMPLE:
        return "the end of its sample is missing: " + count(a, "frame plays", "frames play") +
               " as silence.";
    case VELMAR_FINDING_STEREO_SAMPLE: return "its stereo sample plays in mono.";
    // The sample's name is in the report's own words, which say it as it stands.
    case VELMAR_FINDING_EMPTY_FIRST_SAMPLE: return "it " + f.description + ".";
    case VELMAR_FINDING_SAMPLES_BEYOND_128:
        return "The " + count(a, "sample", "samples") +
               " past the 128 instruments stay out: " + count(b, "note plays", "notes play") +
               " its instrument's own sample instead.";
    case VELMAR_FINDING_SPLIT_NOTES:
        return count(a, "note", "notes") + " without an instrument number may play another " +
               "sample than in the module, and " + count(b, "note", "notes") +
               " now start at their sample's own volume.";
    case VELMAR_FINDING_AMIGA_FREQUENCY_TABLE:
        return "The module's Amiga frequency table is not kept: slides and vibrato may sound "
               "slightly out of tune.";
    case VELMAR_FINDING_PINGPONG_LOOP:
        // The sentence quotes an option's label, so a change to that label has to be made here
        // too.
        return "its ping-pong loop plays forwards only, so the held sound clicks and changes: "
               "tick \"Keep ping-pong loops\" to keep it.";
    case VELMAR_FINDING_RESTART_POSITION:
        return "At its end the song starts again from the beginning, not from position " +
               std::to_string(a) + ".";
    case VELMAR_FINDING_VOLUME_ENVELOPE:
        return "its volume envelope is left out: notes do not swell or fade as they did.";
    case VELMAR_FINDING_FADEOUT:
        return "its fade-out is left out: released notes do not fade away.";
    case VELMAR_FINDING_PANNING_ENVELOPE:
        return "its panning envelope is left out: the sound does not move between left and right.";
    case VELMAR_FINDING_AUTO_VIBRATO: return "its vibrato is left out: held notes do not waver.";
    case VELMAR_FINDING_SAMPLE_PANNING:
        return "its sample plays from the centre, not " + std::string(panning_side(a)) +
               " (panning " + std::to_string(a) + ").";
    }
    // Reached by a kind without a case above, the same kinds that weight() puts last. A new kind
    // needs a case in both switches.
    return "something the song does not hold.";
}

std::string who(const heard_finding& f) {
    if (f.instrument == 0) return {};
    std::string text = "Instrument " + std::to_string(f.instrument);
    if (!f.name.empty()) text += " \"" + f.name + "\"";
    return text;
}

}  // namespace

// Sorts pointers, so the caller's findings are neither copied nor reordered; the returned lines
// hold their own strings.
std::vector<heard_line> heard_lines(const std::vector<heard_finding>& findings) {
    std::vector<const heard_finding*> order;
    for (const heard_finding& f : findings) order.push_back(&f);
    // The sort has to be stable: findings that compare equal keep the order in which they came, as
    // instrument numbers are not compared.
    std::stable_sort(order.begin(), order.end(),
                     [](const heard_finding* x, const heard_finding* y) {
                         const int wx = weight(x->kind), wy = weight(y->kind);
                         if (wx != wy) return wx < wy;
                         // false sorts before true, so at equal weight instrument 0, the whole
                         // module, comes first: a module's restart position precedes instrument
                         // 3's ping-pong loop, both of weight 2.
                         return (x->instrument != 0) < (y->instrument != 0);
                     });
    std::vector<heard_line> lines;
    for (const heard_finding* f : order) lines.push_back({who(*f), sentence(*f), f->kind_name});
    return lines;
}

}  // namespace velmar::page
