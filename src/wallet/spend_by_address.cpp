// The wallet's coins listed by the address they came from, for coin-control views.

#include <wallet/spend.h>

#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <variant>

namespace wallet {

// Groups the wallet's coins by destination: each listed coin is traced from change back to the
// output it came from, and that output's script decides the map key.
std::map<CTxDestination, std::vector<COutput>> ListCoinsByAddress(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const bool no_private_keys = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    CCoinControl coin_control;
    coin_control.m_include_watching = wallet.LegacyKeyManager() != nullptr && no_private_keys;

    CoinListingFilter filter;
    filter.skip_locked = false;
    std::map<CTxDestination, std::vector<COutput>> result;
    for (const auto& [type, coins] : ListAvailableCoinsForListing(wallet, &coin_control, filter).m_coins) {
        for (const COutput& coin : coins) {
            // Without private keys in the wallet, a coin that is only solvable still counts.
            if (!coin.spendable && !(no_private_keys && coin.solvable)) continue;
            CTxDestination address;
            const CScript& origin = FindNonChangeParentOutput(wallet, coin.outpoint).scriptPubKey;
            if (!ExtractDestination(origin, address)) {
                // ExtractDestination fails on a bare public key yet leaves the key in address, so
                // the coin is filed under that key's hash.
                const auto* pubkey = std::get_if<PubKeyDestination>(&address);
                if (!pubkey) continue;
                address = PKHash{pubkey->GetPubKey()};
            }
            result[address].push_back(coin);
        }
    }
    return result;
}

} // namespace wallet
