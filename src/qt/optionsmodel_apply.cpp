// The settings model's writing side for the interface, network, storage, wallet and peer-service
// options: which stores a change goes to, the remembered "-prev" values of switched-off proxies
// and pruning, the restart mark, and the live effects on port mapping and the upload target. The
// live policy options are optionsmodel_policy.cpp.

#include <qt/optionsmodel.h>

#include <blockfilter.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <node/context.h>
#include <qt/guiutil.h>
#include <util/logging.h>
#include <wallet/wallet.h>

#include <QSettings>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>

namespace {

// Where a switch is both written to the file and forced into the running process, both take this
// text, so they agree.
std::string FlagText(bool b) { return b ? "1" : "0"; }

} // namespace

// Callers run this before ForceSetValue and before touching wallets or connections, so returning
// at once on false leaves the running process as it was.
bool OptionsModel::writeRwConfig(const std::string& setting, const std::map<std::string, std::string>& changes,
                                 const std::set<std::string>& file_only)
{
    // A file that cannot be replaced keeps its old content, and so the setting keeps its value:
    // applied for this run only, the change would be lost at the next start unnoticed.
    try {
        // All entries of the map go into one rewrite, so settings that depend on each other, such
        // as a service and its index, are accepted or refused together.
        g_args.RewriteRwConfigFile(changes, /*also_settings_json=*/true, file_only);
        return true;
    } catch (const std::exception& e) {
        LogWarning("Could not write \"%s\" to the read-write configuration file: %s\n", setting, e.what());
    }
    m_store_failed = true;
    Q_EMIT rwConfigNotWritten(QString::fromStdString(fs::PathToString(g_args.GetRWConfigFilePath())),
                              QString::fromStdString(setting));
    return false;
}

// An invalid value never counts as a change. The comparison uses the same suffix as the later
// write, so an edit of a "-prev" value is measured against the remembered value and not the one in
// use.
bool OptionsModel::changed(OptionID option, const QVariant& value, const std::string& suffix) const
{
    return value.isValid() && value != getOption(option, suffix);
}

// Call this after ForceSetValue: a wallet loaded afterwards then finds the new text, and those
// already loaded are reached by the loop.
void OptionsModel::updateWalletDefaults(const std::function<void(wallet::CWallet&)>& set)
{
    // Wallets loaded later read "-walletrbf" and "-addresstype", which now hold the forced text. A
    // loaded wallet takes the new default through its own setter, under its own lock; one the
    // interface cannot hand over keeps its old default until the next start.
    const node::NodeContext* context = m_node.context();
    // Without a wallet loader there are no loaded wallets to update, so no restart is marked; the
    // test has to come before walletLoader() is used.
    if (!context || !context->wallet_loader) return;
    for (const std::unique_ptr<interfaces::Wallet>& wallet : m_node.walletLoader().getWallets()) {
        wallet::CWallet* object = wallet ? wallet->walletObject() : nullptr;
        if (object) {
            set(*object);
        } else {
            // One unreachable wallet is enough for the mark; the loop goes on, so the remaining
            // wallets still get the new default.
            setRestartRequired(true);
        }
    }
}

// Node settings mostly follow one order: return early when nothing changed, store, then force or
// apply, then mark the restart. Storing first means a refusal leaves the value in force untouched.
// A break gives true, also for an unchanged or ignored value. The proxy and prune helpers call
// back in here with "-prev"; the interface-only cases ignore the suffix.
bool OptionsModel::setOption(OptionID option, const QVariant& value, const std::string& suffix)
{
    // Each call, nested ones included, opens its own object; QSettings objects on the same store
    // within one process see each other's changes at once.
    QSettings settings;
    switch (option) {
    case StartAtStartup: return GUIUtil::SetStartOnSystemStartup(value.toBool());
    case ShowTrayIcon:
        m_show_tray_icon = value.toBool();
        // The key holds the opposite of the member: showing the icon stores false. Code reading
        // this key has to invert it again.
        settings.setValue(QStringLiteral("fHideTrayIcon"), !m_show_tray_icon);
        Q_EMIT showTrayIconChanged(m_show_tray_icon);
        break;
    case MinimizeToTray:
        m_minimize_to_tray = value.toBool();
        settings.setValue(QStringLiteral("fMinimizeToTray"), m_minimize_to_tray);
        break;
    case NetworkPort:
        // A key that was never written reads as an invalid QVariant, so the first valid port
        // counts as a change.
        if (settings.value(QStringLiteral("nNetworkPort")) == value) break;
        // An emptied field stores the selected chain's default port as a number instead of
        // removing the key.
        if (value.toString().isEmpty()) {
            settings.setValue(QStringLiteral("nNetworkPort"), int{Params().GetDefaultPort()});
        } else {
            settings.setValue(QStringLiteral("nNetworkPort"), int{static_cast<uint16_t>(value.toInt())});
        }
        setRestartRequired(true);
        break;
    case MapPortUPnP:
    case MapPortNatpmp:
        if (!changed(option, value, suffix)) break;
        if (!storeOption(option, suffix, common::SettingsValue{value.toBool()})) return false;
        // When the node does not listen, the choice is only stored and the running port mapping is
        // left alone.
        if (g_args.GetBoolValue("-listen", true)) {
            // setPortMapping takes both switches together, so the one not being edited is read
            // back through getOption.
            const bool upnp = option == MapPortUPnP ? value.toBool() : getOption(MapPortUPnP).toBool();
            const bool natpmp = option == MapPortNatpmp ? value.toBool() : getOption(MapPortNatpmp).toBool();
            m_node.setPortMapping(upnp, natpmp);
        }
        break;
    case MinimizeOnClose:
        m_minimize_on_close = value.toBool();
        settings.setValue(QStringLiteral("fMinimizeOnClose"), m_minimize_on_close);
        break;
    case ProxyUse:
    case ProxyIP:
    case ProxyPort:
    case ProxyUseTor:
    case ProxyIPTor:
    case ProxyPortTor: return setProxyOption(option, value, suffix);
    case DisplayUnit: setDisplayUnit(value); break;
    case DisplayAddresses:
        m_display_addresses = value.toBool();
        settings.setValue(QStringLiteral("bDisplayAddresses"), m_display_addresses);
        break;
    case ThirdPartyTxUrls:
        if (m_third_party_tx_urls == value.toString()) break;
        m_third_party_tx_urls = value.toString();
        settings.setValue(QStringLiteral("strThirdPartyTxUrls"), m_third_party_tx_urls);
        setRestartRequired(true);
        break;
    case Language:
        if (!changed(option, value, suffix)) break;
        if (!storeOption(option, suffix, common::SettingsValue{value.toString().toStdString()})) return false;
        setRestartRequired(true);
        break;
    case FontForMoney: {
        // A QVariant that holds no FontChoice yields a default-constructed variant, which is its
        // first alternative with value 0, the embedded font.
        const FontChoice choice = value.value<FontChoice>();
        if (choice == m_font_money) break;
        settings.setValue(QStringLiteral("FontForMoney"), FontChoiceToString(choice));
        // The member has to be set before the signal, because moneyFont() derives the emitted font
        // from it.
        m_font_money = choice;
        Q_EMIT fontForMoneyChanged(moneyFont());
        break;
    }
    case FontForQRCodes: {
        const FontChoice choice = value.value<FontChoice>();
        if (choice == m_font_qrcodes) break;
        settings.setValue(QStringLiteral("FontForQRCodes"), FontChoiceToString(choice));
        m_font_qrcodes = choice;
        // Unlike the money font signal, this one carries the choice itself, so the receiver has to
        // resolve it to a font.
        Q_EMIT fontForQRCodesChanged(m_font_qrcodes);
        break;
    }
    case PeersTabAlternatingRowColors:
        m_peers_tab_alternating_row_colors = value.toBool();
        settings.setValue(QStringLiteral("PeersTabAlternatingRowColors"), m_peers_tab_alternating_row_colors);
        Q_EMIT peersTabAlternatingRowColorsChanged(m_peers_tab_alternating_row_colors);
        break;
    case WalletRBF: {
        if (!changed(option, value, suffix)) break;
        const std::string text = FlagText(value.toBool());
        if (!writeRwConfig("walletrbf", {{"walletrbf", text}})) return false;
        g_args.ForceSetValue("-walletrbf", text);
        // The new default reaches loaded wallets here, so this case marks no restart itself;
        // updateWalletDefaults does so for a wallet it cannot reach.
        updateWalletDefaults([signal = value.toBool()](wallet::CWallet& wallet) { wallet.SetSignalRbf(signal); });
        break;
    }
    case CoinControlFeatures:
        m_coin_control_features = value.toBool();
        settings.setValue(QStringLiteral("fCoinControlFeatures"), m_coin_control_features);
        Q_EMIT coinControlFeaturesChanged(m_coin_control_features);
        break;
    case SubFeeFromAmount:
        m_sub_fee_from_amount = value.toBool();
        settings.setValue(QStringLiteral("SubFeeFromAmount"), m_sub_fee_from_amount);
        break;
    case ThreadsScriptVerif:
    case DatabaseCache:
        if (!changed(option, value, suffix)) break;
        if (!storeOption(option, suffix, common::SettingsValue{int64_t{value.toLongLong()}})) return false;
        setRestartRequired(true);
        break;
    case Prune:
    case PruneSizeMiB: return setPruneOption(option, value, suffix);
    case ExternalSignerPath:
        if (!changed(option, value, suffix)) break;
        if (!storeOption(option, suffix, common::SettingsValue{value.toString().toStdString()})) return false;
        setRestartRequired(true);
        break;
    case SpendZeroConfChange:
    case Listen:
    case Server:
        if (!changed(option, value, suffix)) break;
        if (!storeOption(option, suffix, common::SettingsValue{value.toBool()})) return false;
        setRestartRequired(true);
        break;
    case AddressType: {
        // The comparison is between types, not texts. An unset or unknown "-addresstype" counts as
        // MLDSA87, so choosing MLDSA87 then writes nothing.
        const OutputType in_force =
            OutputTypeFromName(g_args.GetStringArg("-addresstype", "")).value_or(OutputType::MLDSA87);
        const std::string text = value.toString().toStdString();
        const std::optional<OutputType> chosen = OutputTypeFromName(text);
        // Unknown names are ignored and still give true. The empty optional must be tested first,
        // since the second half dereferences it.
        if (!chosen || *chosen == in_force) break;
        if (!writeRwConfig("addresstype", {{"addresstype", text}})) return false;
        g_args.ForceSetValue("-addresstype", text);
        updateWalletDefaults([type = *chosen](wallet::CWallet& wallet) { wallet.SetDefaultAddressType(type); });
        Q_EMIT addresstypeChanged(*chosen);
        break;
    }
    case EnablePSBT:
        m_enable_psbt_controls = value.toBool();
        settings.setValue(QStringLiteral("enable_psbt_controls"), m_enable_psbt_controls);
        break;
    case MaskValues:
        m_mask_values = value.toBool();
        settings.setValue(QStringLiteral("mask_values"), m_mask_values);
        break;
    case MaxUploadTarget: {
        if (!changed(option, value, suffix)) break;
        if (!writeRwConfig("maxuploadtarget", {{"maxuploadtarget", value.toString().toStdString()}})) return false;
        node::NodeContext* context = m_node.context();
        if (context && context->connman) {
            // A negative target becomes 0 for the connection manager, while the file receives the
            // text as entered.
            const uint64_t mib = static_cast<uint64_t>(std::max<qlonglong>(0, value.toLongLong()));
            // Converts MiB to bytes: 500 becomes 500 << 20 = 524288000. The cap of 2^44 - 1 MiB is
            // applied before the shift, so no high bits are lost.
            const uint64_t bytes = std::min<uint64_t>(mib, std::numeric_limits<uint64_t>::max() >> 20) << 20;
            context->connman->SetMaxOutboundTarget(bytes);
        } else {
            // No connection manager to take the target now: it applies from the next start.
            setRestartRequired(true);
        }
        break;
    }
    case PeerBloomFilters:
        if (!changed(option, value, suffix)) break;
        if (!writeRwConfig("peerbloomfilters", {{"peerbloomfilters", FlagText(value.toBool())}})) return false;
        // "-peerbloomfilters" is not forced here, so the member carries the new choice until the
        // restart.
        m_peer_bloom_filters = value.toBool();
        setRestartRequired(true);
        break;
    case PeerBlockFilters: {
        const bool on = value.toBool();
        // Compared with the value in force, where an unset option counts as off.
        if (on == g_args.GetBoolValue("-peerblockfilters", false)) break;
        // Serving filters needs their index: switched on with the switch when it is not there.
        const bool with_index = on && !GetBlockFilterIndex(BlockFilterType::BASIC);
        // Both names get the same value, but "peercfilters" goes to the configuration file alone
        // and stays out of the settings file.
        std::map<std::string, std::string> changes{{"peerblockfilters", FlagText(on)}, {"peercfilters", FlagText(on)}};
        // Added only when switching on; switching the service off leaves the index setting as it
        // is.
        if (with_index) changes.emplace("blockfilterindex", "basic");
        if (!writeRwConfig("peerblockfilters", changes, /*file_only=*/{"peercfilters"})) return false;
        g_args.ForceSetValue("peerblockfilters", FlagText(on));
        if (with_index) g_args.ForceSetValue("blockfilterindex", "basic");
        setRestartRequired(true);
        break;
    }
    case BlockReconstructionExtraTxn:
        if (!changed(option, value, suffix)) break;
        if (!writeRwConfig("blockreconstructionextratxn",
                           {{"blockreconstructionextratxn", value.toString().toStdString()}})) {
            return false;
        }
        g_args.ForceSetValue("-blockreconstructionextratxn", value.toString().toStdString());
        setRestartRequired(true);
        break;
    // This size goes through storeOption, whereas the transaction count above goes through
    // writeRwConfig; in both cases the value is forced only after the write succeeded.
    case BlockReconstructionExtraTxnSize:
        if (!changed(option, value, suffix)) break;
        if (!storeOption(option, suffix, common::SettingsValue{int64_t{value.toLongLong()}})) return false;
        g_args.ForceSetValue("-blockreconstructionextratxnsize", value.toString().toStdString());
        setRestartRequired(true);
        break;
    case OptionIDRowCount: break;
    default:
        // Identifiers past the last row are ignored with true. Every other option without a case
        // above lands in setLivePolicyOption, so a new option that is not a live policy needs its
        // own case.
        if (option > OptionIDRowCount) break;
        return setLivePolicyOption(option, value, suffix);
    }
    return true;
}

// The three options of a proxy share one stored text, "host:port", which is empty while the proxy
// is off; its address then sits under the same name plus "-prev". Changing one part therefore
// rewrites the whole text. An empty suffix means the setting in use, and only that one marks a
// restart.
bool OptionsModel::setProxyOption(OptionID option, const QVariant& value, const std::string& suffix)
{
    const bool tor = option == ProxyUseTor || option == ProxyIPTor || option == ProxyPortTor;
    const OptionID use = tor ? ProxyUseTor : ProxyUse;
    const OptionID ip_option = tor ? ProxyIPTor : ProxyIP;
    const OptionID port_option = tor ? ProxyPortTor : ProxyPort;
    if (!changed(option, value, suffix)) return true;

    if (option == use) {
        const bool on = value.toBool();
        // The address in use is remembered while the proxy is off, so switching it on again
        // offers it; a file that refuses to remember it still takes the switch.
        if (suffix.empty() && !on) (void)setOption(use, true, "-prev");
        // This must follow the "-prev" write: once the text in use is emptied, the address can no
        // longer be taken from it. Switching off "host:9050" stores "host:9050" under "-prev" and
        // then an empty text here.
        if (!storeOption(option, suffix,
                         common::SettingsValue{
                             ProxyString(on, getOption(ip_option).toString(), getOption(port_option).toString())})) {
            return false;
        }
        if (suffix.empty()) {
            // The remembered address is cleared only after the main setting was accepted, so a
            // refused switch-on does not lose it.
            if (on) (void)storeOption(option, "-prev", common::SettingsValue{});
            setRestartRequired(true);
        }
        return true;
    }
    // An address edited while the proxy is off only changes the remembered one.
    if (suffix.empty() && !getOption(use).toBool()) {
        // The nested call has a non-empty suffix, so it skips this branch and ends by storing the
        // "-prev" text, without a restart mark.
        return setOption(option, value, "-prev");
    }
    // The half not being edited is read back: changing the port of "host:9050" to 9150 stores
    // "host:9150".
    const QString ip = option == ip_option ? value.toString() : getOption(ip_option).toString();
    const QString port = option == port_option ? value.toString() : getOption(port_option).toString();
    if (!storeOption(option, suffix, common::SettingsValue{ProxyString(true, ip, port)})) return false;
    if (suffix.empty()) setRestartRequired(true);
    return true;
}

// Prune and PruneSizeMiB share one setting: 0 is off, 1 manual, a larger number the target in MiB.
// A change in use goes to the settings file first, then to the configuration file, and marks a
// restart last; a "-prev" change touches the settings file only.
bool OptionsModel::setPruneOption(OptionID option, const QVariant& value, const std::string& suffix)
{
    if (!changed(option, value, suffix)) return true;
    // Text that is no number counts as unchecked, and any number other than 0 and 1 as checked.
    // Callers should pass the check state and not a bool, since true converts to 1 and would
    // select manual pruning.
    const auto check_state = [](const QVariant& v) {
        bool ok{false};
        const int state = v.toInt(&ok);
        if (!ok) return Qt::Unchecked;
        return state == 0 ? Qt::Unchecked : state == 1 ? Qt::PartiallyChecked : Qt::Checked;
    };

    // The settings file takes "prune" before the read-write configuration file, which overrides
    // it: when that file refuses the change, the settings file gets back what it held.
    const std::string name = SettingName(Prune);
    // Both values must be read before the first store below, "-prev" included, or the rollback
    // would put back values already changed.
    const common::SettingsValue stored = m_node.getStoredSetting(name);
    const common::SettingsValue stored_prev = m_node.getStoredSetting(name + "-prev");
    const auto write_rw_config = [&](const common::SettingsValue& setting) {
        if (writeRwConfig(name, {{name, setting.GetValStr()}})) return true;
        // writeRwConfig has already reported the failure, so a rollback that fails as well is only
        // logged.
        if (!m_node.updateStoredSetting(name, stored) || !m_node.updateStoredSetting(name + "-prev", stored_prev)) {
            LogWarning("Could not put \"%s\" back into the settings file\n", name);
        }
        return false;
    };

    if (option == Prune) {
        const Qt::CheckState state = check_state(value);
        const int size = getOption(PruneSizeMiB).toInt();
        // PruneSettingFromMiB requires a size of at least 1 for the checked state; without one
        // nothing is stored and the result is still true.
        if (state == Qt::Checked && size < 1) return true;
        const common::SettingsValue setting = PruneSettingFromMiB(state, size);
        // The target is remembered while automatic pruning is off; a file that refuses to
        // remember it still takes the switch.
        if (suffix.empty() && state != Qt::Checked) (void)setOption(Prune, int{Qt::Checked}, "-prev");
        if (!storeOption(Prune, suffix, setting)) return false;
        if (suffix.empty()) {
            if (!write_rw_config(setting)) return false;
            // Cleared last, once both files hold the new target.
            if (state == Qt::Checked) (void)storeOption(Prune, "-prev", common::SettingsValue{});
            setRestartRequired(true);
        }
        return true;
    }

    // The current state decides where a size goes: to the setting in use while pruning is
    // automatic, otherwise to "-prev", so that editing the number does not switch pruning on.
    const Qt::CheckState state = check_state(getOption(Prune));
    if (suffix.empty() && state != Qt::Checked) {
        return setOption(PruneSizeMiB, value, "-prev");
    }
    // Automatic pruning needs a positive target; a smaller value is not a size.
    if (value.toInt() < 1) return true;
    // Stored as the checked state, since a size only has meaning for automatic pruning: 2000 is
    // written as 2000.
    const common::SettingsValue setting = PruneSettingFromMiB(Qt::Checked, value.toInt());
    if (!storeOption(PruneSizeMiB, suffix, setting)) return false;
    if (suffix.empty()) {
        if (!write_rw_config(setting)) return false;
        if (state == Qt::Checked) setRestartRequired(true);
    }
    return true;
}
