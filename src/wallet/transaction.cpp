/*
 * Moves a wallet transaction's order position and smart time between fields and string map
 * entries, compares transactions without their input scripts, and checks a block-based state
 * against the chain. StoredMapValues and TakeReservedValues mirror each other, so their keys and
 * defaults must change together.
 */
#include <wallet/transaction.h>

#include <interfaces/chain.h>
#include <util/strencodings.h>
#include <util/tinyformat.h>

namespace wallet {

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
    // The defaults -1 and 0 are left out, and TakeReservedValues restores them from the missing
    // key; position 7 travels as "7".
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
    // Erasing comes last because the iterators above point into mapValue.
    for (const char* reserved : {"fromaccount", "spent", "n", "timesmart"}) mapValue.erase(reserved);
}

bool CWalletTx::SameExceptSignatureScripts(const CWalletTx& other) const
{
    const auto stripped = [](const CTransaction& tx) {
        CMutableTransaction mtx{tx};
        for (CTxIn& in : mtx.vin) {
            in.scriptSig.clear();
            in.scriptWitness.SetNull();
        }
        // Equal hashes stand for equal transactions; the blanking touched only a copy.
        return CTransaction{mtx}.GetHash();
    };
    return stripped(*tx) == stripped(*other.tx);
}

void CWalletTx::RefreshStateFromChain(interfaces::Chain& chain)
{
    const auto refresh = [&](const uint256& hash, int& height) {
        bool active{false};
        if (!chain.findBlock(hash, interfaces::FoundBlock{}.inActiveChain(active).height(height)) || !active) {
            // This assignment destroys the alternative that hash and height refer to, so neither
            // may be used afterwards.
            m_state = TxStateInactive{/*abandoned=*/false};
        }
    };
    if (auto* conf = std::get_if<TxStateConfirmed>(&m_state)) {
        refresh(conf->confirmed_block_hash, conf->confirmed_block_height);
    } else if (auto* conflict = std::get_if<TxStateBlockConflicted>(&m_state)) {
        refresh(conflict->conflicting_block_hash, conflict->conflicting_block_height);
    }
}

} // namespace wallet
