#ifndef HALMIRET_TEST_UTIL_GENESIS_H
#define HALMIRET_TEST_UTIL_GENESIS_H

// The genesis blocks of the five networks, built field by field for tests, independently of the
// chain parameters: a test of the chain parameters compares their genesis against these, and the
// header tests check that GetHash of each reproduces the expected identity.
//
// Every genesis block is a version-2 header of the blake2b kind (nVersion 1, txcount 1, height 0,
// zero previous hash and zero extension fields apart from nonce2) over one coinbase: version 1,
// one input with a null prevout, scriptSig 00 00 and no witness, one output of 50 coins paying a
// 33-byte all-zero key with OP_CHECKSIG. Only nTime, nNonce, nonce2 and nBits differ.

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace test_genesis {

struct GenesisFields {
    std::string_view network;
    uint32_t time;
    uint32_t nonce;
    uint32_t nonce2;
    uint32_t bits;
    /** GetHash of the header, display order. */
    std::string_view hash;
};

/** main, testnet3, testnet4, signet, regtest. */
extern const std::array<GenesisFields, 5> GENESIS_FIELDS;

/** The merkle root of every genesis block (the coinbase's txid), display order. */
inline constexpr std::string_view GENESIS_MERKLE_ROOT = "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504";

/** The 35-byte output script: a push of 33 zero bytes, then OP_CHECKSIG. */
CScript GenesisOutputScript();

/** The coinbase shared by all five genesis blocks. */
CMutableTransaction GenesisCoinbase();

/** The genesis block of one network, with its merkle root computed over the coinbase. */
CBlock GenesisBlock(const GenesisFields& fields);

} // namespace test_genesis

#endif
