// The converter behind the web page: one conversion of a dropped file, as `velmar NAME.xm` in
// the file's folder, reported to the page's worker as typed events.
//
// The worker calls `velmar_convert` with the file's name and size. The run pulls the source
// bytes from the worker and pushes the NTK bytes to it (web/host.js), and hands it every event
// of the run: its typed fields as a JSON object, and the transcript bytes that the console
// shows for it, rendered by the command line's own Transcript. The page builds its progress
// bar, its warning marks, its failure message and its report list from those fields alone; the
// text is only shown. The module is never whole in WebAssembly memory: the reader and the
// writer stream it through their fixed buffers, a slice at a time.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "run.hpp"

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
// One event: its fields as JSON (UTF-8), and its transcript bytes (code page 437, the progress
// mark the byte 0xFE).
void velmar_host_event(const char* json, std::size_t json_length, const char* text,
                       std::size_t text_length);
}

namespace {

using namespace velmar;

// The dropped file, read forward in slices.
class PageSource final : public ByteSource {
public:
    explicit PageSource(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::uint64_t left = size_ - pos_;
        if (n > left) n = static_cast<std::size_t>(left);
        if (n == 0) return 0;
        const int got = velmar_host_read(static_cast<double>(pos_), buf, n);
        if (got < 0) throw Fatal(fatal_kind::read_source);
        pos_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
    }
    std::uint64_t skip(std::uint64_t n) override {
        const std::uint64_t step = n < size_ - pos_ ? n : size_ - pos_;
        pos_ += step;
        return step;
    }

private:
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

class PageDestination final : public RunDestination, private ByteSink {
public:
    explicit PageDestination(std::string name) : name_(std::move(name)) {}
    ByteSink& create() override {
        if (velmar_host_create(name_.data(), name_.size()) != 0)
            throw Fatal(fatal_kind::open_destination);
        return *this;
    }
    void commit() override { velmar_host_commit(); }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        if (velmar_host_write(data, n) != 0) throw Fatal(fatal_kind::write_destination);
    }
    std::string name_;
};

class PageFiles final : public RunFiles {
public:
    explicit PageFiles(std::uint64_t size) : size_(size) {}
    std::unique_ptr<ByteSource> open_source(const file_names&) override {
        return std::make_unique<PageSource>(size_);
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return std::make_unique<PageDestination>(names.destination_path);
    }

private:
    std::uint64_t size_;
};

// A JSON object, member by member.
class JsonObject {
public:
    JsonObject& text(std::string_view name, std::string_view value) {
        key(name);
        append_json_string(json_, value);
        return *this;
    }
    JsonObject& number(std::string_view name, std::uint64_t value) {
        key(name);
        json_ += std::to_string(value);
        return *this;
    }
    JsonObject& object(std::string_view name, const JsonObject& value) {
        key(name);
        json_ += value.str();
        return *this;
    }
    std::string str() const { return json_ + "}"; }

private:
    void key(std::string_view name) {
        json_ += json_.size() == 1 ? "" : ", ";
        append_json_string(json_, name);
        json_ += ": ";
    }
    std::string json_ = "{";
};

std::string_view stage_name(stage s) { return s == stage::patterns ? "patterns" : "instruments"; }

class TextConsole final : public Console {
public:
    void print(std::string_view text) override { text_.append(text); }
    std::string take() { return std::exchange(text_, {}); }

private:
    std::string text_;
};

// Hands each event to the worker with the text that the command line's Transcript prints for it.
class PageEvents final : public Events {
public:
    void names(std::string_view source, std::string_view destination) override {
        transcript_.names(source, destination);
        send(JsonObject().text("kind", "names").text("source", source).text("destination",
                                                                             destination));
    }
    void module_header(const xm_module_header& h) override {
        transcript_.module_header(h);
        send(JsonObject()
                 .text("kind", "module")
                 .number("patterns", h.pattern_count)
                 .number("instruments", h.instrument_count)
                 .number("channels", h.channel_count));
    }
    void stage_begin(stage s, unsigned count) override {
        transcript_.stage_begin(s, count);
        send(JsonObject().text("kind", "stage").text("stage", stage_name(s)).number("count", count));
    }
    void progress(stage s, unsigned index, unsigned count) override {
        transcript_.progress(s, index, count);
        send(JsonObject()
                 .text("kind", "progress")
                 .text("stage", stage_name(s))
                 .number("index", index)
                 .number("count", count));
    }
    void warning(warning_kind kind) override {
        transcript_.warning(kind);
        send(JsonObject().text("kind", "warning").number("warning", static_cast<unsigned>(kind)));
    }
    void finding(const velmar::finding& f, const instrument_name_bytes& name) override {
        send(JsonObject().text("kind", "finding").object(
            "finding", JsonObject()
                           .text("kind", kind_name(f.kind))
                           .number("instrument", f.instrument)
                           .text("name", f.instrument ? xm_text_utf8(name.data(), name.size()) : "")
                           .text("label", report_label(f, name))
                           .text("description", finding_text(f))));
    }
    void end_success() override {
        transcript_.end_success();
        send(JsonObject().text("kind", "end").number("status", 0));
    }
    void end_fatal(const Fatal& fatal) override {
        transcript_.end_fatal(fatal);
        send(JsonObject()
                 .text("kind", "end")
                 .number("status", 1)
                 .number("fatal", static_cast<unsigned>(fatal.kind())));
    }

private:
    void send(const JsonObject& fields) {
        const std::string json = fields.str();
        const std::string text = console_.take();
        velmar_host_event(json.data(), json.size(), text.data(), text.size());
    }
    TextConsole console_;
    Transcript transcript_{console_};
};

// The texts the page shows around the events, from the program's own tables.
const std::string page_texts = JsonObject()
                                   .text("reportHeading", report_heading)
                                   .text("reportHoldsAll", report_holds_all)
                                   .str();

}  // namespace

// Converts the dropped file `name` of `size` bytes. Returns 0 on success and 1 on every fatal
// condition, whose end event has then been given: the command line's exit status.
extern "C" EMSCRIPTEN_KEEPALIVE int velmar_convert(const char* name, double size) {
    PageEvents events;
    return run_to_end(events, [&] {
        // The name is a file's, never an option, whatever it looks like ("-h").
        const char* const argv[] = {"velmar", name};
        const file_names names = check_arguments(2, argv);
        events.names(names.source_shown, names.destination_shown);
        PageFiles files(static_cast<std::uint64_t>(size));
        convert_named(names, files, events);
    });
}

// The song was converted but the page could not keep it after all (its file could not be
// closed): the end of the command line whose song cannot be written.
extern "C" EMSCRIPTEN_KEEPALIVE void velmar_song_lost() {
    PageEvents events;
    events.end_fatal(Fatal(fatal_kind::write_destination));
}

// The texts of page_texts, as JSON.
extern "C" EMSCRIPTEN_KEEPALIVE const char* velmar_page_texts() { return page_texts.c_str(); }
