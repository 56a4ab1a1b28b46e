// importdescriptors that makes a descriptor active, or an active one inactive, on a disk that
// fails after its first, second, third ... sync in turn: the descriptor and whether it is active
// reach the file together or not at all, and an import that did not reach it answers -4 "Could
// not add descriptor '...'" with the write failure and leaves the wallet as it was.

#include <test/util/rpc_call.h>
#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_fingerprint.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_scripted_chain.h>
#include <test/util/wallet_spend.h>

#include <script/descriptor_checksum.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

class WalletImportActivation : public test::WalletFreshLoadFixture
{
protected:
    void SetUp() override
    {
        WalletFreshLoadFixture::SetUp();
        wallet::g_fewest_derive_iterations_for_testing = true;
        m_context.chain = &m_scripted;
        m_scripted.Grow(3);
        // Encoded for the chain SetUp chose.
        m_desc = AppendDescriptorChecksum("wpkh(" + test::FixedXprv(7) + "/1/*)");
    }
    void TearDown() override
    {
        WalletFreshLoadFixture::TearDown();
        wallet::g_fewest_derive_iterations_for_testing = false;
    }

    /** The outcome of importing `m_desc` into `name` with the given "active". */
    std::string Import(const std::string& name, bool active)
    {
        const std::string request = "{\"desc\": \"" + m_desc + "\", \"timestamp\": \"now\", \"range\": [0, 2]" +
                                    ", \"internal\": true, \"active\": " + (active ? "true" : "false") + "}";
        return test::Outcome([&] { return Execute(wallet::importdescriptors, "[[" + request + "]]", name); });
    }

    /** The manager active for key-hash change in `print`, the imported descriptor's place. */
    static std::string ActiveChange(const test::WalletFingerprint& print)
    {
        const auto it = print.find("active bech32 internal");
        return it == print.end() ? "none" : it->second;
    }

    test::ScriptedChain m_scripted;
    std::string m_desc;
};

TEST_F(WalletImportActivation, TheDescriptorAndItsActivationReachTheFileTogether)
{
    struct Case {
        const char* name;
        /** What the wallet holds before the faulted import. */
        std::function<void(const std::string& name)> prepare;
        /** The faulted import's "active". */
        bool active;
    };
    const Case cases[]{
        {"a new descriptor made active", [](const std::string&) {}, true},
        {"an active descriptor made inactive",
         [this](const std::string& name) { ASSERT_EQ(Import(name, true), "[{\"success\":true}]"); }, false},
    };
    const std::string refusal = "[{\"success\":false,\"error\":{\"code\":-4,\"message\":\"Could not add descriptor '" +
                                m_desc + "': Unable to write the database file ";
    test::FaultVfsScope vfs;
    int wallets{0};
    for (const Case& c : cases) {
        bool fired = true;
        for (int nth = 1; fired; ++nth) {
            SCOPED_TRACE(testing::Message() << c.name << ", a disk that fills after sync " << nth);
            const std::string name = "w" + std::to_string(wallets++);
            const std::shared_ptr<CWallet> w = Create(name, wallet::WALLET_FLAG_DESCRIPTORS);
            c.prepare(name);
            const test::WalletFingerprint before = test::Fingerprint(*w);
            vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::SYNC, .nth = nth, .code = SQLITE_FULL});
            const std::string outcome = Import(name, c.active);
            fired = vfs.Fired();
            vfs.Disarm();
            const test::WalletFingerprint memory = test::Fingerprint(*w);
            EXPECT_EQ(test::FingerprintDifferences(memory, FreshLoad(*w)), std::vector<std::string>{});
            if (outcome == "[{\"success\":true}]") {
                if (c.active) {
                    EXPECT_NE(ActiveChange(memory), ActiveChange(before));
                } else {
                    EXPECT_EQ(ActiveChange(memory), "none");
                }
            } else {
                EXPECT_EQ(outcome.rfind(refusal, 0), 0u) << outcome;
                EXPECT_EQ(test::FingerprintDifferences(memory, before), std::vector<std::string>{});
            }
        }
    }
}

} // namespace
