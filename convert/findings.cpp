// The record of what the NTK song does not hold, as the stages fill it.
#include "findings.hpp"

#include <algorithm>

namespace velmar {

void Findings::note_module_header(const xm_module_header& header) {
    instrument_count_ = header.instrument_count;
    // A restart position at or past the song's end restarts it at its start (libxmp reads it
    // as 0): only one within the song is lost.
    if (header.restart_position != 0 && header.restart_position < header.song_length)
        add_module(finding_kind::restart_position, header.restart_position);
    // The rule by which the module report says "Amiga": the whole field, not bit 0 alone.
    if (header.flags == 0) add_module(finding_kind::amiga_frequency_table);
}

void Findings::add_module(finding_kind kind, std::uint32_t a, std::uint32_t b) {
    module_.push_back({kind, 0, {a, b}});
}

void Findings::open_instrument(unsigned number, const instrument_name_bytes& name) {
    open_ = number;
    open_from_ = instruments_.size();
    names_.push_back({static_cast<std::uint8_t>(number), name});
}

void Findings::add_instrument(finding_kind kind, std::uint32_t a, std::uint32_t b) {
    if (open_ == 0) return;
    instruments_.push_back({kind, static_cast<std::uint8_t>(open_), {a, b}});
}

void Findings::close_instrument() {
    if (open_ == 0) return;
    if (instruments_.size() == open_from_) names_.pop_back();  // nothing to report: no name
    open_ = 0;
}

instrument_name_bytes Findings::name_of(unsigned number) const {
    const auto it = std::find_if(names_.begin(), names_.end(),
                                 [&](const named& n) { return n.number == number; });
    return it != names_.end() ? it->name : instrument_name_bytes{};
}

}  // namespace velmar
