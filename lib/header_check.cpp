// SPDX-License-Identifier: MIT
// The public header compiled as C++ with every warning, and with those a C++ caller's build may
// add against C casts and 0 as a null pointer (-Wold-style-cast -Wzero-as-null-pointer-constant):
// extern "C", and nothing that C++ reads otherwise than C.
#include <velmar/velmar.h>

#include <type_traits>

static_assert(std::is_standard_layout_v<velmar_event> &&
              std::is_trivially_copyable_v<velmar_event>);
static_assert(std::is_standard_layout_v<velmar_stream>);
static_assert(std::is_standard_layout_v<velmar_options>);
static_assert(std::is_standard_layout_v<velmar_module_info>);
static_assert(std::is_same_v<decltype(&velmar_convert_file),
                             int (*)(const char*, const char*, velmar_event_fn, void*)>);
static_assert(std::is_same_v<decltype(&velmar_convert_memory_with),
                             int (*)(const void*, size_t, const velmar_options*, void**, size_t*,
                                     char**, velmar_event_fn, void*)>);
static_assert(std::is_same_v<decltype(velmar_options::should_stop), int (*)(void*)>);
static_assert(std::is_same_v<decltype(velmar_stream::should_stop), int (*)(void*)>);
static_assert(VELMAR_SIZE_UNKNOWN == UINT64_MAX && VELMAR_PROBE_BYTES == 336);
static_assert(VELMAR_VERSION_NUMBER ==
              10000 * VELMAR_VERSION_MAJOR + 100 * VELMAR_VERSION_MINOR + VELMAR_VERSION_PATCH);

int velmar_header_check_cpp(const velmar_event& event);
int velmar_header_check_cpp(const velmar_event& event) {
    velmar_module_info info{};
    info.size = sizeof info;
    return (VELMAR_HAS_MEMBER(&event, velmar_event, message) ? 1 : 0) +
           (VELMAR_HAS_MEMBER(&info, velmar_module_info, title) ? 1 : 0);
}
