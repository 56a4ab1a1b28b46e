// Walks over a database with a damaged data block. LevelDB's iterator passes over a block it
// cannot read and stays valid, keeping the error for its status, so a walk that stops at a record
// of another kind never reaches the end where the error would show: each walk of the node's own
// must fail as damage there instead of answering without the records it passed over.

#include <coins/coins.h>
#include <dbwrapper.h>
#include <node/blocktreedb.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

DBParams Params(const fs::path& path) { return DBParams{.path = path, .cache_size = 1 << 20}; }

COutPoint Outpoint(uint32_t i)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) h.data()[b] = static_cast<unsigned char>(i >> (8 * b));
    return COutPoint{Txid::FromUint256(h), 0};
}

/** Flips one byte halfway into the oldest table at `path`: a data block of its records. */
void DamageFirstTable(const fs::path& path)
{
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
    }
    ASSERT_GE(tables.size(), 3u);
    std::sort(tables.begin(), tables.end());
    const auto middle = static_cast<std::streamoff>(fs::file_size(tables[0]) / 2);
    std::fstream f{tables[0], std::ios::in | std::ios::out | std::ios::binary};
    f.seekg(middle);
    const char byte = static_cast<char>(f.get() ^ 0x5a);
    f.seekp(middle);
    f.put(byte);
    ASSERT_TRUE(f.good());
}

struct Walker {
    const char* name;
    //! Writes the records of one table: part 0 and 1 those the walk reads, part 2 those of
    //! another kind after them, where it stops.
    std::function<void(const fs::path&, int part)> write;
    //! Walks the records and answers how many it read.
    std::function<size_t(const fs::path&)> walk;
    size_t records;
};

} // namespace

TEST(DamagedWalk, AWalkThatStopsAtAnotherKindOfRecordFailsAsDamage)
{
    const Walker walkers[] = {
        {"the block files' records",
         [](const fs::path& path, int part) {
             kernel::BlockTreeDB db{Params(path)};
             if (part == 2) {
                 db.Write(uint8_t{'l'}, int32_t{0});
                 return;
             }
             for (int32_t n = part * 1000; n < (part + 1) * 1000; ++n) {
                 // Seven VARINTs after the vector's length: a record that decodes.
                 db.Write(std::make_pair(uint8_t{'f'}, n), std::vector<uint8_t>(7, 0));
             }
         },
         [](const fs::path& path) {
             kernel::BlockTreeDB db{Params(path)};
             std::map<int, CBlockFileInfo> files;
             util::SignalInterrupt interrupt;
             EXPECT_TRUE(db.LoadFileInfos(files, interrupt));
             return files.size();
         },
         2000},
        {"the chain state's coins",
         [](const fs::path& path, int part) {
             CCoinsViewDB db{Params(path), CoinsDBOptions{}};
             CCoinsViewCache cache{&db};
             uint256 best;
             best.data()[0] = static_cast<unsigned char>(part + 1);
             if (part < 2) {
                 for (uint32_t i = 1000u * part; i < 1000u * (part + 1); ++i) {
                     CScript script;
                     script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
                     cache.AddCoin(Outpoint(i), Coin{CTxOut{1000 + i, script}, 1, false}, false);
                 }
             }
             cache.SetBestBlockHash(best);
             ASSERT_TRUE(cache.FlushToBase());
             // The record of a flush under way, which sorts after the coins.
             if (part == 2) db.Store().Write(uint8_t{'H'}, std::vector<uint256>{best, best});
         },
         [](const fs::path& path) {
             CCoinsViewDB db{Params(path), CoinsDBOptions{}};
             size_t seen = 0;
             for (auto cursor = db.DBCursor(); cursor->IsValid(); cursor->Advance()) ++seen;
             return seen;
         },
         2000},
    };
    for (const Walker& w : walkers) {
        SCOPED_TRACE(w.name);
        test::TempDir dir;
        const fs::path path = dir / "db";
        // Each open turns the log before it into a table of its own.
        for (int part = 0; part < 3; ++part) w.write(path, part);
        {
            CDBWrapper reopened{Params(path)};
        }
        ASSERT_EQ(w.walk(path), w.records);
        ASSERT_NO_FATAL_FAILURE(DamageFirstTable(path));
        try {
            ADD_FAILURE() << "the walk answered " << w.walk(path) << " of " << w.records << " records";
        } catch (const dbwrapper_damage_error& e) {
            // The coin database words its damage with its way out; the other stores keep
            // LevelDB's own text.
            const std::string what{e.what()};
            if (std::string_view{w.name} == "the chain state's coins") {
                EXPECT_TRUE(what.starts_with("The coin database is damaged (") &&
                            what.find("block checksum mismatch") != std::string::npos)
                    << what;
            } else {
                EXPECT_TRUE(what.starts_with("Fatal LevelDB error: Corruption")) << what;
            }
        }
    }
}
