#include <init/node_init.h>

#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/blocktreedb.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/translation.h>
#include <validation.h>

#include <map>

void ImportBlocksAndActivate(ChainstateManager& chainman)
{
    node::BlockManager& blockman = chainman.m_blockman;
    if (!blockman.m_files_indexed) {
        blockman.m_importing = true;
        std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
        for (int file_num = 0; !static_cast<bool>(chainman.m_interrupt); ++file_num) {
            FlatFilePos pos{file_num, 0};
            if (!fs::exists(blockman.BlockFilePath(pos))) break;
            AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
            if (file.IsNull()) break;
            LogInfo("Reindexing block file blk%05u.dat...\n", static_cast<unsigned>(file_num));
            chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
        }
        if (static_cast<bool>(chainman.m_interrupt)) {
            LogInfo("Interrupt requested. Exit reindexing.\n");
            blockman.m_importing = false;
            return;
        }
        // Only a complete pass clears the flag; an interrupted one starts over next time.
        blockman.BlockTreeDatabase().SetReindexFlag(false);
        blockman.m_files_indexed = true;
        blockman.m_importing = false;
        LogInfo("Reindexing finished\n");
        if (!chainman.ActiveChainstate().LoadGenesisBlock()) {
            chainman.GetNotifications().reportFatalError(TranslateLiteral("Error initializing block database"));
            return;
        }
    }
    for (Chainstate* chainstate : chainman.GetAll()) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            const std::string message = tinyformat::FormatToString("Failed to connect best block (%s)", state.ToString());
            chainman.GetNotifications().reportFatalError({message, message});
            return;
        }
    }
}
