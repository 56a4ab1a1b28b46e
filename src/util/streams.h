#ifndef HALMIRET_UTIL_STREAMS_H
#define HALMIRET_UTIL_STREAMS_H

// Byte streams for the serialization format (util/serialize.h).
//
//   DataStream      an owned, growable buffer with a read position; the buffer is zeroed before
//                   it is freed.
//   SpanReader      reads from a span the caller keeps alive.
//   VectorWriter    writes into a caller's vector from a position, overwriting then appending.
//   AutoFile        owns a FILE* and an Obfuscation key, applied by file position.
//   BufferedReader, BufferedWriter
//                   64 KiB buffers in front of an AutoFile for many small reads or writes.
//
// Every failure throws std::ios_base::failure with the texts documented at each method; a failed
// read leaves the stream's position unchanged where the stream can tell (in-memory streams) and
// advanced by what was read otherwise (files). None of these classes is thread-safe; one thread
// uses a stream at a time.

#include <util/obfuscation.h>
#include <util/serialize.h>
#include <util/span.h>
#include <util/zeroafterfree.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Byte buffer whose storage is wiped when released. */
using SerializeData = std::vector<std::byte, zero_after_free_allocator<std::byte>>;

/**
 * In-memory stream: writes append, reads consume from the front. Once the last unread byte has been
 * read the buffer is emptied (capacity kept), so a stream reused for message after message does
 * not grow without bound.
 */
class DataStream
{
    // [m_read_pos, m_end) are the unread bytes. Bytes from m_end to m_data.size() are spare room
    // that writes fill with one memcpy: growing a std::vector per small write (4 bytes of an
    // integer) costs several times the copy itself.
    SerializeData m_data;
    size_t m_end{0};
    size_t m_read_pos{0};

public:
    using value_type = std::byte;
    using size_type = size_t;
    using iterator = std::byte*;
    using const_iterator = const std::byte*;

    DataStream() = default;
    explicit DataStream(std::span<const std::byte> sp) : m_data(sp.begin(), sp.end()), m_end{sp.size()} {}
    explicit DataStream(std::span<const uint8_t> sp) : DataStream(std::as_bytes(sp)) {}
    /** Takes over `data` without copying; the unread bytes are those from `read_pos` on (at most
     *  data.size()). */
    DataStream(SerializeData&& data, size_t read_pos) noexcept
        : m_data{std::move(data)}, m_end{m_data.size()}, m_read_pos{std::min(read_pos, m_data.size())}
    {
    }
    // A copy holds the unread bytes only, not the spare room or what was already consumed.
    DataStream(const DataStream& other) : DataStream(std::span<const std::byte>{other.data(), other.size()}) {}
    DataStream& operator=(const DataStream& other)
    {
        if (this != &other) {
            clear();
            write({other.data(), other.size()});
        }
        return *this;
    }
    // The source's indices must not outlive its moved-away buffer.
    DataStream(DataStream&& other) noexcept
        : m_data{std::move(other.m_data)}, m_end{std::exchange(other.m_end, 0)}, m_read_pos{std::exchange(other.m_read_pos, 0)}
    {
        other.m_data.clear();
    }
    DataStream& operator=(DataStream&& other) noexcept
    {
        m_data = std::move(other.m_data);
        m_end = std::exchange(other.m_end, 0);
        m_read_pos = std::exchange(other.m_read_pos, 0);
        other.m_data.clear();
        return *this;
    }

    /** The unread bytes as a string. */
    std::string str() const { return std::string(reinterpret_cast<const char*>(data()), size()); }

    // The unread bytes.
    const std::byte* data() const { return m_data.data() + m_read_pos; }
    std::byte* data() { return m_data.data() + m_read_pos; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return m_data.data() + m_end; }
    iterator begin() { return data(); }
    iterator end() { return m_data.data() + m_end; }
    size_t size() const { return m_end - m_read_pos; }
    bool empty() const { return m_end == m_read_pos; }
    /** The bytes not read yet, for readers that copy straight out of the stream's memory. */
    std::span<const std::byte> UnreadBytes() const { return {data(), size()}; }
    std::byte& operator[](size_t pos) { return m_data[m_read_pos + pos]; }
    const std::byte& operator[](size_t pos) const { return m_data[m_read_pos + pos]; }

    /** Makes room for `n` more bytes beyond the read position. */
    void reserve(size_t n) { m_data.reserve(m_read_pos + n); }
    /** Empties the stream, keeping the buffer for reuse. */
    void clear() { m_end = m_read_pos = 0; }
    /** Gives up the storage, bytes and spare room included, leaving the stream empty without
     *  storage: for whoever filled it to reuse. */
    SerializeData TakeStorage() noexcept
    {
        m_end = m_read_pos = 0;
        return std::exchange(m_data, SerializeData{});
    }

    /** Copies the next dst.size() bytes out; throws "DataStream::read(): end of data" (nothing
     *  consumed) when fewer remain. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > size()) ThrowStreamFailure("DataStream::read(): end of data");
        std::memcpy(dst.data(), data(), dst.size());
        Consume(dst.size());
    }

    /** Skips `n` bytes; throws "DataStream::ignore(): end of data" (nothing skipped) when fewer remain. */
    void ignore(size_t n)
    {
        if (n > size()) ThrowStreamFailure("DataStream::ignore(): end of data");
        Consume(n);
    }

    void write(std::span<const std::byte> src)
    {
        if (src.empty()) return;
        if (src.size() > m_data.size() - m_end) Grow(src.size());
        std::memcpy(m_data.data() + m_end, src.data(), src.size());
        m_end += src.size();
    }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    /** Estimated heap and object bytes: the object (32) plus the buffer as the allocator rounds
     *  it (16-byte granules plus a 16-byte header), or 32 with no buffer. */
    size_t MemoryUsage() const
    {
        const size_t cap = m_data.capacity();
        return cap == 0 ? 32 : 32 + ((cap + 15) & ~size_t{15}) + 16;
    }

private:
    void Consume(size_t n)
    {
        m_read_pos += n;
        if (m_read_pos == m_end) clear();
    }
    /** Makes room for `n` more bytes at m_end, at least doubling the buffer. */
    void Grow(size_t n);
};

/** Reads from a span the caller keeps alive. */
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(std::span<const unsigned char> data) : m_data{std::as_bytes(data)} {}

    /** Throws "SpanReader::read(): end of data" (nothing consumed) when fewer bytes remain. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) ThrowStreamFailure("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }

    /** Skips `n` bytes; throws "SpanReader::ignore(): end of data" (nothing skipped) when fewer remain. */
    void ignore(size_t n)
    {
        if (n > m_data.size()) ThrowStreamFailure("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(n);
    }

    /** The bytes not read yet, for readers that copy straight out of the span. */
    std::span<const std::byte> UnreadBytes() const { return m_data; }

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }
};

/**
 * Writes into a caller's byte vector starting at `nPos`: bytes below the vector's end are
 * overwritten, the rest appended. `nPos` beyond the vector's size is a bug of the caller and a
 * fatal assertion.
 */
class VectorWriter
{
    std::vector<unsigned char>& m_data;
    size_t m_pos;

public:
    VectorWriter(std::vector<unsigned char>& vchData, size_t nPos);

    void write(std::span<const std::byte> src);

    template <typename T>
    VectorWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

/**
 * Owns a FILE* (possibly null) and an Obfuscation key. The file position is tracked so the key can
 * be applied by offset: taken from ftell at construction (unknown if that fails, for example on a
 * pipe) and advanced by every read, write and ignore. With a non-zero key, an unknown position
 * makes reads and writes fail rather than scramble data.
 *
 * Not copyable: exactly one owner closes the file. The destructor closes a file still held and
 * logs a failing close at error level ("Failed to close file: %s"); callers that must know whether
 * the data reached the disk call Commit and fclose themselves.
 */
class AutoFile
{
    FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

public:
    explicit AutoFile(FILE* file, const Obfuscation& obfuscation = {});
    ~AutoFile();
    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    bool IsNull() const { return m_file == nullptr; }

    /** Closes the file and makes this null. Returns std::fclose's result, 0 when already null. */
    int fclose();

    /** Sets the key; it applies to bytes at the current position and after. */
    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }

    /** Reads exactly dst.size() bytes and removes the key. Throws "AutoFile::read: file handle is
     *  nullptr", "AutoFile::read: position unknown" (keyed file), "AutoFile::read: end of file" or
     *  "AutoFile::read: fread failed". */
    void read(std::span<std::byte> dst);

    /** Reads up to dst.size() bytes and removes the key; returns the count, which is short only
     *  at the end of the file or on an error (told apart by feof/ferror). For buffered readers.
     *  Throws the read() texts for a null handle or an unknown position. */
    size_t detail_fread(std::span<std::byte> dst);

    /** Skips `n` bytes by reading them. Throws "AutoFile::ignore: file handle is nullptr",
     *  "AutoFile::ignore: end of file" or "AutoFile::ignore: fread failed". */
    void ignore(size_t n);

    /** Writes `src`, applying the key to a copy (the caller's bytes stay as they are). Throws
     *  "AutoFile::write: file handle is nullptr", "AutoFile::write_buffer: obfuscation position
     *  unknown" (keyed file) or "AutoFile::write: write failed". */
    void write(std::span<const std::byte> src);

    /** Writes `src` after applying the key to it in place (no copy). Throws "AutoFile::write_buffer:
     *  file handle is nullptr", "AutoFile::write_buffer: obfuscation position unknown" or
     *  "AutoFile::write_buffer: write failed". */
    void write_buffer(std::span<std::byte> src);

    /** fseek(offset, origin) with origin SEEK_SET, SEEK_CUR or SEEK_END. Throws "AutoFile::seek: file
     *  handle is nullptr", "AutoFile::seek: end of file", "AutoFile::seek: fseek failed" or, when the
     *  new position cannot be read, "AutoFile::seek: ftell failed". */
    void seek(int64_t offset, int origin);

    /** The position; throws "AutoFile::tell: position unknown". */
    int64_t tell();

    /** Flushes and syncs the data to disk (FileCommit, which logs the reason of a failure). */
    [[nodiscard]] bool Commit();

    /** Truncates the file to `size` bytes; true on success. */
    [[nodiscard]] bool Truncate(unsigned size);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/** Reads an AutoFile through a buffer (default 64 KiB), so that deserializing many small fields
 *  costs one fread per buffer. A read past the end of the file throws "AutoFile::read: end of
 *  file". The file must outlive the reader; the file's position runs ahead of what was consumed. */
class BufferedReader
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_begin{0};
    size_t m_end{0};

public:
    explicit BufferedReader(AutoFile& file, size_t size = 1 << 16);
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    void read(std::span<std::byte> dst)
    {
        if (dst.size() <= m_end - m_begin && !dst.empty()) {
            std::memcpy(dst.data(), m_buf.data() + m_begin, dst.size());
            m_begin += dst.size();
        } else {
            ReadSlow(dst);
        }
    }

    template <typename T>
    BufferedReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    void ReadSlow(std::span<std::byte> dst);
};

/**
 * Writes an AutoFile through a buffer (default 64 KiB). Each full buffer goes to
 * AutoFile::write_buffer, which obfuscates it in place without a copy. flush() hands over the rest;
 * the destructor flushes too but cannot report a failure except in the log, so callers that need
 * the data call flush() (and AutoFile::Commit) themselves. The file must outlive the writer.
 */
class BufferedWriter
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_pos{0};

public:
    explicit BufferedWriter(AutoFile& file, size_t size = 1 << 16);
    ~BufferedWriter();
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    void write(std::span<const std::byte> src)
    {
        if (src.size() <= m_buf.size() - m_pos && !src.empty()) {
            std::memcpy(m_buf.data() + m_pos, src.data(), src.size());
            m_pos += src.size();
        } else {
            WriteSlow(src);
        }
    }

    /** Hands the buffered bytes to the file; throws the AutoFile::write_buffer texts. */
    void flush();

    template <typename T>
    BufferedWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    void WriteSlow(std::span<const std::byte> src);
};

#endif
