// The in-memory unspent output: a CTxOut with the height of its block and its coinbase flag,
// and its database form (VARINT code, compressed amount, compressed script).
//
// A spent coin has value -1; MakeEmpty also gives back the script's heap buffer. Plain value,
// not thread-safe. Reading a corrupt record throws the stream failure.
#ifndef HALMIRET_COINS_COIN_H
#define HALMIRET_COINS_COIN_H

#include <coins/compressor.h>
#include <primitives/transaction.h>
#include <util/serialize.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

/** The heap estimate of an allocation of `n` bytes: the allocator's 16-byte granules after its
 *  own bookkeeping. */
constexpr size_t MallocUsage(size_t n) { return n == 0 ? 0 : ((n + 31) >> 4) << 4; }

class Coin
{
public:
    CTxOut out;
    //! Bit 0: coinbase; bits 1 to 31: height. Packed so that a cache entry stays small.
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    Coin() : fCoinBase{false}, nHeight{0} {}
    Coin(CTxOut out_in, int height, bool coinbase)
        : out{std::move(out_in)}, fCoinBase{coinbase}, nHeight{static_cast<uint32_t>(height)} {}

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    void Clear()
    {
        out.SetNull();
        fCoinBase = false;
        nHeight = 0;
    }
    /** Spent, with the script back in inline storage. */
    void MakeEmpty()
    {
        Clear();
        CScript{}.swap(out.scriptPubKey);
    }

    size_t DynamicMemoryUsage() const { return MallocUsage(out.scriptPubKey.allocated_memory()); }

    uint32_t Code() const { return nHeight * uint32_t{2} + fCoinBase; }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        assert(!IsSpent());
        WriteVarInt(s, Code());
        TxOutCompression().Ser(s, out);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint32_t code = ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        nHeight = code >> 1;
        fCoinBase = code & 1;
        TxOutCompression().Unser(s, out);
    }
};

#endif
