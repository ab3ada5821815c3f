// SPDX-License-Identifier: MIT
// The kept module's instruments, read as its bytes go by.
#include "kept_instruments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "binary_io.hpp"
#include "shown_text.hpp"
#include "xm_records.hpp"

namespace velmar::page {

namespace {

// A name of the module as a DOS console shows it, without the zeros and spaces that pad it.
template <std::size_t N>
std::string shown_name(const std::array<std::uint8_t, N>& bytes) {
    std::size_t end = N;
    while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == ' ')) --end;
    std::string text;
    for (std::size_t i = 0; i < end; ++i) append_utf8(text, cp437_glyph(bytes[i]));
    return text;
}

// A record's fixed bytes, from what the file holds of it (a shorter record reads as zeros past
// its end, a longer one's extra bytes are passed over).
template <std::size_t N>
void fill(std::uint8_t (&raw)[N], const std::vector<std::uint8_t>& held, std::size_t from = 0) {
    std::memset(raw, 0, N);
    if (held.size() > from) std::memcpy(raw, held.data() + from, std::min(N, held.size() - from));
}

// XM's linear frequency table plays C-5 of a sample of relative note 0 and finetune 0 at 8363
// frames a second, a semitone higher for each relative note and 1/128 of one for each step of
// finetune.
double c5_rate(const xm_sample_header& sample) {
    return 8363.0 * std::exp2((sample.relative_note + sample.finetune / 128.0) / 12.0);
}

std::uint64_t milliseconds(std::uint32_t frames, double rate) {
    return static_cast<std::uint64_t>(std::llround(1000.0 * frames / rate));
}

}  // namespace

void KeptInstruments::collect(part next, std::size_t bytes) {
    part_ = next;
    wanted_ = bytes;
    held_.clear();
}

// After the module header, a pattern or an instrument: the next record, or the end.
void KeptInstruments::next_record() {
    if (pattern_ < patterns_) {
        ++pattern_;
        collect(part::pattern_size, 4);
    } else if (instruments_.size() < instrument_count_) {
        collect(part::instrument_size, 4);
    } else {
        part_ = part::done;
    }
}

void KeptInstruments::take_part() {
    switch (part_) {
    case part::head: {
        const std::uint32_t size = get_u32le(held_.data() + xm_module_header::at::header_size);
        // The kept module's header is the usual 276 bytes; a larger one is read no further than 64
        // KiB.
        wanted_ = xm_module_header::size_field_base + std::min<std::uint32_t>(size, 0x10000);
        part_ = part::header;
        if (wanted_ > held_.size()) return;
        [[fallthrough]];
    }
    case part::header: {
        std::uint8_t raw[xm_module_header::size];
        fill(raw, held_);
        const xm_module_header header = parse_module_header(raw);
        patterns_ = header.pattern_count;
        instrument_count_ = header.instrument_count;
        next_record();
        return;
    }
    case part::pattern_size:
        part_ = part::pattern_header;
        wanted_ = std::max<std::uint32_t>(get_u32le(held_.data()), xm_pattern_header::size);
        return;
    case part::pattern_header: {
        std::uint8_t raw[xm_pattern_header::size];
        fill(raw, held_);
        skip_ = parse_pattern_header(raw).packed_size;
        part_ = part::skip;
        return;
    }
    case part::instrument_size:
        part_ = part::instrument_header;
        wanted_ = std::max<std::uint32_t>(get_u32le(held_.data()), xm_instrument_header::head_size);
        return;
    case part::instrument_header: {
        std::uint8_t head[xm_instrument_header::head_size];
        fill(head, held_);
        const xm_instrument_header instrument = parse_instrument_head(head);
        kept_instrument kept;
        kept.number = static_cast<unsigned>(instruments_.size()) + 1;
        kept.name = shown_name(instrument.name);
        instruments_.push_back(std::move(kept));
        sample_count_ = instrument.sample_count;
        if (sample_count_ == 0) {
            next_record();
            return;
        }
        std::uint8_t extension[xm_instrument_extension::size];
        fill(extension, held_, xm_instrument_header::head_size);
        sample_header_size_ = std::max<std::uint32_t>(
            parse_instrument_extension(extension).sample_header_size, xm_sample_header::size);
        part_ = part::sample_headers;
        wanted_ = std::size_t{sample_count_} * sample_header_size_;
        held_.clear();
        return;
    }
    case part::sample_headers: {
        std::uint64_t data = 0;
        for (unsigned i = 0; i < sample_count_; ++i) {
            std::uint8_t raw[xm_sample_header::size];
            std::memcpy(raw, held_.data() + std::size_t{i} * sample_header_size_, sizeof raw);
            const xm_sample_header sample = parse_sample_header(raw);
            data += xm_sample_stored_bytes(sample);
            if (i != 0) continue;  // the kept module holds one sample an instrument
            kept_instrument& kept = instruments_.back();
            const unsigned shift = xm_sample_frame_shift(sample);
            kept.has_sample = true;
            kept.sample_name = shown_name(sample.name);
            kept.frames = sample.length >> shift;
            kept.loop_type = sample.type & xm_sample_header::type_loop_bits;
            const double rate = c5_rate(sample);
            if (kept.loop_type != 0) {
                kept.loop_start = sample.loop_start >> shift;
                kept.loop_length = sample.loop_length >> shift;
                kept.loop_start_milliseconds = milliseconds(kept.loop_start, rate);
                kept.loop_length_milliseconds = milliseconds(kept.loop_length, rate);
            }
            kept.c5_milliseconds = milliseconds(kept.frames, rate);
        }
        skip_ = data;
        part_ = part::skip;
        return;
    }
    case part::skip:
    case part::done: return;
    }
}

void KeptInstruments::take(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && part_ != part::done) {
        if (part_ == part::skip) {
            const std::uint64_t step = std::min<std::uint64_t>(skip_, n);
            skip_ -= step;
            data += step;
            n -= static_cast<std::size_t>(step);
            if (skip_ == 0) next_record();
            continue;
        }
        const std::size_t step = std::min(n, wanted_ - held_.size());
        held_.insert(held_.end(), data, data + step);
        data += step;
        n -= step;
        if (held_.size() == wanted_) take_part();
    }
    // A record that asks for no bytes at all (a pattern of no packed cells) ends at once.
    while (part_ == part::skip && skip_ == 0) next_record();
}

}  // namespace velmar::page
