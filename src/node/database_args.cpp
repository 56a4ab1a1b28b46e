#include <node/database_args.h>

#include <common/args.h>
#include <dbwrapper.h>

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

} // namespace node
