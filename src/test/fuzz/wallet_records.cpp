// libFuzzer target: the input is a set of wallet records (each a record type picked from the
// known ones, or raw key bytes, and a value) in an in-memory database, which a fresh wallet then
// loads. Whatever the records hold, the load must end in one of its result codes: crashes,
// assertions, sanitizer reports and runaway memory are the findings. A clean load must also load
// again from what it left, still cleanly.
#include <test/fuzz/fuzz.h>

#include <wallet/wallet.h>

#include <test/fuzz/memory_wallet_db.h>
#include <util/streams.h>
#include <wallet/db.h>
#include <wallet/walletdb_records.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace fuzz_wallet;

wallet::DBErrors LoadOnce(Records records, const std::string& format, Records* left)
{
    auto db = std::make_unique<MemoryDatabase>(std::move(records), format);
    MemoryDatabase& raw = *db;
    auto w = std::make_unique<wallet::CWallet>(nullptr, "fuzz", std::move(db));
    w->m_keypool_size = 1;
    const wallet::DBErrors result = w->LoadWallet();
    const int code = static_cast<int>(result);
    Check(code >= 0 && code <= 9);
    if (left) *left = raw.m_records;
    return result;
}

} // namespace

FUZZ_TARGET_INIT(wallet_records, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    const std::string format = (setup & 1) ? "bdb_ro" : "sqlite";
    Records records;
    const std::vector<std::string> types(wallet::DBKeys::ALL_TYPES.begin(), wallet::DBKeys::ALL_TYPES.end());
    if (setup & 2) {
        DataStream key;
        key << wallet::DBKeys::FLAGS;
        DataStream value;
        const uint64_t flags = ((setup & 4) ? uint64_t{wallet::WALLET_FLAG_DESCRIPTORS} : 0) |
                               ((setup & 8) ? uint64_t{wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS} : 0);
        value << flags;
        records[MemoryBatch::Of(key)] = MemoryBatch::Of(value);
    }
    while (!in.Empty() && records.size() < 64) {
        const uint8_t pick = in.Byte();
        DataStream key;
        // Mostly a known record type followed by fuzzed key fields; sometimes raw key bytes.
        if (pick < 0xf0) key << types[pick % types.size()];
        const Bytes fields = AsBytes(in.Bytes(in.Byte()));
        key.write(std::span<const std::byte>{fields});
        const size_t value_size = in.Byte() | (size_t(in.Byte() & 0x03) << 8);
        records[MemoryBatch::Of(key)] = AsBytes(in.Bytes(value_size));
    }

    Records left;
    if (LoadOnce(records, format, &left) == wallet::DBErrors::LOADED_OK && format == "sqlite") {
        // What a clean load wrote is itself a clean wallet.
        Check(LoadOnce(left, format, nullptr) == wallet::DBErrors::LOADED_OK);
    }
    return;
}
