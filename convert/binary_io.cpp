// SPDX-License-Identifier: MIT
#include "binary_io.hpp"

#include <algorithm>
#include <limits>

#include "fatal.hpp"

namespace velmar {

std::size_t MemorySource::read(std::uint8_t* buf, std::size_t n) {
    const std::size_t got = std::min(n, data_.size() - pos_);
    if (got != 0) std::memcpy(buf, data_.data() + pos_, got);
    pos_ += got;
    return got;
}

std::uint64_t MemorySource::skip(std::uint64_t n) {
    const std::uint64_t got = std::min<std::uint64_t>(n, data_.size() - pos_);
    pos_ += static_cast<std::size_t>(got);
    return got;
}

namespace {

// The reader's buffer: as asked, but no larger than the source in whole pages.
std::size_t reader_buffer_size(std::size_t asked, std::uint64_t source_size) {
    const std::uint64_t pages =
        (source_size + PageBuffer::alignment - 1) / PageBuffer::alignment * PageBuffer::alignment;
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min<std::uint64_t>(asked, pages), 64));
}

}  // namespace

Reader::Reader(ByteSource& src, std::size_t buffer_size, bool huge_pages)
    : src_(src),
      buf_(reader_buffer_size(buffer_size, src.size()), huge_pages),
      total_(src.size()) {}

bool Reader::refill() {
    begin_ = 0;
    // Refills end on page boundaries of the source, also after a skip, so that the kernel copies
    // whole pages (for buffers larger than a page).
    const std::size_t misaligned = buf_.size() > PageBuffer::alignment
                                       ? static_cast<std::size_t>(consumed_ % PageBuffer::alignment)
                                       : 0;
    end_ = src_.read(buf_.data(), buf_.size() - misaligned);
    if (end_ == 0) total_ = consumed_;  // the source ended earlier than it said
    return end_ != 0;
}

std::size_t Reader::read(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (begin_ == end_) {
            // Large reads bypass the buffer.
            if (n - done >= buf_.size()) {
                const std::size_t got = src_.read(out + done, n - done);
                if (got == 0) {
                    total_ = consumed_;
                    break;
                }
                done += got;
                consumed_ += got;
                continue;
            }
            if (!refill()) break;
        }
        const std::size_t take = std::min(n - done, end_ - begin_);
        std::memcpy(out + done, buf_.data() + begin_, take);
        begin_ += take;
        done += take;
        consumed_ += take;
    }
    return done;
}

std::uint64_t Reader::skip(std::uint64_t n) {
    const std::uint64_t buffered = std::min<std::uint64_t>(n, end_ - begin_);
    begin_ += static_cast<std::size_t>(buffered);
    consumed_ += buffered;
    std::uint64_t done = buffered;
    if (done < n) {
        // What the source still holds it must be able to pass over: one that cannot (a seek
        // that failed) is failing as a read does, and the bytes after the gap could not be
        // trusted. Falling short past its end is only the end of the data.
        const std::uint64_t held = std::min(n - done, remaining());
        const std::uint64_t got = src_.skip(n - done);
        if (got < held) throw Fatal(fatal_kind::read_source);
        done += got;
        consumed_ += got;
        if (done < n) total_ = consumed_;
    }
    return done;
}

std::span<const std::uint8_t> Reader::peek(std::size_t max) {
    if (begin_ == end_ && !refill()) return {};
    return {buf_.data() + begin_, std::min(max, end_ - begin_)};
}

std::span<const std::uint8_t> Reader::look_ahead(std::size_t n) {
    n = std::min<std::size_t>(n, 64);  // the smallest buffer
    if (end_ - begin_ < n) {
        // The buffered bytes move to the front, and the source fills in behind them.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < n) {
            const std::size_t got = src_.read(buf_.data() + end_, buf_.size() - end_);
            if (got == 0) {
                total_ = consumed_ + end_;  // the source ended earlier than it said
                break;
            }
            end_ += got;
        }
    }
    return {buf_.data() + begin_, std::min(n, end_ - begin_)};
}

void Reader::consume(std::size_t n) {
    begin_ += n;
    consumed_ += n;
}

Writer::Writer(ByteSink& sink, std::size_t buffer_size, bool huge_pages)
    : sink_(sink), buf_(std::max<std::size_t>(buffer_size, 64), huge_pages) {}

void Writer::drain() {
    if (pos_ == 0) return;
    const std::size_t n = pos_;
    pos_ = 0;  // a throwing sink leaves the writer empty rather than half-drained
    sink_.write(buf_.data(), n);
    written_ += n;
}

void Writer::bytes(const std::uint8_t* data, std::size_t n) {
    while (n != 0) {
        if (pos_ == buf_.size()) drain();
        const std::size_t take = std::min(n, buf_.size() - pos_);
        std::memcpy(buf_.data() + pos_, data, take);
        pos_ += take;
        data += take;
        n -= take;
    }
}

void Writer::u16(std::uint16_t v) {
    std::uint8_t b[2];
    put_u16le(b, v);
    bytes(b, 2);
}

void Writer::u32(std::uint32_t v) {
    std::uint8_t b[4];
    put_u32le(b, v);
    bytes(b, 4);
}

void Writer::f32(float v) {
    static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559,
                  "the NTK format stores IEEE-754 single-precision floats");
    // memcpy rather than std::bit_cast, which the WebAssembly toolchain's library lacks.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void Writer::fill(std::uint8_t value, std::size_t n) {
    while (n != 0) {
        if (pos_ == buf_.size()) drain();
        const std::size_t take = std::min(n, buf_.size() - pos_);
        std::memset(buf_.data() + pos_, value, take);
        pos_ += take;
        n -= take;
    }
}

}  // namespace velmar
