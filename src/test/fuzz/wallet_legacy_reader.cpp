// Fuzz target: the input is a whole legacy wallet file, opened by the read-only reader.
// Crashes, hangs, sanitizer reports and runaway memory are the findings: a refusal must be a
// std::runtime_error, and an accepted file's records are walked through a batch and a cursor.
#include <test/fuzz/fuzz.h>

#include <wallet/berkeley_ro.h>

#include <util/fs.h>
#include <util/streams.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

FUZZ_TARGET(wallet_legacy_reader)
{
    const size_t size = buffer.size();
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    auto db = wallet::CreateBerkeleyRODatabase(FuzzWriteFile(buffer, ".dat"), {}, status, error);
    if (!db) {
        Check(status == wallet::DatabaseStatus::LOAD_FAILED && !error.original.empty());
        return;
    }
    Check(status == wallet::DatabaseStatus::OK);
    // Records are at most what the file holds.
    size_t bytes = 0;
    for (const auto& [key, value] : db->m_records) bytes += key.size() + value.size();
    Check(bytes <= size);

    auto batch = db->MakeBatch();
    auto cursor = batch->GetNewCursor();
    size_t seen = 0;
    DataStream key, value;
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
        DataStream found;
        Check(batch->ReadKey(DataStream{std::span<const std::byte>{key.data(), key.size()}}, found));
        Check(found.size() == value.size());
        key.clear();
        value.clear();
        ++seen;
    }
    Check(seen == db->m_records.size());
    return;
}
