#include <wallet/copy_temporaries.h>

#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/sync.h>
#include <util/tinyformat.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {

namespace {

constexpr std::string_view MARK_PREFIX{".copy-"};
constexpr std::string_view MARK_SUFFIX{".pending"};
/** What follows a copy's destination in its temporary's name: ".tmp" and sixteen hex digits. */
constexpr size_t TMP_SUFFIX_SIZE{4 + 16};

Mutex g_marks_mutex;
/** The marks of this process's copies, from before each is made until it is removed. */
std::set<fs::path>& OwnMarks() EXCLUSIVE_LOCKS_REQUIRED(g_marks_mutex)
{
    static std::set<fs::path> marks;
    return marks;
}

bool LockWhole(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

/** The temporary a mark names; none for anything a copy of ours would not have written, so a
 *  planted mark cannot have another file removed. */
std::optional<fs::path> ReadMark(int fd)
{
    std::array<char, 8192> buffer;
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    std::string_view text{buffer.data(), static_cast<size_t>(got)};
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    const auto bytes = TryParseHex<char>(text);
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::string name{bytes->begin(), bytes->end()};
    const size_t tmp_at = name.size() >= TMP_SUFFIX_SIZE ? name.size() - TMP_SUFFIX_SIZE : std::string::npos;
    if (tmp_at == std::string::npos || name.compare(tmp_at, 4, ".tmp") != 0 ||
        !IsHexString(std::string_view{name}.substr(tmp_at + 4)) || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return fs::PathFromString(name);
}

/** Removes a temporary and a journal beside it durably; whether there was one. */
bool RemoveTemporary(const fs::path& tmp)
{
    std::error_code ec;
    fs::path journal = tmp;
    journal += "-journal";
    const bool removed = fs::remove(tmp, ec);
    fs::remove(journal, ec);
    if (removed) CommitDirectory(tmp.parent_path());
    return removed;
}

} // namespace

MarkedTemporary::MarkedTemporary(fs::path mark, int mark_fd, fs::path tmp, int fd)
    : m_mark{std::move(mark)}, m_mark_fd{mark_fd}, m_tmp{std::move(tmp)}, m_fd{fd}
{}

MarkedTemporary::MarkedTemporary(MarkedTemporary&& other) noexcept
    : m_mark{std::move(other.m_mark)}, m_mark_fd{std::exchange(other.m_mark_fd, -1)}, m_tmp{std::move(other.m_tmp)},
      m_fd{std::exchange(other.m_fd, -1)}
{}

std::optional<MarkedTemporary> MarkedTemporary::Make(const fs::path& root, const fs::path& tmp)
{
    const fs::path mark = root / fs::PathFromString(tinyformat::format("%s%016x%s", MARK_PREFIX,
                                                                       FastRandomContext{}.rand64(), MARK_SUFFIX));
    {
        LOCK(g_marks_mutex);
        OwnMarks().insert(mark);
    }
    const auto fail = [&](int mark_fd) -> std::optional<MarkedTemporary> {
        const int error = errno;
        if (mark_fd >= 0) {
            ::unlink(mark.c_str());
            ::close(mark_fd);
        }
        {
            LOCK(g_marks_mutex);
            OwnMarks().erase(mark);
        }
        errno = error;
        return std::nullopt;
    };
    const int mark_fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (mark_fd < 0) return fail(-1);
    const std::string text = fs::PathToString(tmp);
    const std::string line = HexStr(std::span{text}) + "\n";
    // A clean-up of another process that locked the fresh mark first takes it: the copy gives up.
    if (!LockWhole(mark_fd)) return fail(mark_fd);
    if (::write(mark_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        if (errno == 0) errno = ENOSPC;
        return fail(mark_fd);
    }
    if (::fsync(mark_fd) != 0) return fail(mark_fd);
    CommitDirectory(root);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(mark_fd);
    return MarkedTemporary{mark, mark_fd, tmp, fd};
}

bool MarkedTemporary::Close()
{
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
}

MarkedTemporary::~MarkedTemporary()
{
    if (m_mark_fd < 0) return;
    if (m_fd >= 0) ::close(m_fd);
    // The temporary goes first, durably: a mark without its file is harmless, a file without its
    // mark would stay for good.
    RemoveTemporary(m_tmp);
    ::unlink(m_mark.c_str());
    ::close(m_mark_fd);
    LOCK(g_marks_mutex);
    OwnMarks().erase(m_mark);
}

void RemoveCutShortCopies(const fs::path& root)
{
    std::error_code ec;
    for (fs::directory_iterator it{root, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = fs::PathToString(it->path().filename());
        if (!name.starts_with(MARK_PREFIX) || !name.ends_with(MARK_SUFFIX)) continue;
        const fs::path mark = it->path();
        if (WITH_LOCK(g_marks_mutex, return OwnMarks().contains(mark))) continue;
        const int fd = ::open(mark.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Locked: a copy of another process on the same wallet directory is writing it.
        if (LockWhole(fd)) {
            if (const std::optional<fs::path> tmp = ReadMark(fd); tmp && RemoveTemporary(*tmp)) {
                LogInfo("Removed %s, the temporary file of a copy that was cut short\n", fs::PathToString(*tmp));
            }
            ::unlink(mark.c_str());
        }
        ::close(fd);
    }
}

} // namespace wallet
