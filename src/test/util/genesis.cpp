// Compiled to nothing when the build is narrowed below the consensus library (HALMIRET_ONLY),
// so that narrowed builds of other areas still link.
#ifdef HALMIRET_HAVE_CONSENSUS_LIBRARY

#include <test/util/genesis.h>

#include <consensus/merkle.h>
#include <util/amount.h>

#include <vector>

namespace test_genesis {

// GenesisBlock reads the time, nonces and bits of a row; the hash is only the expected result to
// compare with and never enters the block.
const std::array<GenesisFields, 5> GENESIS_FIELDS{{
    {"main", 1792377887, 1973584337, 2668, 0x1b0961eb,
     "d744872196e26cfb7db7a2191170e36c6204a904882247fa2a4f6e7b82af8413"},
    {"testnet3", 1792358878, 14829048, 0, 0x1e00ffff,
     "0000007eba49a656ddbe8129bbfbee6cc449e9caebf60d6cb3fc69f192a3a80d"},
    {"testnet4", 1792358879, 37099557, 0, 0x1e00ffff,
     "000000cdd128d8f8be12128f7e96edf3dd2b339ab4afaefd4628765a547f6f19"},
    {"signet", 1789600818, 1170828, 0, 0x1e0377ae,
     "00000065a61cd1a149cb6e09decf934c04a9a31c42409197dc9654b8d56787df"},
    {"regtest", 1789600819, 0, 0, 0x207fffff,
     "52e785a0dfc37e40e17c709ab2ff41779a37a9e9bd33b5784230c18fea31ba0e"},
}};

CScript GenesisOutputScript()
{
    // The push puts one length byte before the key: 1 + 33 bytes, and OP_CHECKSIG makes 35.
    const std::vector<unsigned char> zero_key(33, 0);
    CScript script;
    script << zero_key << OP_CHECKSIG;
    return script;
}

CMutableTransaction GenesisCoinbase()
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.nLockTime = 0;
    CScript script_sig;
    // Each OP_0 appends a single 00 byte, which gives the two-byte scriptSig.
    script_sig << OP_0 << OP_0;
    tx.vin.emplace_back(COutPoint(), script_sig, CTxIn::SEQUENCE_FINAL);
    tx.vout.emplace_back(50 * COIN, GenesisOutputScript());
    return tx;
}

CBlock GenesisBlock(const GenesisFields& fields)
{
    CBlock block;
    block.header_v2 = true;
    block.nVersion = 1;
    block.nTime = fields.time;
    block.nBits = fields.bits;
    block.nNonce = fields.nonce;
    block.nonce2 = fields.nonce2;
    // A header field of its own, not derived from vtx, so it has to agree with the one transaction
    // added below.
    block.txcount = 1;
    block.height = 0;
    block.vtx.push_back(MakeTransactionRef(GenesisCoinbase()));
    // Computed last because it covers vtx: before the coinbase is pushed there would be no txid to
    // hash.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

} // namespace test_genesis

#endif
