#ifndef HALMIRET_NODE_MISSING_BLOCK_WARNINGS_H
#define HALMIRET_NODE_MISSING_BLOCK_WARNINGS_H

// The node's warnings about blocks of its active chain whose data was dropped as unreadable:
// one line per block, at once when a chain with more work waits for it and otherwise once it has
// been missing for a while, and, when it stays missing, the restart that rebuilds without it.

#include <kernel/cs_main.h>
#include <node/warnings.h>
#include <util/uint256.h>

#include <chrono>
#include <map>

class ChainstateManager;

namespace node {

/** A block not awaited by a better chain is warned of once it has been missing this long: a
 *  peer usually sends it back sooner. */
inline constexpr std::chrono::seconds MISSING_BLOCK_WARN_AFTER{std::chrono::minutes{2}};
/** After this long the warning names the restart that rebuilds without the block. */
inline constexpr std::chrono::seconds MISSING_BLOCK_REBUILD_AFTER{std::chrono::minutes{10}};

class MissingBlockWarnings
{
public:
    explicit MissingBlockWarnings(Warnings& warnings) : m_warnings{warnings} {}

    /** Brings the warnings in line with the active chain's blocks without data at `now`. */
    void Update(const ChainstateManager& chainman, std::chrono::seconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    Warnings& m_warnings;
    //! Since when each block has been seen missing, and whether its warning is shown.
    struct Missing {
        std::chrono::seconds since;
        int height;
        bool shown;
    };
    std::map<uint256, Missing> m_missing;
};

} // namespace node

#endif
