/*
 * Moves serialized bytes between memory and files. AutoFile applies its key by file offset, so
 * m_position has to follow each transfer made through the FILE*. BufferedReader refills itself
 * through detail_fread, while BufferedWriter collects bytes and passes them to write_buffer. A
 * writer's bytes reach the file only on a flush, which must therefore come before the file is
 * closed.
 */
#include <util/streams.h>

#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>

#include <algorithm>
#include <array>
#include <cerrno>

void DataStream::Grow(size_t n)
{
    // The vector's own growth policy picks the new capacity; all of it becomes spare room.
    m_data.resize(m_end + n);
    // Stays within the capacity just obtained, so nothing is reallocated. It turns the capacity
    // into elements that later writes may fill by memcpy; m_end still marks where the real bytes
    // stop.
    m_data.resize(m_data.capacity());
}

VectorWriter::VectorWriter(std::vector<unsigned char>& vchData, size_t nPos) : m_data{vchData}, m_pos{nPos}
{
    Assert(nPos <= vchData.size());
}

void VectorWriter::write(std::span<const std::byte> src)
{
    const auto* in = UCharCast(src.data());
    // With 10 bytes in the vector and m_pos 8, a 5-byte write overwrites 2, appends 3 and leaves
    // m_pos at 13. m_pos never exceeds the size, so the subtraction cannot wrap.
    const size_t overwrite = std::min(src.size(), m_data.size() - m_pos);
    if (overwrite > 0) std::memcpy(m_data.data() + m_pos, in, overwrite);
    if (overwrite < src.size()) m_data.insert(m_data.end(), in + overwrite, in + src.size());
    m_pos += src.size();
}

AutoFile::AutoFile(FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    if (m_file != nullptr) {
        const long pos = std::ftell(m_file);
        if (pos >= 0) m_position = pos;
    }
}

AutoFile::~AutoFile()
{
    if (fclose() != 0) {
        LogError("Failed to close file: %s", SystemErrorString(errno));
    }
}

int AutoFile::fclose()
{
    if (m_file == nullptr) return 0;
    FILE* file = m_file;
    // Cleared before closing because the handle is unusable even if std::fclose fails; the
    // destructor must not close it again.
    m_file = nullptr;
    return std::fclose(file);
}

size_t AutoFile::detail_fread(std::span<std::byte> dst)
{
    if (m_file == nullptr) ThrowStreamFailure("AutoFile::read: file handle is nullptr");
    if (m_obfuscation && !m_position) ThrowStreamFailure("AutoFile::read: position unknown");
    if (dst.empty()) return 0;
    const size_t n = std::fread(dst.data(), 1, dst.size(), m_file);
    if (m_position) {
        // The key needs the offset where these bytes began, so it is applied before the position
        // advances, and only to the n bytes read.
        m_obfuscation(dst.first(n), *m_position);
        *m_position += n;
    }
    return n;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (detail_fread(dst) != dst.size()) {
        ThrowStreamFailure(std::feof(m_file) ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t n)
{
    if (m_file == nullptr) ThrowStreamFailure("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, 4096> buf;
    while (n > 0) {
        const size_t want = std::min(n, buf.size());
        // Reading instead of seeking detects the end of the file, which fseek may pass without an
        // error. Skipping 10000 bytes takes reads of 4096, 4096 and 1808.
        const size_t got = std::fread(buf.data(), 1, want, m_file);
        if (m_position) *m_position += got;
        if (got != want) {
            ThrowStreamFailure(std::feof(m_file) ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        }
        n -= got;
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) ThrowStreamFailure("AutoFile::write: file handle is nullptr");
    if (src.empty()) return;
    if (!m_obfuscation) {
        const size_t n = std::fwrite(src.data(), 1, src.size(), m_file);
        if (m_position) *m_position += n;
        if (n != src.size()) ThrowStreamFailure("AutoFile::write: write failed");
        return;
    }
    if (!m_position) ThrowStreamFailure("AutoFile::write_buffer: obfuscation position unknown");
    // The caller's bytes are const: obfuscate a copy, a page at a time.
    std::array<std::byte, 4096> buf;
    while (!src.empty()) {
        const size_t len = std::min(src.size(), buf.size());
        std::memcpy(buf.data(), src.data(), len);
        // Each chunk is keyed at its own offset: 10000 bytes written from position 100 use 100,
        // 4196 and 8292.
        m_obfuscation(std::span{buf.data(), len}, *m_position);
        const size_t n = std::fwrite(buf.data(), 1, len, m_file);
        *m_position += n;
        if (n != len) ThrowStreamFailure("AutoFile::write: write failed");
        src = src.subspan(len);
    }
}

void AutoFile::write_buffer(std::span<std::byte> src)
{
    if (m_file == nullptr) ThrowStreamFailure("AutoFile::write_buffer: file handle is nullptr");
    if (src.empty()) return;
    if (m_obfuscation) {
        if (!m_position) ThrowStreamFailure("AutoFile::write_buffer: obfuscation position unknown");
        // From here on the caller's buffer holds keyed bytes, even if the write fails, so it must
        // not be reused as plain data.
        m_obfuscation(src, *m_position);
    }
    const size_t n = std::fwrite(src.data(), 1, src.size(), m_file);
    if (m_position) *m_position += n;
    if (n != src.size()) ThrowStreamFailure("AutoFile::write_buffer: write failed");
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) ThrowStreamFailure("AutoFile::seek: file handle is nullptr");
    if (std::fseek(m_file, offset, origin) != 0) {
        ThrowStreamFailure(std::feof(m_file) ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed");
    }
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position) {
        *m_position += offset;
    } else {
        // Reached for SEEK_END, or for SEEK_CUR from an unknown position, where the new offset
        // cannot be computed. If ftell fails, the old position is dropped so that keyed access
        // fails instead of using a stale offset.
        const long pos = std::ftell(m_file);
        if (pos < 0) {
            m_position.reset();
            ThrowStreamFailure("AutoFile::seek: ftell failed");
        }
        m_position = pos;
    }
}

int64_t AutoFile::tell()
{
    if (!m_position) ThrowStreamFailure("AutoFile::tell: position unknown");
    return *m_position;
}

bool AutoFile::Commit()
{
    return m_file != nullptr && FileCommit(m_file);
}

bool AutoFile::Truncate(unsigned size)
{
    return m_file != nullptr && TruncateOpenFile(m_file, size);
}

BufferedReader::BufferedReader(AutoFile& file, size_t size) : m_file{file}, m_buf(size) {}

void BufferedReader::ReadSlow(std::span<std::byte> dst)
{
    while (!dst.empty()) {
        if (m_begin == m_end) {
            // Tested only once the buffer is drained, so order is kept: with 10 bytes left in a
            // 65536-byte buffer, a 70000-byte read copies those 10 and takes 69990 straight from
            // the file.
            if (dst.size() >= m_buf.size()) {
                // Large reads skip the buffer; the file raises the end-of-file failure itself.
                m_file.read(dst);
                return;
            }
            m_begin = 0;
            m_end = m_file.detail_fread(m_buf);
            if (m_end == 0) {
                // Nothing more to come: let an exact read produce the file's own failure text.
                m_file.read(dst);
                return;
            }
        }
        const size_t n = std::min(dst.size(), m_end - m_begin);
        std::memcpy(dst.data(), m_buf.data() + m_begin, n);
        m_begin += n;
        dst = dst.subspan(n);
    }
}

BufferedWriter::BufferedWriter(AutoFile& file, size_t size) : m_file{file}, m_buf(size) {}

BufferedWriter::~BufferedWriter()
{
    try {
        flush();
    } catch (const std::exception& e) {
        // A destructor cannot throw. The bytes are lost; a caller that needed them flushes
        // explicitly and sees the failure there, but a silent loss must at least reach the log.
        LogError("BufferedWriter: unflushed bytes lost: %s", e.what());
    }
}

void BufferedWriter::flush()
{
    if (m_pos == 0) return;
    const size_t n = m_pos;
    // Reset before the write because write_buffer keys the buffer in place: a retry after a
    // failure would key the bytes twice. Failed bytes are thus dropped, not sent again by the
    // destructor.
    m_pos = 0;
    m_file.write_buffer(std::span{m_buf.data(), n});
}

void BufferedWriter::WriteSlow(std::span<const std::byte> src)
{
    while (!src.empty()) {
        // At m_pos 65530 of 65536, a 10-byte write stores 6, flushes and stores 4. The inline
        // write can leave the buffer exactly full; n is then 0 on the first pass and the flush
        // below makes room.
        const size_t n = std::min(src.size(), m_buf.size() - m_pos);
        std::memcpy(m_buf.data() + m_pos, src.data(), n);
        m_pos += n;
        src = src.subspan(n);
        if (m_pos == m_buf.size()) flush();
    }
}
