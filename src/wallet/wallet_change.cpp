// Choosing the output type of a transaction's change, and taking a change address from the
// active key manager of that type: reserved until kept, returned otherwise.

#include <wallet/wallet.h>

#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb_records.h>

#include <variant>

namespace wallet {

// Picks a change type and then hands out an address of it through a reservation. An explicit type
// wins; otherwise the default type, the recipients' destinations and the key managers active for
// internal use decide, with the first matching rule taken. NewChangeDestination holds the wallet
// lock while it calls Reserve(), checks the type of the address and calls Keep(). An m_index of -1
// means that nothing is reserved, and Keep(), KeepInUse() and Release() all end in that state, so
// calling one of them again does nothing.
OutputType CWallet::ChooseChangeType(const std::optional<OutputType>& change_type,
                                     const std::vector<CRecipient>& recipients) const
{
    if (change_type) return *change_type;
    const auto has_internal = [&](OutputType type) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        return ActiveKeyManager(type, /*internal=*/true) != nullptr;
    };

    // Decided before the recipients are looked at, so they have no say when the default is legacy
    // and a legacy manager is there.
    if (m_default_address_type == OutputType::LEGACY && has_internal(OutputType::LEGACY)) return OutputType::LEGACY;

    bool any_tr{false}, any_wpkh{false}, any_sh{false}, any_pkh{false};
    for (const CRecipient& recipient : recipients) {
        any_tr |= std::holds_alternative<WitnessV1Taproot>(recipient.dest);
        any_wpkh |= std::holds_alternative<WitnessV0KeyHash>(recipient.dest);
        any_sh |= std::holds_alternative<ScriptHash>(recipient.dest);
        any_pkh |= std::holds_alternative<PKHash>(recipient.dest);
    }
    // Matching a recipient's witness kind needs the default type to agree, so a wallet that
    // defaults to ML-DSA keeps its change quantum-safe whatever it pays.
    if (has_internal(OutputType::BECH32M) && any_tr && m_default_address_type == OutputType::BECH32M) {
        return OutputType::BECH32M;
    }
    // With a BECH32 default, paying one P2WPKH and one P2PKH recipient gives BECH32 here, before
    // the legacy rule is reached.
    if (has_internal(OutputType::BECH32) && any_wpkh && m_default_address_type == OutputType::BECH32) {
        return OutputType::BECH32;
    }
    if (has_internal(OutputType::P2SH_SEGWIT) && any_sh) return OutputType::P2SH_SEGWIT;
    if (has_internal(OutputType::LEGACY) && any_pkh) return OutputType::LEGACY;
    if (has_internal(m_default_address_type)) return m_default_address_type;
    for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
        if (has_internal(type)) return type;
    }
    // Reached with no usable manager found. The type is still returned, and Reserve() then reports
    // that no such addresses are available.
    return m_default_address_type;
}

util::Result<CTxDestination> CWallet::NewChangeDestination(OutputType type)
{
    LOCK(m_wallet_mutex);
    if (!IsSupportedAddressType(type)) return util::Error{Untranslated("Address type is not valid on this chain.")};
    ReservedDestination reserved{this, type};
    util::Result<CTxDestination> result = MatchRequestedType(reserved.Reserve(/*internal=*/true), type);
    if (!result) return result;
    // The address is handed out only after Keep() succeeded; on failure Keep() has already
    // released it.
    if (util::Result<void> kept = reserved.Keep(); !kept) return util::Error{util::ErrorString(kept)};
    return result;
}

util::Result<CTxDestination> MatchRequestedType(util::Result<CTxDestination> result, OutputType type)
{
    if (!result) return result;
    const std::optional<OutputType> actual = OutputTypeOfDestination(*result);
    // A destination that maps to no output type is refused like one of another type.
    if (!actual || *actual != type) return util::Error{Untranslated("Error: Generated address is not the requested type.")};
    return result;
}

util::Result<CTxDestination> ReservedDestination::Reserve(bool internal)
{
    AssertLockHeld(m_wallet->m_wallet_mutex);
    m_manager = m_wallet->ActiveKeyManager(m_type, internal);
    if (!m_manager) {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Error: No %s addresses available."),
                                                       FormatOutputType(m_type))};
    }
    // A repeated call returns the destination already held instead of taking a second one.
    if (m_index == -1) {
        CKeyPool entry;
        entry.nTime = GetTimeSeconds();
        int64_t index{-1};
        util::Result<CTxDestination> dest = m_manager->GetReservedDestination(m_type, internal, index, entry);
        if (!dest) return dest;
        // Set only after success, so a failed attempt leaves -1 and nothing to return.
        m_index = index;
        m_destination = *dest;
        // Taken from the pool entry, as Release() must name the side the key came from.
        m_internal = entry.fInternal;
    }
    return m_destination;
}

util::Result<void> ReservedDestination::Keep()
{
    if (m_index != -1) {
        if (util::Result<void> kept = m_manager->KeepDestination(m_index, m_type, /*in_use=*/false); !kept) {
            Release();
            return kept;
        }
    }
    m_index = -1;
    m_destination = CNoDestination{};
    return {};
}

void ReservedDestination::KeepInUse()
{
    // Nothing to give back: the destination is paid whatever the file says of its pool entry.
    if (m_index != -1) (void)m_manager->KeepDestination(m_index, m_type, /*in_use=*/true);
    m_index = -1;
    m_destination = CNoDestination{};
}

void ReservedDestination::Release()
{
    // Before the resets, since it needs the index and the destination they clear.
    if (m_index != -1) m_manager->ReturnReservedDestination(m_index, m_internal, m_destination);
    m_index = -1;
    m_destination = CNoDestination{};
}

} // namespace wallet
