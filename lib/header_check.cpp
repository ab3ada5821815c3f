// The public header compiled as C++ with every warning: extern "C", and nothing that C++ reads
// otherwise than C.
#include <velmar/velmar.h>

#include <type_traits>

static_assert(std::is_standard_layout_v<velmar_event> && std::is_trivially_copyable_v<velmar_event>);
static_assert(std::is_standard_layout_v<velmar_stream>);
static_assert(std::is_same_v<decltype(&velmar_convert_file),
                             int (*)(const char*, const char*, velmar_event_fn, void*)>);
