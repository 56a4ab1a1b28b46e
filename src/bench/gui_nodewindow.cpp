// The node window on the offscreen platform over a fake node: building it and attaching a client
// model (which fills the information tab once and starts the console's executor), and the
// console log taking 1,000 reply rows against the same row markup appended to a bare QTextEdit
// (the document's table layout is most of the cost; the window adds escaping, its style sheet
// and the row icons).

#include <bench/gui_app.h>

#include <kernel/chainparams_select.h>
#include <qt/clientmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/test/windownode.h>


#include <QTextEdit>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Fixture {
    std::unique_ptr<PlatformStyle> style;
    WindowNode node;
    std::unique_ptr<ClientModel> model;

    Fixture()
    {
        EnsureGuiApplication();
        ChooseChainParams(ChainType::REGTEST);
        style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
        model = std::make_unique<ClientModel>(node, nullptr, style.get());
    }
};

QString ReplyText(int i)
{
    return QStringLiteral("{\n  \"height\": %1,\n  \"hash\": \"%2\"\n}").arg(i).arg(QString(64, QLatin1Char('a' + i % 6)));
}

void ConstructAttach(benchmark::State& state)
{
    Fixture fixture;
    for (auto _ : state) {
        auto window = std::make_unique<RPCConsole>(fixture.node, fixture.style.get(), nullptr);
        window->attachClientModel(fixture.model.get(), 100, 1'700'000'000, 1.0);
        benchmark::DoNotOptimize(window.get());
        state.PauseTiming();
        window->attachClientModel(nullptr);
        window.reset();
        state.ResumeTiming();
    }
}

void Append1000(benchmark::State& state)
{
    Fixture fixture;
    RPCConsole window{fixture.node, fixture.style.get(), nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        window.clear();
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) window.message(static_cast<int>(RPCConsole::MessageKind::Reply), ReplyText(i));
    }
}

/** The console's row markup around `text` (a reply row at a fixed time). */
QString RowHtml(const QString& text)
{
    return QStringLiteral("<table><tr><td class=\"time\" width=\"65\">12:00:00</td><td class=\"icon\" width=\"32\">"
                          "<img src=\"cmd-reply\"></td><td class=\"message cmd-reply\" valign=\"middle\">") +
           text.toHtmlEscaped() + QStringLiteral("</td></tr></table>");
}

void AppendPlain1000(benchmark::State& state)
{
    EnsureGuiApplication();
    QTextEdit edit;
    edit.setReadOnly(true);
    for (auto _ : state) {
        state.PauseTiming();
        edit.clear();
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) edit.append(RowHtml(ReplyText(i)));
    }
}

} // namespace

BENCHMARK(ConstructAttach)->Name("GuiNodeWindow/construct_attach")->Unit(benchmark::kMillisecond);
BENCHMARK(Append1000)->Name("GuiConsole/Append1000")->Unit(benchmark::kMillisecond);
BENCHMARK(AppendPlain1000)->Name("GuiConsole/AppendPlain1000")->Unit(benchmark::kMillisecond);
