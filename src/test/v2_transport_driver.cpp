// A V2Transport on standard input and output, for the independent peer of
// test/functional/p2p_v2_peer.py:
//   v2_transport_driver initiator|responder   runs one transport on regtest parameters: bytes read
//       from standard input are the peer's, bytes the transport sends go to standard output, and
//       every message received is sent back unchanged (same type, same payload). The session id
//       is written to standard error once established. End of input ends the run with status 0;
//       a protocol error with status 2.
//   v2_transport_driver magic                 prints the regtest message start in hex.
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <net_transport.h>
#include <script/key.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <util/translation.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

const TranslateFn G_TRANSLATION_FUN{nullptr};

namespace {

bool WriteAll(Span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

bool Flush(Transport& t)
{
    while (true) {
        const auto out = t.PeekBytesToSend(false);
        if (out.bytes.empty()) return true;
        if (!WriteAll(out.bytes)) return false;
        t.MarkBytesSent(out.bytes.size());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    ChooseChainParams(ChainType::REGTEST);
    if (mode == "magic") {
        std::printf("%s\n", HexStr(Params().MessageStart()).c_str());
        return 0;
    }
    if (mode != "initiator" && mode != "responder") {
        std::fprintf(stderr, "usage: %s initiator|responder|magic\n", argv[0]);
        return 1;
    }
    ECC_Start();
    V2Transport transport{0, mode == "initiator"};
    bool reported_session{false};
    std::vector<uint8_t> buf(65536);
    while (true) {
        if (!Flush(transport)) return 1;
        const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        Span<const uint8_t> bytes{buf.data(), static_cast<size_t>(n)};
        while (!bytes.empty()) {
            if (!transport.AcceptBytes(bytes)) {
                std::fprintf(stderr, "protocol error\n");
                return 2;
            }
            if (!transport.HasCompleteMessage()) continue;
            bool reject;
            CNetMessage msg = transport.GetReceivedMessage(std::chrono::microseconds{0}, reject);
            CSerializedNetMsg echo;
            echo.m_type = msg.m_type;
            const auto* p = reinterpret_cast<const unsigned char*>(msg.m_payload.data());
            echo.data.assign(p, p + msg.m_payload.size());
            if (!Flush(transport) || !transport.QueueMessage(echo)) return 1;
        }
        if (!reported_session) {
            if (const auto session = transport.QueryInfo().session) {
                std::fprintf(stderr, "session %s\n", HexStr(std::span<const uint8_t>{session->data(), 32}).c_str());
                std::fflush(stderr);
                reported_session = true;
            }
        }
    }
}
