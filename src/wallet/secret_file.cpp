/*
 * Writes secret text to a file that must not exist yet, and keeps it only if everything succeeds.
 * Create opens it, Append collects text that Drain writes in chunks, and Finish syncs, closes and
 * marks it kept; otherwise the destructor deletes it.
 */
#include <wallet/secret_file.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace wallet {

namespace {
constexpr size_t WRITE_CHUNK{1 << 16};
} // namespace

NewSecretFile::~NewSecretFile()
{
    if (m_fd >= 0) ::close(m_fd);
    // m_created guards a file that was already at the path: only one made by this object is
    // removed.
    if (m_created && !m_kept) {
        std::error_code ec;
        fs::remove(m_path, ec);
    }
}

NewSecretFile::Opened NewSecretFile::Create()
{
    std::error_code ec;
    if (fs::symlink_status(m_path, ec).type() != fs::file_type::not_found) return Opened::EXISTS;
    // Exclusive and not following links: whatever appeared at the path meanwhile is left alone.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) return errno == EEXIST ? Opened::EXISTS : Opened::FAILED;
    m_created = true;
    return Opened::OK;
}

bool NewSecretFile::Append(std::string_view text)
{
    if (m_fd < 0) return false;
    m_buffer.append(text.data(), text.size());
    return m_buffer.size() < WRITE_CHUNK || Drain();
}

bool NewSecretFile::Drain()
{
    size_t done = 0;
    while (done < m_buffer.size()) {
        // A write may take only part of the buffer, so `done` advances by what was accepted.
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    m_buffer.clear();
    return true;
}

bool NewSecretFile::Finish()
{
    if (m_fd < 0 || !Drain()) return false;
    if (::fsync(m_fd) != 0) return false;
    const int fd = m_fd;
    // Cleared before the close, so the destructor cannot close the same descriptor twice if close
    // fails.
    m_fd = -1;
    if (::close(fd) != 0) return false;
    m_kept = true;
    return true;
}

} // namespace wallet
