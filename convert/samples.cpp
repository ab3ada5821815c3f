// An instrument's first sample in, sample slot 0 out.
//
// XM sample data is delta-coded: each stored value is the difference from the one before. NTK
// stores plain signed 16-bit mono frames, so 8-bit data is summed and widened (times 255) and
// 16-bit data is summed. The data is streamed from the reader's buffer straight into the
// writer's, a block at a time, so a sample of any size needs no memory of its own. Two
// extensions of other trackers are read too: ModPlug Tracker's ADPCM samples, and OpenMPT's
// stereo samples, mixed down to mono (these need their left channel in memory, since the right
// one follows it in the file).
#include <algorithm>
#include <bit>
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
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                         _mm_mullo_epi16(lo, times_255));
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
__attribute__((target("avx2"))) std::size_t decode_16bit_avx2(const std::uint8_t* in,
                                                               std::size_t n, std::uint16_t& acc,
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
        const __m256i total = _mm256_add_epi16(
            _mm256_permute2x128_si256(half_totals, half_totals, 0x00),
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

// Each step converts what the reader has buffered, as far as the writer's buffer has room; a
// frame that straddles either buffer's end goes through the byte-wise calls.
// Returns the number of frames that the source held; the rest are written as silence.
std::uint32_t write_frames_8bit(std::uint32_t frames, Reader& src, Writer& out) {
    std::uint8_t acc = 0;
    std::uint32_t left = frames;
    while (left != 0) {
        const auto in = src.peek(left);
        if (in.empty()) break;
        const auto room = out.space();
        const std::size_t n = std::min(in.size(), room.size() / 2);
        if (n == 0) {
            // The writer's buffer has room for half a frame: this one goes through a copy.
            std::uint8_t frame[2];
            acc = decode_8bit(in.data(), 1, acc, frame);
            out.bytes(frame, 2);
            src.consume(1);
            --left;
            continue;
        }
        acc = decode_8bit(in.data(), n, acc, room.data());
        out.advance(2 * n);
        src.consume(n);
        left -= static_cast<std::uint32_t>(n);
    }
    return frames - left;
}

// The same for 16-bit data, summed from the reader's buffer into the writer's. (Summing in place
// in the reader's buffer and writing from there saves no copy: the destination then gets one
// write per sample instead of one per full buffer, which costs the kernel more.)
std::uint32_t write_frames_16bit(std::uint32_t frames, Reader& src, Writer& out) {
    std::uint16_t acc = 0;
    std::uint32_t left = frames;
    while (left != 0) {
        const auto in = src.peek(2 * static_cast<std::size_t>(left));
        if (in.empty()) break;
        const auto room = out.space();
        const std::size_t n = std::min(in.size(), room.size()) / 2;
        if (n == 0) {
            // A frame straddles the end of the reader's buffer or of the writer's.
            std::uint8_t b[2];
            if (src.read(b, 2) != 2) break;
            acc = decode_16bit(b, 1, acc, b);
            out.bytes(b, 2);
            --left;
            continue;
        }
        acc = decode_16bit(in.data(), n, acc, room.data());
        out.advance(2 * n);
        src.consume(2 * n);
        left -= static_cast<std::uint32_t>(n);
    }
    return frames - left;
}

// ModPlug ADPCM: the 16-entry table of signed deltas, then one 4-bit table index a frame, two a
// byte, low nibble first. Each frame is the running sum (modulo 256) of the deltas looked up, an
// 8-bit value; an odd frame count leaves the last high nibble unused.
std::uint32_t write_frames_adpcm(std::uint32_t frames, Reader& src, Writer& out) {
    std::uint8_t table[xm_sample_header::adpcm_table_size];
    if (src.read(table, sizeof table) != sizeof table) return 0;
    std::uint8_t acc = 0;
    std::uint32_t done = 0;
    std::uint8_t block[4096];
    while (done < frames) {
        const std::size_t bytes_wanted = (static_cast<std::size_t>(frames - done) + 1) / 2;
        const auto in = src.peek(std::min(bytes_wanted, sizeof block / 4));
        if (in.empty()) break;
        std::size_t at = 0;
        for (const std::uint8_t b : in) {
            for (const unsigned index : {b & 0x0Fu, static_cast<unsigned>(b >> 4)}) {
                if (done == frames) break;
                acc = static_cast<std::uint8_t>(acc + table[index]);
                store_frame(block + at,
                            static_cast<std::int16_t>(static_cast<std::int8_t>(acc) * 255));
                at += 2;
                ++done;
            }
        }
        src.consume(in.size());
        out.bytes(block, at);
    }
    return done;
}

// A stereo sample: `frames` values of the left channel, then as many of the right, each channel
// delta-coded on its own. Mixed down as the FT2 clone's loader does it: (left + right) >> 1 at
// the sample's own width (an arithmetic shift, rounding towards minus infinity), then widened
// like a mono frame. A frame counts as held only when both its values are in the source.
std::uint32_t write_frames_stereo(std::uint32_t frames, bool sixteen_bit, Reader& src,
                                  Writer& out) {
    const std::size_t width = sixteen_bit ? 2 : 1;
    std::vector<std::uint8_t> left(std::size_t{frames} * width);
    if (src.read(left.data(), left.size()) != left.size()) return 0;
    // The left channel, decoded in place.
    if (sixteen_bit) {
        std::uint16_t acc = 0;
        for (std::size_t i = 0; i < left.size(); i += 2) {
            acc = static_cast<std::uint16_t>(acc + get_u16le(left.data() + i));
            put_u16le(left.data() + i, acc);
        }
    } else {
        std::uint8_t acc = 0;
        for (std::uint8_t& v : left) v = acc = static_cast<std::uint8_t>(acc + v);
    }

    std::uint16_t acc = 0;
    std::uint32_t done = 0;
    std::uint8_t block[4096];
    while (done < frames) {
        const auto in = src.peek(std::min((frames - done) * width, sizeof block / 2 * width));
        const std::size_t n = in.size() / width;
        if (n == 0) {
            // The end of the source, or a 16-bit value straddling the reader's buffer.
            std::uint8_t b[2];
            if (!sixteen_bit || src.read(b, 2) != 2) break;
            acc = static_cast<std::uint16_t>(acc + get_u16le(b));
            const int l = static_cast<std::int16_t>(get_u16le(left.data() + 2 * done));
            store_frame(b, static_cast<std::int16_t>((l + static_cast<std::int16_t>(acc)) >> 1));
            out.bytes(b, 2);
            ++done;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            int mixed;
            if (sixteen_bit) {
                acc = static_cast<std::uint16_t>(acc + get_u16le(in.data() + 2 * i));
                const int l = static_cast<std::int16_t>(get_u16le(left.data() + 2 * (done + i)));
                mixed = (l + static_cast<std::int16_t>(acc)) >> 1;
            } else {
                acc = static_cast<std::uint8_t>(acc + in[i]);
                const int l = static_cast<std::int8_t>(left[done + i]);
                mixed = ((l + static_cast<std::int8_t>(acc)) >> 1) * 255;
            }
            store_frame(block + 2 * i, static_cast<std::int16_t>(mixed));
        }
        src.consume(n * width);
        out.bytes(block, 2 * n);
        done += static_cast<std::uint32_t>(n);
    }
    return done;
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

sample_outcome convert_sample(const xm_sample_header& sample, Reader& src, Writer& out) {
    const std::uint64_t stored = xm_sample_stored_bytes(sample);
    refuse_ogg(stored, src);

    // Lengths and loop points count bytes in XM and frames in NTK; those of a stereo sample
    // count both channels.
    const bool sixteen_bit = (sample.type & xm_sample_header::type_16bit) != 0;
    const bool stereo = (sample.type & xm_sample_header::type_stereo) != 0;
    const bool adpcm = xm_sample_is_adpcm(sample);
    const unsigned shift = xm_sample_frame_shift(sample);
    const std::uint32_t length = sample.length >> shift;
    const std::uint32_t loop_start = sample.loop_start >> shift;
    const std::uint32_t loop_length = sample.loop_length >> shift;
    const std::uint8_t type = sample.type & static_cast<std::uint8_t>(~(
                                                xm_sample_header::type_16bit |
                                                xm_sample_header::type_stereo));

    const std::uint32_t loop_sum = loop_start + loop_length;  // modulo 2^32, as stored
    const std::uint32_t loop_end = loop_sum > length ? length : loop_sum;
    const std::uint8_t loop_flag = type != 0 ? 1 : 0;
    // Only the low four bits of the XM finetune survive, moved to the high four.
    const auto finetune = static_cast<std::uint8_t>(static_cast<std::uint8_t>(sample.finetune) << 4);
    const float volume = static_cast<float>(sample.volume) / 64.0f;
    const auto base_note = static_cast<std::uint8_t>(ntk_base_note_origin - sample.relative_note);

    // The slot takes the place of one empty slot byte of a record without a sample, and is
    // written whole whatever the source still holds.
    out.expect_more(ntk_record_size_with_sample_base - ntk_record_size_without_sample +
                    2 * std::uint64_t{length});

    out.u8(ntk_slot_present);
    out.bytes(sample.name.data(), sample.name.size());
    out.fill(0, ntk_slot_name_size - sample.name.size());
    out.u8(base_note);
    out.u32(loop_start);
    out.u32(loop_end);
    out.u8(loop_flag);
    out.u32(length);
    out.u8(finetune);
    out.f32(volume);
    out.u32(0);

    const std::uint64_t start = src.position();
    const std::uint32_t got = adpcm          ? write_frames_adpcm(length, src, out)
                              : stereo       ? write_frames_stereo(length, sixteen_bit, src, out)
                              : sixteen_bit  ? write_frames_16bit(length, src, out)
                                             : write_frames_8bit(length, src, out);
    // Frames the source does not hold (a truncated file) are written as silence.
    out.fill(0, 2 * static_cast<std::size_t>(length - got));
    out.u8(ntk_slot_end_byte);

    // What the frames leave of the stored bytes is passed over. The format does not forbid an
    // odd byte length for 16-bit data (libxmp, too, reads such a sample as length / 2 frames);
    // the odd byte belongs to no frame but still occupies the file, so the next sample's data
    // starts after it. So do the bytes of a stereo sample that make no whole frame.
    const std::uint64_t rest = stored - (src.position() - start);
    const bool complete = got == length && src.skip(rest) == rest;
    return {complete, length - got};
}

}  // namespace velmar
