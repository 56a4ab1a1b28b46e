/*
 * Sorts LevelDB failures by their text alone, because a status keeps its cause only in words, and
 * rewrites them for the operator. One group of functions looks for causes outside the data, such
 * as a lock, missing permissions or a full disk; another recognizes damaged contents and names the
 * file. Texts composed here follow LevelDB's own forms, so the classifiers can read most of them
 * back. The last two functions look for damage themselves, in LevelDB's table listing and in the
 * database folder. No state is kept between calls.
 */
#include <dbwrapper_faults.h>

#include <util/logging.h>
#include <util/tinyformat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

namespace {

// CoinsDamageText both writes this prefix and looks for it to recognize its own output, so the two
// uses must stay the same text.
constexpr std::string_view COINS_DAMAGE_PREFIX{"The coin database is damaged ("};

/** Whether LevelDB's text ends with the system's reason for `error` (its posix environment ends
 *  each I/O error with strerror of the failed call). */
bool EndsWithError(std::string_view text, int error)
{
    // The comparison holds in whatever locale the process runs, since LevelDB's text and this one
    // come from the same strerror.
    const std::string reason = std::string{": "} + std::strerror(error);
    return text.ends_with(reason);
}

} // namespace

// Expects the bare status: a text that still carries the fatal prefix gets no cause.
// UnmendableCause cuts such words off before it calls this.
std::optional<std::string> AccessFailureCause(const std::string& status_text)
{
    if (!status_text.starts_with(LEVELDB_IO_ERROR)) return std::nullopt;
    // LevelDB's posix environment ends the text with strerror of the failed call, in the
    // process's locale; its own table of locks in the process has a fixed text.
    if (status_text.ends_with(": already held by process") || status_text.starts_with("IO error: lock ")) {
        return "its lock is held by another process or instance";
    }
    // Tested after the lock, because a lock held elsewhere may itself be reported as EACCES and
    // would then read as a permission problem.
    if (EndsWithError(status_text, EROFS)) return "the file system is read-only";
    if (EndsWithError(status_text, EACCES) || EndsWithError(status_text, EPERM)) return "permission denied";
    return std::nullopt;
}

// Takes either a bare status or the text of a thrown error, whose fatal prefix is dropped first.
bool ShowsDamage(std::string_view status_text)
{
    if (status_text.starts_with(LEVELDB_FATAL_PREFIX)) status_text.remove_prefix(LEVELDB_FATAL_PREFIX.size());
    if (status_text.starts_with("Corruption: ")) return true;
    if (status_text.starts_with("Invalid argument: ") &&
        status_text.ends_with("does not exist (create_if_missing is false)")) {
        return true;
    }
    // EINVAL counts as damage for table files only, where it is the answer to a read past the end
    // of the file; on any other file it proves nothing.
    if (!status_text.starts_with(LEVELDB_IO_ERROR) || !EndsWithError(status_text, EINVAL)) return false;
    // Cuts the reason and its ": " off, so that "IO error: /d/000005.ldb: Invalid argument" loses
    // 18 characters and ends in ".ldb".
    std::string_view file = status_text.substr(0, status_text.size() - 2 - std::strlen(std::strerror(EINVAL)));
    return file.ends_with(".ldb") || file.ends_with(".sst");
}

// The leading "Corruption: " is what makes ShowsDamage accept the text.
std::string FoundDamageText(const fs::path& file, std::string_view what)
{
    return tinyformat::format("Corruption: %s: %s", fs::PathToString(file), std::string{what});
}

std::string LostManifestEditText(const fs::path& dir, const fs::path& missing, const fs::path& newer)
{
    return FoundDamageText(dir, tinyformat::format("the database has lost an edit of its MANIFEST: the log %s, from "
                                                   "which its last edit replays it, is missing while the newer %s "
                                                   "holds writes",
                                                   fs::PathToString(missing.filename()),
                                                   fs::PathToString(newer.filename())));
}

std::optional<std::string> UnmendableCause(const std::string& error)
{
    // The text may carry LevelDB's status behind words of its own ("... cannot be read: ").
    std::string_view text{error};
    // The last occurrence is taken, so words put before the status, even an earlier I/O error, do
    // not hide the innermost one.
    const size_t io_error = text.rfind(LEVELDB_IO_ERROR);
    if (io_error != std::string_view::npos) text.remove_prefix(io_error);
    const std::string status{text};
    if (std::optional<std::string> cause = AccessFailureCause(status)) return cause;
    if (!status.starts_with(LEVELDB_IO_ERROR)) return std::nullopt;
    if (EndsWithError(status, ENOSPC) || EndsWithError(status, EDQUOT)) return "the disk is full";
    if (EndsWithError(status, EIO)) return "the disk reports an input/output error";
    return std::nullopt;
}

// "Fatal LevelDB error: IO error: /d/000007.log: No space left on device" becomes "the disk is
// full (IO error: /d/000007.log: No space left on device)"; without a known cause the text stays,
// less its prefix.
std::string WriteFailureCause(const std::string& error)
{
    std::string_view text{error};
    if (text.starts_with(LEVELDB_FATAL_PREFIX)) text.remove_prefix(LEVELDB_FATAL_PREFIX.size());
    const std::optional<std::string> cause = UnmendableCause(error);
    return cause ? tinyformat::format("%s (%s)", *cause, text) : std::string{text};
}

// Puts the file first: "Corruption: block checksum mismatch: /d/000005.ldb" becomes
// "/d/000005.ldb: block checksum mismatch". When the text names no file in a form known here,
// `folder` stands in its place.
std::string DamagedFileAndCause(const std::string& error, const fs::path& folder)
{
    std::string_view text{error};
    if (text.starts_with(LEVELDB_FATAL_PREFIX)) text.remove_prefix(LEVELDB_FATAL_PREFIX.size());
    const std::string where = fs::PathToString(folder);
    if (text.starts_with(LEVELDB_IO_ERROR) && ShowsDamage(text)) {
        // "IO error: <file>: Invalid argument", the table reader's answer to a read past the end.
        std::string_view file = text.substr(LEVELDB_IO_ERROR.size());
        file = file.substr(0, file.rfind(": "));
        return tinyformat::format("%s: the file is cut short", file);
    }
    constexpr std::string_view CORRUPTION{"Corruption: "};
    if (text.starts_with(CORRUPTION)) {
        text.remove_prefix(CORRUPTION.size());
        // LevelDB puts the file it found damaged last: "<what>: <file>".
        const size_t split = text.rfind(": ");
        if (split != std::string_view::npos) {
            const std::string_view file = text.substr(split + 2);
            // A slash tells a path from ordinary words that happen to follow a colon.
            if (file.find('/') != std::string_view::npos) {
                return tinyformat::format("%s: %s", file, text.substr(0, split));
            }
        }
    }
    return tinyformat::format("%s: %s", where, text);
}

std::string CoinsDamageText(const std::string& error, const fs::path& folder, bool pruned)
{
    // Told already, by a caller below.
    if (error.starts_with(COINS_DAMAGE_PREFIX)) return error;
    return tinyformat::format("%s%s); restart with %s", COINS_DAMAGE_PREFIX, DamagedFileAndCause(error, folder),
                              pruned ? "-reindex" : "-reindex-chainstate");
}

// Returns the text for the first mismatch, or nothing. With folder "/d", the line " 5:2048[...]"
// and a file of 1000 bytes, it reports /d/000005.ldb as holding 1000 of 2048 bytes. A table for
// which `file_size` answers under neither extension is passed over.
std::optional<std::string> FindTableOfAnotherSize(std::string_view sstables, const std::string& folder,
                                                  const FileSizeOf& file_size)
{
    // One line a table: " <number>:<size>[<smallest key> .. <largest key>]"; keys are escaped, so
    // no line holds another's break.
    while (!sstables.empty()) {
        const size_t end = sstables.find('\n');
        std::string_view line = sstables.substr(0, end);
        // A last line without a break must empty the view here: npos + 1 wraps to 0 and the loop
        // would never end.
        sstables.remove_prefix(end == std::string_view::npos ? sstables.size() : end + 1);
        if (!line.starts_with(' ')) continue;
        line.remove_prefix(1);
        // The first colon and bracket stand before the keys, so the same characters inside a key
        // do no harm.
        const size_t colon = line.find(':');
        const size_t bracket = line.find('[');
        if (colon == std::string_view::npos || bracket == std::string_view::npos || bracket < colon) continue;
        const auto parse = [](std::string_view digits) -> std::optional<uint64_t> {
            uint64_t value{0};
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Empty, overflowing or partly numeric fields give nothing, and the line is skipped.
            if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
            return value;
        };
        const std::optional<uint64_t> number = parse(line.substr(0, colon));
        const std::optional<uint64_t> recorded = parse(line.substr(colon + 1, bracket - colon - 1));
        if (!number || !recorded) continue;
        // Tables are ".ldb"; databases written by older LevelDB releases keep ".sst" ones.
        for (const char* extension : {".ldb", ".sst"}) {
            const std::string path = tinyformat::format("%s/%06u%s", folder, *number, extension);
            const std::optional<uint64_t> size = file_size(path);
            if (!size) continue;
            if (*size == *recorded) break;
            return tinyformat::format(
                "Fatal LevelDB error: Corruption: the table holds %u bytes of the %u its database "
                "records: %s",
                *size, *recorded, path);
        }
    }
    return std::nullopt;
}

// True when the path is no directory or holds no trace of a database, false when CURRENT is there;
// data files without CURRENT throw.
bool IsNewDatabaseFolder(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return true;
    // Only noted during the walk, since entries come in no fixed order and CURRENT may still
    // follow a table or log.
    bool holds_data{false};
    for (const fs::directory_entry& entry : fs::directory_iterator{path}) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name == "CURRENT") return false;
        const fs::path extension = entry.path().extension();
        // LevelDB writes CURRENT before its first log, and every table comes from a log.
        if (extension == ".log" || extension == ".ldb" || extension == ".sst") holds_data = true;
    }
    if (!holds_data) return true;
    const std::string text = tinyformat::format("%sthe database in %s has lost its CURRENT file", LEVELDB_FATAL_PREFIX,
                                                fs::PathToString(path));
    LogError("%s", text);
    throw dbwrapper_damage_error{text};
}
