// libvelmar: the C interface over the run (run/). The run is the program's own, with its checks,
// messages and order; the library gives it a file layer (the disk, files/, or the caller's
// callbacks, stream_files.cpp) and hands what happens to the caller as events.
#include <velmar/velmar.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "report.hpp"
#include "run.hpp"
#include "stream_files.hpp"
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
    }
    return static_cast<velmar_finding_kind>(0);
}

// The fatal conditions a library run can meet have their names; the command line's others
// (an option without its value, say) are VELMAR_FATAL_OTHER.
velmar_fatal fatal_of(fatal_kind kind) {
    switch (kind) {
        case fatal_kind::no_parameter: return VELMAR_FATAL_NO_PARAMETER;
        case fatal_kind::source_extension: return VELMAR_FATAL_SOURCE_EXTENSION;
        case fatal_kind::destination_extension: return VELMAR_FATAL_DESTINATION_EXTENSION;
        case fatal_kind::too_many_parameters: return VELMAR_FATAL_TOO_MANY_PARAMETERS;
        case fatal_kind::open_source: return VELMAR_FATAL_OPEN_SOURCE;
        case fatal_kind::not_xm: return VELMAR_FATAL_NOT_XM;
        case fatal_kind::too_many_tracks: return VELMAR_FATAL_TOO_MANY_TRACKS;
        case fatal_kind::too_many_patterns: return VELMAR_FATAL_TOO_MANY_PATTERNS;
        case fatal_kind::ogg_sample: return VELMAR_FATAL_OGG_SAMPLE;
        case fatal_kind::open_destination: return VELMAR_FATAL_OPEN_DESTINATION;
        case fatal_kind::write_destination: return VELMAR_FATAL_WRITE_DESTINATION;
        case fatal_kind::source_truncated: return VELMAR_FATAL_SOURCE_TRUNCATED;
        case fatal_kind::read_source: return VELMAR_FATAL_READ_SOURCE;
        case fatal_kind::out_of_memory: return VELMAR_FATAL_OUT_OF_MEMORY;
        case fatal_kind::write_report: return VELMAR_FATAL_WRITE_REPORT;
        case fatal_kind::same_file: return VELMAR_FATAL_SAME_FILE;
        default: return VELMAR_FATAL_OTHER;
    }
}

velmar_module module_of(const xm_module_header& h) {
    velmar_module m;
    std::memset(&m, 0, sizeof m);
    m.size = sizeof m;
    std::memcpy(m.song_title, h.song_title.data(), sizeof m.song_title);
    std::memcpy(m.tracker_name, h.tracker_name.data(), sizeof m.tracker_name);
    m.version = h.version;
    m.header_size = h.header_size;
    m.song_length = h.song_length;
    m.restart_position = h.restart_position;
    m.channel_count = h.channel_count;
    m.pattern_count = h.pattern_count;
    m.instrument_count = h.instrument_count;
    m.flags = h.flags;
    m.default_speed = h.default_speed;
    m.default_bpm = h.default_bpm;
    std::memcpy(m.order_table, h.order_table.data(), sizeof m.order_table);
    return m;
}

static_assert(sizeof(velmar_module::song_title) == xm_module_header::song_title_size);
static_assert(sizeof(velmar_module::tracker_name) == xm_module_header::tracker_name_size);
static_assert(sizeof(velmar_module::order_table) == xm_module_header::order_entries);

// The run's events, each with the text the transcript makes of it, handed to the caller. The
// closing lines of a success wait for the run's end: a report that fails after them turns the
// run into a failure, and the caller sees one END event whatever happens.
class CallerEvents final : public Events, private Console {
public:
    CallerEvents(velmar_event_fn on_event, void* context, std::string_view mark)
        : on_event_(on_event), context_(context), transcript_(*this, mark) {}

    void names(std::string_view source, std::string_view destination) override {
        transcript_.names(source, destination);
        const std::string source_name(source), destination_name(destination);
        velmar_event e = event(VELMAR_EVENT_NAMES);
        e.source_name = source_name.c_str();
        e.destination_name = destination_name.c_str();
        send(e);
    }
    void module_header(const xm_module_header& header) override {
        transcript_.module_header(header);
        const velmar_module module = module_of(header);
        velmar_event e = event(VELMAR_EVENT_MODULE);
        e.module = &module;
        send(e);
    }
    void stage_begin(stage s, unsigned count) override {
        transcript_.stage_begin(s, count);
        velmar_event e = event(VELMAR_EVENT_STAGE);
        e.stage = stage_of(s);
        e.count = count;
        send(e);
    }
    void progress(stage s, unsigned index, unsigned count) override {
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
        const std::string instrument =
            f.instrument == 0 ? std::string() : xm_text_utf8(name.data(), name.size());
        const std::string kind(kind_name(f.kind));
        const std::string label = report_label(f, name);
        const std::string description = finding_text(f);
        velmar_finding c;
        std::memset(&c, 0, sizeof c);
        c.size = sizeof c;
        c.kind = finding_kind_of(f.kind);
        c.kind_name = kind.c_str();
        c.instrument = f.instrument;
        c.instrument_name = instrument.c_str();
        c.figures[0] = f.figures[0];
        c.figures[1] = f.figures[1];
        c.label = label.c_str();
        c.description = description.c_str();
        velmar_event e = event(VELMAR_EVENT_FINDING);
        e.finding = &c;
        send(e);
    }
    void end_success() override {
        transcript_.end_success();
        closing_ = std::move(text_);
    }
    void end_fatal(const Fatal& fatal) override {
        transcript_.end_fatal(fatal);
        end(1, fatal_of(fatal.kind()), closing_ + text_);
    }
    // The run returned: the song is in place.
    void end_returned() { end(0, VELMAR_FATAL_NONE, closing_); }

private:
    void print(std::string_view text) override { text_.append(text); }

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
        if (on_event_ != nullptr) on_event_(context_, &e);
        text_.clear();
    }
    void end(int status, velmar_fatal fatal, const std::string& text) {
        velmar_event e = event(VELMAR_EVENT_END);
        e.text = text.c_str();
        e.text_length = text.size();
        e.status = status;
        e.fatal = fatal;
        send(e);
    }

    velmar_event_fn on_event_;
    void* context_;
    Transcript transcript_;
    std::string text_;     // printed for the event being made
    std::string closing_;  // the closing lines of a success, until the end
};

}  // namespace

int run_to_end(velmar_event_fn on_event, void* context, std::string_view mark,
               const std::function<void(Events&)>& body) noexcept {
    try {
        CallerEvents events(on_event, context, mark);
        const int status = velmar::run_to_end(events, [&] { body(events); });
        if (status == 0) events.end_returned();
        return status;
    } catch (...) {
        // Not even the end could be told: no memory was left for its text.
        return 1;
    }
}

}  // namespace velmar::c_api

extern "C" {

// The core's version is a string literal: its view ends where the literal's terminating zero is.
VELMAR_API const char* velmar_version(void) { return velmar::program_version().data(); }

VELMAR_API int velmar_convert_stream(const velmar_stream* given, velmar_event_fn on_event,
                                     void* context) {
    using namespace velmar;
    if (given == nullptr || given->size == 0) return -1;
    // The caller's struct as far as it goes; the members of a later version count as zero.
    velmar_stream stream;
    std::memset(&stream, 0, sizeof stream);
    std::memcpy(&stream, given, std::min(given->size, sizeof stream));
    if (stream.read == nullptr || stream.write == nullptr) return -1;

    const std::string_view mark =
        (stream.flags & VELMAR_MARK_UTF8) != 0 ? utf8_progress_mark : raw_progress_mark;
    return c_api::run_to_end(on_event, context, mark, [&](Events& events) {
        // The caller's choices as values: a module's name is always a file name, even one like
        // "-h.xm". A song's name counts only beside a module's.
        given_names given;
        if (stream.name != nullptr) given.source = stream.name;
        if (stream.name != nullptr && stream.song_name != nullptr) given.destination = stream.song_name;
        run_choices choices;
        choices.conversion.unroll_pingpong = (stream.flags & VELMAR_UNROLL_PINGPONG) != 0;
        // The report goes to the caller's callback (stream_files), when there is one.
        choices.report_json = stream.report_json != nullptr;
        const std::unique_ptr<RunFiles> files = c_api::stream_files(stream);
        c_api::NoConsole console;
        run(given, choices, console, events, *files);
    });
}

}  // extern "C"
