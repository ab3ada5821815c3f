// SPDX-License-Identifier: MIT
// In-memory stand-ins for the console and the destination, for the tests and the fuzzer, which
// run the conversion core without files or standard output.
#pragma once

#include <string>
#include <string_view>

#include "convert.hpp"

namespace velmar {

// Keeps the whole console transcript.
class StringConsole final : public Console {
public:
    void print(std::string_view text) override { out.append(text); }
    std::string out;
};

// Collects the NTK bytes, and records whether the destination was created at all.
class MemoryDestination final : public Destination {
public:
    ByteSink& create() override {
        created = true;
        return sink;
    }
    bool created = false;
    MemorySink sink;
};

}  // namespace velmar
