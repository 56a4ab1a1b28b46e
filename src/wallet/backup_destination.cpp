#include <wallet/backup_destination.h>

#include <common/args.h>
#include <util/fs_helpers.h>
#include <util/random.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/copy_temporaries.h>
#include <wallet/held_files.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletutil.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {

namespace {

bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

/** Whether `path` lies in `dir` or below it, both resolved as far as they exist. */
bool IsInside(const fs::path& path, const fs::path& dir)
{
    if (dir.empty()) return false;
    std::error_code ec_path, ec_dir;
    const fs::path p = fs::weakly_canonical(path, ec_path);
    const fs::path d = fs::weakly_canonical(dir, ec_dir);
    if (ec_path || ec_dir) return true; // what cannot be resolved is not replaced
    auto d_it = d.begin();
    auto p_it = p.begin();
    for (; d_it != d.end() && !d_it->empty(); ++d_it, ++p_it) {
        if (p_it == p.end() || *p_it != *d_it) return false;
    }
    return true;
}

/** Why `target`, which exists, may not be replaced; empty when it may. */
std::string ReplaceRefusal(WalletContext& context, const fs::path& target)
{
    const std::string shown = fs::PathToString(target);
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::regular) {
        return tinyformat::format("'%s' is not a regular file and is not replaced", shown);
    }
    for (const std::shared_ptr<CWallet>& loaded : ListLoadedWallets(context)) {
        for (const fs::path& file : loaded->GetDatabase().Files()) {
            std::error_code same_ec;
            if (fs::equivalent(target, file, same_ec) && !same_ec) {
                return tinyformat::format("'%s' is a file of the loaded wallet %s and is not replaced", shown,
                                          loaded->GetDisplayLabel());
            }
        }
    }
    const ArgsManager& args = context.args ? *context.args : g_args;
    for (const fs::path& dir : {args.ResolveDataDir(/*net_specific=*/false), args.ResolveDataDir(/*net_specific=*/true),
                                WalletDirectory()}) {
        if (IsInside(target, dir)) {
            return tinyformat::format("'%s' is in the data or wallet directory and is not replaced", shown);
        }
    }
    return {};
}

} // namespace

util::Result<fs::path> NewBackupDestination(const std::string& destination)
{
    if (destination.empty()) return util::Error{Untranslated("No backup destination given")};
    if (destination.find('\0') != std::string::npos) {
        return util::Error{Untranslated("The backup destination contains a NUL byte")};
    }
    fs::path dest = fs::PathFromString(destination);
    std::error_code ec;
    const bool into_directory = fs::is_directory(dest, ec);
    if (into_directory) dest /= "wallet.dat";
    if (Exists(dest)) {
        return util::Error{Untranslated(tinyformat::format(
            "'%s' already exists; a backup never replaces a file, so move it out of the way first", fs::PathToString(dest)))};
    }
    // A "wallet.dat" in the wallet or data directory is a wallet there: the default one, or the
    // one its folder names, loaded beside the original with the same keys.
    if (into_directory) {
        for (const fs::path& dir : {g_args.ResolveDataDir(/*net_specific=*/false),
                                    g_args.ResolveDataDir(/*net_specific=*/true), WalletDirectory()}) {
            if (IsInside(dest, dir)) {
                return util::Error{Untranslated(tinyformat::format(
                    "'%s' would be a wallet in the data or wallet directory; back up to a file name or a directory "
                    "elsewhere",
                    fs::PathToString(dest)))};
            }
        }
    }
    return dest;
}

bool WriteBackupReplacing(WalletContext& context, const std::string& destination,
                          const std::function<bool(const std::string&, bilingual_str&)>& write, bilingual_str& error)
{
    const auto failed = [&](const fs::path& target) {
        if (error.empty()) error = Untranslated(tinyformat::format("Unable to write '%s'", fs::PathToString(target)));
        return false;
    };
    util::Result<fs::path> fresh = NewBackupDestination(destination);
    if (fresh) return write(fs::PathToString(*fresh), error) || failed(*fresh);
    if (destination.empty() || destination.find('\0') != std::string::npos) {
        error = util::ErrorString(fresh);
        return false;
    }

    fs::path target = fs::PathFromString(destination);
    std::error_code ec;
    if (fs::is_directory(target, ec)) target /= "wallet.dat";
    // Only a file that is there may be replaced; any other refusal stands.
    if (!Exists(target)) {
        error = util::ErrorString(fresh);
        return false;
    }
    if (const std::string refusal = ReplaceRefusal(context, target); !refusal.empty()) {
        error = Untranslated(refusal);
        return false;
    }
    // A name beside the target that nothing holds: the new file is complete there before it
    // takes the target's place in one rename.
    fs::path sibling;
    for (int n = 0; sibling.empty() || Exists(sibling); ++n) {
        sibling = target.parent_path() / fs::PathFromString(tinyformat::format(
                                              ".%s.new%d", fs::PathToString(target.filename()), n));
    }
    if (!write(fs::PathToString(sibling), error)) {
        // `write` never wrote over anything, so whatever is there now is its own leftover.
        fs::remove(sibling, ec);
        return failed(target);
    }
    if (!ReplaceFileDurably(sibling, target)) {
        fs::remove(sibling, ec);
        return failed(target);
    }
    return true;
}

bool PublishNewFile(const fs::path& tmp, const fs::path& dest)
{
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return false;
    // A hard link never replaces what is at its name, and nothing can appear there between a
    // test and the link. A file system without links (a FAT stick) gets a test and a rename.
    if (::link(tmp.c_str(), dest.c_str()) == 0) {
        ::unlink(tmp.c_str());
    } else if (errno == EEXIST || Exists(dest) || !RenameOverwrite(tmp, dest)) {
        return false;
    }
    CommitDirectory(dest.parent_path().empty() ? fs::path{"."} : dest.parent_path());
    return true;
}

namespace {

/** Writes all of `size` bytes; errno set on failure. */
bool WriteAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

/** Copies the rest of `from` into `to`; errno set on failure. */
bool CopyAll(int from, int to)
{
    std::array<unsigned char, 64 * 1024> buffer;
    while (true) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(got))) return false;
    }
}

} // namespace

bool CopyToNewFile(const fs::path& source, const fs::path& dest, bool& source_held, std::error_code& ec)
{
    ec.clear();
    const auto failed = [&](int error) {
        ec = std::error_code{error, std::generic_category()};
        return false;
    };
    const int from = OpenUnlessHeld(source, O_RDONLY, source_held);
    if (from < 0) return source_held ? failed(EBUSY) : failed(errno);
    // Marked where every start looks, so a copy cut short is removed even when nothing ever opens
    // the folder it was made in; a wallet directory that is not there marks it beside itself.
    const fs::path wallet_dir = WalletDirectory();
    std::error_code dir_ec;
    const fs::path root = fs::is_directory(wallet_dir, dir_ec) ? wallet_dir : dest.parent_path();
    fs::path tmp_path = dest;
    tmp_path += tinyformat::format(".tmp%016x", FastRandomContext{}.rand64());
    std::optional<MarkedTemporary> tmp = MarkedTemporary::Make(root.empty() ? fs::path{"."} : root, tmp_path);
    if (!tmp) {
        const int error = errno;
        CloseUnlessHeld(from);
        return failed(error);
    }
    CopyStepDone("temporary made");
    bool copied = CopyAll(from, tmp->Fd()) && ::fsync(tmp->Fd()) == 0;
    int error = errno;
    CloseUnlessHeld(from);
    if (!tmp->Close() && copied) {
        copied = false;
        error = errno;
    }
    if (copied) CopyStepDone("temporary written");
    if (copied && !PublishNewFile(tmp->Path(), dest)) {
        copied = false;
        error = Exists(dest) ? EEXIST : (errno != 0 ? errno : EIO);
    }
    // What is left of the temporary goes with its mark.
    tmp.reset();
    return copied || failed(error);
}

} // namespace wallet
