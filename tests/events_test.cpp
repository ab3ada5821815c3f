// SPDX-License-Identifier: MIT
// The events of a conversion, in their order: what the library's callers and the page build
// their progress, warnings and report from, and what the Transcript turns into the console's
// lines. Each case is a small module and the log of its events.
#include <gtest/gtest.h>

#include <string>

#include "doubles.hpp"
#include "helpers.hpp"
#include "xm_builder.hpp"

namespace velmar {
namespace {

using test::Bytes;
using test::XmBuilder;
using test::XmSample;

// The events as one line of words: "module", "stage:patterns/2", "progress:0/2",
// "warning:1", "finding:fadeout@1:Lead", and so on.
class EventLog final : public Events {
public:
    void module_header(const xm_module_header& h) override {
        add("module:" + std::to_string(h.pattern_count) + "," + std::to_string(h.instrument_count));
    }
    void stage_begin(stage s, unsigned count) override {
        add("stage:" + name(s) + "/" + std::to_string(count));
    }
    void progress(stage s, unsigned index, unsigned count) override {
        if (s != stage_) add("(progress of the other stage)");
        add(std::to_string(index) + "/" + std::to_string(count));
    }
    void warning(warning_kind kind) override {
        add("warning:" + std::string(warning_text(kind).substr(10)));  // after "\nWarning: "
    }
    void finding(const velmar::finding& f, const instrument_name_bytes& name) override {
        std::string word = "finding:" + std::string(kind_name(f.kind));
        if (f.instrument != 0)
            word +=
                "@" + std::to_string(f.instrument) + ":" + xm_text_utf8(name.data(), name.size());
        add(word);
    }
    std::string log;

private:
    std::string name(stage s) {
        stage_ = s;
        return s == stage::patterns ? "patterns" : "instruments";
    }
    void add(const std::string& word) { log += (log.empty() ? "" : " ") + word; }
    stage stage_ = stage::patterns;
};

std::string marks(unsigned count) {
    std::string words;
    for (unsigned i = 0; i < count; ++i)
        words += " " + std::to_string(i) + "/" + std::to_string(count);
    return words;
}

struct Case {
    const char* what;
    XmBuilder (*module)();
    std::string log;
};

XmBuilder plain() {
    XmBuilder xm;
    xm.add_pattern_cells(4, {{0, 0, 49, 1}, {1, 0, 50, 2}});
    xm.add_pattern_cells(4, {});
    xm.add_instrument("Lead", {XmSample::pcm8({1, 2})});
    xm.add_instrument("Pad", {XmSample::pcm8({3}), XmSample::pcm8({4})}).note_map[49] = 1;
    return xm;
}

XmBuilder long_pattern() {
    XmBuilder xm;
    xm.add_pattern_cells(200, {{150, 0, 49, 1}});
    xm.add_instrument("one", {XmSample::pcm8({1})});
    return xm;
}

XmBuilder second_too_long() {
    XmBuilder xm;
    xm.add_pattern_cells(4, {});
    xm.add_instrument("a", {XmSample::pcm8({1})});
    XmSample bad = XmSample::pcm8({2});
    bad.length = 1u << 30;
    xm.add_instrument("b", {bad});
    xm.add_instrument("c", {XmSample::pcm8({3})});
    return xm;
}

XmBuilder beyond_128() {
    XmBuilder xm;
    xm.flags = 0;  // Amiga, heard where the patterns move a pitch: a vibrato
    xm.add_pattern_cells(1, {{0, 0, {}, {}, {}, 0x4, 0x11}});
    for (int i = 0; i < 130; ++i) xm.add_instrument("");
    return xm;
}

const Case cases[] = {
    {"two patterns, two instruments, the second with two samples", plain,
     "module:2,2 stage:patterns/2 0/2 1/2 stage:instruments/2 0/2 1/2 "
     "finding:extra_samples@2:Pad finding:note_map@2:Pad"},
    // The finding at the pattern, the warning once the stage's marks are done.
    {"a pattern of 200 rows", long_pattern,
     "module:1,1 stage:patterns/1 0/1 finding:rows_beyond_128 warning:pattern rows beyond 128 "
     "dropped ! stage:instruments/1 0/1"},
    // The stage takes the damaged instrument up (its mark) and stops there.
    {"the second of three instruments claims more than the file", second_too_long,
     "module:1,3 stage:patterns/1 0/1 stage:instruments/3 0/3 1/3 warning:problem with sample "
     "length ! finding:dropped_instruments"},
    // The frequency table's finding once the patterns are read; 128 marks of 128, then the
    // warning.
    {"130 instruments", beyond_128,
     "module:1,130 stage:patterns/1 0/1 finding:amiga_frequency_table stage:instruments/128 "
     "finding:instruments_beyond_128" +
         marks(128) + " warning:instruments beyond 128 dropped !"},
};

TEST(Events, InTheOrderOfTheRun) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes xm = c.module().bytes();
        MemorySource source(xm);
        MemoryDestination destination;
        EventLog events;
        convert_module(source, destination, events);
        EXPECT_EQ(events.log, c.log);
    }
}

// A module refused by its header gives no event at all: the front end's edge gives the end.
TEST(Events, NoneBeforeARefusedHeader) {
    XmBuilder xm;
    xm.channels = 17;
    const Bytes bytes = xm.bytes();
    MemorySource source(bytes);
    MemoryDestination destination;
    EventLog events;
    EXPECT_THROW(convert_module(source, destination, events), Fatal);
    EXPECT_EQ(events.log, "");
    EXPECT_FALSE(destination.created);
}

}  // namespace
}  // namespace velmar
