// SPDX-License-Identifier: MIT
// libvelmar: the C interface over the run (run/). The run is the program's own, with its checks,
// messages and order; the library gives it a file layer (the disk, files/, in velmar_file.cpp;
// the caller's callbacks, stream_files.cpp; memory, memory.cpp) and hands what happens to the
// caller as events. Here: the events, the edge that ends every run, the versions and the
// messages.
#include <velmar/velmar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bridge.hpp"
#include "page_buffer.hpp"
#include "report.hpp"
#include "run.hpp"
#include "transcript.hpp"

namespace velmar::c_api {

namespace {

// Every stage, warning and kind of finding has its name in the header: a new one fails to
// compile here (-Wswitch) until it has one.
velmar_stage stage_of(stage s) {
    switch (s) {
    case stage::patterns: return VELMAR_STAGE_PATTERNS;
    case stage::instruments: return VELMAR_STAGE_INSTRUMENTS;
    }
    return VELMAR_STAGE_PATTERNS;
}

velmar_warning warning_of(warning_kind kind) {
    switch (kind) {
    case warning_kind::rows_dropped: return VELMAR_WARNING_ROWS_DROPPED;
    case warning_kind::sample_length: return VELMAR_WARNING_SAMPLE_LENGTH;
    case warning_kind::instruments_dropped: return VELMAR_WARNING_INSTRUMENTS_DROPPED;
    case warning_kind::source_truncated: return VELMAR_WARNING_SOURCE_TRUNCATED;
    case warning_kind::unroll_too_long: return VELMAR_WARNING_UNROLL_TOO_LONG;
    }
    return VELMAR_WARNING_NONE;
}

velmar_finding_kind finding_kind_of(finding_kind kind) {
    switch (kind) {
    case finding_kind::restart_position: return VELMAR_FINDING_RESTART_POSITION;
    case finding_kind::amiga_frequency_table: return VELMAR_FINDING_AMIGA_FREQUENCY_TABLE;
    case finding_kind::rows_beyond_128: return VELMAR_FINDING_ROWS_BEYOND_128;
    case finding_kind::instruments_beyond_128: return VELMAR_FINDING_INSTRUMENTS_BEYOND_128;
    case finding_kind::dropped_instruments: return VELMAR_FINDING_DROPPED_INSTRUMENTS;
    case finding_kind::extra_samples: return VELMAR_FINDING_EXTRA_SAMPLES;
    case finding_kind::note_map: return VELMAR_FINDING_NOTE_MAP;
    case finding_kind::volume_envelope: return VELMAR_FINDING_VOLUME_ENVELOPE;
    case finding_kind::panning_envelope: return VELMAR_FINDING_PANNING_ENVELOPE;
    case finding_kind::auto_vibrato: return VELMAR_FINDING_AUTO_VIBRATO;
    case finding_kind::fadeout: return VELMAR_FINDING_FADEOUT;
    case finding_kind::pingpong_loop: return VELMAR_FINDING_PINGPONG_LOOP;
    case finding_kind::sample_panning: return VELMAR_FINDING_SAMPLE_PANNING;
    case finding_kind::stereo_sample: return VELMAR_FINDING_STEREO_SAMPLE;
    case finding_kind::truncated_sample: return VELMAR_FINDING_TRUNCATED_SAMPLE;
    case finding_kind::empty_first_sample: return VELMAR_FINDING_EMPTY_FIRST_SAMPLE;
    case finding_kind::samples_beyond_128: return VELMAR_FINDING_SAMPLES_BEYOND_128;
    case finding_kind::split_notes: return VELMAR_FINDING_SPLIT_NOTES;
    }
    return static_cast<velmar_finding_kind>(0);
}

// The numbers of the fatal conditions are one list (fatal_kinds.hpp), and the header's enum is
// written by hand for its readers: each row's number must be that of its name there, and a row
// whose name the header lacks fails to compile.
#define VELMAR_FATAL_NUMBER(kind, number, public_name, message, advice)                       \
    static_assert(                                                                            \
        VELMAR_FATAL_##public_name == number && static_cast<int>(fatal_kind::kind) == number, \
        "VELMAR_FATAL_" #public_name " is the number of its row");
VELMAR_FATAL_KINDS(VELMAR_FATAL_NUMBER)
#undef VELMAR_FATAL_NUMBER

constexpr velmar_fatal fatal_of(fatal_kind kind) { return static_cast<velmar_fatal>(kind); }

// A module header as the caller sees it, with its texts in UTF-8 beside the raw bytes.
struct CallerModule {
    explicit CallerModule(const xm_module_header& h)
        : title(xm_text_utf8(h.song_title.data(), h.song_title.size())),
          tracker(xm_text_utf8(h.tracker_name.data(), h.tracker_name.size())) {
        std::memset(&module, 0, sizeof module);
        module.size = sizeof module;
        std::memcpy(module.song_title, h.song_title.data(), sizeof module.song_title);
        std::memcpy(module.tracker_name, h.tracker_name.data(), sizeof module.tracker_name);
        module.version = h.version;
        module.header_size = h.header_size;
        module.song_length = h.song_length;
        module.restart_position = h.restart_position;
        module.channel_count = h.channel_count;
        module.pattern_count = h.pattern_count;
        module.instrument_count = h.instrument_count;
        module.flags = h.flags;
        module.default_speed = h.default_speed;
        module.default_bpm = h.default_bpm;
        std::memcpy(module.order_table, h.order_table.data(), sizeof module.order_table);
        module.title = title.c_str();
        module.tracker = tracker.c_str();
    }
    CallerModule(const CallerModule&) = delete;
    CallerModule& operator=(const CallerModule&) = delete;

    std::string title, tracker;
    velmar_module module;
};

static_assert(sizeof(velmar_module::song_title) == xm_module_header::song_title_size);
static_assert(sizeof(velmar_module::tracker_name) == xm_module_header::tracker_name_size);
static_assert(sizeof(velmar_module::order_table) == xm_module_header::order_entries);

// How the run ended, for the END event.
struct Ending {
    int status = 0;
    velmar_fatal fatal = VELMAR_FATAL_NONE;
    std::string message;
    int system_error = 0;
    std::uint32_t windows_error = 0;
    std::uint32_t refused_count = 0, refused_used = 0, refused_limit = 0;
    std::vector<velmar_refused_limit> refused_limits;
};

// The finding as the caller sees it, its texts kept beside it.
struct CallerFinding {
    CallerFinding(const velmar::finding& f, const instrument_name_bytes& name)
        : instrument(f.instrument == 0 ? std::string() : xm_text_utf8(name.data(), name.size())),
          kind(kind_name(f.kind)),
          label(report_label(f, name)),
          description(finding_text(f)) {
        std::memset(&finding, 0, sizeof finding);
        finding.size = sizeof finding;
        finding.kind = finding_kind_of(f.kind);
        finding.kind_name = kind.c_str();
        finding.instrument = f.instrument;
        finding.instrument_name = instrument.c_str();
        finding.figures[0] = f.figures[0];
        finding.figures[1] = f.figures[1];
        finding.label = label.c_str();
        finding.description = description.c_str();
    }
    CallerFinding(const CallerFinding&) = delete;
    CallerFinding& operator=(const CallerFinding&) = delete;

    std::string instrument, kind, label, description;
    velmar_finding finding;
};

// The run's events, each with the text the transcript makes of it, handed to the caller. The
// closing lines of a success wait for the run's end: a report that fails after them turns the
// run into a failure, and the caller sees one END event whatever happens.
class CallerEvents final : public LibraryEvents, private Console {
public:
    // `utf8`: the text of every event in UTF-8 (VELMAR_MARK_UTF8): the mark as U+25A0, the
    // module's texts decoded from code page 437, as a UTF-8 terminal shows the transcript.
    CallerEvents(velmar_event_fn on_event, void* context, bool utf8, const StopQuestion& stop)
        : on_event_(on_event),
          context_(context),
          stop_(stop),
          transcript_(*this, utf8 ? utf8_progress_mark : raw_progress_mark,
                      utf8 ? text_display::utf8_terminal : text_display::bytes) {}

    void given_names(const file_names& names) override { names_ = names; }
    void names(std::string_view source, std::string_view destination) override {
        transcript_.names(source, destination);
        velmar_event e = event(VELMAR_EVENT_NAMES);
        e.source_name = names_.source_typed.c_str();
        e.destination_name = names_.destination_path.c_str();
        send(e);
    }
    void module_header(const xm_module_header& header) override {
        transcript_.module_header(header);
        send_module(header);
    }
    // The program prints nothing for a refused module; its figures go with the end.
    void module_refused(const xm_module_header& header) override { send_module(header); }
    void stage_begin(stage s, unsigned count) override {
        stop_.ask();
        transcript_.stage_begin(s, count);
        velmar_event e = event(VELMAR_EVENT_STAGE);
        e.stage = stage_of(s);
        e.count = count;
        send(e);
    }
    // Each pattern and each instrument is a piece of work: the caller may stop the run first.
    void progress(stage s, unsigned index, unsigned count) override {
        stop_.ask();
        transcript_.progress(s, index, count);
        velmar_event e = event(VELMAR_EVENT_PROGRESS);
        e.stage = stage_of(s);
        e.index = index;
        e.count = count;
        send(e);
    }
    void warning(warning_kind kind) override {
        transcript_.warning(kind);
        velmar_event e = event(VELMAR_EVENT_WARNING);
        e.warning = warning_of(kind);
        send(e);
    }
    void finding(const velmar::finding& f, const instrument_name_bytes& name) override {
        static_cast<Events&>(transcript_).finding(f, name);
        const CallerFinding c(f, name);
        velmar_event e = event(VELMAR_EVENT_FINDING);
        e.finding = &c.finding;
        send(e);
    }
    void end_success() override {
        transcript_.end_success();
        closing_ = std::move(text_);
    }
    void end_fatal(const Fatal& fatal) override {
        transcript_.end_fatal(fatal);
        end(ending_of(fatal), closing_ + text_);
    }
    // The run returned: the song is in place.
    void end_returned() { end(Ending{}, closing_); }
    // How the run ended, once it has.
    int returned() const { return ended_.status == 0 ? 0 : static_cast<int>(ended_.fatal); }

private:
    void print(std::string_view text) override { text_.append(text); }

    Ending ending_of(const Fatal& fatal) const;
    void send_module(const xm_module_header& header) {
        const CallerModule module(header);
        velmar_event e = event(VELMAR_EVENT_MODULE);
        e.module = &module.module;
        send(e);
    }
    // An event of `kind` with the text printed for it since the last one.
    velmar_event event(velmar_event_kind kind) const {
        velmar_event e;
        std::memset(&e, 0, sizeof e);
        e.size = sizeof e;
        e.kind = kind;
        e.text = text_.c_str();
        e.text_length = text_.size();
        return e;
    }
    void send(const velmar_event& e) {
        if (on_event_ != nullptr)
            call_caller(fatal_kind::callback, [&] { on_event_(context_, &e); });
        text_.clear();
    }
    void end(const Ending& ending, const std::string& text);

    velmar_event_fn on_event_;
    void* context_;
    StopQuestion stop_;
    Transcript transcript_;
    file_names names_;
    Ending ended_;
    std::string text_;     // printed for the event being made
    std::string closing_;  // the closing lines of a success, until the end
};

Ending CallerEvents::ending_of(const Fatal& fatal) const {
    Ending ending;
    ending.status = 1;
    ending.fatal = fatal_of(fatal.kind());
    ending.message = fatal_message_line(fatal.kind(), fatal.detail());
    ending.system_error = fatal.system_error();
    ending.windows_error = fatal.native_error();
    // A refusal for more than a song holds: the module's count, how many channels hold a note,
    // and the limit, as the core counted them.
    if (const std::optional<refusal_figures>& figures = fatal.refusal()) {
        ending.refused_count = figures->count;
        ending.refused_used = figures->with_notes;
        ending.refused_limit = figures->limit;
    }
    for (const refusal_limit& limit : fatal.refusal_limits())
        ending.refused_limits.push_back({fatal_of(limit.kind), limit.figures.count,
                                         limit.figures.with_notes, limit.figures.limit});
    return ending;
}

// The END event is the last: what the callback does with it cannot change the end any more.
void CallerEvents::end(const Ending& ending, const std::string& text) {
    ended_ = ending;
    velmar_event e = event(VELMAR_EVENT_END);
    e.text = text.c_str();
    e.text_length = text.size();
    e.status = ending.status;
    e.fatal = ending.fatal;
    e.message = ending.message.c_str();
    e.system_error = ending.system_error;
    e.windows_error = ending.windows_error;
    e.refused_count = ending.refused_count;
    e.refused_used = ending.refused_used;
    e.refused_limit = ending.refused_limit;
    e.refused_limit_count = ended_.refused_limits.size();
    e.refused_limits = ended_.refused_limits.empty() ? nullptr : ended_.refused_limits.data();
    try {
        send(e);
    } catch (const Fatal&) {
        text_.clear();
    }
}

// The module read with the caller's should_stop asked before each buffer of it: a read or a
// skip of more than one buffer's worth goes in buffers, each asked for.
class StoppingSource final : public ByteSource {
public:
    StoppingSource(std::unique_ptr<ByteSource> source, const StopQuestion& stop)
        : source_(std::move(source)), stop_(stop) {}
    std::uint64_t size() const override { return source_->size(); }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            stop_.ask();
            const std::size_t step = std::min(n - done, buffer);
            const std::size_t got = source_->read(buf + done, step);
            done += got;
            if (got < step) break;  // the end of the module
        }
        return done;
    }
    std::uint64_t skip(std::uint64_t n) override {
        std::uint64_t done = 0;
        while (done < n) {
            stop_.ask();
            const std::uint64_t step = std::min<std::uint64_t>(n - done, buffer);
            const std::uint64_t got = source_->skip(step);
            done += got;
            if (got < step) break;
        }
        return done;
    }

private:
    static constexpr std::size_t buffer = PageBuffer::huge_page;  // the run's reader's
    std::unique_ptr<ByteSource> source_;
    const StopQuestion& stop_;
};

// A file layer whose module is read through a StoppingSource.
class StoppingFiles final : public RunFiles {
public:
    StoppingFiles(RunFiles& files, const StopQuestion& stop) : files_(files), stop_(stop) {}
    std::unique_ptr<ByteSource> open_source(const file_names& names) override {
        return std::make_unique<StoppingSource>(files_.open_source(names), stop_);
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return files_.destination(names);
    }
    std::unique_ptr<RunDestination> report() override { return files_.report(); }
    std::unique_ptr<RunDestination> kept(const file_names& names) override {
        return files_.kept(names);
    }

private:
    RunFiles& files_;
    const StopQuestion& stop_;
};

}  // namespace

void StopQuestion::ask() const {
    if (should_stop == nullptr) return;
    if (call_caller(fatal_kind::callback, [&] { return should_stop(context); }) != 0)
        throw Fatal(fatal_kind::cancelled);
}

int run_to_end(velmar_event_fn on_event, void* context, unsigned flags, const StopQuestion& stop,
               const std::function<void(LibraryEvents&)>& body) {
    try {
        CallerEvents events(on_event, context, (flags & VELMAR_MARK_UTF8) != 0, stop);
        const int status = velmar::run_to_end(events, [&] {
            if ((flags & ~known_flags) != 0) throw Fatal(fatal_kind::unknown_flags);
            body(events);
        });
        if (status == 0) events.end_returned();
        return events.returned();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: its unwinding must go on
#endif
    } catch (...) {
        // Not even the end could be told: no memory was left for its text.
        return VELMAR_FATAL_OUT_OF_MEMORY;
    }
}

run_choices choices_of(unsigned flags) {
    run_choices choices;
    choices.conversion.unroll_pingpong = (flags & VELMAR_UNROLL_PINGPONG) != 0;
    choices.conversion.split_samples = (flags & VELMAR_SPLIT_SAMPLES) != 0;
    choices.names =
        (flags & VELMAR_COMMAND_LINE_NAMES) != 0 ? name_rules::command_line : name_rules::any;
    return choices;
}

void run_library(const given_names& given, const run_choices& choices, Console& console,
                 LibraryEvents& events, RunFiles& files, const StopQuestion& stop) {
    events.given_names(check_names(given, choices.names));
    if (stop.should_stop == nullptr) {
        run(given, choices, console, events, files);
        return;
    }
    StoppingFiles stopping(files, stop);
    run(given, choices, console, events, stopping);
}

}  // namespace velmar::c_api

extern "C" {

VELMAR_API const char* velmar_version(void) { return VELMAR_VERSION_STRING; }

VELMAR_API unsigned velmar_version_number(void) { return VELMAR_VERSION_NUMBER; }

// The one-line messages, made once from the transcript's table. The table is built on the first
// call (thread-safe, as every function-local static) and never changes after.
VELMAR_API const char* velmar_fatal_message(int kind) {
    using namespace velmar;
    using lines_table = std::array<std::string, fatal_kind_count + 1>;
    try {
        static const lines_table lines = [] {
            lines_table made;
            for (const fatal_kind k : all_fatal_kinds)
                made[static_cast<std::size_t>(k)] = fatal_message_line(k, {});
            return made;
        }();
        if (kind == -1) return "The call was given arguments it cannot use.";
        if (!fatal_kind_of(kind)) return "";
        return lines[static_cast<std::size_t>(kind)].c_str();
    } catch (const std::bad_alloc&) {
        return "";
    }
}

}  // extern "C"
