// SPDX-License-Identifier: MIT
// In-memory stand-ins for the console and the destination, for the tests and the fuzzer, which
// run the conversion core without files or standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// What the core makes of a module: the bytes every destination must receive.
inline std::vector<std::uint8_t> converted(const std::vector<std::uint8_t>& xm) {
    MemorySource source(xm);
    MemoryDestination destination;
    StringConsole console;
    convert_module(source, destination, console);
    return destination.sink.bytes;
}

}  // namespace velmar
