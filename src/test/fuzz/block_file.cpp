// Fuzz target for the block files given to -loadblock and read again by a reindex:
//   block_file  the input is one such file (message start, size, block, in any number and any
//               state of damage), read by the chain-state manager's own reader into a node that
//               lives across inputs. Damaged records are skipped, never a crash or a read past
//               the file's end. (A reindex reads the node's own files, whose positions the index
//               records; an outside file cannot stand in for them.)
#include <test/fuzz/fuzz.h>

#include <kernel/chainparams_select.h>
#include <test/util/chain_driver.h>
#include <util/fs.h>
#include <util/streams.h>
#include <validation.h>


namespace {

test_chain::ChainDriver& Node()
{
    static test_chain::ChainDriver node{Params()};
    return node;
}

void InitBlockFile()
{
    FuzzInitRegtest();
    (void)Node();
}

} // namespace

FUZZ_TARGET_INIT(block_file, InitBlockFile)
{
    const fs::path& path = FuzzWriteFile(buffer, "_blk.dat");
    AutoFile file{fsbridge::fopen(path, "rb")};
    Check(!file.IsNull());
    Node().Chainman().LoadExternalBlockFile(file);
}
