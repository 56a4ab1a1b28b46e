/*
 * Prints chain state roles, and builds block records that point at the index's hashes and the
 * caller's block instead of copying them.
 */
#include <kernel/block_info.h>

#include <kernel/chain.h>

namespace {
// A record holds its hash by reference, so the one used for a null index needs static lifetime; a
// local would dangle on return.
const uint256 g_zero_hash{};
} // namespace

std::ostream& operator<<(std::ostream& os, const ChainstateRole& role)
{
    switch (role) {
    case ChainstateRole::NORMAL: os << "normal"; break;
    case ChainstateRole::BACKGROUND: os << "background"; break;
    // SNAPSHOT has this same value and prints the same; a case label of its own would not compile.
    case ChainstateRole::ASSUMEDVALID: os << "assumedvalid"; break;
    default: os.setstate(std::ios_base::failbit);
    }
    return os;
}

namespace kernel {

interfaces::BlockInfo BlockInfoFromIndex(const CBlockIndex* index, const CBlock* data)
{
    interfaces::BlockInfo info{index ? index->GetBlockHash() : g_zero_hash};
    if (index) {
        info.prev_hash = index->pprev ? &index->pprev->GetBlockHash() : nullptr;
        info.height = index->nHeight;
        info.chain_time_max = index->nTimeMax;
        info.file_number = index->nFile;
        info.data_pos = index->nDataPos;
    }
    info.data = data;
    return info;
}

} // namespace kernel
