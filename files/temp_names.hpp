// SPDX-License-Identifier: MIT
// The temporary file's name, the same rule on every platform: a hidden name in the destination's
// own directory (so that moving the file into place stays on one file system and cannot fail
// half-way), short whatever the length of the destination's name, and not used twice by one
// process, whatever number of threads make files at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace velmar {

// How many names a temporary file tries before the directory counts as one that takes no file.
inline constexpr unsigned temp_name_attempts = 100;

// ".velmar-PROCESS-N.tmp", N a number below 1,000,000 that the process has not given out yet
// (until it has given out all of them).
inline std::string temp_file_name(unsigned long process) {
    static const auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    static std::atomic<unsigned long long> serial{0};
    // 7919 is prime, so the steps go through every number below 1,000,000 before one repeats.
    const unsigned long long n = (seed + serial.fetch_add(1) * 7919ull) % 1000000;
    return ".velmar-" + std::to_string(process) + "-" + std::to_string(n) + ".tmp";
}

}  // namespace velmar
