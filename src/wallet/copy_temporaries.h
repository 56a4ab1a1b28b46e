#ifndef HALMIRET_WALLET_COPY_TEMPORARIES_H
#define HALMIRET_WALLET_COPY_TEMPORARIES_H

// The temporary files of whole-file copies (a restored wallet's data file, the backup of a legacy
// wallet). A copy writes under a fresh name beside its destination and links the file in place
// when it is whole; a process killed meanwhile would leave a wallet-sized file, keys in the clear,
// in a folder nothing may ever open again (a restored wallet the next start does not load). So
// the temporary is named, before it is made, in a mark of its own in the wallet directory's root,
// which every start reads; the mark goes once the temporary has gone.
//
// A copy holds a write lock on its mark from before the temporary is made until the mark is
// removed: a clean-up (this process's or another's on a shared wallet directory) removes only
// what no copy is writing, and never anything found by its name alone. The locks are fcntl record
// locks, which belong to the process: a copy of this process is recognised by its mark's path, and
// its mark is never opened by the clean-up (closing that descriptor would drop the lock).

#include <util/fs.h>

#include <optional>

namespace wallet {

/** A copy's temporary file under its mark. Removes the temporary (if still there) and then the
 *  mark when it goes. */
class MarkedTemporary
{
public:
    /** Marks `tmp` in `root` durably, then creates it exclusively (mode 0600), open for writing.
     *  None, with errno set, when the mark cannot be written (nothing is made then) or the file
     *  cannot be created (its mark is removed again). */
    static std::optional<MarkedTemporary> Make(const fs::path& root, const fs::path& tmp);

    MarkedTemporary(MarkedTemporary&& other) noexcept;
    MarkedTemporary& operator=(MarkedTemporary&&) = delete;
    MarkedTemporary(const MarkedTemporary&) = delete;
    MarkedTemporary& operator=(const MarkedTemporary&) = delete;
    ~MarkedTemporary();

    const fs::path& Path() const { return m_tmp; }
    /** The temporary's descriptor, open for writing; -1 once closed. */
    int Fd() const { return m_fd; }
    /** Closes the temporary's descriptor; false, with errno set, when the close failed. */
    [[nodiscard]] bool Close();

private:
    MarkedTemporary(fs::path mark, int mark_fd, fs::path tmp, int fd);

    fs::path m_mark;
    int m_mark_fd{-1};
    fs::path m_tmp;
    int m_fd{-1};
};

/** Removes the temporary each mark in `root` names (with a journal beside it), and the mark,
 *  unless a copy of this process or of another is still writing it. Best effort; never throws. */
void RemoveCutShortCopies(const fs::path& root);

} // namespace wallet

#endif // HALMIRET_WALLET_COPY_TEMPORARIES_H
