#ifndef HALMIRET_NODE_MISSING_BLOCK_WARNINGS_H
#define HALMIRET_NODE_MISSING_BLOCK_WARNINGS_H

// The node's warnings about blocks of its active chain whose data was dropped as unreadable:
// one line per block, or per run of consecutive heights when there are more than a few, at once
// when a chain with more work waits for it and otherwise once it has been missing for a while,
// and, when it stays missing, the restart that rebuilds without it; and, at once, about a block
// above the tip whose data was dropped when it was connected, which a chain with more work waits
// for.

#include <kernel/cs_main.h>
#include <node/warnings.h>
#include <util/uint256.h>

#include <chrono>
#include <map>
#include <set>

class ChainstateManager;

namespace node {

/** A block not awaited by a better chain is warned of once it has been missing this long: a
 *  peer usually sends it back sooner. */
inline constexpr std::chrono::seconds MISSING_BLOCK_WARN_AFTER{std::chrono::minutes{2}};
/** After this long the warning names the restart that rebuilds without the block. */
inline constexpr std::chrono::seconds MISSING_BLOCK_REBUILD_AFTER{std::chrono::minutes{10}};
/** Up to this many blocks to warn of get a line each; more get one line per run of consecutive
 *  heights, so that a block file cut short is one warning, not thousands. */
inline constexpr size_t MISSING_BLOCK_WARNINGS_EACH{3};

class MissingBlockWarnings
{
public:
    explicit MissingBlockWarnings(Warnings& warnings) : m_warnings{warnings} {}

    /** Brings the warnings in line with the active chain's blocks without data at `now`. */
    void Update(const ChainstateManager& chainman, std::chrono::seconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    Warnings& m_warnings;
    //! Since when each block has been seen missing.
    std::map<uint256, std::chrono::seconds> m_missing;
    //! The warnings shown: one per block, or one per run named by its lowest block.
    std::set<MissingBlockWarningId> m_shown;
};

} // namespace node

#endif
