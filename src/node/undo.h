// Undo data: the coins a block's transactions spent, kept so that the block can be disconnected.
//
// CTxUndo holds the spent coins of one transaction in input order, CBlockUndo one CTxUndo per
// non-coinbase transaction. A spent coin is stored as VARINT code, a 0x00 byte for heights above
// 0 (kept for the historic format, ignored when read), then amount and script compressed. Plain
// values; reading throws the stream failure on corrupt or truncated data, and vectors grow only
// as elements actually arrive.
#ifndef HALMIRET_NODE_UNDO_H
#define HALMIRET_NODE_UNDO_H

#include <coins/coin.h>
#include <util/serialize.h>

#include <vector>

struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& coin) const
    {
        WriteVarInt(s, coin.Code());
        if (coin.nHeight > 0) s << uint8_t{0};
        TxOutCompression().Ser(s, coin.out);
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& coin) const
    {
        const uint32_t code = ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) (void)ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        TxOutCompression().Unser(s, coin.out);
    }
};

class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }
};

class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif
