// SPDX-License-Identifier: MIT
// The conditions that end a run, and the exception that carries one.
//
// This is the lowest header of the core: the byte streams throw Fatal too, so it depends on
// nothing else of the program. The exact texts are those of the transcript's table
// (console_texts.hpp); Fatal takes its message from there when it is thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar {

// Every condition that ends a run with status 1. The numbers are those that libvelmar's callers
// see (velmar_fatal in include/velmar/velmar.h, where lib/ checks each at compile time): a number
// is never changed or given to another kind, and a new kind takes the next free one.
enum class fatal_kind : std::uint8_t {
    no_parameter = 1,
    source_extension = 2,
    destination_extension = 3,
    too_many_parameters = 4,  // prints nothing
    open_source = 5,
    not_xm = 6,
    too_many_tracks = 7,
    too_many_patterns = 8,
    ogg_sample = 9,
    open_destination = 10,
    write_destination = 11,
    source_truncated = 12,
    read_source = 13,
    out_of_memory = 14,
    write_report = 15,
    same_file = 16,
    report_json_needs_file = 17,
    unknown_option = 18,  // names the option
    unknown_flags = 19,   // a library caller's flag that this build does not know
    callback = 20,        // a library caller's event callback threw
};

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

// A fatal condition: the run ends with the message of its kind and status 1. `detail` is the
// text that a message names (the option of unknown_option); what() is the exact
// message, byte for byte as the transcript shows it.
class Fatal : public std::runtime_error {
public:
    explicit Fatal(fatal_kind kind, std::string detail = {});
    // A refusal for more than a song holds, with the module's figures.
    Fatal(fatal_kind kind, const refusal_figures& figures);
    fatal_kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // The figures of a refusal for more than a song holds; none for every other condition.
    const std::optional<refusal_figures>& refusal() const noexcept { return refusal_; }
    // The condition met because a call of the system failed with `error` (an errno value),
    // which the library hands to its callers: Fatal::of_system(kind, errno) right after the call.
    static Fatal of_system(fatal_kind kind, int error) {
        Fatal fatal(kind);
        fatal.system_error_ = error;
        return fatal;
    }
    // The errno value of a system call's failure behind it; 0 for every other condition.
    int system_error() const noexcept { return system_error_; }

private:
    fatal_kind kind_;
    std::string detail_;
    std::optional<refusal_figures> refusal_;
    int system_error_ = 0;
};

}  // namespace velmar
