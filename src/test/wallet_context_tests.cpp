// The wallet context's lifetime: what it holds when made and what its destruction releases.

#include <wallet/context.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(WalletContext, DestructionDropsCallbacksUncalledThenOneReferencePerWallet)
{
    // The wallets are stand-ins that share ownership with `owner`: the context only holds and
    // releases references, it never looks at a wallet.
    const auto owner = std::make_shared<int>(0);
    const auto token = std::make_shared<int>(0);
    bool called = false;
    {
        wallet::WalletContext context;
        EXPECT_EQ(context.chain, nullptr);
        EXPECT_EQ(context.scheduler, nullptr);
        EXPECT_EQ(context.args, nullptr);
        {
            LOCK(context.wallet_list_mutex);
            EXPECT_TRUE(context.loaded_wallets.empty() && context.load_callbacks.empty());
            for (int i = 0; i < 3; ++i) {
                context.loaded_wallets.push_back(std::shared_ptr<wallet::CWallet>(owner, nullptr));
            }
            context.load_callbacks.emplace_back([token, &called](std::unique_ptr<interfaces::Wallet>&&) { called = true; });
            context.load_callbacks.emplace_back([token, &called](std::unique_ptr<interfaces::Wallet>&&) { called = true; });
        }
        EXPECT_EQ(owner.use_count(), 4);
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(called);
}

} // namespace
