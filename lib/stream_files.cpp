// The stream form's file layer (stream_files.hpp): the module read, the song and the report
// written through the caller's callbacks.
#include "stream_files.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmar::c_api {

namespace {

// The module, pulled through the caller's read and skip callbacks, never beyond its size.
class StreamSource final : public ByteSource {
public:
    explicit StreamSource(const velmar_stream& stream) : stream_(stream) {}
    std::uint64_t size() const override { return stream_.source_size; }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::uint64_t left = stream_.source_size - pos_;
        if (n > left) n = static_cast<std::size_t>(left);
        if (n == 0) return 0;
        const std::ptrdiff_t got = stream_.read(stream_.context, buf, n);
        if (got < 0 || static_cast<std::size_t>(got) > n) throw Fatal(fatal_kind::read_source);
        pos_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
    }
    std::uint64_t skip(std::uint64_t n) override {
        const std::uint64_t left = stream_.source_size - pos_;
        if (n > left) n = left;
        if (stream_.skip != nullptr) {
            const std::int64_t passed = stream_.skip(stream_.context, n);
            if (passed < 0 || static_cast<std::uint64_t>(passed) > n)
                throw Fatal(fatal_kind::read_source);
            pos_ += static_cast<std::uint64_t>(passed);
            return static_cast<std::uint64_t>(passed);
        }
        // Read and dropped, a buffer at a time.
        if (drop_.empty()) drop_.resize(64 * 1024);
        std::uint64_t passed = 0;
        while (passed < n) {
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - passed, drop_.size()));
            const std::size_t got = read(drop_.data(), step);
            if (got == 0) break;
            passed += got;
        }
        return passed;
    }

private:
    const velmar_stream& stream_;
    std::uint64_t pos_ = 0;
    std::vector<std::uint8_t> drop_;
};

class StreamDestination final : public RunDestination, private ByteSink {
public:
    StreamDestination(const velmar_stream& stream, std::string name)
        : stream_(stream), name_(std::move(name)) {}
    ByteSink& create() override {
        if (stream_.create != nullptr && stream_.create(stream_.context, name_.c_str(), name_.size()) != 0)
            throw Fatal(fatal_kind::open_destination);
        return *this;
    }
    void commit() override {
        if (stream_.commit != nullptr && stream_.commit(stream_.context) != 0)
            throw Fatal(fatal_kind::write_destination);
    }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        if (stream_.write(stream_.context, data, n) != 0) throw Fatal(fatal_kind::write_destination);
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
        if (stream_.report_json(stream_.context, json_.c_str(), json_.size()) != 0)
            throw Fatal(fatal_kind::write_report);
    }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }
    const velmar_stream& stream_;
    std::string json_;
};

class StreamFiles final : public RunFiles {
public:
    explicit StreamFiles(const velmar_stream& stream) : stream_(stream) {}
    std::unique_ptr<ByteSource> open_source(const file_names&) override {
        return std::make_unique<StreamSource>(stream_);
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return std::make_unique<StreamDestination>(stream_, names.destination_path);
    }
    // The report is no file here: it goes to the caller.
    std::unique_ptr<RunDestination> report() override {
        return std::make_unique<StreamReport>(stream_);
    }

private:
    const velmar_stream& stream_;
};

}  // namespace

std::unique_ptr<RunFiles> stream_files(const velmar_stream& stream) {
    return std::make_unique<StreamFiles>(stream);
}

}  // namespace velmar::c_api
