// XM instruments in, the 128 NTK instrument records out.
//
// Each XM instrument becomes a record holding its name and its first sample; the data of further
// samples is passed over. Instrument numbers the module does not fill, and every instrument from
// the first damaged one on, become fill instruments, so the file always holds 128 records.
#include <algorithm>

#include "convert.hpp"

namespace velmar {

namespace {

// Why the instrument loop ended early.
enum class Stop { none, sample_length, truncated };

// The 138-byte instrument head for an XM instrument name (22 bytes as stored).
void write_instrument_head(const std::array<std::uint8_t, 22>& name, Writer& out) {
    out.bytes(name.data(), ntk_instrument_name_size - 1);
    out.u8(0);
    out.u8(0xFF);
    out.u8(0x00);
    out.bytes(ntk_instrument_default_block);
}

// An instrument record for an instrument number the module does not fill: 154 bytes.
void write_fill_instrument(Writer& out) {
    out.fill(0, ntk_instrument_name_size);
    out.u8(0xFF);
    out.u8(0x00);
    out.bytes(ntk_instrument_default_block);
    out.fill(ntk_slot_empty, ntk_slots_per_instrument);
}

}  // namespace

void convert_instruments(xm_module_header header, Reader& src, Writer& out, Console& console) {
    // Every sample length is checked against what followed the patterns, measured once.
    const std::uint64_t bytes_left = src.remaining();
    // NTK holds 128 instruments; any beyond them are not read.
    const unsigned count = std::min<unsigned>(header.instrument_count, ntk_instrument_count);

    unsigned written = 0;
    Stop stop = Stop::none;
    while (written < count && stop == Stop::none) {
        console.print_mark();
        const std::uint64_t available = src.remaining();

        std::uint8_t raw[xm_instrument_header::head_size];
        if (src.read(raw, sizeof raw) != sizeof raw) {
            stop = Stop::truncated;
            break;
        }
        const xm_instrument_header ih = parse_instrument_head(raw);

        // Where the sample headers (or the next instrument) begin. Trackers store instruments
        // without samples in 29, 33 (FastTracker 2, with four bytes of garbage) or 263 bytes, and
        // Sk@le Tracker stores instruments with samples in 243; the format's own player follows
        // the stored size, so do we. A size below the head, or past the end of the file, is not
        // a size at all and the standard layout applies. The extension (envelopes, vibrato, the
        // note map) is not carried over to NTK, so its bytes are passed over whatever their
        // number; bytes a short header leaves out would count as zero.
        const bool size_usable = ih.header_size >= xm_instrument_header::head_size &&
                                 ih.header_size <= available;
        const std::uint64_t header_bytes =
            size_usable ? ih.header_size
                        : (ih.sample_count != 0 ? xm_instrument_header::size
                                                : xm_instrument_header::head_size);
        const std::uint64_t rest = header_bytes - xm_instrument_header::head_size;
        if (src.skip(rest) != rest) {
            stop = Stop::truncated;
            break;
        }

        // Sample headers are always 40 bytes: the size field in the extension is left
        // uninitialised by FastTracker 2 and written as 0 by early Sk@le Tracker files. All of
        // them are read and checked, even beyond the 16 an instrument should have.
        xm_sample_header first{};
        std::uint64_t discarded_bytes = 0;
        bool length_ok = true;
        for (unsigned j = 0; j < ih.sample_count; ++j) {
            std::uint8_t rs[xm_sample_header::size];
            if (src.read(rs, sizeof rs) != sizeof rs) {
                stop = Stop::truncated;
                break;
            }
            const xm_sample_header sh = parse_sample_header(rs);
            if (sh.length >= bytes_left) length_ok = false;
            if (j == 0)
                first = sh;
            else
                discarded_bytes += sh.length;
        }
        if (stop == Stop::none && !length_ok) stop = Stop::sample_length;
        if (stop != Stop::none) break;  // this instrument becomes a fill instrument

        write_instrument_head(ih.name, out);
        std::size_t empty_slots = ntk_slots_per_instrument;
        if (ih.sample_count != 0) {
            if (!convert_sample(first, src, out)) stop = Stop::truncated;
            --empty_slots;
        }
        if (stop == Stop::none && src.skip(discarded_bytes) != discarded_bytes)
            stop = Stop::truncated;
        out.fill(ntk_slot_empty, empty_slots);
        ++written;  // the record stands, even when the source ended inside its sample data
    }

    if (stop == Stop::sample_length) console.print(message::warn_sample_length);
    if (stop == Stop::truncated) console.print(message::warn_truncated);
    for (unsigned i = written; i < ntk_instrument_count; ++i) write_fill_instrument(out);
}

}  // namespace velmar
