// The settings model's table and reading side: the shared helpers of the option code, start-up
// (initSettings), getOption, the model's rows, the font choices and the output-type names.
// Writing an option is optionsmodel_apply.cpp (and optionsmodel_policy.cpp for the live policy
// options); migration and reset are optionsmodel_migrate.cpp.

#include <qt/optionsmodel.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <node/caches.h>
#include <qt/guiutil.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <QCoreApplication>
#include <QDebug>
#include <QSettings>

#include <map>
#include <stdexcept>

namespace {

/** The default of PruneSizeMiB: 2 GB in MiB. */
constexpr int DEFAULT_PRUNE_SIZE_MIB{1907};

/** The node options the initial check reads through getOption, in this order. */
constexpr OptionsModel::OptionID CHECKED_NODE_SETTINGS[] = {
    OptionsModel::DatabaseCache, OptionsModel::ThreadsScriptVerif, OptionsModel::SpendZeroConfChange,
    OptionsModel::ExternalSignerPath, OptionsModel::MapPortUPnP, OptionsModel::MapPortNatpmp, OptionsModel::Listen,
    OptionsModel::Server, OptionsModel::Prune, OptionsModel::ProxyUse, OptionsModel::ProxyUseTor,
    OptionsModel::Language,
};

// Shifting right by 20 divides by 1048576 and drops the remainder, so 471859200 bytes gives 450.
// getOption uses the result when no "dbcache" value is stored.
int64_t DefaultDbCacheMiB() { return static_cast<int64_t>(node::GetDefaultDbCacheBytes() >> 20); }

// The address and port offered while no proxy is configured. is_set is false, so a caller that
// falls back to this gets text to show without the proxy counting as switched on. The static lives
// as long as the program, which keeps the returned reference valid.
const ProxySetting& DefaultProxy()
{
    static const ProxySetting proxy{false, QStringLiteral("127.0.0.1"), QString::number(9050)};
    return proxy;
}

} // namespace

// ---- Shared helpers ------------------------------------------------------------------------

std::string SettingName(OptionsModel::OptionID option)
{
    // Options that are facets of one node setting share its name: the three proxy options all map
    // to "proxy", and Prune and PruneSizeMiB both map to "prune". Code that walks over the options
    // therefore has to expect the same name more than once.
    switch (option) {
    case OptionsModel::MapPortUPnP: return "upnp";
    case OptionsModel::MapPortNatpmp: return "natpmp";
    case OptionsModel::ProxyUse:
    case OptionsModel::ProxyIP:
    case OptionsModel::ProxyPort: return "proxy";
    case OptionsModel::ProxyUseTor:
    case OptionsModel::ProxyIPTor:
    case OptionsModel::ProxyPortTor: return "onion";
    case OptionsModel::Language: return "lang";
    case OptionsModel::WalletRBF: return "walletrbf";
    case OptionsModel::ThreadsScriptVerif: return "par";
    case OptionsModel::Prune:
    case OptionsModel::PruneSizeMiB: return "prune";
    case OptionsModel::DatabaseCache: return "dbcache";
    case OptionsModel::ExternalSignerPath: return "signer";
    case OptionsModel::SpendZeroConfChange: return "spendzeroconfchange";
    case OptionsModel::AddressType: return "addresstype";
    case OptionsModel::Listen: return "listen";
    case OptionsModel::Server: return "server";
    case OptionsModel::MaxUploadTarget: return "maxuploadtarget";
    case OptionsModel::PeerBloomFilters: return "peerbloomfilters";
    case OptionsModel::PeerBlockFilters: return "peerblockfilters";
    case OptionsModel::MempoolReplacement: return "mempoolreplacement";
    case OptionsModel::MempoolTRUC: return "mempooltruc";
    case OptionsModel::MaxOrphanTx: return "maxorphantx";
    case OptionsModel::MaxMempool: return "maxmempool";
    case OptionsModel::IncrementalRelayFee: return "incrementalrelayfee";
    case OptionsModel::MempoolExpiry: return "mempoolexpiry";
    case OptionsModel::RejectUnknownScripts: return "rejectunknownscripts";
    case OptionsModel::RejectUnknownWitness: return "rejectunknownwitness";
    case OptionsModel::RejectParasites: return "rejectparasites";
    case OptionsModel::RejectTokens: return "rejecttokens";
    case OptionsModel::SubDustFeePenalty: return "subdustfeepenalty";
    case OptionsModel::RejectSpkReuse: return "rejectspkreuse";
    case OptionsModel::MinRelayTxFee: return "minrelaytxfee";
    case OptionsModel::MinRelayCoinblocks: return "minrelaycoinblocks";
    case OptionsModel::MinRelayMaturity: return "minrelaymaturity";
    case OptionsModel::BytesPerSigOp: return "bytespersigop";
    case OptionsModel::BytesPerSigOpStrict: return "bytespersigopstrict";
    case OptionsModel::LimitAncestorCount: return "limitancestorcount";
    case OptionsModel::LimitAncestorSize: return "limitancestorsize";
    case OptionsModel::LimitDescendantCount: return "limitdescendantcount";
    case OptionsModel::LimitDescendantSize: return "limitdescendantsize";
    case OptionsModel::RejectBarePubkey: return "rejectbarepubkey";
    case OptionsModel::RejectBareMultisig: return "rejectbaremultisig";
    case OptionsModel::PermitEphemeral: return "permitephemeral";
    case OptionsModel::RejectBareAnchor: return "rejectbareanchor";
    case OptionsModel::RejectBareDatacarrier: return "rejectbaredatacarrier";
    case OptionsModel::MaxScriptSize: return "maxscriptsize";
    case OptionsModel::MaxTxLegacySigops: return "maxtxlegacysigops";
    case OptionsModel::DatacarrierCost: return "datacarriercost";
    case OptionsModel::DatacarrierSize: return "datacarriersize";
    case OptionsModel::RejectNonStdDatacarrier: return "rejectnonstddatacarrier";
    case OptionsModel::DustRelayFee: return "dustrelayfee";
    case OptionsModel::DustDynamic: return "dustdynamic";
    case OptionsModel::BlockMinTxFee: return "blockmintxfee";
    case OptionsModel::BlockMaxSize: return "blockmaxsize";
    case OptionsModel::BlockPrioritySize: return "blockprioritysize";
    case OptionsModel::BlockMaxWeight: return "blockmaxweight";
    case OptionsModel::BlockReconstructionExtraTxn: return "blockreconstructionextratxn";
    case OptionsModel::BlockReconstructionExtraTxnSize: return "blockreconstructionextratxnsize";
    // Options kept purely on the interface side end up here. initSettings depends on this
    // exception type to skip them while it walks over the rows, and getOption must not ask for a
    // stored node value for such an option.
    default: throw std::logic_error(tinyformat::format("GUI option %i has no corresponding node setting.", int{option}));
    }
}

// Stores a value under the option's node name plus suffix and returns whether the node accepted
// it. It does not report a refusal itself; storeOption adds that. The suffix "-prev" addresses the
// remembered value beside the current one, for example "prune-prev".
bool UpdateRwSetting(interfaces::Node& node, OptionsModel::OptionID option, const std::string& suffix,
                     const common::SettingsValue& value)
{
    const bool stored_as_text = option == OptionsModel::ThreadsScriptVerif || option == OptionsModel::Prune ||
                                option == OptionsModel::PruneSizeMiB || option == OptionsModel::DatabaseCache;
    // Older releases read these as text; a number would not survive their parser.
    if (stored_as_text && value.IsNum()) {
        // GetValStr gives the digits of the number, so 450 is stored as the string "450". Values
        // that are not numbers, including the null value applyPruneChoice passes to clear an
        // entry, take the plain path below.
        return node.updateStoredSetting(SettingName(option) + suffix, common::SettingsValue{value.GetValStr()});
    }
    return node.updateStoredSetting(SettingName(option) + suffix, value);
}

// Packs the checkbox state and the size into the single number the "prune" setting holds.
// getOption reverses it: 0 reads as Unchecked, 1 as PartiallyChecked, and a larger number such as
// 1907 as Checked with that size. The size is ignored unless the state is Checked.
common::SettingsValue PruneSettingFromMiB(Qt::CheckState prune_enabled, int prune_size_mib)
{
    Assert(prune_enabled != Qt::Checked || prune_size_mib >= 1);
    switch (prune_enabled) {
    case Qt::Unchecked: return common::SettingsValue{int64_t{0}};
    case Qt::PartiallyChecked: return common::SettingsValue{int64_t{1}};
    default: return common::SettingsValue{int64_t{prune_size_mib}};
    }
}

// Splits "host:port" text into its parts. Empty text, text that cannot be split and a missing or
// zero port all give the default proxy with is_set false, so callers need to test is_set before
// treating the address as configured.
ProxySetting ParseProxyString(const QString& proxy)
{
    if (proxy.isEmpty()) return DefaultProxy();
    // Starts at 0 so that text without a port is caught by the port == 0 test below.
    uint16_t port{0};
    std::string host;
    if (!SplitHostAndPort(proxy.toStdString(), port, host) || port == 0) return DefaultProxy();
    QString ip = QString::fromStdString(host);
    // A colon in the host means an IPv6 address, which arrives here without its brackets. They are
    // put back so that ProxyString can append ":port" unambiguously: "[::1]:9050" gives ip "[::1]"
    // and port "9050", which join to the same text again.
    if (ip.contains(':')) ip = QStringLiteral("[") + ip + QStringLiteral("]");
    return {true, ip, QString::number(port)};
}

// The counterpart of ParseProxyString. A proxy that is switched off becomes the empty string,
// which ParseProxyString reads back as not set; ip and port are then dropped, so a caller that
// wants to keep them has to store them separately.
std::string ProxyString(bool is_set, const QString& ip, const QString& port)
{
    return is_set ? (ip + QStringLiteral(":") + port).toStdString() : std::string{};
}

// Parsing this text gives is_set true, unlike DefaultProxy() itself. getOption takes just the ip
// and port from that result.
QString GetDefaultProxyAddress()
{
    return QStringLiteral("%1:%2").arg(DefaultProxy().ip, DefaultProxy().port);
}

// Asks the argument manager rather than the stored settings, so a signer given on the command line
// counts too. An empty value counts as none.
bool ExternalSignerConfigured() { return !g_args.GetStringArg("-signer", "").empty(); }

// ---- Fonts and output types ----------------------------------------------------------------

QString FontChoiceToString(const OptionsModel::FontChoice& choice)
{
    // A concrete font is written as the prefix "custom, " followed by Qt's own description of the
    // font. FontChoiceFromString looks for exactly this prefix, so the two functions must change
    // together.
    if (const auto* font = std::get_if<QFont>(&choice)) return QStringLiteral("custom, ") + font->toString();
    return std::get<OptionsModel::FontChoiceAbstract>(choice) == OptionsModel::FontChoiceAbstract::BestSystemFont
               ? QStringLiteral("best_system")
               : QStringLiteral("embedded");
}

OptionsModel::FontChoice FontChoiceFromString(const QString& text)
{
    // Text that matches neither "best_system" nor the custom prefix falls through to the embedded
    // font, so an unknown stored value still yields a usable choice.
    if (text == QLatin1String("best_system")) return OptionsModel::FontChoiceAbstract::BestSystemFont;
    const QString prefix = QStringLiteral("custom, ");
    if (text != QLatin1String("embedded") && text.startsWith(prefix)) {
        QFont font;
        // Removes the eight characters of the prefix, leaving the text QFont::toString produced.
        font.fromString(text.mid(prefix.size()));
        return font;
    }
    return OptionsModel::FontChoiceAbstract::EmbeddedFont;
}

// Turns a stored choice into a font that can be drawn with. A custom font is returned unchanged,
// with its own weight; of the two abstract choices, the system font is made bold and the embedded
// one is left as it comes.
QFont OptionsModel::fontForChoice(const FontChoice& choice)
{
    if (const auto* font = std::get_if<QFont>(&choice)) return *font;
    QFont font = GUIUtil::MonospaceFont(/*use_embedded_font=*/choice != UseBestSystemFont);
    if (choice == UseBestSystemFont) font.setWeight(QFont::Bold);
    return font;
}

std::pair<QString, QString> GetOutputTypeDisplay(OutputType type)
{
    // QT_TRANSLATE_NOOP marks the texts for extraction but leaves them untranslated, so this table
    // can be built once while translation happens on each call. The context strings here must
    // match those passed to translate() below, or the lookup finds no translation.
    static const std::map<OutputType, std::pair<const char*, const char*>> table{
        {OutputType::MLDSA87, {QT_TRANSLATE_NOOP("Output type name", "Dilithium 87"),
                               QT_TRANSLATE_NOOP("Output type description", "Default receive. Quantum-safe single-key.")}},
        {OutputType::MLDSA44, {QT_TRANSLATE_NOOP("Output type name", "Dilithium 44"),
                               QT_TRANSLATE_NOOP("Output type description", "Middle size. Quantum-safe single-key.")}},
        {OutputType::BECH32, {QT_TRANSLATE_NOOP("Output type name", "SegWit"),
                              QT_TRANSLATE_NOOP("Output type description",
                                                "Cheap, not quantum-safe (secp256k1). The payment still goes.")}},
        {OutputType::LEGACY, {QT_TRANSLATE_NOOP("Output type name", "Base58 (Legacy)"),
                              QT_TRANSLATE_NOOP("Output type description", "Not a Halmiret receive type.")}},
        {OutputType::P2SH_SEGWIT, {QT_TRANSLATE_NOOP("Output type name", "Base58 (P2SH Segwit)"),
                                   QT_TRANSLATE_NOOP("Output type description", "Not a Halmiret receive type.")}},
        {OutputType::BECH32M, {QT_TRANSLATE_NOOP("Output type name", "Taproot (Bech32m)"),
                               QT_TRANSLATE_NOOP("Output type description", "Not a Halmiret receive type.")}},
    };
    // at() throws std::out_of_range for a type without an entry, so a new output type that can
    // reach this function needs a row in the table.
    const auto& [name, description] = table.at(type);
    return {QCoreApplication::translate("Output type name", name),
            QCoreApplication::translate("Output type description", description)};
}

// ---- The model ------------------------------------------------------------------------------

OptionsModel::OptionsModel(interfaces::Node& node, QObject* parent) : QAbstractListModel(parent), m_node{node}
{
    // Both travel in queued signals and in option values.
    qRegisterMetaType<FontChoice>("OptionsModel::FontChoice");
    qRegisterMetaType<OutputType>("OutputType");
}

OptionsModel::~OptionsModel() = default;

// An OptionID is also its row number, which is why data and setData can cast the row straight
// back. OptionIDRowCount has to stay the last enumerator for this to hold.
int OptionsModel::rowCount(const QModelIndex&) const { return OptionIDRowCount; }

QVariant OptionsModel::data(const QModelIndex& index, int role) const
{
    // Roles other than EditRole get an empty QVariant. Widgets bound to the model therefore have
    // to read through EditRole.
    if (role != Qt::EditRole) return {};
    return getOption(static_cast<OptionID>(index.row()));
}

bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    bool successful = true;
    if (role == Qt::EditRole) {
        // The flag belongs to one write. It is cleared first, notStored sets it if the node
        // refuses a value on the way, and the result below combines it with what setOption
        // returned. Without the reset, one refusal would make later writes look failed as well.
        m_store_failed = false;
        successful = setOption(static_cast<OptionID>(index.row()), value) && !m_store_failed;
    }
    // Emitted after a failed write too, so that views read the row again and show the value
    // actually in force instead of the one just entered.
    Q_EMIT dataChanged(index, index);
    return successful;
}

// Stores under a raw name, without the number-to-text conversion of UpdateRwSetting. The caller
// gets no result; a refusal shows through m_store_failed and the settingNotStored signal.
void OptionsModel::storeNodeSetting(const std::string& name, const common::SettingsValue& value)
{
    if (!m_node.updateStoredSetting(name, value)) notStored(name);
}

// Stores through UpdateRwSetting and reports a refusal under the full name, suffix included. The
// return value lets a caller stop before steps that depend on the write, as applyPruneChoice does.
bool OptionsModel::storeOption(OptionID option, const std::string& suffix, const common::SettingsValue& value)
{
    if (UpdateRwSetting(m_node, option, suffix, value)) return true;
    notStored(SettingName(option) + suffix);
    return false;
}

// The common end of refused writes: it logs the name, marks the current setData call as failed and
// tells the interface.
void OptionsModel::notStored(const std::string& name)
{
    LogWarning("Could not write the settings file: \"%s\" keeps its stored value\n", name);
    m_store_failed = true;
    Q_EMIT settingNotStored(QString::fromStdString(name));
}

QFont OptionsModel::moneyFont() const { return fontForChoice(m_font_money); }

void OptionsModel::setRestartRequired(bool required)
{
    // Kept in QSettings rather than in a member, so each call sees the stored state. initSettings
    // clears it, because by then the restart it asked for has taken place.
    QSettings settings;
    settings.setValue(QStringLiteral("fRestartRequired"), required);
}

bool OptionsModel::isRestartRequired() const
{
    QSettings settings;
    return settings.value(QStringLiteral("fRestartRequired"), false).toBool();
}

// The option is passed with its leading dash. Entries are appended with a trailing space as
// separator, giving text such as "-server -dbcache=450 ", and nothing here filters duplicates;
// initSettings does that with its set of names.
void OptionsModel::addOverriddenOption(const std::string& option)
{
    // A flag given bare ("-server") has the empty value: shown as "-server", not "-server=".
    const std::string value{g_args.GetStringArg(option, "")};
    m_overridden_by_command_line += QString::fromStdString(option) +
                                    (value.empty() ? QString() : QStringLiteral("=") + QString::fromStdString(value)) + QStringLiteral(" ");
}

void OptionsModel::setDisplayUnit(const QVariant& new_unit)
{
    // A null variant leaves the unit as it is. An unchanged unit also returns early, without a
    // write or a signal.
    if (new_unit.isNull()) return;
    const VorlaneUnit unit = new_unit.value<VorlaneUnit>();
    if (unit == m_display_unit) return;
    // The member is updated before the signal goes out, so a slot that asks the model for the unit
    // already gets the new one.
    m_display_unit = unit;
    QSettings settings;
    settings.setValue(QStringLiteral("DisplayVorlaneUnit"), QVariant::fromValue(m_display_unit));
    Q_EMIT displayUnitChanged(m_display_unit);
}

// Loads the interface settings into the members and checks the node settings. It returns false
// with error filled in when one of the checked settings cannot be read; the members loaded after
// that point are then not set. A run with a prune choice needs applyPruneChoice first, because
// m_prune_forced is consulted here.
bool OptionsModel::initSettings(bilingual_str& error)
{
    m_language = QString::fromStdString(SettingToString(m_node.getStoredSetting("lang"), ""));
    migrateSettings();

    QSettings settings;
    setRestartRequired(false);

    // Writes the fallback when the key is missing and then reads the key back. After the first
    // start the stored value decides, so changing a fallback in the code does not affect users
    // whose settings already have the key.
    const auto ensure = [&settings](const QString& key, const QVariant& fallback) {
        if (!settings.contains(key)) settings.setValue(key, fallback);
        return settings.value(key);
    };
    // The key stores the opposite of the member: a stored "hide" of false means the icon is shown.
    m_show_tray_icon = !ensure(QStringLiteral("fHideTrayIcon"), false).toBool();
    Q_EMIT showTrayIconChanged(m_show_tray_icon);
    // Minimizing to the tray needs an icon to come back from, so it is off while the icon is
    // hidden. The stored key is left alone, and the user's choice takes effect again at a start
    // with the icon shown.
    m_minimize_to_tray = ensure(QStringLiteral("fMinimizeToTray"), false).toBool() && m_show_tray_icon;
    m_minimize_on_close = ensure(QStringLiteral("fMinimizeOnClose"), false).toBool();

    const QVariant unit = ensure(QStringLiteral("DisplayVorlaneUnit"), QVariant::fromValue(VorlaneUnit::COIN));
    // COIN stays in force unless one of the branches below recognises the stored value, so a value
    // of another type or other text falls back to it.
    m_display_unit = VorlaneUnit::COIN;
    if (unit.userType() == QMetaType::QString) {
        // The text an earlier release stored for the token unit.
        if (unit.toString() == QLatin1String("SEC")) m_display_unit = VorlaneUnit::TOKEN;
    } else if (unit.userType() == qMetaTypeId<VorlaneUnit>()) {
        const VorlaneUnit stored = unit.value<VorlaneUnit>();
        // A stored value may lie outside the units known here, hence the check against the list
        // before it is used.
        if (VorlaneUnits::unitList().contains(stored)) m_display_unit = stored;
    }

    m_display_addresses = ensure(QStringLiteral("bDisplayAddresses"), false).toBool();
    m_third_party_tx_urls = ensure(QStringLiteral("strThirdPartyTxUrls"), QString{}).toString();
    m_coin_control_features = ensure(QStringLiteral("fCoinControlFeatures"), false).toBool();
    m_enable_psbt_controls = ensure(QStringLiteral("enable_psbt_controls"), false).toBool();

    // Every node setting the interface shows must be readable now: a hand-edited settings file
    // with a wrong type stops start-up here rather than later in a dialog.
    std::set<std::string> checked;
    for (const OptionID option : CHECKED_NODE_SETTINGS) {
        // applyPruneChoice has already put a value in force for this run, so what is stored does
        // not decide and need not be readable.
        if (option == Prune && m_prune_forced) continue;
        const std::string name = SettingName(option);
        checked.insert(name);
        if (m_node.isSettingIgnoredByConfig(name)) addOverriddenOption("-" + name);
        try {
            // Called for its exceptions alone; the value is dropped. A setting of the wrong type
            // throws during conversion and ends up in the handler below.
            getOption(option);
        } catch (const std::exception& e) {
            error.original = tinyformat::format("Could not read setting \"%s\", %s.", name, e.what());
            error.translated = QCoreApplication::translate("OptionsModel", "Could not read setting \"%1\", %2.")
                                   .arg(QString::fromStdString(name), QString::fromStdString(e.what()))
                                   .toStdString();
            return false;
        }
    }
    // Marks the name as handled, which keeps the next loop from listing a forced prune value as an
    // overridden option.
    if (m_prune_forced) checked.insert("prune");
    // The second pass covers the remaining node settings. It checks for overrides without reading
    // the values, and skips rows that have no node name.
    for (int id = 0; id < OptionIDRowCount; ++id) {
        std::string name;
        try {
            name = SettingName(static_cast<OptionID>(id));
        } catch (const std::logic_error&) {
            continue;
        }
        // insert reports false for a name seen before. ProxyIP, for example, maps to "proxy",
        // which ProxyUse has already handled, so "-proxy" is listed once.
        if (!checked.insert(name).second) continue;
        if (m_node.isSettingIgnoredByConfig(name)) addOverriddenOption("-" + name);
    }

    if (!settings.contains(QStringLiteral("strDataDir"))) {
        settings.setValue(QStringLiteral("strDataDir"), GUIUtil::DefaultDataDirText());
    }
    m_sub_fee_from_amount = ensure(QStringLiteral("SubFeeFromAmount"), false).toBool();

    const QVariant port = ensure(QStringLiteral("nNetworkPort"), int{Params().GetDefaultPort()});
    // The stored port acts as a default for -port. A false result means the argument already has a
    // value, which wins over the stored one and is listed as an override.
    if (!g_args.SetDefaultValue("-port", port.toString().toStdString())) addOverriddenOption("-port");

    m_peer_bloom_filters = g_args.GetBoolValue("-peerbloomfilters", false);
    // The argument says whether reuse is allowed while the member says whether it is rejected,
    // hence the negation. Absent or "allow" gives false, "1" gives false and "0" gives true.
    m_reject_spk_reuse = g_args.GetStringArg("-spkreuse", "allow") == "allow"
                             ? false
                             : !g_args.GetBoolValue("-spkreuse", false);

    // The newer text key wins over the older yes/no key. With neither present, the member keeps
    // the value it had, and the signal below is sent in each case.
    if (settings.contains(QStringLiteral("FontForMoney"))) {
        m_font_money = FontChoiceFromString(settings.value(QStringLiteral("FontForMoney")).toString());
    } else if (settings.contains(QStringLiteral("UseEmbeddedMonospacedFont"))) {
        m_font_money = settings.value(QStringLiteral("UseEmbeddedMonospacedFont")).toBool()
                           ? FontChoice{FontChoiceAbstract::EmbeddedFont}
                           : UseBestSystemFont;
    }
    Q_EMIT fontForMoneyChanged(moneyFont());

    if (settings.contains(QStringLiteral("FontForQRCodes"))) {
        m_font_qrcodes = FontChoiceFromString(settings.value(QStringLiteral("FontForQRCodes")).toString());
    }
    Q_EMIT fontForQRCodesChanged(m_font_qrcodes);

    // The fallback is the text "false", which QVariant::toBool converts to false.
    m_peers_tab_alternating_row_colors =
        ensure(QStringLiteral("PeersTabAlternatingRowColors"), QStringLiteral("false")).toBool();
    Q_EMIT peersTabAlternatingRowColorsChanged(m_peers_tab_alternating_row_colors);

    // Read without ensure, so a missing key means false and nothing is written.
    m_mask_values = settings.value(QStringLiteral("mask_values"), false).toBool();
    return true;
}

// Puts a prune target in force for this run and then tries to make it permanent. Targets use the
// encoding of PruneSettingFromMiB: 0, 1 or a size in MiB.
void OptionsModel::applyPruneChoice(int prune_target)
{
    // Read before anything is changed: the old value is needed for the comparison, for undoing a
    // half-finished write and for the remembered size.
    const common::SettingsValue old_value = m_node.getStoredSetting("prune");
    const common::SettingsValue new_value{int64_t{prune_target}};
    m_node.forceSettingValue("prune", new_value);
    m_prune_forced = true;
    if (new_value.Serialize() != old_value.Serialize()) {
        // The choice is in force for this run already; a refusal is reported by notStored.
        if (storeOption(Prune, "", new_value) && !writeRwConfig("prune", {{"prune", ToString(prune_target)}})) {
            // The settings file holds what the read-write configuration file, which overrides
            // it, holds.
            if (!m_node.updateStoredSetting("prune", old_value)) notStored("prune");
        }
    }
    int64_t old_target{0};
    try {
        old_target = SettingToInt(old_value, 0);
    } catch (const std::exception&) {
        // A stored value that is no number configured no size to remember.
    }
    // Remembers the last real size. Going from 1907 to 0 stores 1907 under "prune-prev", where
    // getOption finds it for PruneSizeMiB; going from 1907 to 5000 clears that entry with a null
    // value. An old target of 0 or 1 leaves it untouched. storeOption reports a refusal, so the
    // result is dropped.
    if (old_target > 1) {
        (void)storeOption(Prune, "-prev", prune_target <= 1 ? old_value : common::SettingsValue{});
    }
}

// ---- Reading --------------------------------------------------------------------------------

QVariant OptionsModel::getOption(OptionID option, const std::string& suffix) const
{
    // A lambda, so the lookup runs just in the cases that use it. Calling it up front would make
    // SettingName throw for options such as DisplayUnit.
    const auto setting = [&] { return m_node.getStoredSetting(SettingName(option) + suffix); };
    QSettings settings;
    switch (option) {
    case StartAtStartup: return GUIUtil::IsStartOnSystemStartup();
    case ShowTrayIcon: return m_show_tray_icon;
    case MinimizeToTray: return m_minimize_to_tray;
    case NetworkPort: return settings.value(QStringLiteral("nNetworkPort"));
    case MapPortUPnP: return false;
    case MapPortNatpmp: return SettingToBool(setting(), true);
    case MinimizeOnClose: return m_minimize_on_close;

    case ProxyUse:
    // The proxy counts as on when its text parses, so text without a usable port shows as off.
    case ProxyUseTor: return ParseProxyString(QString::fromStdString(SettingToString(setting(), ""))).is_set;
    case ProxyIP:
    case ProxyPort:
    case ProxyIPTor:
    case ProxyPortTor: {
        const bool want_ip = option == ProxyIP || option == ProxyIPTor;
        const ProxySetting proxy = ParseProxyString(QString::fromStdString(SettingToString(setting(), "")));
        if (proxy.is_set) return want_ip ? proxy.ip : proxy.port;
        // With no proxy in use, the remembered "-prev" entry is tried, so the fields keep showing
        // the last address. The second call has a suffix and goes on to the built-in default,
        // which limits the recursion to one step.
        if (suffix.empty()) return getOption(option, "-prev");
        const ProxySetting fallback = ParseProxyString(GetDefaultProxyAddress());
        return want_ip ? fallback.ip : fallback.port;
    }

    case DisplayUnit: return QVariant::fromValue(m_display_unit);
    case DisplayAddresses: return m_display_addresses;
    case ThirdPartyTxUrls: return m_third_party_tx_urls;
    case Language: return QString::fromStdString(SettingToString(setting(), ""));
    case FontForMoney: return QVariant::fromValue(m_font_money);
    case FontForQRCodes: return QVariant::fromValue(m_font_qrcodes);
    case PeersTabAlternatingRowColors: return m_peers_tab_alternating_row_colors;
    case WalletRBF: return g_args.GetBoolValue("-walletrbf", true);
    case CoinControlFeatures: return m_coin_control_features;
    case SubFeeFromAmount: return m_sub_fee_from_amount;
    case ThreadsScriptVerif: return static_cast<int>(SettingToInt(setting(), 0));
    case Prune: {
        const int64_t value = SettingToInt(setting(), 0);
        // The reverse of PruneSettingFromMiB; any number other than 0 and 1 counts as a chosen
        // size.
        return value == 0 ? Qt::Unchecked : value == 1 ? Qt::PartiallyChecked : Qt::Checked;
    }
    case PruneSizeMiB: {
        const int64_t value = SettingToInt(setting(), 0);
        if (value > 1) {
            const int mib = static_cast<int>(value);
            // The cast can wrap a number too large for int: 4294967296 becomes 0, and the default
            // of 1907 is returned instead.
            return mib > 1 ? mib : DEFAULT_PRUNE_SIZE_MIB;
        }
        // The stored 0 or 1 carries no size, so the remembered one is looked up, and after that
        // the default.
        if (suffix.empty()) return getOption(option, "-prev");
        return DEFAULT_PRUNE_SIZE_MIB;
    }
    case DatabaseCache: return static_cast<int>(SettingToInt(setting(), DefaultDbCacheMiB()));
    case ExternalSignerPath: return QString::fromStdString(SettingToString(setting(), ""));
    case SpendZeroConfChange: return SettingToBool(setting(), true);
    case AddressType: {
        const OutputType type =
            OutputTypeFromName(g_args.GetStringArg("-addresstype", "")).value_or(OutputType::MLDSA87);
        return QString::fromStdString(FormatOutputType(type));
    }
    case Listen: return SettingToBool(setting(), true);
    case Server: return SettingToBool(setting(), false);
    case EnablePSBT: return settings.value(QStringLiteral("enable_psbt_controls"), false);
    case MaskValues: return m_mask_values;
    case PeerBloomFilters: return m_peer_bloom_filters;
    case PeerBlockFilters: return g_args.GetBoolValue("-peerblockfilters", false);
    case RejectSpkReuse: return m_reject_spk_reuse;
    case DustDynamic: return QString::fromStdString(SettingToString(setting(), "off"));
    // QVariant has no constructor for each integer type int64_t may stand for, so the value is
    // converted to qlonglong, here and below.
    case BlockReconstructionExtraTxn: return qlonglong(g_args.GetIntValue("-blockreconstructionextratxn", 32768));
    case BlockReconstructionExtraTxnSize: return qlonglong(g_args.GetIntValue("-blockreconstructionextratxnsize", 10));
    case UlmenPolicy:
    case OptionIDRowCount: return {};
    // Options without a case above go to the live policy reader with their suffix. A new option
    // that belongs elsewhere needs its own case here.
    default: return getLivePolicyOption(option, suffix);
    }
}
