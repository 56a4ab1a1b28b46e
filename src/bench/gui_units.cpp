// Amount formatting and parsing against Qt's own number conversions of the same values: every
// amount cell of a large table is formatted at each repaint, and every typed amount parsed.

#include <qt/vorlaneunits.h>
#include <util/random.h>

#include <benchmark/benchmark.h>

#include <QString>
#include <QVector>

namespace {
/** 10,000 amounts of every magnitude from one token to the money supply, either sign. */
const QVector<CAmount>& Amounts()
{
    static const QVector<CAmount> amounts = [] {
        QVector<CAmount> out;
        FastRandomContext rng{/*deterministic=*/true};
        for (int i = 0; i < 10'000; ++i) {
            const CAmount magnitude = CAmount(rng.randrange(uint64_t{2'100'000'000'000'000})) >> rng.randrange(48);
            out.push_back(i % 5 == 0 ? -magnitude : magnitude);
        }
        return out;
    }();
    return amounts;
}

/** The amounts as typed COIN texts ("1234.56789012"), and the digit strings that parsing them
 *  converts in the end (the same digits without the mark). */
struct ParseTexts {
    QVector<QString> typed;
    QVector<QString> digits;
};

const ParseTexts& Texts()
{
    static const ParseTexts texts = [] {
        ParseTexts out;
        for (const CAmount amount : Amounts()) {
            const QString text = VorlaneUnits::formatAmount(VorlaneUnits::Unit::COIN, amount, false, VorlaneUnits::SEPARATORS_NEVER, false);
            out.typed.push_back(text);
            out.digits.push_back(QString(text).remove(QLatin1Char('.')));
        }
        return out;
    }();
    return texts;
}

void FormatAmount(benchmark::State& state)
{
    const QVector<CAmount>& amounts = Amounts();
    for (auto _ : state) {
        for (const CAmount amount : amounts) {
            benchmark::DoNotOptimize(VorlaneUnits::formatAmount(VorlaneUnits::Unit::COIN, amount, false, VorlaneUnits::SEPARATORS_ALWAYS, false));
        }
    }
    state.SetItemsProcessed(state.iterations() * amounts.size());
}

void QStringNumber(benchmark::State& state)
{
    const QVector<CAmount>& amounts = Amounts();
    for (auto _ : state) {
        for (const CAmount amount : amounts) benchmark::DoNotOptimize(QString::number(qint64{amount}));
    }
    state.SetItemsProcessed(state.iterations() * amounts.size());
}

void ParseAmount(benchmark::State& state)
{
    const QVector<QString>& typed = Texts().typed;
    for (auto _ : state) {
        for (const QString& text : typed) {
            CAmount amount;
            benchmark::DoNotOptimize(VorlaneUnits::parseAmount(VorlaneUnits::Unit::COIN, text, &amount));
            benchmark::DoNotOptimize(amount);
        }
    }
    state.SetItemsProcessed(state.iterations() * typed.size());
}

void QStringToLongLong(benchmark::State& state)
{
    const QVector<QString>& digits = Texts().digits;
    for (auto _ : state) {
        for (const QString& text : digits) {
            bool ok;
            benchmark::DoNotOptimize(text.toLongLong(&ok, 10));
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(state.iterations() * digits.size());
}
} // namespace

BENCHMARK(FormatAmount)->Name("GuiUnits/format_amount");
BENCHMARK(QStringNumber)->Name("GuiUnits/qstring_number");
BENCHMARK(ParseAmount)->Name("GuiUnits/parse_amount");
BENCHMARK(QStringToLongLong)->Name("GuiUnits/qstring_tolonglong");
