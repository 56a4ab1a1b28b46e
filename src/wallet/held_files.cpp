#include <wallet/held_files.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

struct Holds {
    int count{0};
    std::vector<int> kept_open; //!< descriptors whose closing would have dropped the locks
};

std::map<FileIdentity, Holds>& HeldFiles()
{
    static std::map<FileIdentity, Holds> held;
    return held;
}

FileIdentity IdentityOfStat(const struct stat& st)
{
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

} // namespace

Mutex& HeldFilesMutex()
{
    static Mutex mutex;
    return mutex;
}

std::optional<FileIdentity> IdentityOf(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return IdentityOfStat(st);
}

void AddHeldFile(const FileIdentity& id) { ++HeldFiles()[id].count; }

void ReleaseHeldFile(const FileIdentity& id)
{
    LOCK(HeldFilesMutex());
    auto& held = HeldFiles();
    const auto it = held.find(id);
    if (it == held.end() || --it->second.count > 0) return;
    // The database's own descriptor is closed already, and with it the locks: the kept ones
    // can go now.
    for (const int fd : it->second.kept_open) ::close(fd);
    held.erase(it);
}

bool IsHeldFile(const fs::path& path)
{
    const std::optional<FileIdentity> id = IdentityOf(path);
    if (!id) return false;
    LOCK(HeldFilesMutex());
    return HeldFiles().contains(*id);
}

int OpenUnlessHeld(const fs::path& path, int flags, bool& held)
{
    LOCK(HeldFilesMutex());
    held = false;
    // Looked up before the opening; a file put in its place meanwhile is caught by the
    // descriptor's own identity below.
    if (const std::optional<FileIdentity> id = IdentityOf(path); id && HeldFiles().contains(*id)) {
        held = true;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const auto it = HeldFiles().find(IdentityOfStat(st));
        if (it != HeldFiles().end()) {
            it->second.kept_open.push_back(fd);
            held = true;
            return -1;
        }
    }
    return fd;
}

void CloseUnlessHeld(int fd)
{
    if (fd < 0) return;
    LOCK(HeldFilesMutex());
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const auto it = HeldFiles().find(IdentityOfStat(st));
        if (it != HeldFiles().end()) {
            it->second.kept_open.push_back(fd);
            return;
        }
    }
    ::close(fd);
}

} // namespace wallet

namespace wallet {

namespace {

/** A write lock on the bytes SQLite's locks take (its pending, reserved and shared bytes, from
 *  1 GiB on): a connection of another process holding any lock on the file conflicts with it. */
struct flock SQLiteLockBytes()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 512;
    return lock;
}

} // namespace

bool IsLockedAnywhere(const fs::path& file)
{
    bool held = false;
    const int fd = OpenUnlessHeld(file, O_RDONLY, held);
    if (fd < 0) return held;
    struct flock lock = SQLiteLockBytes();
    // Asks only: the file's locks stay as they are.
    const bool locked = ::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
    CloseUnlessHeld(fd);
    return locked;
}

namespace {

/** Runs `change` while this process holds the lock on SQLite's lock bytes of `file` (or at once
 *  when `file` does not exist); false without running it when a connection of this process or
 *  another holds the file. The lock is let go only after `change` has run. */
template <typename Change>
bool ChangeUnlessLockedElsewhere(const fs::path& file, Change change)
{
    bool held = false;
    const int fd = OpenUnlessHeld(file, O_RDWR, held);
    if (fd < 0 && (held || errno != ENOENT)) return false;
    struct flock lock = SQLiteLockBytes();
    const bool locked = fd < 0 || ::fcntl(fd, F_SETLK, &lock) == 0;
    const bool changed = locked && change();
    // Closing lets go of the lock, after the change.
    if (fd >= 0) CloseUnlessHeld(fd);
    return changed;
}

} // namespace

bool RemoveUnlessLockedElsewhere(const std::vector<fs::path>& files)
{
    if (files.empty()) return true;
    return ChangeUnlessLockedElsewhere(files.front(), [&] {
        std::error_code ec;
        for (const fs::path& file : files) fs::remove(file, ec);
        return true;
    });
}

bool ReplaceUnlessLockedElsewhere(const fs::path& from, const fs::path& file, const std::vector<fs::path>& also_remove,
                                  std::error_code& ec)
{
    // The lock taken is the replaced file's: a connection another client holds on it keeps it.
    return ChangeUnlessLockedElsewhere(file, [&] {
        fs::rename(from, file, ec);
        if (ec) return false;
        std::error_code ignored;
        for (const fs::path& other : also_remove) fs::remove(other, ignored);
        return true;
    });
}

} // namespace wallet
