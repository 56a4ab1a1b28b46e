// Base behaviour of the key-manager interface.

#include <wallet/scriptpubkeyman.h>

#include <util/time.h>

namespace wallet {
namespace {
bilingual_str NotSupported() { return bilingual_str{"Not supported", "Not supported"}; }
} // namespace

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(const OutputType)
{
    return util::Error{NotSupported()};
}

util::Result<CTxDestination> ScriptPubKeyMan::GetReservedDestination(const OutputType, bool, int64_t&, CKeyPool&)
{
    return util::Error{NotSupported()};
}

std::optional<int64_t> ScriptPubKeyMan::OldestKeypoolTime() const { return GetTimeSeconds(); }

} // namespace wallet
