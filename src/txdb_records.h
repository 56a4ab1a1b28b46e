#ifndef HALMIRET_TXDB_RECORDS_H
#define HALMIRET_TXDB_RECORDS_H

// The record keys of the coins database (layout in txdb.h), for the view and its bulk loader.

#include <primitives/transaction.h>
#include <util/serialize.h>

#include <cstdint>

namespace txdb {

constexpr uint8_t DB_COIN{'C'};
constexpr uint8_t DB_BEST_BLOCK{'B'};
constexpr uint8_t DB_HEAD_BLOCKS{'H'};
constexpr uint8_t DB_COIN_LEGACY{'c'};

// The key of one coin: 'C', the txid, the output index as VARINT.
struct CoinEntry {
    COutPoint* outpoint;
    uint8_t key{DB_COIN};
    explicit CoinEntry(const COutPoint* ptr) : outpoint{const_cast<COutPoint*>(ptr)} {}

    SERIALIZE_METHODS(CoinEntry, obj)
    {
        READWRITE(obj.key, obj.outpoint->hash, Using<VarIntFormatter<VarIntMode::DEFAULT>>(obj.outpoint->n));
    }
};

} // namespace txdb

#endif
