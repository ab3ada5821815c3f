// SPDX-License-Identifier: MIT
#include "page_buffer.hpp"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Under AddressSanitizer every buffer comes from the heap, where overruns are caught; mapped
// memory has no guard zones.
#if defined(__SANITIZE_ADDRESS__)
#define VELMAR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMAR_ASAN 1
#endif
#endif
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(VELMAR_ASAN)
#define VELMAR_HUGE_PAGES 1
#endif

namespace velmar {

PageBuffer::PageBuffer(std::size_t size, bool huge_pages) : size_(size) {
#if defined(VELMAR_HUGE_PAGES)
    if (huge_pages) {
        // Map one huge page more than needed, then give back the unaligned ends, so that what
        // is left starts on a huge-page boundary.
        const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
        void* const m = ::mmap(nullptr, rounded + huge_page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        auto* const base = static_cast<std::uint8_t*>(m);
        const std::size_t head =
            (huge_page - reinterpret_cast<std::uintptr_t>(base) % huge_page) % huge_page;
        if (head != 0) ::munmap(base, head);
        ::munmap(base + head + rounded, huge_page - head);  // head < huge_page: never empty
        data_ = base + head;
        mapped_ = true;
        size_ = rounded;
        // Only a hint: without huge pages the buffer works the same, in small pages.
        ::madvise(data_, rounded, MADV_HUGEPAGE);
        return;
    }
#else
    (void)huge_pages;
#endif
    data_ = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{alignment}));
}

PageBuffer::~PageBuffer() {
    if (mapped_) {
#if defined(VELMAR_HUGE_PAGES)
        ::munmap(data_, size_);
#endif
        return;
    }
    ::operator delete[](data_, std::align_val_t{alignment});
}

}  // namespace velmar
