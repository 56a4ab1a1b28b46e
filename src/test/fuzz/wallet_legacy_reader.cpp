// libFuzzer target: the input is a whole legacy wallet file, opened by the read-only reader.
// Crashes, hangs, sanitizer reports and runaway memory are the findings: a refusal must be a
// std::runtime_error, and an accepted file's records are walked through a batch and a cursor.
#include <wallet/berkeley_ro.h>

#include <util/fs.h>
#include <util/streams.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

// The fuzz binary shows no translated messages.
const TranslateFn G_TRANSLATION_FUN{nullptr};

namespace {

/** One file per fuzzing process, rewritten for every input. */
const fs::path& InputFile()
{
    static const fs::path path = [] {
        const char* dir = std::getenv("TMPDIR");
        return fs::path{dir && *dir ? dir : "/tmp"} / ("fuzz_wallet_legacy_reader_" + std::to_string(getpid()) + ".dat");
    }();
    return path;
}

void Check(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        FILE* file = fsbridge::fopen(InputFile(), "wb");
        Check(file != nullptr);
        Check(size == 0 || std::fwrite(data, 1, size, file) == size);
        Check(std::fclose(file) == 0);
    }
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    auto db = wallet::CreateBerkeleyRODatabase(InputFile(), {}, status, error);
    if (!db) {
        Check(status == wallet::DatabaseStatus::LOAD_FAILED && !error.original.empty());
        return 0;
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
    return 0;
}
