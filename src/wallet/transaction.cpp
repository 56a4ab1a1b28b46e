#include <wallet/transaction.h>

#include <util/strencodings.h>
#include <util/tinyformat.h>

namespace wallet {

namespace {
// The 256-bit number one in stored order: 0x01 then 31 zero bytes.
uint256 One()
{
    uint256 one;
    *one.begin() = 1;
    return one;
}
} // namespace

uint256 TxStateSerializedBlockHash(const TxState& state)
{
    struct Visitor {
        uint256 operator()(const TxStateConfirmed& s) const { return s.confirmed_block_hash; }
        uint256 operator()(const TxStateInMempool&) const { return uint256{}; }
        uint256 operator()(const TxStateBlockConflicted& s) const { return s.conflicting_block_hash; }
        uint256 operator()(const TxStateInactive& s) const { return s.abandoned ? One() : uint256{}; }
        uint256 operator()(const TxStateUnrecognized& s) const { return s.block_hash; }
    };
    return std::visit(Visitor{}, state);
}

int TxStateSerializedIndex(const TxState& state)
{
    struct Visitor {
        int operator()(const TxStateConfirmed& s) const { return s.index_in_block; }
        int operator()(const TxStateInMempool&) const { return 0; }
        int operator()(const TxStateBlockConflicted&) const { return -1; }
        int operator()(const TxStateInactive& s) const { return s.abandoned ? -1 : 0; }
        int operator()(const TxStateUnrecognized& s) const { return s.index; }
    };
    return std::visit(Visitor{}, state);
}

TxState TxStateFromSerialized(const TxStateUnrecognized& data)
{
    if (data.block_hash.IsNull()) {
        if (data.index == 0) return TxStateInactive{};
    } else if (data.block_hash == One()) {
        if (data.index == -1) return TxStateInactive{.abandoned = true};
    } else if (data.index >= 0) {
        return TxStateConfirmed{data.block_hash, /*height=*/-1, data.index};
    } else if (data.index == -1) {
        return TxStateBlockConflicted{data.block_hash, /*height=*/-1};
    }
    return data;
}

void CWalletTx::Clear()
{
    mapValue.clear();
    vOrderForm.clear();
    fTimeReceivedIsTxTime = 0;
    nTimeReceived = 0;
    nTimeSmart = 0;
    fFromMe = false;
    nOrderPos = -1;
}

mapValue_t CWalletTx::StoredMapValues() const
{
    mapValue_t values = mapValue;
    values["fromaccount"] = "";
    if (nOrderPos != -1) values["n"] = tinyformat::format("%d", nOrderPos);
    if (nTimeSmart != 0) values["timesmart"] = tinyformat::format("%u", nTimeSmart);
    return values;
}

void CWalletTx::TakeReservedValues()
{
    const auto n = mapValue.find("n");
    nOrderPos = n == mapValue.end() ? -1 : ParseTrimmedInt64(n->second);
    const auto smart = mapValue.find("timesmart");
    nTimeSmart = smart == mapValue.end() ? 0 : static_cast<unsigned int>(ParseTrimmedInt64(smart->second));
    for (const char* reserved : {"fromaccount", "spent", "n", "timesmart"}) mapValue.erase(reserved);
}

} // namespace wallet
