#ifndef HALMIRET_QT_CSVMODELWRITER_H
#define HALMIRET_QT_CSVMODELWRITER_H

// Writes chosen columns of an item model to a comma-separated text file: a header line of the
// column headings, then one line per top-level row. Every field is quoted (inner quotes
// doubled), fields are separated by "," and every line, the last included, ends with "\n".
//
// Labels reach the wallet from payment URIs and imported wallets, so a field that a spreadsheet
// would run as a formula (first character "=", "+", "-", "@", TAB or CR) gets a leading "'"
// inside its quotes, unless it is a plain decimal number such as "-1.50000000", which stays a
// number. Commas, line breaks and every other character are kept as they are.
//
// One writer serves one file: construct it, attach the model, append the columns, call
// writeFile. The model is not owned and must outlive the call. Interface thread only.

#include <QList>
#include <QObject>
#include <QString>

class QAbstractItemModel;
class QTextStream;

class CSVModelWriter : public QObject
{
    Q_OBJECT

public:
    struct ColumnSpec {
        QString heading;
        int modelColumn;
        int itemRole;
    };

    explicit CSVModelWriter(const QString& filename, QObject* parent = nullptr);

    /** Replaces an earlier model; null writes the header only. */
    void attachModel(QAbstractItemModel* model);
    /** Pass Qt::EditRole for a column whose plain value is wanted. */
    void appendColumn(const QString& heading, int column, int role);

    /** Empties and writes the file. False when it cannot be opened (the file is left as it was)
     *  or reports an error by the time it is closed (what was written up to then stays). */
    [[nodiscard]] bool writeFile();

    /** The text of one field as written: quoted, quotes doubled, formulas neutralised. */
    static QString QuotedField(const QString& value);

private:
    static void writeQuotedField(QTextStream& out, const QString& value);

    QString targetPath;
    QAbstractItemModel* sourceModel{nullptr};
    QList<ColumnSpec> columnSpecs;
};

#endif
