// SPDX-License-Identifier: MIT
// Fatal, with its message taken from the table of texts.
#include "fatal.hpp"

#include "console_texts.hpp"

namespace velmar {

Fatal::Fatal(fatal_kind kind, std::string detail)
    : std::runtime_error(fatal_message(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

Fatal::Fatal(fatal_kind kind, const refusal_figures& figures)
    : std::runtime_error(fatal_message(kind, {})), kind_(kind), refusal_(figures) {}

}  // namespace velmar
