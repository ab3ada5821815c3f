// SPDX-License-Identifier: MIT
// The memory behind the reader's and the writer's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar {

// A fixed-size byte buffer aligned to a page. The kernel copies file data into and out of a
// page-aligned buffer markedly faster than into one at an odd offset, which is where a plain
// heap allocation lands.
//
// A buffer that will be filled many times over can ask for huge pages: it is then placed on
// whole 2 MiB pages where the system offers them (transparent huge pages on Linux), its size
// rounded up to whole huge pages. A conversion often lasts a few milliseconds, and taking the
// first touch of a megabyte in 4 KiB pages, one page fault each, costs a good part of that; a
// huge page is one fault. It is zeroed whole, though, so a buffer that stays mostly untouched
// is cheaper in small pages: see `huge_pages_pay`.
class PageBuffer {
public:
    static constexpr std::size_t alignment = 4096;
    static constexpr std::size_t huge_page = 2 * 1024 * 1024;

    // Whether a buffer that will see `expected_bytes` of data should ask for huge pages: from
    // about 100 small pages of data on, one 2 MiB huge page costs less than their faults.
    static constexpr bool huge_pages_pay(std::uint64_t expected_bytes) {
        return expected_bytes >= huge_pages_from;
    }

    explicit PageBuffer(std::size_t size, bool huge_pages = false);
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }

private:
    static constexpr std::uint64_t huge_pages_from = 256 * 1024;

    std::size_t size_;
    bool mapped_ = false;  // on pages of its own (huge pages), else from the heap
    std::uint8_t* data_;
};

}  // namespace velmar
