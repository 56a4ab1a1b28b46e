// Intro::showIfNeeded, the start-up step around the chooser. Kept apart from the dialog because
// it reports a failed network selection through the node's message signals, whose header name
// the form compiler would take for a form of its own.

#include <qt/intro.h>

#include <qt/guiutil.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <node/ui_interface.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <QIcon>
#include <QMessageBox>
#include <QSettings>

#include <cstdlib>
#include <exception>
#include <system_error>

namespace {

const QString PRODUCT_NAME{QStringLiteral("Halmiret")};

/** Whether the directory named by `text` exists; a path that cannot be examined counts as
 *  missing, so the chooser is shown for it. */
bool PathPresent(const QString& text)
{
    std::error_code ec;
    return fs::exists(GUIUtil::QStringToFsPath(text), ec) && !ec;
}

/** `text` as an absolute path: a relative directory would otherwise be found again only from
 *  the working directory it was chosen in. */
QString AbsoluteDirText(const QString& text)
{
    const fs::path path = GUIUtil::QStringToFsPath(text);
    if (path.empty() || path.is_absolute()) return text;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? text : GUIUtil::FsPathToQString(absolute);
}

/** A critical box without parent, titled with the product name; the text is shown as plain text,
 *  since it quotes what the user typed or an error's own words. */
void ShowCriticalBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, PRODUCT_NAME, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

bool Intro::showIfNeeded(std::unique_ptr<Intro>& intro)
{
    intro.reset();
    QSettings settings;
    // A directory named on the command line settles the question without a look at the settings.
    if (!g_args.GetStringArg("-datadir", "").empty()) return true;

    QString data_dir = settings.value(QStringLiteral("strDataDir"), GUIUtil::DefaultDataDirText()).toString();
    if (!PathPresent(data_dir) || g_args.GetBoolValue("-choosedatadir", false) ||
        settings.value(QStringLiteral("fReset"), false).toBool() || g_args.GetBoolValue("-resetguisettings", false)) {
        try {
            ChooseChainParams(g_args.ActiveChainType());
        } catch (const std::exception& e) {
            ShowInitError(Untranslated(e.what()));
            ShowCriticalBox(QObject::tr("Error: %1").arg(QString::fromUtf8(e.what())));
            std::exit(EXIT_FAILURE);
        }
        intro = std::make_unique<Intro>(nullptr, int64_t(Params().AssumedBlockchainSize()),
                                        int64_t(Params().AssumedChainStateSize()));
        intro->selectDirectory(data_dir);
        intro->setWindowIcon(QIcon(QStringLiteral(":icons/vorlane")));

        while (true) {
            if (!intro->exec()) return false;
            data_dir = AbsoluteDirText(intro->dataDirectory());
            try {
                const fs::path path = GUIUtil::QStringToFsPath(data_dir);
                // Only a directory made now gets the wallet folder; an existing one is left as it is.
                if (CreateDirectoriesIfMissing(path)) CreateDirectoriesIfMissing(path / "wallets");
                break;
            } catch (const std::exception&) {
                ShowCriticalBox(tr("Error: Specified data directory \"%1\" cannot be created.").arg(data_dir));
            }
        }
        settings.setValue(QStringLiteral("strDataDir"), data_dir);
        settings.setValue(QStringLiteral("fReset"), false);
    }
    if (data_dir != GUIUtil::DefaultDataDirText()) {
        g_args.SetDefaultValue("-datadir", fs::PathToString(GUIUtil::QStringToFsPath(data_dir)));
    }
    return true;
}
