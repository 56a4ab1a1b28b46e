// Formatting of dates, durations, sizes, rates, network names, HTML, fonts and colours.

#include <qt/guiutil_format.h>
#include <qt/test/guitests.h>
#include <protocol.h>
#include <util/time.h>

#include <QTest>

#include <cstdint>
#include <limits>

// Checks the texts GUIUtil makes from numbers, names, paths, fonts and colours by comparing them
// with fixed expected strings. Qt Test runs the private slots: a slot ending in _data fills a
// table, and the slot of the same name then runs once per row, fetching the columns by name. A
// column's name and type must therefore agree in both slots. The rows mostly sit on either side of
// a limit where the unit or the rounding changes. The one state shared between cases is the mock
// clock, which ages() sets and cleanup() resets.
class FormatTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and after each data row, also when a check
    // failed, so the time set by ages() does not reach the next case.
    void cleanup() { SetMockTimeSeconds(0); }

    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // With every part zero the rule of leaving out zero parts would give an empty text, so
        // zero seconds are still written.
        QTest::newRow("zero") << qint64{0} << "0 s";
        // 90061 = 86400 + 3600 + 60 + 1, one of each unit, so a lost or swapped unit changes the
        // text.
        QTest::newRow("every unit") << qint64{90061} << "1 d 1 h 1 m 1 s";
        QTest::newRow("zero parts left out") << qint64{3600} << "1 h";
        QTest::newRow("one day") << qint64{86400} << "1 d";
        QTest::newRow("days and seconds") << qint64{86401} << "1 d 1 s";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(GUIUtil::DurationText(seconds), text);
    }

    // The expected texts go through the same tr() sources as the code under test. The rows show
    // that a larger unit starts at two of it, not one: 7199 s are still 119 minutes, and 7200 s
    // become 2 hours.
    void niceTimeSpans_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("59 s") << qint64{59} << QObject::tr("%n second(s)", "", 59);
        QTest::newRow("just under 2 hours") << qint64{7199} << QObject::tr("%n minute(s)", "", 119);
        QTest::newRow("2 hours") << qint64{7200} << QObject::tr("%n hour(s)", "", 2);
        // 172799 / 3600 is just under 48 and is cut to 47; one second more would make two days.
        QTest::newRow("just under 2 days") << qint64{172799} << QObject::tr("%n hour(s)", "", 47);
        QTest::newRow("just under 2 weeks") << qint64{1209599} << QObject::tr("%n day(s)", "", 13);
        // From one year on the text has two parts, and the weeks are written even when they are 0.
        QTest::newRow("one year, no weeks") << qint64{31556952}
                                            << QObject::tr("%1 and %2").arg(QObject::tr("%n year(s)", "", 1), QObject::tr("%n week(s)", "", 0));
        // The 5 s left over after 2 years and 3 weeks are less than a week and are dropped.
        QTest::newRow("two years three weeks") << qint64{2 * 31556952 + 3 * 604800 + 5}
                                               << QObject::tr("%1 and %2").arg(QObject::tr("%n year(s)", "", 2), QObject::tr("%n week(s)", "", 3));
    }
    void niceTimeSpans()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(GUIUtil::NiceTimeSpanText(seconds), text);
        // Without a catalogue the plural count still replaces %n.
        QVERIFY(!GUIUtil::NiceTimeSpanText(seconds).contains(QLatin1String("%n")));
    }

    // An age shows its largest unit alone, rounded down: 3599 s give 59 m without the 59 s, unlike
    // DurationText, which lists all parts that are not zero.
    void ages_data()
    {
        QTest::addColumn<qint64>("ago");
        QTest::addColumn<QString>("text");
        QTest::newRow("59 s") << qint64{59} << "59 s";
        QTest::newRow("60 s") << qint64{60} << "1 m";
        QTest::newRow("just under an hour") << qint64{3599} << "59 m";
        QTest::newRow("86399 s") << qint64{86399} << "23 h";
        QTest::newRow("a day") << qint64{86400} << "1 d";
        // A time stamp 5 s ahead of the clock keeps its sign instead of being shown as zero.
        QTest::newRow("future") << qint64{-5} << "-5 s";
    }
    void ages()
    {
        QFETCH(qint64, ago);
        QFETCH(QString, text);
        // The node's clock, not the wall clock: a mock time far from today proves it.
        const int64_t now = 1'000'000'000;
        // AgeText gets just the time stamp and reads the clock itself, so the mock time must be
        // set before the call. For the row of 60 s the stamp is 999'999'940.
        SetMockTimeSeconds(now);
        QCOMPARE(GUIUtil::AgeText(now - ago), text);
    }

    void pingsAndOffsets()
    {
        // The argument is in microseconds and is cut, not rounded: 1999 gives 1 ms, not 2.
        QCOMPARE(GUIUtil::PingTimeText(1999), QStringLiteral("1 ms"));
        QCOMPARE(GUIUtil::PingTimeText(0), QStringLiteral("N/A"));
        // The largest value stands for no measurement, as zero does, and must not be printed as a
        // huge number of milliseconds.
        QCOMPARE(GUIUtil::PingTimeText(std::numeric_limits<int64_t>::max()), QStringLiteral("N/A"));
        QCOMPARE(GUIUtil::SecondsText(-3), QStringLiteral("-3 s"));
    }

    // Units step by 1000 and the value is cut to whole units, so 999999 bytes are 999 kB and not
    // 1000 kB.
    void byteSizes_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("999") << quint64{999} << "999 B";
        QTest::newRow("1000") << quint64{1000} << "1 kB";
        QTest::newRow("999999") << quint64{999999} << "999 kB";
        QTest::newRow("999999999") << quint64{999999999} << "999 MB";
        QTest::newRow("1e9") << quint64{1000000000} << "1 GB";
        // GB is the last unit, so the number before it simply grows: 18446744073709551615 / 10^9
        // is cut to 18446744073.
        QTest::newRow("largest") << std::numeric_limits<quint64>::max() << "18446744073 GB";
    }
    void byteSizes()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(GUIUtil::ByteSizeText(bytes), text);
    }

    // Two decimals are kept below 10 of a unit, one below 100 and none above. The literals need
    // their f suffix because Qt Test wants the cell type to match the float column.
    void byteRates_data()
    {
        QTest::addColumn<float>("rate");
        QTest::addColumn<QString>("text");
        // 9.996 is below 10, but with two decimals it would round to 10.00; the text must then be
        // the plain 10.
        QTest::newRow("rounds up to the step") << 9.996f << "10 B/s";
        QTest::newRow("two decimals") << 1.234f << "1.23 B/s";
        QTest::newRow("one decimal") << 12.34f << "12.3 B/s";
        QTest::newRow("whole bytes") << 999.4f << "999 B/s";
        QTest::newRow("kB two decimals") << 1234.0f << "1.23 kB/s";
        QTest::newRow("kB one decimal") << 12345.0f << "12.3 kB/s";
        QTest::newRow("whole kB") << 123456.0f << "123 kB/s";
        QTest::newRow("MB two decimals") << 1234567.0f << "1.23 MB/s";
        // GB starts at 10 GB/s, not at 1, so 5e9 / 10^6 is written as 5000 MB/s.
        QTest::newRow("whole MB below 10 GB/s") << 5e9f << "5000 MB/s";
        QTest::newRow("GB") << 2e10f << "20 GB/s";
    }
    void byteRates()
    {
        QFETCH(float, rate);
        QFETCH(QString, text);
        QCOMPARE(GUIUtil::ByteRateText(rate), text);
    }

    void networkNames()
    {
        QCOMPARE(GUIUtil::NetworkToQString(NET_UNROUTABLE), QStringLiteral("Unroutable"));
        QCOMPARE(GUIUtil::NetworkToQString(NET_ONION), QStringLiteral("Onion"));
        QCOMPARE(GUIUtil::NetworkToQString(NET_INTERNAL), QStringLiteral("Internal"));

        // The second argument asks for the direction in front of the type. Inbound has no further
        // type, so without the direction nothing is left.
        QCOMPARE(GUIUtil::ConnectionTypeToQString(ConnectionType::INBOUND, false), QString());
        QCOMPARE(GUIUtil::ConnectionTypeToQString(ConnectionType::INBOUND, true), QStringLiteral("Inbound"));
        QCOMPARE(GUIUtil::ConnectionTypeToQString(ConnectionType::BLOCK_RELAY_ONLY, false), QStringLiteral("Block Relay"));
        QCOMPARE(GUIUtil::ConnectionTypeToQString(ConnectionType::ADDR_FETCH, true), QStringLiteral("Outbound Address Fetch"));

        QCOMPARE(GUIUtil::ServiceFlagsText(0), QStringLiteral("None"));
        // Bit 1 has no name of its own: it still shows, in bit order, after bit 0.
        const uint64_t bits = (uint64_t{1} << 0) | (uint64_t{1} << 1);
        const std::vector<std::string> names = ServiceFlagsToStrings(bits);
        // Checked before names[1] is read: a failed QCOMPARE leaves the function, so the index
        // stays within the vector.
        QCOMPARE(names.size(), size_t{2});
        QCOMPARE(GUIUtil::ServiceFlagsText(bits), QString::fromStdString(names[0] + ", " + names[1]));
    }

    void html()
    {
        // The characters are escaped before the line break becomes a tag, or the <br> would be
        // escaped too. The newline itself stays after the tag.
        QCOMPARE(GUIUtil::EscapeHtml(QStringLiteral("a<b>&\"\nc"), true), QStringLiteral("a&lt;b&gt;&amp;&quot;<br>\nc"));
        QCOMPARE(GUIUtil::EscapeHtml(std::string{"x\ny"}, false), QStringLiteral("x\ny"));
        // Both occurrences of the link text are replaced, and the text serves as the target as
        // well.
        QCOMPARE(GUIUtil::MakeHtmlLink(QStringLiteral("see X and X"), QStringLiteral("X")),
                 QStringLiteral("see <a href=\"X\">X</a> and <a href=\"X\">X</a>"));
    }

    void links_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("linked");
        // The U+2060 word joiners around the colon and slashes appear in the visible text alone;
        // the href keeps the plain address.
        const QString link = QStringLiteral("<a href=\"https://example.org/a-b_c\">https&#x2060;:&#x2060;/&#x2060;/&#x2060;example.org/a-b_c</a>");
        QTest::newRow("sentence end stays outside") << "see https://example.org/a-b_c." << "see " + link + ".";
        QTest::newRow("start of text") << "https://example.org/a-b_c" << link;
        QTest::newRow("after a tag") << "<br>https://example.org/a-b_c<br>" << "<br>" + link + "<br>";
        QTest::newRow("http left alone") << "see http://example.org/x" << "see http://example.org/x";
        QTest::newRow("glued to a letter") << "xhttps://example.org/x" << "xhttps://example.org/x";
        QTest::newRow("quote ends no address") << "see \"https://example.org/x\"" << "see \"https://example.org/x\"";
    }
    void links()
    {
        QFETCH(QString, html);
        QFETCH(QString, linked);
        QCOMPARE(GUIUtil::LinkifyUrls(html), linked);
    }

    void walletNames()
    {
        QCOMPARE(GUIUtil::WalletDisplayText(QString()), QStringLiteral("[default wallet]"));
        // The placeholder is for an empty name. Here the name is not empty, and cutting its suffix
        // leaves an empty text without the placeholder.
        QCOMPARE(GUIUtil::WalletDisplayText(QStringLiteral(".dat")), QString());
        // The suffix is matched with its case, so .DAT stays.
        QCOMPARE(GUIUtil::WalletDisplayText(QStringLiteral("Savings.DAT")), QStringLiteral("Savings.DAT"));
        QCOMPARE(GUIUtil::WalletDisplayText(std::string{"hot.dat"}), QStringLiteral("hot"));
    }

    void paths()
    {
        // The text mixes two- and three-byte UTF-8 characters with a space. A hex escape runs on
        // through hex digits, so a following letter from a to f would be swallowed; here j and a
        // space end them.
        const QString text = QString::fromUtf8("/tmp/d\xc3\xa9j\xc3\xa0 vu/\xe2\x82\xac");
        QCOMPARE(GUIUtil::FsPathToQString(GUIUtil::QStringToFsPath(text)), text);
        // Compares the bytes too, since a wrong encoding used in both directions would pass the
        // round trip above.
        QCOMPARE(fs::PathToString(GUIUtil::QStringToFsPath(text)), text.toStdString());
    }

    void fontStyleSheets_data()
    {
        QTest::addColumn<QFont>("font");
        QTest::addColumn<QString>("css");
        QFont plain(QStringLiteral("Sans"));
        plain.setPointSize(10);
        QTest::newRow("plain") << plain << "font-family:\"Sans\";font-size:10pt;font-weight:400;font-style:normal;text-decoration:none;";

        // Quotes and backslashes inside the family name need a backslash, or the first quote would
        // end the CSS string early.
        QFont quoted(QStringLiteral("My \"Mono\" \\ Font"));
        quoted.setPointSize(9);
        QTest::newRow("quoted family") << quoted
                                       << "font-family:\"My \\\"Mono\\\" \\\\ Font\";font-size:9pt;font-weight:400;font-style:normal;text-decoration:none;";

        QFont pixels(QStringLiteral("Sans"));
        // A pixel size unsets the point size (QFont then reports -1), so the style sheet has to
        // switch to px.
        pixels.setPixelSize(13);
        QTest::newRow("pixel size") << pixels << "font-family:\"Sans\";font-size:13px;font-weight:400;font-style:normal;text-decoration:none;";

        QFont fancy(QStringLiteral("Serif"));
        // Families are quoted one by one and joined with commas, so the fallback keeps its place
        // after the first.
        fancy.setFamilies({QStringLiteral("Serif"), QStringLiteral("Fallback")});
        fancy.setPointSize(12);
        // Bold is expected as 600 in the CSS, so the weight is mapped and not printed as the
        // number behind QFont::Bold.
        fancy.setWeight(QFont::Bold);
        fancy.setItalic(true);
        fancy.setUnderline(true);
        fancy.setStrikeOut(true);
        QTest::newRow("families, bold, italic, decorations")
            << fancy << "font-family:\"Serif\", \"Fallback\";font-size:12pt;font-weight:600;font-style:italic;text-decoration: underline line-through;";
    }
    void fontStyleSheets()
    {
        QFETCH(QFont, font);
        QFETCH(QString, css);
        QCOMPARE(GUIUtil::FontStyleSheet(font), css);
    }

    // A grey has three equal channels, so the weights of the colours do not matter for it: the
    // pair 160 and 161 fixes the limit, and the green and blue checks cover the weights.
    void darkColours()
    {
        QVERIFY(GUIUtil::IsDarkColor(Qt::black));
        QVERIFY(!GUIUtil::IsDarkColor(Qt::white));
        // The threshold lies between these two greys.
        QVERIFY(GUIUtil::IsDarkColor(QColor(160, 160, 160)));
        QVERIFY(!GUIUtil::IsDarkColor(QColor(161, 161, 161)));
        // Green weighs most: pure green is light, pure blue dark.
        QVERIFY(!GUIUtil::IsDarkColor(QColor(0, 255, 0)));
        QVERIFY(GUIUtil::IsDarkColor(QColor(0, 0, 255)));
    }
};

GUI_TEST_CLASS(FormatTests)

#include "guiutil_format_tests.moc"
