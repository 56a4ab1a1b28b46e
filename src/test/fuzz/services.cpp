// Fuzz targets for the replies of local services the node talks to: the input is what the
// service sends, served by a socket that answers every read from it (and accepts every write).
//   socks5       a SOCKS5 proxy's replies to the handshake (with and without a login)
//   i2p_sam      an I2P SAM bridge's replies while a session is made and a stream opened
//   port_map     NAT-PMP and PCP gateways' datagrams while a port mapping is asked for
//   tor_reply    the KEY=VALUE and quoted-string forms of Tor control-port replies
//   tor_control  a Tor control port's byte stream, cut into lines as the connection does and
//                assembled into replies: multi-line ("-"), data blocks ("+" up to "."), the
//                line and reply limits; the reply lines then read as KEY=VALUE mappings (up to
//                TOR_MAPPING_BYTES of them). The input is a list of pieces, each repeated (see
//                ControlStream), so that a small input makes lines and replies up to their
//                limits and past them
#include <test/fuzz/fuzz.h>

#include <common/pcp.h>
#include <i2p.h>
#include <netaddress.h>
#include <netbase.h>
#include <torcontrol.h>
#include <torcontrol_reply.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

/** The bytes a service sends, shared by every socket of one input. */
struct Script {
    std::vector<uint8_t> bytes;
    size_t pos{0};
};

/** A socket whose peer is the script. Stream sockets hand out what was asked for (at most the
 *  rest); datagram sockets one datagram per read, each a two-byte length and its bytes. */
class ScriptSock : public Sock
{
public:
    ScriptSock(std::shared_ptr<Script> script, int domain, bool datagram)
        : Sock{-1}, m_script{std::move(script)}, m_domain{domain}, m_datagram{datagram} {}

    ssize_t Send(const void*, size_t len, int) const override { return static_cast<ssize_t>(len); }
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        Script& s = *m_script;
        size_t begin = s.pos;
        size_t n = s.bytes.size() - s.pos;
        if (m_datagram) {
            if (n < 2) {
                // A stray last byte is no datagram: the script ends here.
                if (!(flags & MSG_PEEK)) s.pos = s.bytes.size();
                return 0;
            }
            const size_t size = s.bytes[s.pos] | (size_t{s.bytes[s.pos + 1]} << 8);
            begin += 2;
            n = std::min(size, n - 2);
            if (!(flags & MSG_PEEK)) s.pos = begin + n;
            n = std::min(n, len);
        } else {
            n = std::min(n, len);
            if (!(flags & MSG_PEEK)) s.pos += n;
        }
        if (n) std::memcpy(buf, s.bytes.data() + begin, n);
        return static_cast<ssize_t>(n);
    }
    int Connect(const sockaddr*, socklen_t) const override { return 0; }
    int Bind(const sockaddr*, socklen_t) const override { return 0; }
    int Listen(int) const override { return 0; }
    std::unique_ptr<Sock> Accept(sockaddr*, socklen_t*) const override { return nullptr; }
    int GetSockOpt(int, int, void* opt_val, socklen_t* opt_len) const override
    {
        std::memset(opt_val, 0, *opt_len);
        return 0;
    }
    int SetSockOpt(int, int, const void*, socklen_t) const override { return 0; }
    int GetSockName(sockaddr* name, socklen_t* name_len) const override
    {
        const CService local{m_domain == AF_INET6 ? LookupNumericService("[::1]:8333") : LookupNumericService("127.0.0.1:8333")};
        return local.GetSockAddr(name, name_len) ? 0 : -1;
    }
    bool MakeNonBlocking() const override { return true; }
    bool FitsInSelect() const override { return true; }
    /** Ready at once; once the script is used up, a wait for data times out at once. */
    bool Wait(std::chrono::milliseconds, Event requested, Event* occurred = nullptr) const override
    {
        if (occurred) *occurred = Ready(requested);
        return true;
    }
    bool WaitForMany(std::chrono::milliseconds, EventsPerSock& events_per_sock) const override
    {
        for (auto& [sock, events] : events_per_sock) events.occurred = Ready(events.requested);
        return true;
    }

private:
    Event Ready(Event requested) const
    {
        return m_script->pos < m_script->bytes.size() ? requested : static_cast<Event>(requested & ~RECV);
    }

    std::shared_ptr<Script> m_script;
    int m_domain;
    bool m_datagram;
};

/** Makes every socket the node opens during one input a socket of `script`. */
class ScriptedSockets
{
public:
    explicit ScriptedSockets(std::shared_ptr<Script> script) : m_saved{g_create_sock}
    {
        g_create_sock = [script](int domain, int type, int) -> std::unique_ptr<Sock> {
            return std::make_unique<ScriptSock>(script, domain, type == SOCK_DGRAM);
        };
    }
    ~ScriptedSockets() { g_create_sock = m_saved; }

private:
    SockFactoryFn m_saved;
};

std::shared_ptr<Script> ScriptOf(FuzzInput& in) { return std::make_shared<Script>(Script{in.Rest()}); }

} // namespace

FUZZ_TARGET(socks5)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const std::string dest = (mode & 2) ? std::string(255, 'a') + ".onion" : "example.onion";
    const ProxyCredentials login{"user", "password"};
    const auto script = ScriptOf(in);
    const ScriptSock sock{script, AF_INET, false};
    (void)Socks5(dest, 8333, (mode & 1) ? &login : nullptr, sock);
}

FUZZ_TARGET(i2p_sam)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const auto script = ScriptOf(in);
    const ScriptedSockets sockets{script};
    CThreadInterrupt interrupt;
    i2p::sam::Session session{Proxy{LookupNumericService("127.0.0.1:7656")}, &interrupt};
    i2p::Connection conn;
    if (mode & 1) {
        if (session.Listen(conn)) (void)session.Accept(conn);
    } else {
        bool proxy_error{false};
        const CService to{LookupNumericService("[fd60:db4d:ddb5::1]:0")};
        (void)session.Connect(to, conn, proxy_error);
    }
}

FUZZ_TARGET(port_map)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const auto script = ScriptOf(in);
    const ScriptedSockets sockets{script};
    CThreadInterrupt interrupt;
    const CNetAddr gateway4{LookupNumericService("192.168.1.1:0")};
    if (mode & 1) {
        (void)NATPMPRequestPortMap(gateway4, 8333, 3600, interrupt, /*num_tries=*/1, std::chrono::seconds{1});
        return;
    }
    const bool v6 = mode & 2;
    const CNetAddr gateway{v6 ? CNetAddr{LookupNumericService("[fe80::1]:0")} : gateway4};
    const CNetAddr bind{v6 ? CNetAddr{LookupNumericService("[2001:db8::2]:0")} : CNetAddr{LookupNumericService("192.168.1.2:0")}};
    const PCPMappingNonce nonce{};
    (void)PCPRequestPortMap(nonce, gateway, bind, 8333, 3600, interrupt, /*num_tries=*/1, std::chrono::seconds{1});
}

FUZZ_TARGET(tor_reply)
{
    const std::string line(buffer.begin(), buffer.end());
    const auto mapping = ParseMapping(line);
    size_t bytes = 0;
    for (const auto& [key, value] : mapping) bytes += key.size() + value.size();
    Check(bytes <= line.size());
    size_t pos = line.find('"');
    if (pos != std::string::npos) {
        const size_t start = pos;
        if (const auto quoted = ParseQuoted(line, pos)) Check(pos > start && pos <= line.size() && quoted->size() < pos - start);
    }
}

namespace {

/** Repeat counts beyond the small ones, for lines and replies of many lines. */
constexpr std::array<size_t, 6> TOR_LARGE_REPEATS{10, 100, 1000, 10000, 100000, 1000000};
/** The longest stream made: a reply at its limit and a line more. Past that nothing is new. */
constexpr size_t TOR_STREAM_LIMIT{MAX_TOR_REPLY_SIZE + MAX_TOR_LINE_LENGTH};
/** The bytes of reply lines an input reads as mappings: as many as a tor_reply input holds. The
 *  mapping reader has no limit of its own (tor_reply is its target), and a megabyte through it
 *  costs as much as a thousand small inputs. */
constexpr size_t TOR_MAPPING_BYTES{16384};

/** The control port's bytes of a tor_control input: pieces, each a two-byte length, its bytes and
 *  a count byte. The piece is repeated as many times as the count (below 248), or one of
 *  TOR_LARGE_REPEATS times, or, for the last two counts, until the line it ends in holds exactly
 *  MAX_TOR_LINE_LENGTH bytes or one more (a CR before the LF not counted, as the reader counts).
 *  The bytes go into one buffer of the stream's largest size, made once and valid until the next
 *  call: a fresh megabyte for every input cost its page faults and its zeroing, a fifth of the
 *  target's time. */
std::string_view ControlStream(FuzzBuffer buffer)
{
    static const std::unique_ptr<uint8_t[]> storage{new uint8_t[TOR_STREAM_LIMIT]};
    uint8_t* const stream = storage.get();
    size_t size = 0;
    FuzzInput in{buffer};
    // Where the line the stream ends in starts.
    size_t line_start = 0;
    while (!in.Empty() && size < TOR_STREAM_LIMIT) {
        const std::vector<uint8_t> piece = in.Chunk();
        const uint8_t code = in.Byte();
        if (piece.empty()) continue;
        size_t added = 0;
        if (code >= 254) {
            const size_t line = size - line_start;
            const size_t goal = MAX_TOR_LINE_LENGTH + (code - 254);
            added = line < goal ? goal - line : 0;
        } else {
            const size_t count = code >= 248 ? TOR_LARGE_REPEATS[code - 248] : code;
            added = count >= TOR_STREAM_LIMIT / piece.size() ? TOR_STREAM_LIMIT : count * piece.size();
        }
        added = std::min(added, TOR_STREAM_LIMIT - size);
        FillRepeated(stream + size, piece, added);
        size += added;
        // The added bytes repeat the piece: their last piece's length holds any LF they hold.
        const size_t tail = std::min(piece.size(), added);
        if (const void* lf = memrchr(stream + size - tail, '\n', tail)) {
            line_start = static_cast<size_t>(static_cast<const uint8_t*>(lf) - stream) + 1;
        }
    }
    return {reinterpret_cast<const char*>(stream), size};
}

} // namespace

FUZZ_TARGET(tor_control)
{
    const std::string_view stream = ControlStream(buffer);
    TorReplyReader reader;
    // The bytes taken into the reply being assembled, as the limit counts them.
    size_t reply_bytes = 0;
    size_t reply_lines = 0;
    size_t mapping_bytes = TOR_MAPPING_BYTES;
    size_t pos = 0;
    while (pos < stream.size()) {
        // A line ends at LF, with an optional CR before it; an unfinished line is never handed on.
        const size_t end = stream.find('\n', pos);
        if (end == std::string_view::npos) break;
        std::string_view line = stream.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        reply_bytes += line.size();
        ++reply_lines;
        switch (reader.Add(line)) {
        case TorReplyReader::Status::MORE:
            Check(line.size() <= MAX_TOR_LINE_LENGTH && reply_bytes <= MAX_TOR_REPLY_SIZE);
            break;
        case TorReplyReader::Status::REPLY: {
            Check(line.size() <= MAX_TOR_LINE_LENGTH && reply_bytes <= MAX_TOR_REPLY_SIZE);
            const TorControlReply reply = reader.Take();
            Check(reply.code >= 100 && reply.code <= 999 && !reply.lines.empty());
            size_t text = 0;
            for (const std::string& reply_line : reply.lines) {
                text += reply_line.size();
                if (reply_line.size() <= mapping_bytes) {
                    mapping_bytes -= reply_line.size();
                    (void)ParseMapping(reply_line);
                }
            }
            // Only the joins of data lines add bytes (one newline each).
            Check(text <= reply_bytes + reply_lines);
            Check(reader.Take().lines.empty());
            reply_bytes = 0;
            reply_lines = 0;
            break;
        }
        case TorReplyReader::Status::MALFORMED:
            reader.Reset();
            reply_bytes = 0;
            reply_lines = 0;
            break;
        case TorReplyReader::Status::LINE_TOO_LONG:
            Check(line.size() > MAX_TOR_LINE_LENGTH);
            reader.Reset();
            reply_bytes = 0;
            reply_lines = 0;
            break;
        case TorReplyReader::Status::REPLY_TOO_LONG:
            Check(reply_bytes > MAX_TOR_REPLY_SIZE);
            reader.Reset();
            reply_bytes = 0;
            reply_lines = 0;
            break;
        }
    }
}
