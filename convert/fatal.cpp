#include "fatal.hpp"

#include "console_texts.hpp"

namespace velmar {

Fatal::Fatal(fatal_kind kind, std::string detail)
    : std::runtime_error(std::string(message_text(kind))), kind_(kind), detail_(std::move(detail)) {}

}  // namespace velmar
