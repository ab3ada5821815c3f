// SPDX-License-Identifier: MIT
// The memory form: velmar_convert_memory and velmar_free, the run over the caller's bytes into a
// song the library allocates; and velmar_probe, the module header read from a file's first bytes
// by the core's own checks, without converting.
#include <velmar/velmar.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "bridge.hpp"
#include "findings.hpp"
#include "run.hpp"

namespace velmar::c_api {

namespace {

// The song, grown with realloc so that the caller releases it with velmar_free (free). The
// run's size hints reserve its room ahead of the writes.
class MemorySong final : public ByteSink {
public:
    MemorySong() = default;
    MemorySong(const MemorySong&) = delete;
    MemorySong& operator=(const MemorySong&) = delete;
    ~MemorySong() override { std::free(data_); }

    // Hands the song over: the caller owns it from now on.
    void* release(std::size_t& size) {
        size = size_;
        void* song = data_ != nullptr ? data_ : std::malloc(1);  // an empty song is no failure
        data_ = nullptr;
        if (song == nullptr) throw std::bad_alloc();
        return song;
    }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        if (n == 0) return;
        if (n > capacity_ - size_) grow(size_ + n);
        std::memcpy(data_ + size_, data, n);
        size_ += n;
    }
    void expect_more(std::uint64_t n) override {
        announced_ += n;
        if (announced_ > capacity_ && announced_ <= SIZE_MAX)
            grow(static_cast<std::size_t>(announced_));
    }
    void grow(std::size_t needed) {
        std::size_t capacity = std::max<std::size_t>(capacity_, 64 * 1024);
        while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(grown);
        capacity_ = capacity;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::uint64_t announced_ = 0;
};

// The report's JSON, gathered in memory (a few dozen bytes per instrument).
class MemoryReport final : public RunDestination, private ByteSink {
public:
    explicit MemoryReport(std::string& json) : json_(json) {}
    ByteSink& create() override {
        json_.clear();
        return *this;
    }
    void commit() override {}

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }
    std::string& json_;
};

// The caller's bytes as the module, the song in memory, and the report's JSON in `json` when
// one is asked for.
class MemoryFiles final : public RunFiles {
public:
    MemoryFiles(std::span<const std::uint8_t> module, MemorySong& song, std::string& json)
        : module_(module), song_(song), json_(json) {}
    std::unique_ptr<ByteSource> open_source(const file_names&) override {
        return std::make_unique<MemorySource>(module_);
    }
    // The run drops its destination when it is done with it; the song outlives it here.
    std::unique_ptr<RunDestination> destination(const file_names&) override {
        return std::make_unique<Handle>(song_);
    }
    std::unique_ptr<RunDestination> report() override {
        return std::make_unique<MemoryReport>(json_);
    }

private:
    class Handle final : public RunDestination {
    public:
        explicit Handle(MemorySong& song) : song_(song) {}
        ByteSink& create() override { return song_; }
        void commit() override {}  // the song is whole once the run returns

    private:
        MemorySong& song_;
    };

    std::span<const std::uint8_t> module_;
    MemorySong& song_;
    std::string& json_;
};

// A copy of `text` that the caller releases with velmar_free.
char* caller_copy(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Keeps the header of a module that read_module_header refuses for its counts.
class RefusedHeader final : public Events {
public:
    void module_refused(const xm_module_header& h) override { header = h; }
    std::optional<xm_module_header> header;
};

static_assert(VELMAR_PROBE_BYTES == xm_module_header::size);

// The fields of the module header that the first `size` bytes hold whole (title, tracker,
// version, counts), for a head that ends inside the header; the others stay zero.
void fill_held(const std::uint8_t* head, std::size_t size, velmar_module_info& info) {
    using at = xm_module_header::at;
    std::uint8_t raw[xm_module_header::size] = {};
    std::memcpy(raw, head, std::min(size, sizeof raw));
    const xm_module_header h = parse_module_header(raw);
    const auto held = [&](std::size_t offset, std::size_t bytes) { return size >= offset + bytes; };
    if (held(at::song_title, xm_module_header::song_title_size)) {
        const std::string title = xm_text_utf8(h.song_title.data(), h.song_title.size());
        std::memcpy(info.title, title.c_str(), title.size() + 1);
    }
    if (held(at::tracker_name, xm_module_header::tracker_name_size)) {
        const std::string tracker = xm_text_utf8(h.tracker_name.data(), h.tracker_name.size());
        std::memcpy(info.tracker, tracker.c_str(), tracker.size() + 1);
    }
    if (held(at::version, 2)) info.version = h.version;
    if (held(at::channel_count, 2)) info.channel_count = h.channel_count;
    if (held(at::pattern_count, 2)) info.pattern_count = h.pattern_count;
    if (held(at::instrument_count, 2)) info.instrument_count = h.instrument_count;
}

// Whether a head shorter than the module header is one as far as it goes: the magic, as much of
// it as there is. (The checks of the counts that the head holds are the header's own.)
bool head_passes(const std::uint8_t* head, std::size_t size) {
    const std::size_t magic = std::min(size, xm_magic.size());
    return size != 0 && std::memcmp(head, xm_magic.data(), magic) == 0;
}

void fill_info(const xm_module_header& h, velmar_module_info& info) {
    const std::string title = xm_text_utf8(h.song_title.data(), h.song_title.size());
    const std::string tracker = xm_text_utf8(h.tracker_name.data(), h.tracker_name.size());
    static_assert(sizeof info.title > 3 * xm_module_header::song_title_size);
    static_assert(sizeof info.tracker > 3 * xm_module_header::tracker_name_size);
    std::memcpy(info.title, title.c_str(), title.size() + 1);
    std::memcpy(info.tracker, tracker.c_str(), tracker.size() + 1);
    info.version = h.version;
    info.channel_count = h.channel_count;
    info.pattern_count = h.pattern_count;
    info.instrument_count = h.instrument_count;
}

}  // namespace

}  // namespace velmar::c_api

extern "C" {

VELMAR_API int velmar_convert_memory_with(const void* xm, size_t xm_size,
                                          const velmar_options* given, void** ntk, size_t* ntk_size,
                                          char** report_json, velmar_event_fn on_event,
                                          void* context) {
    using namespace velmar;
    if ((xm == nullptr && xm_size != 0) || ntk == nullptr || ntk_size == nullptr) return -1;
    *ntk = nullptr;
    *ntk_size = 0;
    if (report_json != nullptr) *report_json = nullptr;
    // The caller's options as far as they go; the members of a later version count as zero.
    velmar_options options;
    std::memset(&options, 0, sizeof options);
    if (given != nullptr) std::memcpy(&options, given, std::min(given->size, sizeof options));

    const std::span<const std::uint8_t> module(static_cast<const std::uint8_t*>(xm), xm_size);
    void* song = nullptr;
    std::size_t size = 0;
    std::string json;
    bool refused = false;
    const c_api::StopQuestion stop{options.should_stop, context};
    const int kind = c_api::run_to_end(
        on_event, context, options.flags, stop, [&](c_api::LibraryEvents& events) {
            c_api::MemorySong made;
            c_api::MemoryFiles files(module, made, json);
            c_api::NoConsole console;
            run_choices choices = c_api::choices_of(options.flags);
            choices.report_json = report_json != nullptr;
            try {
                c_api::run_library(given_names{}, choices, console, events, files, stop);
            } catch (const Fatal& fatal) {
                // A refusal for tracks or patterns has its report: its figures.
                refused = fatal.refusal().has_value();
                throw;
            }
            song = made.release(size);
        });
    char* report = nullptr;
    if (report_json != nullptr && (kind == 0 || refused)) {
        try {
            report = c_api::caller_copy(json);
        } catch (const std::bad_alloc&) {
            std::free(song);
            return VELMAR_FATAL_OUT_OF_MEMORY;
        }
    }
    if (kind != 0) {
        std::free(song);  // the song was made, but its END event could not be told
        if (report_json != nullptr) *report_json = report;
        return kind;
    }
    *ntk = song;
    *ntk_size = size;
    if (report_json != nullptr) *report_json = report;
    return 0;
}

VELMAR_API int velmar_convert_memory(const void* xm, size_t xm_size, unsigned flags, void** ntk,
                                     size_t* ntk_size, velmar_event_fn on_event, void* context) {
    velmar_options options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.flags = flags;
    return velmar_convert_memory_with(xm, xm_size, &options, ntk, ntk_size, nullptr, on_event,
                                      context);
}

VELMAR_API void velmar_free(void* ntk) { std::free(ntk); }

VELMAR_API int velmar_probe(const void* head, size_t size, velmar_module_info* info) {
    using namespace velmar;
    if (head == nullptr && size != 0) return -1;
    velmar_module_info found;
    std::memset(&found, 0, sizeof found);
    int kind = 0;
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(head);
        MemorySource source({bytes, size});
        Reader reader(source, 4096);
        c_api::RefusedHeader refused;
        try {
            c_api::fill_info(read_module_header(reader, refused), found);
        } catch (const Fatal& fatal) {
            kind = static_cast<int>(fatal.kind());
            if (refused.header) c_api::fill_info(*refused.header, found);
            // A head that ends inside the header, sound as far as it goes, tells what it holds
            // and asks for more: only the caller knows whether the file ends there.
            const bool cut = fatal.kind() == fatal_kind::source_truncated ||
                             (fatal.kind() == fatal_kind::not_xm && size < xm_magic.size());
            if (cut && size < VELMAR_PROBE_BYTES && c_api::head_passes(bytes, size)) {
                kind = VELMAR_FATAL_PROBE_NEEDS_MORE;
                c_api::fill_held(bytes, size, found);
            }
        }
    } catch (const std::bad_alloc&) {
        kind = VELMAR_FATAL_OUT_OF_MEMORY;
    }
    if (info != nullptr && info->size != 0) {
        found.size = info->size;
        std::memcpy(info, &found, std::min(info->size, sizeof found));
    }
    return kind;
}

}  // extern "C"
