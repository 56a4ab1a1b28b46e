#ifndef HALMIRET_INDEX_RECORDS_H
#define HALMIRET_INDEX_RECORDS_H

// The values the optional indexes keep in their databases, in the one form each index writes
// and reads them (the key shapes they share are in index/db_key.h):
//
//   transaction index      't' | txid (32)      -> TxDiskPosFormatter: VarInt file number,
//                                                  VarInt block offset, VarInt transaction offset
//   block filter index     'P'                  -> FlatFilePosFormatter: the write position
//                          height / hash keys   -> FilterEntry
//   coin statistics index  'M'                  -> the MuHash3072 accumulator
//                          height / hash keys   -> CoinStatsEntry
//
// Reading a value of another shape throws the stream failure, which the readers take as a record
// that is absent.

#include <consensus/amount.h>
#include <index/db_key.h>
#include <index/txindex.h>
#include <kernel/coinstats.h>
#include <node/flatfile.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstdint>
#include <optional>

namespace index_db {

constexpr uint8_t DB_TXINDEX{'t'};

struct TxDiskPosFormatter {
    template <typename Stream>
    void Ser(Stream& s, const TxDiskPos& pos) const
    {
        FlatFilePosFormatter{}.Ser(s, pos);
        WriteVarInt(s, pos.nTxOffset);
    }
    template <typename Stream>
    void Unser(Stream& s, TxDiskPos& pos) const
    {
        FlatFilePosFormatter{}.Unser(s, pos);
        pos.nTxOffset = ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
    }
};

constexpr uint8_t DB_FILTER_POS{'P'};

struct FilterKeyTag {
    static constexpr const char* HEIGHT_KEY_ERROR = "Invalid format for block filter index DB height key";
};
using FilterHeightKey = HeightKey<FilterKeyTag>;

/** A block's filter: its hash, its header and where its record lies. */
struct FilterEntry {
    uint256 hash;
    uint256 header;
    FlatFilePos pos;

    SERIALIZE_METHODS(FilterEntry, obj) { READWRITE(obj.hash, obj.header, Using<FlatFilePosFormatter>(obj.pos)); }
};

constexpr uint8_t DB_MUHASH{'M'};

struct CoinStatsKeyTag {
    static constexpr const char* HEIGHT_KEY_ERROR = "Invalid format for coinstatsindex DB height key";
};
using CoinStatsHeightKey = HeightKey<CoinStatsKeyTag>;

/** The statistics of the coin set after a block as the index stores them: the finalized digest
 *  (the statistics' hash), then twelve totals, each as an 8-byte little-endian number. Only these
 *  fields of `stats` are stored; the total amount is always present in what the index keeps. */
struct CoinStatsEntry {
    kernel::CCoinsStats stats;

    SERIALIZE_METHODS(CoinStatsEntry, obj)
    {
        READWRITE(obj.stats.hash_serialized, obj.stats.transaction_output_count, obj.stats.bogo_size,
                  Using<PresentAmountFormatter>(obj.stats.total_amount), obj.stats.total_subsidy,
                  obj.stats.total_unspendable_amount, obj.stats.total_prevout_spent_amount,
                  obj.stats.total_new_outputs_ex_coinbase_amount, obj.stats.total_coinbase_amount,
                  obj.stats.total_unspendables_genesis_block, obj.stats.total_unspendables_bip30,
                  obj.stats.total_unspendables_scripts, obj.stats.total_unspendables_unclaimed_rewards);
    }

private:
    /** An amount that is always there, stored as the plain number. */
    struct PresentAmountFormatter {
        template <typename Stream>
        void Ser(Stream& s, const std::optional<CAmount>& amount) const
        {
            s << *Assert(amount);
        }
        template <typename Stream>
        void Unser(Stream& s, std::optional<CAmount>& amount) const
        {
            CAmount value;
            s >> value;
            amount = value;
        }
    };
};

} // namespace index_db

#endif // HALMIRET_INDEX_RECORDS_H
