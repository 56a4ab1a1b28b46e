#ifndef HALMIRET_QT_OPTIONSDIALOG_H
#define HALMIRET_QT_OPTIONSDIALOG_H

// The settings window. It completes the designer form (five tabs) with rows of its own and three
// policy tabs built in code ("Mem&pool", "Spam &filtering", "M&ining"), each policy row one
// translatable sentence whose placeholders ("%s", "%1"…"%9") mark where its widgets stand.
//
// Use: build a new dialog each time the settings are opened, connect quitOnReset(), then call
// setCurrentTab, setClientModel and setModel (in that order) and show it; the caller sets
// delete-on-close. Every widget is bound to its row of the OptionsModel; nothing is written
// before OK, and Cancel, Escape or the close button write nothing. OK refuses a port field whose
// text its validator rejects unless the text equals the stored value, and stays disabled while
// the proxy settings are unusable. OK writes only the values that differ from what the dialog
// loaded: a value the user did not touch (nor a rule tied to a touched one) is neither stored nor
// applied, even where a field cannot show it exactly. Reset backs the settings up, resets them,
// writes the chosen policy defaults, closes and emits quitOnReset().
//
// The dialog does not own the models. Interface thread only. Internal invariants (a row with no
// widgets, a widget that no row placed) end the program through Assert; user input never does.

#include <QDialog>
#include <QScrollArea>
#include <QString>
#include <QValidator>
#include <QVariant>

#include <utility>
#include <vector>

class ClientModel;
class OptionsModel;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDataWidgetMapper;
class QDoubleSpinBox;
class QEvent;
class QLabel;
class QRadioButton;
class QSpinBox;
class QTimer;
class QValueComboBox;
class VorlaneAmountField;

namespace Ui {
class OptionsDialog;
}

/** Accepts a numeric IPv4 or IPv6 proxy address without a port; refuses host names, Unix socket
 *  paths, text with a port and malformed text. Never answers Intermediate. */
class ProxyAddressValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ProxyAddressValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

/** The scroll area of a long tab: frameless, transparent, resizing its page; its natural width
 *  leaves room for the vertical scroll bar and it can shrink to two text lines. */
class ModScrollArea : public QScrollArea
{
    Q_OBJECT

public:
    ModScrollArea();
    /** A new area holding `w` (which it then owns). */
    static ModScrollArea* fromWidget(QWidget* w);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

/** How CreateOptionUI lays out one row. */
struct CreateOptionUIOpts {
    QBoxLayout* horizontal_layout{nullptr}; //!< the row to fill; none makes a new QHBoxLayout
    int stretch{1};                         //!< stretch after the row's last item; 0 adds none
    int insert_at{-1};                      //!< index in the parent layout; -1 appends
    int indent{0};                          //!< pixels before the row's first item; 0 adds none
};

class OptionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OptionsDialog(QWidget* parent, bool enableWallet);
    ~OptionsDialog() override;

    enum Tab {
        TAB_MAIN,
        TAB_NETWORK,
    };

    /** Shows the Main or the Network page; any other value does nothing. */
    void setCurrentTab(OptionsDialog::Tab tab);
    void setClientModel(ClientModel* client_model);
    /** Binds the widgets to `model` and loads the stored values (none: nothing is loaded); the
     *  restart triggers are connected afterwards either way, so loading announces nothing. */
    void setModel(OptionsModel* model);
    void setMapper();
    /** Replaces what the mapper loaded by the value the node runs with, where they differ. */
    void showValuesInForce();

    /** Adds to `layout` one row of `text` with the widgets of `objs` at its placeholders: "%s"
     *  is the first widget, "%1"…"%9" the widget of that number (when it exists); any other "%"
     *  is text. Text after a check box becomes its text (less one leading blank), other text a
     *  plain label whose buddy and tool tip are the first widget's. Every widget of `objs`
     *  gets the row layout in its property "L" and its place in the focus chain. */
    void CreateOptionUI(QBoxLayout* layout, const QString& text, const std::vector<QWidget*>& objs,
                        const CreateOptionUIOpts& opts = {});
    void CreateOptionUI(QBoxLayout* layout, QWidget* o, const QString& text, QBoxLayout* horizontalLayout = nullptr);
    /** Puts `w` next in the focus chain (an amount field as its two parts). */
    void FixTabOrder(QWidget* w);

Q_SIGNALS:
    void quitOnReset();

protected:
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void updateThemeColors();
    void setOkButtonState(bool fState);
    void on_resetButton_clicked();
    void on_openVorlaneConfButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_showTrayIcon_stateChanged(int state);
    void togglePruneWarning(bool enabled);
    void showRestartWarning(bool fPersistent = false);
    void clearStatusLabel();
    void updateProxyValidationState();
    void updateDefaultProxyNets();
    void checkLineEdit();
    void incrementalrelayfee_changed();
    void blockmaxsize_changed(int i);
    void blockmaxsize_increase(int i);
    void blockmaxweight_changed(int i);

private:
    friend class OptionsDialogTests;
    friend class OptionsDialogShots;

    /** The three policy tabs and the rows added to the Wallet and Network tabs. */
    void buildPolicyRows();
    void buildMempoolTab();
    void buildFiltersTab();
    void buildMiningTab();
    /** Enables the dust multiplier and radio rows as the check box and the selection say. */
    void applyDustDynamicRule(bool enabled);
    /** Enables the dependants of "Ignore unrecognised receiver scripts". */
    void applyRejectUnknownScriptsRule(bool enabled);
    /** Loads the options the mapper does not show: a policy combo box, the dust limit. */
    void loadValueCombo(QValueComboBox* combo, int option);
    void loadDustDynamic();
    /** The question of a finished edit of the pool size or of the descendant size limit. */
    void maxmempoolFinished();
    void limitdescendantsizeFinished();
    void connectRestartTriggers();
    /** What OK would write, in writing order: the values the dialog composes itself (prune
     *  state, fonts, upload target, policy combos, dust limit), then every mapped widget's value
     *  by option. An option with nothing to write (the dust limit on without a mode) is absent. */
    std::vector<std::pair<int, QVariant>> valuesToWrite() const;
    /** Reads the option's row (edit role). */
    QVariant readOption(int option) const;
    void writeOption(int option, const QVariant& value);

    Ui::OptionsDialog* ui;
    ClientModel* m_client_model{nullptr};
    OptionsModel* model{nullptr};
    QDataWidgetMapper* mapper{nullptr};
    QWidget* prevwidget{nullptr};
    /** One timer for the passing restart text: each warning restarts it, so an earlier warning
     *  never clears a later text. */
    QTimer* m_status_timer{nullptr};

    QCheckBox* walletrbf{nullptr};
    QCheckBox* mapPortUpnp{nullptr};
    QSpinBox* blockreconstructionextratxn{nullptr};
    QDoubleSpinBox* blockreconstructionextratxnsize{nullptr};
    QValueComboBox* mempoolreplacement{nullptr};
    QValueComboBox* mempooltruc{nullptr};
    QSpinBox* maxorphantx{nullptr};
    VorlaneAmountField* incrementalrelayfee{nullptr};
    QSpinBox* maxmempool{nullptr};
    QSpinBox* mempoolexpiry{nullptr};
    QCheckBox* rejectunknownscripts{nullptr};
    QCheckBox* rejectunknownwitness{nullptr};
    QCheckBox* rejectparasites{nullptr};
    QCheckBox* rejecttokens{nullptr};
    QCheckBox* subdustfeepenalty{nullptr};
    QCheckBox* rejectspkreuse{nullptr};
    VorlaneAmountField* minrelaytxfee{nullptr};
    VorlaneAmountField* minrelaycoinblocks{nullptr};
    QSpinBox* minrelaymaturity{nullptr};
    QSpinBox* bytespersigop{nullptr};
    QSpinBox* bytespersigopstrict{nullptr};
    QSpinBox* limitancestorcount{nullptr};
    QSpinBox* limitancestorsize{nullptr};
    QSpinBox* limitdescendantcount{nullptr};
    QSpinBox* limitdescendantsize{nullptr};
    QCheckBox* rejectbarepubkey{nullptr};
    QCheckBox* rejectbaremultisig{nullptr};
    QValueComboBox* permitephemeral{nullptr};
    QCheckBox* rejectbareanchor{nullptr};
    QCheckBox* rejectbaredatacarrier{nullptr};
    QSpinBox* maxscriptsize{nullptr};
    QSpinBox* maxtxlegacysigops{nullptr};
    QSpinBox* datacarriersize{nullptr};
    QDoubleSpinBox* datacarriercost{nullptr};
    QCheckBox* rejectnonstddatacarrier{nullptr};
    VorlaneAmountField* dustrelayfee{nullptr};
    QCheckBox* dustdynamic_enable{nullptr};
    QDoubleSpinBox* dustdynamic_multiplier{nullptr};
    QRadioButton* dustdynamic_target{nullptr};
    QSpinBox* dustdynamic_target_blocks{nullptr};
    QRadioButton* dustdynamic_mempool{nullptr};
    QSpinBox* dustdynamic_mempool_kvB{nullptr};
    VorlaneAmountField* blockmintxfee{nullptr};
    QSpinBox* blockmaxsize{nullptr};
    QSpinBox* blockprioritysize{nullptr};
    QSpinBox* blockmaxweight{nullptr};

    QWidget* tabMempool{nullptr};
    QWidget* tabFilters{nullptr};
    QWidget* tabMining{nullptr};
    /** The check-box indicator's width: the indent of sub-rows. */
    int m_row_indent{0};
    /** Set while values are loaded or written: the rules between fields then stay still, as
     *  only a user's edit may move another field. */
    bool m_rules_paused{false};
    /** valuesToWrite() as loaded; OK writes only what differs from it. */
    std::vector<std::pair<int, QVariant>> m_loaded_values;
};

/** Enables or disables every widget of the row that CreateOptionUI placed `w` in. */
void setSiblingsEnabled(QWidget* w, bool enabled);

#endif
