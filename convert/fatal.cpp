/*
 * Builds a Fatal's message text from its kind.
 */
#include "fatal.hpp"

#include "console_texts.hpp"

namespace velmar {

// The base initialises first, so the message copies detail before it is moved.
Fatal::Fatal(fatal_kind kind, std::string detail)
    : std::runtime_error(fatal_message(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

}  // namespace velmar
