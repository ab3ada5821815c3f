// SPDX-License-Identifier: MIT
// The stream form: velmar_convert_stream, and its file layer (stream_files.hpp), the module read
// and the song and the report written through the caller's callbacks.
//
// Every callback's answer is checked so that a failure cannot pass for success: a read that
// ends before the size the caller declared is a read error (not a module cut short, which the
// run would convert with silence), and a write must say that it took every byte. A C++
// exception out of a callback is that callback's failure (call_caller).
#include "stream_files.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"

namespace velmar::c_api {

namespace {

// The module, pulled through the caller's read and skip callbacks, never beyond its size.
class StreamSource final : public ByteSource {
public:
    explicit StreamSource(const velmar_stream& stream) : stream_(stream) {}
    std::uint64_t size() const override { return stream_.source_size; }
    // Fills `buf` with the n bytes asked (at most what the declared size leaves), a read at a
    // time: the run takes fewer bytes than asked for the end of the module.
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, stream_.source_size - pos_));
        std::size_t filled = 0;
        while (filled < n) {
            const std::size_t want = n - filled;
            const std::ptrdiff_t got = call_caller(fatal_kind::read_source, [&] {
                return stream_.read(stream_.context, buf + filled, want);
            });
            if (got <= 0 || static_cast<std::size_t>(got) > want)
                throw Fatal(fatal_kind::read_source);
            filled += static_cast<std::size_t>(got);
        }
        pos_ += filled;
        return filled;
    }
    std::uint64_t skip(std::uint64_t n) override {
        n = std::min(n, stream_.source_size - pos_);
        if (stream_.skip == nullptr) return drop(n);
        std::uint64_t passed = 0;
        while (passed < n) {
            const std::uint64_t want = n - passed;
            const std::int64_t step = call_caller(
                fatal_kind::read_source, [&] { return stream_.skip(stream_.context, want); });
            if (step <= 0 || static_cast<std::uint64_t>(step) > want)
                throw Fatal(fatal_kind::read_source);
            passed += static_cast<std::uint64_t>(step);
        }
        pos_ += passed;
        return passed;
    }

private:
    // Read and dropped, a buffer at a time.
    std::uint64_t drop(std::uint64_t n) {
        if (drop_.empty()) drop_.resize(64 * 1024);
        std::uint64_t passed = 0;
        while (passed < n) {
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - passed, drop_.size()));
            passed += read(drop_.data(), step);
        }
        return passed;
    }

    const velmar_stream& stream_;
    std::uint64_t pos_ = 0;
    std::vector<std::uint8_t> drop_;
};

// A module of unknown size, read through the caller's read until it gives 0 and held whole:
// the run's checks of the module's size fields (and the sample-length check of the instrument
// stage) need to know how many bytes follow, and with the module held they find exactly what a
// run given the size finds.
class HeldSource final : public ByteSource {
public:
    HeldSource(const velmar_stream& stream, const StopQuestion& stop) {
        constexpr std::size_t piece = std::size_t{1} << 21;
        for (;;) {
            stop.ask();
            const std::size_t had = bytes_.size();
            bytes_.resize(had + piece);
            std::size_t filled = 0;
            while (filled < piece) {
                const std::size_t want = piece - filled;
                const std::ptrdiff_t got = call_caller(fatal_kind::read_source, [&] {
                    return stream.read(stream.context, bytes_.data() + had + filled, want);
                });
                if (got < 0 || static_cast<std::size_t>(got) > want)
                    throw Fatal(fatal_kind::read_source);
                if (got == 0) break;  // the end of the module
                filled += static_cast<std::size_t>(got);
            }
            bytes_.resize(had + filled);
            if (filled < piece) break;
        }
        bytes_.shrink_to_fit();
        held_.emplace(bytes_);
    }
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(std::uint8_t* buf, std::size_t n) override { return held_->read(buf, n); }
    std::uint64_t skip(std::uint64_t n) override { return held_->skip(n); }

private:
    std::vector<std::uint8_t> bytes_;
    std::optional<MemorySource> held_;
};

// The song, handed to the caller's write in pieces of at most 1 MiB (the header promises it, so
// that the count fits the callback's int).
class StreamDestination final : public RunDestination, private ByteSink {
public:
    StreamDestination(const velmar_stream& stream, std::string name)
        : stream_(stream), name_(std::move(name)) {}
    ByteSink& create() override {
        if (stream_.create == nullptr) return *this;
        const int refused = call_caller(fatal_kind::open_destination, [&] {
            return stream_.create(stream_.context, name_.c_str(), name_.size());
        });
        if (refused != 0) throw Fatal(fatal_kind::open_destination);
        return *this;
    }
    void commit() override {
        if (stream_.commit == nullptr) return;
        const int refused = call_caller(fatal_kind::write_destination,
                                        [&] { return stream_.commit(stream_.context); });
        if (refused != 0) throw Fatal(fatal_kind::write_destination);
    }

private:
    static constexpr std::size_t largest_write = std::size_t{1} << 20;

    void write(const std::uint8_t* data, std::size_t n) override {
        for (std::size_t done = 0; done < n;) {
            const std::size_t piece = std::min(n - done, largest_write);
            const int took = call_caller(fatal_kind::write_destination, [&] {
                return stream_.write(stream_.context, data + done, piece);
            });
            if (took < 0 || static_cast<std::size_t>(took) != piece)
                throw Fatal(fatal_kind::write_destination);
            done += piece;
        }
    }
    const velmar_stream& stream_;
    std::string name_;
};

// The report's JSON, gathered whole (a few dozen bytes per instrument) and handed over at once.
class StreamReport final : public RunDestination, private ByteSink {
public:
    explicit StreamReport(const velmar_stream& stream) : stream_(stream) {}
    ByteSink& create() override {
        json_.clear();
        return *this;
    }
    void commit() override {
        const int refused = call_caller(fatal_kind::write_report, [&] {
            return stream_.report_json(stream_.context, json_.c_str(), json_.size());
        });
        if (refused != 0) throw Fatal(fatal_kind::write_report);
    }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }
    const velmar_stream& stream_;
    std::string json_;
};

// The kept module, handed to the caller's kept_xm_write in pieces of at most 1 MiB as it is
// made; complete when the run succeeds.
class StreamKept final : public RunDestination, private ByteSink {
public:
    explicit StreamKept(const velmar_stream& stream) : stream_(stream) {}
    ByteSink& create() override { return *this; }
    void commit() override {}

private:
    static constexpr std::size_t largest_write = std::size_t{1} << 20;

    void write(const std::uint8_t* data, std::size_t n) override {
        for (std::size_t done = 0; done < n;) {
            const std::size_t piece = std::min(n - done, largest_write);
            const int took = call_caller(fatal_kind::write_kept, [&] {
                return stream_.kept_xm_write(stream_.context, data + done, piece);
            });
            if (took < 0 || static_cast<std::size_t>(took) != piece)
                throw Fatal(fatal_kind::write_kept);
            done += piece;
        }
    }
    const velmar_stream& stream_;
};

class StreamFiles final : public RunFiles {
public:
    StreamFiles(const velmar_stream& stream, const StopQuestion& stop)
        : stream_(stream), stop_(stop) {}
    std::unique_ptr<ByteSource> open_source(const file_names&) override {
        if (stream_.source_size == VELMAR_SIZE_UNKNOWN)
            return std::make_unique<HeldSource>(stream_, stop_);
        return std::make_unique<StreamSource>(stream_);
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return std::make_unique<StreamDestination>(stream_, names.destination_path);
    }
    // The report is no file here: it goes to the caller.
    std::unique_ptr<RunDestination> report() override {
        return std::make_unique<StreamReport>(stream_);
    }
    std::unique_ptr<RunDestination> kept(const file_names&) override {
        return std::make_unique<StreamKept>(stream_);
    }

private:
    const velmar_stream& stream_;
    const StopQuestion& stop_;
};

}  // namespace

std::unique_ptr<RunFiles> stream_files(const velmar_stream& stream, const StopQuestion& stop) {
    return std::make_unique<StreamFiles>(stream, stop);
}

}  // namespace velmar::c_api

extern "C" VELMAR_API int velmar_convert_stream(const velmar_stream* given,
                                                velmar_event_fn on_event, void* context) {
    using namespace velmar;
    if (given == nullptr || given->size == 0) return -1;
    // The caller's struct as far as it goes; the members of a later version count as zero.
    velmar_stream stream;
    std::memset(&stream, 0, sizeof stream);
    std::memcpy(&stream, given, std::min(given->size, sizeof stream));
    if (stream.read == nullptr || stream.write == nullptr) return -1;

    const c_api::StopQuestion stop{stream.should_stop, stream.context};
    return c_api::run_to_end(
        on_event, context, stream.flags, stop, [&](c_api::LibraryEvents& events) {
            // The caller's choices as values: a module's name is always a file name, even one like
            // "-h.xm".
            given_names given;
            if (stream.name != nullptr) given.source = stream.name;
            if (stream.song_name != nullptr) given.destination = stream.song_name;
            run_choices choices = c_api::choices_of(stream.flags);
            // The report goes to the caller's callback (stream_files), when there is one.
            choices.report_json = stream.report_json != nullptr;
            choices.kept_xm = stream.kept_xm_write != nullptr;
            const std::unique_ptr<RunFiles> files = c_api::stream_files(stream, stop);
            c_api::NoConsole console;
            c_api::run_library(given, choices, console, events, *files, stop);
        });
}
