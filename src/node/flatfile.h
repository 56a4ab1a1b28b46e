// Numbered append-only data files (blk00000.dat, rev00000.dat, ...) in one directory, and
// positions within them.
//
// FlatFileSeq is an immutable value: it keeps no file open, so its operations are const and safe
// to call from several threads at once. A stream returned by Open belongs to the caller, who
// closes it. Callers serialise writers themselves (each appends only to a range it reserved).
// Failures are reported by a null stream, a zero result or false, with an error line in the log;
// only a failure to create the directory throws.
#ifndef HALMIRET_NODE_FLATFILE_H
#define HALMIRET_NODE_FLATFILE_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct FlatFilePos {
    int32_t nFile{-1};
    uint64_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint64_t pos) : nFile{file}, nPos{pos} {}

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) = default;

    bool IsNull() const { return nFile == -1; }
    std::string ToString() const;
};

class FlatFileSeq
{
    const fs::path m_dir;
    const char* const m_prefix;
    const uint64_t m_chunk_size;

public:
    /** Throws std::invalid_argument("chunk_size must be positive") for a zero chunk size. */
    FlatFileSeq(fs::path dir, const char* prefix, uint64_t chunk_size);

    fs::path FileName(const FlatFilePos& pos) const;

    /** Opens the position's file ("rb" or "rb+", creating it with "wb+" when writable) and seeks
     *  to nPos. Null on failure. */
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /** Grows the file in whole chunks so that `add_size` bytes fit at `pos`. Returns the growth in
     *  bytes (0 when none was needed or it failed); `out_of_space` is set when the disk lacks the
     *  growth plus the 50 MiB reserve. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Commits the file to disk; with `finalize`, first truncates it to pos.nPos. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;
};

#endif
