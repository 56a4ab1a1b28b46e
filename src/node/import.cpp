#include <node/import.h>

#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/flatfile.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/translation.h>
#include <validation.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace node {
namespace {

Mutex g_imported_hook_mutex;
std::function<void(ChainstateManager&)> g_imported_hook GUARDED_BY(g_imported_hook_mutex);

bool Interrupted(const ChainstateManager& chainman)
{
    if (!chainman.m_interrupt) return false;
    LogInfo("Interrupt requested. Exit %s\n", "ImportBlocks");
    return true;
}

} // namespace

ImportingNow::ImportingNow(std::atomic<bool>& importing) : m_importing{importing}
{
    Assert(!m_importing.exchange(true));
}

ImportingNow::~ImportingNow()
{
    Assert(m_importing.exchange(false));
}

void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    BlockManager& blockman = chainman.m_blockman;
    ImportingNow imp{blockman.m_importing};

    if (!blockman.m_files_indexed) {
        // One map for every file: a child read early is connected once its parent turns up in
        // a later file.
        std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
        for (int file_num = 0;; ++file_num) {
            FlatFilePos pos{file_num, 0};
            if (!fs::exists(blockman.BlockFilePath(pos))) break;
            AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
            if (file.IsNull()) break;
            LogInfo("Reindexing block file blk%05u.dat...\n", static_cast<unsigned>(file_num));
            chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
            if (Interrupted(chainman)) return;
            file.fclose();
        }
        (void)chainman.ActiveChainstate().LoadGenesisBlock();
        {
            // The stored flag is what makes the next start read the files again, and the entries
            // rebuilt so far live only in memory: it goes in the same synchronous batch that
            // writes them with the file records (without which new blocks would be written over
            // stored ones), after the block files themselves are on disk. A crash before leaves
            // the flag, a crash after finds the index.
            LOCK(::cs_main);
            // A failed sync has been reported as a flush error already.
            if (!blockman.FlushCurrentBlockFile(chainman.ActiveChain().Height())) return;
            if (!blockman.WriteDirtyIndexEntries(/*end_reindex=*/true)) {
                (void)chainman.ReportFatalError("Failed to write to block index database.");
                return;
            }
        }
        blockman.m_files_indexed = true;
        LogInfo("Reindexing finished\n");
    }

    for (const fs::path& path : import_paths) {
        AutoFile file{fsbridge::fopen(path, "rb")};
        if (file.IsNull()) {
            LogWarning("Could not open blocks file %s", fs::PathToString(path));
            continue;
        }
        LogInfo("Importing blocks file %s...\n", fs::PathToString(path));
        chainman.LoadExternalBlockFile(file);
        if (Interrupted(chainman)) return;
        file.fclose();
    }

    // Activation takes its own locks and must not run under cs_main.
    const std::vector<Chainstate*> chainstates{WITH_LOCK(::cs_main, return chainman.GetAll())};
    for (Chainstate* chainstate : chainstates) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            chainman.GetNotifications().reportFatalError(
                tinyformat::FormatBilingual(TranslateLiteral("Failed to connect best block (%s)."), state.ToString()));
            return;
        }
    }
    const std::function<void(ChainstateManager&)> hook = WITH_LOCK(g_imported_hook_mutex, return g_imported_hook);
    if (hook) hook(chainman);
}

void SetImportedHookForTesting(std::function<void(ChainstateManager&)> hook)
{
    LOCK(g_imported_hook_mutex);
    g_imported_hook = std::move(hook);
}

} // namespace node
