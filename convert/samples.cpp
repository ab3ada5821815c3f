// SPDX-License-Identifier: MIT
// An instrument's first sample in, sample slot 0 out.
//
// XM sample data is delta-coded: each stored value is the difference from the one before. NTK
// stores plain signed 16-bit mono frames, so 8-bit data is summed and widened (times 255) and
// 16-bit data is summed. The data is streamed from the reader's buffer straight into the
// writer's, a block at a time, so a sample of any size needs no memory of its own. Two
// extensions of other trackers are read too: ModPlug Tracker's ADPCM samples, and OpenMPT's
// stereo samples, mixed down to mono (these need their left channel in memory, since the right
// one follows it in the file). A ping-pong loop that is unrolled on request needs its frames in
// memory too, to write them a second time, backwards, after the loop.
#include <algorithm>
#include <bit>
#include <limits>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "convert.hpp"

namespace velmar {

namespace {

inline void store_frame(std::uint8_t* p, std::int16_t v) {
    put_u16le(p, static_cast<std::uint16_t>(v));
}

// The running sums are the hot loop of the whole conversion: a module is mostly sample data.
// With SSE2 they are done 8 or 16 values at a time (a prefix sum inside the register by shifted
// adds, plus the carry from the block before); the scalar loops finish the tail and serve
// other processors. Both give the same bytes.

// 8-bit deltas to 16-bit frames: running sum modulo 256, as a signed byte, times 255.
std::uint8_t decode_8bit(const std::uint8_t* in, std::size_t n, std::uint8_t acc,
                         std::uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    static_assert(std::endian::native == std::endian::little,
                  "frames are stored from SSE registers as little-endian words");
    __m128i carry = _mm_set1_epi8(static_cast<char>(acc));
    const __m128i times_255 = _mm_set1_epi16(255);
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        // The block's own total (its last byte, broadcast) is known without the carry, so the
        // carry chain from block to block is a single add.
        const __m128i total =
            _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF), 0xFF);
        x = _mm_add_epi8(x, carry);
        carry = _mm_add_epi8(carry, total);
        // Sign-extend each byte to 16 bits, then scale.
        const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
        const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_mullo_epi16(lo, times_255));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                         _mm_mullo_epi16(hi, times_255));
    }
    acc = static_cast<std::uint8_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < n; ++i) {
        acc = static_cast<std::uint8_t>(acc + in[i]);
        store_frame(out + 2 * i, static_cast<std::int16_t>(static_cast<std::int8_t>(acc) * 255));
    }
    return acc;
}

// 16-bit little-endian deltas to frames: running sum modulo 65536.
#if defined(__x86_64__) && defined(__GNUC__)
#define VELMAR_HAVE_AVX2_PATH 1
// The same with AVX2, 16 values at a time, where the processor has it (checked once at run
// time). The shifted adds work within each 128-bit half, so the low half's total is carried into
// the high half before the block's carry is added.
__attribute__((target("avx2"))) std::size_t decode_16bit_avx2(const std::uint8_t* in, std::size_t n,
                                                              std::uint16_t& acc,
                                                              std::uint8_t* out) {
    std::size_t i = 0;
    __m256i carry = _mm256_set1_epi16(static_cast<short>(acc));
    for (; i + 16 <= n; i += 16) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
        x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
        x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
        x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
        // Each half's last value, broadcast within the half.
        const __m256i half_totals = _mm256_shuffle_epi32(_mm256_shufflehi_epi16(x, 0xFF), 0xFF);
        // The low half's total into the high half (the low half gets zero).
        x = _mm256_add_epi16(x, _mm256_permute2x128_si256(half_totals, half_totals, 0x08));
        // The block's total: both halves' totals added, spread over the whole register.
        const __m256i total =
            _mm256_add_epi16(_mm256_permute2x128_si256(half_totals, half_totals, 0x00),
                             _mm256_permute2x128_si256(half_totals, half_totals, 0x11));
        x = _mm256_add_epi16(x, carry);
        carry = _mm256_add_epi16(carry, total);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), x);
    }
    acc = static_cast<std::uint16_t>(_mm256_extract_epi16(carry, 0));
    return i;
}
const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

std::uint16_t decode_16bit(const std::uint8_t* in, std::size_t n, std::uint16_t acc,
                           std::uint8_t* out) {
    std::size_t i = 0;
#if defined(VELMAR_HAVE_AVX2_PATH)
    if (have_avx2) i = decode_16bit_avx2(in, n, acc, out);
#endif
#if defined(__SSE2__)
    __m128i carry = _mm_set1_epi16(static_cast<short>(acc));
    for (; i + 8 <= n; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        const __m128i total = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
        x = _mm_add_epi16(x, carry);
        carry = _mm_add_epi16(carry, total);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), x);
    }
    acc = static_cast<std::uint16_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < n; ++i) {
        acc = static_cast<std::uint16_t>(acc + get_u16le(in + 2 * i));
        put_u16le(out + 2 * i, acc);
    }
    return acc;
}

// The frames of one sample, in as many parts as the caller asks for (the whole sample at once,
// or the part before a ping-pong loop, the loop and the rest). Each `write` converts the next
// `frames` frames and returns how many of them the source held: fewer only where it ends, and
// the caller writes the rest as silence. What the decoding needs to go on (the running sum, and
// what else a format keeps) carries over from one part to the next.
//
// Each step converts what the reader has buffered, as far as the writer's buffer has room; a
// frame that straddles either buffer's end goes through a copy of its own. 8- and 16-bit data
// differ only in the bytes a frame takes and in the running sum that decodes them. (Summing
// 16-bit data in place in the reader's buffer and writing from there saves no copy: the
// destination then gets one write per sample instead of one per full buffer, which costs the
// kernel more.)
template <typename Sum, std::size_t frame_bytes,
          Sum (*decode)(const std::uint8_t*, std::size_t, Sum, std::uint8_t*)>
class DeltaFrames {
public:
    std::uint32_t write(std::uint32_t frames, Reader& src, Writer& out) {
        std::uint32_t left = frames;
        while (left != 0) {
            const auto in = src.peek(frame_bytes * static_cast<std::size_t>(left));
            if (in.empty()) break;
            const auto room = out.space();
            const std::size_t n = std::min(in.size() / frame_bytes, room.size() / 2);
            if (n == 0) {
                std::uint8_t frame[2];
                if (src.read(frame, frame_bytes) != frame_bytes) break;
                acc_ = decode(frame, 1, acc_, frame);
                out.bytes(frame, 2);
                --left;
                continue;
            }
            acc_ = decode(in.data(), n, acc_, room.data());
            out.advance(2 * n);
            src.consume(frame_bytes * n);
            left -= static_cast<std::uint32_t>(n);
        }
        return frames - left;
    }

private:
    Sum acc_ = 0;
};
using Pcm8Frames = DeltaFrames<std::uint8_t, 1, decode_8bit>;
using Pcm16Frames = DeltaFrames<std::uint16_t, 2, decode_16bit>;

// ModPlug ADPCM: the 16-entry table of signed deltas, then one 4-bit table index a frame, two a
// byte, low nibble first. Each frame is the running sum (modulo 256) of the deltas looked up, an
// 8-bit value; an odd frame count leaves the last high nibble unused. A part that ends on a low
// nibble leaves the byte's high nibble to the next part.
class AdpcmFrames {
public:
    std::uint32_t write(std::uint32_t frames, Reader& src, Writer& out) {
        if (!table_read_) {
            table_read_ = true;
            table_held_ = src.read(table_, sizeof table_) == sizeof table_;
        }
        if (!table_held_) return 0;
        std::uint32_t done = 0;
        std::uint8_t block[4096];
        std::size_t at = 0;
        const auto frame = [&](unsigned index) {
            acc_ = static_cast<std::uint8_t>(acc_ + table_[index]);
            store_frame(block + at,
                        static_cast<std::int16_t>(static_cast<std::int8_t>(acc_) * 255));
            at += 2;
            ++done;
        };
        if (pending_high_ && done < frames) {
            frame(high_);
            pending_high_ = false;
        }
        while (done < frames) {
            const std::size_t bytes_wanted = (static_cast<std::size_t>(frames - done) + 1) / 2;
            const auto in = src.peek(std::min(bytes_wanted, (sizeof block - at) / 4));
            if (in.empty()) break;
            for (const std::uint8_t b : in) {
                frame(b & 0x0Fu);
                if (done == frames) {
                    pending_high_ = true;
                    high_ = static_cast<std::uint8_t>(b >> 4);
                    break;
                }
                frame(static_cast<unsigned>(b >> 4));
            }
            src.consume(in.size());
            out.bytes(block, at);
            at = 0;
        }
        out.bytes(block, at);
        return done;
    }

private:
    bool table_read_ = false;
    bool table_held_ = false;
    std::uint8_t table_[xm_sample_header::adpcm_table_size] = {};
    std::uint8_t acc_ = 0;
    bool pending_high_ = false;
    std::uint8_t high_ = 0;
};

// A stereo sample: `frames` values of the left channel, then as many of the right, each channel
// delta-coded on its own. Mixed down as the FT2 clone's loader does it: (left + right) >> 1 at
// the sample's own width (an arithmetic shift, rounding towards minus infinity), then widened
// like a mono frame. A frame counts as held only when both its values are in the source. The
// whole left channel is read, and decoded in place, before the first frame.
class StereoFrames {
public:
    StereoFrames(std::uint32_t frames, bool sixteen_bit)
        : frames_(frames), sixteen_bit_(sixteen_bit) {}

    std::uint32_t write(std::uint32_t frames, Reader& src, Writer& out) {
        const std::size_t width = sixteen_bit_ ? 2 : 1;
        if (!left_read_) read_left(src);
        if (!left_held_) return 0;
        const std::uint32_t end = done_ + frames;
        std::uint8_t block[4096];
        while (done_ < end) {
            const auto in = src.peek(std::min((end - done_) * width, sizeof block / 2 * width));
            const std::size_t n = in.size() / width;
            if (n == 0) {
                // The end of the source, or a 16-bit value straddling the reader's buffer.
                std::uint8_t b[2];
                if (!sixteen_bit_ || src.read(b, 2) != 2) break;
                acc_ = static_cast<std::uint16_t>(acc_ + get_u16le(b));
                const int l = static_cast<std::int16_t>(get_u16le(left_.data() + 2 * done_));
                store_frame(b,
                            static_cast<std::int16_t>((l + static_cast<std::int16_t>(acc_)) >> 1));
                out.bytes(b, 2);
                ++done_;
                continue;
            }
            for (std::size_t i = 0; i < n; ++i) {
                int mixed;
                if (sixteen_bit_) {
                    acc_ = static_cast<std::uint16_t>(acc_ + get_u16le(in.data() + 2 * i));
                    const int l =
                        static_cast<std::int16_t>(get_u16le(left_.data() + 2 * (done_ + i)));
                    mixed = (l + static_cast<std::int16_t>(acc_)) >> 1;
                } else {
                    acc_ = static_cast<std::uint8_t>(acc_ + in[i]);
                    const int l = static_cast<std::int8_t>(left_[done_ + i]);
                    mixed = ((l + static_cast<std::int8_t>(acc_)) >> 1) * 255;
                }
                store_frame(block + 2 * i, static_cast<std::int16_t>(mixed));
            }
            src.consume(n * width);
            out.bytes(block, 2 * n);
            done_ += static_cast<std::uint32_t>(n);
        }
        return frames - (end - done_);
    }

private:
    void read_left(Reader& src) {
        left_read_ = true;
        left_.resize(std::size_t{frames_} * (sixteen_bit_ ? 2 : 1));
        left_held_ = src.read(left_.data(), left_.size()) == left_.size();
        if (!left_held_) return;
        if (sixteen_bit_) {
            std::uint16_t acc = 0;
            for (std::size_t i = 0; i < left_.size(); i += 2) {
                acc = static_cast<std::uint16_t>(acc + get_u16le(left_.data() + i));
                put_u16le(left_.data() + i, acc);
            }
        } else {
            std::uint8_t acc = 0;
            for (std::uint8_t& v : left_) v = acc = static_cast<std::uint8_t>(acc + v);
        }
    }

    std::uint32_t frames_;
    bool sixteen_bit_;
    bool left_read_ = false;
    bool left_held_ = false;
    std::vector<std::uint8_t> left_;
    std::uint16_t acc_ = 0;  // the right channel's running sum
    std::uint32_t done_ = 0;
};

// Frames written backwards, from the last to the first.
void write_reversed(const std::vector<std::uint8_t>& frames, Writer& out) {
    std::size_t left = frames.size() / 2;
    while (left != 0) {
        const auto room = out.space();
        const std::size_t n = std::min(left, room.size() / 2);
        if (n == 0) {
            out.bytes(&frames[2 * (left - 1)], 2);  // room for half a frame
            --left;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            room[2 * i] = frames[2 * (left - 1 - i)];
            room[2 * i + 1] = frames[2 * (left - 1 - i) + 1];
        }
        out.advance(2 * n);
        left -= n;
    }
}

// The buffer through which a loop's frames are kept in memory.
constexpr std::size_t loop_copy_buffer = 64 * 1024;

using SampleFrames = std::variant<Pcm8Frames, Pcm16Frames, AdpcmFrames, StereoFrames>;

SampleFrames sample_frames(const xm_sample_header& sample, std::uint32_t length) {
    const bool sixteen_bit = (sample.type & xm_sample_header::type_16bit) != 0;
    if (xm_sample_is_adpcm(sample)) return AdpcmFrames{};
    if (sample.type & xm_sample_header::type_stereo) return StereoFrames(length, sixteen_bit);
    if (sixteen_bit) return Pcm16Frames{};
    return Pcm8Frames{};
}

// NTK has no compressed samples: converting an Ogg stream as PCM would give noise, so a
// converted sample that holds one ends the run. Passed-over samples are not looked at.
void refuse_ogg(std::uint64_t stored, Reader& src) {
    constexpr std::size_t needed = xm_ogg_capture_at + xm_ogg_capture.size();
    if (stored < needed) return;
    const auto head = src.look_ahead(needed);
    if (head.size() == needed &&
        std::equal(xm_ogg_capture.begin(), xm_ogg_capture.end(), head.begin() + xm_ogg_capture_at))
        throw Fatal(fatal_kind::ogg_sample);
}

}  // namespace

pingpong_unroll plan_pingpong_unroll(const xm_sample_header& sample) {
    if (!(sample.type & xm_sample_header::type_pingpong)) return {};
    const unsigned shift = xm_sample_frame_shift(sample);
    const std::uint32_t length = sample.length >> shift;
    const std::uint32_t start = sample.loop_start >> shift;
    const std::uint32_t loop_length = sample.loop_length >> shift;
    // A loop that is empty or begins at or past the sample's end plays as no loop at all.
    if (loop_length == 0 || start >= length) return {};
    // The loop end as the slot gives it (the sum modulo 2^32, at most the length). A sum past
    // 2^32 wraps below the loop start, and a doubled loop past 2^32 frames no length can give:
    // neither can be unrolled.
    const std::uint64_t sum = std::uint64_t{start} + loop_length;
    const std::uint64_t end = std::min<std::uint64_t>(sum, length);
    const std::uint64_t frames = end - start;
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    if (sum > most) return {pingpong_unroll::too_long, 0};
    // A loop of one frame plays the same backwards as forwards: nothing to unroll.
    if (frames == 1) return {};
    if (length + frames > most) return {pingpong_unroll::too_long, 0};
    return {pingpong_unroll::unrolled, static_cast<std::uint32_t>(frames)};
}

namespace {

// A slot's fields before its frames. Lengths and loop points count frames; `loop_frames_end`
// is where the loop's frames end in the source (the loop end before any unrolling).
struct slot_fields {
    std::uint32_t length;          // the frames the source's data gives
    std::uint32_t written_length;  // with an unrolled loop's added frames
    std::uint32_t loop_start;
    std::uint32_t loop_frames_end;
    std::uint32_t loop_end;
    std::uint8_t loop_flag;
    std::uint8_t finetune;
    float volume;
    std::uint8_t base_note;
};

// `added`: the frames an unrolled ping-pong loop adds after the loop (0 for none).
slot_fields slot_fields_of(const xm_sample_header& sample, std::uint32_t added) {
    // Lengths and loop points count bytes in XM and frames in NTK; those of a stereo sample
    // count both channels.
    const unsigned shift = xm_sample_frame_shift(sample);
    slot_fields f{};
    f.length = sample.length >> shift;
    f.loop_start = sample.loop_start >> shift;
    const std::uint32_t loop_length = sample.loop_length >> shift;

    const std::uint32_t loop_sum = f.loop_start + loop_length;  // modulo 2^32, as stored
    f.loop_frames_end = loop_sum > f.length ? f.length : loop_sum;
    // The loop bits alone say whether the sample loops: no tracker gives the others a meaning,
    // and every player plays a sample with only those set once. A loop without frames, or one
    // that starts at or past the sample's end, plays as no loop in FastTracker 2 and every
    // player, so it gets no flag either (its start and end are written all the same).
    const bool loops = (sample.type & xm_sample_header::type_loop_bits) != 0 && loop_length != 0 &&
                       f.loop_start < f.length;
    f.loop_flag = loops ? 1 : 0;
    // The finetune byte as it is: a signed byte in 128ths of a semitone in XM. (Widening it by
    // 16, the rule for a MOD's four-bit finetune, would keep only its low four bits.)
    f.finetune = static_cast<std::uint8_t>(sample.finetune);
    f.volume = static_cast<float>(sample.volume) / 64.0f;
    f.base_note = static_cast<std::uint8_t>(ntk_base_note_origin - sample.relative_note);
    f.loop_end = f.loop_frames_end + added;
    f.written_length = f.length + added;
    return f;
}

// The slot from its present byte to its zero field: everything before the frames.
void write_slot_head(const xm_sample_header& sample, const slot_fields& f, Writer& out) {
    out.u8(ntk_slot_present);
    out.bytes(sample.name.data(), sample.name.size());
    out.fill(0, ntk_slot_name_size - sample.name.size());
    out.u8(f.base_note);
    out.u32(f.loop_start);
    out.u32(f.loop_end);
    out.u8(f.loop_flag);
    out.u32(f.written_length);
    out.u8(f.finetune);
    out.f32(f.volume);
    out.u32(0);
}

// How many frames of a sample the source held, and how many of the slot's are silence.
struct frames_written {
    std::uint32_t held = 0;
    std::uint32_t silent = 0;
};

// The slot's frames: the sample's, with an unrolled loop's reversed copy after the loop.
frames_written write_frames(const xm_sample_header& sample, const slot_fields& f, Reader& src,
                            Writer& out) {
    SampleFrames frames = sample_frames(sample, f.length);
    frames_written w;
    // Frames the source does not hold (a truncated file) are written as silence.
    const auto write_part = [&](std::uint32_t n, Writer& to) {
        const std::uint32_t held = std::visit([&](auto& s) { return s.write(n, src, to); }, frames);
        to.fill(0, 2 * static_cast<std::size_t>(n - held));
        w.held += held;
        w.silent += n - held;
        return held;
    };
    const std::uint32_t added = f.written_length - f.length;
    if (added == 0) {
        write_part(f.length, out);
        return w;
    }
    // The source is read once, forwards: the loop's frames are kept while they are written,
    // to be written again backwards after them. Where the source ends inside the loop, its
    // silent frames are reversed like the others.
    write_part(f.loop_start, out);
    MemorySink loop;
    loop.bytes.reserve(2 * std::size_t{added});
    Writer loop_out(loop, loop_copy_buffer);
    w.silent += added - write_part(added, loop_out);
    loop_out.flush();
    out.bytes(loop.bytes.data(), loop.bytes.size());
    write_reversed(loop.bytes, out);
    write_part(f.length - f.loop_frames_end, out);
    return w;
}

}  // namespace

sample_outcome convert_sample(const xm_sample_header& sample, Reader& src, Writer& out,
                              const conversion_options& options) {
    const std::uint64_t stored = xm_sample_stored_bytes(sample);
    refuse_ogg(stored, src);

    // NTK's loops play forwards only. A ping-pong loop unrolled is the loop's frames followed by
    // the same frames reversed, a forward loop of twice the length that sounds the same: each
    // turning frame plays twice, as a ping-pong loop plays it in XM.
    pingpong_unroll unroll;
    if (options.unroll_pingpong) unroll = plan_pingpong_unroll(sample);
    const slot_fields slot =
        slot_fields_of(sample, unroll.result == pingpong_unroll::unrolled ? unroll.frames : 0);

    // The slot takes the place of one empty slot byte of a record without a sample, and is
    // written whole whatever the source still holds.
    out.expect_more(ntk_record_size_with_sample_base - ntk_record_size_without_sample +
                    2 * std::uint64_t{slot.written_length});
    write_slot_head(sample, slot, out);
    const std::uint64_t start = src.position();
    const frames_written frames = write_frames(sample, slot, src, out);
    out.u8(ntk_slot_end_byte);

    // What the frames leave of the stored bytes is passed over. The format does not forbid an
    // odd byte length for 16-bit data (libxmp, too, reads such a sample as length / 2 frames);
    // the odd byte belongs to no frame but still occupies the file, so the next sample's data
    // starts after it. So do the bytes of a stereo sample that make no whole frame.
    const std::uint64_t rest = stored - (src.position() - start);
    const bool complete = frames.held == slot.length && src.skip(rest) == rest;
    return {complete, frames.silent, unroll.result == pingpong_unroll::too_long};
}

}  // namespace velmar
