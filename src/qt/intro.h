#ifndef HALMIRET_QT_INTRO_H
#define HALMIRET_QT_INTRO_H

// The data-directory chooser of a first start ("Welcome") and the start-up step that decides
// whether to show it.
//
// `Intro` lets the user pick the directory for the node's data, shows the space the node needs
// against the space free there, and offers pruning (a target in MiB) and the assume-valid choice.
// Every path the user types is examined by a `FreespaceChecker` on a thread the dialog owns, so a
// slow or unreachable file system never blocks the window; at most one check request is pending
// at a time and the newest text always wins. OK stays disabled until the checker has answered
// without error for the current text and the assume-valid text (when in use) parses as a block
// hash: a hash that cannot be read would stop every later start.
//
// `Intro::showIfNeeded` runs once, on the interface thread, before the node exists: it shows the
// chooser when the remembered directory is missing or a new choice is asked for, creates the
// chosen directory (made absolute) and remembers it in the Qt settings ("strDataDir", "fReset"),
// and makes it the node's -datadir for this run unless -datadir was given. The dialog and the
// checker read the process-wide option store.

#include <util/sync.h>

#include <QDialog>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QThread;
namespace Ui {
class Intro;
}

class Intro;

/** Examines the dialog's pending path on the checker thread. */
class FreespaceChecker : public QObject
{
    Q_OBJECT

public:
    /** The answers of `reply`. */
    enum Status {
        StatusOk = 0,    //!< the path can be used
        StatusError = 1, //!< it cannot
    };

    explicit FreespaceChecker(Intro* intro);

public Q_SLOTS:
    /** Takes the dialog's pending path and emits `reply` once: the status, the message to show
     *  and the bytes free at the nearest existing ancestor (0 when the space query failed). */
    void check();

Q_SIGNALS:
    void reply(int status, const QString& message, quint64 available);

private:
    Intro* m_intro; //!< not owned
};

class Intro : public QDialog
{
    Q_OBJECT

public:
    /** Builds the dialog for a network whose block data takes `blockchain_size_gb` and whose
     *  chain state takes `chain_state_size_gb` (GB of 10^9 bytes), reading -prune and
     *  -assumevalid, and starts the checker thread. */
    explicit Intro(QWidget* parent = nullptr, int64_t blockchain_size_gb = 0, int64_t chain_state_size_gb = 0);
    /** Waits for a running check to finish. */
    ~Intro() override;

    /** The directory field's text. */
    QString dataDirectory() const;
    /** Puts `path` into the directory field (which queues a check); the default directory's
     *  text selects "default" and locks the field, any other text selects "custom". */
    void selectDirectory(const QString& path);

    /** 0 without pruning, 1 for a partially checked box (manual pruning), else the target. */
    int64_t pruneSettingMiB() const;
    /** The block field's text when the assume-valid box is checked, else "0". */
    QString assumeValidSetting() const;

    /**
     * Settles the data directory before the configuration is read. Empties `intro`; shows the
     * chooser when needed and leaves it in `intro`. False when the user cancelled it. A network
     * selection that fails shows the error and ends the process with status 1; so does a needed
     * chooser where no one can answer it (GUIUtil::SomeoneCanAnswerABox): the error, on standard
     * error, says why it was needed and to name the directory with -datadir. Nothing is created
     * or remembered then.
     */
    static bool showIfNeeded(std::unique_ptr<Intro>& intro);

Q_SIGNALS:
    /** Asks the checker to take the pending path; never emitted again before it has. */
    void requestCheck();

public Q_SLOTS:
    /** The checker's answer for the newest path it took. */
    void setStatus(int status, const QString& message, quint64 bytesAvailable);

private Q_SLOTS:
    void on_dataDirectory_textChanged(const QString& arg1);
    void on_ellipsisButton_clicked();
    void on_dataDirDefault_clicked();
    void on_dataDirCustom_clicked();

private:
    friend class FreespaceChecker;

    void startChecker();
    /** Stores `path` as the pending text; requests a check unless one is already pending. */
    void queueCheck(const QString& path);
    /** Checker thread: the pending text, clearing the pending mark. */
    QString takePathToCheck();

    void refreshFreeSpaceText();
    void refreshStorageTexts(bool prune_chosen);
    /** Enables OK when the last checker answer was no error and the assume-valid text parses;
     *  shows the assume-valid error in place of the checker's message otherwise. */
    void refreshAcceptState();
    /** Grows the window's height to what its texts need at the current width. */
    void growToFit();

    Ui::Intro* m_form;
    bool m_prune_suggestion{true};
    QThread* m_checker_thread{nullptr};
    Mutex m_path_mutex; // a standard mutex, which the race detector sees
    bool m_check_queued GUARDED_BY(m_path_mutex){false};
    QString m_path_to_check GUARDED_BY(m_path_mutex);
    int64_t m_chain_size_gb;
    int64_t m_state_size_gb;
    uint64_t m_required_gb{0};
    uint64_t m_free_bytes{0};
    int64_t m_prune_mib;

    // What the checker's last answer asks of OK and of `errorMessage`, kept so that an invalid
    // assume-valid text can take its place and give it back.
    bool m_path_ok{true};
    QString m_path_message;
    QString m_path_message_style;
};

#endif
