#ifndef HALMIRET_QT_OPTIONSMODEL_H
#define HALMIRET_QT_OPTIONSMODEL_H

// The interface's model of every user-adjustable setting: one numbered row per option (OptionID)
// over four stores — the Qt settings store (interface-only choices), the node's read-write
// settings file (reached through interfaces::Node), the node's read-write configuration file and
// the forced values of the running process (both on the process-wide option store) — and, for
// the memory-pool, relay and mining policy options, the running node itself: a change reaches
// the pool, the relay values, the peer manager or the next block template at once, and a
// lowered pool limit or orphan limit trims at once.
//
// initSettings reads the stores once after construction (migrating older Qt keys first);
// getOption reads one option, setOption writes one (most options only when the value changed)
// and marks "fRestartRequired" when the change takes effect only at the next start. The options
// dialog binds its widgets to the rows through a QDataWidgetMapper (edit role only).
//
// Threads: the interface thread only. The node's stores take their own locks; the pool's options
// change only through the pool's locked methods, so the node's readers never see a torn change.
//
// Also here: the font choices for amounts and QR-code text and their stored texts, and the
// display names of the output types.

#include <common/settings.h>
#include <script/outputtype.h>
#include <qt/vorlaneunits.h>
#include <util/translation.h>

#include <QAbstractListModel>
#include <QFont>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace interfaces {
class Node;
}
namespace wallet {
class CWallet;
}

class OptionsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit OptionsModel(interfaces::Node& node, QObject* parent = nullptr);
    ~OptionsModel() override;

    /** The rows; the values are fixed (the options dialog and stored migrations use them). */
    enum OptionID {
        StartAtStartup,                  // bool, the desktop autostart entry
        ShowTrayIcon,                    // bool
        MinimizeToTray,                  // bool
        NetworkPort,                     // int
        MapPortUPnP,                     // bool, always false when read
        MapPortNatpmp,                   // bool
        MinimizeOnClose,                 // bool
        ProxyUse,                        // bool
        ProxyIP,                         // QString
        ProxyPort,                       // QString (decimal)
        ProxyUseTor,                     // bool
        ProxyIPTor,                      // QString
        ProxyPortTor,                    // QString (decimal)
        DisplayUnit,                     // VorlaneUnit
        DisplayAddresses,                // bool
        ThirdPartyTxUrls,                // QString
        Language,                        // QString
        FontForMoney,                    // FontChoice
        FontForQRCodes,                  // FontChoice
        PeersTabAlternatingRowColors,    // bool
        WalletRBF,                       // bool
        CoinControlFeatures,             // bool
        SubFeeFromAmount,                // bool
        ThreadsScriptVerif,              // int
        Prune,                           // int (Qt::CheckState)
        PruneSizeMiB,                    // int
        DatabaseCache,                   // int (MiB)
        ExternalSignerPath,              // QString
        SpendZeroConfChange,             // bool
        AddressType,                     // QString (output type name)
        Listen,                          // bool
        Server,                          // bool
        EnablePSBT,                      // bool
        MaskValues,                      // bool
        MaxUploadTarget,                 // int (MiB)
        PeerBloomFilters,                // bool
        PeerBlockFilters,                // bool
        MempoolReplacement,              // QString
        MempoolTRUC,                     // QString
        MaxOrphanTx,                     // int
        MaxMempool,                      // int (MB)
        IncrementalRelayFee,             // CAmount per 1,000 vB
        MempoolExpiry,                   // int (hours)
        RejectUnknownScripts,            // bool
        RejectUnknownWitness,            // bool
        RejectParasites,                 // bool
        RejectTokens,                    // bool
        SubDustFeePenalty,               // bool
        RejectSpkReuse,                  // bool
        MinRelayTxFee,                   // CAmount per 1,000 vB
        MinRelayCoinblocks,              // qlonglong
        MinRelayMaturity,                // unsigned int
        BytesPerSigOp,                   // unsigned int
        BytesPerSigOpStrict,             // unsigned int
        LimitAncestorCount,              // qlonglong
        LimitAncestorSize,               // qlonglong (kvB)
        LimitDescendantCount,            // qlonglong
        LimitDescendantSize,             // qlonglong (kvB)
        RejectBarePubkey,                // bool
        RejectBareMultisig,              // bool
        PermitEphemeral,                 // QString
        RejectBareAnchor,                // bool
        RejectBareDatacarrier,           // bool
        MaxScriptSize,                   // unsigned int
        MaxTxLegacySigops,               // unsigned int
        DatacarrierCost,                 // double (virtual bytes)
        DatacarrierSize,                 // int
        RejectNonStdDatacarrier,         // bool
        DustRelayFee,                    // CAmount per 1,000 vB
        DustDynamic,                     // QString
        BlockMinTxFee,                   // CAmount
        BlockMaxSize,                    // qlonglong (kB)
        BlockPrioritySize,               // qlonglong (kB)
        BlockMaxWeight,                  // qlonglong (thousands of weight units)
        BlockReconstructionExtraTxn,     // qlonglong
        BlockReconstructionExtraTxnSize, // qlonglong
        UlmenPolicy,                     // QString, write-only
        OptionIDRowCount,
    };

    enum class FontChoiceAbstract {
        EmbeddedFont = 0,   //!< the monospace font embedded in the application
        BestSystemFont = 1, //!< the system's fixed-width font, in bold
    };
    /** A font for amounts or QR-code text: one of the fixed choices or a font the user chose. */
    using FontChoice = std::variant<FontChoiceAbstract, QFont>;
    static inline const FontChoice UseBestSystemFont{FontChoiceAbstract::BestSystemFont};
    /** A user font unchanged; the embedded font at the default size, or the system's
     *  fixed-width font in bold. */
    static QFont fontForChoice(const FontChoice& choice);

    /** Reads every stored setting, migrating older Qt keys first. False with `error` set when a
     *  node setting cannot be converted; the application then does not start. */
    [[nodiscard]] bool initSettings(bilingual_str& error);
    /** Resets the node's stored settings and the Qt store (keeping "strDataDir"), after backing
     *  the Qt store up to "guisettings.ini.bak"; the settings take effect at the next start. */
    void resetSettings();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    /** getOption of the row for the edit role; an invalid QVariant for any other role. */
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    /** setOption of the row for the edit role (its result); any other role writes nothing and
     *  gives true. Emits dataChanged for the index either way. */
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    /** The option's current value; `suffix` is appended to every node setting name read. An
     *  invalid QVariant for UlmenPolicy and for identifiers out of range. */
    QVariant getOption(OptionID option, const std::string& suffix = "") const;
    /** Stores and applies a change. False when the autostart entry of StartAtStartup could not be
     *  written or removed, when a DustDynamic text does not parse (nothing is stored then), and
     *  when the settings file refused an option's node setting: the change is then not applied
     *  (no port mapping, pruning, extra-transaction size or restart mark), so the option keeps the
     *  value in force. */
    [[nodiscard]] bool setOption(OptionID option, const QVariant& value, const std::string& suffix = "");
    /** Nothing for a null value or the unit in use; otherwise stores it and emits
     *  displayUnitChanged. */
    void setDisplayUnit(const QVariant& new_unit);

    bool getShowTrayIcon() const { return m_show_tray_icon; }
    bool getMinimizeToTray() const { return m_minimize_to_tray; }
    bool getMinimizeOnClose() const { return m_minimize_on_close; }
    VorlaneUnit getDisplayUnit() const { return m_display_unit; }
    bool getCoinControlFeatures() const { return m_coin_control_features; }
    bool getEnablePSBT() const { return m_enable_psbt_controls; }
    QString getOverriddenByCommandLine() const { return m_overridden_by_command_line; }
    /** The font fontForChoice gives for the money font choice. */
    QFont moneyFont() const;

    /** Forces and stores a prune choice made outside the options dialog (0 off, 1 manual, above 1
     *  a target in MiB). */
    void applyPruneChoice(int prune_target);

    void setRestartRequired(bool required);
    bool isRestartRequired() const;

    interfaces::Node& node() const { return m_node; }

Q_SIGNALS:
    void displayUnitChanged(VorlaneUnit unit);
    void coinControlFeaturesChanged(bool);
    void addresstypeChanged(OutputType);
    void showTrayIconChanged(bool);
    void fontForMoneyChanged(const QFont&);
    void fontForQRCodesChanged(const OptionsModel::FontChoice&);
    void peersTabAlternatingRowColorsChanged(bool);
    /** The settings file could not be written, so the node setting `name` keeps the value it
     *  had and the change did not take. */
    void settingNotStored(const QString& name);
    /** The read-write configuration file `file` could not be written, so the setting `name`
     *  keeps the value it had and the change did not take. */
    void rwConfigNotWritten(const QString& file, const QString& name);

private:
    /** Appends "<option>=<value> " (the value from the option store) to the overridden text. */
    void addOverriddenOption(const std::string& option);
    /** Moves the node choices that older releases kept in the Qt store into node settings. */
    void migrateSettings();
    /** The live policy options (MempoolReplacement to BlockMaxWeight, and UlmenPolicy). */
    [[nodiscard]] bool setLivePolicyOption(OptionID option, const QVariant& value, const std::string& suffix);
    /** The current value of a live policy option. */
    QVariant getLivePolicyOption(OptionID option, const std::string& suffix) const;
    [[nodiscard]] bool setProxyOption(OptionID option, const QVariant& value, const std::string& suffix);
    [[nodiscard]] bool setPruneOption(OptionID option, const QVariant& value, const std::string& suffix);
    /** After "-walletrbf" or "-addresstype" was forced: `set` gives each loaded wallet its new
     *  default; a wallet the interface cannot hand over marks a restart instead. */
    void updateWalletDefaults(const std::function<void(wallet::CWallet&)>& set);
    /** Writes `changes` to the read-write configuration file in one rewrite, and to the
     *  settings file but for the names in `file_only`. When the file cannot be replaced nothing
     *  of it changes: rwConfigNotWritten is emitted for `setting`, the change in progress
     *  (setData) reports failure, and false is returned. */
    [[nodiscard]] bool writeRwConfig(const std::string& setting, const std::map<std::string, std::string>& changes,
                                     const std::set<std::string>& file_only = {});
    bool changed(OptionID option, const QVariant& value, const std::string& suffix) const;
    /** Stores a node setting (UpdateRwSetting for an option); when the settings file cannot be
     *  written the node keeps the value it had, settingNotStored is emitted and the change in
     *  progress (setData) reports failure. */
    void storeNodeSetting(const std::string& name, const common::SettingsValue& value);
    /** The same for an option's setting; false when the file refused it. */
    [[nodiscard]] bool storeOption(OptionID option, const std::string& suffix, const common::SettingsValue& value);
    void notStored(const std::string& name);

    interfaces::Node& m_node;
    bool m_show_tray_icon{false};
    bool m_minimize_to_tray{false};
    bool m_minimize_on_close{false};
    QString m_language;
    VorlaneUnit m_display_unit{VorlaneUnit::COIN};
    bool m_display_addresses{false};
    QString m_third_party_tx_urls;
    FontChoice m_font_money{FontChoiceAbstract::EmbeddedFont};
    FontChoice m_font_qrcodes{FontChoiceAbstract::EmbeddedFont};
    bool m_peers_tab_alternating_row_colors{false};
    bool m_coin_control_features{false};
    bool m_sub_fee_from_amount{false};
    bool m_enable_psbt_controls{false};
    bool m_mask_values{false};
    QString m_overridden_by_command_line;
    bool m_prune_forced{false};
    bool m_peer_bloom_filters{false};
    bool m_reject_spk_reuse{false};
    //! A node setting of the change in progress was not stored.
    bool m_store_failed{false};
};

Q_DECLARE_METATYPE(OptionsModel::FontChoice)
Q_DECLARE_METATYPE(OutputType)

/** A proxy address as the proxy options show it. */
struct ProxySetting {
    bool is_set{false};
    QString ip;   //!< an IPv6 host in square brackets
    QString port; //!< decimal
};

/** The node setting name of an option; throws std::logic_error "GUI option %i has no
 *  corresponding node setting." for an option without one. */
std::string SettingName(OptionsModel::OptionID option);
/** Writes the option's node setting name plus `suffix`; a number for ThreadsScriptVerif, Prune,
 *  PruneSizeMiB or DatabaseCache is stored as a JSON string of its decimal text. False when the
 *  settings file could not be written. */
[[nodiscard]] bool UpdateRwSetting(interfaces::Node& node, OptionsModel::OptionID option, const std::string& suffix,
                                   const common::SettingsValue& value);
/** 0 unchecked, 1 partially checked, the size checked (a size of at least 1 is required). */
common::SettingsValue PruneSettingFromMiB(Qt::CheckState prune_enabled, int prune_size_mib);
/** "host:port" split at the last ':'; empty, unsplittable or port-0 text gives the unset default
 *  (127.0.0.1, 9050). A host containing ':' is bracketed. */
ProxySetting ParseProxyString(const QString& proxy);
/** host + ":" + port when `is_set`, else empty. */
std::string ProxyString(bool is_set, const QString& ip, const QString& port);
/** "127.0.0.1:9050". */
QString GetDefaultProxyAddress();
/** The pool's replacement policy as the dialog shows it: "never", "fee,optin" or "fee,-optin". */
QString CanonicalMempoolReplacement(const OptionsModel& model);
/** The pool's TRUC policy: "reject", "accept" or "enforce". */
QString CanonicalMempoolTRUC(const OptionsModel& model);
/** True when "-signer" has a non-empty value. */
bool ExternalSignerConfigured();

/** "embedded", "best_system" or "custom, " followed by QFont::toString. */
QString FontChoiceToString(const OptionsModel::FontChoice& choice);
/** The inverse of FontChoiceToString; any text it does not know gives the embedded font. */
OptionsModel::FontChoice FontChoiceFromString(const QString& text);

/** The translated name and description of an output type; throws std::out_of_range for a type
 *  without a row (UNKNOWN). */
std::pair<QString, QString> GetOutputTypeDisplay(OutputType type);

#endif
