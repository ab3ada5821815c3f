// SPDX-License-Identifier: MIT
// The bounded reader and the writer: every read says how much it got, whatever the buffer size
// and however the reads fall across refills; every byte written reaches the sink once, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "binary_io.hpp"
#include "convert.hpp"
#include "doubles.hpp"
#include "xm_builder.hpp"

namespace velmar {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return v;
}

// A source that holds fewer bytes than it announces, as a file does that shrinks while it is read.
class ShrunkSource final : public ByteSource {
public:
    ShrunkSource(std::span<const std::uint8_t> data, std::uint64_t announced)
        : inner_(data), announced_(announced) {}
    std::uint64_t size() const override { return announced_; }
    std::size_t read(std::uint8_t* buf, std::size_t n) override { return inner_.read(buf, n); }
    std::uint64_t skip(std::uint64_t n) override { return inner_.skip(n); }

private:
    MemorySource inner_;
    std::uint64_t announced_;
};

TEST(Reader, MixedReadsSkipsAndPeeksAcrossRefills) {
    const auto data = counting_bytes(20000);
    // Buffers smaller than a page, a page, and larger than the data.
    for (std::size_t buffer : {64u, 4096u, 5000u, 65536u}) {
        SCOPED_TRACE(buffer);
        MemorySource src(data);
        Reader r(src, buffer);
        std::vector<std::uint8_t> got;
        std::size_t expect_pos = 0;
        // A fixed pattern of steps: read 3, skip 100, read 700, peek-consume up to 50, ...
        for (int round = 0; r.remaining() != 0; ++round) {
            std::uint8_t tmp[700];
            const std::size_t n = r.read(tmp, round % 2 ? 700 : 3);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(tmp[i], data[expect_pos + i]);
            expect_pos += n;
            expect_pos += r.skip(100);
            const auto view = r.peek(50);
            for (std::size_t i = 0; i < view.size(); ++i) ASSERT_EQ(view[i], data[expect_pos + i]);
            r.consume(view.size());
            expect_pos += view.size();
            ASSERT_EQ(r.position(), std::min<std::size_t>(expect_pos, data.size()));
            ASSERT_EQ(r.remaining(), data.size() - r.position());
        }
        EXPECT_EQ(r.position(), data.size());
        std::uint8_t one;
        EXPECT_EQ(r.read(&one, 1), 0u);
        EXPECT_EQ(r.skip(10), 0u);
        EXPECT_TRUE(r.peek(10).empty());
    }
}

TEST(Reader, LookAheadLeavesTheBytesToBeRead) {
    const auto data = counting_bytes(300);
    MemorySource src(data);
    Reader r(src, 64);
    std::uint8_t tmp[60];
    ASSERT_EQ(r.read(tmp, 60), 60u);  // 4 bytes left in the buffer: the look-ahead refills
    const auto ahead = r.look_ahead(8);
    ASSERT_EQ(ahead.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(ahead[i], data[60 + i]);
    EXPECT_EQ(r.position(), 60u);
    std::vector<std::uint8_t> rest(240);
    ASSERT_EQ(r.read(rest.data(), rest.size()), 240u);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 60));
    EXPECT_EQ(r.look_ahead(8).size(), 0u);

    MemorySource short_src(data);
    Reader s(short_src, 64);
    s.skip(295);
    EXPECT_EQ(s.look_ahead(8).size(), 5u);  // fewer only where the source ends
    EXPECT_EQ(s.remaining(), 5u);
}

TEST(Reader, LargeReadsAndShortSources) {
    const auto data = counting_bytes(10000);
    MemorySource src(data);
    Reader r(src, 256);
    std::vector<std::uint8_t> out(12000);
    // A read larger than the buffer goes around it, and stops at the end of the data.
    EXPECT_EQ(r.read(out.data(), out.size()), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));

    // A source that ends before the size it announced: the reader's remaining() follows what
    // actually came, once the shortfall is seen.
    ShrunkSource shrunk(std::span<const std::uint8_t>(data).first(100), 10000);
    Reader s(shrunk, 64);
    EXPECT_EQ(s.remaining(), 10000u);
    EXPECT_EQ(s.read(out.data(), 500), 100u);
    EXPECT_EQ(s.remaining(), 0u);
}

// A source that reads but cannot pass over bytes: a seek that fails.
class SkipFailsSource final : public ByteSource {
public:
    explicit SkipFailsSource(std::span<const std::uint8_t> data) : inner_(data) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::size_t read(std::uint8_t* buf, std::size_t n) override { return inner_.read(buf, n); }
    std::uint64_t skip(std::uint64_t) override { return 0; }

private:
    MemorySource inner_;
};

std::string fatal_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const Fatal& e) {
        return e.what();
    }
    return "(no Fatal)";
}

// A skip the source fails to make over bytes it holds is a read error, as a failed read is, not
// the end of the data; a skip that merely runs past the end stays the end of the data.
TEST(Reader, ASkipTheSourceCannotMakeIsAReadError) {
    const auto data = counting_bytes(1000);
    SkipFailsSource src(data);
    Reader r(src, 64);
    std::uint8_t tmp[10];
    ASSERT_EQ(r.read(tmp, 10), 10u);
    EXPECT_EQ(r.skip(20), 20u);  // within the buffer: the source is not asked
    EXPECT_EQ(fatal_message([&] { r.skip(500); }), message::read_source);

    SkipFailsSource at_end(std::span<const std::uint8_t>(data).first(100));
    Reader e(at_end, 64);
    std::vector<std::uint8_t> all(100);
    ASSERT_EQ(e.read(all.data(), all.size()), 100u);
    EXPECT_EQ(e.skip(50), 0u);  // nothing left to pass over: no failure

    // Through a whole conversion: the data of an instrument's second sample, larger than the
    // reader's buffer, is passed over, and the failure ends the run with the read message
    // rather than as a truncated module.
    test::XmBuilder xm;
    xm.add_instrument("two",
                      {test::XmSample::pcm8({1, 2}), test::XmSample::raw(test::Bytes(3 << 20, 5))});
    xm.add_instrument("after", {test::XmSample::pcm8({3})});
    const test::Bytes module = xm.bytes();
    SkipFailsSource failing(module);
    MemoryDestination destination;
    StringConsole console;
    EXPECT_EQ(fatal_message([&] { convert_module(failing, destination, console); }),
              message::read_source);
}

TEST(PageBuffer, EveryByteIsUsableAndPageAligned) {
    // Huge-page buffers are mapped with their unaligned ends cut off; a fault in that reckoning
    // shows as a crash or as a buffer that is not aligned.
    for (const bool huge : {false, true})
        for (const std::size_t size :
             {std::size_t{64}, std::size_t{5000}, PageBuffer::huge_page - 1, PageBuffer::huge_page,
              PageBuffer::huge_page + 1, 3 * PageBuffer::huge_page}) {
            SCOPED_TRACE(std::to_string(size) + (huge ? " huge" : ""));
            PageBuffer buf(size, huge);
            ASSERT_GE(buf.size(), size);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % PageBuffer::alignment, 0u);
            std::memset(buf.data(), 0xA5, buf.size());
            EXPECT_EQ(buf[0], 0xA5);
            EXPECT_EQ(buf[buf.size() - 1], 0xA5);
        }
}

TEST(Writer, EveryByteReachesTheSinkOnceInOrder) {
    MemorySink sink;
    {
        Writer w(sink, 64);
        const auto block = counting_bytes(1000);
        w.u8(0xAB);
        w.u16(0x1234);
        w.u32(0xDEADBEEF);
        w.f32(1.0f);
        w.bytes(block.data(), block.size());  // larger than the buffer
        w.fill(0x5A, 130);
        const auto room = w.space();
        ASSERT_FALSE(room.empty());
        room[0] = 0x77;
        w.advance(1);
        w.bytes(nullptr, 0);  // nothing, and no null pointer handed on
        EXPECT_EQ(w.position(), 1u + 2 + 4 + 4 + 1000 + 130 + 1);
        w.flush();
    }
    std::vector<std::uint8_t> want = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD,
                                      0xDE, 0x00, 0x00, 0x80, 0x3F};
    const auto block = counting_bytes(1000);
    want.insert(want.end(), block.begin(), block.end());
    want.insert(want.end(), 130, 0x5A);
    want.push_back(0x77);
    EXPECT_EQ(sink.bytes, want);
}

TEST(Writer, ReserveGivesContiguousRoomOrNothing) {
    MemorySink sink;
    Writer w(sink, 64);
    w.fill(1, 10);
    auto room = w.reserve(50);  // fits beside what the buffer holds: nothing is handed on
    ASSERT_EQ(room.size(), 50u);
    EXPECT_TRUE(sink.bytes.empty());
    std::fill(room.begin(), room.end(), std::uint8_t{2});
    w.advance(50);
    room = w.reserve(10);  // 4 bytes free: the buffer is handed on first
    ASSERT_EQ(room.size(), 10u);
    EXPECT_EQ(sink.bytes.size(), 60u);
    std::fill(room.begin(), room.end(), std::uint8_t{3});
    w.advance(10);
    EXPECT_TRUE(w.reserve(65).empty());  // larger than the whole buffer
    EXPECT_EQ(w.reserve(64).size(), 64u);
    w.flush();
    std::vector<std::uint8_t> want(10, 1);
    want.insert(want.end(), 50, 2);
    want.insert(want.end(), 10, 3);
    EXPECT_EQ(sink.bytes, want);
    EXPECT_EQ(w.position(), 70u);
}

TEST(Writer, AFailingSinkIsSeen) {
    class FailingSink final : public ByteSink {
    public:
        void write(const std::uint8_t*, std::size_t) override { throw std::runtime_error("full"); }
    } sink;
    Writer w(sink, 64);
    w.fill(1, 64);                              // fits: nothing written yet
    EXPECT_THROW(w.u8(2), std::runtime_error);  // the full buffer goes to the sink, which fails
    w.u8(3);
    EXPECT_THROW(w.flush(), std::runtime_error);  // so does every later write
}

}  // namespace
}  // namespace velmar
