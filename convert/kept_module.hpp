// SPDX-License-Identifier: MIT
// The kept module: an XM module that holds just what an NTK song holds, so that any XM tracker or
// player lets a musician hear what the song keeps of the module before carrying it over.
//
// It is made from the song itself, as the song is written: every byte of the song passes through
// it on its way to the song's sink and is read there, section by section, in file order. What
// the song does not store is taken from the module header the run has read, as the song's own
// bytes are derived from it (the channel count, the speed code's speed, the BPM, the song
// length past 255). So the module holds nothing the song lacks, whatever the stages do:
//   - the song header: title (19 characters), the order table and song length, the restart
//     position 0 (a song restarts at its start), the linear frequency table, the tracks, the
//     patterns, the speed the speed code gives (10 - code) and the BPM;
//   - every pattern with the row count of the pattern-length table, and the cells of its block
//     (rows past that count that the block holds too, so that the song converts back whole);
//   - each instrument number up to the module's count (or the highest one the patterns name),
//     with the sample of its record (name, loop as the song has it, volume, finetune, relative
//     note, the 16-bit frames), centre panning, and no envelope, fade-out or vibrato; an
//     instrument without a sample stays empty.
// Converting the kept module again gives the same song, byte for byte.
//
// Memory: the patterns, packed, are held until the first instrument record (the module header,
// which comes before them, names the instrument count, which the patterns can raise): at most
// 128 patterns of 128 rows of 16 cells of 6 bytes, 1.5 MiB; the samples are streamed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "binary_io.hpp"
#include "convert.hpp"
#include "events.hpp"
#include "ntk_format.hpp"
#include "xm_records.hpp"

namespace velmar {

// Passes the song's bytes on to `song` and writes the kept module to `kept` as it reads them.
// A kept module that cannot hold the song (a sample of more than 2^31 - 1 frames, which 16-bit
// XM data cannot give, or an instrument past the count it announced) throws
// Fatal(fatal_kind::write_kept).
class KeptModule final : public ByteSink, public Events {
public:
    explicit KeptModule(ByteSink& kept);

    // The song's own sink, which every byte reaches first; set before the first write.
    void song(ByteSink& song) { song_ = &song; }
    // The module header as the run read it: the event comes before the song's first byte.
    void module_header(const xm_module_header& header) override { header_ = header; }

    void write(const std::uint8_t* data, std::size_t n) override;
    void expect_more(std::uint64_t n) override { song_->expect_more(n); }

    // After the song's last byte: the module's last bytes go to `kept`. Throws std::logic_error
    // when the song was not whole (a programming error: the run finishes only a whole song).
    void finish();

private:
    enum class part : std::uint8_t {
        song_header,
        pattern_table,
        pattern_block,
        instrument_head,
        slot_present,
        slot_fields,
        frames,
        slot_end,
        empty_slots,
        fixed_sections,
        done,
    };

    void expect(part next, std::size_t bytes);
    void take_part();
    void pack_pattern(const std::uint8_t* block);
    void write_module_head();
    void write_instrument(bool with_sample);
    void end_record();
    void write_frames(const std::uint8_t* data, std::size_t n);

    ByteSink* song_ = nullptr;
    Writer out_;
    std::optional<xm_module_header> header_;

    part part_ = part::song_header;
    std::vector<std::uint8_t> held_;  // the bytes of the part being read
    std::size_t wanted_ = 0;          // how many it takes
    std::uint64_t left_ = 0;          // frames' bytes, or the fixed sections' bytes, still to come

    std::array<std::uint8_t, ntk_song_header_size> song_header_{};
    std::array<std::uint16_t, ntk_max_patterns> rows_{};
    unsigned patterns_read_ = 0;
    std::vector<std::uint8_t> patterns_;  // packed, with their headers, in file order
    unsigned highest_instrument_ = 0;     // the highest number (from 1) a cell names
    unsigned instrument_count_ = 0;       // as the module header written says

    unsigned record_ = 0;  // the instrument record being read, from 0
    std::array<std::uint8_t, ntk_instrument_name_size> name_{};
    std::uint16_t previous_frame_ = 0;        // the delta coding's running value
    std::optional<std::uint8_t> half_frame_;  // a frame's first byte, split between two writes
};

// The song's destination with the kept module between it and its bytes: the song's sink is
// created as ever, and every byte written to it passes through the kept module.
class ThroughKept final : public Destination {
public:
    ThroughKept(Destination& song, KeptModule& kept) : song_(song), kept_(kept) {}
    ByteSink& create() override {
        kept_.song(song_.create());
        return kept_;
    }

private:
    Destination& song_;
    KeptModule& kept_;
};

}  // namespace velmar
