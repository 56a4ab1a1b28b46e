// The settings model's one-time move of older Qt keys into node settings, and the reset of every
// setting with a backup of the Qt store.

#include <qt/optionsmodel.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <node/caches.h>
#include <qt/guiutil.h>
#include <util/fs.h>
#include <util/logging.h>

#include <QDebug>
#include <QSettings>

#include <algorithm>
#include <exception>
#include <limits>

namespace {

/** The layout version the migration leaves in "nSettingsVersion". */
constexpr int SETTINGS_VERSION{290601};
/** The smallest prune target the node accepts, in MiB. */
constexpr int64_t MIN_PRUNE_TARGET_MIB{550};

struct MovedKey {
    const char* key;
    OptionsModel::OptionID option;
};

/** The keys older releases kept in the Qt store, in the order they move. */
constexpr MovedKey MOVED_KEYS[] = {
    {"nDatabaseCache", OptionsModel::DatabaseCache},
    {"nThreadsScriptVerif", OptionsModel::ThreadsScriptVerif},
    {"bSpendZeroConfChange", OptionsModel::SpendZeroConfChange},
    {"external_signer_path", OptionsModel::ExternalSignerPath},
    {"fUseUPnP", OptionsModel::MapPortUPnP},
    {"fUseNatpmp", OptionsModel::MapPortNatpmp},
    {"fListen", OptionsModel::Listen},
    {"server", OptionsModel::Server},
    {"nPruneSize", OptionsModel::PruneSizeMiB},
    {"bPrune", OptionsModel::Prune},
    {"addrProxy", OptionsModel::ProxyIP},
    {"fUseProxy", OptionsModel::ProxyUse},
    {"addrSeparateProxyTor", OptionsModel::ProxyIPTor},
    {"fUseSeparateProxyTor", OptionsModel::ProxyUseTor},
    {"language", OptionsModel::Language},
};

/** Gigabytes (10^9 bytes) as whole MiB, at least the node's smallest prune target. */
int PruneMiBFromGB(qlonglong gigabytes)
{
    const __int128 mib = __int128{std::max<qlonglong>(gigabytes, 0)} * 1'000'000'000 / 1'048'576;
    return static_cast<int>(std::clamp<__int128>(mib, MIN_PRUNE_TARGET_MIB, std::numeric_limits<int>::max()));
}

} // namespace

void OptionsModel::migrateSettings()
{
    QSettings settings;
    const int version = settings.value(QStringLiteral("nSettingsVersion"), 0).toInt();
    if (version <= 290600) {
        // Releases before 130000 stored 100 for "automatic".
        if (version < 130000 && settings.contains(QStringLiteral("nDatabaseCache")) &&
            settings.value(QStringLiteral("nDatabaseCache")).toLongLong() == 100) {
            settings.setValue(QStringLiteral("nDatabaseCache"), qlonglong(node::GetDefaultDbCacheBytes() >> 20));
        }
        settings.setValue(QStringLiteral("nSettingsVersion"), SETTINGS_VERSION);
    }
    // An unfilled format text that an older release stored as the address.
    for (const QString& key : {QStringLiteral("addrProxy"), QStringLiteral("addrSeparateProxyTor")}) {
        if (settings.contains(key) && settings.value(key).toString().endsWith(QLatin1String("%2"))) {
            settings.setValue(key, GetDefaultProxyAddress());
        }
    }

    for (const MovedKey& moved : MOVED_KEYS) {
        const QString key = QString::fromLatin1(moved.key);
        if (!settings.contains(key)) continue;
        const QVariant value = settings.value(key);
        // A value the node already has wins; the old key goes either way.
        if (m_node.getStoredSetting(SettingName(moved.option)).IsNull()) {
            switch (moved.option) {
            case ProxyIP:
            case ProxyIPTor: {
                const ProxySetting proxy = ParseProxyString(value.toString());
                // Only StartAtStartup and DustDynamic can be refused, and neither is moved here.
                (void)setOption(moved.option, proxy.ip);
                (void)setOption(moved.option == ProxyIP ? ProxyPort : ProxyPortTor, proxy.port);
                break;
            }
            case PruneSizeMiB: (void)setOption(PruneSizeMiB, PruneMiBFromGB(value.toLongLong())); break;
            case Prune: (void)setOption(Prune, value.toBool() ? int{Qt::Checked} : int{Qt::Unchecked}); break;
            default: (void)setOption(moved.option, value); break;
            }
        }
        settings.remove(key);
    }
    m_node.interactParameters();
}

void OptionsModel::resetSettings()
{
    m_node.resetStoredSettings();

    const QString backup = GUIUtil::FsPathToQString(g_args.ResolveDataDir(/*net_specific=*/true) / "guisettings.ini.bak");
    qInfo() << "Backing up GUI settings to" << backup;
    QSettings settings;
    {
        QSettings copy(backup, QSettings::IniFormat);
        copy.clear();
        for (const QString& key : settings.allKeys()) copy.setValue(key, settings.value(key));
        copy.sync();
    }

    const QString data_dir = settings.value(QStringLiteral("strDataDir"), GUIUtil::DefaultDataDirText()).toString();
    try {
        g_args.ResetRwConfigFile();
    } catch (const std::exception& e) {
        LogWarning("Could not move the read-write configuration file aside: %s\n", e.what());
    }
    settings.clear();
    settings.setValue(QStringLiteral("strDataDir"), data_dir);
    // The prune choice of this run came from the moved file; it is stored again.
    if (g_args.RwConfigHasPrune()) applyPruneChoice(static_cast<int>(g_args.GetIntValue("-prune", 0)));
    settings.setValue(QStringLiteral("fReset"), true);
    // An entry that cannot be removed stays, and the option reads it back as on.
    if (GUIUtil::IsStartOnSystemStartup()) (void)GUIUtil::SetStartOnSystemStartup(false);
}
