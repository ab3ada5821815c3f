// SPDX-License-Identifier: MIT
// xm_check: confirms that the generator writes the module it describes, using libxmp as the
// independent XM reader. Each case generates a module in memory, loads it from there, and
// compares what libxmp decoded with what the generator says it wrote: counts, orders, rows, the
// note and instrument of every cell (over all three cell encodings), sample lengths, loops,
// resolution and every decoded frame. It also checks the size bookkeeping used by --target-mb.
#include <xmp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "xm_generator.hpp"

namespace {

using velmar::bench::Cell;
using velmar::bench::CellEncoding;
using velmar::bench::GeneratorOptions;

// Runs a table of option sets through the generator and compares the result with what libxmp
// decodes. run_case collects the generated bytes, loads them and hands the decoded module to
// check_patterns and check_samples, which rebuild the expected content from the same options
// instead of parsing the bytes. That works because equal options give equal content. One Problems
// object per case gathers the differences, and the sizing cases use the size functions without
// libxmp. The exit status is 1 if any case failed.
struct Case {
    const char* name;
    GeneratorOptions options;
};

// Collects the first few differences of one case.
class Problems {
public:
    // Both sides are widened to long long, so bools, signed libxmp fields and unsigned options
    // compare by value. Five differences are written out, but count_ keeps rising, so a sample
    // with thousands of wrong frames stays readable and still fails.
    template <typename A, typename B>
    void expect_eq(const A& got, const B& want, const std::string& what) {
        const auto g = static_cast<long long>(got), w = static_cast<long long>(want);
        if (g == w) return;
        if (++count_ <= 5) {
            std::ostringstream s;
            s << "  " << what << ": got " << g << ", expected " << w << "\n";
            text_ += s.str();
        }
    }
    // Compares two fixed unequal values, so the text always ends in "got 0, expected 1".
    void fail(const std::string& what) { expect_eq(0, 1, what); }
    bool ok() const { return count_ == 0; }
    const std::string& text() const { return text_; }

private:
    int count_ = 0;
    std::string text_;
};

// libxmp's note numbering: notes move up one octave; an XM key-off becomes XMP_KEY_OFF, or
// XMP_KEY_FADE when the cell also names an instrument (libxmp follows the replayer there).
bool same_note(int libxmp, std::uint8_t xm_note) {
    if (xm_note == 97) return libxmp == XMP_KEY_OFF || libxmp == XMP_KEY_FADE;
    // 0 means no note on both sides and must not be shifted; XM note 1 becomes 13 and 96 becomes
    // 108.
    return libxmp == (xm_note == 0 ? 0 : xm_note + 12);
}

// The loop stops at the smaller of the two pattern counts, so a module with too few patterns is
// not indexed past its end; run_case has already reported the count itself.
void check_patterns(const GeneratorOptions& o, const xmp_module& m, Problems& p) {
    std::array<unsigned, 3> encodings{};
    for (unsigned pat = 0; pat < o.patterns && pat < static_cast<unsigned>(m.pat); ++pat) {
        const xmp_pattern* xp = m.xxp[pat];
        p.expect_eq(xp->rows, o.rows, "rows of pattern " + std::to_string(pat));
        // A track with fewer rows than expected would be read past its end below.
        if (xp->rows != static_cast<int>(o.rows)) continue;
        const std::vector<Cell> cells = velmar::bench::pattern_cells(o, pat);
        for (unsigned row = 0; row < o.rows; ++row) {
            for (unsigned ch = 0; ch < o.channels; ++ch) {
                // Cells are stored row by row: with 16 channels, row 2 channel 3 is index 35.
                const Cell& c = cells[row * o.channels + ch];
                // Counts the encodings the generator drew, since libxmp's events no longer show
                // how a cell was stored.
                ++encodings[static_cast<unsigned>(c.encoding)];
                // A libxmp pattern holds a track number for each channel; the events are in the
                // shared track table.
                const xmp_event& e = m.xxt[xp->index[ch]]->event[row];
                const std::string where = "pattern " + std::to_string(pat) + " row " +
                                          std::to_string(row) + " channel " + std::to_string(ch);
                if (!same_note(e.note, c.note))
                    p.expect_eq(e.note, c.note, "note (libxmp numbering) at " + where);
                p.expect_eq(e.ins, c.instrument, "instrument at " + where);
            }
        }
    }
    // Dense data means every encoding shows up once there are a few hundred cells.
    if (std::size_t{o.patterns} * o.rows * o.channels >= 500) {
        // The order must follow the numeric values of CellEncoding, which index the counters. A
        // case of 128 one-row, one-channel patterns has 128 cells and skips this test; 2 patterns
        // of 32 rows and 8 channels give 512 and take it.
        const char* names[] = {"empty", "packed", "unpacked"};
        for (unsigned k = 0; k < 3; ++k)
            if (encodings[k] == 0) p.fail(std::string("no ") + names[k] + " cells");
    }
}

void check_samples(const GeneratorOptions& o, const xmp_module& m, Problems& p) {
    for (unsigned i = 0; i < o.instruments && i < static_cast<unsigned>(m.ins); ++i) {
        const xmp_instrument& xi = m.xxi[i];
        p.expect_eq(xi.nsm, o.samples_per_instrument, "samples of instrument " + std::to_string(i));
        // The sub-instrument array is only as long as nsm says, so a wrong count ends the work on
        // this instrument.
        if (xi.nsm != static_cast<int>(o.samples_per_instrument)) continue;
        for (unsigned s = 0; s < o.samples_per_instrument; ++s) {
            const std::string what = "sample " + std::to_string(i) + "." + std::to_string(s);
            // Sub-instruments refer to one sample table for the whole module, so the index is
            // checked before use.
            const int sid = xi.sub[s].sid;
            if (sid < 0 || sid >= m.smp) {
                p.fail(what + " has no sample");
                continue;
            }
            const xmp_sample& xs = m.xxs[sid];
            p.expect_eq(xs.len, o.frames_per_sample, what + " length");
            p.expect_eq((xs.flg & XMP_SAMPLE_16BIT) != 0, o.bits == 16, what + " 16-bit flag");
            const auto loop = velmar::bench::sample_loop(o, i, s);
            // Type 1 must set the loop flag alone, while type 2 must set both this flag and the
            // ping-pong one.
            p.expect_eq((xs.flg & XMP_SAMPLE_LOOP) != 0, loop.type != 0, what + " loop flag");
            p.expect_eq((xs.flg & XMP_SAMPLE_LOOP_BIDIR) != 0, loop.type == 2,
                        what + " ping-pong flag");
            if (loop.type != 0) {
                // libxmp keeps an end position in frames where XM keeps a length in bytes: start
                // 1200 and length 3800 must come back as 1200 and 5000.
                p.expect_eq(xs.lps, loop.start, what + " loop start");
                p.expect_eq(xs.lpe, loop.start + loop.length, what + " loop end");
            }
            // Comparing frames needs the full length; a wrong one is already recorded above.
            if (xs.len != static_cast<int>(o.frames_per_sample) || xs.data == nullptr) continue;
            // These are absolute values, not the stored differences, so the comparison covers the
            // delta coding as well as the noise.
            const std::vector<std::int16_t> want = velmar::bench::sample_frames(o, i, s);
            for (std::size_t f = 0; f < want.size(); ++f) {
                // libxmp's data pointer is to unsigned bytes, so an 8-bit frame needs the cast:
                // 0xFF has to read as -1.
                int got = o.bits == 16 ? reinterpret_cast<const std::int16_t*>(xs.data)[f]
                                       : static_cast<std::int8_t>(xs.data[f]);
                p.expect_eq(got, want[f], what + " frame " + std::to_string(f));
            }
        }
    }
}

bool run_case(const Case& c) {
    const GeneratorOptions& o = c.options;
    Problems p;
    std::vector<std::uint8_t> bytes;
    // The bytes are copied at once because the generator reuses or frees its buffer after the
    // callback returns.
    velmar::bench::generate_xm(o, [&](const std::uint8_t* d, std::size_t n) {
        p.expect_eq(n > 0 && n <= 64 * 1024, true, "chunk size within 1..65536");
        bytes.insert(bytes.end(), d, d + n);
    });
    p.expect_eq(bytes.size(), velmar::bench::module_size(o), "module size");

    xmp_context ctx = xmp_create_context();
    const int rc = xmp_load_module_from_memory(ctx, bytes.data(), static_cast<long>(bytes.size()));
    p.expect_eq(rc, 0, "xmp_load_module_from_memory result");
    // There is module data to query and release only after a successful load; the context is freed
    // on both paths.
    if (rc == 0) {
        xmp_module_info mi;
        xmp_get_module_info(ctx, &mi);
        const xmp_module& m = *mi.mod;
        // libxmp appends one empty pattern of its own, for orders naming a missing pattern.
        p.expect_eq(m.pat, o.patterns + 1, "patterns (with libxmp's extra one)");
        p.expect_eq(m.chn, o.channels, "channels");
        p.expect_eq(m.ins, o.instruments, "instruments");
        p.expect_eq(m.smp, o.instruments * o.samples_per_instrument, "samples");
        p.expect_eq(m.len, o.patterns > 0 ? o.patterns : 1, "song length");
        // Speed and bpm are constants in generate_xm and must be changed there and here together.
        p.expect_eq(m.spd, 6, "speed");
        p.expect_eq(m.bpm, 125, "bpm");
        for (unsigned i = 0; i < o.patterns; ++i)
            p.expect_eq(m.xxo[i], i, "order " + std::to_string(i));
        check_patterns(o, m, p);
        check_samples(o, m, p);
        xmp_release_module(ctx);
    }
    xmp_free_context(ctx);

    std::printf("%s %s\n%s", p.ok() ? "ok  " : "FAIL", c.name, p.text().c_str());
    return p.ok();
}

// --target-mb sizing: the module lands at or below the target, less than one frame step short.
bool run_sizing_case(const char* name, GeneratorOptions o, std::uint64_t target) {
    Problems p;
    // Replaces whatever frame count the caller passed.
    o.frames_per_sample = velmar::bench::frames_for_target(o, target);
    const std::uint64_t size = velmar::bench::module_size(o);
    // Bytes added when every sample grows by one frame. Both cases in main give 256: 128
    // instruments x 1 sample x 2 bytes, and 128 x 2 x 1.
    const std::uint64_t step =
        std::uint64_t{o.instruments} * o.samples_per_instrument * (o.bits == 16 ? 2 : 1);
    p.expect_eq(size <= target, true, "size " + std::to_string(size) + " within target");
    // The subtraction is unsigned, so a size above the target wraps to a huge value and fails here
    // too. The bound holds only for targets large enough for at least one frame per sample.
    p.expect_eq(target - size < step, true, "size " + std::to_string(size) + " close to target");
    std::printf("%s %s\n%s", p.ok() ? "ok  " : "FAIL", name, p.text().c_str());
    return p.ok();
}

// Lets each case fit on one line. The arguments are positional: make(3, 5, 256, 4, 3, 777, 8, 2)
// is 3 patterns, 5 channels, 256 rows, 4 instruments of 3 samples, 777 frames, 8 bits, seed 2.
GeneratorOptions make(unsigned patterns, unsigned channels, unsigned rows, unsigned instruments,
                      unsigned samples, std::uint32_t frames, unsigned bits, std::uint64_t seed) {
    GeneratorOptions o;
    o.patterns = patterns;
    o.channels = channels;
    o.rows = rows;
    o.instruments = instruments;
    o.samples_per_instrument = samples;
    o.frames_per_sample = frames;
    o.bits = bits;
    o.seed = seed;
    return o;
}

}  // namespace

int main() {
    // The sets aim at the edges: 256 rows, one-frame samples that cannot loop, the largest pattern
    // and channel counts, and instruments that end after their short header.
    const Case cases[] = {
        {"16 channels, 16-bit samples", make(6, 16, 64, 12, 1, 5000, 16, 1)},
        {"8-bit samples, several per instrument", make(3, 5, 256, 4, 3, 777, 8, 2)},
        {"most patterns NTK holds, one-row patterns, one-frame samples",
         make(128, 1, 1, 128, 1, 1, 8, 3)},
        {"all XM patterns and channels", make(256, 32, 64, 2, 1, 64, 16, 4)},
        {"instruments without samples", make(2, 8, 32, 5, 0, 0, 16, 5)},
        {"17 channels, 129 patterns (beyond NTK)", make(129, 17, 16, 1, 1, 100, 16, 6)},
    };
    unsigned passed = 0, failed = 0;
    // The conditional picks which counter is incremented.
    for (const Case& c : cases) (run_case(c) ? passed : failed)++;

    // The 0 frames are a placeholder that run_sizing_case overwrites.
    const GeneratorOptions big = make(128, 16, 64, 128, 1, 0, 16, 7);
    (run_sizing_case("sizing 16-bit to 10 MiB", big, 10u << 20) ? passed : failed)++;
    GeneratorOptions big8 = big;
    big8.bits = 8;
    big8.samples_per_instrument = 2;
    (run_sizing_case("sizing 8-bit, two samples, to 3 MiB", big8, 3u << 20) ? passed : failed)++;

    std::printf("%u passed, %u failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
