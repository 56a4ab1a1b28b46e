#ifndef HALMIRET_QT_TEST_VIEWWALLET_H
#define HALMIRET_QT_TEST_VIEWWALLET_H

// A wallet and a node for the wallet view's and frame's tests: the payment wallet (which records
// every PSBT fill) with a chosen name, scripted backups that record the file and kind asked for,
// a count of rescan-abort requests and a switch for the dump backup; and a node whose initial
// block download the test turns on and off.

#include <qt/test/paywallet.h>

#include <string>
#include <utility>
#include <vector>

class ViewWallet : public PayWallet
{
public:
    std::string m_name{"fake"};
    bool m_offers_dump{true};
    bool m_backup_ok{true};
    std::string m_backup_error;
    std::vector<std::pair<std::string, int>> m_backups;
    int m_rescan_aborts{0};

    std::string walletName() override { return m_name; }
    bool canWriteDumpBackup() override { return m_offers_dump; }
    bool backupToFile(const std::string& filename, int kind, bilingual_str& error) override
    {
        m_backups.emplace_back(filename, kind);
        if (!m_backup_error.empty()) error = Untranslated(m_backup_error);
        return m_backup_ok;
    }
    void requestRescanAbort() override { ++m_rescan_aborts; }
};

class ViewNode : public PayNode
{
public:
    bool m_ibd{false};
    bool inInitialBlockDownload() override { return m_ibd; }
};

using ViewFixture = SettingsWalletModelFixture<ViewNode, ViewWallet>;

#endif
