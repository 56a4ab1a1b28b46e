// The send page's fee section: recommended fee by confirmation target or a custom rate, the
// replaceability choice, the folded one-line view, and their place in the settings store.

#include <qt/sendcoinsdialog.h>
#include "ui_sendcoinsdialog.h"

#include <common/messages.h>
#include <consensus/min_fee.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/notifications_interface.h>
#include <policy/feerate.h>
#include <qt/clientmodel.h>
#include <qt/guiutil_format.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>
#include <wallet/coincontrol.h>

#include <QColor>
#include <QFontMetrics>
#include <QSettings>

#include <algorithm>

namespace {

// These strings are the names in users' existing stores, so renaming one loses the saved choice.
// Four of them get a default in readFeeSettings; nConfTarget doesn't, because a missing value
// reads as 0 and tells applyStoredConfTarget to ask the wallet.
const QString SETTING_MINIMIZED{QStringLiteral("fFeeSectionMinimized")};
const QString SETTING_FEE_RADIO{QStringLiteral("nFeeRadio")};
const QString SETTING_SLIDER{QStringLiteral("nSmartFeeSliderPosition")};
const QString SETTING_CUSTOM_FEE{QStringLiteral("nTransactionFee")};
const QString SETTING_CONF_TARGET{QStringLiteral("nConfTarget")};

/** Virtual bytes the fee rates of the section are given for. */
constexpr unsigned int KILOBYTE{1000};

} // namespace

// Index 3 gives 12 blocks. A combo box without a current item reports -1, which gives 2.
int ConfTargetForIndex(int index)
{
    if (index < 0) return CONF_TARGETS.front();
    if (index >= int(CONF_TARGETS.size())) return CONF_TARGETS.back();
    return CONF_TARGETS[index];
}

// Rounds up and relies on CONF_TARGETS being in ascending order: 25 gives item 5 (48 blocks), 2000
// falls through to item 8 (1008 blocks). An offered target maps back to its own item.
int IndexForConfTarget(int target)
{
    for (size_t i = 0; i < CONF_TARGETS.size(); ++i) {
        if (CONF_TARGETS[i] >= target) return int(i);
    }
    return int(CONF_TARGETS.size()) - 1;
}

void SendCoinsDialog::readFeeSettings()
{
    QSettings settings;
    if (!settings.contains(SETTING_MINIMIZED)) settings.setValue(SETTING_MINIMIZED, true);
    // A store from before the radio choice existed: a custom fee meant the custom choice.
    if (!settings.contains(SETTING_FEE_RADIO) && settings.contains(SETTING_CUSTOM_FEE) &&
        settings.value(SETTING_CUSTOM_FEE).toLongLong() > 0) {
        // Must come before the default of 0 is written below; after that the key exists and a
        // store with only a custom fee would open on the recommended choice.
        settings.setValue(SETTING_FEE_RADIO, 1);
    }
    if (!settings.contains(SETTING_FEE_RADIO)) settings.setValue(SETTING_FEE_RADIO, 0);
    if (!settings.contains(SETTING_SLIDER)) settings.setValue(SETTING_SLIDER, 0);
    if (!settings.contains(SETTING_CUSTOM_FEE)) settings.setValue(SETTING_CUSTOM_FEE, qint64{0});

    // The ids are the stored values of nFeeRadio, as saveFeeSettings writes checkedId(). Without
    // explicit ids QButtonGroup hands out negative ones.
    m_form->groupFee->setId(m_form->radioSmartFee, 0);
    m_form->groupFee->setId(m_form->radioCustomFee, 1);
    m_form->groupFee->button(settings.value(SETTING_FEE_RADIO).toInt() > 0 ? 1 : 0)->setChecked(true);
    m_form->customFee->setAllowEmpty(false);
    // A hand-edited store may hold a negative or huge rate: keep it within the money range.
    const qint64 stored_fee{settings.value(SETTING_CUSTOM_FEE).toLongLong()};
    m_form->customFee->setValue(std::clamp<qint64>(stored_fee, 0, VorlaneUnits::maxAmount()));
    setFeeSectionMinimized(settings.value(SETTING_MINIMIZED).toBool());
}

void SendCoinsDialog::saveFeeSettings()
{
    QSettings settings;
    settings.setValue(SETTING_MINIMIZED, m_fee_minimized);
    settings.setValue(SETTING_FEE_RADIO, m_form->groupFee->checkedId());
    // Stored as a number of blocks, not as an item index, so the saved choice keeps its meaning if
    // CONF_TARGETS changes.
    settings.setValue(SETTING_CONF_TARGET, ConfTargetForIndex(m_form->confTargetSelector->currentIndex()));
    settings.setValue(SETTING_CUSTOM_FEE, qint64{m_form->customFee->value()});
}

// The items go in before the connections, so the jump of the current index from -1 to 0 on the
// first addItem starts no estimate. A second call would append the targets again and break the
// match between item positions and CONF_TARGETS.
void SendCoinsDialog::attachFeeSection()
{
    const int64_t spacing{Params().GetConsensus().nTargetBlockSpacing};
    for (const int target : CONF_TARGETS) {
        m_form->confTargetSelector->addItem(
            tr("%1 (%2 blocks)").arg(GUIUtil::NiceTimeSpanText(target * spacing)).arg(target));
    }
    // Qt runs slots in the order they were connected. updateSmartFeeLabel leaves the selection
    // without a custom rate, so the summary slot is connected after it, here and for optInRBF.
    connect(m_form->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(m_form->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this, &SendCoinsDialog::coinControlUpdateLabels);
    // idClicked reports user clicks only, not setChecked(), which is why updateFeeSectionControls
    // is also called directly below.
    connect(m_form->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::updateFeeSectionControls);
    connect(m_form->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_form->customFee, &VorlaneAmountField::valueChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_form->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(m_form->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    // The higher of the consensus and wallet minimum is both floor and step of the custom rate:
    // with 1000 and 1500, a stored 0 becomes 1500 and one step up gives 3000.
    const CAmount required_fee{std::max(ConsensusMinFee(KILOBYTE), model->wallet().requiredFee(KILOBYTE))};
    m_form->customFee->setMinimumAmount(required_fee);
    if (m_form->customFee->value() < required_fee) m_form->customFee->setValue(required_fee);
    m_form->customFee->setStepSize(required_fee);

    updateFeeSectionControls();
    updateSmartFeeLabel();
    // stateChanged fires only if the box was not checked already, so the first estimate above
    // doesn't depend on it.
    m_form->optInRBF->setCheckState(Qt::Checked);
}

// Needs the selector's items from attachFeeSection; on an empty selector setCurrentIndex has
// nothing to select.
void SendCoinsDialog::applyStoredConfTarget()
{
    QSettings settings;
    const int slider{settings.value(SETTING_SLIDER).toInt()};
    if (slider != 0) {
        // Slider position 5 becomes a target of 20 blocks, shown as the 24-block item. The result
        // replaces a stored nConfTarget, and removing the old key keeps a later start from
        // migrating again.
        settings.setValue(SETTING_CONF_TARGET, 25 - slider);
        settings.remove(SETTING_SLIDER);
    }
    const int stored{settings.value(SETTING_CONF_TARGET).toInt()};
    if (stored == 0) {
        m_form->confTargetSelector->setCurrentIndex(IndexForConfTarget(int(model->wallet().confirmTarget())));
    } else {
        m_form->confTargetSelector->setCurrentIndex(IndexForConfTarget(stored));
    }
}

// Copies one way, from widgets to selection. The target is written even when a custom rate is
// chosen; an empty m_fee_rate means no custom rate.
void SendCoinsDialog::syncCoinControl()
{
    if (m_form->radioCustomFee->isChecked()) {
        m_coin_selection->m_fee_rate = CFeeRate(m_form->customFee->value());
    } else {
        m_coin_selection->m_fee_rate.reset();
    }
    m_coin_selection->m_conf_target = uint32_t(ConfTargetForIndex(m_form->confTargetSelector->currentIndex()));
    m_coin_selection->m_replaceable = m_form->optInRBF->isChecked();
    // The model test comes first, so a page without a wallet stores false and never calls
    // includesWatchOnly.
    m_coin_selection->m_include_watching = model && includesWatchOnly();
}

// Only enables and disables: the values of the inactive choice stay, so switching back restores
// them.
void SendCoinsDialog::updateFeeSectionControls()
{
    const bool smart{m_form->radioSmartFee->isChecked()};
    m_form->confTargetSelector->setEnabled(smart);
    m_form->labelSmartFee->setEnabled(smart);
    m_form->labelSmartFee2->setEnabled(smart);
    m_form->labelSmartFee3->setEnabled(smart);
    m_form->labelFeeEstimation->setEnabled(smart);
    const bool custom{m_form->radioCustomFee->isChecked()};
    m_form->labelCustomFeeWarning->setEnabled(custom);
    m_form->labelCustomPerKilobyte->setEnabled(custom);
    m_form->customFee->setEnabled(custom);
}

void SendCoinsDialog::updateNumberOfBlocks(int, const QDateTime&, double, SyncType, SynchronizationState sync_state)
{
    // Blocks arriving before the node is synchronised start no estimate.
    if (m_client_model && sync_state == SynchronizationState::POST_INIT) updateSmartFeeLabel();
}

// Has a side effect on the shared selection: its custom rate is empty afterwards, so
// syncCoinControl must run again before the selection is used for a payment.
void SendCoinsDialog::updateSmartFeeLabel()
{
    if (!model || !model->optionsModel()) return;
    syncCoinControl();
    // The figure is always the wallet's own estimate for the target, even with a custom fee.
    m_coin_selection->m_fee_rate.reset();
    int returned_target{0};
    FeeReason reason{FeeReason::NONE};
    // Asking for 1000 virtual bytes makes the returned amount the rate per kvB. The wallet may
    // answer for another target than the one asked, so the text below shows returned_target.
    const CAmount fee{model->wallet().minimumFee(KILOBYTE, *m_coin_selection, &returned_target, &reason)};
    const OptionsModel& options{*model->optionsModel()};
    m_form->labelSmartFee->setText(tr("%1/kvB").arg(VorlaneUnits::formatAmountHtml(
        options.moneyFont(), options.getDisplayUnit(), fee, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS)));

    QLabel* warning{m_form->fallbackFeeWarningLabel};
    if (reason == FeeReason::FALLBACK_FEE) {
        m_form->labelSmartFee2->show();
        // Hidden rather than empty: the two texts share the row's room, and an empty one would
        // make the other wrap early.
        m_form->labelFeeEstimation->setText(QString());
        m_form->labelFeeEstimation->hide();
        warning->setVisible(true);
        // Orange that darkens on light text and brightens on dark text.
        const int lightness{warning->palette().color(QPalette::WindowText).lightness()};
        // Black text (lightness 0) gives 255, 176, 48 and white text (255) gives 204, 91, 30; the
        // channels stay within 0 to 255 over the whole range.
        const QColor colour(255 - lightness / 5, 176 - lightness / 3, 48 - lightness / 14);
        warning->setStyleSheet(QStringLiteral("QLabel { color: ") + colour.name() + QStringLiteral("; }"));
        warning->setIndent(QFontMetrics(warning->font()).horizontalAdvance(QLatin1Char('x')));
    } else {
        m_form->labelSmartFee2->hide();
        m_form->labelFeeEstimation->setText(tr("Estimated to begin confirmation within %n block(s).", "", returned_target));
        m_form->labelFeeEstimation->show();
        warning->setVisible(false);
    }
    // Has to follow the setText on labelSmartFee, whose text it copies for the recommended choice.
    refreshMinimizedFeeText();
}

void SendCoinsDialog::setFeeSectionMinimized(bool minimized)
{
    QPushButton* shown{minimized ? m_form->buttonChooseFee : m_form->buttonMinimizeFee};
    QPushButton* gone{minimized ? m_form->buttonMinimizeFee : m_form->buttonChooseFee};
    m_form->labelFeeMinimized->setVisible(minimized);
    // Shown before the focus moves, since a hidden widget can't take it at once; the other button
    // hides last, while hasFocus() can still tell.
    shown->setVisible(true);
    // A focused button that hides passes the focus along the tab chain, which wraps round to
    // Pay To with its text selected for replacing; the button taking its place keeps it instead.
    if (gone->hasFocus()) shown->setFocus(Qt::OtherFocusReason);
    gone->setVisible(false);
    m_form->frameFeeSelection->setVisible(!minimized);
    m_form->horizontalLayoutSmartFee->setContentsMargins(0, minimized ? 0 : 6, 0, 0);
    // Kept for saveFeeSettings, which stores this flag rather than asking the widgets.
    m_fee_minimized = minimized;
}

void SendCoinsDialog::refreshMinimizedFeeText()
{
    if (!model || !model->optionsModel()) return;
    if (m_form->radioSmartFee->isChecked()) {
        m_form->labelFeeMinimized->setText(m_form->labelSmartFee->text());
    } else {
        const OptionsModel& options{*model->optionsModel()};
        m_form->labelFeeMinimized->setText(tr("%1/kvB").arg(VorlaneUnits::formatAmountHtml(
            options.moneyFont(), options.getDisplayUnit(), m_form->customFee->value(), false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS)));
    }
}

void SendCoinsDialog::on_buttonChooseFee_clicked()
{
    setFeeSectionMinimized(false);
}

void SendCoinsDialog::on_buttonMinimizeFee_clicked()
{
    // Edits of the custom rate and clicks on the radio buttons aren't connected to the folded
    // text, so it is brought up to date before it shows.
    refreshMinimizedFeeText();
    setFeeSectionMinimized(true);
}
