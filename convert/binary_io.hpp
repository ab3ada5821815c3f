// SPDX-License-Identifier: MIT
// Bounds-checked binary reading and writing.
//
// Every byte of the XM source goes through one Reader and every byte of the NTK file through one
// Writer. The Reader always knows how many bytes a read delivered and how many the source still
// holds, so a stage can tell a damaged module from a sound one before it trusts a size field.
// The Writer reports every failed write by throwing; nothing is silently lost.
//
// Integers are always assembled from and split into bytes explicitly (little-endian), never by
// copying a struct, so the code works the same on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "page_buffer.hpp"

namespace velmar {

// ---- little-endian field access on byte arrays ----

inline std::uint16_t get_u16le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_u16le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// ---- byte sources ----

// Where the XM bytes come from. The total size is known up front (a regular file or a buffer):
// the instrument stage needs the number of bytes left, and the size fields of XM headers are
// only followed when the bytes they announce actually exist.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Total number of bytes in the source.
    virtual std::uint64_t size() const = 0;
    // Reads up to n bytes; returns how many were delivered (fewer only at the end of the data).
    virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
    // Moves forward by up to n bytes without delivering them; returns how many were passed:
    // fewer than n only at the end of the data. Passing fewer than it holds is a failure (a
    // seek that failed), which the reader reports as a read error.
    virtual std::uint64_t skip(std::uint64_t n) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Buffered forward reader over a ByteSource. All reads are counted: `position()` is the number of
// bytes consumed so far and `remaining()` what the source still holds beyond it.
class Reader {
public:
    // 2 MiB: a module is mostly sample data, and reads this large cost the kernel markedly less
    // per byte than smaller ones; the memory stays the same whatever the module's size. The
    // buffer is never larger than the source needs. Huge pages: see PageBuffer::huge_pages_pay.
    explicit Reader(ByteSource& src, std::size_t buffer_size = PageBuffer::huge_page,
                    bool huge_pages = false);

    std::uint64_t position() const { return consumed_; }
    std::uint64_t remaining() const { return total_ > consumed_ ? total_ - consumed_ : 0; }

    // Copies up to n bytes into out; returns how many were delivered.
    std::size_t read(std::uint8_t* out, std::size_t n);
    // Passes over up to n bytes; returns how many were passed. A source that fails to pass
    // over bytes it holds throws Fatal(fatal_kind::read_source).
    std::uint64_t skip(std::uint64_t n);

    // Zero-copy access for hot loops: a view of at least 1 and at most `max` buffered bytes, or an
    // empty view at the end of the data. `consume` must follow with at most the view's size.
    std::span<const std::uint8_t> peek(std::size_t max);
    void consume(std::size_t n);
    // The next n bytes (at most 64), without consuming them: fewer only where the source ends.
    std::span<const std::uint8_t> look_ahead(std::size_t n);

private:
    bool refill();

    ByteSource& src_;
    PageBuffer buf_;
    std::size_t begin_ = 0;  // first unread byte in buf_
    std::size_t end_ = 0;    // one past the last valid byte in buf_
    std::uint64_t consumed_ = 0;
    std::uint64_t total_;
};

// ---- byte sinks ----

// Where the NTK bytes go. `write` either takes all n bytes or throws.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    // A hint: the finished file will hold at least n bytes more than announced so far. A file
    // can claim its disk space before the writes reach it. Only what is certain is announced
    // (a section's size once it is known), so the announcements add up to the size of a
    // finished file and never beyond it. A sink that has no use for it ignores it.
    virtual void expect_more(std::uint64_t n) { (void)n; }
};

class MemorySink final : public ByteSink {
public:
    void write(const std::uint8_t* data, std::size_t n) override {
        bytes.insert(bytes.end(), data, data + n);
        if (bytes.size() > announced) wrote_unannounced = true;
    }
    void expect_more(std::uint64_t n) override { announced += n; }
    std::vector<std::uint8_t> bytes;
    // The size hints, for checks: what was announced in all, and whether any write reached
    // past what had been announced before it.
    std::uint64_t announced = 0;
    bool wrote_unannounced = false;
};

// Buffered forward writer. `flush` (or the end of the buffer) hands the bytes to the sink, whose
// errors propagate as exceptions.
class Writer {
public:
    // 2 MiB, for the same reasons as the reader's buffer; it also has room for the whole
    // pattern section, which is built in place (see `reserve`). Huge pages are for a writer
    // that will fill its buffer many times (see PageBuffer::huge_pages_pay).
    explicit Writer(ByteSink& sink, std::size_t buffer_size = PageBuffer::huge_page,
                    bool huge_pages = false);
    ~Writer() = default;  // never flushes implicitly: an unflushed file is an unfinished one
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void bytes(const std::uint8_t* data, std::size_t n);
    void bytes(std::span<const std::uint8_t> data) { bytes(data.data(), data.size()); }
    void text(std::string_view s) {
        bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    void u8(std::uint8_t v) {
        if (pos_ == buf_.size()) drain();
        buf_[pos_++] = v;
    }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void f32(float v);
    // n copies of one byte value.
    void fill(std::uint8_t value, std::size_t n);

    // Direct access for hot loops: the free part of the buffer (never empty; a full buffer is
    // handed to the sink first), to be followed by `advance` with the number of bytes placed.
    std::span<std::uint8_t> space() {
        if (pos_ == buf_.size()) drain();
        return {buf_.data() + pos_, buf_.size() - pos_};
    }
    // Counts n bytes placed in the view of `space` or `reserve` as written.
    void advance(std::size_t n) { pos_ += n; }
    // n contiguous free bytes of the buffer, handing what it holds to the sink first when the
    // free part is smaller; an empty view when the whole buffer is smaller than n. Also to be
    // followed by `advance`.
    std::span<std::uint8_t> reserve(std::size_t n) {
        if (n > buf_.size()) return {};
        if (n > buf_.size() - pos_) drain();
        return {buf_.data() + pos_, n};
    }

    // Passes a size hint on to the sink (see ByteSink::expect_more).
    void expect_more(std::uint64_t n) { sink_.expect_more(n); }

    void flush() { drain(); }
    // Bytes accepted so far, flushed or not.
    std::uint64_t position() const { return written_ + pos_; }

private:
    void drain();

    ByteSink& sink_;
    PageBuffer buf_;
    std::size_t pos_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace velmar
