// SPDX-License-Identifier: MIT
// The song's bytes in, the kept module out (kept_module.hpp).
#include "kept_module.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "convert.hpp"

namespace velmar {

namespace {

// The XM module header as FastTracker 2 writes it: the header-size field (counted from its own
// offset) covers the 20 bytes of fields and the 256-entry order table.
constexpr std::uint32_t xm_header_size_value = 276;
constexpr std::uint16_t xm_linear_frequencies = 1;
constexpr std::uint8_t xm_separator = 0x1A;
// The loop type of a forward loop; the data is 16-bit.
constexpr std::uint8_t xm_forward_loop = 1;

// Where the fields lie in a sample slot, counted from its present byte (ntk_format.hpp).
namespace slot_at {
constexpr std::size_t name = 1;
constexpr std::size_t base_note = 257;
constexpr std::size_t loop_start = 258;
constexpr std::size_t loop_end = 262;
constexpr std::size_t loop_flag = 266;
constexpr std::size_t length = 267;
constexpr std::size_t finetune = 271;
constexpr std::size_t volume = 272;
}  // namespace slot_at
static_assert(slot_at::volume + 4 + 4 == ntk_slot_fixed_size);

// In the song header: the title, the pattern count, the song length's low 8 bits, the orders.
constexpr std::size_t song_title_at = ntk_song_magic.size();
constexpr std::size_t song_patterns_at = song_title_at + ntk_title_size;
constexpr std::size_t song_length_at = song_patterns_at + 1;
constexpr std::size_t song_orders_at = song_length_at + 1;
static_assert(song_orders_at + ntk_order_entries == ntk_song_header_size);

[[noreturn]] void malformed(const char* what) {
    throw std::logic_error(std::string("the kept module's song is malformed: ") + what);
}

// One NTK cell as an XM packed cell: a flag byte naming the fields that differ from the empty
// cell's, then those fields. Each field converts back to the cell byte it came from: notes
// and instruments count from 1 in XM (a cell byte 255, a 0 that was present, is written as 0),
// and the NTK key-off is XM's note 97. Returns false for a cell no XM cell gives (byte 3 set).
bool pack_cell(const std::uint8_t* cell, std::vector<std::uint8_t>& out) {
    if (cell[ntk_cell::unused] != ntk_empty_cell[ntk_cell::unused]) return false;
    std::uint8_t fields[xm_cell_fields];
    std::uint8_t flags = xm_cell_flag_bit;
    unsigned n = 0;
    const auto add = [&](unsigned bit, std::uint8_t value) {
        flags = static_cast<std::uint8_t>(flags | (1u << bit));
        fields[n++] = value;
    };
    const std::uint8_t note = cell[ntk_cell::note];
    if (note != ntk_empty_cell[ntk_cell::note])
        add(0, note == ntk_key_off_note ? xm_key_off_note : static_cast<std::uint8_t>(note + 1));
    const std::uint8_t instrument = cell[ntk_cell::instrument];
    if (instrument != ntk_empty_cell[ntk_cell::instrument])
        add(1, static_cast<std::uint8_t>(instrument + 1));
    if (cell[ntk_cell::volume] != ntk_empty_cell[ntk_cell::volume]) add(2, cell[ntk_cell::volume]);
    if (cell[ntk_cell::effect_type] != ntk_empty_cell[ntk_cell::effect_type])
        add(3, cell[ntk_cell::effect_type]);
    if (cell[ntk_cell::effect_param] != ntk_empty_cell[ntk_cell::effect_param])
        add(4, cell[ntk_cell::effect_param]);
    out.push_back(flags);
    out.insert(out.end(), fields, fields + n);
    return true;
}

bool is_empty_cell(const std::uint8_t* cell) {
    return std::equal(ntk_empty_cell.begin(), ntk_empty_cell.end(), cell);
}

}  // namespace

// Its buffer: the frames of a sample come in the song writer's pieces of up to 2 MiB.
KeptModule::KeptModule(ByteSink& kept) : out_(kept, 256 * 1024) {
    expect(part::song_header, ntk_song_header_size);
}

void KeptModule::expect(part next, std::size_t bytes) {
    part_ = next;
    wanted_ = bytes;
    held_.clear();
}

void KeptModule::write(const std::uint8_t* data, std::size_t n) {
    song_->write(data, n);
    while (n != 0) {
        if (part_ == part::done) malformed("bytes after the closing section");
        if (part_ == part::frames || part_ == part::fixed_sections) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
            if (part_ == part::frames) write_frames(data, step);
            left_ -= step;
            data += step;
            n -= step;
            if (left_ == 0) {
                if (part_ == part::frames)
                    expect(part::slot_end, 1);
                else
                    part_ = part::done;
            }
            continue;
        }
        const std::size_t step = std::min(n, wanted_ - held_.size());
        held_.insert(held_.end(), data, data + step);
        data += step;
        n -= step;
        if (held_.size() == wanted_) take_part();
    }
}

void KeptModule::take_part() {
    const std::uint8_t* p = held_.data();
    switch (part_) {
    case part::song_header:
        if (!header_) malformed("no module header before the song");
        if (!std::equal(ntk_song_magic.begin(), ntk_song_magic.end(), p)) malformed("magic");
        std::copy(held_.begin(), held_.end(), song_header_.begin());
        expect(part::pattern_table, ntk_pattern_table_size);
        return;
    case part::pattern_table:
        for (unsigned i = 0; i < ntk_max_patterns; ++i) rows_[i] = get_u16le(p + 2 * i);
        if (song_header_[song_patterns_at] == 0) {
            write_module_head();
            expect(part::instrument_head, ntk_instrument_head_size);
        } else {
            expect(part::pattern_block, ntk_pattern_block_size);
        }
        return;
    case part::pattern_block:
        pack_pattern(p);
        if (++patterns_read_ < song_header_[song_patterns_at]) {
            expect(part::pattern_block, ntk_pattern_block_size);
        } else {
            write_module_head();
            expect(part::instrument_head, ntk_instrument_head_size);
        }
        return;
    case part::instrument_head:
        std::copy_n(p, ntk_instrument_name_size, name_.begin());
        expect(part::slot_present, 1);
        return;
    case part::slot_present:
        if (p[0] == ntk_slot_empty) {
            write_instrument(false);
            expect(part::empty_slots, ntk_slots_per_instrument - 1);
        } else if (p[0] == ntk_slot_present) {
            expect(part::slot_fields, ntk_slot_fixed_size - 1);
        } else {
            malformed("present byte");
        }
        return;
    case part::slot_fields: {
        // The present byte is not held: the fields' offsets count it.
        held_.insert(held_.begin(), ntk_slot_present);
        write_instrument(true);
        const std::uint64_t frames = get_u32le(held_.data() + slot_at::length);
        previous_frame_ = 0;
        half_frame_.reset();
        left_ = 2 * frames;
        if (left_ == 0)
            expect(part::slot_end, 1);
        else
            part_ = part::frames;
        return;
    }
    case part::slot_end:
        if (p[0] != ntk_slot_end_byte) malformed("slot end byte");
        expect(part::empty_slots, ntk_slots_per_instrument - 1);
        return;
    case part::empty_slots:
        // The kept module's instruments hold one sample each, as the song's records do.
        if (std::any_of(held_.begin(), held_.end(), [](std::uint8_t b) { return b != 0; }))
            throw Fatal(fatal_kind::write_kept);
        end_record();
        return;
    case part::frames:
    case part::fixed_sections:
    case part::done: break;
    }
    malformed("part");
}

// The cells of a block, rows up to the pattern-length table's count and beyond it as far as
// the block holds cells (the packed data of a module may hold more rows than its count, and
// the song keeps them), channel by channel; the pattern keeps its count.
void KeptModule::pack_pattern(const std::uint8_t* block) {
    const unsigned p = patterns_read_;
    const unsigned channels = header_->channel_count;
    const auto cell_at = [&](unsigned row, unsigned track) {
        return block + (std::size_t{row} * ntk_max_tracks + track) * ntk_cell::size;
    };
    unsigned rows = std::min<unsigned>(rows_[p], ntk_rows_per_block);
    for (unsigned row = 0; row < ntk_rows_per_block; ++row)
        for (unsigned track = 0; track < ntk_max_tracks; ++track) {
            const std::uint8_t* cell = cell_at(row, track);
            if (is_empty_cell(cell)) continue;
            // A song holds cells only on the module's channels.
            if (track >= channels) throw Fatal(fatal_kind::write_kept);
            rows = std::max(rows, row + 1);
            if (cell[ntk_cell::instrument] != ntk_empty_cell[ntk_cell::instrument])
                highest_instrument_ =
                    std::max<unsigned>(highest_instrument_, cell[ntk_cell::instrument] + 1u);
        }
    if (channels == 0) rows = std::min<unsigned>(rows_[p], ntk_rows_per_block);

    const std::size_t head_at = patterns_.size();
    patterns_.resize(head_at + xm_pattern_header::size);
    for (unsigned row = 0; row < rows; ++row)
        for (unsigned track = 0; track < channels; ++track)
            if (!pack_cell(cell_at(row, track), patterns_)) throw Fatal(fatal_kind::write_kept);
    std::uint8_t* head = patterns_.data() + head_at;
    put_u32le(head + xm_pattern_header::at::header_length, xm_pattern_header::size);
    head[xm_pattern_header::at::packing_type] = 0;
    put_u16le(head + xm_pattern_header::at::row_count, rows_[p]);
    put_u16le(head + xm_pattern_header::at::packed_size,
              static_cast<std::uint16_t>(patterns_.size() - head_at - xm_pattern_header::size));
}

void KeptModule::write_module_head() {
    const xm_module_header& h = *header_;
    // The module's instrument numbers, and any higher one that the patterns name (an instrument
    // the song adds past them), at most the song's 128.
    instrument_count_ = std::min<unsigned>(
        std::max<unsigned>(h.instrument_count, highest_instrument_), ntk_instrument_count);
    // The song stores the song length's low 8 bits: 0 for a song of 256 entries.
    const unsigned low = song_header_[song_length_at];
    const std::uint16_t song_length = low == 0 && h.song_length >= ntk_order_entries
                                          ? static_cast<std::uint16_t>(ntk_order_entries)
                                          : static_cast<std::uint16_t>(low);
    // The song's speed code is 10 - speed for speeds 1 to 9, and 5 for any other speed.
    const auto speed = static_cast<std::uint16_t>(10 - speed_code(h.default_speed));

    out_.text(xm_magic);
    out_.bytes(song_header_.data() + song_title_at, ntk_title_size);
    out_.u8(xm_separator);
    std::array<std::uint8_t, xm_module_header::tracker_name_size> tracker{};
    const std::string name = name_and_version();
    std::copy_n(name.begin(), std::min(name.size(), tracker.size()), tracker.begin());
    out_.bytes(tracker);
    out_.u16(xm_version_samples_with_instruments);
    out_.u32(xm_header_size_value);
    out_.u16(song_length);
    out_.u16(0);  // the restart position: a song restarts at its start
    out_.u16(h.channel_count);
    out_.u16(song_header_[song_patterns_at]);
    out_.u16(static_cast<std::uint16_t>(instrument_count_));
    out_.u16(xm_linear_frequencies);
    out_.u16(speed);
    out_.u16(h.default_bpm);
    out_.bytes(song_header_.data() + song_orders_at, ntk_order_entries);
    out_.bytes(patterns_);
    patterns_.clear();
    patterns_.shrink_to_fit();
}

// An instrument header with no envelope, vibrato or fade-out, and with its one sample's header
// when the record has a sample (the slot's fields in held_).
void KeptModule::write_instrument(bool with_sample) {
    const bool in_module = record_ < instrument_count_;
    if (!in_module) {
        // Past the count the module header gave, the song must hold fill instruments only.
        if (with_sample ||
            std::any_of(name_.begin(), name_.end(), [](std::uint8_t b) { return b != 0; }))
            throw Fatal(fatal_kind::write_kept);
        return;
    }
    out_.u32(xm_instrument_header::size);
    out_.bytes(name_);
    out_.fill(0, xm_instrument_header::name_size - name_.size());
    out_.u8(0);  // type
    out_.u16(with_sample ? 1 : 0);
    if (!with_sample) {
        out_.fill(0, xm_instrument_header::extension_size);
        return;
    }
    out_.u32(xm_sample_header::size);
    // The note map (every note plays sample 0), the envelopes' points and settings, the vibrato,
    // the fade-out and the reserved bytes: all zero.
    out_.fill(0, xm_instrument_header::extension_size - 4);

    const std::uint8_t* slot = held_.data();
    const std::uint32_t frames = get_u32le(slot + slot_at::length);
    const std::uint32_t start = get_u32le(slot + slot_at::loop_start);
    const std::uint32_t end = get_u32le(slot + slot_at::loop_end);
    const bool loops = slot[slot_at::loop_flag] != 0;
    constexpr std::uint32_t most_frames = 0x7FFFFFFF;  // that 16-bit XM data's bytes can count
    if (frames > most_frames) throw Fatal(fatal_kind::write_kept);
    // The loop as the song has it, in bytes. A looping slot's loop lies within the sample. The
    // loop points of one that does not loop play no part, and are kept as far as XM's fields
    // hold them (a start past 2^31 frames they do not): an end before the start, where the
    // start lies past the end of the sample, comes back as the sample's end.
    std::uint32_t loop_start = 0, loop_length = 0;
    if (start <= most_frames) {
        loop_start = 2 * start;
        loop_length = end >= start ? 2 * (end - start) : 0;
    }
    // memcpy rather than std::bit_cast, which the WebAssembly toolchain's library lacks.
    const std::uint32_t volume_bits = get_u32le(slot + slot_at::volume);
    float volume;
    static_assert(sizeof volume == sizeof volume_bits);
    std::memcpy(&volume, &volume_bits, sizeof volume);

    out_.u32(2 * frames);
    out_.u32(loop_start);
    out_.u32(loop_length);
    out_.u8(static_cast<std::uint8_t>(volume * 64.0f + 0.5f));  // volume / 64, exact
    out_.u8(slot[slot_at::finetune]);
    out_.u8(
        static_cast<std::uint8_t>(xm_sample_header::type_16bit | (loops ? xm_forward_loop : 0)));
    out_.u8(xm_sample_header::centre_panning);
    out_.u8(static_cast<std::uint8_t>(ntk_base_note_origin - slot[slot_at::base_note]));
    out_.u8(0);  // reserved
    out_.bytes(slot + slot_at::name, xm_sample_header::name_size);
}

void KeptModule::end_record() {
    if (++record_ < ntk_instrument_count) {
        expect(part::instrument_head, ntk_instrument_head_size);
        return;
    }
    part_ = part::fixed_sections;
    left_ = ntk_fixed_sections_size;
}

// The frames, delta-coded as XM stores 16-bit data: each value the difference from the one
// before, modulo 65536.
void KeptModule::write_frames(const std::uint8_t* data, std::size_t n) {
    std::size_t i = 0;
    if (half_frame_ && n != 0) {
        const auto v = static_cast<std::uint16_t>(*half_frame_ | (data[0] << 8));
        out_.u16(static_cast<std::uint16_t>(v - previous_frame_));
        previous_frame_ = v;
        half_frame_.reset();
        i = 1;
    }
    while (i + 1 < n) {
        const std::span<std::uint8_t> room = out_.space();
        const std::size_t pairs = std::min((n - i) / 2, room.size() / 2);
        if (pairs == 0) {
            const auto v = get_u16le(data + i);
            out_.u16(static_cast<std::uint16_t>(v - previous_frame_));
            previous_frame_ = v;
            i += 2;
            continue;
        }
        std::uint16_t previous = previous_frame_;
        for (std::size_t k = 0; k < pairs; ++k) {
            const std::uint16_t v = get_u16le(data + i + 2 * k);
            put_u16le(room.data() + 2 * k, static_cast<std::uint16_t>(v - previous));
            previous = v;
        }
        previous_frame_ = previous;
        out_.advance(2 * pairs);
        i += 2 * pairs;
    }
    if (i < n) half_frame_ = data[i];
}

void KeptModule::finish() {
    if (part_ != part::done) malformed("the song ended early");
    out_.flush();
}

}  // namespace velmar
