// SPDX-License-Identifier: MIT
// Real modules, converted by the real binary, checked against an independent XM reader.
//
// Every module of the corpus is copied into a fresh directory and converted there by `velmar`.
// The two modules with more than 16 channels must be refused, leaving the directory as it was.
// Every other module's NTK file is first walked whole by the test's own NTK reader (so its size
// is 12136 + 12288 x P + the 128 instrument records, and every record and slot is well formed),
// then compared with what libxmp reads from the same XM file: the cells of every pattern, the
// name and the first sample of every instrument.
//
// libxmp is a reader nobody here wrote, so agreement with it means the converter follows the XM
// layouts real trackers write (the corpus has instrument header sizes 29, 33, 243 and 263 and
// 128-row patterns), not only the fixtures written by the converter's own authors. Layouts the
// corpus lacks (odd 16-bit sample lengths, 300-byte instrument headers, 256-row patterns, longer
// pattern headers) are built in code at the end of this file and checked the same way.
#include <libopenmpt/libopenmpt.h>
#include <xmp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "convert.hpp"
#include "doubles.hpp"
#include "ntk_reader.hpp"
#include "corpus.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "xm_builder.hpp"

using namespace velmar::test;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// The corpus and the binary
// ---------------------------------------------------------------------------------------------

const char* const refused_modules[] = {
    "ri-li__jeu1.xm",                       // 26 channels
    "frozen-bubble__frozen-mainzik-2p.xm",  // 22 channels (and 145 patterns)
    "rafkill__song3.xm",                    // 24 channels, one of them without notes
};

bool is_refused(const std::string& name) {
    return std::find(std::begin(refused_modules), std::end(refused_modules), name) !=
           std::end(refused_modules);
}

std::vector<std::string> converted_modules() {
    std::vector<std::string> names;
    for (const auto& n : corpus_files())
        if (!is_refused(n)) names.push_back(n);
    return names;
}

// The banner of an accepted command line: source and destination names as the program stores
// them (the source's ".xm" upper-cased, the derived destination ending in ".ntk").
std::string banner(const std::string& source_name) {
    const std::string stem = source_name.substr(0, source_name.size() - 3);
    return expected_banner(stem + ".XM", stem + ".ntk");
}

// ---------------------------------------------------------------------------------------------
// libxmp's view of the module
// ---------------------------------------------------------------------------------------------

// libxmp reads 33 bytes of every instrument header, also of a 29-byte one without samples, and
// drops the instrument (name included) when those bytes run past the end of the file: the last
// instrument of a module that ends with a 29-byte header (ballz__finalman-quickie.xm) would
// come back nameless. It is therefore given the module followed by some zero bytes, which no
// reader of the module's structures ever reaches.
constexpr std::size_t xmp_end_padding = 64;

class XmpModule {
public:
    explicit XmpModule(const fs::path& path) : ctx_(xmp_create_context()) {
        if (ctx_ == nullptr) throw std::runtime_error("xmp_create_context failed");
        std::ifstream f(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        bytes_.resize(bytes_.size() + xmp_end_padding, 0);
        const int r =
            xmp_load_module_from_memory(ctx_, bytes_.data(), static_cast<long>(bytes_.size()));
        if (r != 0) {
            xmp_free_context(ctx_);
            throw std::runtime_error("libxmp cannot load " + path.string() + ": " +
                                     std::to_string(r));
        }
        xmp_module_info info;
        xmp_get_module_info(ctx_, &info);
        mod_ = info.mod;
    }
    ~XmpModule() {
        xmp_release_module(ctx_);
        xmp_free_context(ctx_);
    }
    XmpModule(const XmpModule&) = delete;
    XmpModule& operator=(const XmpModule&) = delete;
    const xmp_module& operator*() const { return *mod_; }
    const xmp_module* operator->() const { return mod_; }

    const xmp_event& event(int pattern, int row, int channel) const {
        const xmp_pattern* p = mod_->xxp[pattern];
        return mod_->xxt[p->index[channel]]->event[row];
    }

private:
    std::vector<char> bytes_;
    xmp_context ctx_;
    const xmp_module* mod_ = nullptr;
};

// libxmp hands out names with every byte that is not printable ASCII replaced by '.' and the
// trailing blanks removed, reading up to the first zero byte. The same adjustment, applied to
// the NTK bytes, makes the two comparable without losing any other difference.
std::string adjusted_name(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && bytes[i] != 0; ++i)
        s.push_back(bytes[i] < 0x80 && std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
std::string adjusted_name(const char* xmp_name, std::size_t n) {
    return adjusted_name(reinterpret_cast<const std::uint8_t*>(xmp_name),
                         std::min(n, std::strlen(xmp_name)));
}

// ---------------------------------------------------------------------------------------------
// Collecting differences: a module with a fault may differ in thousands of places; the report
// gives the count and the first few of each kind.
// ---------------------------------------------------------------------------------------------

class Differences {
public:
    explicit Differences(std::string kind) : kind_(std::move(kind)) {}
    ~Differences() {
        if (count_ > 0) {
            ADD_FAILURE() << count_ << " " << kind_ << " difference(s), the first ones:\n"
                          << first_.str();
        }
    }
    template <class... T>
    void add(const T&... parts) {
        if (count_++ < 12) {
            ((first_ << parts), ...);
            first_ << "\n";
        }
    }
    std::size_t count() const { return count_; }
    // Forgets what was added: differences that turned out to be allowed.
    void clear() { count_ = 0; }

private:
    std::string kind_;
    std::size_t count_ = 0;
    std::ostringstream first_;
};

std::string cell_text(const NtkCell& c) {
    std::ostringstream s;
    s << "[" << int(c.note) << " " << int(c.instrument) << " " << int(c.volume) << " "
      << int(c.unused) << " " << int(c.effect) << " " << int(c.param) << "]";
    return s.str();
}

// ---------------------------------------------------------------------------------------------
// The comparisons
// ---------------------------------------------------------------------------------------------

// The note libxmp reports for an XM note byte v: 0 stays 0 (no note); the key-off 97 becomes
// XMP_KEY_OFF, or XMP_KEY_FADE when the cell also names an instrument; every other v becomes
// v + 12 (libxmp counts from C-0 an octave lower). The NTK note for XM v is v - 1 modulo 256,
// 120 for the key-off; an empty NTK note is 121. A present note 0 (255 in NTK) and an absent one
// (121) are both 0 in libxmp.
bool note_agrees(std::uint8_t xmp_note, std::uint8_t ntk_note) {
    if (xmp_note == 0) return ntk_note == 121 || ntk_note == 255;
    if (xmp_note == XMP_KEY_OFF || xmp_note == XMP_KEY_FADE) return ntk_note == 120;
    return ntk_note == static_cast<std::uint8_t>(xmp_note - 13);
}

// libxmp keeps the XM instrument byte as it is (1-based, 0 for none); NTK stores v - 1 modulo
// 256, which is 255 for both a present 0 and an absent instrument.
bool instrument_agrees(std::uint8_t xmp_ins, std::uint8_t ntk_ins) {
    return ntk_ins == static_cast<std::uint8_t>(xmp_ins - 1);
}

// The volume column and the effects are left out: libxmp rewrites both into its own effect
// codes (volume-column commands become secondary effects, XM effect numbers are renumbered), so
// it does not give back the bytes that NTK carries unchanged.
void compare_patterns(const XmpModule& xmp, const NtkSong& song) {
    // libxmp appends one blank pattern of its own after the module's patterns.
    ASSERT_EQ(song.pattern_count, xmp->pat - 1) << "pattern count";
    const int channels = xmp->chn;
    Differences rows("pattern-length"), cells("cell");
    for (int p = 0; p < song.pattern_count; ++p) {
        // NTK keeps the count as read, capped at 128. A count of 0, which libxmp reads as 256
        // rows, is 64 rows in NTK as in FastTracker 2: the fixtures for it are unit tests.
        const int xmp_rows = xmp->xxp[p]->rows;
        const int expected_entry = std::min(xmp_rows, 128);
        if (song.pattern_rows[p] != expected_entry)
            rows.add("pattern ", p, ": table entry ", song.pattern_rows[p], ", libxmp rows ",
                     xmp_rows);
        const NtkPattern& block = song.patterns[p];
        for (int r = 0; r < 128; ++r) {
            for (int t = 0; t < 16; ++t) {
                const NtkCell& got = block.at(r, t);
                if (got.unused != 255)
                    cells.add("pattern ", p, " row ", r, " track ", t, ": byte 3 is ",
                              int(got.unused), ", not 255 ", cell_text(got));
                // Rows beyond the pattern and tracks beyond the channels keep the empty cell.
                if (r >= xmp_rows || t >= channels) {
                    if (!got.is_empty())
                        cells.add("pattern ", p, " row ", r, " track ", t,
                                  ": outside the pattern, not empty: ", cell_text(got));
                    continue;
                }
                const xmp_event& e = xmp.event(p, r, t);
                if (!note_agrees(e.note, got.note) || !instrument_agrees(e.ins, got.instrument))
                    cells.add("pattern ", p, " row ", r, " channel ", t, ": libxmp note ",
                              int(e.note), " instrument ", int(e.ins), ", NTK ", cell_text(got));
            }
        }
    }
}

void compare_song_header(const XmpModule& xmp, const NtkSong& song) {
    EXPECT_EQ(adjusted_name(song.title.data(), 19), adjusted_name(xmp->name, 19)) << "title";
    EXPECT_EQ(song.song_length, static_cast<std::uint8_t>(xmp->len)) << "song length";
    for (int i = 0; i < xmp->len && i < 256; ++i)
        EXPECT_EQ(song.orders[i], xmp->xxo[i]) << "order " << i;
    EXPECT_EQ(song.track_count(), xmp->chn) << "track-count byte";
}

// Loop points: libxmp drops a loop it finds unusable (start at or past the end, empty) and then
// reports none, and it does not report the loop points of an unlooped sample; only the points
// of the loops it keeps are compared. Its loop end is clamped to the length, as NTK's is.
void compare_sample(const XmpModule& xmp, int i, const xmp_subinstrument& sub,
                    const NtkSampleSlot& slot, Differences& diffs) {
    const xmp_sample& x = xmp->xxs[sub.sid];
    const bool is16 = (x.flg & XMP_SAMPLE_16BIT) != 0;
    const auto at = [&](const char* field) {
        return "instrument " + std::to_string(i) + " (" + adjusted_name(xmp->xxi[i].name, 22) +
               ") " + field + ": ";
    };
    if (slot.length != static_cast<std::uint32_t>(x.len))
        diffs.add(at("length"), "NTK ", slot.length, ", libxmp ", x.len);
    // The loop flag agrees both ways: a loop libxmp drops plays as none, and gets no flag.
    if (slot.loop_flag != ((x.flg & XMP_SAMPLE_LOOP) ? 1 : 0))
        diffs.add(at("loop flag"), "NTK ", int(slot.loop_flag), ", libxmp ",
                  (x.flg & XMP_SAMPLE_LOOP) ? "looped" : "not looped");
    if (x.flg & XMP_SAMPLE_LOOP) {
        if (slot.loop_start != static_cast<std::uint32_t>(x.lps))
            diffs.add(at("loop start"), "NTK ", slot.loop_start, ", libxmp ", x.lps);
        if (slot.loop_end != static_cast<std::uint32_t>(x.lpe))
            diffs.add(at("loop end"), "NTK ", slot.loop_end, ", libxmp ", x.lpe);
    }
    if (slot.volume * 64.0f != static_cast<float>(sub.vol))
        diffs.add(at("volume"), "NTK ", slot.volume, ", libxmp ", sub.vol, "/64");
    // libxmp gives the finetune as the module stores it, a signed byte: the song's is that byte.
    if (slot.finetune != static_cast<std::uint8_t>(sub.fin))
        diffs.add(at("finetune"), "NTK ", int(slot.finetune), ", libxmp ", sub.fin);
    if (slot.base_note != static_cast<std::uint8_t>(72 - sub.xpo))
        diffs.add(at("base note"), "NTK ", int(slot.base_note), ", libxmp relative note ", sub.xpo);
    if (adjusted_name(slot.name.data(), 22) != adjusted_name(x.name, 22))
        diffs.add(at("sample name"), "NTK '", adjusted_name(slot.name.data(), 22), "', libxmp '",
                  adjusted_name(x.name, 22), "'");

    // Frames: libxmp holds the delta-decoded values, int8 or native int16. Behind the end of a
    // loop it keeps, libxmp writes frames of its own for its mixer: the 4 frames from the loop
    // end on become copies of the frames at the loop start, and a ping-pong loop is first
    // unrolled there (the loop backwards, then those 4 frames). Those frames are not the
    // module's and are left out; every other frame is compared.
    const std::size_t n =
        std::min<std::size_t>(slot.frames.size(), static_cast<std::size_t>(x.len));
    std::size_t rewritten_from = n, rewritten_to = n;
    if (x.flg & XMP_SAMPLE_LOOP) {
        rewritten_from = static_cast<std::size_t>(x.lpe);
        rewritten_to = rewritten_from + 4;
        if (x.flg & XMP_SAMPLE_LOOP_BIDIR) rewritten_to += static_cast<std::size_t>(x.lpe - x.lps);
    }
    std::size_t wrong = 0, first_wrong = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (k >= rewritten_from && k < rewritten_to) continue;
        const int expected = is16 ? reinterpret_cast<const std::int16_t*>(x.data)[k]
                                  : reinterpret_cast<const std::int8_t*>(x.data)[k] * 255;
        if (slot.frames[k] != expected && wrong++ == 0) first_wrong = k;
    }
    if (wrong > 0)
        diffs.add(at("frames"), wrong, " of ", n, " differ, the first at frame ", first_wrong, " (",
                  is16 ? "16" : "8", "-bit)");
}

// How often the song plays each sample of each instrument, as libxmp reads the module: the order
// table up to the song length, each pattern's rows (at most 128, as a block holds), the
// instrument in effect on each channel the last one a cell gave, and a note (libxmp's 13 to
// 108, XM's 1 to 96) playing the sample its instrument maps it to (map index note - 1).
// plays[i][s] for instrument i and its sample s; notes mapped to no sample count nowhere.
using SamplePlays = std::vector<std::vector<long>>;
SamplePlays sample_plays(const XmpModule& xmp) {
    const int instruments = std::min(xmp->ins, 128);
    SamplePlays plays(static_cast<std::size_t>(instruments));
    for (int i = 0; i < instruments; ++i)
        plays[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(xmp->xxi[i].nsm), 0);
    std::vector<int> in_effect(static_cast<std::size_t>(xmp->chn), 0);
    for (int entry = 0; entry < xmp->len; ++entry) {
        const int p = xmp->xxo[entry];
        if (p >= xmp->pat - 1) continue;  // libxmp's own blank pattern, or none
        for (int row = 0; row < std::min(xmp->xxp[p]->rows, 128); ++row) {
            for (int c = 0; c < std::min(xmp->chn, 16); ++c) {
                const xmp_event& e = xmp.event(p, row, c);
                if (e.ins != 0) in_effect[static_cast<std::size_t>(c)] = e.ins;
                const int ins = in_effect[static_cast<std::size_t>(c)];
                if (e.note < 13 || e.note > 108 || ins == 0 || ins > instruments) continue;
                const int sub = xmp->xxi[ins - 1].map[e.note - 1].ins;
                if (sub >= 0 && sub < xmp->xxi[ins - 1].nsm)
                    ++plays[static_cast<std::size_t>(ins - 1)][static_cast<std::size_t>(sub)];
            }
        }
    }
    return plays;
}

bool sub_has_data(const XmpModule& xmp, const xmp_instrument& xi, int sub) {
    return xmp->xxs[xi.sub[sub].sid].len > 0;
}

// The sample the song should keep for instrument i: its first, unless that one is empty and the
// song's notes play others with data: then the one of those the most notes play, the lowest of
// equals.
int kept_sub(const XmpModule& xmp, const SamplePlays& plays, int i) {
    const xmp_instrument& xi = xmp->xxi[i];
    if (xi.nsm == 0 || sub_has_data(xmp, xi, 0)) return 0;
    int kept = 0;
    long most = 0;
    for (int s = 1; s < xi.nsm; ++s)
        if (sub_has_data(xmp, xi, s) && plays[static_cast<std::size_t>(i)][s] > most) {
            most = plays[static_cast<std::size_t>(i)][s];
            kept = s;
        }
    return kept;
}

void compare_instruments(const XmpModule& xmp, const NtkSong& song) {
    Differences names("instrument name"), samples("sample");
    const int count = std::min(xmp->ins, 128);
    const SamplePlays plays = sample_plays(xmp);
    for (int i = 0; i < 128; ++i) {
        const NtkInstrument& ins = song.instruments[i];
        if (i >= count) {
            if (!ins.is_fill()) names.add("instrument ", i, ": beyond the module's, not a fill");
            continue;
        }
        const xmp_instrument& xi = xmp->xxi[i];
        if (adjusted_name(ins.name.data(), 19) != adjusted_name(xi.name, 19))
            names.add("instrument ", i, ": NTK '", adjusted_name(ins.name.data(), 19),
                      "', libxmp '", adjusted_name(xi.name, 19), "'");
        for (int s = 1; s < 16; ++s)
            if (ins.slots[s]) samples.add("instrument ", i, ": slot ", s, " is not empty");
        if (xi.nsm == 0) {
            if (ins.slots[0]) samples.add("instrument ", i, ": a sample slot, libxmp has none");
            continue;
        }
        if (!ins.slots[0]) {
            samples.add("instrument ", i, " (", adjusted_name(xi.name, 22),
                        "): no sample slot, libxmp has ", xi.nsm, " sample(s)");
            continue;
        }
        compare_sample(xmp, i, xi.sub[kept_sub(xmp, plays, i)], *ins.slots[0], samples);
    }
}

// What the report finds in a module, against libxmp's reading of it. libxmp keeps most of what
// NTK drops, in its own units: a fade-out twice the XM value, a vibrato depth four times it, the
// note map from C-0 an octave below XM's first note (index 12 for XM's note 1), a note mapped to
// a sample the instrument lacks as 0xFF. It turns an envelope with 0 or more than 12 points off,
// drops a loop that is empty or starts past the sample's end, and reads a restart position at or
// past the song's end as 0. It keeps no frequency table flag; that kind is left to the fixtures.
void compare_findings(const XmpModule& xmp, const velmar::Findings& findings) {
    using velmar::finding;
    using velmar::finding_kind;
    Differences diffs("finding");
    const SamplePlays plays = sample_plays(xmp);
    std::uint32_t restart = 0;
    for (const finding& f : findings.module_findings()) {
        if (f.kind == finding_kind::restart_position)
            restart = f.figures[0];
        else if (f.kind != finding_kind::amiga_frequency_table &&
                 f.kind != finding_kind::rows_beyond_128)
            diffs.add("module: ", velmar::kind_name(f.kind), " in an intact module");
    }
    if (restart != static_cast<std::uint32_t>(xmp->rst))
        diffs.add("restart position: reported ", restart, ", libxmp ", xmp->rst);
    std::size_t long_patterns = 0;
    for (int p = 0; p + 1 < xmp->pat; ++p) long_patterns += xmp->xxp[p]->rows > 128;
    const auto reported_long =
        std::count_if(findings.module_findings().begin(), findings.module_findings().end(),
                      [](const finding& f) { return f.kind == finding_kind::rows_beyond_128; });
    if (static_cast<std::size_t>(reported_long) != long_patterns)
        diffs.add("patterns beyond 128 rows: reported ", reported_long, ", libxmp ", long_patterns);

    for (int i = 0; i < std::min(xmp->ins, 128); ++i) {
        const xmp_instrument& xi = xmp->xxi[i];
        // The figures reported for instrument i + 1, by kind; absent kinds are not there.
        std::map<finding_kind, std::array<std::uint32_t, 2>> got;
        for (const finding& f : findings.instrument_findings())
            if (f.instrument == i + 1) got[f.kind] = f.figures;
        const auto at = [&](const char* what) {
            return "instrument " + std::to_string(i + 1) + " (" + adjusted_name(xi.name, 22) +
                   ") " + what + ": ";
        };
        // A figure reported (or 0 when the kind is absent) against libxmp's.
        const auto expect = [&](finding_kind kind, std::size_t figure, long libxmp) {
            const long reported = got.count(kind) ? static_cast<long>(got[kind][figure]) : 0;
            if (reported != libxmp)
                diffs.add(at(std::string(velmar::kind_name(kind)).c_str()), "reported ", reported,
                          ", libxmp ", libxmp);
        };
        // An instrument none of whose samples holds data plays nothing: nothing to report.
        long extra_with_data = 0;
        for (int j = 1; j < xi.nsm; ++j) extra_with_data += sub_has_data(xmp, xi, j);
        const bool first_has_data = xi.nsm > 0 && sub_has_data(xmp, xi, 0);
        if (!first_has_data && extra_with_data == 0) {
            if (!got.empty()) diffs.add(at("findings"), got.size(), " without sample data");
            continue;
        }
        // The notes of the song on samples other than the kept one are what the song loses,
        // and only where one of them plays a sample with data.
        const int kept = kept_sub(xmp, plays, i);
        const std::vector<long>& played = plays[static_cast<std::size_t>(i)];
        long other_notes = 0;
        bool other_heard = false;
        for (int j = 0; j < xi.nsm; ++j) {
            if (j == kept) continue;
            other_notes += played[static_cast<std::size_t>(j)];
            other_heard = other_heard ||
                          (played[static_cast<std::size_t>(j)] != 0 && sub_has_data(xmp, xi, j));
        }
        expect(finding_kind::empty_first_sample, 0, kept);
        expect(finding_kind::empty_first_sample, 1,
               kept != 0 ? played[static_cast<std::size_t>(kept)] : 0);
        expect(finding_kind::extra_samples, 0, other_heard ? xi.nsm - 1 : 0);
        expect(finding_kind::extra_samples, 1, other_heard ? extra_with_data : 0);
        expect(finding_kind::note_map, 0, other_heard ? other_notes : 0);
        const xmp_subinstrument& first = xi.sub[kept];
        const bool kept_has_data = sub_has_data(xmp, xi, kept);
        for (const auto& [kind, envelope] : {std::pair{finding_kind::volume_envelope, &xi.aei},
                                             std::pair{finding_kind::panning_envelope, &xi.pei}}) {
            // A volume envelope whose every point is at 64 changes nothing before key-off.
            bool flat = envelope->npt > 0 && kind == finding_kind::volume_envelope;
            for (int k = 0; k < envelope->npt && flat; ++k) flat = envelope->data[2 * k + 1] == 64;
            if ((envelope->flg & XMP_ENVELOPE_ON) && !flat) {
                if (!got.count(kind)) diffs.add(at(velmar::kind_name(kind).data()), "not reported");
                expect(kind, 0, envelope->npt);
            } else if (got.count(kind) && got[kind][0] >= 1 && got[kind][0] <= 12) {
                diffs.add(at(velmar::kind_name(kind).data()), got[kind][0],
                          " points reported, libxmp has it off");
            }
        }
        // A vibrato without depth or without rate never moves.
        const bool vibrato = first.vde != 0 && first.vra != 0;
        expect(finding_kind::auto_vibrato, 0, vibrato ? first.vde / 4 : 0);
        expect(finding_kind::auto_vibrato, 1, vibrato ? first.vra : 0);
        // A fade-out is heard only with the volume envelope on. libxmp turns an envelope of 0
        // or more than 12 points off, which FastTracker 2 keeps on: there the two cannot agree.
        if (xi.aei.flg & XMP_ENVELOPE_ON)
            expect(finding_kind::fadeout, 0, xi.rls / 2);
        else if (!got.count(finding_kind::volume_envelope))
            expect(finding_kind::fadeout, 0, 0);
        // A ping-pong loop of one frame plays as a forward loop.
        const xmp_sample& first_sample = xmp->xxs[first.sid];
        const bool bidir = (first_sample.flg & XMP_SAMPLE_LOOP_BIDIR) != 0 &&
                           first_sample.lpe - first_sample.lps > 1;
        if (bidir != (got.count(finding_kind::pingpong_loop) != 0))
            diffs.add(at("pingpong_loop"), "reported ", !bidir, ", libxmp ", bidir);
        // The first sample's own settings are heard only where it holds data.
        expect(finding_kind::sample_panning, 0, kept_has_data && first.pan != 128 ? first.pan : 0);
        if (got.count(finding_kind::sample_panning) && got[finding_kind::sample_panning][0] == 128)
            diffs.add(at("sample_panning"), "the centre reported");
        if (got.count(finding_kind::truncated_sample))
            diffs.add(at("truncated_sample"), "in an intact module");
    }
}

// libopenmpt's reading of a module, for the kept module: a second XM reader nobody here wrote.
class OpenmptModule {
public:
    explicit OpenmptModule(const fs::path& path) {
        const Bytes bytes = read_file(path);
        int error = 0;
        const char* message = nullptr;
        mod_ = openmpt_module_create_from_memory2(bytes.data(), bytes.size(), nullptr, nullptr,
                                                  nullptr, nullptr, &error, &message, nullptr);
        const std::string why = message != nullptr ? message : "";
        openmpt_free_string(message);
        if (mod_ == nullptr)
            throw std::runtime_error("libopenmpt cannot load " + path.string() + ": " + why);
    }
    ~OpenmptModule() { openmpt_module_destroy(mod_); }
    OpenmptModule(const OpenmptModule&) = delete;
    OpenmptModule& operator=(const OpenmptModule&) = delete;
    openmpt_module* get() const { return mod_; }

private:
    openmpt_module* mod_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The tests
// ---------------------------------------------------------------------------------------------

std::string param_name(const testing::TestParamInfo<std::string>& info) {
    std::string s = info.param.substr(0, info.param.size() - 3);
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

class ConvertedModule : public testing::TestWithParam<std::string> {};
class RefusedModule : public testing::TestWithParam<std::string> {};

}  // namespace

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConvertedModule);

// The manifest names each module once, with a full SHA-256 and a reason to keep it; the refused
// modules are among its entries, and so are modules that convert.
TEST(Corpus, ManifestIsWellFormed) {
    std::set<std::string> names;
    for (const CorpusEntry& e : corpus_manifest()) {
        SCOPED_TRACE(e.file);
        EXPECT_TRUE(names.insert(e.file).second) << "listed twice";
        EXPECT_TRUE(e.file.ends_with(".xm"));
        EXPECT_EQ(e.sha256.size(), 64u);
        EXPECT_EQ(e.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_FALSE(e.interest.empty());
    }
    for (const char* name : refused_modules) EXPECT_EQ(names.count(name), 1u) << name;
    EXPECT_GT(converted_modules().size(), 10u);

    std::istringstream short_line("# comment\n\nsong.xm\tpackage\tusr/song.xm\tabc\n");
    EXPECT_THROW(read_corpus_manifest(short_line), std::runtime_error);
}

// A refused module leaves the directory as it was; with --report and --report-json its report
// gives its channels and how many of them hold a note, as libxmp reads its patterns (libxmp
// numbers the notes from 13, an octave above XM's 1).
TEST_P(RefusedModule, PrintsTheTracksMessageAndCreatesNoFile) {
    const std::string name = GetParam();
    const fs::path source = corpus_dir() / name;
    VELMAR_REQUIRE_CORPUS();
    TempDir dir;
    fs::copy_file(source, dir.path() / name);
    const std::string message = "\n\nSorry, NTK supports max. 16 tracks.\n\n";

    const RunResult r = run_velmar({name}, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(name) + message);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});

    const XmpModule xmp(source);
    std::vector<bool> noted(static_cast<std::size_t>(xmp->chn));
    for (int p = 0; p < xmp->pat; ++p)
        for (int row = 0; row < xmp->xxp[p]->rows; ++row)
            for (int c = 0; c < xmp->chn; ++c)
                if (const int note = xmp.event(p, row, c).note; note >= 13 && note <= 108)
                    noted[static_cast<std::size_t>(c)] = true;
    std::vector<velmar::refusal_limit> limits = {
        {velmar::fatal_kind::too_many_tracks,
         {static_cast<std::uint32_t>(xmp->chn), 16,
          static_cast<std::uint32_t>(std::count(noted.begin(), noted.end(), true))}}};
    // Past the patterns too (libxmp counts a blank pattern of its own after the module's).
    if (xmp->pat - 1 > 128)
        limits.push_back({velmar::fatal_kind::too_many_patterns,
                          {static_cast<std::uint32_t>(xmp->pat - 1), 128, 0}});
    const std::string ntk_name = name.substr(0, name.size() - 3) + ".ntk";
    const std::string json = velmar::refusal_json(limits, name, ntk_name);
    const RunResult reported =
        run_velmar({"--report", "--report-json", "r.json", name}, dir.path());
    EXPECT_EQ(reported.status, 1);
    EXPECT_EQ(reported.out, banner(name) + velmar::refusal_text(limits) + message);
    EXPECT_EQ(read_file(dir / "r.json"), Bytes(json.begin(), json.end()));
    std::vector<std::string> files = {name, "r.json"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(entries(dir.path()), files);
}

INSTANTIATE_TEST_SUITE_P(Corpus, RefusedModule,
                         testing::ValuesIn(std::vector<std::string>(std::begin(refused_modules),
                                                                    std::end(refused_modules))),
                         param_name);

// Converts `name` in `dir` with the real binary and compares the result with libxmp's reading of
// the same file. `warning` is the one warning line the run must print, or empty for none.
void convert_and_compare(const fs::path& dir, const std::string& name,
                         const std::string& warning = "") {
    const RunResult r = run_velmar({name}, dir);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string success = "\n\nXM successfully converted to NTK\n\n";
    EXPECT_TRUE(r.out.starts_with(banner(name))) << r.out;
    EXPECT_TRUE(r.out.ends_with(success)) << r.out;
    if (warning.empty()) {
        EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
    }

    const std::string ntk_name = name.substr(0, name.size() - 3) + ".ntk";
    ASSERT_EQ(entries(dir), (std::vector<std::string>{ntk_name, name}));

    // The walk checks the whole structure: 12136 + 12288 x P + the records, to the byte.
    NtkSong song;
    try {
        song = read_ntk_file((dir / ntk_name).string());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    std::size_t records = 0;
    for (const NtkInstrument& ins : song.instruments) records += ins.size;
    EXPECT_EQ(song.file_size, 12136u + 12288u * song.pattern_count + records);

    const XmpModule xmp(dir / name);
    // One progress mark per pattern and per instrument taken up.
    const auto marks = std::count(r.out.begin(), r.out.end(), '\xFE');
    EXPECT_EQ(marks, song.pattern_count + std::min(xmp->ins, 128)) << "progress marks";

    compare_song_header(xmp, song);
    compare_patterns(xmp, song);
    compare_instruments(xmp, song);
}

TEST_P(ConvertedModule, MatchesLibxmp) {
    const std::string name = GetParam();
    const fs::path source = corpus_dir() / name;
    VELMAR_REQUIRE_CORPUS();
    TempDir dir;
    fs::copy_file(source, dir.path() / name);
    // The corpus holds intact modules with at most 128 rows a pattern: nothing to warn about.
    convert_and_compare(dir.path(), name);
}

// The report of a real module: --report and --report-json leave the transcript and the song
// as a plain run has them and add the report, and what it finds agrees with libxmp.
TEST_P(ConvertedModule, ReportAgreesWithLibxmp) {
    const std::string name = GetParam();
    const fs::path source = corpus_dir() / name;
    VELMAR_REQUIRE_CORPUS();
    TempDir plain, reported;
    fs::copy_file(source, plain.path() / name);
    fs::copy_file(source, reported.path() / name);
    const std::string ntk_name = name.substr(0, name.size() - 3) + ".ntk";

    // The findings of the same conversion, run in memory.
    const Bytes module = read_file(source);
    velmar::MemorySource memory(module);
    velmar::MemoryDestination destination;
    velmar::StringConsole console;
    velmar::Findings findings;
    velmar::convert_module(memory, destination, console, findings);

    const RunResult base = run_velmar({name}, plain.path());
    ASSERT_EQ(base.status, 0) << base.out;
    const RunResult r = run_velmar({"--report", "--report-json", "r.json", name}, reported.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, base.out + velmar::report_text(findings) +
                         "Hear what the song keeps: velmar --kept-xm KEPT.xm SONG.xm\n");
    EXPECT_EQ(read_file(reported / ntk_name), read_file(plain / ntk_name));
    const std::string json = velmar::report_json(findings, name, ntk_name);
    EXPECT_EQ(read_file(reported / "r.json"), Bytes(json.begin(), json.end()));
    std::vector<std::string> files = {ntk_name, name, "r.json"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(entries(reported.path()), files);

    compare_findings(XmpModule(source), findings);
}

// Whether a song's slot holds libxmp's sample: same length, loop, relative note, finetune and
// frames (up to a loop's end, behind which libxmp writes frames of its own).
bool holds_sample(const XmpModule& xmp, const xmp_subinstrument& sub, const NtkSampleSlot& slot) {
    const xmp_sample& x = xmp->xxs[sub.sid];
    if (slot.length != static_cast<std::uint32_t>(x.len) ||
        slot.loop_flag != ((x.flg & XMP_SAMPLE_LOOP) ? 1 : 0) ||
        slot.base_note != static_cast<std::uint8_t>(72 - sub.xpo) ||
        slot.finetune != static_cast<std::uint8_t>(sub.fin))
        return false;
    const bool is16 = (x.flg & XMP_SAMPLE_16BIT) != 0;
    const std::size_t end = (x.flg & XMP_SAMPLE_LOOP) ? static_cast<std::size_t>(x.lpe)
                                                      : static_cast<std::size_t>(x.len);
    for (std::size_t k = 0; k < end && k < slot.frames.size(); ++k) {
        const int expected = is16 ? reinterpret_cast<const std::int16_t*>(x.data)[k]
                                  : reinterpret_cast<const std::int8_t*>(x.data)[k] * 255;
        if (slot.frames[k] != expected) return false;
    }
    return true;
}

// What a split conversion of `source` gives against libxmp: the notes that play another
// sample than libxmp's (cells, once each), the notes the report allows so, and its findings.
struct SplitCheck {
    std::size_t wrong_cells = 0;
    std::uint32_t allowed = 0;
    long notes = 0;
    velmar::Findings findings;
    Bytes bytes;
    NtkSong song;
};
void check_split(const fs::path& source, SplitCheck& r) {
    const Bytes module = read_file(source);
    velmar::MemorySource memory(module);
    velmar::MemoryDestination destination;
    velmar::StringConsole console;
    velmar::convert_module(memory, destination, console, r.findings, {.split_samples = true});
    EXPECT_EQ(destination.sink.announced, destination.sink.bytes.size());
    r.bytes = destination.sink.bytes;
    r.song = read_ntk(r.bytes);
    const XmpModule xmp(source);
    for (const velmar::finding& f : r.findings.module_findings()) {
        if (f.kind == velmar::finding_kind::split_notes) r.allowed += f.figures[0];
        if (f.kind == velmar::finding_kind::samples_beyond_128) r.allowed += f.figures[1];
    }
    std::set<std::tuple<int, int, int>> wrong_cells;
    std::vector<int> module_effect(static_cast<std::size_t>(xmp->chn), 0);
    std::vector<int> song_effect(16, 255);
    for (int entry = 0; entry < xmp->len; ++entry) {
        const int p = xmp->xxo[entry];
        if (p >= xmp->pat - 1) continue;
        for (int row = 0; row < std::min(xmp->xxp[p]->rows, 128); ++row)
            for (int c = 0; c < std::min(xmp->chn, 16); ++c) {
                const xmp_event& e = xmp.event(p, row, c);
                const NtkCell& cell = r.song.patterns[static_cast<std::size_t>(p)].at(
                    static_cast<unsigned>(row), static_cast<unsigned>(c));
                if (e.ins != 0) module_effect[static_cast<std::size_t>(c)] = e.ins;
                if (cell.instrument != 255)
                    song_effect[static_cast<std::size_t>(c)] = cell.instrument;
                const int ins = module_effect[static_cast<std::size_t>(c)];
                if (e.note < 13 || e.note > 108 || ins == 0 || ins > std::min(xmp->ins, 128))
                    continue;
                const xmp_instrument& xi = xmp->xxi[ins - 1];
                const int sub = xi.map[e.note - 1].ins;
                if (sub < 0 || sub >= xi.nsm || !sub_has_data(xmp, xi, sub)) continue;
                ++r.notes;
                const int played = song_effect[static_cast<std::size_t>(c)];
                const std::optional<NtkSampleSlot> none;
                const auto& slot =
                    played < 128 ? r.song.instruments[static_cast<std::size_t>(played)].slots[0]
                                 : none;
                if (!slot || !holds_sample(xmp, xi.sub[sub], *slot))
                    wrong_cells.insert({p, row, c});
            }
    }
    r.wrong_cells = wrong_cells.size();
}

// --split-samples on a real module: every note the song plays (libxmp's reading of the order
// table, patterns and instrument in effect, as the report counts them) names in the song's
// cells the instrument whose slot holds the sample libxmp plays for the module's note and
// instrument, except the notes the report counts as left as they are or left out. Against the
// song without the option nothing differs but the cells' instrument numbers and the records
// after the module's instruments: the header, order table, pattern lengths, every cell's note,
// volume and effect, the module's own instrument records and the fixed sections stay.
TEST_P(ConvertedModule, SplitSamplesPlayWhatLibxmpPlays) {
    const std::string name = GetParam();
    VELMAR_REQUIRE_CORPUS();
    SplitCheck r;
    check_split(corpus_dir() / name, r);
    EXPECT_LE(r.wrong_cells, r.allowed) << r.notes << " notes";

    const Bytes module = read_file(corpus_dir() / name);
    velmar::MemorySource memory(module);
    velmar::MemoryDestination destination;
    velmar::StringConsole console;
    velmar::convert_module(memory, destination, console);
    const Bytes& plain_bytes = destination.sink.bytes;
    const NtkSong plain = read_ntk(plain_bytes);
    const auto part = [](const Bytes& b, std::size_t at, std::size_t n) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    constexpr std::size_t head = NtkSong::song_header_size + NtkSong::table_size;
    EXPECT_EQ(part(r.bytes, 0, head), part(plain_bytes, 0, head)) << "header or pattern lengths";
    ASSERT_EQ(r.song.pattern_count, plain.pattern_count);
    Differences cells("split cell");
    for (std::size_t p = 0; p < plain.patterns.size(); ++p)
        for (unsigned row = 0; row < 128; ++row)
            for (unsigned t = 0; t < 16; ++t) {
                NtkCell got = r.song.patterns[p].at(row, t);
                const NtkCell& was = plain.patterns[p].at(row, t);
                got.instrument = was.instrument;
                if (cell_text(got) != cell_text(was))
                    cells.add("pattern ", p, " row ", row, " track ", t, ": ", cell_text(got),
                              ", without the option ", cell_text(was));
            }
    const std::size_t own = std::min<std::size_t>(u16_at(module, 72), 128);
    for (std::size_t i = 0; i < own; ++i) {
        const NtkInstrument& got = r.song.instruments[i];
        const NtkInstrument& was = plain.instruments[i];
        EXPECT_TRUE(part(r.bytes, got.offset, got.size) == part(plain_bytes, was.offset, was.size))
            << "instrument " << i << " of the module's differs";
    }
    EXPECT_EQ(r.song.fixed_sections, plain.fixed_sections);
}

// No instrument falls silent on a real module, and no loss goes uncounted: for every note of the
// song (the order table as the report walks it) that libxmp plays on a sample with data, the
// plain song's instrument of that number holds a sample with data; where it is not the very
// sample libxmp plays, the note is one of those the report's note_map counts for that
// instrument, to the note (SplitSamplesPlayWhatLibxmpPlays checks the split song's notes). The
// corpus must hold an instrument whose
// first sample is empty and whose notes play others (ceferino__menu.xm's drum kit, whose every
// hit fell silent while the song kept its empty first sample), or the check would prove less.
TEST(Corpus, NoNoteFallsSilentAndEveryLossIsCounted) {
    VELMAR_REQUIRE_CORPUS();
    long kit_notes = 0;
    for (const std::string& name : converted_modules()) {
        SCOPED_TRACE(name);
        const fs::path source = corpus_dir() / name;
        const Bytes module = read_file(source);
        velmar::MemorySource memory(module);
        velmar::MemoryDestination destination;
        velmar::StringConsole console;
        velmar::Findings findings;
        velmar::convert_module(memory, destination, console, findings);
        const NtkSong song = read_ntk(destination.sink.bytes);
        std::map<int, long> counted;  // note_map's notes, by instrument number
        for (const velmar::finding& f : findings.instrument_findings())
            if (f.kind == velmar::finding_kind::note_map) counted[f.instrument] = f.figures[0];

        const XmpModule xmp(source);
        const int instruments = std::min(xmp->ins, 128);
        std::map<int, long> silent, other;
        std::vector<int> in_effect(static_cast<std::size_t>(xmp->chn), 0);
        for (int entry = 0; entry < xmp->len; ++entry) {
            const int p = xmp->xxo[entry];
            if (p >= xmp->pat - 1) continue;
            for (int row = 0; row < std::min(xmp->xxp[p]->rows, 128); ++row)
                for (int c = 0; c < std::min(xmp->chn, 16); ++c) {
                    const xmp_event& e = xmp.event(p, row, c);
                    if (e.ins != 0) in_effect[static_cast<std::size_t>(c)] = e.ins;
                    const int ins = in_effect[static_cast<std::size_t>(c)];
                    if (e.note < 13 || e.note > 108 || ins == 0 || ins > instruments) continue;
                    const xmp_instrument& xi = xmp->xxi[ins - 1];
                    const int sub = xi.map[e.note - 1].ins;
                    if (sub < 0 || sub >= xi.nsm) continue;
                    const auto& slot = song.instruments[static_cast<std::size_t>(ins - 1)].slots[0];
                    const bool heard = slot && slot->length != 0;
                    if (!sub_has_data(xmp, xi, sub)) {
                        // libxmp plays nothing here: a song that plays a sample plays another.
                        other[ins] += heard;
                        continue;
                    }
                    if (!sub_has_data(xmp, xi, 0)) ++kit_notes;
                    if (!heard)
                        ++silent[ins];
                    else if (!holds_sample(xmp, xi.sub[sub], *slot))
                        ++other[ins];
                }
        }
        for (const auto& [ins, notes] : silent)
            ADD_FAILURE() << "instrument " << ins << ": " << notes << " notes fall silent";
        for (int ins = 1; ins <= instruments; ++ins)
            EXPECT_EQ(other[ins], counted[ins])
                << "instrument " << ins << ": notes on another sample";
    }
    EXPECT_GT(kit_notes, 0) << "no corpus instrument with an empty first sample plays a note";
}

// Whether the song's patterns move a pitch, as libopenmpt shows their cells in the module's own
// letters: the order table's patterns, each up to its 128th row; an effect 1 to 6 (portamento,
// tone portamento, vibrato, and these with a volume slide), an arpeggio 0 with a parameter, E1x,
// E2x, X1x or X2x (fine and extra fine portamento), or in the volume column a vibrato speed (u),
// a vibrato (h) or a tone portamento (g).
bool pitch_moves(const OpenmptModule& openmpt) {
    openmpt_module* const m = openmpt.get();
    const auto text = [&](int p, int row, int c, int command) {
        const char* got = openmpt_module_format_pattern_row_channel_command(m, p, row, c, command);
        std::string s = got != nullptr ? got : "";
        openmpt_free_string(got);
        return s;
    };
    for (int order = 0; order < openmpt_module_get_num_orders(m); ++order) {
        const int p = openmpt_module_get_order_pattern(m, order);
        if (p < 0 || p >= openmpt_module_get_num_patterns(m)) continue;
        for (int row = 0; row < std::min(openmpt_module_get_pattern_num_rows(m, p), 128); ++row)
            for (int c = 0; c < openmpt_module_get_num_channels(m); ++c) {
                const std::string effect = text(p, row, c, OPENMPT_MODULE_COMMAND_EFFECT);
                const std::string param = text(p, row, c, OPENMPT_MODULE_COMMAND_PARAMETER);
                const std::string volume = text(p, row, c, OPENMPT_MODULE_COMMAND_VOLUMEEFFECT);
                if (effect.size() == 1 &&
                    std::string_view("123456").find(effect[0]) != std::string_view::npos)
                    return true;
                if (effect == "0" && param != "00") return true;
                if ((effect == "E" || effect == "X") &&
                    (param.starts_with('1') || param.starts_with('2')))
                    return true;
                if (volume == "u" || volume == "h" || volume == "g") return true;
            }
    }
    return false;
}

// The Amiga frequency table (the header's flags all 0) is named where a pitch of the song moves,
// and only there: FastTracker 2 plays a still note at the same pitch with either table. The
// corpus holds both kinds (njam__dali.xm, njam__satisfy.xm and solarwolf__arg.xm move none;
// heroes__heroes02.xm slides its notes), or the check would prove less.
TEST(Corpus, AmigaTableNamedOnlyWhereAPitchMoves) {
    VELMAR_REQUIRE_CORPUS();
    int still = 0, moving = 0;
    for (const std::string& name : converted_modules()) {
        SCOPED_TRACE(name);
        const Bytes module = read_file(corpus_dir() / name);
        velmar::MemorySource memory(module);
        velmar::MemoryDestination destination;
        velmar::StringConsole console;
        velmar::Findings findings;
        velmar::convert_module(memory, destination, console, findings);
        const bool named =
            std::any_of(findings.module_findings().begin(), findings.module_findings().end(),
                        [](const velmar::finding& f) {
                            return f.kind == velmar::finding_kind::amiga_frequency_table;
                        });
        if (u16_at(module, 74) != 0) {
            EXPECT_FALSE(named) << "with the linear table";
            continue;
        }
        const bool moves = pitch_moves(OpenmptModule(corpus_dir() / name));
        EXPECT_EQ(named, moves) << (moves ? "a pitch moves" : "no pitch moves");
        ++(moves ? moving : still);
    }
    EXPECT_GT(still, 0) << "no corpus module with the Amiga table keeps its pitches still";
    EXPECT_GT(moving, 0) << "no corpus module with the Amiga table moves a pitch";
}

// --unroll-pingpong on a real module. Where libxmp plays the first sample of an instrument with
// a ping-pong loop from S to E (its loop start and end), the song's frames are libxmp's frames 0
// to E - 1, then E - 1 down to S, then what follows the loop in the module, and its loop runs
// from S to E + 2 x (E - S) - (E - S) = S + 2 x (E - S); every other slot, and everything
// else in the song, is the plain run's. The transcript is the plain run's, and the report no
// longer names the loops. (Behind E libxmp's buffer holds frames of its own: the frames after
// the loop are compared with the plain song, whose frames the test above compares with libxmp.)
TEST_P(ConvertedModule, PingpongLoopsUnrolledAsLibxmpPlaysThem) {
    const std::string name = GetParam();
    const fs::path source = corpus_dir() / name;
    VELMAR_REQUIRE_CORPUS();
    TempDir plain, unrolled;
    fs::copy_file(source, plain.path() / name);
    fs::copy_file(source, unrolled.path() / name);
    const std::string ntk_name = name.substr(0, name.size() - 3) + ".ntk";

    const RunResult base = run_velmar({name}, plain.path());
    ASSERT_EQ(base.status, 0) << base.out;
    const RunResult r =
        run_velmar({"--unroll-pingpong", "--report-json", "r.json", name}, unrolled.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, base.out);
    const Bytes json = read_file(unrolled / "r.json");
    EXPECT_EQ(std::string(json.begin(), json.end()).find("pingpong_loop"), std::string::npos);

    NtkSong before, after;
    try {
        before = read_ntk_file((plain / ntk_name).string());
        after = read_ntk_file((unrolled / ntk_name).string());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const Bytes before_bytes = read_file(plain / ntk_name),
                after_bytes = read_file(unrolled / ntk_name);
    const auto part = [](const Bytes& b, std::size_t at, std::size_t n) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    EXPECT_EQ(part(after_bytes, 0, after.instruments_offset),
              part(before_bytes, 0, before.instruments_offset));
    EXPECT_EQ(after.fixed_sections, before.fixed_sections);

    const XmpModule xmp(source);
    Differences diffs("unrolled sample");
    std::uint64_t added = 0;
    for (int i = 0; i < std::min(xmp->ins, 128); ++i) {
        const NtkInstrument& ins = after.instruments[i];
        const NtkInstrument& plain_ins = before.instruments[i];
        if (!plain_ins.slots[0]) {
            if (ins.slots[0]) diffs.add("instrument ", i, ": a slot the plain song has not");
            continue;
        }
        ASSERT_TRUE(ins.slots[0]) << "instrument " << i;
        const NtkSampleSlot& got = *ins.slots[0];
        const NtkSampleSlot& was = *plain_ins.slots[0];
        const xmp_sample& x = xmp->xxs[xmp->xxi[i].sub[0].sid];
        const bool pingpong = (x.flg & XMP_SAMPLE_LOOP) && (x.flg & XMP_SAMPLE_LOOP_BIDIR);
        if (!pingpong) {
            if (part(after_bytes, ins.offset, ins.size) !=
                part(before_bytes, plain_ins.offset, plain_ins.size))
                diffs.add("instrument ", i, ": no ping-pong loop in libxmp, yet changed");
            continue;
        }
        if (got.name != was.name || got.base_note != was.base_note ||
            got.finetune != was.finetune || got.volume != was.volume || ins.name != plain_ins.name)
            diffs.add("instrument ", i, ": a field other than the frames and the loop changed");
        const auto start = static_cast<std::size_t>(x.lps), end = static_cast<std::size_t>(x.lpe);
        const std::size_t loop = end - start;
        added += loop;
        if (got.loop_start != start || got.loop_end != start + 2 * loop || got.loop_flag != 1)
            diffs.add("instrument ", i, ": loop ", got.loop_start, " to ", got.loop_end,
                      ", libxmp ", start, " to ", end);
        if (got.length != static_cast<std::uint32_t>(x.len) + loop)
            diffs.add("instrument ", i, ": length ", got.length, ", libxmp ", x.len, " + ", loop);
        const bool is16 = (x.flg & XMP_SAMPLE_16BIT) != 0;
        const auto libxmp_frame = [&](std::size_t k) {
            return is16 ? reinterpret_cast<const std::int16_t*>(x.data)[k]
                        : reinterpret_cast<const std::int8_t*>(x.data)[k] * 255;
        };
        std::vector<std::int16_t> want;
        for (std::size_t k = 0; k < end; ++k)
            want.push_back(static_cast<std::int16_t>(libxmp_frame(k)));
        for (std::size_t k = end; k-- > start;)
            want.push_back(static_cast<std::int16_t>(libxmp_frame(k)));
        want.insert(want.end(), was.frames.begin() + static_cast<std::ptrdiff_t>(end),
                    was.frames.end());
        if (got.frames != want) {
            std::size_t k = 0;
            while (k < std::min(got.frames.size(), want.size()) && got.frames[k] == want[k]) ++k;
            diffs.add("instrument ", i, ": frames differ from frame ", k, " (loop ", start, " to ",
                      end, ", ", is16 ? "16" : "8", "-bit)");
        }
    }
    EXPECT_EQ(after.file_size, before.file_size + 2 * added);
}

// The kept module of a real module (--kept-xm), with and without --unroll-pingpong and
// --split-samples: converted again (plainly) it gives the same song, byte for byte, and a report
// that names nothing lost; libxmp reads in it the song's title, order table, patterns (notes and
// instruments of every cell) and the samples of the song's instruments (frames, loops, volume,
// finetune, relative note), as the comparisons above read them against the song; and libopenmpt
// loads it with the song's counts. The run that writes it prints the transcript of a plain run and
// writes the plain run's song.
TEST_P(ConvertedModule, KeptModuleHoldsWhatTheSongHolds) {
    const std::string name = GetParam();
    const fs::path source = corpus_dir() / name;
    VELMAR_REQUIRE_CORPUS();
    const std::string ntk_name = name.substr(0, name.size() - 3) + ".ntk";
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"--unroll-pingpong"}, {"--split-samples"}, {"--split-samples", "--unroll-pingpong"}};
    for (const std::vector<std::string>& options : option_sets) {
        std::string label;
        for (const std::string& o : options) label += o + " ";
        SCOPED_TRACE(label.empty() ? "plain" : label);
        TempDir plain, kept;
        fs::copy_file(source, plain.path() / name);
        fs::copy_file(source, kept.path() / name);
        std::vector<std::string> args = options;
        args.push_back(name);
        const RunResult base = run_velmar(args, plain.path());
        ASSERT_EQ(base.status, 0) << base.out;
        args = options;
        args.insert(args.end(), {"--kept-xm", "kept.xm", name});
        const RunResult r = run_velmar(args, kept.path());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, base.out);
        const Bytes song = read_file(kept / ntk_name);
        EXPECT_EQ(song, read_file(plain / ntk_name));

        const RunResult again = run_velmar({"--report", "kept.xm", "again.ntk"}, kept.path());
        ASSERT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(read_file(kept / "again.ntk") == song) << "the kept module's song differs";
        EXPECT_TRUE(
            again.out.ends_with("\n\nXM successfully converted to NTK\n\n"
                                "The NTK song holds all of the module that this report checks.\n"
                                "Hear what the song keeps: velmar --kept-xm KEPT.xm SONG.xm\n"))
            << again.out;

        NtkSong read;
        try {
            read = read_ntk_file((kept / ntk_name).string());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        const XmpModule xmp(kept / "kept.xm");
        compare_song_header(xmp, read);
        compare_patterns(xmp, read);
        compare_instruments(xmp, read);

        const OpenmptModule openmpt(kept / "kept.xm");
        EXPECT_EQ(openmpt_module_get_num_channels(openmpt.get()), read.track_count());
        EXPECT_EQ(openmpt_module_get_num_patterns(openmpt.get()), read.pattern_count);
        EXPECT_EQ(openmpt_module_get_num_instruments(openmpt.get()), xmp->ins);
        EXPECT_EQ(openmpt_module_get_num_samples(openmpt.get()), xmp->smp);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ConvertedModule, testing::ValuesIn(converted_modules()),
                         param_name);

// ---------------------------------------------------------------------------------------------
// Layouts of real trackers, built in code where the corpus has no example (odd 16-bit lengths,
// 300-byte headers, patterns of 256 rows) or only one, and checked against libxmp the same way.
// Only layouts that libxmp loads can be checked here: it refuses a module header longer than
// 276 bytes, for one, which the unit tests cover instead.
// ---------------------------------------------------------------------------------------------

namespace {

std::vector<std::int8_t> wave8(std::size_t n, int seed) {
    std::vector<std::int8_t> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(static_cast<std::int8_t>((i * 37 + seed * 11) % 256 - 128));
    return v;
}
std::vector<std::int16_t> wave16(std::size_t n, int seed) {
    std::vector<std::int16_t> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(static_cast<std::int16_t>((i * 7919 + seed * 101) % 65536 - 32768));
    return v;
}

// Two channels and one pattern, for the cases about instruments.
void two_channel_pattern(XmBuilder& xm) {
    xm.channels = 2;
    xm.add_pattern_cells(64, {{0, 0, 49, 1}, {1, 1, 50, 2}, {63, 1, 51, 3}});
}

struct LayoutCase {
    const char* name;
    std::function<void(XmBuilder&)> build;
    const char* warning = "";
};

// The 1.02 and 1.03 layouts of FastTracker 2 betas: the instrument headers first, the patterns,
// then the sample data. Three instruments, one of two samples and one empty; every cell packed.
void instruments_first(XmBuilder& xm, std::uint16_t version) {
    xm.version = version;
    xm.channels = 4;
    xm.orders = {0, 1, 0};
    xm.add_pattern_cells(64, {{0, 0, 49, 1}, {1, 1, 50, 3}, {63, 3, 97}});
    xm.add_pattern_cells(32, {{0, 2, 13, 1}, {31, 0, 96, 3}}, CellEncoding::unpacked);
    XmSample first = with_loop(XmSample::pcm16(wave16(120, 19)), 1, 20, 160);
    first.name = "first of two";
    first.volume = 40;
    first.relative_note = -5;
    xm.add_instrument("two samples", {first, XmSample::pcm8(wave8(45, 20))});
    xm.add_instrument("empty").size_field = 263;
    xm.add_instrument("one sample", {with_loop(XmSample::pcm8(wave8(200, 21)), 2, 50, 100)});
}

const LayoutCase layout_cases[] = {
    {"the 1.02 layout (8-byte pattern headers)",
     [](XmBuilder& xm) { instruments_first(xm, 0x0102); }},
    {"the 1.03 layout", [](XmBuilder& xm) { instruments_first(xm, 0x0103); }},
    {"empty instruments stored in 29, 33 (with garbage) and 263 bytes",
     [](XmBuilder& xm) {
         two_channel_pattern(xm);
         xm.add_instrument("empty 29");
         xm.add_instrument("empty 33").size_field = 33;
         xm.instrument(1).after_head = {0xDE, 0xAD, 0xBE, 0xEF};
         xm.add_instrument("empty 263").size_field = 263;
         XmSample s = with_loop(XmSample::pcm8(wave8(300, 1)), 1, 100, 150);
         s.volume = 48;
         s.finetune = -3;
         s.relative_note = 12;
         s.name = "after the empty ones";
         xm.add_instrument("with sample", {s});
     }},
    {"instruments with samples stored in 243 bytes",
     [](XmBuilder& xm) {
         two_channel_pattern(xm);
         xm.add_instrument("skale 1", {XmSample::pcm8(wave8(64, 2))}).stored_size = 243;
         xm.add_instrument("skale 2", {XmSample::pcm16(wave16(80, 3))}).stored_size = 243;
         // A loop running past the end of its sample: its end is the sample's end.
         xm.add_instrument("skale 3", {with_loop(XmSample::pcm8(wave8(10, 4)), 1, 4, 20)})
             .stored_size = 243;
     }},
    {"a 300-byte header whose bytes beyond 263 are garbage",
     [](XmBuilder& xm) {
         two_channel_pattern(xm);
         XmInstrument& big = xm.add_instrument("big", {XmSample::pcm8(wave8(50, 5))});
         big.size_field = 300;
         big.after_head.assign(300 - 29, 0);
         big.after_head[0] = 40;  // sample-header size
         std::fill(big.after_head.begin() + 234, big.after_head.end(), 0x77);
         xm.add_instrument("next", {XmSample::pcm16(wave16(40, 6))});
     }},
    {"a 16-bit sample with an odd byte length, then another instrument",
     [](XmBuilder& xm) {
         two_channel_pattern(xm);
         XmSample odd = with_loop(XmSample::pcm16(wave16(101, 7)), 2, 20, 100);  // ping-pong
         odd.data.push_back(0x55);  // the odd byte: no frame of its own
         xm.add_instrument("odd 16-bit", {odd});
         xm.add_instrument("after it", {XmSample::pcm8(wave8(77, 8))});
         xm.add_instrument("and 16-bit", {XmSample::pcm16(wave16(33, 9))});
     }},
    {"three samples: the first is converted, the data of the others passed over",
     [](XmBuilder& xm) {
         two_channel_pattern(xm);
         XmSample second = XmSample::pcm16(wave16(21, 11));
         second.data.push_back(0x01);
         xm.add_instrument("three",
                           {XmSample::pcm8(wave8(90, 10)), second, XmSample::pcm8(wave8(13, 12))});
         xm.add_instrument("next", {with_loop(XmSample::pcm16(wave16(60, 13)), 1, 10, 40)});
     }},
    {"a 256-row pattern and cells in both encodings",
     [](XmBuilder& xm) {
         xm.channels = 4;
         xm.orders = {0, 1};
         xm.add_pattern_cells(256, {{0, 0, 1, 1},
                                    {0, 3, 96, 2},
                                    {5, 1, 97},     // key-off alone
                                    {6, 2, 97, 1},  // key-off with an instrument
                                    {64, 0, 49, 0, 0x40, 0x0F, 6},
                                    {127, 3, 60, 2},
                                    {128, 0, 61, 1},  // beyond the block: dropped
                                    {255, 3, 62, 2}});
         xm.add_pattern_cells(32,
                              {{0, 0, 13, 1, 0x10, 0, 0}, {1, 1, 97, 0, 0, 0, 0}, {31, 3, 0, 2}},
                              CellEncoding::unpacked);
         xm.add_instrument("one", {XmSample::pcm8(wave8(16, 14))});
         xm.add_instrument("two", {XmSample::pcm16(wave16(16, 15))});
     },
     "\nWarning: pattern rows beyond 128 dropped !"},
    {"a ModPlug ADPCM sample (odd frame count, looped), then ordinary instruments",
     [](XmBuilder& xm) {
         two_channel_pattern(xm);
         std::vector<std::uint8_t> indices;
         for (int i = 0; i < 301; ++i)
             indices.push_back(static_cast<std::uint8_t>((i * 5 + i / 7) % 16));
         XmSample adpcm = with_loop(
             XmSample::adpcm({0, 1, 3, 6, 10, 15, 21, 28, -1, -3, -6, -10, -15, -21, -28, -36},
                             indices),
             1, 40, 200);
         adpcm.name = "compressed";
         xm.add_instrument(
             "adpcm",
             {adpcm,
              XmSample::adpcm({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 2, 3})});
         xm.add_instrument("plain 8-bit", {XmSample::pcm8(wave8(64, 17))});
         xm.add_instrument("plain 16-bit", {XmSample::pcm16(wave16(64, 18))});
     }},
    {"a pattern header longer than 9 bytes",
     [](XmBuilder& xm) {
         xm.channels = 2;
         XmPattern& p = xm.add_pattern_cells(16, {{0, 0, 25, 1}, {15, 1, 26, 1}});
         p.header_length = 13;
         p.header_extra = {0x81, 0x30, 0x81, 0x30};  // would read as cells if not skipped
         xm.add_pattern_cells(16, {{3, 1, 27, 1}});
         xm.add_instrument("one", {XmSample::pcm8(wave8(16, 16))});
     }},
};

}  // namespace

TEST(Layouts, ConvertLikeLibxmpReadsThem) {
    for (const LayoutCase& c : layout_cases) {
        SCOPED_TRACE(c.name);
        XmBuilder xm;
        xm.tracker = "layout fixture";
        c.build(xm);
        TempDir dir;
        const Bytes bytes = xm.bytes();
        std::ofstream(dir.path() / "layout.xm", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        convert_and_compare(dir.path(), "layout.xm", c.warning);
    }
}

namespace {

// A drum kit: five samples with data, each on its own key (notes 36 to 40), the first a kick.
XmInstrument& add_drum_kit(XmBuilder& xm, const std::string& name, int seed) {
    std::vector<XmSample> samples;
    for (int s = 0; s < 5; ++s) samples.push_back(XmSample::pcm8(wave8(32 + 8 * s, seed + s)));
    XmInstrument& kit = xm.add_instrument(name, samples);
    for (unsigned s = 0; s < 5; ++s) kit.note_map[35 + s] = static_cast<std::uint8_t>(s);
    return kit;
}

SplitCheck split_fixture(const XmBuilder& xm) {
    TempDir dir;
    write_file(dir / "kit.xm", xm.bytes());
    SplitCheck r;
    check_split(dir / "kit.xm", r);
    return r;
}

std::array<std::uint32_t, 2> module_figures(const velmar::Findings& findings,
                                            velmar::finding_kind kind) {
    for (const velmar::finding& f : findings.module_findings())
        if (f.kind == kind) return f.figures;
    return {};
}

}  // namespace

// One kit, notes with and without an instrument number: each of its other four samples is an
// instrument of its own (2 to 5), named as the kit, and every note plays what libxmp plays.
TEST(SplitSamples, DrumKitPlaysEverySample) {
    XmBuilder xm;
    xm.channels = 2;
    xm.add_pattern_cells(8, {{0, 0, 36, 1},
                             {1, 0, 37},
                             {2, 0, 38},
                             {3, 0, 37, 1},
                             {4, 0, 36},
                             {5, 1, 40, 1},
                             {6, 1, 39},
                             {7, 1, 39}});
    add_drum_kit(xm, "Kit", 30);
    const SplitCheck r = split_fixture(xm);
    EXPECT_EQ(r.notes, 8);
    EXPECT_EQ(r.wrong_cells, 0u);
    EXPECT_EQ(r.allowed, 0u);
    for (unsigned i = 1; i < 5; ++i) {
        EXPECT_EQ(r.song.instruments[i].name_text(), "Kit") << i;
        EXPECT_TRUE(r.song.instruments[i].slots[0]) << i;
    }
    EXPECT_TRUE(r.song.instruments[5].is_fill());
    // Notes 37 and 38 of rows 1 and 2, 36 of row 4 and 39 of row 6 get numbers; row 7's
    // already has its instrument in effect.
    EXPECT_EQ(module_figures(r.findings, velmar::finding_kind::split_notes),
              (std::array<std::uint32_t, 2>{0, 4}));
    EXPECT_EQ(r.song.patterns[0].at(4, 0).instrument, 0u);  // the kick: the kit's own
    EXPECT_EQ(r.song.patterns[0].at(7, 1).instrument, 255u);
}

// A pattern of notes without instrument numbers, played with the kit in effect and then with
// another instrument: no number is right for both, so its cell is left as it is and counted.
TEST(SplitSamples, PatternPlayedWithTwoInstrumentsInEffect) {
    XmBuilder xm;
    xm.orders = {1, 0, 2, 0};
    xm.add_pattern_cells(4, {{0, 0, 37}});
    xm.add_pattern_cells(4, {{0, 0, 36, 1}});
    xm.add_pattern_cells(4, {{0, 0, {}, 2}});
    add_drum_kit(xm, "Kit", 40);
    xm.add_instrument("Other", {XmSample::pcm8(wave8(20, 50))}).note_map.fill(0);
    const SplitCheck r = split_fixture(xm);
    EXPECT_EQ(module_figures(r.findings, velmar::finding_kind::split_notes),
              (std::array<std::uint32_t, 2>{1, 0}));
    EXPECT_EQ(r.wrong_cells, 1u);  // the kit's play of it
    EXPECT_LE(r.wrong_cells, r.allowed);
}

// 100 instruments of one sample and two kits of 16: 30 samples to split and 26 numbers free.
// The four that the fewest notes play stay out, and the report says so.
TEST(SplitSamples, PastTheLastInstrumentTheLeastPlayedStayOut) {
    XmBuilder xm;
    xm.channels = 2;
    std::vector<XmCell> cells;
    // Kit 101's samples 1 to 15 once each, kit 102's 1 to 15 twice each, but its 15th once.
    for (unsigned s = 1; s < 16; ++s)
        cells.push_back({s - 1, 0, static_cast<std::uint8_t>(1 + s), 101});
    for (unsigned s = 1; s < 16; ++s) {
        cells.push_back({16 + 2 * (s - 1), 1, static_cast<std::uint8_t>(1 + s), 102});
        if (s != 15) cells.push_back({17 + 2 * (s - 1), 1, static_cast<std::uint8_t>(1 + s)});
    }
    xm.add_pattern_cells(64, cells);
    for (int i = 0; i < 100; ++i) xm.add_instrument("one", {XmSample::pcm8(wave8(8, i))});
    for (int k = 0; k < 2; ++k) {
        std::vector<XmSample> samples;
        for (int s = 0; s < 16; ++s) samples.push_back(XmSample::pcm8(wave8(10, 200 + s)));
        XmInstrument& kit = xm.add_instrument("Kit", samples);
        for (unsigned n = 0; n < 16; ++n) kit.note_map[n] = static_cast<std::uint8_t>(n);
    }
    const SplitCheck r = split_fixture(xm);
    EXPECT_EQ(module_figures(r.findings, velmar::finding_kind::samples_beyond_128),
              (std::array<std::uint32_t, 2>{4, 4}));
    for (unsigned i = 102; i < 128; ++i) EXPECT_TRUE(r.song.instruments[i].slots[0]) << i;
    EXPECT_LE(r.wrong_cells, r.allowed);
    EXPECT_EQ(r.wrong_cells, 4u);
}

// Fixtures that libxmp can judge: the song's slot and the report's findings against libxmp's
// reading. A kit whose first sample is empty keeps the one its notes play most; panning 130 is
// reported (slightly right) as 255 is.
TEST(Layouts, KeptSampleAndPanningAsLibxmpReadsThem) {
    const std::function<void(XmBuilder&)> builds[] = {
        [](XmBuilder& xm) {
            xm.channels = 2;
            xm.add_pattern_cells(8, {{0, 0, 36, 1}, {1, 0, 37}, {2, 0, 37}, {3, 1, 38, 1}});
            std::vector<XmSample> samples = {XmSample::pcm8({})};
            for (int s = 1; s < 4; ++s) samples.push_back(XmSample::pcm8(wave8(24, 60 + s)));
            XmInstrument& kit = xm.add_instrument("Kit", samples);
            for (unsigned s = 1; s < 4; ++s) kit.note_map[34 + s] = static_cast<std::uint8_t>(s);
        },
        [](XmBuilder& xm) {
            xm.channels = 2;
            xm.add_pattern_cells(4, {{0, 0, 49, 1}, {1, 1, 49, 2}});
            for (const std::uint8_t panning : {130, 255}) {
                XmSample s = XmSample::pcm8(wave8(16, panning));
                s.panning = panning;
                xm.add_instrument("pan " + std::to_string(panning), {s});
            }
        },
    };
    for (const auto& build : builds) {
        XmBuilder xm;
        build(xm);
        TempDir dir;
        write_file(dir / "fixture.xm", xm.bytes());
        convert_and_compare(dir.path(), "fixture.xm");
        const Bytes module = xm.bytes();
        velmar::MemorySource memory(module);
        velmar::MemoryDestination destination;
        velmar::StringConsole console;
        velmar::Findings findings;
        velmar::convert_module(memory, destination, console, findings);
        EXPECT_FALSE(findings.instrument_findings().empty());
        compare_findings(XmpModule(dir / "fixture.xm"), findings);
    }
}
