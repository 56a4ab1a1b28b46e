#ifndef HALMIRET_WALLET_SECRET_FILE_H
#define HALMIRET_WALLET_SECRET_FILE_H

// A new file that will hold key material (a wallet dump of either kind). It is created only when
// nothing at all is at its path, never through a symbolic link, readable by its owner alone, and
// it is either written completely (every write, the sync and the close checked) or removed: a
// dump that looks complete and is not would be trusted as a backup.
//
// Not thread-safe; one writer per file.

#include <util/fs.h>
#include <util/zeroafterfree.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace wallet {

/** Text that may hold key material: wiped when freed. Not locked memory, which is far too small
 *  for a dump of a large wallet. */
using WipedString = std::basic_string<char, std::char_traits<char>, zero_after_free_allocator<char>>;

class NewSecretFile
{
public:
    enum class Opened {
        OK,
        EXISTS, //!< something (a file, a directory, a link) is at the path
        FAILED, //!< any other reason
    };

    explicit NewSecretFile(fs::path path) : m_path{std::move(path)} {}
    NewSecretFile(const NewSecretFile&) = delete;
    NewSecretFile& operator=(const NewSecretFile&) = delete;
    /** Removes the file unless Finish succeeded. */
    ~NewSecretFile();

    /** Creates the file exclusively with mode 0600. */
    Opened Create();
    /** Buffers `text`, writing out whole chunks; false once any write failed. */
    [[nodiscard]] bool Append(std::string_view text);
    /** Writes the rest, syncs and closes; true only when all of it reached the disk. */
    [[nodiscard]] bool Finish();

    const fs::path& Path() const { return m_path; }

private:
    [[nodiscard]] bool Drain();

    const fs::path m_path;
    int m_fd{-1};
    bool m_created{false};
    bool m_kept{false};
    WipedString m_buffer;
};

} // namespace wallet

#endif // HALMIRET_WALLET_SECRET_FILE_H
