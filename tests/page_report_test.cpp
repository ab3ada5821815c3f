// SPDX-License-Identifier: MIT
// The page's report (web/page_report.hpp): what the ear notices first comes first, every kind
// has its sentence, and an instrument without a name shows its number alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_report.hpp"

namespace {

using velmar::page::heard_finding;
using velmar::page::heard_lines;

// Builds a finding whose id is "k" and the number of its kind. What a and b mean depends on the
// kind: for dropped instruments they are the first instrument and how many, for long patterns the
// pattern and its row count.
heard_finding of(velmar_finding_kind kind, unsigned instrument, std::uint32_t a = 0,
                 std::uint32_t b = 0, std::string name = "") {
    return {kind, "k" + std::to_string(kind), instrument, std::move(name), {a, b}};
}

// Joins each line the way the expected texts are written. A finding about the whole song has an
// empty `who`, and its text then stands without a prefix.
std::vector<std::string> shown(const std::vector<heard_finding>& findings) {
    std::vector<std::string> lines;
    for (const auto& line : heard_lines(findings))
        lines.push_back(line.who.empty() ? line.text : line.who + ": " + line.text);
    return lines;
}

// In the module's order the stages meet them: the module's findings first, then each
// instrument's; the page reorders them by weight, keeping that order within a weight.
TEST(PageReport, OrdersByWhatTheEarNoticesFirst) {
    // The input is deliberately far from the expected order: dropped instruments go in last and
    // must come out first, while sample panning goes in second and must come out last.
    const std::vector<heard_finding> findings = {
        of(VELMAR_FINDING_RESTART_POSITION, 0, 3),
        of(VELMAR_FINDING_SAMPLE_PANNING, 1, 40),
        of(VELMAR_FINDING_VOLUME_ENVELOPE, 1, 4),
        of(VELMAR_FINDING_PINGPONG_LOOP, 1),
        of(VELMAR_FINDING_AUTO_VIBRATO, 2, 3, 4, "Lead"),
        of(VELMAR_FINDING_NOTE_MAP, 2, 14, 0, "Lead"),
        of(VELMAR_FINDING_TRUNCATED_SAMPLE, 3, 100),
        of(VELMAR_FINDING_DROPPED_INSTRUMENTS, 0, 4, 2),
    };
    std::vector<std::string> kinds;
    for (const auto& line : heard_lines(findings)) kinds.push_back(line.kind);
    // Has to build the same id as of(), since the comparison below is made on these strings alone.
    const auto k = [](velmar_finding_kind kind) { return "k" + std::to_string(kind); };
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         k(VELMAR_FINDING_DROPPED_INSTRUMENTS), k(VELMAR_FINDING_NOTE_MAP),
                         k(VELMAR_FINDING_TRUNCATED_SAMPLE), k(VELMAR_FINDING_RESTART_POSITION),
                         k(VELMAR_FINDING_PINGPONG_LOOP), k(VELMAR_FINDING_VOLUME_ENVELOPE),
                         k(VELMAR_FINDING_AUTO_VIBRATO), k(VELMAR_FINDING_SAMPLE_PANNING)}));
}

TEST(PageReport, SaysWhatEachFindingSoundsLike) {
    // Several kinds appear twice or more to reach both sides of a choice, such as one note against
    // 14. For dropped instruments, 5 and 13 give the range 5 to 5 + 13 - 1 = 17. Panning 96 is 32
    // from the centre at 128 and still "slightly"; 95 is 33 away and is not.
    const struct {
        heard_finding finding;
        const char* line;
    } cases[] = {
        {of(VELMAR_FINDING_DROPPED_INSTRUMENTS, 0, 5, 13),
         "Instruments 5 to 17 are empty in the song: their notes play nothing."},
        {of(VELMAR_FINDING_DROPPED_INSTRUMENTS, 0, 5, 1),
         "Instrument 5 is empty in the song: its notes play nothing."},
        {of(VELMAR_FINDING_NOTE_MAP, 1, 14),
         "Instrument 1: 14 notes play the sample the song keeps instead of the one they are mapped "
         "to."},
        {of(VELMAR_FINDING_NOTE_MAP, 1, 1, 0, "Lead"),
         "Instrument 1 \"Lead\": 1 note plays the sample the song keeps instead of the one it is "
         "mapped to."},
        // The report's own words, which name the sample.
        {[] {
             // of() has no parameter for the description, so a lambda called on the spot sets it.
             // The text is a bare phrase: the expected line shows "it" put before it and a full
             // stop after it.
             heard_finding f = of(VELMAR_FINDING_EMPTY_FIRST_SAMPLE, 3, 2, 109, "GM Drums");
             f.description =
                 "plays sample 2 \"Snare\", the one its notes play most, in place of "
                 "its empty first sample";
             return f;
         }(),
         "Instrument 3 \"GM Drums\": it plays sample 2 \"Snare\", the one its notes play most, in "
         "place of its empty first sample."},
        {of(VELMAR_FINDING_EXTRA_SAMPLES, 2, 7, 5),
         "Instrument 2: its 7 other samples (5 with sound) are left out: only the first one "
         "plays."},
        {of(VELMAR_FINDING_EXTRA_SAMPLES, 2, 1, 0),
         "Instrument 2: its 1 other sample is left out (empty)."},
        {of(VELMAR_FINDING_ROWS_BEYOND_128, 0, 4, 256),
         "Pattern 4 has 256 rows: the notes from row 128 on are dropped."},
        {of(VELMAR_FINDING_TRUNCATED_SAMPLE, 9, 1),
         "Instrument 9: the end of its sample is missing: 1 frame plays as silence."},
        {of(VELMAR_FINDING_PINGPONG_LOOP, 3),
         "Instrument 3: its ping-pong loop plays forwards only, so the held sound clicks and "
         "changes: tick \"Keep ping-pong loops\" to keep it."},
        // Within 32 of the centre slightly, else not; the panning as a figure.
        {of(VELMAR_FINDING_SAMPLE_PANNING, 4, 255),
         "Instrument 4: its sample plays from the centre, not right (panning 255)."},
        {of(VELMAR_FINDING_SAMPLE_PANNING, 4, 130),
         "Instrument 4: its sample plays from the centre, not slightly right (panning 130)."},
        {of(VELMAR_FINDING_SAMPLE_PANNING, 4, 96),
         "Instrument 4: its sample plays from the centre, not slightly left (panning 96)."},
        {of(VELMAR_FINDING_SAMPLE_PANNING, 4, 95),
         "Instrument 4: its sample plays from the centre, not left (panning 95)."},
    };
    // Each finding is reported alone and compared with a list of one, so a missing or an
    // additional line fails as well as a wrong text.
    for (const auto& c : cases) EXPECT_EQ(shown({c.finding}), std::vector<std::string>{c.line});
}

// Every kind the library names has a sentence of its own.
TEST(PageReport, EveryKindHasItsSentence) {
    // The texts met so far, against which each new one is compared.
    std::vector<std::string> seen;
    // Walks the enum by number, so a kind whose value lies outside these two bounds is not covered
    // until a bound is moved.
    for (int kind = VELMAR_FINDING_RESTART_POSITION; kind <= VELMAR_FINDING_TRUNCATED_SAMPLE;
         ++kind) {
        // Instrument and numbers are the same for each kind, so two texts can differ only because
        // of the kind.
        const auto lines = heard_lines({of(static_cast<velmar_finding_kind>(kind), 1, 2, 3)});
        // Must stop the test here on failure, as lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), lines[0].text), 0) << lines[0].text;
        // The comparison with earlier texts would let this general sentence through the first time
        // it appears, so it is ruled out by name.
        EXPECT_NE(lines[0].text, "something the song does not hold.") << kind;
        seen.push_back(lines[0].text);
    }
}

}  // namespace
