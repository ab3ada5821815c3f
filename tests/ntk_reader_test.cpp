// SPDX-License-Identifier: MIT
// The NTK reader is the yardstick of the interop tests: it must accept a file laid out as the
// NTK map says and refuse every file whose sizes or structure do not add up. The files here are
// assembled by hand from the map, independent of the converter.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ntk_reader.hpp"

using namespace velmar::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_head(Bytes& b, const std::string& name) {
    for (std::size_t i = 0; i < 20; ++i) b.push_back(i < name.size() ? name[i] : 0);
    b.push_back(0xFF);
    b.push_back(0x00);
    b.insert(b.end(), ntk_instrument_default_block_bytes.begin(),
             ntk_instrument_default_block_bytes.end());
}

struct Layout {
    std::size_t slot_offset = 0;  // present byte of instrument 0's converted slot
    std::size_t instrument1 = 0;  // head of instrument 1
    std::size_t fixed = 0;        // first byte of the fixed sections
};

// One pattern (rows 32, a note at row 1 track 2), instrument 0 with a three-frame sample,
// instrument 1 without one, 126 fill instruments, and the fixed sections with 4 tracks.
Bytes sample_file(Layout* layout = nullptr) {
    Bytes b = {'T', 'W', 'N', 'N', 'S', 'N', 'G', '2', 0};
    const std::string title = "a title";
    for (std::size_t i = 0; i < 20; ++i) b.push_back(i < title.size() ? title[i] : 0);
    b.push_back(1);             // pattern count
    b.push_back(3);             // song length
    b.insert(b.end(), 256, 0);  // order table
    put_u16(b, 32);
    for (int i = 1; i < 128; ++i) put_u16(b, 64);
    const std::size_t block = b.size();
    for (int i = 0; i < 128 * 16; ++i) b.insert(b.end(), {121, 255, 255, 255, 0, 0});
    const std::size_t cell = block + (1 * 16 + 2) * 6;
    b[cell] = 48;
    b[cell + 1] = 0;
    b[cell + 4] = 0x0F;

    put_head(b, "piano");
    if (layout) layout->slot_offset = b.size();
    b.push_back(1);
    for (int i = 0; i < 256; ++i) b.push_back(i < 3 ? 'x' : 0);
    b.push_back(60);    // base note
    put_u32(b, 1);      // loop start
    put_u32(b, 3);      // loop end
    b.push_back(1);     // loop flag
    put_u32(b, 3);      // length
    b.push_back(0xF0);  // finetune
    float half = 0.5f;
    std::uint32_t bits;
    std::memcpy(&bits, &half, 4);
    put_u32(b, bits);
    put_u32(b, 0);
    for (std::int16_t f : {255, -32640, 7}) put_u16(b, static_cast<std::uint16_t>(f));
    b.push_back(0x01);
    b.insert(b.end(), 15, 0);

    if (layout) layout->instrument1 = b.size();
    put_head(b, "empty");
    b.insert(b.end(), 16, 0);
    for (int i = 2; i < 128; ++i) {
        put_head(b, "");
        b.insert(b.end(), 16, 0);
    }
    if (layout) layout->fixed = b.size();
    b.insert(b.end(), 11593, 0);
    b[b.size() - 11593 + NtkSong::track_count_offset] = 4;
    return b;
}

}  // namespace

TEST(NtkReader, ReadsEverySectionOfAWellFormedFile) {
    const Bytes file = sample_file();
    ASSERT_EQ(file.size(), 12136u + 12288u + (434u + 6u) + 154u * 127u);
    const NtkSong song = read_ntk(file);
    EXPECT_EQ(song.title_text(), "a title");
    EXPECT_EQ(song.pattern_count, 1);
    EXPECT_EQ(song.song_length, 3);
    EXPECT_EQ(song.pattern_rows[0], 32);
    EXPECT_EQ(song.pattern_rows[1], 64);
    ASSERT_EQ(song.patterns.size(), 1u);
    EXPECT_EQ(song.patterns[0].at(1, 2), (NtkCell{48, 0, 255, 255, 0x0F, 0}));
    EXPECT_TRUE(song.patterns[0].at(1, 3).is_empty());
    EXPECT_TRUE(song.patterns[0].at(127, 15).is_empty());

    ASSERT_EQ(song.instruments.size(), 128u);
    const NtkInstrument& piano = song.instruments[0];
    EXPECT_EQ(piano.name_text(), "piano");
    EXPECT_EQ(piano.size, 434u + 6u);
    ASSERT_TRUE(piano.slots[0].has_value());
    const NtkSampleSlot& s = *piano.slots[0];
    EXPECT_EQ(s.name[0], 'x');
    EXPECT_EQ(s.base_note, 60);
    EXPECT_EQ(s.loop_start, 1u);
    EXPECT_EQ(s.loop_end, 3u);
    EXPECT_EQ(s.loop_flag, 1);
    EXPECT_EQ(s.finetune, 0xF0);
    EXPECT_EQ(s.volume, 0.5f);
    EXPECT_EQ(s.frames, (std::vector<std::int16_t>{255, -32640, 7}));
    EXPECT_FALSE(piano.slots[1].has_value());
    EXPECT_FALSE(piano.is_fill());
    EXPECT_EQ(song.instruments[1].name_text(), "empty");
    EXPECT_FALSE(song.instruments[1].slots[0].has_value());
    EXPECT_FALSE(song.instruments[1].is_fill());
    EXPECT_TRUE(song.instruments[127].is_fill());
    EXPECT_EQ(song.track_count(), 4);
}

TEST(NtkReader, RefusesFilesThatDoNotAddUp) {
    Layout at;
    const Bytes good = sample_file(&at);
    const std::size_t frames_end = at.slot_offset + 280 + 6;  // the slot end byte
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* where;  // part of the message
    };
    const Case cases[] = {
        {"magic", [](Bytes& b) { b[7] = '3'; }, "magic"},
        {"title not ended", [](Bytes& b) { b[9 + 19] = 'x'; }, "title"},
        {"129 patterns", [](Bytes& b) { b[29] = 129; }, "pattern count"},
        // One pattern too many or too few: the walk then meets no instrument head where one
        // must be.
        {"pattern count high", [](Bytes& b) { b[29] = 2; }, "instrument"},
        {"pattern count low", [](Bytes& b) { b[29] = 0; }, "instrument 0"},
        {"head marker", [&](Bytes& b) { b[at.instrument1 + 20] = 0; }, "instrument 1 head"},
        {"default block", [&](Bytes& b) { b[at.instrument1 + 22] = 'u'; }, "instrument 1 head"},
        {"present byte 2", [&](Bytes& b) { b[at.slot_offset] = 2; }, "present byte"},
        {"slot end byte", [&](Bytes& b) { b[frames_end] = 0; }, "slot end byte"},
        {"zero field", [&](Bytes& b) { b[at.slot_offset + 276] = 1; }, "zero field"},
        // A slot length one frame longer: everything after it is misread by two bytes.
        {"slot length", [&](Bytes& b) { b[at.slot_offset + 267] = 4; }, "slot end byte"},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, "fixed sections"},
        {"one byte extra", [](Bytes& b) { b.push_back(0); }, "fixed sections"},
        {"cut in the instruments", [&](Bytes& b) { b.resize(at.instrument1 + 100); },
         "instrument 1"},
        {"cut in the patterns", [](Bytes& b) { b.resize(1000); }, "pattern block"},
        {"empty file", [](Bytes& b) { b.clear(); }, "magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.damage(bad);
        try {
            read_ntk(bad);
            ADD_FAILURE() << "accepted";
        } catch (const NtkFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
        }
    }
}
