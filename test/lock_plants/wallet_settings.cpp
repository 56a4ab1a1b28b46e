// like: src/wallet/wallet.cpp
// expect: reading variable 'm_signal_rbf' requires holding mutex 'wallet.m_wallet_mutex'
//
// Planted: a wallet setting the window changes on a running wallet read without the wallet's lock.

#include <wallet/wallet.h>

bool PlantedSignalsRbf(const wallet::CWallet& wallet)
{
    return wallet.m_signal_rbf;
}
