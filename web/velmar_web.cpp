// The converter behind the web page: the command line's own run (names, banner, stages, closing
// lines) with the page's file layer in place of the disk's.
//
// The page's worker calls `velmar_convert` with a dropped file's name and size, exactly as if
// `velmar --report-json REPORT -- NAME.xm` had been typed in the file's folder: the transcript is
// that of `velmar NAME.xm`, and the report of what the NTK song does not hold comes after the
// song. The run pulls the source bytes from the worker, pushes the NTK bytes, the console
// transcript and the report's JSON to it (web/host.js), and returns the exit status the command
// line would have. The module is never whole in WebAssembly memory: the
// reader and the writer stream it through their fixed buffers, a slice at a time.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <new>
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
// Prints console text, byte for byte (the progress mark is the raw byte 0xFE).
void velmar_host_print(const char* text, std::size_t length);
// The conversion report as JSON (UTF-8), once the song is complete; 0 on success.
int velmar_host_report(const char* json, std::size_t length);
}

namespace {

using namespace velmar;

class PageConsole final : public Console {
public:
    void print(std::string_view text) override { velmar_host_print(text.data(), text.size()); }
};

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

// The report's JSON, gathered whole (a few dozen bytes per instrument) and handed over at once.
class PageReport final : public RunDestination, private ByteSink {
public:
    ByteSink& create() override {
        json_.clear();
        return *this;
    }
    void commit() override {
        if (velmar_host_report(json_.data(), json_.size()) != 0) throw Fatal(fatal_kind::write_report);
    }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }
    std::string json_;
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
    // The report is no file here: whatever its name, it goes to the worker.
    std::unique_ptr<RunDestination> report(const std::string&) override {
        return std::make_unique<PageReport>();
    }

private:
    std::uint64_t size_;
};

}  // namespace

// Converts the dropped file `name` of `size` bytes. Returns 0 on success and 1 on every fatal
// condition, whose message has then been printed: the command line's exit status.
extern "C" EMSCRIPTEN_KEEPALIVE int velmar_convert(const char* name, double size) {
    PageConsole console;
    Transcript transcript(console);
    // "--" before the name: a dropped file is always a file, even one named like an option ("-h").
    const char* const argv[] = {"velmar", "--report-json", "report.json", "--", name, nullptr};
    return run_to_end(transcript, [&] {
        PageFiles files(static_cast<std::uint64_t>(size));
        run(5, argv, console, transcript, files);
    });
}
