// The data-directory chooser: its form, the path checks on the checker thread, the free-space
// and prune texts, the assume-valid field, and the start-up decision with what it creates and
// remembers. Every case runs on temporary directories with its own HOME (and so its own default
// data directory) and a cleared option store.

#include <qt/intro.h>
#include <qt/test/childcase.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>

#include <ui_intro.h>

#include <qt/guiutil.h>

#include <common/args.h>
#include <common/settings.h>
#include <node/chainstatemanager_args.h>
#include <util/uint256.h>
#include <util/fs.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

// g_args is shared by the whole process, so an option forced by one case would steer the next.
// Assigning an empty Settings drops the values from every source at once, under the lock.
void ClearArgs()
{
    g_args.WithSettingsLocked([](common::Settings& settings) { settings = {}; });
}

// Searches the whole tree below parent by object name and type. A miss ends the run instead of
// returning null, so callers use the pointer unchecked; renaming a widget in the form means
// changing the name here too. The dialog keeps ownership.
template <typename T>
T* Child(const QObject* parent, const char* name)
{
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (!child) qFatal("no child %s", name);
    return child;
}

// The standard button is made by the button box, so it is reached through the box instead of by a
// name.
QPushButton* OkButton(const Intro& intro)
{
    return Child<QDialogButtonBox>(&intro, "buttonBox")->button(QDialogButtonBox::Ok);
}

// Not just errors: the same label also carries the friendly answers, such as the one for a new
// directory.
QString ErrorText(const Intro& intro) { return Child<QLabel>(&intro, "errorMessage")->text(); }

/** The untranslated texts the dialog shows (tests install no catalogue). */
QString ExistingDirectoryText()
{
    return QStringLiteral("Directory already exists. Add <code>/name</code> if you intend to create a new directory here.");
}
// Used in two ways: as the answer expected from the checker and as the message handed to
// setStatus() directly.
const QString NEW_DIRECTORY_TEXT{QStringLiteral("A new data directory will be created.")};

// Makes a regular file where a directory would be expected. The parent must exist already, and a
// failure ends the run.
void WriteFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    file.write("x");
}

/** Holds the dialog's checker thread until released, so that edits pile up behind one request. */
class CheckerGate
{
public:
    // Construct it after the dialog, so that it is destroyed, and the thread let go, before the
    // dialog is. When the constructor returns, the checker thread is known to be blocked, and any
    // later request waits behind it.
    explicit CheckerGate(const Intro& intro)
    {
        // The thread is found as a child object of the dialog, so this relies on the dialog being
        // its parent.
        QThread* thread = intro.findChild<QThread*>();
        if (!thread) qFatal("the dialog has no checker thread");
        // A queued call runs on the thread its receiver lives on, so the blocker has to move there
        // first.
        m_blocker.moveToThread(thread);
        QMetaObject::invokeMethod(&m_blocker, [this] { m_held.release(); m_release.acquire(); }, Qt::QueuedConnection);
        // Waits until the queued call has really begun; otherwise a request made right after could
        // be answered before the block.
        m_held.acquire();
    }
    void Release() { m_release.release(); }
    ~CheckerGate()
    {
        // Lets the thread go when a failed check left the test before Release(). If the permit was
        // already used up, one more is added that nobody takes.
        if (m_release.available() == 0) Release();
    }

private:
    QObject m_blocker;
    // Both start without permits, so the first acquire on either side waits for the other thread.
    QSemaphore m_held, m_release;
};

/** A modal step for the chooser: once its check has answered without error, run `edit` (which
 *  may change the field again and report false to wait for the next answer) and press OK. */
ModalCloser::Step AcceptChooser(std::function<bool(Intro&)> edit = {})
{
    // The step is stored as a std::function, which may be copied; the shared flag makes all copies
    // agree on whether the edit has run. Without an edit it starts as true.
    auto edited = std::make_shared<bool>(!edit);
    return [edit, edited](QWidget* modal) {
        auto* intro = qobject_cast<Intro*>(modal);
        if (!intro) return false;
        if (!*edited) {
            *edited = true;
            // The edit starts a new check, so the step reports false and comes back later for the
            // answer. What edit returns is not looked at.
            edit(*intro);
            return false;
        }
        QPushButton* ok = OkButton(*intro);
        // OK is off while a check is pending or its answer is an error, so the step stays open
        // until the path is accepted.
        if (!ok->isEnabled()) return false;
        ok->click();
        return true;
    };
}

/** A modal step for the chooser that records what it shows, then cancels it. */
ModalCloser::Step RejectChooser(QString* text = nullptr, bool* default_selected = nullptr)
{
    // The pointers are written when the step runs, not here, so the variables must live at least
    // as long as the closer.
    return [text, default_selected](QWidget* modal) {
        auto* intro = qobject_cast<Intro*>(modal);
        if (!intro) return false;
        if (text) *text = intro->dataDirectory();
        if (default_selected) *default_selected = Child<QRadioButton>(intro, "dataDirDefault")->isChecked();
        intro->reject();
        return true;
    };
}

} // namespace

// Drives the real dialog in three ways: reading its child widgets by name, feeding it answers
// through setStatus(), and letting Intro::showIfNeeded() open it modally while a ModalCloser plays
// the user. The closer must get its steps before showIfNeeded() is called, as that call returns
// only when the dialog is done. Answers from the checker come from another thread, so they are
// awaited with QTRY_ macros. Options, settings, HOME and the working directory belong to the
// process, hence the resets in init() and cleanup().
class IntroTests : public QObject
{
    Q_OBJECT

    std::optional<QTemporaryDir> m_dir;
    /** The cases answer the chooser and its boxes themselves on a platform that draws nowhere. */
    std::optional<GUIUtil::BoxAnswererForTesting> m_answerer;
    // Taken in init() before HOME is changed, and put back in cleanup().
    QByteArray m_saved_home;
    // One case moves into its temporary directory, so the place to return to is kept here.
    QString m_saved_cwd;

    // Valid between init() and cleanup() only. Qt Test calls the _data functions before init(), so
    // their rows carry bare names and the test bodies turn them into paths.
    QString Path(const QString& name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    // Runs before each data row as well, so no row sees directories, options or settings left by
    // another.
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
        m_saved_home = qgetenv("HOME");
        m_saved_cwd = QDir::currentPath();
        // The default data directory follows HOME: each case gets one of its own, not yet made.
        QVERIFY(QDir().mkpath(Path("home")));
        // The directory home now exists, but the default data directory derived from it does not,
        // which is the state of a first start.
        qputenv("HOME", Path("home").toUtf8());
        ClearArgs();
        QSettings().clear();
        m_answerer.emplace();
    }

    void cleanup()
    {
        m_answerer.reset();
        // Must come before m_dir is reset: the working directory may lie inside the tree that is
        // about to be removed.
        QDir::setCurrent(m_saved_cwd);
        qputenv("HOME", m_saved_home);
        ClearArgs();
        QSettings().clear();
        // Deletes the temporary tree with all the cases made in it.
        m_dir.reset();
    }

    // ---- the form ----

    void formBuildsTheTreeWithItsFixedSettings()
    {
        QDialog host;
        // Named before setupUi() to show that the form does not overwrite a name that is already
        // set.
        host.setObjectName(QStringLiteral("kept"));
        Ui::Intro form;
        form.setupUi(&host);
        QCOMPARE(host.objectName(), QStringLiteral("kept"));
        QCOMPARE(host.windowTitle(), QStringLiteral("Welcome"));
        QCOMPARE(form.ellipsisButton->text(), QStringLiteral("…"));
        {
            // In the dialog the form becomes, the browse button shows its sign whole and is no
            // wider than that needs: the row's room goes to the path.
            Intro intro(nullptr, 7, 3);
            // An empty text means that everything fits; otherwise it says what does not, and is
            // printed with the failure.
            const QString misfit{LayoutMisfit(intro)};
            QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
            auto* browse{Child<QPushButton>(&intro, "ellipsisButton")};
            const QFontMetrics metrics{browse->fontMetrics()};
            // The bound is the width of the sign plus two line heights for frame and padding, so
            // it follows the font instead of a fixed number of pixels.
            QVERIFY(browse->width() <= metrics.horizontalAdvance(browse->text()) + 2 * metrics.height());
            QVERIFY(Child<QLineEdit>(&intro, "dataDirectory")->width() > 4 * browse->width());
        }
        QVERIFY(!form.ellipsisButton->autoDefault());
        QVERIFY(form.assumevalid->isChecked());
        QVERIFY(!form.prune->isChecked());
        // The form chooses neither button; the dialog does so when it gets a directory.
        QVERIFY(!form.dataDirDefault->isChecked() && !form.dataDirCustom->isChecked());
        // 64 hex digits are a full 256-bit hash, so a 0x prefix in front of one does not fit; the
        // option cases below cover that.
        QCOMPARE(form.assumevalidBlock->maxLength(), 64);
        QCOMPARE(form.pruneMiB->suffix(), QStringLiteral(" MiB"));
        QCOMPARE(form.lblPruneSuffix->buddy(), form.pruneMiB);
        // The message for an existing directory contains markup, so the label must read rich text,
        // and user text put into it has to be escaped.
        QVERIFY(form.errorMessage->textFormat() == Qt::RichText);
        for (QLabel* empty : {form.sizeWarningLabel, form.freeSpace, form.errorMessage, form.lblPruneSuffix}) {
            QVERIFY2(empty->text().isEmpty(), qPrintable(empty->objectName()));
        }
        // The bare form keeps its placeholder; the dialog fills it in, as the next case checks.
        QCOMPARE(form.welcomeLabel->text(), QStringLiteral("Welcome to %1."));
    }

    void dialogFillsPlaceholdersAndRange()
    {
        // The sizes are in GB, first the block data and then the chain state; the explanation
        // below names the 7 of the block data alone.
        Intro intro(nullptr, 7, 3);
        QCOMPARE(Child<QLabel>(&intro, "welcomeLabel")->text(), QStringLiteral("Welcome to Halmiret."));
        QCOMPARE(Child<QLabel>(&intro, "lblExplanation1")->text(),
                 QStringLiteral("When you click OK, Halmiret will begin to download and process the full Halmiret block "
                                "chain (7 GB) starting with the earliest transactions in 2026 when Halmiret initially "
                                "launched."));
        QVERIFY(!Child<QLabel>(&intro, "storageLabel")->text().contains(QLatin1String("%1")));
        QVERIFY(!Child<QLabel>(&intro, "lblExplanation2")->text().contains(QLatin1String("%1")));
        auto* spin = Child<QSpinBox>(&intro, "pruneMiB");
        QCOMPARE(spin->minimum(), 550);
        QCOMPARE(spin->maximum(), 2147483647);
        // The default target is 2 GB in MiB, cut: 2'000'000'000 / 1'048'576 = 1907.3.
        QCOMPARE(spin->value(), 1907);
        QCOMPARE(spin->toolTip(), Child<QCheckBox>(&intro, "prune")->toolTip());
        // The number can be edited once the prune box is ticked, and it starts unticked here.
        QVERIFY(!spin->isEnabled());
        QVERIFY(intro.windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(intro.windowFlags() & Qt::WindowContextHelpButtonHint));
    }

    void radioButtonsAndDirectoryField()
    {
        Intro intro;
        auto* field = Child<QLineEdit>(&intro, "dataDirectory");
        auto* ellipsis = Child<QPushButton>(&intro, "ellipsisButton");
        // The text decides the button: the default path selects the default button, any other path
        // the custom one.
        intro.selectDirectory(GUIUtil::DefaultDataDirText());
        QVERIFY(Child<QRadioButton>(&intro, "dataDirDefault")->isChecked());
        QVERIFY(!field->isEnabled() && !ellipsis->isEnabled());

        // The custom button is connected by name: it unlocks the field.
        Child<QRadioButton>(&intro, "dataDirCustom")->click();
        QVERIFY(field->isEnabled() && ellipsis->isEnabled());
        field->setText(Path("custom"));
        Child<QRadioButton>(&intro, "dataDirDefault")->click();
        // Going back to the default replaces the custom text, so dataDirectory() gives what the
        // selected button stands for.
        QCOMPARE(intro.dataDirectory(), GUIUtil::DefaultDataDirText());
        QVERIFY(!field->isEnabled());

        intro.selectDirectory(Path("other"));
        QVERIFY(Child<QRadioButton>(&intro, "dataDirCustom")->isChecked());
        QVERIFY(field->isEnabled() && ellipsis->isEnabled());
    }

    // ---- the checker ----

    void checkerAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("space_shown");
        // Rows hold the name, the expected message, whether OK may be pressed and whether a
        // free-space text is shown.
        QTest::newRow("empty") << QString() << QStringLiteral("Error: Cannot create data directory here.") << false << false;
        QTest::newRow("regular file") << QStringLiteral("file") << QStringLiteral("Error: Path already exists, and is not a directory.")
                                      << false << false;
        QTest::newRow("existing directory") << QStringLiteral("home") << ExistingDirectoryText() << true << true;
        // The parent directory is missing too, and the free space is still found for it.
        QTest::newRow("new directory") << QStringLiteral("new/deeper") << NEW_DIRECTORY_TEXT << true << true;
    }

    void checkerAnswers()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        QFETCH(bool, ok);
        QFETCH(bool, space_shown);
        WriteFile(Path("file"));

        Intro intro;
        // Start from a path with another answer, so that the awaited one is new.
        intro.selectDirectory(name == QLatin1String("home") ? Path("file") : Path("home"));
        // Waits for the first answer, so that it cannot arrive later and be taken for the second
        // one.
        QTRY_VERIFY(!ErrorText(intro).isEmpty());
        // An empty name is passed on as it is; Path() would turn it into the temporary directory,
        // which exists.
        intro.selectDirectory(name.isEmpty() ? QString() : Path(name));
        // OK goes off as soon as the path changes, before the checker has answered, so an
        // unchecked path cannot be accepted.
        QVERIFY(!OkButton(intro)->isEnabled());
        QTRY_COMPARE(ErrorText(intro), message);
        QCOMPARE(OkButton(intro)->isEnabled(), ok);
        auto* error = Child<QLabel>(&intro, "errorMessage");
        // Only an error is coloured; a good answer must clear the style that the earlier one may
        // have left.
        QCOMPARE(error->styleSheet(), ok ? QString() : QStringLiteral("QLabel { color: #800000 }"));
        QCOMPARE(!Child<QLabel>(&intro, "freeSpace")->text().isEmpty(), space_shown);
    }

    void typingBurstGivesOneCheckOfTheFinalText()
    {
        QVERIFY(QDir().mkpath(Path("abcde")));
        Intro intro;
        auto* field = Child<QLineEdit>(&intro, "dataDirectory");
        // The trailing slash lets the typed letters form a name inside the temporary directory.
        intro.selectDirectory(m_dir->path() + QLatin1Char('/'));
        QTRY_COMPARE(ErrorText(intro), ExistingDirectoryText());

        // Attached after the first answer, so the count covers the typing alone.
        QSignalSpy requests(&intro, &Intro::requestCheck);
        CheckerGate gate(intro);
        // Each key is a change of its own, so the whole name makes five changes while the checker
        // is held.
        QTest::keyClicks(field, QStringLiteral("abcd"));
        // Not a directory yet: "abcd" would be new, "abcde" exists.
        QVERIFY(!OkButton(intro)->isEnabled());
        QTest::keyClicks(field, QStringLiteral("e"));
        gate.Release();
        QTRY_VERIFY(OkButton(intro)->isEnabled());
        // Changes made while a request is waiting add no further ones. The checker uses the text
        // as it is when it gets to run: abcd would have been reported as new, abcde exists.
        QCOMPARE(requests.count(), 1);
        QCOMPARE(ErrorText(intro), ExistingDirectoryText());
        // Nothing else arrives later.
        QTest::qWait(50);
        QCOMPARE(ErrorText(intro), ExistingDirectoryText());
    }

    // ---- free space, pruning ----

    void freeSpaceColours_data()
    {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("style");
        const QString red{QStringLiteral("QLabel { color: #800000 }")};
        const QString yellow{QStringLiteral("QLabel { color: #999900 }")};
        // Whole GB are shown, cut: one byte less than 1 GB reads as 0 GB and counts as too little.
        QTest::newRow("short") << qulonglong(999'999'999) << QStringLiteral("0 GB of space available (of 1 GB needed).") << red;
        QTest::newRow("exactly needed") << qulonglong(1'000'000'000) << QStringLiteral("1 GB of space available (1 GB needed).") << yellow;
        // 10'999'999'999 bytes are cut to 10 GB, 9 more than needed, which is still yellow. At 11
        // GB the spare room is 10 and both the colour and the needed amount go away.
        QTest::newRow("within 10 GB") << qulonglong(10'999'999'999) << QStringLiteral("10 GB of space available (1 GB needed).") << yellow;
        QTest::newRow("plenty") << qulonglong(11'000'000'000) << QStringLiteral("11 GB of space available.") << QString();
    }

    void freeSpaceColours()
    {
        QFETCH(qulonglong, bytes);
        QFETCH(QString, text);
        QFETCH(QString, style);
        // With the option given, the free space does not tick the prune box, so the needed size
        // stays the full 1 GB in every row.
        g_args.ForceSetValue("-prune", int64_t{0});
        Intro intro(nullptr, 1, 0);
        // Called directly instead of through the checker, so the byte count is exact and the
        // labels are up to date when it returns.
        intro.setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, bytes);
        auto* label = Child<QLabel>(&intro, "freeSpace");
        QCOMPARE(label->text(), text);
        QCOMPARE(label->styleSheet(), style);
        QVERIFY(OkButton(intro)->isEnabled());
    }

    void pruneSuggestionFollowsTheFirstChange()
    {
        auto* intro = new Intro(nullptr, 1, 0);
        std::unique_ptr<Intro> owner{intro};
        auto* prune = Child<QCheckBox>(intro, "prune");
        // Plenty of space: no change of the box, so the suggestion stays.
        intro->setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, 50'000'000'000);
        QVERIFY(!prune->isChecked());
        // One byte below 11 GB is less than 10 GB to spare, the same limit as for the yellow text,
        // so pruning is suggested.
        intro->setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, 10'999'999'999);
        QVERIFY(prune->isChecked());
        QCOMPARE(intro->pruneSettingMiB(), int64_t{1907});
        QVERIFY(Child<QSpinBox>(intro, "pruneMiB")->isEnabled());
        // That change ended the suggestion.
        intro->setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, 50'000'000'000);
        QVERIFY(prune->isChecked());
        // An error answer leaves the box and the space alone.
        intro->setStatus(FreespaceChecker::StatusError, QStringLiteral("x"), 0);
        QVERIFY(prune->isChecked());
        // The label is emptied when the answer is an error, so no figure from the previous path
        // stays beside it.
        QVERIFY(Child<QLabel>(intro, "freeSpace")->text().isEmpty());
    }

    void pruneOption_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("state");
        QTest::addColumn<qlonglong>("setting");
        QTest::newRow("off") << QStringLiteral("0") << int(Qt::Unchecked) << qlonglong(0);
        // The value 1 means pruning by hand and has no target: the box is half checked and the
        // setting stays 1 instead of becoming a size.
        QTest::newRow("manual") << QStringLiteral("1") << int(Qt::PartiallyChecked) << qlonglong(1);
        QTest::newRow("target") << QStringLiteral("600") << int(Qt::Checked) << qlonglong(600);
        // The number field holds an int, so a larger target is limited to 2147483647 instead of
        // wrapping round.
        QTest::newRow("beyond 32 bits") << QStringLiteral("5000000000") << int(Qt::Checked) << qlonglong(2147483647);
    }

    void pruneOption()
    {
        QFETCH(QString, value);
        QFETCH(int, state);
        QFETCH(qlonglong, setting);
        // Set before the dialog is constructed, which is when the option is read.
        g_args.ForceSetValue("-prune", value.toStdString());
        Intro intro(nullptr, 1, 0);
        auto* prune = Child<QCheckBox>(&intro, "prune");
        QCOMPARE(int(prune->checkState()), state);
        QVERIFY(prune->isEnabled());
        // A given -prune is the user's choice: the free space suggests nothing.
        intro.setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, 1);
        // Hardly any space and then plenty: neither answer may move the box or the setting.
        intro.setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, 50'000'000'000);
        QCOMPARE(int(prune->checkState()), state);
        QCOMPARE(intro.pruneSettingMiB(), int64_t(setting));
    }

    void storageSentenceAndSuffix_data()
    {
        QTest::addColumn<QString>("prune_option");
        QTest::addColumn<bool>("check");
        QTest::addColumn<QString>("storage");
        QTest::addColumn<QString>("suffix");
        const QString at_least{QStringLiteral("At least 1 GB of data will be stored in this directory, and it will grow over time.")};
        // 1907 MiB is 2 GB rounded up, more than the 1 GB of block data: pruning saves nothing.
        QTest::newRow("default target, pruning") << QString() << true << at_least << QStringLiteral("(sufficient to restore backups 6 day(s) old)");
        // The suffix depends on the target alone, so it is the same with the box unticked.
        QTest::newRow("default target, no pruning") << QString() << false << at_least << QStringLiteral("(sufficient to restore backups 6 day(s) old)");
        // 550 MiB are 576'716'800 bytes, rounded up to 1 GB. That is not more than the block data,
        // so the wording for a pruned chain is used.
        QTest::newRow("550 MiB") << QStringLiteral("550") << true << QStringLiteral("Approximately 1 GB of data will be stored in this directory.")
                                 << QStringLiteral("(sufficient to restore backups 1 day(s) old)");
    }

    void storageSentenceAndSuffix()
    {
        QFETCH(QString, prune_option);
        QFETCH(bool, check);
        QFETCH(QString, storage);
        QFETCH(QString, suffix);
        if (!prune_option.isEmpty()) g_args.ForceSetValue("-prune", prune_option.toStdString());
        Intro intro(nullptr, 1, 0);
        Child<QCheckBox>(&intro, "prune")->setChecked(check);
        QCOMPARE(Child<QLabel>(&intro, "sizeWarningLabel")->text(),
                 QStringLiteral("Halmiret will download and store a copy of the Halmiret block chain. ") + storage +
                     QStringLiteral(" The wallet will also be stored in this directory."));
        QCOMPARE(Child<QLabel>(&intro, "lblPruneSuffix")->text(), suffix);
    }

    void networkWithoutSizesNamesAtLeastOneGigabyte()
    {
        // Both sizes are zero, and the texts fall back to 1 GB instead of promising a download of
        // nothing.
        Intro intro(nullptr, 0, 0);
        QVERIFY2(Child<QLabel>(&intro, "sizeWarningLabel")->text().contains(QStringLiteral("At least 1 GB of data")),
                 qPrintable(Child<QLabel>(&intro, "sizeWarningLabel")->text()));
        // The explanation further down names the same floor, not "(0 GB)".
        const QString explanation{Child<QLabel>(&intro, "lblExplanation1")->text()};
        QVERIFY2(explanation.contains(QStringLiteral("(1 GB)")) && !explanation.contains(QStringLiteral("(0 GB)")),
                 qPrintable(explanation));
    }

    void pruneTargetChangeRefreshesTexts()
    {
        // 5 GB of blocks and 2 GB of state would be 7 GB in full; with pruning the target replaces
        // the blocks.
        Intro intro(nullptr, 5, 2);
        Child<QCheckBox>(&intro, "prune")->setChecked(true);
        intro.setStatus(FreespaceChecker::StatusOk, NEW_DIRECTORY_TEXT, 4'500'000'000);
        // 1907 MiB: 2 GB of blocks and 2 of state.
        QCOMPARE(Child<QLabel>(&intro, "freeSpace")->text(), QStringLiteral("4 GB of space available (4 GB needed)."));
        // 3000 MiB are 3'145'728'000 bytes, rounded up to 4 GB, plus 2 of state: 6. The
        // 4'500'000'000 bytes reported before are kept, so the label changes without a new answer.
        Child<QSpinBox>(&intro, "pruneMiB")->setValue(3000);
        QCOMPARE(intro.pruneSettingMiB(), int64_t{3000});
        QCOMPARE(Child<QLabel>(&intro, "freeSpace")->text(), QStringLiteral("4 GB of space available (of 6 GB needed)."));
        QCOMPARE(Child<QLabel>(&intro, "lblPruneSuffix")->text(), QStringLiteral("(sufficient to restore backups 9 day(s) old)"));
    }

    // ---- assume-valid ----

    void looseHexTable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<bool>("zero");
        // Leading zeros make the full hash equal to the short form ab, so one check of the last
        // digits serves both.
        const QString digits64 = QStringLiteral("00000000000000000000000000000000000000000000000000000000000000ab");
        // An empty text parses and gives zero, so it counts as no block and not as an error.
        QTest::newRow("empty") << QString() << true << true;
        QTest::newRow("prefix only") << QStringLiteral("0x") << true << true;
        QTest::newRow("64 digits") << digits64 << true << false;
        QTest::newRow("64 digits after 0x") << QStringLiteral("0x") + digits64 << true << false;
        QTest::newRow("upper-case prefix") << QStringLiteral("0X") + digits64 << true << false;
        QTest::newRow("short") << QStringLiteral("ab") << true << false;
        // One digit too many is refused even though the last 64 would make a hash; nothing is cut
        // off silently.
        QTest::newRow("65 digits") << QStringLiteral("1") + digits64 << false << false;
        QTest::newRow("not hex") << QStringLiteral("xyz") << false << false;
    }

    void looseHexTable()
    {
        QFETCH(QString, text);
        QFETCH(bool, parses);
        QFETCH(bool, zero);
        const auto value = node::Uint256FromLooseHex(text.toStdString());
        QCOMPARE(value.has_value(), parses);
        if (value) {
            QCOMPARE(value->IsNull(), zero);
            // Looks at the last two of 64 digits: a short text is filled with zeros on the left,
            // so its digits end up there.
            if (!zero) QCOMPARE(value->ToHex().substr(62), std::string("ab"));
        }
    }

    void assumeValidOption_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("given");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("setting");
        const QString hash = QStringLiteral("00000000000000000000000000000000000000000000000000000000000000ab");
        // Without the option the setting is empty, not 0, so a caller can tell nothing chosen from
        // switched off.
        QTest::newRow("not given") << QString() << false << false << QString();
        QTest::newRow("zero") << QStringLiteral("0") << true << false << QStringLiteral("0");
        // An unreadable option ends up like 0: group hidden, setting 0.
        QTest::newRow("bad") << QStringLiteral("nothex") << true << false << QStringLiteral("0");
        QTest::newRow("hash") << hash << true << true << hash;
        // A short hash fits the field, so it is handed on as written, prefix included.
        QTest::newRow("short prefixed hash") << QStringLiteral("0xab") << true << true << QStringLiteral("0xab");
        // 66 characters do not fit the field; cut, they would name another block.
        QTest::newRow("prefixed hash") << QStringLiteral("0x") + hash << true << true << hash;
    }

    void assumeValidOption()
    {
        QFETCH(QString, option);
        QFETCH(bool, given);
        QFETCH(bool, visible);
        QFETCH(QString, setting);
        if (given) g_args.ForceSetValue("-assumevalid", option.toStdString());
        Intro intro;
        // The dialog is not shown here, so isVisible() would be false in every row; isHidden()
        // tells whether the group itself was hidden.
        QCOMPARE(!Child<QWidget>(&intro, "groupAssumeValid")->isHidden(), visible);
        QCOMPARE(intro.assumeValidSetting(), setting);
        // No message for a bad option: the box is just unchecked.
        QVERIFY(ErrorText(intro).isEmpty());
        QVERIFY(!Child<QLineEdit>(&intro, "assumevalidBlock")->isReadOnly());
    }

    void invalidBlockTextKeepsOkDisabled()
    {
        const QString hash = QStringLiteral("00000000000000000000000000000000000000000000000000000000000000ab");
        // A good hash is needed first: without the option the group is hidden and its box
        // unticked, and the text would not count.
        g_args.ForceSetValue("-assumevalid", hash.toStdString());
        Intro intro;
        auto* block = Child<QLineEdit>(&intro, "assumevalidBlock");
        auto* box = Child<QCheckBox>(&intro, "assumevalid");
        intro.selectDirectory(Path("home"));
        QTRY_VERIFY(OkButton(intro)->isEnabled());

        // Not hex, and with angle brackets, so the same text also checks that the message escapes
        // what the user typed.
        block->setText(QStringLiteral("12<b>"));
        QVERIFY(!OkButton(intro)->isEnabled());
        QCOMPARE(ErrorText(intro), QStringLiteral("Error: Invalid assumevalid block hash specified (12&lt;b&gt;), must be up "
                                                  "to 64 hex digits (or 0 to disable)"));
        // The longer message gets the height it needs instead of being clipped.
        QVERIFY(intro.height() >= intro.layout()->totalHeightForWidth(intro.width()));
        // A new path answer does not bring OK back while the text is bad.
        intro.selectDirectory(Path("fresh"));
        QTRY_VERIFY(ErrorText(intro).contains(QLatin1String("assumevalid")));
        // The answer for the new path may still be on its way; the wait lets it arrive and try to
        // turn OK on.
        QTest::qWait(50);
        QVERIFY(!OkButton(intro)->isEnabled());

        // Unchecked, the text is not used (once the checker has answered for the new path,
        // which a loaded machine can take longer than the wait above to do).
        box->setChecked(false);
        QTRY_VERIFY(OkButton(intro)->isEnabled());
        QTRY_COMPARE(ErrorText(intro), NEW_DIRECTORY_TEXT);
        QCOMPARE(intro.assumeValidSetting(), QStringLiteral("0"));
        // Ticking the box again judges the text that is still in the field, without a new edit.
        box->setChecked(true);
        QVERIFY(!OkButton(intro)->isEnabled());
        // Empty means none, and is fine.
        block->clear();
        QVERIFY(OkButton(intro)->isEnabled());
        QCOMPARE(ErrorText(intro), NEW_DIRECTORY_TEXT);
        // The prefix and upper case are accepted, and the setting keeps them as typed.
        block->setText(QStringLiteral("0xAB"));
        QVERIFY(OkButton(intro)->isEnabled());
        QCOMPARE(intro.assumeValidSetting(), QStringLiteral("0xAB"));
    }

    // ---- the choice at start-up ----

    void datadirGivenTouchesNoSetting()
    {
        QSettings settings;
        // This flag would normally bring up the chooser; a -datadir on the command line comes
        // before it.
        settings.setValue(QStringLiteral("fReset"), true);
        g_args.ForceSetValue("-datadir", Path("given").toStdString());
        ModalCloser closer;
        // The step should stay unused. It is there so that a chooser opened by mistake is
        // cancelled instead of blocking the run, and so that Done() shows it.
        closer.Then(RejectChooser());
        // Starts as a real dialog, so the null afterwards shows that showIfNeeded() cleared the
        // pointer and did not just leave it.
        std::unique_ptr<Intro> intro = std::make_unique<Intro>();
        QVERIFY(Intro::showIfNeeded(intro));
        QVERIFY(!intro);
        QVERIFY(!closer.Done());
        // Read through a fresh object: the flag must survive for a later start without -datadir.
        QVERIFY(QSettings().value(QStringLiteral("fReset")).toBool());
        QVERIFY(!QSettings().contains(QStringLiteral("strDataDir")));
        QCOMPARE(QString::fromStdString(g_args.GetStringArg("-datadir", "")), Path("given"));
    }

    void existingRememberedDirectoryNeedsNoDialog()
    {
        QVERIFY(QDir().mkpath(Path("kept")));
        QSettings().setValue(QStringLiteral("strDataDir"), Path("kept"));
        std::unique_ptr<Intro> intro;
        QVERIFY(Intro::showIfNeeded(intro));
        QVERIFY(!intro);
        // A remembered directory reaches the node through -datadir, as if the user had given it.
        QCOMPARE(QString::fromStdString(g_args.GetStringArg("-datadir", "")), Path("kept"));

        // Nothing remembered and the default directory present: nothing to set either.
        ClearArgs();
        QSettings().remove(QStringLiteral("strDataDir"));
        QVERIFY(QDir().mkpath(GUIUtil::DefaultDataDirText()));
        QVERIFY(Intro::showIfNeeded(intro));
        QVERIFY(!intro);
        // The default directory needs no option, and it stays unset.
        QVERIFY(!g_args.IsArgSpecified("-datadir"));
    }

    void dialogShownWithTheCandidatePreset_data()
    {
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<bool>("choose");
        QTest::addColumn<bool>("default_selected");
        QTest::newRow("nothing remembered, no default directory") << QString() << false << true;
        QTest::newRow("remembered directory removed") << QStringLiteral("gone") << false << false;
        // The directory exists, so without the option the start would go straight through.
        QTest::newRow("-choosedatadir with an existing directory") << QStringLiteral("home") << true << false;
    }

    void dialogShownWithTheCandidatePreset()
    {
        QFETCH(QString, remembered);
        QFETCH(bool, choose);
        QFETCH(bool, default_selected);
        if (!remembered.isEmpty()) QSettings().setValue(QStringLiteral("strDataDir"), Path(remembered));
        if (choose) g_args.ForceSetValue("-choosedatadir", "1");
        QString shown;
        // Starts as the opposite of the expected value, so a step that did not run fails the
        // comparison.
        bool shown_default{!default_selected};
        ModalCloser closer;
        closer.Then(RejectChooser(&shown, &shown_default));
        std::unique_ptr<Intro> intro;
        // Cancelling gives false, the sign that the start should not go on.
        QVERIFY(!Intro::showIfNeeded(intro));
        QVERIFY(closer.Done());
        // The dialog object is kept whenever it was shown, even if cancelled, so null means that
        // it was not needed.
        QVERIFY(intro);
        QCOMPARE(shown, remembered.isEmpty() ? GUIUtil::DefaultDataDirText() : Path(remembered));
        QCOMPARE(shown_default, default_selected);
        QVERIFY(!intro->windowIcon().isNull());
        // Cancelling creates and remembers nothing.
        QVERIFY(!QDir(GUIUtil::DefaultDataDirText()).exists());
        QCOMPARE(QSettings().value(QStringLiteral("strDataDir")).toString(), remembered.isEmpty() ? QString() : Path(remembered));
    }

    void resetShowsTheDialogOnce_data()
    {
        QTest::addColumn<bool>("by_option");
        QTest::newRow("fReset") << false;
        QTest::newRow("-resetguisettings") << true;
    }

    void resetShowsTheDialogOnce()
    {
        QFETCH(bool, by_option);
        // The remembered directory exists, so the reset is the sole reason for the chooser to
        // appear.
        QSettings().setValue(QStringLiteral("strDataDir"), Path("home"));
        if (by_option) {
            g_args.ForceSetValue("-resetguisettings", "1");
        } else {
            QSettings().setValue(QStringLiteral("fReset"), true);
        }
        {
            ModalCloser closer;
            // No edit: the preset directory is accepted as soon as the checker has approved it.
            closer.Then(AcceptChooser());
            std::unique_ptr<Intro> intro;
            QVERIFY(Intro::showIfNeeded(intro));
            QVERIFY(closer.Done());
            QVERIFY(intro);
            QCOMPARE(QString::fromStdString(g_args.GetStringArg("-datadir", "")), Path("home"));
        }
        // Accepting writes the flag back as false; otherwise each start would show the chooser
        // again.
        QCOMPARE(QSettings().value(QStringLiteral("fReset")).toBool(), false);
        // The second start checks that the stored flag is used up; with the option there was no
        // stored flag to begin with.
        if (by_option) return;
        // The next start goes straight through.
        ClearArgs();
        std::unique_ptr<Intro> intro;
        QVERIFY(Intro::showIfNeeded(intro));
        QVERIFY(!intro);
    }

    void acceptedDirectoryIsCreatedWithWalletsOnlyWhenNew_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("new") << false;
        QTest::newRow("existing") << true;
    }

    void acceptedDirectoryIsCreatedWithWalletsOnlyWhenNew()
    {
        QFETCH(bool, exists);
        // Two levels deep, so in the new case the missing parent has to be made as well.
        const QString chosen = Path("chosen/data");
        if (exists) QVERIFY(QDir().mkpath(chosen));
        ModalCloser closer;
        closer.Then(AcceptChooser([&](Intro& intro) {
            intro.selectDirectory(chosen);
            return false;
        }));
        std::unique_ptr<Intro> intro;
        QVERIFY(Intro::showIfNeeded(intro));
        QVERIFY(QDir(chosen).exists());
        // The wallets subdirectory comes with a newly made data directory; one that was there
        // before does not gain it.
        QCOMPARE(QDir(chosen + QStringLiteral("/wallets")).exists(), !exists);
        QCOMPARE(QSettings().value(QStringLiteral("strDataDir")).toString(), chosen);
        QCOMPARE(QSettings().value(QStringLiteral("fReset")).toBool(), false);
        QCOMPARE(QString::fromStdString(g_args.GetStringArg("-datadir", "")), chosen);
    }

    void defaultAfterCustomLeavesDatadirUnset()
    {
        QVERIFY(QDir().mkpath(Path("custom")));
        QSettings().setValue(QStringLiteral("strDataDir"), Path("custom"));
        // The remembered directory exists, so the option is needed to get the chooser at all.
        g_args.ForceSetValue("-choosedatadir", "1");
        ModalCloser closer;
        closer.Then(AcceptChooser([](Intro& intro) {
            Child<QRadioButton>(&intro, "dataDirDefault")->click();
            return false;
        }));
        std::unique_ptr<Intro> intro;
        QVERIFY(Intro::showIfNeeded(intro));
        QCOMPARE(QSettings().value(QStringLiteral("strDataDir")).toString(), GUIUtil::DefaultDataDirText());
        QVERIFY(QDir(GUIUtil::DefaultDataDirText() + QStringLiteral("/wallets")).exists());
        // The default path is remembered in the settings but not passed on as an option, although
        // the previous choice was a custom one.
        QVERIFY(!g_args.IsArgSpecified("-datadir"));
    }

    void emptyDatadirKeepsItsValue()
    {
        // An empty value does not count as a given directory, so the chooser still opens, but the
        // option does count as specified.
        g_args.ForceSetValue("-datadir", "");
        ModalCloser closer;
        closer.Then(AcceptChooser([&](Intro& intro) {
            intro.selectDirectory(Path("picked"));
            return false;
        }));
        std::unique_ptr<Intro> intro;
        QVERIFY(Intro::showIfNeeded(intro));
        QCOMPARE(QSettings().value(QStringLiteral("strDataDir")).toString(), Path("picked"));
        QVERIFY(g_args.IsArgSpecified("-datadir"));
        // The fallback text differs from the empty value, which tells an option left empty from
        // one that was removed. The picked path is found in the settings alone.
        QCOMPARE(g_args.GetStringArg("-datadir", "unset"), std::string{});
    }

    void relativePathIsStoredAbsolute()
    {
        // The relative path is resolved against the working directory, so that is set first;
        // cleanup() moves it back.
        QVERIFY(QDir::setCurrent(m_dir->path()));
        const QString absolute = QDir(m_dir->path()).filePath(QStringLiteral("rel/data"));
        ModalCloser closer;
        closer.Then(AcceptChooser([](Intro& intro) {
            intro.selectDirectory(QStringLiteral("rel/data"));
            return false;
        }));
        std::unique_ptr<Intro> intro;
        QVERIFY(Intro::showIfNeeded(intro));
        QVERIFY(!closer.TimedOut());
        QCOMPARE(QSettings().value(QStringLiteral("strDataDir")).toString(), absolute);
        QCOMPARE(QString::fromStdString(g_args.GetStringArg("-datadir", "")), absolute);
        QVERIFY(QDir(absolute + QStringLiteral("/wallets")).exists());
        // Found again from anywhere.
        QVERIFY(QDir::setCurrent(m_saved_cwd));
        // The first start has set -datadir, which would answer the second one by itself; cleared,
        // the stored path has to do it.
        ClearArgs();
        QVERIFY(Intro::showIfNeeded(intro));
        // The pointer still held the dialog of the first start, so null shows that the second call
        // cleared it.
        QVERIFY(!intro);
    }

    void uncreatableDirectoryShowsTheBoxAndTheDialogAgain()
    {
        WriteFile(Path("file"));
        // The path does not exist and its parent is a regular file. The checker lets it pass, so
        // OK can be pressed, and the failure comes when the directory is made.
        const QString below_file = Path("file/data");
        ModalCloser closer;
        closer.Then(AcceptChooser([&](Intro& intro) {
                  intro.selectDirectory(below_file);
                  return false;
              }))
            .ThenPressInBox(QMessageBox::Ok);
        QString shown_again;
        // Steps are taken in the order they were added: accept, close the error box, then cancel
        // the chooser that returns. Without this last one the second chooser would stay open.
        closer.Then(RejectChooser(&shown_again));
        std::unique_ptr<Intro> intro;
        // The final answer is the cancel, so the result is false although OK was pressed before.
        QVERIFY(!Intro::showIfNeeded(intro));
        QVERIFY(closer.Done());
        QCOMPARE(closer.Boxes().size(), size_t{1});
        QCOMPARE(closer.Boxes()[0].title, QStringLiteral("Halmiret"));
        QCOMPARE(closer.Boxes()[0].text, QStringLiteral("Error: Specified data directory \"%1\" cannot be created.").arg(below_file));
        // The dialog comes back as the user left it.
        QCOMPARE(shown_again, below_file);
        // A directory that could not be made is neither remembered nor passed on.
        QVERIFY(!QSettings().contains(QStringLiteral("strDataDir")));
        QVERIFY(!g_args.IsArgSpecified("-datadir"));
    }

    void startThatCannotGoOnEndsTheProcess_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<bool>("answered");
        // Where no one can answer, the errors go to the node's console handler, which this
        // binary does not connect: the functional start-up tests read them.
        QTest::newRow("network selection fails") << QStringLiteral("nowhere") << true;
        // The answered column decides whether the child keeps its box answerer, that is, whether
        // anyone could press a button.
        QTest::newRow("network selection fails, no one to answer") << QStringLiteral("nowhere") << false;
        QTest::newRow("no data directory, no one to answer") << QString() << false;
    }

    void startThatCannotGoOnEndsTheProcess()
    {
        QFETCH(QString, chain);
        QFETCH(bool, answered);
        // The step ends the process, so it runs in a child: this binary, this case, with the
        // variable below set.
        if (IsChildCase("INTRO_EXIT_CHILD")) {
            if (!chain.isEmpty()) g_args.ForceSetValue("-chain", chain.toStdString());
            // init() has installed the answerer in the child too, so it is removed here for the
            // rows without a user.
            if (!answered) m_answerer.reset();
            ModalCloser closer;
            // One step takes either a chooser or a box, whichever comes first, and reports it on
            // stderr, where the parent process looks for it.
            closer.Then([](QWidget* modal) {
                if (auto* chooser = qobject_cast<Intro*>(modal)) {
                    std::fprintf(stderr, "chooser shown\n");
                    chooser->reject();
                    return true;
                }
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box) return false;
                // The text format is printed too: the message quotes the chain name from the
                // command line, so the box is expected to show it as plain text.
                std::fprintf(stderr, "box: %s|%s|%d\n", qPrintable(box->windowTitle()), qPrintable(box->text()),
                             int(box->textFormat()));
                box->button(QMessageBox::Ok)->click();
                return true;
            });
            std::unique_ptr<Intro> intro;
            Intro::showIfNeeded(intro);
            std::fprintf(stderr, "showIfNeeded returned\n");
            // Reached only if showIfNeeded() comes back. The code 2 keeps that apart from the 1
            // that the parent expects.
            std::exit(2);
        }
        // From here on this is the parent: it starts the same case again with the variable set and
        // collects how it ended.
        const ChildCaseEnd end = RunCaseInChild("IntroTests", "INTRO_EXIT_CHILD");
        const QString& errors = end.errors;
        // Checked before the exit code, which says nothing about a child that did not finish. The
        // collected stderr is printed with any failure.
        QVERIFY2(end.finished, qPrintable(errors));
        QVERIFY2(end.exit_code == 1, qPrintable(errors));
        QVERIFY2(!end.sanitizer_report, qPrintable(errors));
        if (answered) {
            QVERIFY2(errors.contains(
                         QStringLiteral("box: Halmiret|Error: Unknown chain nowhere.|%1").arg(int(Qt::PlainText))),
                     qPrintable(errors));
        } else {
            // No box and no chooser: either would have waited for ever.
            QVERIFY2(!errors.contains(QStringLiteral("box: ")) && !errors.contains(QStringLiteral("chooser shown")),
                     qPrintable(errors));
        }
    }

    // ---- pictures (only with HALMIRET_GUI_SHOTS) ----

    void screenshots()
    {
        // Without a target directory the case is skipped, not failed, so ordinary runs need no
        // setup.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS names no directory");
        WriteFile(Path("file"));
        // A null assume_valid means that the option is not given and its group stays hidden.
        struct Shot {
            const char* name;
            QString path;
            const char* assume_valid;
        };
        const Shot shots[]{
            {"intro-first-start", GUIUtil::DefaultDataDirText(), nullptr},
            {"intro-error-path", Path("file"), nullptr},
            {"intro-existing-directory", Path("home"), nullptr},
            {"intro-assumevalid-invalid", Path("new"), "00000000000000000000000000000000000000000000000000000000000000ab"},
        };
        for (const Shot& shot : shots) {
            // init() ran once for the whole loop, so the option set for one picture has to be
            // cleared before the next.
            ClearArgs();
            if (shot.assume_valid) g_args.ForceSetValue("-assumevalid", shot.assume_valid);
            Intro intro(nullptr, 1, 0);
            intro.selectDirectory(shot.path);
            // The picture is taken after the checker has answered, so it shows the message and not
            // an empty label.
            QTRY_VERIFY(!ErrorText(intro).isEmpty());
            // The valid option made the group visible; the bad text goes in afterwards so that the
            // error message can be seen.
            if (shot.assume_valid) Child<QLineEdit>(&intro, "assumevalidBlock")->setText(QStringLiteral("not a hash"));
            SaveShot(intro, QString::fromLatin1(shot.name));
        }
    }
};

GUI_TEST_CLASS(IntroTests)

#include "intro_tests.moc"
