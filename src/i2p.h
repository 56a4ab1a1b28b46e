#ifndef HALMIRET_I2P_H
#define HALMIRET_I2P_H

// I2P through a SAM v3.1 bridge (the I2P router's application interface, a line protocol over
// TCP or a Unix socket).
//
// A `Session` owns one control connection to the bridge, on which it creates a STREAM-style
// session; the bridge keeps the session for as long as that connection stays open. Each stream,
// outgoing (STREAM CONNECT) or incoming (STREAM ACCEPT), is made on a fresh connection to the
// bridge that turns into the stream's byte pipe once the bridge says RESULT=OK.
//
// The session's destination (its I2P identity) is either kept in a private-key file, created
// with mode 0600 on first use and read on every later one, or made by the bridge for this
// session only (transient). Our address is the ".b32.i2p" name of the SHA-256 of the
// destination, with port 0: SAM 3.1 streams have no ports.
//
// Every wait on the bridge is bounded (SAM_IO_TIMEOUT) and ends within about a second when the
// interrupt given at construction is set; the one exception is Accept, which waits for a peer
// for as long as it takes, but still ends on the interrupt. Nothing throws to callers; failures
// are false, logged in the "i2p" category. Listen, Accept and Connect may run on different
// threads at once: the session's own state has a mutex, held only while the session is checked
// or created, never while a stream is waited for. Secrets (the private key) are kept in locked
// memory and never logged.

#include <netaddress.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/secure.h>
#include <util/sock.h>
#include <util/sync.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace i2p {

using Binary = std::vector<uint8_t>;

/** The only port of a SAM 3.1 stream. */
inline constexpr uint16_t I2P_SAM31_PORT{0};

/** An I2P stream, or the accepting socket that becomes one. */
struct Connection {
    /** The stream's socket (connected to the SAM bridge). */
    std::unique_ptr<Sock> sock;
    /** Our own address, port 0. */
    CService me;
    /** The peer's address, port 0. */
    CService peer;
};

/** I2P's base64 uses '-' and '~' where RFC 4648 has '+' and '/'. */
std::string SwapBase64(std::string_view from);
/** The bytes of an I2P base64 text, or none when it is not valid base64. */
std::optional<Binary> DecodeI2PBase64(std::string_view i2p_b64);
/** The ".b32.i2p" address of a destination: base32 of its SHA-256. */
CNetAddr DestBinToAddr(Span<const uint8_t> dest);

namespace sam {

/** The longest line taken from the bridge. */
inline constexpr size_t MAX_MSG_SIZE{65536};
/** The longest private-key file read: a destination with its keys is well under 1 KB. */
inline constexpr size_t MAX_PRIVATE_KEY_FILE_SIZE{4096};
/** Bound on each exchange with the bridge. */
inline constexpr std::chrono::milliseconds SAM_IO_TIMEOUT{20000};
/** EdDSA-SHA512-Ed25519, the signature type of our destinations. */
inline constexpr int SIGNATURE_TYPE{7};

class Session
{
public:
    /** The persistent session whose destination's private key lives in `private_key_file`. */
    Session(const fs::path& private_key_file, const Proxy& control_host, CThreadInterrupt* interrupt);
    /** A transient session: the bridge makes a destination that is never saved. */
    Session(const Proxy& control_host, CThreadInterrupt* interrupt);
    /** Closes the control connection, which ends the session at the bridge. */
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Creates the session if needed, fills conn.me and opens a STREAM ACCEPT socket in
     *  conn.sock. On failure logs "Couldn't listen: ...", drops the session, returns false. */
    [[nodiscard]] bool Listen(Connection& conn);

    /** Waits on the socket of a successful Listen until a peer connects; fills conn.peer and
     *  leaves conn.sock as the stream. False (conn.sock reset) on failure or interrupt. */
    [[nodiscard]] bool Accept(Connection& conn);

    /** Opens a stream to `to` (an I2P address with port 0; any other port is refused at once).
     *  On success fills conn. On failure `proxy_error` says whether the bridge failed (true)
     *  rather than the peer (false). */
    [[nodiscard]] bool Connect(const CService& to, Connection& conn, bool& proxy_error);

private:
    using SecureBinary = std::vector<uint8_t, secure_allocator<uint8_t>>;

    /** A parsed reply line: "WORD WORD KEY=VALUE ...". */
    struct Reply {
        std::string full;
        std::string request;
        std::vector<std::pair<std::string, std::optional<std::string>>> keys;

        /** The value of `key`; throws std::runtime_error when it is missing or bare. */
        const std::string& Get(std::string_view key) const;
        std::optional<std::string> Find(std::string_view key) const;
    };

    static Reply ParseReply(const std::string& line, const std::string& request);

    /** Sends `request` and a newline, reads one reply line and parses it. With check_ok, a
     *  reply without RESULT=OK throws. `log_request` is what may be logged of the request. */
    Reply SendRequestAndGetReply(const Sock& sock, std::string_view request, std::string_view log_request,
                                 bool check_ok = true) const;
    /** One line (without its newline) within SAM_IO_TIMEOUT; never reads past the newline. */
    std::string RecvLine(const Sock& sock, std::chrono::milliseconds timeout) const;
    /** A fresh connection to the bridge after a successful HELLO. Throws on failure. */
    std::unique_ptr<Sock> Hello() const;

    /** Drops the session when the bridge closed the control connection. */
    void CheckControlSock() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void CreateIfNotCreatedAlready() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void LoadOrGeneratePrivateKey(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The destination at the front of the private key; throws when the key is malformed. */
    Binary MyDestination() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Disconnect() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    const fs::path m_private_key_file;
    const Proxy m_control_host;
    CThreadInterrupt* const m_interrupt;
    const bool m_transient;

    mutable Mutex m_mutex;
    SecureBinary m_private_key GUARDED_BY(m_mutex);
    std::unique_ptr<Sock> m_control_sock GUARDED_BY(m_mutex);
    CService m_my_addr GUARDED_BY(m_mutex);
    std::string m_session_id GUARDED_BY(m_mutex);
};

} // namespace sam
} // namespace i2p

#endif // HALMIRET_I2P_H
