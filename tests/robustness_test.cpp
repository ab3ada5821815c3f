// SPDX-License-Identifier: MIT
// Damaged sources and failing disks: Velmar ends with status 0 and a complete NTK file, or with
// status 1, its message and no file. Never a signal, a sanitizer report, a partial file or a
// changed existing destination.
//
// The truncation sweep runs the core on prefixes of a fixture and of real modules. What each
// prefix must give is worked out by an independent walk of the XM layout (`predict`): where the
// header, every pattern and every instrument begin and end, how the size fields are followed,
// and so which stage the source ends in. For the prefixes that end in the instrument stage the
// output is also compared with the conversion of the whole file: everything the prefix still
// holds converts to the same bytes, and what it lacks becomes silence or fill instruments.
// A sample of the prefixes, and every fault case, goes through the real binary.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert.hpp"
#include "corpus.hpp"
#include "doubles.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

namespace fs = std::filesystem;
using namespace velmar;
using velmar::test::Bytes;
using velmar::test::entries;
using velmar::test::read_file;
using velmar::test::run_velmar;
using velmar::test::RunResult;
using velmar::test::small_module;
using velmar::test::TempDir;
using velmar::test::u16_at;
using velmar::test::u32_at;
using velmar::test::write_file;
using velmar::test::xm_header_extent;
using velmar::test::XmBuilder;
using velmar::test::XmHeaderExtent;
using velmar::test::XmSample;

namespace {

// ---------------------------------------------------------------------------------------------
// The independent walk of an XM source of n bytes (the first n bytes of `xm`)
// ---------------------------------------------------------------------------------------------

// A refusal in the instruments (an Ogg sample) comes after the destination was created.
enum class Outcome { refused, truncated_in_patterns, refused_in_instruments, converted };

struct Record {
    std::uint64_t xm_start = 0;  // where the XM instrument begins
    std::uint64_t data_at = 0;   // where its sample data begins
    bool sample = false;         // slot 0 holds a converted sample
    std::uint32_t frames = 0;
    std::uint32_t held = 0;  // frames the source holds; the rest are silence
};

struct Prediction {
    Outcome outcome = Outcome::converted;
    std::string_view message;  // of a refusal
    std::string_view warning;  // instrument-stage warning, if any
    unsigned patterns = 0;
    std::uint64_t patterns_at = 0;  // where the first pattern header is looked for
    unsigned marks = 0;             // instruments taken up
    std::vector<Record> records;    // the records before the fill instruments
    std::uint64_t ntk_size = 0;
    std::vector<std::uint64_t> boundaries;  // where XM structures begin and end
};

// The layout rules: the module header's size field (from byte 60) is followed when it is at
// least 20 and within the source; a pattern header longer than 9 bytes is followed when its bytes
// exist; an instrument header size (0 counting as 263) is followed when it is at least 29 and
// within the source, else it is 29 bytes without samples and 263 with; sample headers are 40
// bytes; an instrument fails the sample-length check when any of its samples' stored bytes (the
// length, or for ADPCM 16 + (length + 1) / 2) are at least the bytes that followed the
// patterns. A module that declares more than 128 instruments and gets
// through all 128 says that the others were dropped.
Prediction predict(const Bytes& xm, std::uint64_t n) {
    Prediction p;
    auto mark = [&](std::uint64_t at) { p.boundaries.push_back(at); };
    auto refuse = [&](Outcome o, std::string_view m) {
        p.outcome = o;
        p.message = m;
        return p;
    };

    Bytes raw(80, 0);
    std::copy_n(xm.begin(), std::min<std::uint64_t>(n, 80), raw.begin());
    mark(17), mark(60), mark(80);
    if (n < 17 || std::memcmp(raw.data(), "Extended Module: ", 17) != 0)
        return refuse(Outcome::refused, message::not_xm);
    if (u16_at(raw, 68) > 16) return refuse(Outcome::refused, message::too_many_tracks);
    p.patterns = u16_at(raw, 70);
    if (p.patterns > 128) return refuse(Outcome::refused, message::too_many_patterns);
    const std::uint32_t header_size = u32_at(raw, 60);
    const XmHeaderExtent header = xm_header_extent(header_size, n);
    mark(336), mark(60ull + header_size);
    if (n < 80 || n < header.read) return refuse(Outcome::refused, message::source_truncated);
    std::uint64_t pos = header.end;
    const std::uint16_t version = u16_at(raw, 58);
    const bool instruments_first = version < 0x0104;  // 1.02 and 1.03
    const std::uint64_t pattern_header = version <= 0x0102 ? 8 : 9;

    // One instrument's headers from pos: what the instrument stage needs of them, or nothing
    // when the source ends inside them.
    struct Headers {
        std::uint64_t start = 0;
        unsigned samples = 0;
        std::vector<std::uint64_t> stored;  // data bytes a sample (ADPCM: 16 + half a byte a frame)
        std::uint32_t first_length = 0;
        std::uint8_t first_type = 0;
        bool first_adpcm = false;
    };
    auto read_headers = [&]() -> std::optional<Headers> {
        Headers h;
        h.start = pos;
        mark(pos);
        const std::uint64_t available = n - pos;
        if (available < 29) return std::nullopt;
        const std::uint32_t size_field = u32_at(xm, pos);
        h.samples = u16_at(xm, pos + 27);
        const std::uint64_t declared = size_field == 0 ? 263 : size_field;  // 0 means 263
        const std::uint64_t header_bytes =
            declared >= 29 && declared <= available ? declared : (h.samples != 0 ? 263 : 29);
        mark(pos + 29), mark(pos + header_bytes);
        if (available < header_bytes) return std::nullopt;
        pos += header_bytes;
        for (unsigned j = 0; j < h.samples; ++j) {
            if (n - pos < 40) return std::nullopt;
            const std::uint32_t length = u32_at(xm, pos);
            const std::uint8_t type = xm[pos + 14];
            const bool adpcm = xm[pos + 17] == 0xAD && (type & 0x30) == 0;
            h.stored.push_back(adpcm ? 16 + (std::uint64_t{length} + 1) / 2 : length);
            if (j == 0) h.first_length = length, h.first_type = type, h.first_adpcm = adpcm;
            pos += 40;
            mark(pos);
        }
        return h;
    };

    const unsigned declared_instruments = u16_at(raw, 72);
    const unsigned count = std::min<unsigned>(declared_instruments, 128);
    std::vector<Headers> kept;
    if (instruments_first) {
        // All headers before the patterns, those beyond 128 too; a cut inside them is fatal.
        for (unsigned k = 0; k < declared_instruments; ++k) {
            const std::optional<Headers> h = read_headers();
            if (!h) return refuse(Outcome::truncated_in_patterns, message::source_truncated);
            if (k < count) kept.push_back(*h);
        }
    }

    p.patterns_at = pos;
    for (unsigned i = 0; i < p.patterns; ++i) {
        mark(pos);
        if (n - pos < pattern_header)
            return refuse(Outcome::truncated_in_patterns, message::source_truncated);
        const std::uint32_t length = u32_at(xm, pos);
        const std::uint16_t packed = u16_at(xm, pos + pattern_header - 2);
        pos += pattern_header;
        mark(pos);
        if (length > pattern_header && n - pos >= length - pattern_header)
            pos += length - pattern_header;
        mark(pos);
        if (n - pos < packed)
            return refuse(Outcome::truncated_in_patterns, message::source_truncated);
        pos += packed;
    }
    mark(pos);

    const std::uint64_t bytes_left = n - pos;
    for (unsigned k = 0; k < count; ++k) {
        p.marks = k + 1;
        Record r;
        std::optional<Headers> read;
        if (instruments_first) {
            read = kept[k];
        } else {
            read = read_headers();
            if (!read) {
                p.warning = message::warn_truncated;
                break;
            }
        }
        const Headers& h = *read;
        r.xm_start = h.start;
        r.data_at = pos;
        // After the patterns the 1.04 layout still holds this instrument's headers, so a sample
        // that would take all of those bytes is damaged; in the older layouts they are sample
        // data alone.
        if (std::any_of(h.stored.begin(), h.stored.end(), [&](std::uint64_t l) {
                return instruments_first ? l > bytes_left : l >= bytes_left;
            })) {
            p.warning = message::warn_sample_length;
            break;
        }
        if (h.samples != 0) {
            // An Ogg stream (bytes 4 to 7 of the data "OggS") in the sample converted ends the run.
            if (h.stored[0] >= 8 && n - pos >= 8 && std::memcmp(&xm[pos + 4], "OggS", 4) == 0)
                return refuse(Outcome::refused_in_instruments, message::ogg_sample);
            const bool sixteen = (h.first_type & 0x10) != 0;
            const bool stereo = (h.first_type & 0x20) != 0;
            const std::uint64_t width = sixteen ? 2 : 1;
            const std::uint64_t there = std::min<std::uint64_t>(h.stored[0], n - pos);
            r.sample = true;
            std::uint64_t held;
            if (h.first_adpcm) {
                r.frames = h.first_length;
                held = there < 16 ? 0 : 2 * (there - 16);
            } else if (stereo) {
                // Left channel first: a frame is there with its right channel's value.
                r.frames = static_cast<std::uint32_t>(h.first_length / width / 2);
                held = there > r.frames * width ? (there - r.frames * width) / width : 0;
            } else {
                r.frames = static_cast<std::uint32_t>(h.first_length / width);
                held = there / width;
            }
            r.held = static_cast<std::uint32_t>(std::min<std::uint64_t>(held, r.frames));
        }
        p.records.push_back(r);  // the record stands from here on, even if its data is cut
        for (std::uint64_t l : h.stored) {
            if (n - pos < l) {
                p.warning = message::warn_truncated;
                break;
            }
            pos += l;
            mark(pos);
        }
        if (!p.warning.empty()) break;
    }

    if (p.warning.empty() && u16_at(raw, 72) > 128) p.warning = message::warn_instruments_dropped;

    p.ntk_size = ntk_constant_size + std::uint64_t{ntk_pattern_block_size} * p.patterns +
                 ntk_record_size_without_sample * (128 - p.records.size());
    for (const Record& r : p.records)
        p.ntk_size += r.sample ? ntk_record_size_with_sample_base + 2ull * r.frames
                               : ntk_record_size_without_sample;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Running the core in memory
// ---------------------------------------------------------------------------------------------

struct CoreRun {
    bool refused = false;
    std::string message;
    bool created = false;
    std::string transcript;
    Bytes ntk;
    std::uint64_t announced = 0;  // the size hints, added up
    bool wrote_unannounced = false;
};

CoreRun run_core(const Bytes& xm, std::uint64_t n) {
    MemorySource source({xm.data(), static_cast<std::size_t>(n)});
    MemoryDestination destination;
    StringConsole console;
    CoreRun r;
    try {
        convert_module(source, destination, console);
    } catch (const Fatal& f) {
        r.refused = true;
        r.message = f.what();
    }
    r.created = destination.created;
    r.transcript = std::move(console.out);
    r.ntk = std::move(destination.sink.bytes);
    r.announced = destination.sink.announced;
    r.wrote_unannounced = destination.sink.wrote_unannounced;
    return r;
}

Bytes fill_record() {
    Bytes r(ntk_instrument_name_size, 0);
    r.push_back(0xFF);
    r.push_back(0x00);
    r.insert(r.end(), ntk_instrument_default_block.begin(), ntk_instrument_default_block.end());
    r.resize(ntk_record_size_without_sample, 0);
    return r;
}

std::uint64_t record_size(const Record& r) {
    return r.sample ? ntk_record_size_with_sample_base + 2ull * r.frames
                    : ntk_record_size_without_sample;
}

// How the runs checked against a prediction ended, for the figures printed at the end.
std::map<std::string, std::size_t> outcomes;

std::string outcome_label(const Prediction& p) {
    std::string_view text = p.outcome != Outcome::converted ? p.message
                            : p.warning.empty()             ? std::string_view("converted")
                                                            : p.warning;
    std::string label;
    for (char c : text)
        if (c != '\n') label += c;
    if (p.outcome == Outcome::truncated_in_patterns) return label + " (in the patterns)";
    return p.outcome == Outcome::converted && !p.warning.empty() ? "converted, " + label : label;
}

// Checks one prefix against its prediction. `whole` is the conversion of the complete file and
// `whole_p` its prediction, for the byte comparison of what the prefix still holds.
void check_prefix(std::uint64_t n, const CoreRun& run, const Prediction& p,
                  const CoreRun* whole = nullptr, const Prediction* whole_p = nullptr) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    ++outcomes[outcome_label(p)];
    if (p.outcome != Outcome::converted) {
        ASSERT_TRUE(run.refused);
        EXPECT_EQ(run.message, p.message);
        // Only a source that ends in the patterns has got as far as creating the destination.
        EXPECT_EQ(run.created, p.outcome == Outcome::truncated_in_patterns ||
                                   p.outcome == Outcome::refused_in_instruments);
        return;
    }
    ASSERT_FALSE(run.refused) << run.message;
    ASSERT_EQ(run.ntk.size(), p.ntk_size);
    // The size hints (from which a file claims its disk space) add up to the file's size, and
    // each came before the bytes it announced.
    EXPECT_EQ(run.announced, run.ntk.size());
    EXPECT_FALSE(run.wrote_unannounced);
    // The instrument line: one mark per instrument taken up, then the warning if any.
    const std::string tail = std::string(message::instrument_label) +
                             std::string(p.marks, progress_mark) + std::string(p.warning);
    ASSERT_GE(run.transcript.size(), tail.size());
    EXPECT_EQ(run.transcript.substr(run.transcript.size() - tail.size()), tail);

    if (whole == nullptr || whole->refused || whole->ntk.empty()) return;
    const std::size_t patterns_end =
        ntk_song_header_size + ntk_pattern_table_size + ntk_pattern_block_size * p.patterns;
    // Where the instrument headers come first, a prefix that cuts one whose size it then
    // cannot follow walks to other patterns.
    if (p.patterns_at == whole_p->patterns_at) {
        ASSERT_TRUE(std::equal(run.ntk.begin(), run.ntk.begin() + patterns_end, whole->ntk.begin()))
            << "song header or patterns differ from the whole file's";
    }
    ASSERT_TRUE(std::equal(run.ntk.end() - ntk_fixed_sections_size, run.ntk.end(),
                           whole->ntk.end() - ntk_fixed_sections_size))
        << "fixed sections differ from the whole file's";

    std::uint64_t at = patterns_end, whole_at = patterns_end;
    for (std::size_t i = 0; i < 128; ++i) {
        if (i >= p.records.size()) {
            const Bytes fill = fill_record();
            ASSERT_TRUE(std::equal(fill.begin(), fill.end(), run.ntk.begin() + at))
                << "record " << i << " is not a fill instrument";
            at += fill.size();
            continue;
        }
        const Record& r = p.records[i];
        const bool same_instrument =
            i < whole_p->records.size() && whole_p->records[i].xm_start == r.xm_start &&
            whole_p->records[i].data_at == r.data_at && whole_p->records[i].frames == r.frames;
        if (same_instrument) {
            Bytes expected(whole->ntk.begin() + whole_at,
                           whole->ntk.begin() + whole_at + record_size(r));
            const std::size_t frames_at = ntk_instrument_head_size + ntk_slot_fixed_size;
            std::fill(expected.begin() + frames_at + 2 * r.held,
                      expected.begin() + frames_at + 2 * r.frames, 0);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), run.ntk.begin() + at))
                << "record " << i << " differs from the whole file's (frames held " << r.held
                << " of " << r.frames << ")";
        } else {
            // The prefix walked differently from the whole file (a header size that points past
            // the cut falls back to the fixed layout): only the shape of the record is known.
            ASSERT_EQ(run.ntk[at + ntk_instrument_head_size],
                      r.sample ? ntk_slot_present : ntk_slot_empty);
            if (r.sample) {
                ASSERT_EQ(
                    run.ntk[at + ntk_instrument_head_size + ntk_slot_fixed_size + 2 * r.frames],
                    ntk_slot_end_byte);
            }
        }
        at += record_size(r);
        if (i < whole_p->records.size())
            whole_at += record_size(whole_p->records[i]);
        else
            whole_at += ntk_record_size_without_sample;
    }
}

// ---------------------------------------------------------------------------------------------
// Running the real binary
// ---------------------------------------------------------------------------------------------

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A refused run: status 1, the message last on standard output, nothing on standard error.
void expect_refusal(const RunResult& e, std::string_view message) {
    ASSERT_FALSE(!e.exited) << "killed by signal " << e.status << "\n" << e.err;
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(ends_with(e.out, message))
        << "stdout ends: " << e.out.substr(e.out.size() > 120 ? e.out.size() - 120 : 0);
    EXPECT_EQ(e.err, "");
}

void expect_success(const RunResult& e) {
    ASSERT_FALSE(!e.exited) << "killed by signal " << e.status << "\n" << e.err;
    EXPECT_EQ(e.status, 0) << e.out;
    EXPECT_TRUE(ends_with(e.out, message::success));
    EXPECT_EQ(e.err, "");
}

// The binary on the first n bytes of `xm`, with an existing destination whose bytes must
// survive a refusal; the outcome must match the core's (already checked) run.
void check_prefix_with_binary(const Bytes& xm, std::uint64_t n, const CoreRun& core) {
    SCOPED_TRACE("binary on a prefix of " + std::to_string(n) + " bytes");
    TempDir dir;
    write_file(dir / "song.xm", Bytes(xm.begin(), xm.begin() + static_cast<std::ptrdiff_t>(n)));
    const Bytes old = {'o', 'l', 'd'};
    write_file(dir / "out.ntk", old);
    const RunResult e = run_velmar({"song.xm", "out.ntk"}, dir.path());
    if (core.refused) {
        expect_refusal(e, core.message);
        EXPECT_EQ(read_file(dir / "out.ntk"), old);
    } else {
        expect_success(e);
        EXPECT_TRUE(read_file(dir / "out.ntk") == core.ntk) << "file differs from the core's";
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.ntk", "song.xm"}));
}

// ---------------------------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------------------------

// Small, but with every structure whose end can be cut: an empty pattern, a longer pattern
// header, an unpacked pattern; an instrument with three samples (8-bit first, then 16-bit), an
// empty instrument in FastTracker 2's 33 bytes with garbage, a 16-bit first sample of odd byte
// length, an empty instrument stored in 263 bytes, a Sk@le Tracker instrument of 243 bytes, an
// ADPCM sample and stereo samples.
// In the 1.02 and 1.03 layouts (`version`) the same module has its instrument headers before
// the patterns and its sample data after them.
Bytes sweep_fixture(std::uint16_t version = 0x0104) {
    XmBuilder xm;
    xm.version = version;
    xm.title = "sweep";
    xm.channels = 4;
    xm.orders = {0, 1, 2, 1};
    xm.add_pattern(64, {});
    xm.add_pattern_cells(16, {{0, 0, 49, 1}, {3, 2, 97}, {5, 1, {}, {}, 0x40, 0x0F, 6}});
    // Last, so that a cut in its packed data is not caught by a further pattern header.
    auto& longer = xm.add_pattern_cells(8, {{1, 3, 60, 2, 0x20, 0x0C, 0x30}},
                                        velmar::test::CellEncoding::unpacked);
    longer.header_extra = {0xAA, 0xBB, 0xCC, 0xDD};
    longer.header_length = (version <= 0x0102 ? 8 : 9) + 4;

    XmSample first = XmSample::pcm8({1, 2, 3, -4, 5, -6, 7, -8, 9, 10});
    first.loop_start = 2;
    first.loop_length = 6;
    first.type = 1;
    first.name = "first";
    xm.add_instrument(
        "multi", {first, XmSample::pcm16({100, -200, 300, -400}), XmSample::pcm8({-1, -2, -3})});
    auto& ft2 = xm.add_instrument("ft2 empty");
    ft2.stored_size = 33;
    ft2.after_head = {0xDE, 0xAD, 0xBE, 0xEF};
    XmSample odd = XmSample::raw({0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x7F}, XmSample::type_16bit);
    xm.add_instrument("odd", {odd, XmSample::pcm8({4, 4})});
    xm.add_instrument("wide empty").stored_size = 263;
    xm.add_instrument("skale", {XmSample::pcm16({1, 2, 3, 4, 5})}).stored_size = 243;
    // ModPlug ADPCM (odd frame count), then 16-bit stereo with a passed-over 8-bit stereo one.
    xm.add_instrument("adpcm",
                      {XmSample::adpcm({0, 1, 2, 3, 4, 5, 6, 7, -1, -2, -3, -4, -5, -6, -7, -8},
                                       {1, 9, 2, 10, 3, 11, 4})});
    xm.add_instrument("stereo", {XmSample::stereo16({300, -300, 7}, {-1, 1, 9}),
                                 XmSample::stereo8({1, 2}, {3, 4})});
    return xm.bytes();
}

Bytes load_corpus_module(const std::string& name) {
    const fs::path path = velmar::test::corpus_dir() / name;
    Bytes b = read_file(path);
    if (b.empty()) ADD_FAILURE() << "cannot read " << path;
    return b;
}

// Prefix lengths for a module: every boundary of the whole file's walk and its neighbours, and
// `spread` lengths evenly over the file.
std::vector<std::uint64_t> prefix_lengths(const Bytes& xm, std::size_t spread) {
    std::set<std::uint64_t> lengths = {0, xm.size()};
    for (std::uint64_t b : predict(xm, xm.size()).boundaries)
        for (std::uint64_t d : {b - 1, b, b + 1})
            if (b != 0 && d <= xm.size()) lengths.insert(d);
    for (std::size_t i = 1; i < spread; ++i) lengths.insert(xm.size() * i / spread);
    return {lengths.begin(), lengths.end()};
}

std::size_t prefixes_in_memory = 0;
std::size_t prefixes_with_binary = 0;

// Sweeps the given prefixes in memory and every `binary_every`-th of them with the binary.
void sweep(const Bytes& xm, const std::vector<std::uint64_t>& lengths, std::size_t binary_every) {
    const CoreRun whole = run_core(xm, xm.size());
    const Prediction whole_p = predict(xm, xm.size());
    check_prefix(xm.size(), whole, whole_p);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::uint64_t n = lengths[i];
        const CoreRun run = run_core(xm, n);
        check_prefix(n, run, predict(xm, n), &whole, &whole_p);
        ++prefixes_in_memory;
        if (::testing::Test::HasFailure()) return;
        if (i % binary_every == 0 || n == xm.size()) {
            check_prefix_with_binary(xm, n, run);
            ++prefixes_with_binary;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Truncation sweep
// ---------------------------------------------------------------------------------------------

TEST(TruncationSweep, FixtureEveryPrefix) {
    const Bytes xm = sweep_fixture();
    // The walk must see the whole fixture as one sound module, or the sweep proves little.
    const Prediction whole = predict(xm, xm.size());
    ASSERT_EQ(whole.outcome, Outcome::converted);
    ASSERT_EQ(whole.warning, "");
    ASSERT_EQ(whole.records.size(), 7u);
    ASSERT_EQ(whole.records[2].frames, 3u);  // the odd 16-bit length: 7 bytes, 3 frames
    ASSERT_EQ(whole.records[5].frames, 7u);  // ADPCM: 7 frames in 16 + 4 bytes
    ASSERT_EQ(whole.records[6].frames, 3u);  // 16-bit stereo: 12 bytes, 3 frames

    std::vector<std::uint64_t> all(xm.size() + 1);
    for (std::uint64_t n = 0; n <= xm.size(); ++n) all[n] = n;
    // The binary takes every boundary of the walk, and a spread of the rest.
    sweep(xm, all, 41);
    const std::set<std::uint64_t> boundaries(whole.boundaries.begin(), whole.boundaries.end());
    for (std::uint64_t b : boundaries) {
        if (b > xm.size()) continue;
        check_prefix_with_binary(xm, b, run_core(xm, b));
        ++prefixes_with_binary;
        if (HasFailure()) return;
    }
}

TEST(TruncationSweep, OldLayoutsEveryPrefix) {
    // Cut inside the instrument headers kept before the patterns, the file ends before its
    // patterns: fatal, as a cut in the patterns is. Cut in the sample data after them, the
    // song file is complete, as in the 1.04 layout.
    for (const std::uint16_t version : {0x0102, 0x0103}) {
        SCOPED_TRACE(version);
        const Bytes xm = sweep_fixture(version);
        const Prediction whole = predict(xm, xm.size());
        ASSERT_EQ(whole.outcome, Outcome::converted);
        ASSERT_EQ(whole.warning, "");
        ASSERT_EQ(whole.records.size(), 7u);
        // The same song as the 1.04 layout gives.
        const Bytes current = sweep_fixture(0x0104);
        EXPECT_TRUE(run_core(xm, xm.size()).ntk == run_core(current, current.size()).ntk);

        std::vector<std::uint64_t> all(xm.size() + 1);
        for (std::uint64_t n = 0; n <= xm.size(); ++n) all[n] = n;
        sweep(xm, all, 97);
        if (HasFailure()) return;
    }
}

struct CorpusSweep {
    const char* file;
    std::size_t spread;       // evenly spread prefixes, besides the boundaries
    std::size_t binary_runs;  // about this many of them also go through the binary
};

void PrintTo(const CorpusSweep& c, std::ostream* os) { *os << c.file; }

class TruncationSweepCorpus : public ::testing::TestWithParam<CorpusSweep> {};

TEST_P(TruncationSweepCorpus, PrefixesOverTheModule) {
    VELMAR_REQUIRE_CORPUS();
    const Bytes xm = load_corpus_module(GetParam().file);
    ASSERT_FALSE(xm.empty());
    const std::vector<std::uint64_t> lengths = prefix_lengths(xm, GetParam().spread);
    sweep(xm, lengths, std::max<std::size_t>(1, lengths.size() / GetParam().binary_runs));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, TruncationSweepCorpus,
    ::testing::Values(
        // 33-byte empty instruments between sampled ones.
        CorpusSweep{"clanlib-doc__clanbeat.xm", 300, 20},
        // 128 instruments, 124 of them 29-byte empty ones.
        CorpusSweep{"vodovod__vodovod.xm", 300, 20},
        // Empty instruments stored in 263 bytes: cut inside, they fall back to 29.
        CorpusSweep{"bomberclone__cerror-bobmberclone.xm", 300, 20},
        // 243-byte instruments with 16-bit samples.
        CorpusSweep{"flobopuyo__strange_fear2.xm", 300, 20},
        // Refused for its 26 channels once byte 68 is there; truncated or not XM before.
        CorpusSweep{"ri-li__jeu1.xm", 100, 10}),
    [](const auto& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find("__"));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Faults, with the real binary
// ---------------------------------------------------------------------------------------------

std::size_t faults_injected = 0;

// Sets FS_IMMUTABLE_FL on a directory (chattr +i): not even root can create a file in it. The
// flag is cleared again on destruction so the directory can be removed.
class ImmutableDir {
public:
    explicit ImmutableDir(const fs::path& dir) : dir_(dir) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    ~ImmutableDir() {
        if (!ok_) return;
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ok_; }

private:
    fs::path dir_;
    bool ok_ = false;
};

TEST(Faults, DestinationCannotBeCreated) {
    const Bytes xm = small_module();
    struct Case {
        const char* name;
        std::string destination;
    };
    const Case cases[] = {
        {"directory missing", "missing/out.ntk"},
        {"name is an existing directory", "taken.ntk"},
        {"directory not writable", "locked/out.ntk"},
        {"directory immutable", "frozen/out.ntk"},
    };
    const fs::perms read_exec = fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "song.xm", xm);
        fs::create_directory(dir / "taken.ntk");
        fs::create_directory(dir / "locked");
        fs::create_directory(dir / "frozen");
        std::function<void()> in_child;
        std::string binary = VELMAR_BINARY;
        TempDir bin_dir;
        std::unique_ptr<ImmutableDir> frozen;
        if (std::string_view(c.name) == "directory not writable") {
            // Permission bits do not stop root, so a root test runs the converter as nobody, from
            // a copy of the binary in a directory anyone can read (the build tree may not be).
            fs::permissions(dir.path(), read_exec | fs::perms::owner_write);
            fs::permissions(dir / "song.xm", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
            fs::permissions(dir / "locked", read_exec);
            fs::permissions(bin_dir.path(), read_exec | fs::perms::owner_write);
            binary = (bin_dir / "velmar").string();
            fs::copy_file(VELMAR_BINARY, binary);
            fs::permissions(binary, read_exec | fs::perms::owner_write);
            if (::geteuid() == 0) {
                const passwd* nobody = ::getpwnam("nobody");
                if (nobody == nullptr) {
                    ADD_FAILURE() << "no user nobody to drop root to";
                    continue;
                }
                const uid_t uid = nobody->pw_uid;
                const gid_t gid = nobody->pw_gid;
                in_child = [uid, gid] {
                    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                        ::setresuid(uid, uid, uid) != 0)
                        ::_exit(125);
                };
            }
        } else if (std::string_view(c.name) == "directory immutable") {
            frozen = std::make_unique<ImmutableDir>(dir / "frozen");
            if (!frozen->ok()) {
                // Needs CAP_LINUX_IMMUTABLE and a file system with the flag (ext4, xfs, btrfs).
                std::cout << "[ SKIPPED  ] " << c.name << ": cannot set the immutable flag here\n";
                continue;
            }
        }
        const RunResult e = run_velmar({"song.xm", c.destination}, dir.path(), in_child, binary);
        ++faults_injected;
        ASSERT_FALSE(e.exited && (e.status == 125 || e.status == 127))
            << "the converter could not be started (" << e.status << ")";
        expect_refusal(e, message::open_destination);
        EXPECT_EQ(entries(dir.path()),
                  (std::vector<std::string>{"frozen", "locked", "song.xm", "taken.ntk"}));
        for (const char* sub : {"locked", "frozen", "taken.ntk"})
            EXPECT_TRUE(fs::is_empty(dir / sub)) << sub;
    }
}

// A file-size limit in the child makes the write fail part-way (EFBIG once the limit is reached;
// velmar ignores SIGXFSZ itself, so the limit must not kill it whether the shell left the signal
// at its default or ignored it). Whatever the point, no partial file, no temporary file, and the
// existing destination keeps its bytes; a limit of exactly the file size lets the run succeed.
// The large module's file is big enough for disk space to be claimed ahead of the writes.
TEST(Faults, WriteFailsPartWay) {
    XmBuilder large;
    large.add_instrument("long", {XmSample::raw(Bytes(3 << 20, 3))});  // 6 MiB of frames
    const struct {
        const char* what;
        Bytes xm;
    } modules[] = {{"small", small_module()}, {"large", large.bytes()}};
    Bytes old(50000);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);

    for (const auto& m : modules) {
        const std::uint64_t size = predict(m.xm, m.xm.size()).ntk_size;
        const std::uint64_t limits[] = {
            0, 1, ntk_song_header_size - 1, ntk_song_header_size, 4096, size / 2, size - 1, size};
        for (const bool ignored : {true, false})
            for (std::uint64_t limit : limits) {
                SCOPED_TRACE(std::string(m.what) + ", file size limit " + std::to_string(limit) +
                             (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
                TempDir dir;
                write_file(dir / "song.xm", m.xm);
                write_file(dir / "out.ntk", old);
                const RunResult e =
                    run_velmar({"song.xm", "out.ntk"}, dir.path(), [limit, ignored] {
                        ::signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
                        const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(125);
                    });
                ++faults_injected;
                EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.ntk", "song.xm"}));
                if (limit < size) {
                    expect_refusal(e, message::write_destination);
                    EXPECT_TRUE(read_file(dir / "out.ntk") == old)
                        << "existing destination changed";
                } else {
                    expect_success(e);
                    EXPECT_EQ(read_file(dir / "out.ntk").size(), size);
                }
            }
    }
}

TEST(Faults, SourceIsADirectory) {
    TempDir dir;
    fs::create_directory(dir / "song.xm");
    const RunResult e = run_velmar({"song.xm"}, dir.path());
    ++faults_injected;
    expect_refusal(e, message::open_source);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"song.xm"}));
}

// Random bytes behind the magic. Left alone, the channel count is almost always above 16; so in
// every other case the counts are made small enough for the run to get into the patterns and
// instruments, where the random sizes do their damage.
TEST(Faults, RandomBytesAfterTheMagic) {
    for (unsigned seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Bytes xm(17 + rng() % 4000);
        for (auto& b : xm) b = static_cast<std::uint8_t>(rng());
        std::memcpy(xm.data(), "Extended Module: ", 17);
        if (seed % 2 == 0 && xm.size() >= 80) {
            const std::uint16_t channels = rng() % 17, patterns = rng() % 4,
                                instruments = rng() % 6;
            const std::uint32_t header_size = seed % 4 == 0 ? 276 : rng() % 400;
            for (int i = 0; i < 4; ++i)
                xm[60 + i] = static_cast<std::uint8_t>(header_size >> (8 * i));
            xm[68] = static_cast<std::uint8_t>(channels), xm[69] = 0;
            xm[70] = static_cast<std::uint8_t>(patterns), xm[71] = 0;
            xm[72] = static_cast<std::uint8_t>(instruments), xm[73] = 0;
        }
        const CoreRun core = run_core(xm, xm.size());
        check_prefix(xm.size(), core, predict(xm, xm.size()));
        check_prefix_with_binary(xm, xm.size(), core);
        ++faults_injected;
        if (HasFailure()) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Regressions: inputs the fuzzer found, and the damaged inputs that tell most
// ---------------------------------------------------------------------------------------------

struct Regression {
    const char* name;
    std::function<Bytes()> make;
    std::string_view message;  // a refusal, or empty for a conversion
    std::string_view warning;  // the instrument-stage warning expected
    std::uint64_t ntk_size;    // of a conversion
};

Bytes without_patterns(unsigned instruments) {
    XmBuilder xm;
    for (unsigned i = 0; i < instruments; ++i) xm.add_instrument("i" + std::to_string(i));
    return xm.bytes();
}

const Regression regressions[] = {
    // Fuzzer: a module without patterns handed an empty span (null data) to memcpy.
    {"no patterns", [] { return without_patterns(0); }, {}, {}, 31848},
    {"no patterns, one empty instrument", [] { return without_patterns(1); }, {}, {}, 31848},
    {"header cut inside the order table",
     [] {
         Bytes b = without_patterns(0);
         b.resize(200);
         return b;
     },
     message::source_truncated,
     {},
     0},
    {"short module header (size 40) that ends the file",
     [] {
         Bytes b = without_patterns(0);
         b[60] = 40;
         b[61] = 0;
         b.resize(100);
         return b;
     },
     {},
     {},
     31848},
    {"header size pointing past the end (fixed layout, then a pattern cut short)",
     [] {
         XmBuilder xm;
         xm.header_size = 0x7FFFFFFF;
         xm.add_pattern(64, Bytes(20, 0x80));
         Bytes b = xm.bytes();
         b.resize(b.size() - 1);
         return b;
     },
     message::source_truncated,
     {},
     0},
    {"pattern header length beyond the source (data follows the 9 bytes)",
     [] {
         XmBuilder xm;
         xm.add_pattern(64, Bytes(8, 0x80)).header_length = 1000;
         return xm.bytes();
     },
     {},
     {},
     31848 + 12288},
    {"sample length equal to the bytes after the patterns",
     [] {
         XmBuilder xm;
         XmSample s = XmSample::pcm8({1, 2});
         s.length = 263 + 40 + 2;
         xm.add_instrument("big", {s});
         return xm.bytes();
     },
     {},
     message::warn_sample_length,
     31848},
    {"source ends inside the first sample's data (silence fills it)",
     [] {
         XmBuilder xm;
         xm.add_instrument("cut", {XmSample::pcm8({1, 2, 3, 4, 5, 6})});
         Bytes b = xm.bytes();
         b.resize(b.size() - 2);
         return b;
     },
     {},
     message::warn_truncated,
     31848 + 280 + 12},
    {"16-bit odd length missing its odd byte",
     [] {
         XmBuilder xm;
         xm.add_instrument("odd", {XmSample::raw({1, 0, 2, 0, 3}, XmSample::type_16bit)});
         Bytes b = xm.bytes();
         b.pop_back();
         return b;
     },
     {},
     message::warn_truncated,
     31848 + 280 + 4},
    {"empty 263-byte instrument cut inside: read as 29 bytes, the rest as further instruments",
     [] {
         XmBuilder xm;
         xm.instrument_count = 3;
         xm.add_instrument("wide").stored_size = 263;
         Bytes b = xm.bytes();
         b.resize(b.size() - 263 + 90);  // 29 + 40 bytes read as two instruments, 21 left
         return b;
     },
     {},
     message::warn_truncated,
     31848},
    {"more than 16 samples, more than 128 instruments",
     [] {
         XmBuilder xm;
         std::vector<XmSample> many(20, XmSample::pcm8({1}));
         xm.add_instrument("many", many);
         for (int i = 1; i < 130; ++i) xm.add_instrument("e");
         return xm.bytes();
     },
     {},
     message::warn_instruments_dropped,
     31848 + 280 + 2},
    {"channel count 17",
     [] {
         XmBuilder xm;
         xm.channels = 17;
         return xm.bytes();
     },
     message::too_many_tracks,
     {},
     0},
};

TEST(Regressions, DamagedInputs) {
    for (const Regression& r : regressions) {
        SCOPED_TRACE(r.name);
        const Bytes xm = r.make();
        const CoreRun core = run_core(xm, xm.size());
        if (!r.message.empty()) {
            ASSERT_TRUE(core.refused);
            EXPECT_EQ(core.message, r.message);
        } else {
            ASSERT_FALSE(core.refused) << core.message;
            EXPECT_EQ(core.ntk.size(), r.ntk_size);
            EXPECT_TRUE(ends_with(core.transcript, r.warning));
            for (std::string_view w : {message::warn_truncated, message::warn_sample_length}) {
                const std::size_t at = core.transcript.find(w);
                const bool once =
                    at != std::string::npos && core.transcript.find(w, at + 1) == std::string::npos;
                EXPECT_EQ(w == r.warning ? once : at == std::string::npos, true) << w;
            }
        }
        // The walk agrees, and so does the binary.
        check_prefix(xm.size(), core, predict(xm, xm.size()));
        check_prefix_with_binary(xm, xm.size(), core);
    }
}

// The figures of a run, for the record.
class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        std::cout << "robustness: " << prefixes_in_memory << " prefixes in memory, "
                  << prefixes_with_binary << " through the binary, " << faults_injected
                  << " faults injected\n";
        for (const auto& [label, count] : outcomes)
            std::cout << "  " << count << " x " << label << "\n";
    }
};
const auto* figures = ::testing::AddGlobalTestEnvironment(new Figures);

}  // namespace
