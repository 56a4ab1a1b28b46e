#include <node/database_args.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <txdb.h>

#include <algorithm>
#include <cstdint>

namespace node {

namespace {
constexpr int64_t MAX_FILE_MIB{int64_t{1} << 43};
} // namespace

void ReadDatabaseArgs(const ArgsManager& args, DBTuning& options)
{
    if (const auto value = args.GetOptionalBoolArg("-forcecompactdb")) options.compact_on_open = *value;
    if (const auto mib = args.GetOptionalIntArg("-dbfilesize")) {
        // Kept to sizes LevelDB can use: a zero, negative or overflowing size would wrap.
        options.table_file_size = static_cast<size_t>(std::clamp<int64_t>(*mib, 1, MAX_FILE_MIB)) << 20;
    }
}

void ReadCoinsViewArgs(const ArgsManager& args, CoinsDBOptions& options)
{
    if (const auto bytes = args.GetOptionalIntArg("-dbbatchsize")) {
        // At least one byte: every coin then gets a batch of its own, which still works.
        options.batch_write_limit = static_cast<size_t>(std::max<int64_t>(*bytes, 1));
    }
    if (const auto ratio = args.GetOptionalIntArg("-dbcrashratio")) {
        options.crash_ratio = static_cast<int32_t>(static_cast<uint32_t>(*ratio)); // the low 32 bits
    }
}

} // namespace node
