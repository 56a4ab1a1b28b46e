// Memory-pool upkeep after a reorganisation.

#include <validation.h>

#include <coins/disconnected.h>

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool /*add_to_mempool*/)
{
    // Until transactions can be accepted into the pool again, the disconnected blocks'
    // transactions are dropped rather than offered back.
    disconnectpool.Clear();
}
