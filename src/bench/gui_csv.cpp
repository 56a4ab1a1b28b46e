// The comma-separated export of a 100k-entry address book through the writer (reading the
// table's cells, quoting and checking every field), against writing the same lines straight
// from prepared texts.

#include <bench/gui_app.h>
#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/test/walletmodelfixture.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QVector>

#include <string>
#include <utility>

namespace {

constexpr int ENTRIES{100'000};

/** Labels of the kinds a book holds: plain, with a quote or comma, empty, and formula-like. */
std::string Label(int i)
{
    // The remainder spreads the four kinds evenly, 25,000 of each over the whole book. For
    // example, 5 % 4 is 1, so entry 5 has both quotes and a comma in its label.
    switch (i % 4) {
    case 0: return "label " + std::to_string(i);
    case 1: return "Tom \"the\" cat, " + std::to_string(i);
    case 2: return "";
    default: return "=" + std::to_string(i) + "+1";
    }
}

void FillBook(FakeWallet& wallet)
{
    for (int i = 0; i < ENTRIES; ++i) {
        // WriteRaw100k derives its rows from the same H160(i) and Label(i), which keeps the two
        // figures comparable.
        wallet.m_addresses.emplace_back(WitnessV0KeyHash{H160(i)}, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, Label(i));
    }
}

QString TargetPath() { return QDir::temp().filePath("halmiret_bench_export.csv"); }

void Export100k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    WalletModelFixture f;
    // The book is filled before the fixture opens the model, so no entry is added while the export
    // is timed.
    FillBook(*f.wallet);
    AddressTableModel& table{*f.Open().addressTableModel()};
    const QString path{TargetPath()};
    for (auto _ : state) {
        // A new writer each round puts its construction and column set-up into the figure along
        // with the write.
        CSVModelWriter writer(path);
        writer.attachModel(&table);
        writer.appendColumn("Label", AddressTableModel::LabelColumn, Qt::EditRole);
        writer.appendColumn("Address", AddressTableModel::AddressColumn, Qt::EditRole);
        if (!writer.writeFile()) state.SkipWithError("export failed");
    }
    QFile::remove(path);
}

void WriteRaw100k(benchmark::State& state)
{
    // The network is chosen before any address is turned into text below. Only file and text
    // classes follow, so this benchmark starts no application.
    ChooseChainParams(ChainType::REGTEST);
    QVector<std::pair<QString, QString>> rows;
    rows.reserve(ENTRIES);
    for (int i = 0; i < ENTRIES; ++i) {
        // Converting labels and encoding addresses happens here, ahead of the loop, which leaves
        // only streaming and file writes to be timed.
        rows.append({QString::fromStdString(Label(i)), QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{H160(i)}))});
    }
    const QString path{TargetPath()};
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) state.SkipWithError("cannot open");
        QTextStream out(&file);
        out << "\"Label\",\"Address\"\n";
        for (const auto& [label, address] : rows) out << '"' << label << "\",\"" << address << "\"\n";
        // The stream buffers its text and outlives the close below, so the remainder must reach
        // the file while it is still open.
        out.flush();
        file.close();
    }
    QFile::remove(path);
}

} // namespace

BENCHMARK(Export100k)->Name("GuiCsv/Export100k")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRaw100k)->Name("GuiCsv/WriteRaw100k")->Unit(benchmark::kMillisecond);
