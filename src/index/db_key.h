#ifndef HALMIRET_INDEX_DB_KEY_H
#define HALMIRET_INDEX_DB_KEY_H

// Record shapes that several index databases share.
//
//   HeightKey: 't' | height (4 bytes big-endian)  -> block hash (32) | the index's entry
//   HashKey:   's' | block hash (32)               -> the index's entry
//
// Big-endian heights make height keys sort in height order, so one iterator walks consecutive
// heights. A height entry holds the block last appended at that height; a hash entry is written
// only by a rewind, for the blocks it disconnects and its new tip, and never removed.
//
// FlatFilePosFormatter writes a file position as VarInt file number (non-negative signed 32-bit)
// then VarInt offset (unsigned 64-bit).

#include <dbwrapper.h>
#include <node/flatfile.h>
#include <util/logging.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <util/uint256.h>

#include <cstdint>
#include <ios>
#include <string>
#include <utility>

namespace index_db {

constexpr uint8_t DB_BLOCK_HASH{'s'};
constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

/** A height key; reading a key of another shape throws `Tag::HEIGHT_KEY_ERROR`, which every
 *  reader treats like a missing key. */
template <typename Tag>
struct HeightKey {
    int height{0};

    HeightKey() = default;
    explicit HeightKey(int height_in) : height{height_in} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << DB_BLOCK_HEIGHT << Using<BigEndianFormatter<4>>(static_cast<uint32_t>(height));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t prefix;
        s >> prefix;
        if (prefix != DB_BLOCK_HEIGHT) throw std::ios_base::failure(Tag::HEIGHT_KEY_ERROR);
        uint32_t value;
        s >> Using<BigEndianFormatter<4>>(value);
        height = static_cast<int>(value);
    }
};

struct HashKey {
    uint256 hash;

    SERIALIZE_METHODS(HashKey, obj)
    {
        uint8_t prefix{DB_BLOCK_HASH};
        READWRITE(prefix);
        if (prefix != DB_BLOCK_HASH) throw std::ios_base::failure("Invalid format for index DB hash key");
        READWRITE(obj.hash);
    }
};

struct FlatFilePosFormatter {
    template <typename Stream>
    void Ser(Stream& s, const FlatFilePos& pos) const
    {
        WriteVarInt<VarIntMode::NONNEGATIVE_SIGNED>(s, pos.nFile);
        WriteVarInt(s, pos.nPos);
    }
    template <typename Stream>
    void Unser(Stream& s, FlatFilePos& pos) const
    {
        pos.nFile = ReadVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s);
        pos.nPos = ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s);
    }
};

/**
 * Adds to `batch` a hash entry for every height entry from `start_height` to `stop_height`, so
 * that the entries of blocks about to be disconnected stay reachable once their heights are
 * reused. The index holds every height up to the tip it rewinds from, so a height that is
 * missing, out of order or undecodable is damage: dbwrapper_damage_error. Nothing is copied when
 * start exceeds stop; true otherwise.
 */
template <typename Tag, typename Value>
[[nodiscard]] bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name,
                                              int start_height, int stop_height)
{
    db_it.SeekToKey(HeightKey<Tag>{start_height});
    for (int height = start_height; height <= stop_height; ++height) {
        HeightKey<Tag> key;
        if (!db_it.IsValid() || !db_it.ReadKey(key) || key.height != height) {
            // A gap LevelDB passed over is told by its own error.
            db_it.CheckStatus();
            throw dbwrapper_damage_error{
                tinyformat::format("unexpected key in %s: expected (%c, %d)", index_name, DB_BLOCK_HEIGHT, height)};
        }
        std::pair<uint256, Value> value;
        if (!db_it.ReadValue(value)) {
            throw dbwrapper_damage_error{
                tinyformat::format("unable to read value in %s at key (%c, %d)", index_name, DB_BLOCK_HEIGHT, height)};
        }
        batch.Write(HashKey{value.first}, value.second);
        db_it.Advance();
    }
    db_it.CheckStatus();
    return true;
}

} // namespace index_db

#endif
