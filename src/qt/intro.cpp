#include <qt/intro.h>

#include <ui_intro.h>

#include <qt/guiutil.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <node/chainstatemanager_args.h>
#include <util/fs.h>

#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLayout>
#include <QPushButton>
#include <QSizePolicy>
#include <QThread>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace {

constexpr uint64_t GB_BYTES{1'000'000'000};
constexpr uint64_t MIB_BYTES{1'048'576};
// 2 GB in MiB, rounded down: the prune target offered when -prune names none.
constexpr int64_t DEFAULT_PRUNE_TARGET_MIB{1907};
constexpr int MIN_PRUNE_TARGET_MIB{550};
// A day of blocks, as the backup-age suffix counts it.
constexpr uint64_t DAY_OF_BLOCKS_BYTES{324'000'000};
// Above this much more than needed, the free space is shown without a warning colour.
constexpr uint64_t SPACE_MARGIN_GB{10};
// The year the network started, for the download explanation.
constexpr int NETWORK_START_YEAR{2026};
const QString PRODUCT_NAME{QStringLiteral("Halmiret")};
const QString STYLE_ERROR{QStringLiteral("QLabel { color: #800000 }")};
const QString STYLE_WARNING{QStringLiteral("QLabel { color: #999900 }")};

} // namespace

// ---- the checker ----

FreespaceChecker::FreespaceChecker(Intro* intro) : m_intro(intro) {}

void FreespaceChecker::check()
{
    fs::path data_dir = GUIUtil::QStringToFsPath(m_intro->takePathToCheck());
    // A relative path is taken from the working directory, as the chosen directory will be;
    // walked as typed it would end at its first name and find no space to measure.
    std::error_code ec;
    if (!data_dir.empty() && data_dir.is_relative()) {
        fs::path absolute = fs::absolute(data_dir, ec);
        if (!ec) data_dir = std::move(absolute);
    }
    uint64_t free_bytes{0};
    int status{StatusOk};
    QString message = tr("A new data directory will be created.");

    try {
        // The space is that of the nearest ancestor that exists. Stop when the parent no longer
        // changes, which ends the walk on a relative path without a root.
        fs::path parent_dir = data_dir;
        fs::path previous_parent;
        while (parent_dir.has_parent_path() && !fs::exists(parent_dir)) {
            parent_dir = parent_dir.parent_path();
            if (parent_dir == previous_parent) break;
            previous_parent = parent_dir;
        }
        free_bytes = fs::space(parent_dir).available;
        if (fs::exists(data_dir)) {
            if (fs::is_directory(data_dir)) {
                const QString separator = QDir::toNativeSeparators(QStringLiteral("/"));
                const QString placeholder = QStringLiteral("<code>") + separator + tr("name") + QStringLiteral("</code>");
                message = tr("Directory already exists. Add %1 if you intend to create a new directory here.").arg(placeholder);
            } else {
                status = StatusError;
                message = tr("Path already exists, and is not a directory.");
            }
        }
    } catch (const fs::filesystem_error&) {
        status = StatusError;
        message = tr("Cannot create data directory here.");
    }
    Q_EMIT reply(status, message, free_bytes);
}

// ---- the dialog ----

Intro::Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_form(new Ui::Intro),
      m_chain_size_gb(blockchain_size_gb),
      m_state_size_gb(chain_state_size_gb)
{
    const int64_t prune_option = g_args.GetIntValue("-prune", 0);
    // Cut to what the spin box can hold; the node refuses a target below its minimum itself.
    m_prune_mib = prune_option <= 1 ? DEFAULT_PRUNE_TARGET_MIB : std::min<int64_t>(prune_option, std::numeric_limits<int32_t>::max());

    m_form->setupUi(this);
    m_form->welcomeLabel->setText(m_form->welcomeLabel->text().arg(PRODUCT_NAME));
    m_form->storageLabel->setText(m_form->storageLabel->text().arg(PRODUCT_NAME));
    // Like the storage sentence, never "0 GB" for a network without size figures (regtest).
    m_form->lblExplanation1->setText(m_form->lblExplanation1->text()
                                         .arg(PRODUCT_NAME)
                                         .arg(std::max<int64_t>(1, m_chain_size_gb))
                                         .arg(NETWORK_START_YEAR)
                                         .arg(tr("Halmiret")));
    m_form->lblExplanation2->setText(m_form->lblExplanation2->text().arg(PRODUCT_NAME));
    m_form->pruneMiB->setRange(MIN_PRUNE_TARGET_MIB, std::numeric_limits<int>::max());

    if (g_args.IsArgSpecified("-prune")) {
        // The user has decided already; the free space no longer suggests anything.
        m_prune_suggestion = false;
        const int64_t prune = g_args.GetIntValue("-prune", 0);
        if (prune == 0) {
            m_form->prune->setChecked(false);
        } else if (prune == 1) {
            m_form->prune->setTristate(true);
            m_form->prune->setCheckState(Qt::PartiallyChecked);
        } else {
            m_form->prune->setChecked(true);
        }
    }
    m_form->pruneMiB->setValue(static_cast<int>(m_prune_mib));
    m_form->pruneMiB->setToolTip(m_form->prune->toolTip());
    m_form->lblPruneSuffix->setToolTip(m_form->prune->toolTip());
    refreshStorageTexts(m_form->prune->checkState() == Qt::Checked);

    connect(m_form->prune, &QCheckBox::stateChanged, this, [this](int state) {
        m_prune_suggestion = false;
        refreshStorageTexts(state == Qt::Checked);
        refreshFreeSpaceText();
    });
    connect(m_form->pruneMiB, qOverload<int>(&QSpinBox::valueChanged), this, [this](int value) {
        m_prune_mib = value;
        refreshStorageTexts(m_form->prune->checkState() == Qt::Checked);
        refreshFreeSpaceText();
    });

    bool assume_valid_from_option{false};
    if (g_args.IsArgSpecified("-assumevalid")) {
        const std::string text = g_args.GetStringArg("-assumevalid", "");
        const auto hash = node::Uint256FromLooseHex(text);
        if (hash && !hash->IsNull()) {
            m_form->assumevalid->setChecked(true);
            // The field holds 64 characters: a prefixed hash would lose its last digits and name
            // another block, so one that does not fit is shown as its plain 64 digits.
            const QString shown = QString::fromStdString(text);
            m_form->assumevalidBlock->setText(shown.size() > m_form->assumevalidBlock->maxLength()
                                                  ? QString::fromStdString(hash->ToHex())
                                                  : shown);
            assume_valid_from_option = true;
        } else {
            m_form->assumevalid->setChecked(false);
        }
    }
    if (!assume_valid_from_option) {
        uint256 default_hash;
        try {
            const auto params = CreateChainParams(g_args, g_args.ActiveChainType());
            if (params) default_hash = params->GetConsensus().hashAssumedValidBlock;
        } catch (const std::exception&) {
            // No usable network here means no default block to offer.
        }
        if (default_hash.IsNull()) {
            m_form->groupAssumeValid->hide();
        } else {
            m_form->assumevalidBlock->setText(QString::fromStdString(default_hash.ToHex()));
            m_form->assumevalidBlock->setReadOnly(true);
        }
    }
    // Room for the whole hash where the screen has it; on a narrow screen the field gives way
    // and scrolls the hash within itself rather than push the window off the screen.
    const int digit{m_form->assumevalidBlock->fontMetrics().horizontalAdvance(QLatin1Char('4'))};
    m_form->assumevalidBlock->setMinimumWidth(16 * digit);
    m_form->assumevalidBlock->setMaximumWidth(68 * digit);
    m_form->assumevalidBlock->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_form->assumevalid, &QCheckBox::toggled, this, &Intro::refreshAcceptState);
    connect(m_form->assumevalidBlock, &QLineEdit::textChanged, this, &Intro::refreshAcceptState);
    refreshAcceptState();
    growToFit();

    startChecker();
}

Intro::~Intro()
{
    delete m_form;
    m_checker_thread->quit();
    m_checker_thread->wait();
}

QString Intro::dataDirectory() const { return m_form->dataDirectory->text(); }

void Intro::selectDirectory(const QString& path)
{
    m_form->dataDirectory->setText(path);
    const bool is_default = path == GUIUtil::DefaultDataDirText();
    (is_default ? m_form->dataDirDefault : m_form->dataDirCustom)->setChecked(true);
    m_form->dataDirectory->setEnabled(!is_default);
    m_form->ellipsisButton->setEnabled(!is_default);
}

int64_t Intro::pruneSettingMiB() const
{
    switch (m_form->prune->checkState()) {
    case Qt::Unchecked: return 0;
    case Qt::PartiallyChecked: return 1;
    case Qt::Checked: break;
    }
    return m_prune_mib;
}

QString Intro::assumeValidSetting() const
{
    return m_form->assumevalid->isChecked() ? m_form->assumevalidBlock->text() : QStringLiteral("0");
}

void Intro::setStatus(int status, const QString& message, quint64 bytesAvailable)
{
    if (status == FreespaceChecker::StatusError) {
        m_path_message = tr("Error") + QStringLiteral(": ") + message;
        m_path_message_style = STYLE_ERROR;
        m_form->freeSpace->setText(QString());
    } else {
        m_path_message = message;
        m_path_message_style = QString();
        m_free_bytes = bytesAvailable;
        if (m_form->prune->isEnabled() && m_prune_suggestion) {
            // Changing the box ends the suggestion through its state handler.
            m_form->prune->setChecked(m_free_bytes < uint64_t(m_chain_size_gb + m_state_size_gb + SPACE_MARGIN_GB) * GB_BYTES);
        }
        refreshFreeSpaceText();
    }
    m_path_ok = status != FreespaceChecker::StatusError;
    refreshAcceptState();
}

void Intro::refreshAcceptState()
{
    bool block_ok = true;
    if (m_form->assumevalid->isChecked()) {
        block_ok = node::Uint256FromLooseHex(m_form->assumevalidBlock->text().toStdString()).has_value();
    }
    const QString shown_before = m_form->errorMessage->text();
    if (m_path_ok && !block_ok) {
        // A hash the node cannot read would stop every later start, so it never gets past here.
        const QString error = tr("Invalid assumevalid block hash specified (%1), must be up to %2 hex digits (or 0 to disable)")
                                  .arg(GUIUtil::EscapeHtml(m_form->assumevalidBlock->text()))
                                  .arg(64);
        m_form->errorMessage->setText(tr("Error") + QStringLiteral(": ") + error);
        m_form->errorMessage->setStyleSheet(STYLE_ERROR);
    } else {
        m_form->errorMessage->setText(m_path_message);
        m_form->errorMessage->setStyleSheet(m_path_message_style);
    }
    m_form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(m_path_ok && block_ok);
    if (m_form->errorMessage->text() != shown_before) growToFit();
}

void Intro::growToFit()
{
    // Word-wrapped labels ask for more height as their texts grow; a window that only ever got
    // its size at construction would squeeze and clip them. Never shrinks what the user chose.
    QLayout* form_layout = layout();
    if (!form_layout) return;
    const int needed = form_layout->hasHeightForWidth() ? form_layout->totalHeightForWidth(width())
                                                        : form_layout->totalSizeHint().height();
    if (needed > height()) resize(width(), needed);
}

void Intro::refreshFreeSpaceText()
{
    const QString shown_before = m_form->freeSpace->text();
    QString text = tr("%n GB of space available", "", static_cast<int>(m_free_bytes / GB_BYTES));
    if (m_free_bytes < m_required_gb * GB_BYTES) {
        text += QLatin1Char(' ') + tr("(of %n GB needed)", "", static_cast<int>(m_required_gb));
        m_form->freeSpace->setStyleSheet(STYLE_ERROR);
    } else if (m_free_bytes / GB_BYTES - m_required_gb < SPACE_MARGIN_GB) {
        text += QLatin1Char(' ') + tr("(%n GB needed)", "", static_cast<int>(m_required_gb));
        m_form->freeSpace->setStyleSheet(STYLE_WARNING);
    } else {
        m_form->freeSpace->setStyleSheet(QString());
    }
    m_form->freeSpace->setText(text + QLatin1Char('.'));
    // Laying out every wrapped label again is the dearest part of an answer: only for new text.
    if (m_form->freeSpace->text() != shown_before) growToFit();
}

void Intro::refreshStorageTexts(bool prune_chosen)
{
    // A network without size figures (regtest) still stores something: "0 GB" would read as
    // nothing at all, so the sentence never names less than 1 GB.
    m_required_gb = std::max<uint64_t>(1, uint64_t(m_chain_size_gb + m_state_size_gb));
    QString storage = tr("At least %1 GB of data will be stored in this directory, and it will grow over time.");
    if (prune_chosen) {
        const uint64_t prune_target_gb = (uint64_t(m_prune_mib) * MIB_BYTES + GB_BYTES - 1) / GB_BYTES;
        if (uint64_t(m_chain_size_gb) >= prune_target_gb) {
            m_required_gb = std::max<uint64_t>(1, prune_target_gb + uint64_t(m_state_size_gb));
            storage = tr("Approximately %1 GB of data will be stored in this directory.");
        }
    }
    m_form->pruneMiB->setEnabled(prune_chosen);
    m_form->lblPruneSuffix->setText(tr("(sufficient to restore backups %n day(s) old)", "",
                                       static_cast<int>(uint64_t(m_prune_mib) * MIB_BYTES / DAY_OF_BLOCKS_BYTES)));
    m_form->sizeWarningLabel->setText(tr("%1 will download and store a copy of the Halmiret block chain.").arg(PRODUCT_NAME) +
                                      QLatin1Char(' ') + storage.arg(m_required_gb) + QLatin1Char(' ') +
                                      tr("The wallet will also be stored in this directory."));
    adjustSize();
}

void Intro::on_dataDirectory_textChanged(const QString& arg1)
{
    m_path_ok = false;
    m_form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    queueCheck(arg1);
}

void Intro::on_ellipsisButton_clicked()
{
    const QString dir = QDir::toNativeSeparators(
        QFileDialog::getExistingDirectory(nullptr, tr("Choose data directory"), m_form->dataDirectory->text()));
    if (!dir.isEmpty()) m_form->dataDirectory->setText(dir);
}

void Intro::on_dataDirDefault_clicked() { selectDirectory(GUIUtil::DefaultDataDirText()); }

void Intro::on_dataDirCustom_clicked()
{
    m_form->dataDirectory->setEnabled(true);
    m_form->ellipsisButton->setEnabled(true);
}

void Intro::startChecker()
{
    m_checker_thread = new QThread(this);
    auto* checker = new FreespaceChecker(this);
    checker->moveToThread(m_checker_thread);
    connect(checker, &FreespaceChecker::reply, this, &Intro::setStatus);
    connect(this, &Intro::requestCheck, checker, &FreespaceChecker::check);
    connect(m_checker_thread, &QThread::finished, checker, &QObject::deleteLater);
    m_checker_thread->start();
}

void Intro::queueCheck(const QString& path)
{
    LOCK(m_path_mutex);
    m_path_to_check = path;
    if (!m_check_queued) {
        m_check_queued = true;
        Q_EMIT requestCheck();
    }
}

QString Intro::takePathToCheck()
{
    LOCK(m_path_mutex);
    m_check_queued = false;
    return m_path_to_check;
}
