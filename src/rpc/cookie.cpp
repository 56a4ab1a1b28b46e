#include <rpc/cookie.h>

#include <common/args.h>
#include <util/fileperms.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/secure_wipe.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Written once at start-up before any request is served, read once at shutdown.
std::optional<std::string> g_generated_cookie_text;

bool WriteAll(int fd, const std::string& text)
{
    size_t done{0};
    while (done < text.size()) {
        const ssize_t n{::write(fd, text.data() + done, text.size() - done)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

fs::path CookieFilePath(bool temporary)
{
    fs::path path{g_args.GetPathValue("-rpccookiefile", ".cookie")};
    if (path.empty()) return path;
    if (temporary) path += ".tmp";
    return AbsolutePathForConfigValue(g_args, path);
}

bool GenerateAuthCookie(std::string* cookie_out, const CookiePermissions& permissions)
{
    std::array<unsigned char, 32> rand;
    FillRandomBytes(rand);
    std::string cookie{std::string{COOKIE_USER_NAME} + ":" + HexStr(rand)};
    SecureWipe(rand.data(), rand.size());

    const fs::path tmp{CookieFilePath(true)};
    if (tmp.empty()) return true;

    std::error_code ec;
    fs::remove(tmp, ec);
    // Exclusive creation without following a link: a file or symbolic link planted at the
    // temporary path after the removal makes the open fail instead of redirecting the secret.
    const int fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd < 0) {
        LogWarning("Unable to open cookie authentication file %s for writing", fs::PathToString(tmp));
        return false;
    }
    if (permissions.first && ::fchmod(fd, static_cast<mode_t>(*permissions.first)) != 0) {
        ::close(fd);
        LogWarning("Unable to set permissions on cookie authentication file %s", fs::PathToString(tmp));
        return false;
    }
    const bool written{WriteAll(fd, cookie)};
    if (::close(fd) != 0 || !written) {
        LogWarning("Unable to open cookie authentication file %s for writing", fs::PathToString(tmp));
        return false;
    }

    const fs::path final_path{CookieFilePath(false)};
    fs::remove(final_path, ec);
    if (!RenameOverwrite(tmp, final_path)) {
        LogWarning("Unable to rename cookie authentication file %s to %s", fs::PathToString(tmp), fs::PathToString(final_path));
        return false;
    }
    g_generated_cookie_text = cookie;
    LogInfo("Generated RPC authentication cookie %s\n", fs::PathToString(final_path));
    const fs::perms actual{fs::status(final_path, ec).permissions()};
    LogInfo("Permissions used for cookie%s: %s\n", permissions.first && permissions.second ? " (set by -rpccookieperms)" : "",
            FormatFilePermissions(actual));
    if (cookie_out) *cookie_out = std::move(cookie);
    return true;
}

bool ReadAuthCookie(std::string* cookie_out)
{
    const fs::path path{CookieFilePath(false)};
    if (path.empty()) return true;
    std::ifstream file{path};
    if (!file.is_open()) return false;
    std::string line;
    std::getline(file, line);
    if (cookie_out) *cookie_out = std::move(line);
    return true;
}

void DeleteAuthCookie()
{
    try {
        std::string cookie;
        if (ReadAuthCookie(&cookie) && g_generated_cookie_text && cookie == *g_generated_cookie_text) {
            fs::remove(CookieFilePath(false));
        }
    } catch (const fs::filesystem_error& e) {
        LogInfo("%s: Unable to remove random auth cookie file %s: %s\n", "DeleteAuthCookie", fs::PathToString(e.path1()),
                fsbridge::FilesystemErrorMessage(e));
    }
}

void RemoveStaleAuthCookie()
{
    const fs::path path{CookieFilePath(false)};
    if (path.empty()) return;
    std::error_code ec;
    if (fs::remove(path, ec)) {
        LogInfo("Removed stale RPC authentication cookie %s\n", fs::PathToString(path));
    } else if (ec) {
        LogInfo("%s: Unable to remove random auth cookie file %s: %s\n", "RemoveStaleAuthCookie",
                fs::PathToString(path), ec.message());
    }
}

std::optional<CookiePermissions> ParseCookiePermissions(const std::optional<std::string>& option)
{
    if (!option) return CookiePermissions{std::nullopt, false};
    if (option->empty() || *option == "0" || *option == "1") return CookiePermissions{std::nullopt, true};
    const std::optional<fs::perms> perms{ParseFilePermissions(*option)};
    if (!perms) return std::nullopt;
    constexpr fs::perms FORBIDDEN{fs::perms::group_write | fs::perms::group_exec | fs::perms::others_write |
                                  fs::perms::others_exec | fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit};
    if ((*perms & FORBIDDEN) != fs::perms::none) return std::nullopt;
    return CookiePermissions{perms, true};
}
