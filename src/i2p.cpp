#include <i2p.h>

#include <crypto/sha256.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/strencodings.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <sys/socket.h>

namespace i2p {

namespace {

/** A destination is a 256-byte public key, a 128-byte signing key and a certificate of one
 *  type byte, a two-byte big-endian length and that many bytes. */
constexpr size_t DEST_CERT_LEN_OFFSET{256 + 128 + 1};
constexpr size_t DEST_MIN_SIZE{DEST_CERT_LEN_OFFSET + 2};

/** Failures of the bridge as opposed to the peer: they end the session. */
class BridgeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

void LogI2PError(const std::string& text)
{
    LogPrintLevel_(VLLog::I2P, VLLog::Level::ERROR, true, "%s\n", text);
}

} // namespace

std::string SwapBase64(std::string_view from)
{
    std::string to{from};
    for (char& c : to) {
        switch (c) {
        case '-': c = '+'; break;
        case '~': c = '/'; break;
        case '+': c = '-'; break;
        case '/': c = '~'; break;
        default: break;
        }
    }
    return to;
}

std::optional<Binary> DecodeI2PBase64(std::string_view i2p_b64)
{
    auto decoded = Base64Decode(SwapBase64(i2p_b64));
    if (!decoded) return std::nullopt;
    return Binary{decoded->begin(), decoded->end()};
}

CNetAddr DestBinToAddr(Span<const uint8_t> dest)
{
    unsigned char hash[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher{}.Write(dest.data(), dest.size()).Finalize(hash);
    CNetAddr addr;
    const std::string name = Base32Encode(Span<const unsigned char>{hash, sizeof(hash)}, /*pad=*/false) + ".b32.i2p";
    // A 32-byte hash always gives a well-formed name.
    Assert(addr.SetSpecialName(name));
    return addr;
}

namespace sam {

Session::Session(const fs::path& private_key_file, const Proxy& control_host, CThreadInterrupt* interrupt)
    : m_private_key_file{private_key_file}, m_control_host{control_host}, m_interrupt{interrupt}, m_transient{false}
{
}

Session::Session(const Proxy& control_host, CThreadInterrupt* interrupt)
    : m_control_host{control_host}, m_interrupt{interrupt}, m_transient{true}
{
}

Session::~Session()
{
    LOCK(m_mutex);
    Disconnect();
}

const std::string& Session::Reply::Get(std::string_view key) const
{
    for (const auto& [k, v] : keys) {
        if (k == key && v) return *v;
    }
    throw std::runtime_error{tinyformat::format("Missing %s= in the reply to \"%s\": \"%s\"", std::string{key}, request, full)};
}

std::optional<std::string> Session::Reply::Find(std::string_view key) const
{
    for (const auto& [k, v] : keys) {
        if (k == key) return v;
    }
    return std::nullopt;
}

Session::Reply Session::ParseReply(const std::string& line, const std::string& request)
{
    Reply reply;
    reply.full = line;
    reply.request = request;
    size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        const size_t eq = line.find_first_of("= ", pos);
        if (eq == std::string::npos || line[eq] == ' ') {
            const size_t end = eq == std::string::npos ? line.size() : eq;
            reply.keys.emplace_back(line.substr(pos, end - pos), std::nullopt);
            pos = end;
            continue;
        }
        std::string key = line.substr(pos, eq - pos);
        pos = eq + 1;
        std::string value;
        if (pos < line.size() && line[pos] == '"') {
            // A quoted value may hold blanks; a backslash escapes the next character.
            for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
                if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
                value += line[pos];
            }
            ++pos;
        } else {
            const size_t end = std::min(line.find(' ', pos), line.size());
            value = line.substr(pos, end - pos);
            pos = end;
        }
        reply.keys.emplace_back(std::move(key), std::move(value));
    }
    return reply;
}

std::string Session::RecvLine(const Sock& sock, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char buf[4096];
    for (;;) {
        if (*m_interrupt) throw std::runtime_error{"Receive interrupted"};
        // Peek first so that bytes after the newline (the start of a stream) stay in the socket.
        const ssize_t peeked = sock.Recv(buf, std::min(sizeof(buf), MAX_MSG_SIZE + 1 - line.size()), MSG_PEEK);
        if (peeked > 0) {
            const char* nl = std::find(buf, buf + peeked, '\n');
            const size_t take = nl == buf + peeked ? static_cast<size_t>(peeked) : static_cast<size_t>(nl - buf) + 1;
            const ssize_t got = sock.Recv(buf, take, 0);
            if (got != static_cast<ssize_t>(take)) throw std::runtime_error{"recv(): short read of peeked data"};
            if (nl != buf + peeked) {
                line.append(buf, take - 1);
                return line;
            }
            line.append(buf, take);
            if (line.size() > MAX_MSG_SIZE) throw std::runtime_error{tinyformat::format("Received too many bytes without a terminator (%u)", line.size())};
            continue;
        }
        if (peeked == 0) throw std::runtime_error{"Connection closed"};
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) throw std::runtime_error{"recv(): " + SocketErrorString(err)};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw std::runtime_error{"Receive timeout"};
        const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), MAX_WAIT_FOR_IO);
        if (!sock.Wait(wait, Sock::RECV)) throw std::runtime_error{"wait(): " + SocketErrorString(errno)};
    }
}

Session::Reply Session::SendRequestAndGetReply(const Sock& sock, std::string_view request, std::string_view log_request,
                                               bool check_ok) const
{
    SecureString line{request};
    line += '\n';
    sock.SendAll(Span<const unsigned char>{reinterpret_cast<const unsigned char*>(line.data()), line.size()}, SAM_IO_TIMEOUT,
                 *m_interrupt);
    Reply reply = ParseReply(RecvLine(sock, SAM_IO_TIMEOUT), std::string{log_request});
    if (check_ok) {
        const auto result = reply.Find("RESULT");
        if (!result || *result != "OK") {
            throw std::runtime_error{tinyformat::format("Unexpected reply to \"%s\": \"%s\"", std::string{log_request}, reply.full)};
        }
    }
    return reply;
}

std::unique_ptr<Sock> Session::Hello() const
{
    std::unique_ptr<Sock> sock = m_control_host.Connect();
    if (!sock) throw BridgeError{tinyformat::format("Cannot connect to %s", m_control_host.ToString())};
    try {
        SendRequestAndGetReply(*sock, "HELLO VERSION MIN=3.1 MAX=3.1", "HELLO VERSION MIN=3.1 MAX=3.1");
    } catch (const std::runtime_error& e) {
        throw BridgeError{e.what()};
    }
    return sock;
}

void Session::CheckControlSock()
{
    if (!m_control_sock) return;
    // The bridge sends nothing unasked on a STREAM session's control connection, so readable
    // here means closed or broken.
    Sock::Event occurred = 0;
    if (!m_control_sock->Wait(std::chrono::milliseconds{0}, Sock::RECV, &occurred)) {
        Disconnect();
        return;
    }
    if (occurred == 0) return;
    char buf[512];
    const ssize_t n = m_control_sock->Recv(buf, sizeof(buf), 0);
    if (n > 0) {
        LogDebug(VLLog::I2P, "Unexpected data on the control socket of session %s, ignored\n", m_session_id);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    LogDebug(VLLog::I2P, "Control socket of session %s closed by the bridge\n", m_session_id);
    Disconnect();
}

Binary Session::MyDestination() const
{
    if (m_private_key.size() < DEST_MIN_SIZE) {
        throw BridgeError{tinyformat::format("The private key is too short (%u < %u)", m_private_key.size(), DEST_MIN_SIZE)};
    }
    const size_t cert_len = (size_t{m_private_key[DEST_CERT_LEN_OFFSET]} << 8) | m_private_key[DEST_CERT_LEN_OFFSET + 1];
    const size_t dest_len = DEST_MIN_SIZE + cert_len;
    if (dest_len > m_private_key.size()) {
        throw BridgeError{tinyformat::format("Certificate length (%u) designates that the private key should be %u bytes, but it is only %u bytes",
                                             cert_len, dest_len, m_private_key.size())};
    }
    return Binary{m_private_key.begin(), m_private_key.begin() + static_cast<std::ptrdiff_t>(dest_len)};
}

void Session::LoadOrGeneratePrivateKey(const Sock& sock)
{
    std::error_code ec;
    if (fs::exists(m_private_key_file, ec)) {
        std::ifstream file{m_private_key_file, std::ios::binary};
        if (!file) throw BridgeError{tinyformat::format("Cannot read %s", fs::PathToString(m_private_key_file))};
        SecureBinary key(MAX_PRIVATE_KEY_FILE_SIZE + 1);
        file.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
        const size_t got = static_cast<size_t>(file.gcount());
        if (got > MAX_PRIVATE_KEY_FILE_SIZE) {
            throw BridgeError{tinyformat::format("%s is too large (more than %u bytes)", fs::PathToString(m_private_key_file), MAX_PRIVATE_KEY_FILE_SIZE)};
        }
        key.resize(got);
        m_private_key = std::move(key);
        return;
    }
    const Reply reply = SendRequestAndGetReply(sock, tinyformat::format("DEST GENERATE SIGNATURE_TYPE=%d", SIGNATURE_TYPE),
                                               "DEST GENERATE", /*check_ok=*/false);
    const auto decoded = DecodeI2PBase64(reply.Get("PRIV"));
    if (!decoded) throw BridgeError{"Cannot decode the private key generated by the bridge"};
    m_private_key.assign(decoded->begin(), decoded->end());
    std::string contents{m_private_key.begin(), m_private_key.end()};
    const bool written = WritePrivateFileDurably(m_private_key_file, contents);
    std::fill(contents.begin(), contents.end(), '\0');
    if (!written) throw BridgeError{tinyformat::format("Cannot save the I2P private key to %s", fs::PathToString(m_private_key_file))};
}

void Session::CreateIfNotCreatedAlready()
{
    CheckControlSock();
    if (m_control_sock) return;

    const std::string kind = m_transient ? "transient" : "persistent";
    LogDebug(VLLog::I2P, "Creating %s SAM session with %s\n", kind, m_control_host.ToString());
    std::unique_ptr<Sock> sock = Hello();
    unsigned char id_bytes[5];
    FillRandomBytes(id_bytes);
    const std::string session_id = HexStr(id_bytes);
    try {
        if (m_transient) {
            const Reply reply = SendRequestAndGetReply(
                *sock, tinyformat::format("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=%d", session_id, SIGNATURE_TYPE),
                "SESSION CREATE DESTINATION=TRANSIENT");
            const auto decoded = DecodeI2PBase64(reply.Get("DESTINATION"));
            if (!decoded) throw BridgeError{"Cannot decode the transient destination's private key"};
            m_private_key.assign(decoded->begin(), decoded->end());
        } else {
            LoadOrGeneratePrivateKey(*sock);
            // A damaged key file is reported before anything of it reaches the bridge.
            MyDestination();
            const std::string key_b64 = SwapBase64(Base64Encode(Span<const unsigned char>{m_private_key.data(), m_private_key.size()}));
            SecureString request{tinyformat::format("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=", session_id)};
            request += key_b64;
            SendRequestAndGetReply(*sock, std::string_view{request.data(), request.size()}, "SESSION CREATE DESTINATION=<key>");
        }
        m_my_addr = CService{DestBinToAddr(MyDestination()), I2P_SAM31_PORT};
    } catch (const BridgeError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw BridgeError{e.what()};
    }
    m_session_id = session_id;
    m_control_sock = std::move(sock);
    if (m_transient) {
        LogDebug(VLLog::I2P, "Transient SAM session %s created, my address=%s\n", m_session_id, m_my_addr.ToStringAddrPort());
    } else {
        LogInfo("Persistent I2P SAM session %s created, my address=%s\n", m_session_id, m_my_addr.ToStringAddrPort());
    }
}

void Session::Disconnect()
{
    if (m_control_sock) {
        LogDebug(VLLog::I2P, "Destroying SAM session %s\n", m_session_id);
        m_control_sock.reset();
    }
    m_session_id.clear();
    // A transient destination is gone with its session; a persistent one is read again.
    m_private_key.clear();
}

bool Session::Listen(Connection& conn)
{
    LOCK(m_mutex);
    try {
        CreateIfNotCreatedAlready();
        conn.me = m_my_addr;
        conn.sock = Hello();
        SendRequestAndGetReply(*conn.sock, tinyformat::format("STREAM ACCEPT ID=%s SILENT=false", m_session_id), "STREAM ACCEPT");
        return true;
    } catch (const std::runtime_error& e) {
        LogI2PError(tinyformat::format("Couldn't listen: %s", e.what()));
        conn.sock.reset();
        Disconnect();
    }
    return false;
}

bool Session::Accept(Connection& conn)
{
    if (!conn.sock) return false;
    try {
        // A peer may take any time to arrive; only the interrupt or a broken socket ends the wait.
        for (;;) {
            if (*m_interrupt) throw std::runtime_error{"Accept interrupted"};
            Sock::Event occurred = 0;
            if (!conn.sock->Wait(MAX_WAIT_FOR_IO, Sock::RECV, &occurred)) {
                throw std::runtime_error{"wait(): " + SocketErrorString(errno)};
            }
            if (occurred != 0) break;
        }
        const std::string line = RecvLine(*conn.sock, SAM_IO_TIMEOUT);
        // Bridges of later SAM versions may add "FROM_PORT=.. TO_PORT=.." after the destination.
        const std::string dest_b64 = line.substr(0, line.find(' '));
        const auto dest = DecodeI2PBase64(dest_b64);
        if (!dest || dest->size() < DEST_MIN_SIZE) {
            throw std::runtime_error{tinyformat::format("Unexpected reply to \"STREAM ACCEPT\": \"%s\"", line)};
        }
        conn.peer = CService{DestBinToAddr(*dest), I2P_SAM31_PORT};
        return true;
    } catch (const std::runtime_error& e) {
        if (!*m_interrupt) LogI2PError(tinyformat::format("Error accepting: %s", e.what()));
    }
    conn.sock.reset();
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    proxy_error = false;
    if (to.GetPort() != I2P_SAM31_PORT) {
        LogDebug(VLLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %u\n", to.ToStringAddrPort(), to.GetPort());
        return false;
    }
    proxy_error = true;
    std::string session_id;
    CService me;
    try {
        {
            LOCK(m_mutex);
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            me = m_my_addr;
        }
        std::unique_ptr<Sock> sock = Hello();

        const Reply lookup = SendRequestAndGetReply(*sock, tinyformat::format("NAMING LOOKUP NAME=%s", to.ToStringAddr()),
                                                    "NAMING LOOKUP", /*check_ok=*/false);
        if (lookup.Find("RESULT") != std::optional<std::string>{"OK"}) {
            proxy_error = false;
            throw std::runtime_error{tinyformat::format("Cannot look up %s: \"%s\"", to.ToStringAddr(), lookup.full)};
        }
        const std::string& dest_b64 = lookup.Get("VALUE");
        const auto dest = DecodeI2PBase64(dest_b64);
        // The stream's peer address is recorded as `to`: a destination that does not hash to it
        // would leave that record false.
        if (!dest || DestBinToAddr(*dest) != CNetAddr{to}) {
            throw BridgeError{tinyformat::format("The bridge's destination for %s does not match the address", to.ToStringAddr())};
        }

        const Reply reply = SendRequestAndGetReply(
            *sock, tinyformat::format("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, dest_b64),
            "STREAM CONNECT", /*check_ok=*/false);
        const std::string result = reply.Find("RESULT").value_or("");
        if (result == "OK") {
            conn.sock = std::move(sock);
            conn.me = me;
            conn.peer = CService{CNetAddr{to}, I2P_SAM31_PORT};
            proxy_error = false;
            return true;
        }
        if (result == "INVALID_ID") {
            // The bridge no longer knows our session: make it anew on the next use.
            LOCK(m_mutex);
            if (m_session_id == session_id) Disconnect();
            throw BridgeError{tinyformat::format("Invalid session id \"%s\"", session_id)};
        }
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT" || result == "PEER_NOT_FOUND" || result == "INVALID_KEY") {
            proxy_error = false;
        }
        throw std::runtime_error{tinyformat::format("Unexpected reply to \"STREAM CONNECT\": \"%s\"", reply.full)};
    } catch (const BridgeError& e) {
        proxy_error = true;
        LogDebug(VLLog::I2P, "Error connecting to %s: %s\n", to.ToStringAddr(), e.what());
        LOCK(m_mutex);
        if (m_session_id == session_id) CheckControlSock();
    } catch (const std::runtime_error& e) {
        LogDebug(VLLog::I2P, "Error connecting to %s: %s\n", to.ToStringAddr(), e.what());
    }
    return false;
}

} // namespace sam
} // namespace i2p
