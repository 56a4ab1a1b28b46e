// gmock first: util/check.h defines an Assert macro that gmock's internals would pick up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <util/check.h>
#include <util/hex.h>
#include <util/obfuscation.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ios>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// Runs fn and turns a stream failure into its message, so a test can match the text with
// HasSubstr. Without a throw it returns an empty string, which contains none of the expected texts
// and so fails the match. An exception of another type isn't caught here and ends the calling test
// as a failure.
template <typename Fn>
std::string FailureText(Fn&& fn)
{
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        // io_errc::stream is the code ios_base::failure carries when it is built from a message
        // alone.
        EXPECT_EQ(e.code(), std::io_errc::stream);
        return e.what();
    }
    return "";
}

// Fills n bytes that depend only on position and seed, so a test can rebuild the expected data at
// will. The factor 131 is odd, so 256 neighbouring bytes are all different, and the i >> 8 term
// shifts the next block. With seed 1, byte 0 is 17, byte 1 is 148 and byte 256 is 18, so a chunk
// misplaced by 256 bytes still shows up.
std::vector<std::byte> Pattern(size_t n, unsigned seed = 1)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return v;
}

// All eight bytes differ, so data treated with the wrong key phase can't match by accident.
const std::array<std::byte, 8> KEY_BYTES{std::byte{0x01}, std::byte{0x23}, std::byte{0x45}, std::byte{0x67},
                                         std::byte{0x89}, std::byte{0xab}, std::byte{0xcd}, std::byte{0xff}};

// The byte rule that every fast path must agree with.
std::vector<std::byte> XorByRule(std::span<const std::byte> data, size_t offset)
{
    std::vector<std::byte> out(data.begin(), data.end());
    // The phase is the position modulo 8. With offset 3, byte 0 meets KEY_BYTES[3] (0x67) and byte
    // 5 wraps round to KEY_BYTES[0] (0x01).
    for (size_t j = 0; j < out.size(); ++j) out[j] ^= KEY_BYTES[(offset + j) % 8];
    return out;
}

// Returns what is really stored in the file, bypassing AutoFile and its key. The flush comes first
// because bytes still held in the stdio buffer of f can't be seen through another handle.
std::vector<std::byte> RawFileBytes(FILE* f)
{
    std::fflush(f);
    std::vector<std::byte> out;
    // Opening through /proc gives a new file description that starts at position 0, so the
    // position of f doesn't move. It also works for a tmpfile(), which has no name left to open.
    FILE* raw = std::fopen(("/proc/self/fd/" + std::to_string(fileno(f))).c_str(), "rb");
    if (raw == nullptr) {
        ADD_FAILURE() << "cannot reopen the file";
        return out;
    }
    std::array<std::byte, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), raw)) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    std::fclose(raw);
    return out;
}

// A pipe's read end, its write end already closed after `contents`: a stream with no position.
FILE* PipeWith(const std::string& contents)
{
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    // Nobody reads yet while this write runs, so contents has to fit the pipe's own capacity or
    // the call would block.
    if (!contents.empty() && ::write(fds[1], contents.data(), contents.size()) != ssize_t(contents.size())) return nullptr;
    // With the write end closed, a reader that has drained the pipe gets end of file instead of
    // waiting for more.
    close(fds[1]);
    return fdopen(fds[0], "rb");
}

TEST(StreamsTest, DataStreamReadsConsumeAndCompact)
{
    DataStream s{ParseHex<std::byte>("0102030405")};
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], std::byte{1});
    uint16_t a;
    s >> a;
    // Integers are stored low byte first, so 01 02 reads back as 0x0201.
    EXPECT_EQ(a, 0x0201);
    EXPECT_EQ(s.str(), std::string("\x03\x04\x05", 3));

    // A failed read or skip consumes nothing.
    uint32_t too_big;
    // Three bytes are left and the read wants four. The size check below proves that neither this
    // attempt nor the skip took a part of them.
    EXPECT_THAT(FailureText([&] { s >> too_big; }), HasSubstr("DataStream::read(): end of data"));
    EXPECT_THAT(FailureText([&] { s.ignore(4); }), HasSubstr("DataStream::ignore(): end of data"));
    EXPECT_EQ(s.size(), 3u);
    // Skips the 03, which leaves 04 05 for the last read and the stream empty.
    s.ignore(1);
    uint16_t b;
    s >> b;
    EXPECT_EQ(b, 0x0504);
    EXPECT_TRUE(s.empty());

    // A stream reused message after message must not keep the consumed bytes.
    DataStream reused;
    const std::vector<std::byte> msg = Pattern(1000);
    std::vector<std::byte> back(msg.size());
    size_t usage_after_first = 0;
    for (int i = 0; i < 1000; ++i) {
        reused.write(msg);
        reused.read(back);
        ASSERT_EQ(back, msg);
        ASSERT_TRUE(reused.empty());
        // The first round sets the baseline. A thousand rounds push a million bytes through, so if
        // consumed bytes piled up, the comparison after the loop would fail.
        if (i == 0) usage_after_first = reused.MemoryUsage();
    }
    EXPECT_EQ(reused.MemoryUsage(), usage_after_first);
}

TEST(StreamsTest, DataStreamMemoryUsage)
{
    // Pairs of reserved capacity and expected usage. The figures fit a fixed 32 plus a heap block
    // that grows in steps of 16 and starts at 32: 17 gives 32 + 48 = 80 and 100 gives 32 + 128 =
    // 160. An empty stream has no block to count.
    const std::pair<size_t, size_t> cases[] = {{0, 32}, {1, 64}, {16, 64}, {17, 80}, {100, 160}};
    for (const auto& [capacity, usage] : cases) {
        DataStream s;
        s.reserve(capacity);
        EXPECT_EQ(s.MemoryUsage(), usage) << capacity;
    }
}

TEST(StreamsTest, SpanReader)
{
    const std::vector<uint8_t> data{0xAA, 0xBB, 0xCC};
    SpanReader r{data};
    uint16_t v;
    r >> v;
    EXPECT_EQ(v, 0xBBAA);
    EXPECT_FALSE(r.empty());
    // One byte remains and two are wanted. The failed read must leave that byte in place, since
    // the next read expects to find 0xCC.
    EXPECT_THAT(FailureText([&] { r >> v; }), HasSubstr("SpanReader::read(): end of data"));
    uint8_t last;
    r >> last;
    EXPECT_EQ(last, 0xCC);
    EXPECT_TRUE(r.empty());
}

TEST(StreamsTest, VectorWriterOverwritesThenAppends)
{
    struct Case {
        std::vector<unsigned char> start;
        size_t pos;
        std::string expected_hex;
    };
    // The writer puts down aa bb cc from pos on. At pos 1 of five bytes it replaces 02 03 04 and
    // the trailing 05 survives; at pos 2 of four bytes it replaces two and appends the third. A
    // pos equal to the size is allowed and appends throughout.
    const Case cases[] = {
        {{}, 0, "aabbcc"},
        {{1, 2, 3, 4, 5}, 1, "01aabbcc05"},
        {{1, 2, 3, 4}, 2, "0102aabbcc"},
        {{1, 2}, 2, "0102aabbcc"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> v = c.start;
        VectorWriter w{v, c.pos};
        w << uint8_t{0xAA} << uint16_t{0xCCBB};
        EXPECT_EQ(HexStr(v), c.expected_hex);
    }
    // While this object lives, the failed position check reaches the test as a NonFatalCheckError
    // that can be caught. It must exist before the writer below is constructed.
    AssertionsThrowForTesting throw_instead;
    std::vector<unsigned char> v{1};
    try {
        VectorWriter w{v, 2};
        // Reached only if the constructor accepted position 2 in a vector of one byte.
        ADD_FAILURE() << "a position beyond the end was accepted";
    } catch (const NonFatalCheckError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nPos <= vchData.size()"));
    }
}

TEST(StreamsTest, ObfuscationMatchesByteRuleAtAnyOffsetAndAddress)
{
    const Obfuscation key{KEY_BYTES};
    ASSERT_TRUE(key);
    EXPECT_EQ(key.HexKey(), "0123456789abcdff");
    // Sizes around the word path, the cache-line alignment and the one- and four-block loops, at
    // every key offset and every address within a cache line.
    for (size_t size : {0, 1, 7, 8, 9, 15, 63, 64, 65, 200, 255, 256, 257, 300, 319, 320, 575, 1000}) {
        const std::vector<std::byte> data = Pattern(size);
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t align = 0; align < 64; ++align) {
                // The 64 spare bytes leave room for the largest shift, 63. The vector's own
                // address need not be aligned to 64, but 64 consecutive shifts still hit each
                // address within a cache line once.
                std::vector<std::byte> buf(size + 64);
                std::span<std::byte> target{buf.data() + align, size};
                std::copy(data.begin(), data.end(), target.begin());
                key(target, offset);
                ASSERT_TRUE(std::equal(target.begin(), target.end(), XorByRule(data, offset).begin()))
                    << size << " " << offset << " " << align;
                // XOR undoes itself, so a second pass with the same offset must give back the
                // plain data.
                key(target, offset);
                ASSERT_TRUE(std::equal(target.begin(), target.end(), data.begin()));
            }
        }
    }
    // A database value is obfuscated in place in the stream it was serialized into.
    DataStream value;
    // After the one-byte skip the unread part is eight zero bytes. XOR with zero yields the key
    // itself, so the expected hex is the key, and it also proves that phase 0 falls on the first
    // unread byte and not on the consumed 0xEE.
    value << uint8_t{0xEE} << uint64_t{0};
    value.ignore(1);
    key(value, 0);
    EXPECT_EQ(HexStr(std::span{value.data(), value.size()}), "0123456789abcdff");
    const DataStream copy{value};
    EXPECT_EQ(copy.str(), value.str());
    DataStream moved{std::move(value)};
    EXPECT_EQ(moved.size(), 8u);
    EXPECT_TRUE(value.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is defined

    const Obfuscation none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.HexKey(), "0000000000000000");
    std::vector<std::byte> untouched = Pattern(20);
    none(untouched, 3);
    EXPECT_EQ(untouched, Pattern(20));
}

TEST(StreamsTest, ObfuscationStoredForm)
{
    DataStream s;
    s << Obfuscation{KEY_BYTES};
    // The stored form is a length byte, 08, followed by the eight key bytes.
    EXPECT_EQ(HexStr(std::span{s.data(), s.size()}), "080123456789abcdff");
    Obfuscation back;
    s >> back;
    EXPECT_EQ(back.HexKey(), "0123456789abcdff");

    // The length prefixes 7, 9 and 0 agree with the bytes that follow them, so the refusal comes
    // from the size rule and not from running out of data.
    for (const char* hex : {"070123456789abcd", "090123456789abcdff00", "00"}) {
        DataStream bad{ParseHex<std::byte>(hex)};
        EXPECT_THAT(FailureText([&] { bad >> back; }), HasSubstr("Obfuscation key size should be exactly 8 bytes long"));
    }
}

// The key phase follows the absolute position in the file, not the start of a record or of a call.
// Each round writes a plain prefix of offset bytes, then the record twice through different calls,
// and finally reads both copies back.
TEST(StreamsTest, AutoFileAppliesKeyByFilePosition)
{
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t size : {1, 9, 100, 5000, 9000}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " size " << size);
            const std::vector<std::byte> data = Pattern(size, unsigned(offset));
            FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            AutoFile file{f, Obfuscation{KEY_BYTES}};
            // Plain bytes before the record, written without a key, as a header would be.
            file.SetObfuscation(Obfuscation{});
            file.write(Pattern(offset, 99));
            file.SetObfuscation(Obfuscation{KEY_BYTES});
            EXPECT_EQ(file.tell(), int64_t(offset));
            file.write(data);
            EXPECT_EQ(file.tell(), int64_t(offset + size));

            const std::vector<std::byte> raw = RawFileBytes(f);
            ASSERT_EQ(raw.size(), offset + size);
            EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + offset, Pattern(offset, 99).begin()));
            // The record's first byte sits at file position offset, so its phase is offset and not
            // 0. With offset 3 it is XORed with KEY_BYTES[3].
            EXPECT_TRUE(std::equal(raw.begin() + offset, raw.end(), XorByRule(data, offset).begin()));

            // write_buffer obfuscates the caller's buffer in place and stores the same bytes.
            std::vector<std::byte> inplace = data;
            file.write_buffer(inplace);
            EXPECT_EQ(inplace, XorByRule(data, offset + size));
            const std::vector<std::byte> raw2 = RawFileBytes(f);
            EXPECT_TRUE(std::equal(raw2.begin() + offset + size, raw2.end(), inplace.begin()));

            // Stdio requires a reposition between writing and reading on the same stream; this one
            // also returns to the first copy. The two reads then run on without another seek, so
            // the second begins at a different key phase when size isn't a multiple of 8.
            file.seek(int64_t(offset), SEEK_SET);
            std::vector<std::byte> back(size);
            file.read(back);
            EXPECT_EQ(back, data);
            file.read(back);
            EXPECT_EQ(back, data);
            EXPECT_EQ(file.fclose(), 0);
        }
    }
}

TEST(StreamsTest, BufferedReaderAndWriterAcrossBufferBoundaries)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    AutoFile file{f, Obfuscation{KEY_BYTES}};
    std::vector<std::vector<std::byte>> records;
    // Record sizes around the buffer size of 10: smaller, equal, one more and several buffers
    // long. They total 114 bytes, so records start and end in the middle of a buffer.
    for (size_t n : {3, 10, 11, 1, 64, 25}) records.push_back(Pattern(n, unsigned(n)));
    std::vector<std::byte> all;
    {
        BufferedWriter writer{file, 10};
        for (const auto& r : records) {
            // A span is written as bare bytes with no length prefix, so the file is just the
            // records joined together.
            writer << std::span<const std::byte>{r};
            all.insert(all.end(), r.begin(), r.end());
        }
        // The rest is handed over when the writer goes away.
    }
    // The stored bytes must match one unbroken key run over the joined records, however the writer
    // cut them into chunks.
    EXPECT_EQ(RawFileBytes(f), XorByRule(all, 0));

    file.seek(0, SEEK_SET);
    BufferedReader reader{file, 10};
    for (const auto& r : records) {
        std::vector<std::byte> back(r.size());
        reader >> std::span{back};
        EXPECT_EQ(back, r);
    }
    std::byte one;
    // The records have used up the file, so the refill finds nothing and the error of the
    // underlying AutoFile comes through the reader.
    EXPECT_THAT(FailureText([&] { reader >> std::span{&one, 1}; }), HasSubstr("AutoFile::read: end of file"));
}

TEST(StreamsTest, AutoFileNullHandle)
{
    AutoFile file{nullptr};
    EXPECT_TRUE(file.IsNull());
    std::array<std::byte, 4> buf{};
    // Each throwing operation names itself and the null handle, except tell(), which reports an
    // unknown position.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { file.read(buf); }, "AutoFile::read: file handle is nullptr"},
        {[&] { file.ignore(1); }, "AutoFile::ignore: file handle is nullptr"},
        {[&] { file.write(buf); }, "AutoFile::write: file handle is nullptr"},
        {[&] { file.write_buffer(buf); }, "AutoFile::write_buffer: file handle is nullptr"},
        {[&] { file.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr"},
        {[&] { file.tell(); }, "AutoFile::tell: position unknown"},
    };
    for (const auto& [fn, text] : cases) EXPECT_THAT(FailureText(fn), HasSubstr(text));
    // Commit and Truncate report a null handle by returning false, while closing one counts as
    // success.
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.Truncate(0));
    EXPECT_EQ(file.fclose(), 0);
    EXPECT_TRUE(file.IsNull());
}

TEST(StreamsTest, AutoFileReadWriteFailures)
{
    std::array<std::byte, 4> buf{};
    {
        FILE* f = std::tmpfile();
        ASSERT_EQ(std::fwrite("abc", 1, 3, f), 3u);
        std::rewind(f);
        AutoFile file{f};
        EXPECT_THAT(FailureText([&] { file.read(buf); }), HasSubstr("AutoFile::read: end of file"));
        // The seek clears the end-of-file state left by the failed read, so ignore() is tested
        // from the start of the three bytes.
        file.seek(0, SEEK_SET);
        EXPECT_THAT(FailureText([&] { file.ignore(4); }), HasSubstr("AutoFile::ignore: end of file"));
    }
    {
        // A stream opened only for writing fails reads with an error rather than end of file.
        char path[] = "/tmp/halmiret_streams_XXXXXX";
        // mkstemp creates the file and opens it. Only the name is needed, since the streams below
        // open the path in their own modes.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        AutoFile file{std::fopen(path, "wb")};
        EXPECT_THAT(FailureText([&] { file.read(buf); }), HasSubstr("AutoFile::read: fread failed"));
        EXPECT_THAT(FailureText([&] { file.ignore(1); }), HasSubstr("AutoFile::ignore: fread failed"));
        file.fclose();
        // And one opened only for reading fails writes.
        AutoFile ro{std::fopen(path, "rb")};
        EXPECT_THAT(FailureText([&] { ro.write(buf); }), HasSubstr("AutoFile::write: write failed"));
        EXPECT_THAT(FailureText([&] { ro.write_buffer(buf); }), HasSubstr("AutoFile::write_buffer: write failed"));
        ro.fclose();
        std::remove(path);
    }
}

TEST(StreamsTest, AutoFileUnknownPosition)
{
    // Without a key a pipe reads fine; with one, every keyed operation refuses to guess.
    AutoFile plain{PipeWith("xyz")};
    std::array<std::byte, 3> buf{};
    plain.read(buf);
    EXPECT_EQ(buf[2], std::byte{'z'});
    // Reading needs no position when there is no key, but tell() must ask for one, and a pipe has
    // none.
    EXPECT_THAT(FailureText([&] { plain.tell(); }), HasSubstr("AutoFile::tell: position unknown"));

    AutoFile keyed{PipeWith("xyz"), Obfuscation{KEY_BYTES}};
    EXPECT_THAT(FailureText([&] { keyed.read(buf); }), HasSubstr("AutoFile::read: position unknown"));
    // With a key set, write() fails with the text of write_buffer(), so the keyed path of write()
    // goes through that method.
    EXPECT_THAT(FailureText([&] { keyed.write(buf); }), HasSubstr("AutoFile::write_buffer: obfuscation position unknown"));
    EXPECT_THAT(FailureText([&] { keyed.write_buffer(buf); }),
                HasSubstr("AutoFile::write_buffer: obfuscation position unknown"));
    EXPECT_THAT(FailureText([&] { keyed.seek(0, SEEK_SET); }), HasSubstr("AutoFile::seek: fseek failed"));

    // Seeking a drained pipe reports the end of file it has reached.
    std::array<std::byte, 8> more{};
    // The three bytes are gone and the write end is closed, so this read sets the stream's
    // end-of-file flag. The seek after it depends on that: it reports end of file, whereas the
    // undrained keyed pipe above reports that fseek failed.
    EXPECT_THAT(FailureText([&] { plain.read(more); }), HasSubstr("AutoFile::read: end of file"));
    EXPECT_THAT(FailureText([&] { plain.seek(0, SEEK_SET); }), HasSubstr("AutoFile::seek: end of file"));
}

// A stream whose seeks succeed but whose position cannot be read back.
ssize_t CookieRead(void*, char*, size_t) { return 0; }
// Claims that all n bytes were written and stores nothing.
ssize_t CookieWrite(void*, const char*, size_t n) { return ssize_t(n); }
// Accepts only a seek to the end, and reports success with a negative offset. That splits the two
// steps apart: fseek succeeds and the ftell after it fails.
int CookieSeek(void*, off64_t* offset, int whence)
{
    if (whence != SEEK_END) return -1;
    *offset = -5; // a "position" that ftell cannot report
    return 0;
}

TEST(StreamsTest, AutoFileSeekWithoutReadablePosition)
{
    // fopencookie is a GNU extension that builds a FILE from callbacks. The null last entry means
    // that closing needs no action.
    FILE* f = fopencookie(nullptr, "r+", cookie_io_functions_t{CookieRead, CookieWrite, CookieSeek, nullptr});
    ASSERT_NE(f, nullptr);
    AutoFile file{f};
    EXPECT_THAT(FailureText([&] { file.seek(0, SEEK_END); }), HasSubstr("AutoFile::seek: ftell failed"));
    EXPECT_THAT(FailureText([&] { file.tell(); }), HasSubstr("AutoFile::tell: position unknown"));
}

TEST(StreamsTest, AutoFileSeekCommitTruncateClose)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    AutoFile file{f};
    // The file now holds the bytes 01 to 08 in order, which makes the positions and the value
    // below easy to check.
    file << uint32_t{0x04030201} << uint32_t{0x08070605};
    // From position 8, three back gives 5; the next seek counts from the end, 8 - 2 = 6, where 07
    // 08 reads as 0x0807.
    file.seek(-3, SEEK_CUR);
    EXPECT_EQ(file.tell(), 5);
    file.seek(-2, SEEK_END);
    EXPECT_EQ(file.tell(), 6);
    uint16_t last;
    file >> last;
    EXPECT_EQ(last, 0x0807);
    EXPECT_TRUE(file.Commit());
    EXPECT_TRUE(file.Truncate(2));
    // Truncating shortens the file but doesn't move the stream, which stood at 8, so the new end
    // has to be sought.
    file.seek(0, SEEK_END);
    EXPECT_EQ(file.tell(), 2);
    file.seek(1, SEEK_SET);
    // Skips the last remaining byte. Reaching the end exactly isn't an error.
    file.ignore(1);
    EXPECT_EQ(file.tell(), 2);
    EXPECT_EQ(file.fclose(), 0);
    EXPECT_TRUE(file.IsNull());
    // Closing again finds a null handle and returns 0.
    EXPECT_EQ(file.fclose(), 0);

    // A close that fails is returned by fclose(); the destructor only logs it and carries on.
    FILE* broken = std::tmpfile();
    ASSERT_NE(broken, nullptr);
    // Closing the descriptor underneath the FILE makes the later fclose fail when it tries to
    // close it again.
    close(fileno(broken));
    {
        AutoFile doomed{broken};
    }
    FILE* broken2 = std::tmpfile();
    close(fileno(broken2));
    AutoFile explicit_close{broken2};
    EXPECT_NE(explicit_close.fclose(), 0);
    // The handle is given up even when the close fails, so the destructor has nothing left to
    // close.
    EXPECT_TRUE(explicit_close.IsNull());
}

} // namespace
