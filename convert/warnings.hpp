// SPDX-License-Identifier: MIT
// The kinds of warning a run can give: the run goes on and succeeds, and the transcript shows
// the warning's line (console_texts.hpp) below the progress marks. A header of its own, beside
// fatal.hpp, so that the table of texts needs neither the events nor the findings.
#pragma once

#include <cstdint>

namespace velmar {

// New kinds are added at the end.
enum class warning_kind : std::uint8_t {
    rows_dropped,   // a pattern had rows or cells beyond the 128 of a block
    sample_length,  // an instrument's sample is longer than what follows: it and the rest are fill
    instruments_dropped,  // more than 128 instruments: those beyond are not converted
    source_truncated,     // the source ended inside the instruments: the rest are fill
    unroll_too_long,  // a ping-pong loop asked to be unrolled would not fit 32 bits: kept forward
};

}  // namespace velmar
