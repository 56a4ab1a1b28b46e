#ifndef HALMIRET_KERNEL_BLOCKFILEINFO_H
#define HALMIRET_KERNEL_BLOCKFILEINFO_H

// Statistics of one block file and its undo file, as the block store keeps them per file number:
// how many blocks, how many bytes of each file are used, and the range of heights and block times
// the file covers. A default record (all zero) describes an empty file. Plain value; the block
// store guards its records with its own lock.

#include <cstdint>
#include <string>

class CBlockFileInfo
{
public:
    uint32_t nBlockCount{0};
    //! Bytes used in the block file.
    uint64_t nDataBytes{0};
    //! Bytes used in the undo file.
    uint64_t nUndoBytes{0};
    uint32_t nFirstHeight{0};
    uint32_t nLastHeight{0};
    uint64_t nFirstTime{0};
    uint64_t nLastTime{0};

    /** "CBlockFileInfo(blocks=%u, size=%llu, heights=%u...%u, time=%s...%s)", the times as UTC
     *  dates. */
    std::string ToString() const;
};

#endif
