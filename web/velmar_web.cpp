// SPDX-License-Identifier: MIT
// The converter behind the web page: one conversion of a dropped file through libvelmar's
// stream form (include/velmar/velmar.h), exactly as `velmar NAME.xm` in the file's folder,
// reported to the page's worker as typed events.
//
// The worker calls `velmar_convert` with the file's name and size and the page's choices as the
// library's flags word. The run pulls the source bytes from the worker and pushes the NTK bytes
// to it (web/host.js), and hands it every event of the run as one JSON object (convert/
// json_writer): its typed fields, and in `text` the transcript bytes that the library's event
// carries (the command line's own rendering) as the DOS console shows them, decoded here from
// code page 437 into UTF-8. The end carries the library's one-line message, for a refusal for
// tracks or patterns its figures, and after a success the report's lines in the page's words
// (page_report.hpp), which the page only lays out. The page builds its progress bar, its
// warning marks, its failure message and its report list from those fields alone; the text is
// only shown. The module is never whole in WebAssembly memory: the reader and the writer stream
// it through their fixed buffers, a slice at a time.
#include <emscripten.h>
#include <velmar/velmar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_texts.hpp"
#include "json_writer.hpp"
#include "kept_instruments.hpp"
#include "page_report.hpp"
#include "report.hpp"
#include "shown_text.hpp"

// The host's side, implemented in JavaScript by the worker (web/host.js).
extern "C" {
// Copies up to n bytes of the source from `offset` on into buf; returns how many, or -1 when
// the file cannot be read (removed or changed since it was dropped).
int velmar_host_read(double offset, std::uint8_t* buf, std::size_t n);
// Starts the NTK file under its name (the bytes of the name as the run made it); 0 on success.
int velmar_host_create(const char* name, std::size_t length);
// Appends n bytes to the NTK file; 0 on success, -1 when the page has no room for them.
int velmar_host_write(const std::uint8_t* data, std::size_t n);
// The NTK file is complete.
void velmar_host_commit();
// Appends n bytes to the kept module (the song's content as an XM module, for the page's player);
// 0 on success.
int velmar_host_kept(const std::uint8_t* data, std::size_t n);
// One event as a JSON object (UTF-8): its fields, and in `text` what the console shows of its
// transcript bytes.
void velmar_host_event(const char* json, std::size_t length);
}

namespace {

using namespace velmar;

// The dropped file, read forward by offset: passing over bytes needs no reading at all.
struct PageSource {
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

// One run as the page sees it: the findings kept for the end's report lines, and what the kept
// module holds of each instrument, read as its bytes go to the worker.
struct PageRun {
    PageSource source;
    std::vector<page::heard_finding> findings;
    bool kept = false;
    page::KeptInstruments instruments;
};

std::ptrdiff_t read_source(void* context, unsigned char* buffer, std::size_t capacity) {
    auto& source = static_cast<PageRun*>(context)->source;
    const int got = velmar_host_read(static_cast<double>(source.position), buffer, capacity);
    if (got > 0) source.position += static_cast<std::uint64_t>(got);
    return got;
}

std::int64_t skip_source(void* context, std::uint64_t count) {
    auto& source = static_cast<PageRun*>(context)->source;
    const std::uint64_t step = std::min(count, source.size - source.position);
    source.position += step;
    return static_cast<std::int64_t>(step);
}

int create_song(void*, const char* name, std::size_t length) {
    return velmar_host_create(name, length);
}

// The library takes a write as done when it returns the bytes it took.
int write_song(void*, const unsigned char* data, std::size_t length) {
    return velmar_host_write(data, length) == 0 ? static_cast<int>(length) : -1;
}

int commit_song(void*) {
    velmar_host_commit();
    return 0;
}

std::string_view stage_name(velmar_stage s) {
    return s == VELMAR_STAGE_PATTERNS ? "patterns" : "instruments";
}

// The transcript's bytes as the DOS console shows them, in UTF-8: ASCII as it is, every byte
// from 0x80 on as its code page 437 glyph. The names' text is the file names as typed, UTF-8
// already.
std::string console_text(const velmar_event& e) {
    const std::string_view bytes(e.text, e.text_length);
    if (e.kind == VELMAR_EVENT_NAMES) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80)
            text += c;
        else
            append_utf8(text, cp437_glyph(b));
    }
    return text;
}

int write_kept(void* context, const unsigned char* data, std::size_t length) {
    auto& run = *static_cast<PageRun*>(context);
    run.instruments.take(data, length);
    return velmar_host_kept(data, length) == 0 ? static_cast<int>(length) : -1;
}

std::string_view loop_name(unsigned type) {
    return type == 0 ? "none" : type == 1 ? "forward" : "pingpong";
}

// Each instrument of the kept module, with the report's words for what its song loses.
std::vector<JsonObject> instrument_fields(const PageRun& run) {
    std::vector<JsonObject> list;
    for (const page::kept_instrument& i : run.instruments.instruments()) {
        std::vector<JsonObject> findings;
        for (const page::heard_finding& f : run.findings)
            if (f.instrument == i.number)
                findings.push_back(
                    JsonObject().text("kind", f.kind_name).text("text", f.description));
        JsonObject fields;
        fields.number("number", i.number).text("name", i.name).boolean("sample", i.has_sample);
        if (i.has_sample)
            fields.text("sampleName", i.sample_name)
                .number("frames", i.frames)
                .number("milliseconds", i.c5_milliseconds)
                .text("loop", loop_name(i.loop_type))
                .number("loopStart", i.loop_start)
                .number("loopLength", i.loop_length)
                .number("loopStartMilliseconds", i.loop_start_milliseconds)
                .number("loopLengthMilliseconds", i.loop_length_milliseconds);
        list.push_back(fields.objects("findings", findings));
    }
    return list;
}

void keep_finding(PageRun& run, const velmar_finding& f) {
    run.findings.push_back({f.kind,
                            f.kind_name,
                            f.instrument,
                            f.instrument_name,
                            {f.figures[0], f.figures[1]},
                            f.description ? f.description : ""});
}

// The end: the status and the fatal kind, the message as one line, the page's advice for it (and
// a refusal's figures), and after a success the report's heading, its sentence for a module that
// loses nothing and the page's lines.
void end_fields(JsonObject& fields, const PageRun& run, const velmar_event& e) {
    fields.text("kind", "end")
        .number("status", static_cast<unsigned>(e.status))
        .number("fatal", e.fatal);
    if (e.status != 0) {
        fields.text("message", e.message ? e.message : "");
        // A module refused for its tracks or patterns: the advice is the command line's report
        // of it, which names every limit passed and what has to go (made once, in the core).
        std::vector<refusal_limit> limits;
        for (std::size_t i = 0; i < e.refused_limit_count; ++i) {
            const velmar_refused_limit& l = e.refused_limits[i];
            if (const std::optional<fatal_kind> kind = fatal_kind_of(l.kind))
                limits.push_back({*kind, {l.count, l.limit, l.used}});
        }
        if (!limits.empty()) {
            std::string advice = refusal_text(limits);
            if (advice.ends_with('\n')) advice.pop_back();
            fields.text("advice", advice);
        } else if (const std::optional<fatal_kind> kind = fatal_kind_of(e.fatal)) {
            fields.text("advice", fatal_advice(*kind));
        }
        // How many it has, how many of its tracks hold notes, and what a song holds.
        if (e.refused_limit != 0)
            fields.object("figures", JsonObject()
                                         .number("have", e.refused_count)
                                         .number("used", e.refused_used)
                                         .number("limit", e.refused_limit));
        return;
    }
    std::vector<JsonObject> lines;
    for (const page::heard_line& line : page::heard_lines(run.findings))
        lines.push_back(
            JsonObject().text("who", line.who).text("text", line.text).text("kind", line.kind));
    fields.text("reportHeading", report_heading)
        .text("reportHoldsAll", report_holds_all)
        .objects("lines", lines);
    if (run.kept) fields.objects("instruments", instrument_fields(run));
}

// One event of the library's, handed to the worker: the fields the page uses, and the text.
void send_event(void* context, const velmar_event* e) {
    auto& run = *static_cast<PageRun*>(context);
    JsonObject fields;
    switch (e->kind) {
    case VELMAR_EVENT_NAMES:
        fields.text("kind", "names")
            .text("source", e->source_name)
            .text("destination", e->destination_name);
        break;
    case VELMAR_EVENT_MODULE:
        fields.text("kind", "module")
            .number("patterns", e->module->pattern_count)
            .number("instruments", e->module->instrument_count)
            .number("channels", e->module->channel_count);
        break;
    case VELMAR_EVENT_STAGE:
        fields.text("kind", "stage").text("stage", stage_name(e->stage)).number("count", e->count);
        break;
    case VELMAR_EVENT_PROGRESS:
        fields.text("kind", "progress")
            .text("stage", stage_name(e->stage))
            .number("index", e->index)
            .number("count", e->count);
        break;
    case VELMAR_EVENT_WARNING: fields.text("kind", "warning").number("warning", e->warning); break;
    case VELMAR_EVENT_FINDING:
        keep_finding(run, *e->finding);  // shown with the end, in the page's order
        return;
    case VELMAR_EVENT_END: end_fields(fields, run, *e); break;
    default: return;  // a kind this page does not know
    }
    fields.text("text", console_text(*e));
    const std::string json = fields.str();
    velmar_host_event(json.data(), json.size());
}

}  // namespace

// Converts the dropped file `name` of `size` bytes; `flags` holds VELMAR_UNROLL_PINGPONG for the
// song of `velmar --unroll-pingpong` and VELMAR_SPLIT_SAMPLES for that of `--split-samples`;
// `kept` non-zero: the kept module of `velmar --kept-xm` goes to the worker too, and the end
// lists its instruments. Returns 0 on success, or the velmar_fatal kind of a fatal condition (never
// 0), whose end event has then been given.
extern "C" EMSCRIPTEN_KEEPALIVE int velmar_convert(const char* name, double size, unsigned flags,
                                                   int kept) {
    PageRun run{PageSource{static_cast<std::uint64_t>(size)}};
    run.kept = kept != 0;
    velmar_stream stream{};
    stream.size = sizeof stream;
    stream.context = &run;
    stream.name = name;
    stream.source_size = run.source.size;
    stream.read = read_source;
    stream.skip = skip_source;
    stream.create = create_song;
    stream.write = write_song;
    stream.commit = commit_song;
    if (run.kept) stream.kept_xm_write = write_kept;
    // The page stands in for the program: its names follow the command line's rules.
    stream.flags =
        (flags & (VELMAR_UNROLL_PINGPONG | VELMAR_SPLIT_SAMPLES)) | VELMAR_COMMAND_LINE_NAMES;
    return velmar_convert_stream(&stream, send_event, &run);
}

// The song was converted but the page could not keep it after all (its file could not be
// closed): the end that the command line gives when its song cannot be written.
extern "C" EMSCRIPTEN_KEEPALIVE void velmar_song_lost() {
    const std::string_view text = message_text(fatal_kind::write_destination);
    velmar_event end{};
    end.size = sizeof end;
    end.kind = VELMAR_EVENT_END;
    end.text = text.data();
    end.text_length = text.size();
    end.status = 1;
    end.fatal = VELMAR_FATAL_WRITE_DESTINATION;
    end.message = velmar_fatal_message(VELMAR_FATAL_WRITE_DESTINATION);
    PageRun run;
    send_event(&run, &end);
}
