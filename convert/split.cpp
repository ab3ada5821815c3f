// SPDX-License-Identifier: MIT
// The cells renumbered for split samples: each note plays the instrument that holds its sample.
//
// XM plays a note with the sample its instrument maps it to; a song's instrument holds one
// sample, so a note of another sample needs the number of the instrument that holds that one.
// A cell with its own instrument number gets it at once. A note without one plays with the
// instrument in effect on its channel, which the song's cells decide as they play: it gets the
// number where the song would otherwise play another sample, as long as every order entry that
// plays the cell has the same instrument in effect there (else no number is right for all).
#include <vector>

#include "convert.hpp"

namespace velmar {

unsigned split_plan::number_of(unsigned instrument, unsigned sample) const {
    for (const candidate& c : candidates)
        if (c.instrument == instrument && c.sample == sample && c.number != 0) return c.number;
    return instrument;
}

namespace {

constexpr std::uint8_t no_instrument = ntk_empty_cell[ntk_cell::instrument];

// The song's instrument (NTK's 0 to 127) for a note (NTK's 0 to 95) of module instrument
// `module_instrument` (the same numbering), or no_instrument where the split changes nothing.
std::uint8_t target_of(const split_plan& plan, std::uint8_t module_instrument, std::uint8_t note) {
    if (module_instrument >= ntk_instrument_count || note >= played_notes::notes)
        return no_instrument;
    const split_plan::instrument_map& map = plan.instruments[module_instrument];
    if (!map.read || map.note_map[note] >= map.samples) return no_instrument;
    return static_cast<std::uint8_t>(plan.number_of(module_instrument + 1u, map.note_map[note]) -
                                     1u);
}

}  // namespace

void renumber_split_cells(const xm_module_header& header, std::span<std::uint8_t> section,
                          const split_plan& plan, Events& events) {
    bool any_split = false;
    for (const split_plan::candidate& c : plan.candidates) any_split = any_split || c.number != 0;
    if (!any_split) return;
    const unsigned patterns = header.pattern_count;
    const unsigned channels = std::min<unsigned>(header.channel_count, ntk_max_tracks);
    std::uint8_t* const blocks = section.data() + ntk_pattern_table_size;
    const auto rows_of = [&](unsigned p) { return get_u16le(section.data() + 2 * p); };
    const auto cell_at = [&](unsigned p, unsigned row, unsigned c) {
        return blocks + std::size_t{p} * ntk_pattern_block_size +
               (std::size_t{row} * ntk_max_tracks + c) * ntk_cell::size;
    };
    const std::size_t cells = std::size_t{patterns} * ntk_rows_per_block * ntk_max_tracks;
    const auto index_of = [&](unsigned p, unsigned row, unsigned c) {
        return (std::size_t{p} * ntk_rows_per_block + row) * ntk_max_tracks + c;
    };

    // The module's own instrument numbers, before any cell is renumbered.
    std::vector<std::uint8_t> original(cells, no_instrument);
    for (unsigned p = 0; p < patterns; ++p)
        for (unsigned row = 0; row < rows_of(p); ++row)
            for (unsigned c = 0; c < channels; ++c) {
                std::uint8_t* cell = cell_at(p, row, c);
                original[index_of(p, row, c)] = cell[ntk_cell::instrument];
                // A note with its own number: that of its sample's instrument.
                const std::uint8_t target =
                    target_of(plan, cell[ntk_cell::instrument], cell[ntk_cell::note]);
                if (cell[ntk_cell::instrument] != no_instrument && target != no_instrument)
                    cell[ntk_cell::instrument] = target;
            }

    // Notes without a number, as the song plays them: which instrument is in effect in the
    // module at each play of the cell (the same at every play, or not).
    enum : std::uint8_t { unplayed, one_instrument, instruments_differ };
    std::vector<std::uint8_t> plays(cells, unplayed), in_module(cells), needed(cells);
    const unsigned length = std::min<unsigned>(header.song_length, xm_module_header::order_entries);
    // Calls `visit(index, cell, module_effect, song_effect)` for each note without a number as
    // the song plays it, with the instruments in effect on its channel.
    const auto walk = [&](auto&& visit) {
        std::array<std::uint8_t, ntk_max_tracks> module_effect, song_effect;
        module_effect.fill(no_instrument);
        song_effect.fill(no_instrument);
        for (unsigned entry = 0; entry < length; ++entry) {
            const unsigned p = header.order_table[entry];
            if (p >= patterns) continue;
            for (unsigned row = 0; row < rows_of(p); ++row)
                for (unsigned c = 0; c < channels; ++c) {
                    const std::size_t i = index_of(p, row, c);
                    std::uint8_t* cell = cell_at(p, row, c);
                    if (original[i] != no_instrument) module_effect[c] = original[i];
                    if (original[i] == no_instrument && cell[ntk_cell::note] < played_notes::notes)
                        visit(i, cell, module_effect[c], song_effect[c]);
                    if (cell[ntk_cell::instrument] != no_instrument)
                        song_effect[c] = cell[ntk_cell::instrument];
                }
        }
    };
    walk([&](std::size_t i, std::uint8_t*, std::uint8_t module_effect, std::uint8_t) {
        if (plays[i] == unplayed) {
            plays[i] = one_instrument;
            in_module[i] = module_effect;
        } else if (in_module[i] != module_effect) {
            plays[i] = instruments_differ;
        }
    });
    // A note whose song would play another sample gets the number, which is then in effect
    // after it, also on the pattern's other plays: walked again until nothing changes.
    std::uint32_t numbered = 0;
    for (bool changed = true; changed;) {
        changed = false;
        walk([&](std::size_t i, std::uint8_t* cell, std::uint8_t module_effect,
                 std::uint8_t song_effect) {
            const std::uint8_t target = target_of(plan, module_effect, cell[ntk_cell::note]);
            if (target == no_instrument || target == song_effect) return;
            needed[i] = 1;
            if (plays[i] != one_instrument || cell[ntk_cell::instrument] != no_instrument) return;
            cell[ntk_cell::instrument] = target;
            ++numbered;
            changed = true;
        });
    }

    // Left as they are: the notes without a number that no entry plays, and those whose plays
    // have different instruments in effect and one of which would play another sample.
    std::uint32_t unchanged = 0;
    for (unsigned p = 0; p < patterns; ++p)
        for (unsigned row = 0; row < rows_of(p); ++row)
            for (unsigned c = 0; c < channels; ++c) {
                const std::size_t i = index_of(p, row, c);
                const std::uint8_t* cell = cell_at(p, row, c);
                if (original[i] != no_instrument || cell[ntk_cell::note] >= played_notes::notes)
                    continue;
                if (plays[i] == unplayed || (plays[i] == instruments_differ && needed[i]))
                    ++unchanged;
            }
    if (unchanged != 0 || numbered != 0)
        events.finding({finding_kind::split_notes, 0, {unchanged, numbered}}, {});
}

}  // namespace velmar
