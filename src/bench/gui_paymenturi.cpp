// Payment URIs: reading a typical URI against Qt's own URL and query parsing of the same text,
// refusing an amount whose scale would mean billions of digits, and one hand-off of a URI over
// the local socket to a listening instance in the same process.

#include <bench/gui_app.h>
#include <kernel/chainparams_select.h>
#include <qt/guiutil_uri.h>
#include <qt/paymentserver.h>
#include <qt/sendcoinsrecipient.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {
QString Address()
{
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
    uint160 hash;
    *hash.begin() = 1;
    return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash(hash)));
}

QString TypicalUri()
{
    return QStringLiteral("halmiret:") + Address() + QStringLiteral("?amount=12.345&label=Corner%20shop&message=Order%2042%3A%20tea%20%26%20cake");
}

void ParseTypical(benchmark::State& state)
{
    const QString uri = TypicalUri();
    for (auto _ : state) {
        SendCoinsRecipient r;
        benchmark::DoNotOptimize(GUIUtil::ParsePaymentUri(uri, &r));
        benchmark::DoNotOptimize(r);
    }
}

void QUrlQueryOnly(benchmark::State& state)
{
    const QString uri = TypicalUri();
    for (auto _ : state) {
        const QUrl url(uri, QUrl::TolerantMode);
        benchmark::DoNotOptimize(QUrlQuery(url).queryItems());
    }
}

void RefuseHugeScale(benchmark::State& state)
{
    const QString uri = QStringLiteral("halmiret:") + Address() + QStringLiteral("?amount=1X2147483647");
    for (auto _ : state) {
        SendCoinsRecipient r;
        if (GUIUtil::ParsePaymentUri(uri, &r)) state.SkipWithError("a huge scale was accepted");
    }
}

void HandoffRoundtrip(benchmark::State& state)
{
    EnsureGuiApplication();
    // A private runtime directory: the socket name follows the default data directory, which
    // a real instance of this user may be serving.
    QTemporaryDir runtime;
    const QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    {
        PaymentServer server(nullptr);
        server.uiReady();
        int received = 0;
        QObject::connect(&server, &PaymentServer::receivedPaymentRequest, [&](const SendCoinsRecipient&) { ++received; });

        std::string uri = (QStringLiteral("halmiret:") + Address()).toStdString();
        char name[] = "halmiret-qt";
        char* argv[] = {name, uri.data(), nullptr};
        PaymentServer::collectUrisFromArguments(2, argv);

        for (auto _ : state) {
            const int before = received;
            if (!PaymentServer::forwardUrisToRunningInstance()) {
                state.SkipWithError("hand-off failed");
                break;
            }
            while (received == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        server.uiReady(); // empties the queue
    }
    if (old_runtime.isNull()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        qputenv("XDG_RUNTIME_DIR", old_runtime);
    }
}
} // namespace

BENCHMARK(ParseTypical)->Name("PaymentUri/parse_typical");
BENCHMARK(QUrlQueryOnly)->Name("PaymentUri/qurl_query_only");
BENCHMARK(RefuseHugeScale)->Name("PaymentUri/refuse_huge_scale");
BENCHMARK(HandoffRoundtrip)->Name("PaymentServer/handoff_roundtrip")->Unit(benchmark::kMillisecond);
