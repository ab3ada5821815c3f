// SPDX-License-Identifier: MIT
// The conditions that end a run, and the exception that carries one.
//
// This is the lowest header of the core: the byte streams throw Fatal too, so it depends on
// nothing else of the program but the list of the kinds (fatal_kinds.hpp). Fatal takes its
// message from the transcript's table (console_texts.hpp) when it is thrown.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fatal_kinds.hpp"

namespace velmar {

// Every condition that ends a run with status 1, one row each in fatal_kinds.hpp: the numbers
// are those that libvelmar's callers see (velmar_fatal in include/velmar/velmar.h).
enum class fatal_kind : std::uint8_t {
#define VELMAR_FATAL_ENUM(kind, number, public_name, message, advice) kind = number,
    VELMAR_FATAL_KINDS(VELMAR_FATAL_ENUM)
#undef VELMAR_FATAL_ENUM
};

// Every kind, in the order of their numbers, which run from 1 without a gap: the library's
// tables of messages are indexed by them.
inline constexpr fatal_kind all_fatal_kinds[] = {
#define VELMAR_FATAL_ITEM(kind, number, public_name, message, advice) fatal_kind::kind,
    VELMAR_FATAL_KINDS(VELMAR_FATAL_ITEM)
#undef VELMAR_FATAL_ITEM
};
inline constexpr int fatal_kind_count = static_cast<int>(std::size(all_fatal_kinds));

constexpr bool fatal_numbers_run_on() {
    for (int i = 0; i < fatal_kind_count; ++i)
        if (static_cast<int>(all_fatal_kinds[i]) != i + 1) return false;
    return true;
}
static_assert(fatal_numbers_run_on(), "the kinds' numbers run from 1, each the next free one");

// The kind of a library number, or none for a number that is no kind.
constexpr std::optional<fatal_kind> fatal_kind_of(int number) {
    if (number < 1 || number > fatal_kind_count) return std::nullopt;
    return all_fatal_kinds[number - 1];
}

// What a module refused for more than an NTK song holds (too_many_tracks, too_many_patterns)
// has, against the song's limit: the figures that say how much has to go. The message names
// only the limit; the report (and the library) give these.
struct refusal_figures {
    std::uint32_t count = 0;  // the module's channels, or its patterns
    std::uint32_t limit = 0;  // the tracks (16) or the patterns (128) a song holds
    // too_many_tracks: how many of the channels hold a note (1 to 96) on a row of some
    // pattern, as far as the file holds its patterns; 0 for too_many_patterns.
    std::uint32_t with_notes = 0;

    bool operator==(const refusal_figures&) const = default;
};

// One limit of the song that a refused module passes (too_many_tracks or too_many_patterns),
// with the module's figures for it.
struct refusal_limit {
    fatal_kind kind{};
    refusal_figures figures;

    bool operator==(const refusal_limit&) const = default;
};

// A fatal condition: the run ends with the message of its kind and status 1. `detail` is the
// text that a message names (the option of unknown_option); what() is the exact
// message, byte for byte as the transcript shows it.
class Fatal : public std::runtime_error {
public:
    explicit Fatal(fatal_kind kind, std::string detail = {});
    // A refusal for more than a song holds, with the module's figures.
    Fatal(fatal_kind kind, const refusal_figures& figures);
    // A refusal for every limit the module passes, that of the message (its kind) first, so
    // that the musician learns all that has to go at once.
    explicit Fatal(std::vector<refusal_limit> limits);
    fatal_kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // The figures of a refusal for more than a song holds; none for every other condition.
    const std::optional<refusal_figures>& refusal() const noexcept { return refusal_; }
    // Every limit a refused module passes, the first that of refusal(); empty for every other
    // condition.
    const std::vector<refusal_limit>& refusal_limits() const noexcept { return limits_; }
    // The condition met because a call of the system failed with `error` (an errno value),
    // which the library hands to its callers: Fatal::of_system(kind, errno) right after the call.
    // On Windows `error` is mapped from the Windows error code, which is `native` beside it.
    static Fatal of_system(fatal_kind kind, int error, std::uint32_t native = 0) {
        Fatal fatal(kind);
        fatal.system_error_ = error;
        fatal.native_error_ = native;
        return fatal;
    }
    // The errno value of a system call's failure behind it; 0 for every other condition.
    int system_error() const noexcept { return system_error_; }
    // The Windows error code (GetLastError) that system_error() was mapped from; 0 elsewhere.
    std::uint32_t native_error() const noexcept { return native_error_; }

private:
    fatal_kind kind_;
    std::string detail_;
    std::optional<refusal_figures> refusal_;
    std::vector<refusal_limit> limits_;
    int system_error_ = 0;
    std::uint32_t native_error_ = 0;
};

}  // namespace velmar
