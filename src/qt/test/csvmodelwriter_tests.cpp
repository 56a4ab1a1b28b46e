// The comma-separated export: quoting, the neutralised formulas (numbers stay numbers), the
// chosen roles, the empty shapes (no columns, no model), rewriting from the start, and the two
// failures (a file that cannot be opened, a device that fails the write).

#include <qt/csvmodelwriter.h>
#include <qt/test/guitests.h>

#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

namespace {

// The tests check CSVModelWriter at two levels: QuotedField on single values, and whole files
// written from small in-memory models and read back as raw bytes, so quotes and line ends are
// compared exactly. A writer gets its path when constructed, then a model and columns, and
// writeFile produces the output and reports success. The temporary folder is shared by the test
// methods, which therefore use different file names. A file that cannot be opened reads as a
// marker text that matches no expected content, so the comparison fails.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

// Replaces any earlier content, and succeeds only if the whole text was accepted. The file closes
// on return, before a writer opens the same path.
bool WriteText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

class CSVModelWriterTests : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // The first character decides whether an apostrophe is put in front, and a value starting with
    // a minus is spared when all of it is a plain number.
    void quotesEveryFieldAndNeutralisesFormulas()
    {
        struct Case {
            const char* name;
            QString value;
            QByteArray field;
        };
        // The apostrophe goes inside the outer quotes, and inner quotes are doubled as usual:
        // =HYPERLINK("x") becomes "'=HYPERLINK(""x"")". A plain number here has an optional minus,
        // digits, and optionally a point followed by more digits, so -1.50000000 stays as it is
        // while -1. and -.5 get the apostrophe.
        const std::vector<Case> cases{
            {"plain text", "shop", "\"shop\""},
            {"empty", "", "\"\""},
            {"inner quotes doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
            {"only a quote", "\"", "\"\"\"\""},
            {"comma kept", "a,b", "\"a,b\""},
            {"line break kept", "a\nb", "\"a\nb\""},
            {"formula", "=1+1", "\"'=1+1\""},
            {"formula with quotes", "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
            {"plus", "+x", "\"'+x\""},
            {"minus command", "-cmd", "\"'-cmd\""},
            {"at", "@a", "\"'@a\""},
            {"tab", "\tx", "\"'\tx\""},
            {"carriage return", "\rx", "\"'\rx\""},
            {"formula sign inside", "a=b", "\"a=b\""},
            {"negative integer", "-2", "\"-2\""},
            {"integer", "12", "\"12\""},
            {"fraction", "0.5", "\"0.5\""},
            {"negative amount", "-1.50000000", "\"-1.50000000\""},
            {"plus number is no plain number", "+5", "\"'+5\""},
            {"lone minus", "-", "\"'-\""},
            {"minus without leading digit", "-.5", "\"'-.5\""},
            {"minus with trailing point", "-1.", "\"'-1.\""},
            {"minus with two points", "-1.2.3", "\"'-1.2.3\""},
        };
        for (const auto& c : cases) {
            QVERIFY2(CSVModelWriter::QuotedField(c.value).toUtf8() == c.field, c.name);
        }
    }

    void writesHeaderAndRowsWithTheChosenRoles()
    {
        QStandardItemModel model(0, 3);
        // QStandardItem keeps one value for the display and edit roles, so the plain label sits
        // in a role of its own: the writer must read the role it is given.
        const auto add{[&](const QString& shown, const QString& plain, const QString& other) {
            // appendRow hands the items to the model, which deletes them. The third item has no
            // data, so its column must give an empty field.
            auto* first{new QStandardItem(shown)};
            first->setData(plain, Qt::UserRole);
            model.appendRow({first, new QStandardItem(other), new QStandardItem});
        }};
        add("(no label)", "", "=cmd|' /C calc'!A0");
        add("Tom, \"the\" cat", "Tom, \"the\" cat", "two\nlines");

        const QString path{m_dir.filePath("rows.csv")};
        CSVModelWriter writer(path);
        writer.attachModel(&model);
        // Column 0 is exported twice under different roles: the first row must give an empty field
        // here and "(no label)" in the next column.
        writer.appendColumn("Label", 0, Qt::UserRole);
        writer.appendColumn("Shown \"label\"", 0, Qt::DisplayRole);
        writer.appendColumn("Other", 1, Qt::EditRole);
        writer.appendColumn("Nothing", 2, Qt::EditRole);
        // The model has three columns, so index 7 does not exist. The header is still written and
        // each row gets an empty field, which keeps the rows as long as the header.
        writer.appendColumn("Beyond", 7, Qt::EditRole);
        QVERIFY(writer.writeFile());
        QCOMPARE(ReadAll(path), QByteArray("\"Label\",\"Shown \"\"label\"\"\",\"Other\",\"Nothing\",\"Beyond\"\n"
                                           "\"\",\"(no label)\",\"'=cmd|' /C calc'!A0\",\"\",\"\"\n"
                                           "\"Tom, \"\"the\"\" cat\",\"Tom, \"\"the\"\" cat\",\"two\nlines\",\"\",\"\"\n"));

        // Writing again starts from the beginning: a longer earlier content leaves no tail.
        QVERIFY(WriteText(path, QByteArray(4096, 'x')));
        // The file is read while the writer still exists, so writeFile itself must have put
        // everything on disk rather than leaving it to the destructor. A failed write gives an
        // empty array, which the comparison below rejects.
        const QByteArray once{[&] {
            CSVModelWriter again(path);
            again.attachModel(&model);
            again.appendColumn("Other", 1, Qt::EditRole);
            if (!again.writeFile()) return QByteArray{};
            return ReadAll(path);
        }()};
        QCOMPARE(once, QByteArray("\"Other\"\n\"'=cmd|' /C calc'!A0\"\n\"two\nlines\"\n"));
        // The first writer still holds its model and five columns, so it can write again over the
        // other writer's output, and twice in a row without appending.
        QVERIFY(writer.writeFile());
        QVERIFY(writer.writeFile());
        QVERIFY(ReadAll(path).startsWith("\"Label\""));
        // Three records hold four line breaks: one ends the header, two end the rows, and one lies
        // inside the quoted "two\nlines". A second copy of the content would double the count.
        QCOMPARE(ReadAll(path).count('\n'), 4);
    }

    void emptyShapes()
    {
        QStandardItemModel three_rows(3, 1);
        QStandardItemModel no_rows(0, 2);
        struct Case {
            const char* name;
            QAbstractItemModel* model;
            bool columns;
            QByteArray text;
        };
        // Without columns the header and each of the three rows still end their line, which makes
        // four line breaks.
        const std::vector<Case> cases{
            {"no columns: every line empty", &three_rows, false, "\n\n\n\n"},
            {"no model: header only", nullptr, true, "\"A\",\"B\"\n"},
            {"no rows: header only", &no_rows, true, "\"A\",\"B\"\n"},
        };
        for (const auto& c : cases) {
            const QString path{m_dir.filePath(QString("empty-%1.csv").arg(c.name))};
            CSVModelWriter writer(path);
            // For the case without a model attachModel is not called at all, so the writer is
            // tested as constructed, not after being given null.
            if (c.model) writer.attachModel(c.model);
            if (c.columns) {
                writer.appendColumn("A", 0, Qt::EditRole);
                writer.appendColumn("B", 1, Qt::EditRole);
            }
            QVERIFY2(writer.writeFile(), c.name);
            QVERIFY2(ReadAll(path) == c.text, c.name);
        }
    }

    // The missing folder is tested first, so that part runs even where /dev/full does not exist
    // and the rest is skipped.
    void reportsFailures()
    {
        QStandardItemModel model(2, 1);
        // A missing folder: nothing is created.
        const QString missing{m_dir.filePath("no/such/folder/out.csv")};
        CSVModelWriter unopened(missing);
        unopened.attachModel(&model);
        unopened.appendColumn("A", 0, Qt::EditRole);
        QVERIFY(!unopened.writeFile());
        QVERIFY(!QFile::exists(missing));

        // A device that takes the open but fails every write.
        if (!QFile::exists("/dev/full")) QSKIP("no /dev/full");
        // The output is only a few bytes and may sit in a buffer at first, so the error can appear
        // as late as the flush; writeFile must still return false.
        CSVModelWriter full("/dev/full");
        full.attachModel(&model);
        full.appendColumn("A", 0, Qt::EditRole);
        QVERIFY(!full.writeFile());
    }
};

GUI_TEST_CLASS(CSVModelWriterTests)

#include "csvmodelwriter_tests.moc"
