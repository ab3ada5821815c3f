// SPDX-License-Identifier: MIT
// make_xm: writes one generated XM module (see xm_generator.hpp) to a file.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "xm_generator.hpp"

namespace {

// Turns the command line into a GeneratorOptions and streams the module built from it into one
// file. Options are read in a single pass into locals of main, then checked, and a size target is
// converted to a frame count before the file is opened. Errors found while parsing or validating
// go through fail and exit with 2; file errors and exceptions exit with 1.
constexpr std::string_view usage =
    "usage: make_xm --output PATH [options]\n"
    "  --patterns N     patterns, 0-256 (default 128)\n"
    "  --channels N     channels, 1-32 (default 16)\n"
    "  --rows N         rows per pattern, 1-256 (default 64)\n"
    "  --instruments N  instruments, 0-128 (default 128)\n"
    "  --samples N      samples per instrument, 0-16 (default 1)\n"
    "  --frames N       frames per sample (default 4096)\n"
    "  --target-mb N    pick the frames per sample for a module of about N MiB\n"
    "  --bits 8|16      sample resolution (default 16)\n"
    "  --seed N         seed of all generated content (default 1)\n";

// True only if the whole text is one decimal number that fits 64 bits. from_chars takes no leading
// blank or plus sign, and "12x" stops at the x, so the end test rejects it although value already
// holds 12.
bool parse_number(std::string_view text, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

int fail(std::string_view message) {
    std::cerr << "make_xm: " << message << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    velmar::bench::GeneratorOptions options;
    std::string output;
    std::uint64_t target_mb = 0;

    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << usage;
            return 0;
        }
        // Help was handled above because it alone takes no value. Any other argument, even an
        // unknown one, consumes the next.
        if (i + 1 >= argc) return fail(std::string(flag) + " needs a value");
        std::string_view text = argv[++i];
        if (flag == "--output" || flag == "-o") {
            output = text;
            continue;
        }
        std::uint64_t value = 0;
        if (!parse_number(text, value)) return fail(std::string(flag) + ": not a number");
        // Guards the narrowing only; the real limits are in validate. Without it 4294967297 would
        // shrink to 1 and pass as a legal count.
        auto small = [&](unsigned& field) {
            if (value > 0xFFFF) return false;
            field = static_cast<unsigned>(value);
            return true;
        };
        bool ok = true;
        if (flag == "--patterns")
            ok = small(options.patterns);
        else if (flag == "--channels")
            ok = small(options.channels);
        else if (flag == "--rows")
            ok = small(options.rows);
        else if (flag == "--instruments")
            ok = small(options.instruments);
        else if (flag == "--samples")
            ok = small(options.samples_per_instrument);
        else if (flag == "--bits")
            ok = small(options.bits);
        else if (flag == "--seed")
            options.seed = value;
        else if (flag == "--target-mb")
            target_mb = value;
        else if (flag == "--frames") {
            ok = value <= 0xFFFFFFFFu;
            options.frames_per_sample = static_cast<std::uint32_t>(value);
        } else
            return fail("unknown option " + std::string(flag));
        if (!ok) return fail(std::string(flag) + ": value out of range");
    }
    if (output.empty()) return fail("--output is required");

    try {
        // Sizing generates every pattern, so the options must be in range before it runs. The
        // second call checks the frame count it produced.
        if (std::string why = velmar::bench::validate(options); !why.empty()) return fail(why);
        if (target_mb > 0)
            options.frames_per_sample =
                velmar::bench::frames_for_target(options, target_mb * 1024 * 1024);
        if (std::string why = velmar::bench::validate(options); !why.empty()) return fail(why);

        // Opening truncates an existing file, so it waits until the options have passed.
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        if (!file) {
            std::cerr << "make_xm: cannot create " << output << "\n";
            return 1;
        }
        velmar::bench::generate_xm(options, file);
        // Closing flushes the last buffered bytes; a failure there shows only in the stream state
        // tested next.
        file.close();
        if (!file) {
            std::cerr << "make_xm: cannot write " << output << "\n";
            return 1;
        }
        std::cout << output << ": " << velmar::bench::module_size(options) << " bytes, "
                  << options.patterns << " patterns, " << options.instruments << " instruments, "
                  << options.frames_per_sample << " frames per sample, " << options.bits
                  << "-bit\n";
    } catch (const std::exception& e) {
        // Also reached when frames_for_target finds no sample to size.
        std::cerr << "make_xm: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
