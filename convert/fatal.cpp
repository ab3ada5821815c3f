// SPDX-License-Identifier: MIT
// Fatal, with its message taken from the table of texts.
#include "fatal.hpp"

#include "console_texts.hpp"

namespace velmar {

// The base initialises first, so the message copies detail before it is moved.
Fatal::Fatal(fatal_kind kind, std::string detail)
    : std::runtime_error(fatal_message(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

Fatal::Fatal(fatal_kind kind, const refusal_figures& figures)
    : Fatal(std::vector<refusal_limit>{{kind, figures}}) {}

Fatal::Fatal(std::vector<refusal_limit> limits)
    : std::runtime_error(fatal_message(limits.at(0).kind, {})),
      kind_(limits[0].kind),
      refusal_(limits[0].figures),
      limits_(std::move(limits)) {}

}  // namespace velmar
