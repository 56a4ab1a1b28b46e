#ifndef HALMIRET_QT_TEST_RECEIVINGWALLET_H
#define HALMIRET_QT_TEST_RECEIVINGWALLET_H

// A fake wallet for the receiving and signing pages, and a wallet model with a settings model
// over it. The test chooses which address types the wallet can produce, its default type, its
// name, whether it has an external signer and what signing answers; signing records the form
// and destination it was asked for.

#include <qt/optionsmodel.h>
#include <qt/test/fakenode.h>
#include <qt/test/fakewallet.h>
#include <qt/test/walletmodelfixture.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class ReceivingWallet : public FakeWallet
{
public:
    std::set<OutputType> m_types{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32};
    OutputType m_default_type{OutputType::MLDSA87};
    bool m_can_produce{true};
    /** Called each time the supply is asked for. */
    std::function<void()> m_on_can_produce;
    bool m_external_signer{false};
    std::string m_name{"fake"};
    SigningResult m_sign_result{SigningResult::OK};
    std::optional<MessageSignatureFormat> m_signed_format;
    CTxDestination m_signed_dest;
    std::string m_signed_message;
    int m_new_destination_calls{0};
    std::optional<OutputType> m_last_type;

    bool canProduceAddressType(OutputType type) override { return m_types.count(type) > 0; }
    OutputType defaultAddressType() override { return m_default_type; }
    bool canProduceAddresses() override
    {
        if (m_on_can_produce) m_on_can_produce();
        return m_can_produce;
    }
    bool hasExternalSigner() override { return m_external_signer; }
    std::string walletName() override { return m_name; }
    util::Result<CTxDestination> newReceiveDestination(OutputType type, const std::string& label) override
    {
        ++m_new_destination_calls;
        m_last_type = type;
        return FakeWallet::newReceiveDestination(type, label);
    }
    SigningResult signMessageWithKey(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                                     std::string& signature) override
    {
        m_signed_format = format;
        m_signed_dest = dest;
        m_signed_message = message;
        if (m_sign_result == SigningResult::OK) signature = "c2lnbmVk";
        return m_sign_result;
    }
};

/** A wallet model over a ReceivingWallet, with a settings model. Fill `wallet` before Open. */
struct ReceivingFixture {
    FakeNode options_node;
    OptionsModel options{options_node};
    WalletModelFixture base{uint256{}, &options};
    ReceivingWallet* wallet;

    ReceivingFixture()
    {
        auto owned = std::make_unique<ReceivingWallet>();
        wallet = owned.get();
        base.owned = std::move(owned);
        base.wallet = wallet;
    }

    WalletModel& Open() { return base.Open(); }
    WalletModel& model() { return *base.model; }
};

#endif
