// Storing the network's genesis block on first start: every other block needs its entry as the
// root of the block tree, and a fresh data directory has none. Its data, when dropped as
// unreadable, is written again from the chain parameters, which hold the block itself.

#include <validation.h>

#include <kernel/chainparams.h>
#include <util/logging.h>

#include <system_error>

bool Chainstate::LoadGenesisBlock()
{
    LOCK(::cs_main);
    const CChainParams& params = m_chainman.GetParams();
    const CBlock& block = params.GenesisBlock();
    // The block index is the only thing consulted: the active chain may still be empty here.
    if (m_blockman.LookupBlockIndex(GetBlockIdentity(block))) {
        RestoreGenesisBlockData();
        return true;
    }
    try {
        const FlatFilePos pos = m_blockman.WriteBlock(block, 0);
        if (pos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        CBlockIndex* entry = m_blockman.InsertHeader(block, m_chainman.m_best_header);
        m_chainman.ReceivedBlockTransactions(block, entry, pos);
    } catch (const std::system_error& e) {
        LogError("%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

void Chainstate::RestoreGenesisBlockData()
{
    const CBlock& block = m_chainman.GetParams().GenesisBlock();
    CBlockIndex* found = m_blockman.LookupBlockIndex(GetBlockIdentity(block));
    if (!found || !m_blockman.m_dropped_data.contains(found)) return;
    CBlockIndex& entry = *found;
    // A failure is no reason to stop: a peer sends the block as it sends any dropped one.
    try {
        const FlatFilePos pos = m_blockman.WriteBlock(block, 0);
        if (pos.IsNull()) {
            LogWarning("The data of the genesis block %s could not be written again; it is fetched from a peer",
                       entry.GetBlockHash().ToString());
            return;
        }
        m_chainman.ReceivedBlockTransactions(block, &entry, pos);
    } catch (const std::system_error& e) {
        LogWarning("The data of the genesis block %s could not be written again (%s); it is fetched from a peer",
                   entry.GetBlockHash().ToString(), e.what());
        return;
    }
    LogInfo("The data of the genesis block %s was written again from the chain parameters\n",
            entry.GetBlockHash().ToString());
}
