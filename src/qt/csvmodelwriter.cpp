/*
 * Turns the cells of an item model into quoted CSV text. writeFile streams the headings and then
 * the cells through writeQuotedField, which asks StartsLikeFormula whether a field needs the
 * leading apostrophe; IsPlainDecimal exempts numbers there. QuotedField sends a single value down
 * the same path into a string, so both give the same text for the same value.
 */
#include <qt/csvmodelwriter.h>

#include <QAbstractItemModel>
#include <QFile>
#include <QTextStream>

namespace {

/** An optional "-", digits, and optionally "." with more digits. */
bool IsPlainDecimal(const QString& value)
{
    int pos{0};
    const int size{value.size()};
    if (pos < size && value[pos] == QLatin1Char('-')) ++pos;
    // Advances the shared pos past a run of digits and reports whether there was at least one, so
    // "1." and ".5" are refused. "-1.5" ends at pos 4, its size, and passes; "-1+2" stops at pos 2
    // and does not.
    const auto digits{[&] {
        const int start{pos};
        while (pos < size && value[pos] >= QLatin1Char('0') && value[pos] <= QLatin1Char('9')) ++pos;
        return pos > start;
    }};
    if (!digits()) return false;
    if (pos < size && value[pos] == QLatin1Char('.')) {
        ++pos;
        if (!digits()) return false;
    }
    return pos == size;
}

/** Whether a spreadsheet would take the field for a formula. */
bool StartsLikeFormula(const QString& value)
{
    // An empty field has no first character to look at.
    if (value.isEmpty()) return false;
    switch (value[0].unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        return !IsPlainDecimal(value);
    }
    return false;
}

} // namespace

CSVModelWriter::CSVModelWriter(const QString& filename, QObject* parent) : QObject(parent), targetPath(filename) {}

void CSVModelWriter::attachModel(QAbstractItemModel* model)
{
    sourceModel = model;
}

void CSVModelWriter::appendColumn(const QString& heading, int column, int role)
{
    columnSpecs.append(ColumnSpec{heading, column, role});
}

void CSVModelWriter::writeQuotedField(QTextStream& out, const QString& value)
{
    out << '"';
    if (StartsLikeFormula(value)) out << '\'';
    if (value.contains(QLatin1Char('"'))) {
        QString escaped{value};
        out << escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    } else {
        out << value;
    }
    out << '"';
}

QString CSVModelWriter::QuotedField(const QString& value)
{
    QString field;
    QTextStream out(&field);
    writeQuotedField(out, value);
    out.flush();
    return field;
}

bool CSVModelWriter::writeFile()
{
    QFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out(&file);

    const int rows{sourceModel ? sourceModel->rowCount(QModelIndex()) : 0};

    for (int i = 0; i < columnSpecs.size(); ++i) {
        if (i) out << ',';
        writeQuotedField(out, columnSpecs[i].heading);
    }
    out << '\n';

    for (int row = 0; row < rows; ++row) {
        for (int i = 0; i < columnSpecs.size(); ++i) {
            if (i) out << ',';
            const ColumnSpec& spec{columnSpecs[i]};
            writeQuotedField(out, sourceModel->index(row, spec.modelColumn, QModelIndex()).data(spec.itemRole).toString());
        }
        out << '\n';
    }

    // The stream buffers its text, so it is flushed while the file is still open; otherwise the
    // last fields would not have reached the file when it is closed and its error read.
    out.flush();
    file.close();
    return file.error() == QFileDevice::NoError;
}
