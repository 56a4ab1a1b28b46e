#include <wallet/transaction.h>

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
