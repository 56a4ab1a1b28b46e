// The settings model over the real option store on a temporary regtest data directory (the
// node interface over a context without components, so the settings file and the read-write
// configuration file are the node's own), and its live policy options on an in-process node
// with a memory pool, chain state, connection manager and peer manager.

#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/test/fakenode.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/settingsdir.h>
#include <qt/test/walletloadernode.h>

#include <common/args.h>
#include <common/replace_file.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/cs_main.h>
#include <node/caches.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/settings.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/random.h>
#include <util/streams.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>
#include <wallet/wallet.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A node interface over the real option store that records port mapping and parameter
 *  interaction instead of running them. */
class SettingsNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    // Each call is kept in order as one pair, UPnP first and NAT-PMP second. Tests compare the
    // whole list, so an extra call fails them as surely as a wrong value does.
    void setPortMapping(bool upnp, bool natpmp) override { port_mappings.emplace_back(upnp, natpmp); }
    // migration() expects exactly 1 after one model start, so a start that asks for parameter
    // interaction twice, or not at all, is caught.
    void interactParameters() override { ++interactions; }

    // Both records start empty with a new node. aRefusedSettingIsNotApplied keeps one node for all
    // its rows and therefore clears this list before each refused change.
    std::vector<std::pair<bool, bool>> port_mappings;
    int interactions{0};
};

/** The stored value as compact JSON ("null" when absent). */
std::string Stored(const std::string& name) { return g_args.GetStoredSetting(name).Serialize(); }

/** Makes every rewrite of the read-write configuration file fail; the settings file alone is
 *  still replaced. */
void RefuseRwConfigRewrites()
{
    // The hook returns how many files were replaced, and 0 stands for a refusal. It stays
    // installed after this function returns, so the caller has to assign &ReplaceFilesDurably
    // again once the change under test has been made.
    common::detail::g_replace_files = [](std::span<const FileReplacement> files,
                                         std::optional<ReplaceFailure>* failure) -> size_t {
        // Only the target of the first file decides. A batch that starts with the read-write
        // configuration file is refused as a whole, and any other batch goes to the real
        // replacement.
        return files[0].second == g_args.GetRWConfigFilePath() ? 0 : ReplaceFilesDurably(files, failure);
    };
}

// Reads the file afresh on every call, so tests see what is on disk and not what g_args holds in
// memory.
std::string RwConfigText()
{
    // A file that does not exist leaves the stream closed, nothing is copied and the result is the
    // empty text. Comparisons before and after a change therefore treat a missing file and an
    // empty one alike.
    std::ifstream in{g_args.GetRWConfigFilePath()};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Runs the model without a mempool, chain state or peers. The state under test lives outside the
// model, in the global g_args with its two files and in the default QSettings store, so a second
// model built on the same stores behaves like a restart. Qt calls init() before every test
// function and every data row, which gives each of them empty stores.
class OptionsModelTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TempDir> m_dir;
    // The node interface is built on a reference to this context. Members are destroyed in reverse
    // order, so declaring the context before m_node keeps it alive for as long as the node needs
    // it.
    std::unique_ptr<node::NodeContext> m_context;
    std::unique_ptr<SettingsNode> m_node;

    /** A fresh data directory, empty settings and configuration files and an empty Qt store;
     *  forced values of earlier cases are dropped. */
    void freshStores()
    {
        // The old node goes first because it was built on the context that the next line replaces.
        m_node.reset();
        m_context = std::make_unique<node::NodeContext>();
        m_context->args = &g_args;
        m_dir = std::make_unique<test::TempDir>();
        // The command line is cleared as well, because commandLineOptionsAreListedOnce plants
        // options in the global g_args that would otherwise override stored values in later tests.
        const std::string error = UseFreshSettingsDir(*m_dir, /*clear_command_line=*/true);
        QVERIFY2(error.empty(), error.c_str());
        m_node = std::make_unique<SettingsNode>(*m_context);
        // A default-constructed QSettings names the application's one store, so this empties what
        // the model and every other plain QSettings in these tests will read.
        QSettings().clear();
    }

    // Performs one start of the settings model on whatever the stores hold now, so tests plant
    // their values before calling it. The model refers to m_node and must be dropped before
    // freshStores() replaces that node.
    std::unique_ptr<OptionsModel> initialisedModel()
    {
        auto model = std::make_unique<OptionsModel>(*m_node);
        bilingual_str error;
        // A failure is only logged: QVERIFY expands to a plain return, which does not compile in a
        // function that returns a value. A test that expects initSettings to fail builds its own
        // model, as aWrongTypeStopsStartUp does.
        if (!model->initSettings(error)) qWarning("%s", error.original.c_str());
        return model;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to happen before the first Params() call, since the expected default port is read
        // from the chosen chain.
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }

    void init() { freshStores(); }

    void cleanupTestCase()
    {
        m_node.reset();
        // g_args outlives this class and is also used by OptionsModelLiveTests. Values forced by
        // setOption in the last test would otherwise still override stored ones there.
        g_args.WithSettingsLocked([](common::Settings& settings) { settings.forced_settings.clear(); });
    }

    void firstStartWritesTheDefaults()
    {
        auto model = initialisedModel();
        QSettings settings;
        QCOMPARE(settings.value("fHideTrayIcon").toBool(), false);
        QCOMPARE(settings.value("fMinimizeToTray").toBool(), false);
        QCOMPARE(settings.value("fMinimizeOnClose").toBool(), false);
        // The unit is kept as the enumeration value inside the variant, not as a text.
        // displayUnitFromTheStore covers the other forms a store may hold.
        QCOMPARE(settings.value("DisplayVorlaneUnit").value<VorlaneUnit>(), VorlaneUnit::COIN);
        QCOMPARE(settings.value("bDisplayAddresses").toBool(), false);
        QVERIFY(settings.contains("strThirdPartyTxUrls"));
        QCOMPARE(settings.value("fCoinControlFeatures").toBool(), false);
        QCOMPARE(settings.value("enable_psbt_controls").toBool(), false);
        QCOMPARE(settings.value("strDataDir").toString(), GUIUtil::DefaultDataDirText());
        QCOMPARE(settings.value("SubFeeFromAmount").toBool(), false);
        QCOMPARE(settings.value("nNetworkPort").toInt(), int{Params().GetDefaultPort()});
        QCOMPARE(settings.value("PeersTabAlternatingRowColors").toString(), QStringLiteral("false"));
        // migration() uses the same number: planting it marks a store as current, and every
        // migrated store must end with it. A new settings version has to be changed in both
        // places.
        QCOMPARE(settings.value("nSettingsVersion").toInt(), 290601);
        QCOMPARE(settings.value("fRestartRequired").toBool(), false);
        // No default is written for these keys, so their absence means that no choice was made.
        // fontChoices shows FontForMoney appearing once setOption has been given a font.
        for (const char* absent : {"FontForMoney", "FontForQRCodes", "mask_values"}) QVERIFY2(!settings.contains(absent), absent);
        // The network port is offered to the node.
        QCOMPARE(g_args.GetIntValue("-port", 0), int64_t{Params().GetDefaultPort()});
        QVERIFY(model->getOverriddenByCommandLine().isEmpty());
        QVERIFY(model->getShowTrayIcon());

        // Pins the number of options. Adding or removing an option id shows up here first.
        QCOMPARE(model->rowCount(), 77);
        const QModelIndex index = model->index(OptionsModel::ShowTrayIcon);
        // Only the edit role carries a value; the display role returns an invalid variant. The
        // edit value is true while the stored key fHideTrayIcon is false, because the store keeps
        // the opposite of the option.
        QVERIFY(!model->data(index, Qt::DisplayRole).isValid());
        QCOMPARE(model->data(index, Qt::EditRole), QVariant{true});
        // The context here has no mempool, and the policy option then reads as an invalid variant
        // instead of a made-up default. The live tests read the same option from a pool.
        QVERIFY(!model->getOption(OptionsModel::UlmenPolicy).isValid());
        QCOMPARE(model->getOption(OptionsModel::MapPortUPnP), QVariant{false});
        // The option counts MiB while the function returns bytes, and shifting by 20 divides by
        // 1,048,576: 471,859,200 bytes would read as 450. The expectation is computed, so it
        // follows the function if the default changes.
        QCOMPARE(model->getOption(OptionsModel::DatabaseCache).toLongLong(),
                 qlonglong(node::GetDefaultDbCacheBytes() >> 20));
        QCOMPARE(model->getOption(OptionsModel::AddressType).toString(), QStringLiteral("mldsa87"));
    }

    void displayUnitFromTheStore_data()
    {
        // Each row is a raw value put into the store before the model starts. Only the exact text
        // "SEC" and the enumeration value itself give TOKEN. Matching is case-sensitive, so "sec"
        // falls back to COIN, and so does the number 7, which is not taken for an enumeration
        // value.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<VorlaneUnit>("unit");
        QTest::newRow("older token text") << QVariant{QStringLiteral("SEC")} << VorlaneUnit::TOKEN;
        QTest::newRow("token") << QVariant::fromValue(VorlaneUnit::TOKEN) << VorlaneUnit::TOKEN;
        QTest::newRow("unknown text") << QVariant{QStringLiteral("sec")} << VorlaneUnit::COIN;
        QTest::newRow("number") << QVariant{7} << VorlaneUnit::COIN;
    }
    void displayUnitFromTheStore()
    {
        QFETCH(QVariant, stored);
        QFETCH(VorlaneUnit, unit);
        // The value must be in the store before the model is built, since it is the start that
        // turns it into the unit in force.
        QSettings().setValue("DisplayVorlaneUnit", stored);
        auto model = initialisedModel();
        QCOMPARE(model->getDisplayUnit(), unit);
    }

    // setData returns true and emits dataChanged for a role it does not store, so neither the
    // return value nor the signal proves that a value was written. The store and the getter are
    // checked for that.
    void otherRolesWriteNothingButSignal()
    {
        auto model = initialisedModel();
        QSignalSpy changed(model.get(), &OptionsModel::dataChanged);
        const QModelIndex index = model->index(OptionsModel::ShowTrayIcon);
        QVERIFY(model->setData(index, false, Qt::DisplayRole));
        QCOMPARE(changed.count(), 1);
        QVERIFY(model->getShowTrayIcon());
        QCOMPARE(QSettings().value("fHideTrayIcon").toBool(), false);
        QVERIFY(model->setData(index, false, Qt::EditRole));
        // The spy counts from its creation, so 2 means one further signal for the edit that did
        // store the value.
        QCOMPARE(changed.count(), 2);
        QVERIFY(!model->getShowTrayIcon());
    }

    // A settings file that cannot be written: the change reports failure and says which setting,
    // and the setting keeps the value the file holds, in the node's memory too.
    void aSettingTheFileDidNotTakeKeepsItsValue()
    {
        auto model = initialisedModel();
        // A row needs two values that differ: the first is stored normally, the second is tried
        // while the files refuse. Without the first one there would be no kept value to compare
        // with.
        struct Case {
            OptionsModel::OptionID option;
            const char* name;
            QVariant stored, refused;
            const char* json; //!< what stays stored
        };
        // The two rows cover both stored forms: a switch is stored as a bare JSON boolean, a
        // number as a JSON string, so 600 becomes "600" with its quotes.
        for (const Case& c : {Case{OptionsModel::Listen, "listen", false, true, "false"},
                              Case{OptionsModel::DatabaseCache, "dbcache", 600, 900, "\"600\""}}) {
            const QModelIndex index = model->index(c.option, 0);
            QVERIFY2(model->setData(index, c.stored, Qt::EditRole), c.name);
            // Created after the first, successful change, so its count covers the refused change
            // alone.
            QSignalSpy not_stored(model.get(), &OptionsModel::settingNotStored);
            common::detail::g_replace_files = [](std::span<const FileReplacement>,
                                                 std::optional<ReplaceFailure>*) -> size_t { return 0; };
            // The result is held in a variable and the hook restored before any check. A failing
            // QVERIFY2 returns from the function at once and would otherwise leave the refusing
            // hook installed for the tests that follow.
            const bool taken = model->setData(index, c.refused, Qt::EditRole);
            common::detail::g_replace_files = &ReplaceFilesDurably;
            QVERIFY2(!taken, c.name);
            QCOMPARE(not_stored.count(), 1);
            QCOMPARE(not_stored[0][0].toString(), QString{c.name});
            QCOMPARE(Stored(c.name), std::string{c.json});
            // The row shown by the view is read back too. A model that cached the refused value
            // would pass the check of the stored setting and still fail here.
            QCOMPARE(model->data(index, Qt::EditRole), c.stored);
        }
    }

    // An option with an effect in this run: a refused store is not applied either (no port
    // mapping, no read-write configuration line, no restart mark, no forced argument, no wallet
    // default), and setOption itself says so, so the window shows the value in force. A row kept
    // in the read-write configuration file is refused when that file alone cannot be replaced,
    // naming it; a row written to both files puts the settings file back.
    void aRefusedSettingIsNotApplied()
    {
        // The two kinds fail at different points. With EVERY_FILE nothing reaches the disk. With
        // RW_CONFIG the settings file can still be replaced, so a change that spans both files has
        // something to undo.
        enum class Refuses { EVERY_FILE, RW_CONFIG };
        struct Case {
            OptionsModel::OptionID option;
            const char* name;
            QVariant stored, refused;
            const char* argument; //!< the forced argument, when the change forces one
            Refuses refuses;
        };
        const Refuses ALL{Refuses::EVERY_FILE};
        const Refuses RW{Refuses::RW_CONFIG};
        // The rows run one after another on the same stores, since init() ran only once for the
        // whole function. Each row therefore sets its own starting value and does not depend on
        // the defaults.
        for (const Case& c : {
                 // Prune is tried in both directions because they touch different entries:
                 // switching off moves the size from "prune" to "prune-prev", switching on takes
                 // it back. A refusal has to leave both entries as they were.
                 Case{OptionsModel::MapPortUPnP, "upnp", false, true, nullptr, ALL},
                 Case{OptionsModel::MapPortNatpmp, "natpmp", false, true, nullptr, ALL},
                 Case{OptionsModel::Prune, "prune", int{Qt::Unchecked}, int{Qt::Checked}, nullptr, ALL},
                 Case{OptionsModel::PruneSizeMiB, "prune", 3000, 4000, nullptr, ALL},
                 Case{OptionsModel::BlockReconstructionExtraTxnSize, "blockreconstructionextratxnsize", 40, 50,
                      "-blockreconstructionextratxnsize", ALL},
                 Case{OptionsModel::Prune, "prune", int{Qt::Unchecked}, int{Qt::Checked}, nullptr, RW},
                 Case{OptionsModel::Prune, "prune", int{Qt::Checked}, int{Qt::Unchecked}, nullptr, RW},
                 Case{OptionsModel::PruneSizeMiB, "prune", 3000, 4000, nullptr, RW},
                 Case{OptionsModel::WalletRBF, "walletrbf", false, true, "-walletrbf", RW},
                 Case{OptionsModel::AddressType, "addresstype", QStringLiteral("mldsa87"), QStringLiteral("mldsa44"),
                      "-addresstype", RW},
                 Case{OptionsModel::MaxUploadTarget, "maxuploadtarget", 100, 200, "-maxuploadtarget", RW},
                 Case{OptionsModel::PeerBloomFilters, "peerbloomfilters", false, true, "-peerbloomfilters", RW},
                 Case{OptionsModel::PeerBlockFilters, "peerblockfilters", false, true, "-peerblockfilters", RW},
                 Case{OptionsModel::BlockReconstructionExtraTxn, "blockreconstructionextratxn", 100, 200,
                      "-blockreconstructionextratxn", RW},
             }) {
            const std::string row = std::string{c.name} + (c.refuses == RW ? " (read-write configuration file)" : "");
            auto model = initialisedModel();
            // A size changes "prune" itself only while pruning is automatic. Without this step it
            // would go to "prune-prev" alone, as pruneTransitions shows, and the row would not
            // reach the value in force.
            if (c.option == OptionsModel::PruneSizeMiB)
                QVERIFY(model->setOption(OptionsModel::Prune, int{Qt::Checked}));
            QVERIFY2(model->setOption(c.option, c.stored), row.c_str());
            // Storing the starting value may itself ask for a restart or a port mapping. Both
            // traces are wiped here, so whatever the later checks find comes from the refused
            // change.
            model->setRestartRequired(false);
            m_node->port_mappings.clear();
            // The snapshots are taken after the starting value is stored and before the hook is
            // installed. They describe the state that the refused change must leave untouched.
            const std::string rw_config{RwConfigText()};
            const std::string stored{Stored(c.name)};
            const std::string stored_prev{Stored(std::string{c.name} + "-prev")};
            const std::string argument{c.argument ? g_args.GetStringArg(c.argument, "") : ""};
            // Checked for every row because PeerBlockFilters also sets the block filter index, as
            // the next test shows. A refused filter switch must not leave the index forced.
            const std::string index_argument{g_args.GetStringArg("-blockfilterindex", "")};
            QSignalSpy not_written(model.get(), &OptionsModel::rwConfigNotWritten);
            if (c.refuses == RW) {
                RefuseRwConfigRewrites();
            } else {
                common::detail::g_replace_files = [](std::span<const FileReplacement>,
                                                     std::optional<ReplaceFailure>*) -> size_t { return 0; };
            }
            const bool taken = model->setOption(c.option, c.refused);
            common::detail::g_replace_files = &ReplaceFilesDurably;
            QVERIFY2(!taken, row.c_str());
            QCOMPARE(Stored(c.name), stored);
            QCOMPARE(Stored(std::string{c.name} + "-prev"), stored_prev);
            // Asks the model, not the files: the value it offers after the refusal must be the one
            // that was stored before.
            QCOMPARE(model->getOption(c.option), c.stored);
            QVERIFY2(m_node->port_mappings.empty(), row.c_str());
            QCOMPARE(RwConfigText(), rw_config);
            QVERIFY2(!model->isRestartRequired(), row.c_str());
            if (c.argument) QCOMPARE(g_args.GetStringArg(c.argument, ""), argument);
            QCOMPARE(g_args.GetStringArg("-blockfilterindex", ""), index_argument);
            if (c.refuses == RW) {
                // Exactly one signal is expected per refused change, even for options that write
                // several entries. Its first argument is the path of the file and its second the
                // name of the setting.
                QCOMPARE(not_written.count(), 1);
                QCOMPARE(not_written[0][0].toString(),
                         QString::fromStdString(fs::PathToString(g_args.GetRWConfigFilePath())));
                QCOMPARE(not_written[0][1].toString(), QString{c.name});
            }
        }
    }

    // A row of several entries in the read-write configuration file writes them in one rewrite.
    void aRowOfSeveralEntriesTakesOneRewrite()
    {
        // `lines` holds the texts expected in the read-write configuration file after a single
        // setOption call. The first one also labels the row when a check fails.
        struct Case {
            OptionsModel::OptionID option;
            QVariant value;
            std::vector<const char*> lines;
        };
        for (const Case& c : {// Without a pool the data carrier counts as off, so the size turns it on.
                              Case{OptionsModel::DatacarrierSize, 40, {"datacarrier=1", "datacarriersize=40"}},
                              Case{OptionsModel::PeerBlockFilters,
                                   true,
                                   {"peerblockfilters=1", "peercfilters=1", "blockfilterindex=basic"}}}) {
            // init() runs once per test function, not per loop step. New stores keep the entries
            // of the first case out of the files that the second case checks.
            freshStores();
            auto model = initialisedModel();
            // A lambda without captures can still use a static local, which is how the hook
            // reaches the counter. The static keeps its value between loop steps, so it is set to
            // 0 for each case.
            static int rewrites;
            rewrites = 0;
            common::detail::g_replace_files = [](std::span<const FileReplacement> files,
                                                 std::optional<ReplaceFailure>* failure) -> size_t {
                // Only replacements aimed at the read-write configuration file are counted, and
                // they are still carried out, because the lines are read back from the real file
                // below. A change that also rewrites the settings file does not raise the count.
                if (files[0].second == g_args.GetRWConfigFilePath()) ++rewrites;
                return ReplaceFilesDurably(files, failure);
            };
            const bool taken = model->setOption(c.option, c.value);
            common::detail::g_replace_files = &ReplaceFilesDurably;
            QVERIFY2(taken, c.lines[0]);
            // Three lines, one rewrite: a crash or refusal cannot leave the file with only some of
            // the entries of one option.
            QCOMPARE(rewrites, 1);
            const std::string text{RwConfigText()};
            for (const char* line : c.lines) QVERIFY2(text.find(line) != std::string::npos, line);
        }
        // The settings file takes the peer filter switch and the index, not the second name of the
        // switch.
        fs::path settings_file;
        // The file read here is the one left by the last case, PeerBlockFilters, since
        // freshStores() started a new directory for it. Adding a case after it would change what
        // these checks see.
        QVERIFY(g_args.SettingsFilePath(&settings_file));
        std::ifstream in{settings_file};
        const std::string settings{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        QVERIFY2(settings.find("\"peerblockfilters\"") != std::string::npos, settings.c_str());
        QVERIFY2(settings.find("\"blockfilterindex\"") != std::string::npos, settings.c_str());
        QVERIFY2(settings.find("peercfilters") == std::string::npos, settings.c_str());
    }

    void settingNamesAndTheirStoredForms()
    {
        // The exception is caught by hand so that its text can be compared. The 1 in the message
        // is the numeric value of ShowTrayIcon, so moving that entry in the enumeration changes
        // the expected text.
        try {
            SettingName(OptionsModel::ShowTrayIcon);
            QFAIL("no exception");
        } catch (const std::logic_error& e) {
            QCOMPARE(std::string{e.what()}, std::string{"GUI option 1 has no corresponding node setting."});
        }
        // The port of the Tor proxy has no setting of its own: it is part of the "onion" address.
        QCOMPARE(SettingName(OptionsModel::ProxyPortTor), std::string{"onion"});
        auto model = initialisedModel();
        // Numbers given to setOption are stored as JSON strings and switches as JSON booleans,
        // which is why 4 is expected with quotes and false without.
        QVERIFY(model->setOption(OptionsModel::ThreadsScriptVerif, 4));
        QCOMPARE(Stored("par"), std::string{"\"4\""});
        QVERIFY(model->isRestartRequired());
        QVERIFY(model->setOption(OptionsModel::DatabaseCache, 600));
        QCOMPARE(Stored("dbcache"), std::string{"\"600\""});
        QVERIFY(model->setOption(OptionsModel::Listen, false));
        QCOMPARE(Stored("listen"), std::string{"false"});
    }

    void proxyTextsRead_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("is_set");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port");
        QTest::newRow("host and port") << "10.0.0.1:9150" << true << "10.0.0.1" << "9150";
        QTest::newRow("IPv6 keeps its brackets") << "[::1]:9050" << true << "[::1]" << "9050";
        QTest::newRow("port 0") << "10.0.0.1:0" << false << "127.0.0.1" << "9050";
        QTest::newRow("no port") << "10.0.0.1" << false << "127.0.0.1" << "9050";
        QTest::newRow("bad port") << "10.0.0.1:http" << false << "127.0.0.1" << "9050";
        QTest::newRow("empty") << "" << false << "127.0.0.1" << "9050";
    }
    void proxyTextsRead()
    {
        QFETCH(QString, text);
        QFETCH(bool, is_set);
        QFETCH(QString, ip);
        QFETCH(QString, port);
        // Planted before the model starts. The switch, the host and the port are three options
        // read from this one stored text.
        m_node->updateStoredSetting("proxy", common::SettingsValue{text.toStdString()});
        auto model = initialisedModel();
        QCOMPARE(model->getOption(OptionsModel::ProxyUse).toBool(), is_set);
        QCOMPARE(model->getOption(OptionsModel::ProxyIP).toString(), ip);
        QCOMPARE(model->getOption(OptionsModel::ProxyPort).toString(), port);
        // The Tor proxy is a setting of its own.
        QCOMPARE(model->getOption(OptionsModel::ProxyUseTor).toBool(), false);
    }

    void proxySwitchedOffRemembersItsAddress()
    {
        m_node->updateStoredSetting("proxy-prev", common::SettingsValue{"10.0.0.1:9150"});
        auto model = initialisedModel();
        // Off, with a remembered address: the fields offer it.
        QCOMPARE(model->getOption(OptionsModel::ProxyIP).toString(), QStringLiteral("10.0.0.1"));
        QCOMPARE(model->getOption(OptionsModel::ProxyPort).toString(), QStringLiteral("9150"));
        QVERIFY(!model->getOption(OptionsModel::ProxyUse).toBool());

        // A port edited while off changes only the remembered address.
        QVERIFY(model->setOption(OptionsModel::ProxyPort, QStringLiteral("9200")));
        QCOMPARE(Stored("proxy-prev"), std::string{"\"10.0.0.1:9200\""});
        QCOMPARE(Stored("proxy"), std::string{"null"});
        // The remembered address has no effect on the running node, so editing it asks for no
        // restart. Every later step that changes "proxy" does.
        QVERIFY(!model->isRestartRequired());

        // On: the remembered address is used and forgotten.
        QVERIFY(model->setOption(OptionsModel::ProxyUse, true));
        QCOMPARE(Stored("proxy"), std::string{"\"10.0.0.1:9200\""});
        // After the move the remembered entry is gone, not left as a second copy, so later edits
        // have just one place to go.
        QCOMPARE(Stored("proxy-prev"), std::string{"null"});
        QVERIFY(model->isRestartRequired());

        // A host edited while on changes the proxy itself.
        model->setRestartRequired(false);
        QVERIFY(model->setOption(OptionsModel::ProxyIP, QStringLiteral("10.0.0.2")));
        QCOMPARE(Stored("proxy"), std::string{"\"10.0.0.2:9200\""});
        QVERIFY(model->isRestartRequired());

        // Off again: the address in use is remembered, the proxy holds the empty text.
        model->setRestartRequired(false);
        QVERIFY(model->setOption(OptionsModel::ProxyUse, false));
        QCOMPARE(Stored("proxy"), std::string{"\"\""});
        QCOMPARE(Stored("proxy-prev"), std::string{"\"10.0.0.2:9200\""});
        QVERIFY(model->isRestartRequired());
        // Switching off what is off changes nothing.
        model->setRestartRequired(false);
        QVERIFY(model->setOption(OptionsModel::ProxyUse, false));
        QVERIFY(!model->isRestartRequired());
    }

    void pruneTransitions()
    {
        // The setting "prune" holds three modes in one number: 0 is off (Unchecked), 1 is pruning
        // without an automatic target (PartiallyChecked), and a larger number such as 2048 is the
        // target in MiB (Checked).
        m_node->updateStoredSetting("prune", common::SettingsValue{"2048"});
        auto model = initialisedModel();
        QCOMPARE(model->getOption(OptionsModel::Prune).toInt(), int{Qt::Checked});
        QCOMPARE(model->getOption(OptionsModel::PruneSizeMiB).toInt(), 2048);

        QVERIFY(model->setOption(OptionsModel::Prune, int{Qt::Unchecked}));
        QCOMPARE(Stored("prune-prev"), std::string{"\"2048\""});
        QCOMPARE(Stored("prune"), std::string{"\"0\""});
        QVERIFY(RwConfigText().find("prune=0") != std::string::npos);
        QVERIFY(model->isRestartRequired());
        // While pruning is off the size is read from "prune-prev", so the field still shows 2048
        // although "prune" is 0.
        QCOMPARE(model->getOption(OptionsModel::PruneSizeMiB).toInt(), 2048);

        QVERIFY(model->setOption(OptionsModel::Prune, int{Qt::PartiallyChecked}));
        QCOMPARE(Stored("prune"), std::string{"\"1\""});
        // Going from off to 1 leaves the remembered size alone, because 1 is a mode and not a
        // size. Only switching to Checked uses the remembered size up.
        QCOMPARE(Stored("prune-prev"), std::string{"\"2048\""});

        // A size set while pruning is not automatic is only remembered.
        QVERIFY(model->setOption(OptionsModel::PruneSizeMiB, 4000));
        QCOMPARE(Stored("prune-prev"), std::string{"\"4000\""});
        QCOMPARE(Stored("prune"), std::string{"\"1\""});

        QVERIFY(model->setOption(OptionsModel::Prune, int{Qt::Checked}));
        // The remembered 4000 becomes the target and its entry is removed, the same move that the
        // proxy makes when it is switched on.
        QCOMPARE(Stored("prune"), std::string{"\"4000\""});
        QCOMPARE(Stored("prune-prev"), std::string{"null"});
        // A size that is no target is refused while pruning is automatic.
        QVERIFY(model->setOption(OptionsModel::PruneSizeMiB, 0));
        QCOMPARE(Stored("prune"), std::string{"\"4000\""});
    }

    void aWrongTypeStopsStartUp()
    {
        // A list is valid JSON but no form that the cache size can take, so the read fails on its
        // type and not on parsing.
        UniValue list{UniValue::VARR};
        list.Append(UniValue{"1"});
        m_node->updateStoredSetting("dbcache", list);
        // Built directly instead of through initialisedModel(), which would log the failure and
        // hand the model back as if it had started.
        OptionsModel model{*m_node};
        bilingual_str error;
        QVERIFY(!model.initSettings(error));
        QVERIFY2(error.original.starts_with("Could not read setting \"dbcache\", "), error.original.c_str());
        QVERIFY(error.original.ends_with("."));
        // The unreadable value is left in the store as it was. The failed start neither repairs
        // nor deletes it.
        QCOMPARE(Stored("dbcache"), list.Serialize());
    }

    void commandLineOptionsAreListedOnce()
    {
        // The options are planted straight into the command-line layer under the settings lock,
        // without parsing a real command line. Each name maps to a list of values because an
        // option may be given more than once.
        g_args.WithSettingsLocked([](common::Settings& settings) {
            settings.command_line_settings["listen"] = {common::SettingsValue{"0"}};
            settings.command_line_settings["proxy"] = {common::SettingsValue{"10.0.0.9:9050"}};
            settings.command_line_settings["port"] = {common::SettingsValue{"19000"}};
            // A bare "-server" on the command line.
            settings.command_line_settings["server"] = {common::SettingsValue{""}};
        });
        auto model = initialisedModel();
        const QString text = model->getOverriddenByCommandLine();
        // The trailing space is part of each expected item. It pins the end of the value, and for
        // "-server " it shows that an option without a value is listed without an equals sign.
        for (const QString& item : {QStringLiteral("-listen=0 "), QStringLiteral("-proxy=10.0.0.9:9050 "),
                                    QStringLiteral("-port=19000 "), QStringLiteral("-server ")}) {
            QCOMPARE(text.count(item), 1);
        }
        // The proxy switch, host and port all rest on the setting "proxy", so a list built option
        // by option would name it three times.
        QCOMPARE(text.count(QStringLiteral("-proxy=")), 1);
        QVERIFY2(!text.contains(QStringLiteral("-server=")), qPrintable(text));
    }

    void migration_data()
    {
        // `qt` holds the old keys of the Qt store. The other two columns are flat lists of name
        // and JSON text in turns, so their length must be even. "null" as expected text means that
        // the setting must be absent.
        QTest::addColumn<QVariantMap>("qt");
        QTest::addColumn<QStringList>("stored_before");
        QTest::addColumn<QStringList>("expected");
        // 100 meant "automatic" before versions were kept: it becomes the automatic size, which
        // equals the default and so is not stored.
        QTest::newRow("cache 100 before versions")
            << QVariantMap{{"nDatabaseCache", 100}} << QStringList{} << QStringList{"dbcache", "null"};
        // With a version present, 100 is an ordinary size and is stored as it stands. The version
        // key alone makes this row differ from the one above.
        QTest::newRow("cache 100 at the current version")
            << QVariantMap{{"nSettingsVersion", 290601}, {"nDatabaseCache", 100}} << QStringList{}
            << QStringList{"dbcache", "\"100\""};
        // The old value is a template whose port was never filled in. The migration puts the
        // default port 9050 where "%2" stands.
        QTest::newRow("unfilled proxy text")
            << QVariantMap{{"addrProxy", "127.0.0.1:%2"}, {"fUseProxy", true}} << QStringList{}
            << QStringList{"proxy", "\"127.0.0.1:9050\""};
        QTest::newRow("Tor proxy switched off")
            << QVariantMap{{"addrSeparateProxyTor", "10.1.1.1:9150"}, {"fUseSeparateProxyTor", false}}
            << QStringList{} << QStringList{"onion-prev", "\"10.1.1.1:9150\"", "onion", "null"};
        // Old sizes are in units of 1,000,000,000 bytes and the setting is in MiB, rounded down:
        // 2,000,000,000 / 1,048,576 = 1907.3, so 1907 is stored. In the same way 5 gives 4768
        // further down.
        QTest::newRow("two gigabytes")
            << QVariantMap{{"nPruneSize", 2}, {"bPrune", true}} << QStringList{} << QStringList{"prune", "\"1907\""};
        // Zero would convert to 0, which means pruning off, although bPrune asks for it. The size
        // is raised to 550 instead.
        QTest::newRow("zero gigabytes")
            << QVariantMap{{"nPruneSize", 0}, {"bPrune", true}} << QStringList{} << QStringList{"prune", "\"550\""};
        QTest::newRow("pruning off remembers the size")
            << QVariantMap{{"nPruneSize", 5}, {"bPrune", false}} << QStringList{}
            << QStringList{"prune-prev", "\"4768\"", "prune", "null"};
        // A setting the node already stores is kept and the Qt value of the same option is
        // dropped. The decision is made per option: fListen has no stored counterpart and is still
        // moved.
        QTest::newRow("a node value wins")
            << QVariantMap{{"nDatabaseCache", 200}, {"fListen", false}} << QStringList{"dbcache", "\"300\""}
            << QStringList{"dbcache", "\"300\"", "listen", "false"};
        QTest::newRow("language and signer")
            << QVariantMap{{"language", "de"}, {"external_signer_path", "/bin/signer"}} << QStringList{}
            << QStringList{"lang", "\"de\"", "signer", "\"/bin/signer\""};
    }
    void migration()
    {
        QFETCH(QVariantMap, qt);
        QFETCH(QStringList, stored_before);
        QFETCH(QStringList, expected);
        {
            QSettings settings;
            for (auto it = qt.cbegin(); it != qt.cend(); ++it) settings.setValue(it.key(), it.value());
        }
        // Steps through name and value pairs. The bound `i + 1` keeps a name without a value from
        // being read past the end, and an empty list does nothing.
        for (int i = 0; i + 1 < stored_before.size(); i += 2) {
            common::SettingsValue value;
            // The text is parsed as JSON, so "300" with its quotes becomes a string value, the
            // same form in which setOption stores numbers.
            QVERIFY(value.Parse(stored_before[i + 1].toStdString()));
            m_node->updateStoredSetting(stored_before[i].toStdString(), value);
        }
        auto model = initialisedModel();
        for (int i = 0; i + 1 < expected.size(); i += 2) {
            QCOMPARE(QString::fromStdString(Stored(expected[i].toStdString())), expected[i + 1]);
        }
        QSettings settings;
        QCOMPARE(settings.value("nSettingsVersion").toInt(), 290601);
        for (auto it = qt.cbegin(); it != qt.cend(); ++it) {
            // A moved key must be gone from the Qt store, even when its value lost to the one the
            // node had. The version key is exempt: it stays and marks the store as migrated.
            if (it.key() != QLatin1String("nSettingsVersion")) QVERIFY2(!settings.contains(it.key()), qPrintable(it.key()));
        }
        QCOMPARE(m_node->interactions, 1);
        QVERIFY(!model->isRestartRequired());

        // A second start finds nothing to move.
        const std::string before = Stored(expected[0].toStdString());
        // The old keys are gone by now and the version is current, so this start reads the
        // settings alone.
        auto again = initialisedModel();
        QCOMPARE(Stored(expected[0].toStdString()), before);
    }

    void resetKeepsOnlyTheDataDirectory()
    {
        auto model = initialisedModel();
        QSettings settings;
        // Any value other than the default will do: it shows that the reset keeps the user's
        // directory instead of writing the default one back.
        settings.setValue("strDataDir", "/somewhere/else");
        settings.setValue("MainWindowGeometry", QByteArray{"geometry"});
        // The three changes land in three places: the first in the Qt store, the second in the
        // settings file and the third in the read-write configuration file. The reset is checked
        // on all of them.
        QVERIFY(model->setOption(OptionsModel::MaskValues, true));
        QVERIFY(model->setOption(OptionsModel::Listen, false));
        QVERIFY(model->setOption(OptionsModel::MaxOrphanTx, 50));
        // Taken after the last change and before the reset, so that the backup can be compared
        // with the full set of keys.
        const QStringList keys = settings.allKeys();
        QVERIFY(fs::exists(g_args.GetRWConfigFilePath()));

        model->resetSettings();

        QSettings backup{GUIUtil::FsPathToQString(g_args.ResolveDataDir(true) / "guisettings.ini.bak"), QSettings::IniFormat};
        QCOMPARE(backup.allKeys().size(), keys.size());
        for (const QString& key : keys) QVERIFY2(backup.contains(key), qPrintable(key));
        QCOMPARE(backup.value("strDataDir").toString(), QStringLiteral("/somewhere/else"));

        // Brings this object in line with the store before its keys are listed, since the reset
        // worked through the model's own QSettings object.
        settings.sync();
        QStringList left = settings.allKeys();
        left.sort();
        // Besides the directory only the mark fReset is left. The defaults are not written back by
        // the reset itself.
        QCOMPARE(left, (QStringList{"fReset", "strDataDir"}));
        QCOMPARE(settings.value("strDataDir").toString(), QStringLiteral("/somewhere/else"));
        QCOMPARE(settings.value("fReset").toBool(), true);
        QCOMPARE(Stored("listen"), std::string{"null"});
        QVERIFY(!fs::exists(g_args.GetRWConfigFilePath()));
        fs::path moved = g_args.GetRWConfigFilePath();
        // `+=` appends to the file name without a separator, unlike `/=`. The old configuration
        // file is thus found next to its former place, renamed and not deleted.
        moved += ".reset";
        QVERIFY(fs::exists(moved));
    }

    void resetReappliesThisRunsPruneChoiceAndDropsAutostart()
    {
        auto model = initialisedModel();
        g_args.SetRwConfigValue("prune", "2000");
        QVERIFY(GUIUtil::SetStartOnSystemStartup(true));
        // Confirms that autostart is really on. Otherwise the check after the reset would pass
        // even if the reset did not touch it.
        QVERIFY(GUIUtil::IsStartOnSystemStartup());

        model->resetSettings();

        // The choice of this run is stored again, in the settings and a new configuration file.
        QCOMPARE(Stored("prune"), std::string{"\"2000\""});
        QVERIFY(RwConfigText().find("prune=2000") != std::string::npos);
        QVERIFY(!GUIUtil::IsStartOnSystemStartup());
        QStringList left = QSettings().allKeys();
        left.sort();
        QCOMPARE(left, (QStringList{"fReset", "strDataDir"}));
    }

    void fontChoices()
    {
        // A font of the user's own is written as the prefix "custom, " followed by a description
        // from which an equal font can be rebuilt. The round trip is checked by comparing the font
        // choices, not the texts.
        QFont font{QStringLiteral("DejaVu Sans"), 13};
        const QString text = FontChoiceToString(font);
        QVERIFY(text.startsWith(QStringLiteral("custom, ")));
        QCOMPARE(FontChoiceFromString(text), OptionsModel::FontChoice{font});
        QCOMPARE(FontChoiceToString(OptionsModel::UseBestSystemFont), QStringLiteral("best_system"));
        QCOMPARE(FontChoiceToString(OptionsModel::FontChoiceAbstract::EmbeddedFont), QStringLiteral("embedded"));
        QCOMPARE(FontChoiceFromString("best_system"), OptionsModel::UseBestSystemFont);
        // Reading never fails: a text that matches neither form exactly gives the embedded font.
        // "Best_system" shows that upper and lower case count.
        for (const QString& other : {QStringLiteral("Best_system"), QString{}, QStringLiteral("serif"),
                                     QStringLiteral("embedded")}) {
            QCOMPARE(FontChoiceFromString(other), OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::EmbeddedFont});
        }
        // Bold marks the best system font here, and the restart check at the end of this test
        // relies on the same property.
        QVERIFY(OptionsModel::fontForChoice(OptionsModel::UseBestSystemFont).bold());
        const QFont embedded = OptionsModel::fontForChoice(OptionsModel::FontChoiceAbstract::EmbeddedFont);
        QCOMPARE(embedded.family(), GUIUtil::MonospaceFont(true).family());
        QCOMPARE(embedded.pointSize(), QFont{}.pointSize());

        // The stored choice survives a restart and is written only when it changes.
        auto model = initialisedModel();
        QSignalSpy spy(model.get(), &OptionsModel::fontForMoneyChanged);
        QVERIFY(model->setOption(OptionsModel::FontForMoney, QVariant::fromValue(OptionsModel::UseBestSystemFont)));
        // The same choice again returns true but neither writes nor signals, so the spy stays at
        // 1. ShowTrayIcon behaves differently, as changesAndTheirMarks shows.
        QVERIFY(model->setOption(OptionsModel::FontForMoney, QVariant::fromValue(OptionsModel::UseBestSystemFont)));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(QSettings().value("FontForMoney").toString(), QStringLiteral("best_system"));
        auto again = initialisedModel();
        QVERIFY(again->moneyFont().bold());
    }

    void outputTypeNames()
    {
        const auto [name, description] = GetOutputTypeDisplay(OutputType::MLDSA87);
        QCOMPARE(name, QStringLiteral("Dilithium 87"));
        QCOMPARE(description, QStringLiteral("Default receive. Quantum-safe single-key."));
        QCOMPARE(GetOutputTypeDisplay(OutputType::BECH32M).first, QStringLiteral("Taproot (Bech32m)"));
        // UNKNOWN has no display text and the lookup throws, so callers may only pass types that
        // have a name.
        QVERIFY_EXCEPTION_THROWN(GetOutputTypeDisplay(OutputType::UNKNOWN), std::out_of_range);
    }

    void changesAndTheirMarks()
    {
        auto model = initialisedModel();
        // Unconditional options write and signal every time.
        QSignalSpy tray(model.get(), &OptionsModel::showTrayIconChanged);
        QVERIFY(model->setOption(OptionsModel::ShowTrayIcon, false));
        // Removing the key between two equal calls makes the second write visible: the key can
        // only be back if setOption wrote it although the value had not changed.
        QSettings().remove("fHideTrayIcon");
        QVERIFY(model->setOption(OptionsModel::ShowTrayIcon, false));
        QCOMPARE(tray.count(), 2);
        QCOMPARE(QSettings().value("fHideTrayIcon").toBool(), true);

        // The network port: the stored value marks nothing, an empty text gives the default.
        QVERIFY(model->setOption(OptionsModel::NetworkPort, int{Params().GetDefaultPort()}));
        QVERIFY(!model->isRestartRequired());
        QVERIFY(model->setOption(OptionsModel::NetworkPort, 19999));
        QCOMPARE(QSettings().value("nNetworkPort").toInt(), 19999);
        QVERIFY(model->isRestartRequired());
        QVERIFY(model->setOption(OptionsModel::NetworkPort, QString{}));
        QCOMPARE(QSettings().value("nNetworkPort").toInt(), int{Params().GetDefaultPort()});

        // Address types: unknown names and the type in force change nothing.
        model->setRestartRequired(false);
        QSignalSpy types(model.get(), &OptionsModel::addresstypeChanged);
        // Both calls return true, so an unknown name is dropped quietly here. A dust mode that
        // cannot be parsed is answered with false instead, see policyValuesWithoutAPool.
        QVERIFY(model->setOption(OptionsModel::AddressType, QStringLiteral("legacy")));
        QVERIFY(model->setOption(OptionsModel::AddressType, QStringLiteral("mldsa87")));
        QCOMPARE(types.count(), 0);
        QVERIFY(model->setOption(OptionsModel::AddressType, QStringLiteral("mldsa44")));
        QCOMPARE(types.count(), 1);
        QCOMPARE(types[0][0].value<OutputType>(), OutputType::MLDSA44);
        QCOMPARE(g_args.GetStringArg("-addresstype", ""), std::string{"mldsa44"});
        QVERIFY(RwConfigText().find("addresstype=mldsa44") != std::string::npos);
        // Forces a type behind the model's back, so the value in force now differs from the one
        // the model set last. The next call must not add a signal, and the count stays at 1.
        g_args.ForceSetValue("-addresstype", "bech32");
        QVERIFY(model->setOption(OptionsModel::AddressType, QStringLiteral("segwit")));
        QCOMPARE(types.count(), 1);

        // Wallet defaults without a wallet: stored and forced, no restart.
        QVERIFY(model->setOption(OptionsModel::WalletRBF, false));
        QCOMPARE(g_args.GetStringArg("-walletrbf", ""), std::string{"0"});
        QVERIFY(RwConfigText().find("walletrbf=0") != std::string::npos);
        QVERIFY(!model->isRestartRequired());

        // Port mapping follows "-listen".
        g_args.ForceSetValue("-listen", "0");
        // With "-listen" at 0 the choice is stored but the node is not asked for a mapping.
        QVERIFY(model->setOption(OptionsModel::MapPortNatpmp, false));
        QCOMPARE(Stored("natpmp"), std::string{"false"});
        QVERIFY(m_node->port_mappings.empty());
        g_args.ForceSetValue("-listen", "1");
        QVERIFY(model->setOption(OptionsModel::MapPortUPnP, true));
        // The node receives both switches on every change, so the pair holds the new UPnP value
        // together with the NAT-PMP value stored above.
        QCOMPARE(m_node->port_mappings, (std::vector<std::pair<bool, bool>>{{true, false}}));

        // No connection manager to take the upload target: stored, applied at the next start.
        QVERIFY(model->setOption(OptionsModel::MaxUploadTarget, 500));
        QVERIFY(RwConfigText().find("maxuploadtarget=500") != std::string::npos);
        QVERIFY(model->isRestartRequired());

        // An option id beyond the table is ignored (the count itself: a value outside the
        // enumeration's range would be undefined behaviour, not a test of it).
        QVERIFY(model->setOption(OptionsModel::OptionIDRowCount, true));
    }

    void loadedWalletsTakeTheNewDefaults()
    {
        // A loaded wallet takes both defaults at once, with no restart.
        {
            // The node, wallet and model live in this block, and the model goes before the node it
            // refers to. What remains for the second half are the values in the global g_args.
            WalletLoaderNode node;
            std::vector<bilingual_str> warnings;
            auto made{node.loader().real().createWallet("w", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
            QVERIFY(made);
            // Dereferences twice, first the result of the creation and then the wallet interface
            // in it, to reach the object whose members are checked. The reference is valid only
            // while `made` lives.
            wallet::CWallet& object = *(*made)->walletObject();
            OptionsModel model{node};
            model.setRestartRequired(false);
            QVERIFY(model.setOption(OptionsModel::WalletRBF, false));
            QVERIFY(model.setOption(OptionsModel::AddressType, QStringLiteral("bech32")));
            {
                // Both members are read under the wallet's own mutex. The lock has a block of its
                // own, so it is released before the model is asked again.
                LOCK(object.m_wallet_mutex);
                QVERIFY(!object.m_signal_rbf);
                QCOMPARE(object.m_default_address_type, OutputType::BECH32);
            }
            QVERIFY(!model.isRestartRequired());
        }
        // A wallet the interface cannot hand over keeps its default until the next start.
        g_args.ForceSetValue("-walletrbf", common::SettingsValue{});
        // The first half left both arguments forced, and "-walletrbf" would already be 0. Putting
        // null in their place makes the changes below real changes again.
        g_args.ForceSetValue("-addresstype", common::SettingsValue{});
        FakeNode fake;
        OptionsModel model{fake};
        model.setRestartRequired(false);
        QVERIFY(model.setOption(OptionsModel::WalletRBF, false));
        QVERIFY(model.isRestartRequired());
        model.setRestartRequired(false);
        QVERIFY(model.setOption(OptionsModel::AddressType, QStringLiteral("mldsa44")));
        QVERIFY(model.isRestartRequired());
    }

    void policyValuesWithoutAPool()
    {
        auto model = initialisedModel();
        // A dust mode that does not parse is refused and nothing is stored.
        for (const char* bad : {"target:1", "mempool:0", "3.1415*target:10", "sometimes"}) {
            QVERIFY2(!model->setOption(OptionsModel::DustDynamic, QString::fromLatin1(bad)), bad);
            QCOMPARE(Stored("dustdynamic"), std::string{"null"});
        }
        QVERIFY(model->setOption(OptionsModel::DustDynamic, QStringLiteral("2*target:12")));
        QCOMPARE(Stored("dustdynamic"), std::string{"\"2*target:12\""});

        // The data-carrier cost in weight units is clamped, not wrapped.
        const uint32_t before = g_data_byte_weight.load();
        QVERIFY(model->setOption(OptionsModel::DatacarrierCost, 0.25));
        // The option is a cost per byte in virtual bytes, and one virtual byte is 4 weight units:
        // 0.25 * 4 = 1. Likewise 1.3 * 4 = 5.2 is cut to 5. 2147483647 * 4 = 8,589,934,588 does
        // not fit 32 bits and becomes the largest uint32_t.
        QCOMPARE(g_data_byte_weight.load(), 1u);
        QVERIFY(model->setOption(OptionsModel::DatacarrierCost, 1.3));
        QCOMPARE(g_data_byte_weight.load(), 5u);
        QVERIFY(model->setOption(OptionsModel::DatacarrierCost, 2147483647.0));
        QCOMPARE(g_data_byte_weight.load(), std::numeric_limits<uint32_t>::max());
        g_data_byte_weight = before;

        // Block options count thousands; the next template reads them.
        QVERIFY(model->setOption(OptionsModel::BlockMaxWeight, 4000));
        QCOMPARE(g_args.GetStringArg("-blockmaxweight", ""), std::string{"4000000"});
        QVERIFY(RwConfigText().find("blockmaxweight=4000000") != std::string::npos);
        node::BlockAssemblerOptions options;
        // Uses the node's own reader for block templates, so the test shows that the forced
        // argument reaches block creation with no further step.
        node::ReadBlockCreateOptions(g_args, options);
        QCOMPARE(options.nBlockMaxWeight, uint64_t{4'000'000});
        QCOMPARE(model->getOption(OptionsModel::BlockMaxWeight).toLongLong(), qlonglong{4000});
        QVERIFY(model->setOption(OptionsModel::BlockMinTxFee, qlonglong{1000}));
        // The fee is given in the smallest unit and written as a coin amount: 1000 / 100,000,000 =
        // 0.00001, without trailing zeros. Reading the option back turns it into 1000 again.
        QCOMPARE(g_args.GetStringArg("-blockmintxfee", ""), std::string{"0.00001"});
        QCOMPARE(model->getOption(OptionsModel::BlockMinTxFee).toLongLong(), qlonglong{1000});

        // Written on every call, even unchanged.
        QVERIFY(model->setOption(OptionsModel::UlmenPolicy, QStringLiteral("strict")));
        // Deleting the file makes a skipped write visible: it exists again only if the second,
        // unchanged call wrote it.
        fs::remove(g_args.GetRWConfigFilePath());
        QVERIFY(model->setOption(OptionsModel::UlmenPolicy, QStringLiteral("strict")));
        QVERIFY(RwConfigText().find("ulmenpolicy=strict") != std::string::npos);
        QVERIFY(!model->isRestartRequired());

        // The orphan limit grows at the next start only.
        QVERIFY(model->setOption(OptionsModel::MaxOrphanTx, 200));
        QCOMPARE(g_args.GetIntValue("-maxorphantx", 0), int64_t{200});
    }
};

/** The live policy options on an in-process node whose pool holds 2,000 transactions. */
class OptionsModelLiveTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TempDir> m_dir;
    // Owns the chain state, pool, connection manager and peer manager. The members below only
    // borrow them, each built on the one above it, so they have to be taken down from the bottom
    // up.
    std::unique_ptr<test::NodeFixture> m_fixture;
    // Its unique_ptr members hold pointers that belong to the fixture. Destroying it without
    // release() would delete those objects a second time.
    std::unique_ptr<node::NodeContext> m_context;
    std::unique_ptr<SettingsNode> m_node;
    std::unique_ptr<OptionsModel> m_model;
    // A fixed seed gives the same transactions on every run, so a failure can be repeated. The
    // generator has no lock and must be used from one thread at a time.
    FastRandomContext m_rng{/*deterministic=*/true};

    CTxMemPool& pool() { return *m_context->mempool; }

    // Builds a transaction that spends output 0 of a random transaction id. Two of them
    // practically never share an input or depend on each other, and the coin they spend exists
    // nowhere.
    CTransactionRef randomSpend()
    {
        uint256 hash;
        for (auto& byte : hash) byte = static_cast<unsigned char>(m_rng.randbits(8));
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0});
        mtx.vout.emplace_back(100'000, CScript{} << OP_TRUE);
        return MakeTransactionRef(std::move(mtx));
    }

    /** Commits `count` unrelated transactions that entered at `time`, each padded to 1,000 vB. */
    void fill(int count, int64_t time)
    {
        // Staging and committing need both locks, taken in the order cs_main, then the pool. They
        // are held over the whole loop, so no other thread sees a half-filled pool.
        LOCK2(::cs_main, pool().cs);
        for (int i = 0; i < count; ++i) {
            const CTransactionRef tx = randomSpend();
            auto changes = CTxMemPool::StagedChanges::Create(pool());
            // The padding is counted in weight units, 4 to the virtual byte. The transaction has
            // 61 bytes and no witness, so its weight is 244 and 3756 is added to reach 4000, or
            // 1,000 vB.
            const int32_t padding = static_cast<int32_t>(4000 - GetTransactionWeight(*tx));
            // Entries are staged directly, without the acceptance checks, which would refuse
            // inputs that do not exist. All have the same size and the fee grows with `i`, so fee
            // rates rise from 1.000 to 2.999 per vB in a fill of 2000 and trimming has a clear
            // order.
            changes->StageNewEntry(tx, /*fee=*/1000 + i, time, /*entry_height=*/1, pool().GetSequence(), {}, false,
                                   padding, /*sigops_cost=*/0, LockPoints{});
            changes->Commit();
        }
    }

    /** Takes the fixture's components into a node context for the node interface; they stay
     *  owned by the fixture. */
    void adopt()
    {
        m_context = std::make_unique<node::NodeContext>();
        m_context->args = &g_args;
        // reset() here takes a borrowed pointer. The node interface expects the context to own its
        // parts, so ownership is only pretended until release() lets go again.
        m_context->mempool.reset(m_fixture->Chain().Mempool());
        m_context->chainman.reset(&m_fixture->Chainman());
        m_context->connman.reset(&m_fixture->Connman());
        m_context->peerman.reset(&m_fixture->Peerman());
        m_node = std::make_unique<SettingsNode>(*m_context);
    }

    void release()
    {
        // The model refers to the node and the node to the context, hence this order.
        // unique_ptr::release gives the pointers up without deleting, and only then may the
        // context be destroyed.
        m_model.reset();
        m_node.reset();
        // init() can stop before adopt() has run, and cleanup() still calls this function.
        if (!m_context) return;
        (void)m_context->mempool.release();
        (void)m_context->chainman.release();
        (void)m_context->connman.release();
        (void)m_context->peerman.release();
        m_context.reset();
    }

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }

    void init()
    {
        m_dir = std::make_unique<test::TempDir>();
        const std::string error = UseFreshSettingsDir(*m_dir, /*clear_command_line=*/false);
        QVERIFY2(error.empty(), error.c_str());
        QSettings().clear();
        m_fixture = std::make_unique<test::NodeFixture>();
        adopt();
        m_model = std::make_unique<OptionsModel>(*m_node);
        bilingual_str init_error;
        // The model starts while the pool is still empty; the transactions are added last. Every
        // test thus begins with 2000 fresh entries and default settings.
        QVERIFY(m_model->initSettings(init_error));
        fill(2000, GetTimeSeconds());
    }

    void cleanup()
    {
        // Returns to the real clock even if a test stopped early and did not reach its own reset.
        SetMockTimeSeconds(0);
        // Must come before the fixture goes, because the context still holds pointers into it.
        release();
        m_fixture.reset();
        g_args.WithSettingsLocked([](common::Settings& settings) { settings.forced_settings.clear(); });
    }

    void maxMempoolTrimsOnlyWhenLowered()
    {
        QCOMPARE(m_model->getOption(OptionsModel::MaxMempool).toInt(), 300);
        QCOMPARE(pool().size(), size_t{2000});

        QVERIFY(m_model->setOption(OptionsModel::MaxMempool, 400));
        // The option counts megabytes of 1,000,000 bytes, not MiB: 400 becomes 400,000,000.
        QCOMPARE(pool().CopyOptions().max_size_bytes, int64_t{400'000'000});
        QCOMPARE(pool().size(), size_t{2000});

        QVERIFY(m_model->setOption(OptionsModel::MaxMempool, 200));
        QCOMPARE(pool().CopyOptions().max_size_bytes, int64_t{200'000'000});
        QCOMPARE(g_args.GetStringArg("-maxmempool", ""), std::string{"200"});
        QVERIFY(RwConfigText().find("maxmempool=200") != std::string::npos);
        // The limit went down, but the pool uses less than 200 MB, so nothing is evicted. Lowering
        // alone does not cost transactions, only falling below the usage does.
        QCOMPARE(pool().size(), size_t{2000});

        // Below what the pool uses: the cheapest transactions leave at once.
        const uint64_t usage = pool().DynamicMemoryUsage();
        QVERIFY(m_model->setOption(OptionsModel::MaxMempool, 1));
        QVERIFY(pool().DynamicMemoryUsage() <= 1'000'000);
        QVERIFY(pool().DynamicMemoryUsage() < usage);
        // Both ends are checked: something was evicted, and the pool was trimmed to the limit
        // instead of emptied.
        QVERIFY(pool().size() > 0 && pool().size() < 2000);
        QVERIFY(!m_model->isRestartRequired());
    }

    void expiryDropsOldEntries()
    {
        // These entries are 48 hours old, while init() added its 2000 with the present time. An
        // expiry of 24 hours lies between the two ages and separates them cleanly.
        fill(500, GetTimeSeconds() - 48 * 3600);
        QCOMPARE(pool().size(), size_t{2500});
        QCOMPARE(m_model->getOption(OptionsModel::MempoolExpiry).toInt(), 336);
        QVERIFY(m_model->setOption(OptionsModel::MempoolExpiry, 24));
        // The option counts hours and the pool seconds: 24 * 3600 = 86,400. The change takes
        // effect at once, so the 500 old entries are already gone on the next line.
        QCOMPARE(pool().CopyOptions().expiry, int64_t{86'400});
        QCOMPARE(pool().size(), size_t{2000});
        QCOMPARE(g_args.GetStringArg("-mempoolexpiry", ""), std::string{"24"});
    }

    // A live policy row whose read-write configuration file refuses the change keeps the value
    // in force in the running node (no pool option changed, no argument forced, no transaction
    // trimmed, no restart mark) and says so, naming the file and the entry.
    void aPolicyRowTheFileRefusedIsNotApplied()
    {
        struct Case {
            OptionsModel::OptionID option;
            const char* name; //!< the entry the refusal names
            QVariant stored, refused;
        };
        // Both limits are process-wide variables. Storing the starting value 20 changes them, so
        // they are saved here and put back after the loop.
        const uint32_t bytes_per_sigop{g_bytes_per_sigop.load()};
        const uint32_t bytes_per_sigop_strict{g_bytes_per_sigop_strict.load()};
        // DatacarrierSize appears three times because the entry named in the refusal depends on
        // the change: going to 0 names the switch "datacarrier", while going to 40 names
        // "datacarriersize", from 0 as well as from 83.
        for (const Case& c : {
                 Case{OptionsModel::UlmenPolicy, "ulmenpolicy", QStringLiteral("strict"), QStringLiteral("lax")},
                 Case{OptionsModel::MempoolReplacement, "mempoolreplacement", QStringLiteral("never"),
                      QStringLiteral("fee,optin")},
                 Case{OptionsModel::MaxOrphanTx, "maxorphantx", 100, 50},
                 Case{OptionsModel::MaxMempool, "maxmempool", 300, 1},
                 Case{OptionsModel::IncrementalRelayFee, "incrementalrelayfee", qlonglong{1000}, qlonglong{2000}},
                 Case{OptionsModel::MempoolExpiry, "mempoolexpiry", 300, 24},
                 Case{OptionsModel::RejectUnknownScripts, "acceptnonstdtxn", true, false},
                 Case{OptionsModel::RejectSpkReuse, "spkreuse", false, true},
                 Case{OptionsModel::MinRelayTxFee, "minrelaytxfee", qlonglong{1000}, qlonglong{2000}},
                 Case{OptionsModel::BytesPerSigOp, "bytespersigop", uint{20}, uint{30}},
                 Case{OptionsModel::BytesPerSigOpStrict, "bytespersigopstrict", uint{20}, uint{30}},
                 Case{OptionsModel::LimitAncestorCount, "limitancestorcount", qlonglong{25}, qlonglong{30}},
                 Case{OptionsModel::LimitAncestorSize, "limitancestorsize", qlonglong{101}, qlonglong{120}},
                 Case{OptionsModel::LimitDescendantCount, "limitdescendantcount", qlonglong{25}, qlonglong{30}},
                 Case{OptionsModel::LimitDescendantSize, "limitdescendantsize", qlonglong{101}, qlonglong{120}},
                 Case{OptionsModel::RejectBareMultisig, "permitbaremultisig", true, false},
                 Case{OptionsModel::DatacarrierSize, "datacarrier", 83, 0},
                 Case{OptionsModel::DatacarrierSize, "datacarriersize", 0, 40},
                 Case{OptionsModel::DatacarrierSize, "datacarriersize", 83, 40},
                 Case{OptionsModel::DustRelayFee, "dustrelayfee", qlonglong{3000}, qlonglong{4000}},
                 Case{OptionsModel::BlockMinTxFee, "blockmintxfee", qlonglong{1000}, qlonglong{2000}},
                 Case{OptionsModel::BlockMaxSize, "blockmaxsize", 100, 200},
                 Case{OptionsModel::BlockPrioritySize, "blockprioritysize", 50, 60},
                 Case{OptionsModel::BlockMaxWeight, "blockmaxweight", 3000, 4000},
             }) {
            QVERIFY2(m_model->setOption(c.option, c.stored), c.name);
            m_model->setRestartRequired(false);
            // The comparison uses what getOption returns after the starting value, not `c.stored`,
            // so it also holds where the option reads back in another form.
            const QVariant in_force{m_model->getOption(c.option)};
            // A copy of the options, not a view of them, so it keeps the old values if the refused
            // change were to reach the pool.
            const CTxMemPool::Options opts{pool().CopyOptions()};
            const size_t transactions{pool().size()};
            const std::string rw_config{RwConfigText()};
            QSignalSpy not_written(m_model.get(), &OptionsModel::rwConfigNotWritten);
            RefuseRwConfigRewrites();
            const bool taken = m_model->setOption(c.option, c.refused);
            common::detail::g_replace_files = &ReplaceFilesDurably;
            QVERIFY2(!taken, c.name);
            QCOMPARE(m_model->getOption(c.option), in_force);
            QCOMPARE(pool().size(), transactions);
            QCOMPARE(pool().CopyOptions().max_datacarrier_bytes, opts.max_datacarrier_bytes);
            QCOMPARE(pool().CopyOptions().max_size_bytes, opts.max_size_bytes);
            QCOMPARE(pool().CopyOptions().expiry, opts.expiry);
            QCOMPARE(RwConfigText(), rw_config);
            QVERIFY2(!m_model->isRestartRequired(), c.name);
            QCOMPARE(not_written.count(), 1);
            QCOMPARE(not_written[0][0].toString(),
                     QString::fromStdString(fs::PathToString(g_args.GetRWConfigFilePath())));
            QCOMPARE(not_written[0][1].toString(), QString{c.name});
        }
        g_bytes_per_sigop = bytes_per_sigop;
        g_bytes_per_sigop_strict = bytes_per_sigop_strict;
    }

    void poolFlagsAndTexts()
    {
        QVERIFY(m_model->setOption(OptionsModel::DatacarrierSize, 0));
        // Zero switches data carriers off: the pool holds no limit at all, which is different from
        // a limit of 0, and the option reads back as 0.
        QVERIFY(!pool().CopyOptions().max_datacarrier_bytes.has_value());
        QVERIFY(RwConfigText().find("datacarrier=0") != std::string::npos);
        QCOMPARE(m_model->getOption(OptionsModel::DatacarrierSize).toInt(), 0);
        QVERIFY(m_model->setOption(OptionsModel::DatacarrierSize, 83));
        QCOMPARE(pool().CopyOptions().max_datacarrier_bytes, std::optional<uint32_t>{83});
        QVERIFY(RwConfigText().find("datacarrier=1") != std::string::npos);
        QVERIFY(RwConfigText().find("datacarriersize=83") != std::string::npos);

        QVERIFY(m_model->setOption(OptionsModel::MempoolReplacement, QStringLiteral("never")));
        QCOMPARE(pool().CopyOptions().rbf_policy, RBFPolicy::NEVER);
        // One option drives two settings: the replacement policy text also sets "mempoolfullrbf",
        // to "0" for NEVER and to "1" for ALWAYS.
        QCOMPARE(Stored("mempoolfullrbf"), std::string{"\"0\""});
        QVERIFY(m_model->setOption(OptionsModel::MempoolReplacement, QStringLiteral("fee,-optin")));
        QCOMPARE(pool().CopyOptions().rbf_policy, RBFPolicy::ALWAYS);
        QCOMPARE(Stored("mempoolfullrbf"), std::string{"\"1\""});

        const TRUCPolicy truc = pool().CopyOptions().truc_policy;
        QVERIFY(m_model->setOption(OptionsModel::MempoolTRUC, QStringLiteral("Accept")));
        // The text is stored exactly as given, but with its capital letter it does not change the
        // policy in the pool.
        QCOMPARE(pool().CopyOptions().truc_policy, truc);
        QCOMPARE(Stored("mempooltruc"), std::string{"\"Accept\""});

        // Bare public keys are refused by default.
        QCOMPARE(m_model->getOption(OptionsModel::RejectBarePubkey), QVariant{true});
        QVERIFY(m_model->setOption(OptionsModel::RejectBarePubkey, false));
        QVERIFY(pool().CopyOptions().permit_bare_pubkey);
        // The option says "reject" and the setting says "permit", so the value is inverted on its
        // way: rejecting false is stored as permitting true.
        QCOMPARE(Stored("permitbarepubkey"), std::string{"true"});
        QVERIFY(m_model->setOption(OptionsModel::RejectBarePubkey, true));
        QVERIFY(!pool().CopyOptions().permit_bare_pubkey);
        QCOMPARE(Stored("permitbarepubkey"), std::string{"false"});

        QVERIFY(m_model->setOption(OptionsModel::PermitEphemeral, QStringLiteral("-anchor,send,-dust")));
        QCOMPARE(m_model->getOption(OptionsModel::PermitEphemeral).toString(), QStringLiteral("-anchor,send,-dust"));
        QVERIFY(m_model->setOption(OptionsModel::PermitEphemeral, QStringLiteral("-anchor,-send,dust")));
        // With neither anchor nor send permitted the option reads back as "reject", not as the
        // text that was set. Permitting dust does not count by itself.
        QCOMPARE(m_model->getOption(OptionsModel::PermitEphemeral).toString(), QStringLiteral("reject"));

        QVERIFY(m_model->setOption(OptionsModel::MinRelayTxFee, qlonglong{1000}));
        QCOMPARE(pool().CopyOptions().min_relay_feerate.GetFeePerK(), CAmount{1000});
        QVERIFY(RwConfigText().find("minrelaytxfee=0.00001") != std::string::npos);

        QVERIFY(m_model->setOption(OptionsModel::LimitDescendantSize, qlonglong{200}));
        // The option counts thousands of virtual bytes, so 200 becomes 200,000.
        QCOMPARE(pool().CopyOptions().limits.descendant_size_vbytes, int64_t{200'000});

        // A dust rate above the one in force takes over directly.
        const CAmount in_force = pool().GetDustRelayFeerate().GetFeePerK();
        QVERIFY(m_model->setOption(OptionsModel::DustRelayFee, qlonglong{in_force + 500}));
        QCOMPARE(pool().GetDustRelayFeerate().GetFeePerK(), in_force + 500);

        QVERIFY(m_model->setOption(OptionsModel::MaxUploadTarget, 500));
        // The upload target is in MiB: 500 * 1,048,576 = 524,288,000. A connection manager exists
        // here and takes the value at once, so no restart is asked for, unlike in
        // changesAndTheirMarks.
        QCOMPARE(m_fixture->Connman().GetMaxOutboundTarget(), uint64_t{524'288'000});
        QVERIFY(!m_model->isRestartRequired());

        QVERIFY(m_model->setOption(OptionsModel::RejectSpkReuse, true));
        // A running pool does not help this option: it still takes effect at the next start only.
        QVERIFY(m_model->isRestartRequired());
    }

    void loweredOrphanLimitEvicts()
    {
        // Out of the initial download (the genesis tip is recent at this clock), so peers'
        // transactions are judged and those with unknown parents kept as orphans.
        SetMockTimeSeconds(int64_t{m_fixture->Chain().Tip()->nTime} + 60);
        {
            // The lock has its own block, so it is released before the peer is added and messages
            // are handled.
            LOCK(::cs_main);
            m_fixture->Chainman().UpdateIBDStatus();
        }
        QVERIFY(!m_fixture->Chainman().InInitialBlockDownload());
        CNode* peer = m_fixture->AddPeer(ConnectionType::INBOUND);
        // Comes before the first delivery, because a peer's transactions are taken up only after
        // the version handshake.
        m_fixture->Handshake(*peer);
        for (int i = 0; i < 30; ++i) {
            CMutableTransaction mtx;
            // Only the input of the random transaction is used. Its parent is unknown to the node,
            // so each of the 30 transactions ends up as an orphan.
            mtx.vin.emplace_back(randomSpend()->vin[0].prevout);
            mtx.vout.emplace_back(50'000, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x42));
            DataStream stream;
            // Writes the transaction in the network format with witness data allowed, the form in
            // which a "tx" message carries it.
            ParamsStream ps{stream, TX_WITH_WITNESS};
            ps << CTransaction{mtx};
            const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
            m_fixture->Deliver(*peer, "tx", {bytes, bytes + stream.size()});
        }
        QCOMPARE(m_fixture->Peerman().GetOrphanTransactions().size(), size_t{30});

        QVERIFY(m_model->setOption(OptionsModel::MaxOrphanTx, 10));
        // Lowering the limit evicts at once: 20 of the 30 orphans leave during the setOption call.
        QCOMPARE(m_fixture->Peerman().GetOrphanTransactions().size(), size_t{10});
        QCOMPARE(g_args.GetIntValue("-maxorphantx", 0), int64_t{10});
        // A larger limit is stored and forced; the peer manager takes it at the next start.
        QVERIFY(m_model->setOption(OptionsModel::MaxOrphanTx, 200));
        QCOMPARE(g_args.GetIntValue("-maxorphantx", 0), int64_t{200});
        QVERIFY(RwConfigText().find("maxorphantx=200") != std::string::npos);
        QCOMPARE(m_fixture->Peerman().GetOrphanTransactions().size(), size_t{10});
        SetMockTimeSeconds(0);
    }

    void liveChangesRaceNoReader()
    {
        // Acceptance on another thread reads the pool's options while the interface changes
        // them; under ThreadSanitizer an unlocked access shows up here.
        std::atomic<bool> stop{false};
        // From here until the join this thread alone uses randomSpend() and so m_rng. The loop on
        // the main thread must not call it.
        std::thread acceptance{[&] {
            while (!stop.load()) {
                LOCK(::cs_main);
                (void)AcceptToMemoryPool(m_fixture->Chainman().ActiveChainstate(), randomSpend(), GetTimeSeconds(), {},
                                         /*test_only=*/true);
                (void)pool().CopyOptions();
                std::this_thread::yield();
            }
        }};
        // The values change on every pass, so each call is a real change: the size falls from 300
        // to 251, the fee rises, and the data carrier limit switches between off (0, 3, 6 and so
        // on) and on.
        for (int i = 0; i < 50; ++i) {
            QVERIFY(m_model->setOption(OptionsModel::MaxMempool, 300 - i));
            QVERIFY(m_model->setOption(OptionsModel::MinRelayTxFee, qlonglong{100 + i}));
            QVERIFY(m_model->setOption(OptionsModel::RejectParasites, i % 2 == 0));
            QVERIFY(m_model->setOption(OptionsModel::DatacarrierSize, i % 3 == 0 ? 0 : 40 + i));
        }
        stop = true;
        // The thread uses `stop` and the fixture by reference, so it must have ended before the
        // function returns and cleanup() takes the node down.
        acceptance.join();
        // The last pass has i = 49, and 300 - 49 = 251 megabytes.
        QCOMPARE(pool().CopyOptions().max_size_bytes, int64_t{251'000'000});
    }
};

// Both classes carry Q_OBJECT inside a source file, so the moc output has to be included after
// their definitions, as the last line does.
GUI_TEST_CLASS(OptionsModelTests)
GUI_TEST_CLASS(OptionsModelLiveTests)

#include "optionsmodel_tests.moc"
