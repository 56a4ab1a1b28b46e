#include <qt/guiutil_dialogs.h>

#include <interfaces/node.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <qt/guiutil_desktop.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/vorlaneaddressvalidator.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/check.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLayout>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace GUIUtil {
namespace {
QString StartDirectory(const QString& dir)
{
    if (!dir.isEmpty()) return dir;
    // A start directory that does not exist is taken by the file dialog as a file name in its
    // parent: "Documents" would stand in the name field, ready to save as ~/Documents.dat.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}
} // namespace

QString FilterSuffix(const QString& filter)
{
    static const QRegularExpression filter_re(QStringLiteral(".* \\(\\*\\.(.*)[ \\)]"), QRegularExpression::InvertedGreedinessOption);
    const QRegularExpressionMatch match = filter_re.match(filter);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix)
{
    QString selected_filter;
    QString result = QDir::toNativeSeparators(QFileDialog::getSaveFileName(parent, caption, StartDirectory(dir), filter, &selected_filter));
    const QString suffix = FilterSuffix(selected_filter);
    if (!result.isEmpty() && QFileInfo(result).suffix().isEmpty() && !suffix.isEmpty()) {
        if (!result.endsWith(QLatin1Char('.'))) result.append(QLatin1Char('.'));
        result.append(suffix);
        // The dialog asked about replacing the name as typed, not this one with its suffix.
        if (!MayReplace(parent, caption, result)) result.clear();
    }
    if (selected_suffix) *selected_suffix = suffix;
    return result;
}

bool MayReplace(QWidget* parent, const QString& caption, const QString& path)
{
    if (!QFileInfo::exists(path)) return true;
    return QMessageBox::question(parent, caption,
                                 QObject::tr("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix)
{
    QString selected_filter;
    const QString result = QDir::toNativeSeparators(QFileDialog::getOpenFileName(parent, caption, StartDirectory(dir), filter, &selected_filter));
    if (selected_suffix) *selected_suffix = FilterSuffix(selected_filter);
    return result;
}

void ShowDialogWithModality(QDialog* dialog, Qt::WindowModality modality)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(modality);
    dialog->show();
}

void PrepareProgressDialog(QProgressDialog* dialog)
{
    dialog->setMinimumDuration(0);
    FitWindowTitle(dialog);
    dialog->resize(dialog->sizeHint().expandedTo(dialog->minimumSize()));
}

namespace {
/** The layout of a message box that FitWindowTitle widened. */
constexpr char TITLE_FITTED[]{"halmiretTitleFitted"};
} // namespace

void FitWindowTitle(QWidget* window)
{
    // Window managers draw titles in a bold face, beside an icon and up to three buttons; the
    // application font measured in bold, and room for those, covers the usual decorations.
    QFont title_font{QApplication::font()};
    title_font.setBold(true);
    const int decorations{8 * QFontMetrics{title_font}.height()};
    int wanted{QFontMetrics{title_font}.horizontalAdvance(window->windowTitle()) + decorations};
    if (const QScreen* screen{window->screen()}) wanted = std::min(wanted, screen->availableGeometry().width() * 3 / 4);
    // Some dialogs (the input dialog) make their layout only when first measured.
    window->minimumSizeHint();
    QLayout* layout{window->layout()};
    if (auto* grid = qobject_cast<QGridLayout*>(layout); grid && qobject_cast<QMessageBox*>(window)) {
        // A message box fixes its own size from its layout as it is shown, over any least size
        // it was given: a row of the width wanted is what it counts. The box makes its layout
        // anew when its texts change, so the row is added once per layout.
        if (window->property(TITLE_FITTED).value<QObject*>() == grid) return;
        window->setProperty(TITLE_FITTED, QVariant::fromValue<QObject*>(grid));
        const QMargins margins{grid->contentsMargins()};
        grid->addItem(
            new QSpacerItem(wanted - margins.left() - margins.right(), 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
            grid->rowCount(), 0, 1, grid->columnCount());
        return;
    }
    if (!layout || layout->sizeConstraint() != QLayout::SetMinAndMaxSize) {
        if (window->minimumWidth() < wanted) window->setMinimumWidth(wanted);
        return;
    }
    // A layout that sizes the window to its contents (the input dialog's does) would undo a
    // minimum on the window: its entry field gets the width instead.
    const QMargins margins{layout->contentsMargins()};
    for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->inherits("QLineEdit") || child->inherits("QComboBox") || child->inherits("QAbstractSpinBox")) {
            child->setMinimumWidth(std::max(child->minimumWidth(), wanted - margins.left() - margins.right()));
            return;
        }
    }
}

namespace {
/** The BoxAnswererForTesting objects alive; interface thread only. */
int g_box_answerers_for_testing{0};
} // namespace

BoxAnswererForTesting::BoxAnswererForTesting() { ++g_box_answerers_for_testing; }
BoxAnswererForTesting::~BoxAnswererForTesting() { --g_box_answerers_for_testing; }

bool SomeoneCanAnswerABox()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    if (g_box_answerers_for_testing > 0) return true;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    return QGuiApplication::primaryScreen() != nullptr;
}

void ShowPlainCriticalBox(const QString& title, const QString& text)
{
    if (!SomeoneCanAnswerABox()) return;
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void EndProcessAfterFatalError()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

void ModalDismisser::step(QWidget* modal)
{
    if (!modal || qobject_cast<QProgressDialog*>(modal)) return;
    const int level{QThread::currentThread()->loopLevel()};
    if (modal == m_ended) {
        // Still in its own event loop: Escape did not end it (a box without an escape button).
        if (level < m_loop_level) return;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        return;
    }
    m_ended = modal;
    m_loop_level = level;
    // Sent to the dialog itself, not to its focus widget, which may take Escape for itself.
    QKeyEvent escape{QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier};
    if (qobject_cast<QDialog*>(modal)) {
        QCoreApplication::sendEvent(modal, &escape);
    } else {
        modal->close();
    }
}

void CopyToClipboard(const QString& text)
{
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

QModelIndexList SelectedRows(const QAbstractItemView* view, int column)
{
    if (!view || !view->selectionModel()) return {};
    return view->selectionModel()->selectedRows(column);
}

void CopySelectedCell(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection = SelectedRows(view, column);
    if (!selection.isEmpty()) CopyToClipboard(selection.at(0).data(role).toString());
}

bool SelectedRowData(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection = SelectedRows(view, column);
    if (selection.isEmpty()) return false;
    return !selection.at(0).data(role).toString().isEmpty();
}

void SetupAddressEntry(QValidatedLineEdit* widget, QWidget* parent)
{
    parent->setFocusProxy(widget);
    widget->setFont(MonospaceFont(false));
    widget->setPlaceholderText(QObject::tr("Enter a Halmiret address (e.g. %1)").arg(QString::fromStdString(DummyAddress(Params()))));
    widget->setValidator(new VorlaneAddressEntryValidator(parent));
    widget->installCheckValidator(new VorlaneAddressCheckValidator(parent));
}

std::string DummyAddress(const CChainParams& params)
{
    // Bech32m in form, each with a checksum that does not match.
    std::string addr;
    switch (params.GetChainType()) {
    case ChainType::MAIN:
        addr = "ghlm1p4qhjn9zdvkux0wf6fxpcw2v5r3ck8r9ehrkn4t7jv5xmf3uvzqwsaldmx0";
        break;
    case ChainType::SIGNET:
    case ChainType::TESTNET:
    case ChainType::TESTNET4:
        addr = "tghlm1p4qhjn9zdvkux0wf6fxpcw2v5r3ck8r9ehrkn4t7jv5xmf3uvzqwsaldmx0";
        break;
    case ChainType::REGTEST:
        addr = "ghlmrt1p4qhjn9zdvkux0wf6fxpcw2v5r3ck8r9ehrkn4t7jv5xmf3uvzqwsaldmx0";
        break;
    }
    Assert(!addr.empty());
    if (IsValidAddressString(addr)) return {};
    return addr;
}

bool IsDustAmount(interfaces::Node& node, const QString& address, const CAmount& amount)
{
    const CTxDestination dest = AddressToDestination(address.toStdString());
    const CTxOut txout(amount, ScriptForDestination(dest));
    return IsDustOutput(txout, node.getDustRelayFeeRate());
}

} // namespace GUIUtil
