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
#include <QSettings>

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

/** Why the chooser is needed, for the error that says it cannot be shown. */
QString ChooserReason(const QString& data_dir)
{
    if (!PathPresent(data_dir)) return Intro::tr("the data directory \"%1\" does not exist").arg(data_dir);
    if (g_args.GetBoolValue("-choosedatadir", false)) return Intro::tr("-choosedatadir asks for it");
    if (g_args.GetBoolValue("-resetguisettings", false)) return Intro::tr("-resetguisettings asks for it");
    return Intro::tr("the interface settings were reset");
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
            GUIUtil::ShowPlainCriticalBox(PRODUCT_NAME, QObject::tr("Error: %1").arg(QString::fromUtf8(e.what())));
            GUIUtil::EndProcessAfterFatalError();
        }
        if (!GUIUtil::SomeoneCanAnswerABox()) {
            // The chooser would wait for ever. Taking a directory the user never chose would
            // surprise more than a start that says how to name one; a remembered directory is
            // kept as it is, and the chooser comes again at the next start on a display.
            const QString text = tr("Cannot ask for the data directory, since no window can be answered here (%1). "
                                    "Name it with -datadir=<dir>, or start on a display to choose it.")
                                     .arg(ChooserReason(data_dir));
            ShowInitError(Untranslated(text.toStdString()));
            GUIUtil::EndProcessAfterFatalError();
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
                GUIUtil::ShowPlainCriticalBox(
                    PRODUCT_NAME, tr("Error: Specified data directory \"%1\" cannot be created.").arg(data_dir));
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
