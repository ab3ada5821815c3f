// SPDX-License-Identifier: MIT
// What a conversion reports while it runs, as typed events.
//
// The core never prints: every stage tells one Events sink what happens, in the order it
// happens, and each front end renders that. The console transcript is one such rendering
// (Transcript, transcript.hpp); the report of what the song does not hold is another (the
// findings); the library's callers and the web page receive the events themselves and never
// have to read text back.
//
// The order of a run: names (once the command line is checked), module_header (once the
// module has passed every check and the song's file exists; module_refused instead, for a
// module refused for its channels or patterns), stage_begin(patterns), one
// progress per pattern, stage_begin(instruments), one progress per instrument taken up; the
// warnings and findings where they are met; then end_success or end_fatal. A fatal condition
// may end the run after any of these.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

#include "fatal.hpp"
#include "findings.hpp"
#include "warnings.hpp"
#include "xm_records.hpp"

namespace velmar {

enum class stage : std::uint8_t { patterns, instruments };

class Events {
public:
    virtual ~Events() = default;

    // The names as the banner shows them (endings upper-cased, or the derived name).
    virtual void names(std::string_view /*source_shown*/, std::string_view /*destination_shown*/) {}
    // The module header as read, once it has passed the checks and the destination exists.
    virtual void module_header(const xm_module_header&) {}
    // The header of a module refused for its channels or its patterns, right before the run
    // ends with that condition: the transcript shows nothing for it, the library gives its
    // callers the module's title and counts.
    virtual void module_refused(const xm_module_header&) {}
    // A stage starts; `count` is how many progress steps it will give at most (patterns: the
    // pattern count; instruments: the instrument count, at most 128).
    virtual void stage_begin(stage, unsigned /*count*/) {}
    // The stage takes up item `index` (from 0) of `count`.
    virtual void progress(stage, unsigned /*index*/, unsigned /*count*/) {}
    virtual void warning(warning_kind) {}
    // Something the song does not hold. `name` is the instrument's stored name (all zeros for a
    // finding of the module); xm_text_utf8 shows it.
    virtual void finding(const velmar::finding&, const instrument_name_bytes& /*name*/) {}
    // The song is complete and in place (after the destination's commit).
    virtual void end_success() {}
    // The run ends with this condition; given by the front end that caught it.
    virtual void end_fatal(const Fatal&) {}
};

// Hands every event to two sinks, in turn (the transcript and the findings, say).
class EventsTee final : public Events {
public:
    EventsTee(Events& first, Events& second) : a_(first), b_(second) {}
    void names(std::string_view source, std::string_view destination) override {
        a_.names(source, destination);
        b_.names(source, destination);
    }
    void module_header(const xm_module_header& h) override {
        a_.module_header(h);
        b_.module_header(h);
    }
    void module_refused(const xm_module_header& h) override {
        a_.module_refused(h);
        b_.module_refused(h);
    }
    void stage_begin(stage s, unsigned count) override {
        a_.stage_begin(s, count);
        b_.stage_begin(s, count);
    }
    void progress(stage s, unsigned index, unsigned count) override {
        a_.progress(s, index, count);
        b_.progress(s, index, count);
    }
    void warning(warning_kind kind) override {
        a_.warning(kind);
        b_.warning(kind);
    }
    void finding(const velmar::finding& f, const instrument_name_bytes& name) override {
        a_.finding(f, name);
        b_.finding(f, name);
    }
    void end_success() override {
        a_.end_success();
        b_.end_success();
    }
    void end_fatal(const Fatal& fatal) override {
        a_.end_fatal(fatal);
        b_.end_fatal(fatal);
    }

private:
    Events& a_;
    Events& b_;
};

// The edge of a front end: runs `body` and returns the run's exit status, 0 when it returns and
// 1 when a fatal condition ends it, which `events` then receives as its end (exhausted memory
// as out_of_memory). Anything else is a programming error and passes.
template <class Body>
int run_to_end(Events& events, Body&& body) {
    try {
        body();
        return 0;
    } catch (const Fatal& fatal) {
        events.end_fatal(fatal);
    } catch (const std::bad_alloc&) {
        events.end_fatal(Fatal(fatal_kind::out_of_memory));
    }
    return 1;
}

}  // namespace velmar
