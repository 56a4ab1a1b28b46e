// The I2P session against a scripted SAM bridge on loopback. The bridge keeps sessions, answers
// name lookups for the destinations it made, and pairs STREAM CONNECT with a waiting STREAM
// ACCEPT by relaying bytes, so two sessions get a real stream between them.

#include <i2p.h>

#include <addrman.h>
#include <common/args.h>
#include <crypto/sha256.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <net_transport.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/line_server.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <util/chaintype.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/strencodings.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// I2P uses the ordinary base64 alphabet with "-" for "+" and "~" for "/", and keeps the padding.
// The bytes fb ff encode to "+/8=" and so become "-~8=".
std::string ToI2PBase64(const std::vector<uint8_t>& bytes)
{
    std::string text = Base64Encode(Span<const unsigned char>{bytes.data(), bytes.size()});
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '~';
    }
    return text;
}

// The reverse of ToI2PBase64. Text that does not decode gives an empty vector, which SESSION
// CREATE turns down as too short and which matches no session's destination in STREAM CONNECT.
std::vector<uint8_t> FromI2PBase64(std::string text)
{
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '~') c = '/';
    }
    auto bytes = Base64Decode(text);
    return bytes ? std::vector<uint8_t>{bytes->begin(), bytes->end()} : std::vector<uint8_t>{};
}

// An I2P name is the SHA-256 of the binary destination in base32 without padding: 32 bytes give 52
// characters before the suffix.
std::string B32Name(const std::vector<uint8_t>& dest)
{
    unsigned char hash[32];
    SHA256Hasher{}.Write(dest.data(), dest.size()).Finalize(hash);
    return Base32Encode(Span<const unsigned char>{hash, 32}, false) + ".b32.i2p";
}

/** The value of KEY= in a request line, or "". */
std::string Field(const std::string& line, const std::string& key)
{
    // Splits at whitespace, so a value containing blanks would be cut. The key has to start the
    // word, and just the first "=" is removed: base64 padding at the end of a value survives.
    std::istringstream words{line};
    std::string word;
    while (words >> word) {
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    }
    return "";
}

/** A destination with an Ed25519 key certificate (type 5, length 4, signature type 7), followed
 *  by private keys: the layout of a SAM private key. */
std::vector<uint8_t> MakePrivateKey()
{
    // 384 random bytes and the 7 of the certificate make the 391 byte destination; 256 + 32 secret
    // bytes follow, 679 in total. The certificate's length and signature type are two bytes each,
    // high byte first.
    std::vector<uint8_t> key(384);
    FillRandomBytes(key);
    key.insert(key.end(), {5, 0, 4, 0, 7, 0, 0});
    std::vector<uint8_t> secret(256 + 32);
    FillRandomBytes(secret);
    key.insert(key.end(), secret.begin(), secret.end());
    return key;
}

// The public part is the first 391 bytes. The key must be at least that long, which Serve checks
// for keys that come from a client.
std::vector<uint8_t> DestinationOf(const std::vector<uint8_t>& priv) { return {priv.begin(), priv.begin() + 391}; }

// A session lives as long as the connection that created it, while STREAM requests come in on
// connections of their own and turn them into raw byte streams. Handlers meet through the maps
// below, under m_mutex: an acceptor queues itself at its session, and a dialer takes it from there
// and relays for both.
class FakeSamBridge
{
public:
    /** What the bridge does besides following the protocol. */
    enum class Mode { NORMAL, SILENT, ENDLESS_LINE, REFUSE_SESSION };

    // m_server is the last member, so what Serve uses is already constructed when the first
    // connection arrives.
    explicit FakeSamBridge(Mode mode = Mode::NORMAL) : m_mode{mode}, m_server{[this](test::LineConnection& c) { Serve(c); }} {}
    // Waiting acceptors sleep on the condition variable and not on their socket, so they are woken
    // before the server is stopped. The flag is set under the mutex so that none can miss it just
    // before falling asleep.
    ~FakeSamBridge()
    {
        {
            LOCK(m_mutex);
            m_stopping = true;
        }
        m_cond.notify_all();
        m_server.Stop();
    }

    Proxy Address() const { return Proxy{m_server.Address()}; }
    // Connections taken so far, including closed ones; tests use it to show that the bridge was
    // not contacted at all.
    int Connections() const { return m_server.Accepted(); }

    /** Every request line received, in order. */
    std::vector<std::string> Requests()
    {
        LOCK(m_mutex);
        return m_requests;
    }
    std::vector<std::string> Matching(const std::string& prefix)
    {
        // Works on the copy from Requests(), so the mutex is not held here and is not locked
        // twice.
        std::vector<std::string> found;
        for (const std::string& r : Requests()) {
            if (r.rfind(prefix, 0) == 0) found.push_back(r);
        }
        return found;
    }
    int Count(const std::string& prefix) { return static_cast<int>(Matching(prefix).size()); }
    /** Closes every session's control connection, as a restarted router would. */
    void DropSessions()
    {
        LOCK(m_mutex);
        // Only shuts the sockets down. The thread serving the connection notices and erases the
        // session itself, so the sessions disappear a little later than this call.
        for (auto& [id, session] : m_sessions) session.control->Shutdown();
    }

private:
    // Lives on the stack of the thread in WaitAsAcceptor; the session's queue and the dialer
    // merely point to it. Both flags are read and written under m_mutex.
    struct Acceptor {
        test::LineConnection* conn;
        bool claimed{false}; //!< a dialer is relaying to it and will set done
        bool done{false};
    };
    struct SamSession {
        std::vector<uint8_t> dest;
        // The connection that sent SESSION CREATE; its end is the end of the session.
        test::LineConnection* control;
        std::vector<Acceptor*> acceptors;
    };

    // Answers one connection line by line. STREAM ACCEPT and STREAM CONNECT take the connection
    // over for good, so they return instead of going back to reading lines.
    void Serve(test::LineConnection& conn)
    {
        std::string session_id; // the session this connection created, if any
        for (;;) {
            // The short limit is there to look at m_stopping regularly; an idle connection is
            // otherwise left open.
            const auto line = conn.ReadLine(100ms);
            if (!line) {
                LOCK(m_mutex);
                if (conn.Closed() || m_stopping) break;
                continue;
            }
            {
                // Recorded before any reply and in every mode, so a client that has its answer can
                // count on the request being listed.
                LOCK(m_mutex);
                m_requests.push_back(*line);
            }
            if (m_mode == Mode::SILENT) continue;
            if (m_mode == Mode::ENDLESS_LINE) {
                // No newline at the end, and the connection stays open: the client has to give up
                // on the length or the time by itself.
                conn.Send(std::string(100000, 'x'));
                continue;
            }
            if (line->rfind("HELLO VERSION", 0) == 0) {
                conn.Send("HELLO REPLY RESULT=OK VERSION=3.1\n");
            } else if (line->rfind("DEST GENERATE", 0) == 0) {
                const auto priv = MakePrivateKey();
                conn.Send("DEST REPLY PUB=" + ToI2PBase64(DestinationOf(priv)) + " PRIV=" + ToI2PBase64(priv) + "\n");
            } else if (line->rfind("SESSION CREATE", 0) == 0) {
                if (m_mode == Mode::REFUSE_SESSION) {
                    conn.Send("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"router not ready\"\n");
                    // Refuses but keeps the connection, so the client has to act on the answer and
                    // not on a closed socket.
                    continue;
                }
                const std::string given = Field(*line, "DESTINATION");
                // TRANSIENT asks the bridge for a fresh key; anything else is a private key the
                // client has kept. Text that does not decode arrives here as an empty key and
                // fails the length check.
                const auto priv = given == "TRANSIENT" ? MakePrivateKey() : FromI2PBase64(given);
                if (priv.size() < 391) {
                    conn.Send("SESSION STATUS RESULT=INVALID_KEY\n");
                    continue;
                }
                // Set only once the key is accepted, so a refused request leaves nothing to erase
                // at the end.
                session_id = Field(*line, "ID");
                {
                    // Session and name are entered before the OK goes out; a client may use both
                    // as soon as it has read the reply.
                    LOCK(m_mutex);
                    m_sessions[session_id] = SamSession{DestinationOf(priv), &conn, {}};
                    m_names[B32Name(DestinationOf(priv))] = DestinationOf(priv);
                }
                conn.Send("SESSION STATUS RESULT=OK DESTINATION=" + ToI2PBase64(priv) + "\n");
            } else if (line->rfind("NAMING LOOKUP", 0) == 0) {
                const std::string name = Field(*line, "NAME");
                WAIT_LOCK(m_mutex, lock);
                const auto it = m_names.find(name);
                if (it == m_names.end()) {
                    lock.unlock();
                    conn.Send("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + name + "\n");
                } else {
                    // Copied out under the lock and sent without it, so a slow reader does not
                    // hold up the other connections.
                    const std::string value = ToI2PBase64(it->second);
                    lock.unlock();
                    conn.Send("NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + value + "\n");
                }
            } else if (line->rfind("STREAM ACCEPT", 0) == 0) {
                WaitAsAcceptor(conn, Field(*line, "ID"));
                return;
            } else if (line->rfind("STREAM CONNECT", 0) == 0) {
                ConnectToAcceptor(conn, Field(*line, "ID"), FromI2PBase64(Field(*line, "DESTINATION")));
                return;
            } else {
                conn.Send("SESSION STATUS RESULT=I2P_ERROR\n");
            }
        }
        // The break above has left the scope of its own lock, so the mutex can be taken again
        // here.
        LOCK(m_mutex);
        if (!session_id.empty()) m_sessions.erase(session_id);
    }

    // Queues this connection at the session and then sleeps while a dialer's thread moves the
    // bytes of both.
    void WaitAsAcceptor(test::LineConnection& conn, const std::string& id)
    {
        Acceptor me{&conn};
        {
            LOCK(m_mutex);
            const auto it = m_sessions.find(id);
            if (it == m_sessions.end()) {
                conn.Send("STREAM STATUS RESULT=INVALID_ID\n");
                return;
            }
            it->second.acceptors.push_back(&me);
        }
        conn.Send("STREAM STATUS RESULT=OK\n");
        WAIT_LOCK(m_mutex, lock);
        // A claimed acceptor lives on the stack of this thread: it must outlast the dialer's
        // relay, which ends once the bridge shuts the connections down.
        m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return me.done || (m_stopping && !me.claimed); });
        // Takes the pointer out before the object goes out of scope. A claimed acceptor is already
        // off the queue and nothing happens; the session may be gone by now, so all are searched
        // instead of looking up the id.
        for (auto& [sid, session] : m_sessions) std::erase(session.acceptors, &me);
    }

    // Finds a waiting acceptor for the destination, announces the caller to it and then relays on
    // this thread until the stream ends.
    void ConnectToAcceptor(test::LineConnection& conn, const std::string& id, const std::vector<uint8_t>& to)
    {
        Acceptor* acceptor{nullptr};
        std::vector<uint8_t> from;
        {
            LOCK(m_mutex);
            const auto self = m_sessions.find(id);
            if (self == m_sessions.end()) {
                conn.Send("STREAM STATUS RESULT=INVALID_ID\n");
                return;
            }
            // Copied, because the caller's session can vanish once the lock is released.
            from = self->second.dest;
            for (auto& [sid, session] : m_sessions) {
                if (session.dest == to && !session.acceptors.empty()) {
                    acceptor = session.acceptors.front();
                    // Claimed and dequeued under one lock: no second dialer can get this acceptor,
                    // and from now on its thread stays until done is set, even when the bridge is
                    // stopping.
                    acceptor->claimed = true;
                    session.acceptors.erase(session.acceptors.begin());
                    break;
                }
            }
        }
        // Also the answer for a name that resolves but has nobody accepting at the moment, for
        // instance because its one acceptor is already taken.
        if (!acceptor) {
            conn.Send("STREAM STATUS RESULT=CANT_REACH_PEER\n");
            return;
        }
        conn.Send("STREAM STATUS RESULT=OK\n");
        // The accepting side first reads a line with the caller's destination; the bytes after it
        // belong to the stream.
        acceptor->conn->Send(ToI2PBase64(from) + " FROM_PORT=0 TO_PORT=0\n");
        // A client may send stream data right behind its request, and the line reader may have
        // read some of it already. TakeBuffered hands those bytes to the relay, or they would be
        // lost.
        test::RelayBytes(conn.Fd(), acceptor->conn->Fd(), conn.TakeBuffered(), acceptor->conn->TakeBuffered());
        {
            LOCK(m_mutex);
            // Not before the relay has ended: it lets the acceptor's thread return, and the relay
            // uses that connection.
            acceptor->done = true;
        }
        m_cond.notify_all();
    }

    const Mode m_mode;
    Mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stopping GUARDED_BY(m_mutex){false};
    std::vector<std::string> m_requests GUARDED_BY(m_mutex);
    std::map<std::string, SamSession> m_sessions GUARDED_BY(m_mutex);
    // Entries stay when a session ends, so a name can still resolve when nobody can be reached
    // there.
    std::map<std::string, std::vector<uint8_t>> m_names GUARDED_BY(m_mutex);
    // Last on purpose: built after and destroyed before the state its handlers use.
    test::LineServer m_server;
};

/** test::WaitFor with the longer default limit of these tests. */
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) { return test::WaitFor(pred, limit); }

/** Moves bytes between a transport and its stream until `done`, or fails after a few seconds. */
bool PumpUntil(std::vector<std::pair<Transport*, const Sock*>> sides, const std::function<bool()>& done)
{
    // An interrupt that is never triggered; the time limits alone end the waits here.
    CThreadInterrupt never;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (auto& [transport, sock] : sides) {
            // Sends until the transport has nothing more to offer. MarkBytesSent must follow each
            // send, or the next peek would return the same bytes again.
            for (;;) {
                const auto out = transport->PeekBytesToSend(false);
                if (out.bytes.empty()) break;
                const size_t n = out.bytes.size();
                sock->SendAll(out.bytes, 5s, never);
                transport->MarkBytesSent(n);
            }
            uint8_t buf[4096];
            // Must not block, because one thread serves both sides and the other may be the one
            // that has to send next. A negative result is taken as nothing to read yet, 0 as a
            // closed stream.
            const ssize_t got = sock->Recv(buf, sizeof(buf), MSG_DONTWAIT);
            if (got == 0) return false;
            if (got > 0) {
                Span<const uint8_t> span{buf, static_cast<size_t>(got)};
                // AcceptBytes advances the span past what it has taken, which may be less than the
                // whole, so the rest is offered again. False means that the transport has given up
                // on the stream.
                while (!span.empty()) {
                    if (!transport->AcceptBytes(span)) return false;
                }
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives each test a key file path in a fresh directory, where no key exists yet, and one interrupt
// for its sessions.
class I2PSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST); // the transport's network magic
        ASSERT_EQ(m_key_file.parent_path(), m_dir.path());
    }

    test::TempDir m_dir;
    const fs::path m_key_file{m_dir / "i2p_private_key"};
    // Belongs to the fixture so that it outlives the sessions of a test, which keep its address.
    CThreadInterrupt m_interrupt;
};

TEST_F(I2PSessionTest, FramedPeerLinkBetweenAPersistentAndATransientSession)
{
    FakeSamBridge bridge;
    // With a key file the session has a lasting address; the constructor without one makes a
    // transient session.
    i2p::sam::Session listener{m_key_file, bridge.Address(), &m_interrupt};
    i2p::sam::Session dialer{bridge.Address(), &m_interrupt};

    i2p::Connection incoming;
    // Creates the session at the bridge and leaves one connection waiting there as acceptor.
    ASSERT_TRUE(listener.Listen(incoming));
    ASSERT_TRUE(incoming.me.IsI2P());
    EXPECT_EQ(incoming.me.GetPort(), 0);

    // The key is saved for the owner only, and it is the one the bridge was given.
    struct stat st{};
    ASSERT_EQ(::stat(m_key_file.c_str(), &st), 0);
    // The mask leaves the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = test::ReadTextFile(m_key_file);
    const std::vector<uint8_t> saved_key{saved.begin(), saved.end()};
    // The address is computed again here from the first 391 bytes of the file, so the file must
    // hold the key in use and not merely some key.
    EXPECT_EQ(incoming.me.ToStringAddr(), B32Name(DestinationOf(saved_key)));
    EXPECT_EQ(bridge.Count("DEST GENERATE SIGNATURE_TYPE=7"), 1);
    ASSERT_EQ(bridge.Matching("SESSION CREATE").size(), 1u);
    const std::string create = bridge.Matching("SESSION CREATE")[0];
    EXPECT_EQ(create.rfind("SESSION CREATE STYLE=STREAM ", 0), 0u);
    EXPECT_EQ(Field(create, "DESTINATION"), ToI2PBase64(saved_key));

    // Accept blocks until a dialer has been announced, so it needs another thread while this one
    // dials.
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(incoming); });
    i2p::Connection outgoing;
    // Starts as true to show that a successful Connect clears it.
    bool proxy_error{true};
    ASSERT_TRUE(dialer.Connect(CService{incoming.me, 0}, outgoing, proxy_error));
    EXPECT_FALSE(proxy_error);
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    ASSERT_EQ(bridge.Matching("SESSION CREATE").size(), 2u);
    // Requests are kept in order: the listener's SESSION CREATE is at index 0, the dialer's at 1.
    const std::string transient = bridge.Matching("SESSION CREATE")[1];
    EXPECT_EQ(Field(transient, "STYLE"), "STREAM");
    EXPECT_EQ(Field(transient, "DESTINATION"), "TRANSIENT");
    EXPECT_EQ(Field(transient, "SIGNATURE_TYPE"), "7");
    EXPECT_NE(Field(transient, "ID"), Field(create, "ID"));

    // Each side knows the other by the address the other holds for itself.
    EXPECT_EQ(outgoing.peer, incoming.me);
    EXPECT_EQ(incoming.peer, outgoing.me);
    EXPECT_TRUE(outgoing.me.IsI2P());
    EXPECT_NE(outgoing.me, incoming.me);

    // A whole encrypted handshake and a message cross the relayed streams.
    V2Transport initiator{1, true};
    V2Transport responder{2, false};
    // Both ends are pumped together: in the handshake each waits for bytes from the other. The
    // test goes on once both report the encrypted protocol.
    ASSERT_TRUE(PumpUntil({{&initiator, outgoing.sock.get()}, {&responder, incoming.sock.get()}}, [&] {
        return initiator.QueryInfo().protocol_type == TransportProtocolType::V3 &&
               responder.QueryInfo().protocol_type == TransportProtocolType::V3;
    }));
    CSerializedNetMsg ping;
    ping.m_type = "ping";
    ping.data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(initiator.QueueMessage(ping));
    ASSERT_TRUE(PumpUntil({{&initiator, outgoing.sock.get()}, {&responder, incoming.sock.get()}},
                          [&] { return responder.HasCompleteMessage(); }));
    bool reject{false};
    CNetMessage msg = responder.GetReceivedMessage(0us, reject);
    EXPECT_FALSE(reject);
    EXPECT_EQ(msg.m_type, "ping");
    // The 8 data bytes queued above, without the message type.
    EXPECT_EQ(msg.m_payload_size, 8u);

    // A later persistent session reads the saved key: the same address, no new key.
    i2p::sam::Session again{m_key_file, bridge.Address(), &m_interrupt};
    i2p::Connection second;
    ASSERT_TRUE(again.Listen(second));
    EXPECT_EQ(second.me, incoming.me);
    // Still the single request from the first Listen: the dialer asked for TRANSIENT in its
    // SESSION CREATE, and this session found the file.
    EXPECT_EQ(bridge.Count("DEST GENERATE"), 1);
}

// proxy_error tells the caller whom to blame: true if the bridge could not be used, false if just
// this target failed.
TEST_F(I2PSessionTest, ConnectTellsBridgeFailuresFromPeerFailures)
{
    FakeSamBridge bridge;
    i2p::sam::Session listener{m_key_file, bridge.Address(), &m_interrupt};
    i2p::Connection listening;
    ASSERT_TRUE(listener.Listen(listening)); // a known name with a waiting acceptor, used once

    CNetAddr unknown;
    // 52 characters is the length of a 32 byte hash in base32, so the name is well formed and
    // fails only at the bridge's lookup.
    ASSERT_TRUE(unknown.SetSpecialName(std::string(52, 'a') + ".b32.i2p"));
    const uint16_t free_port = test::FreeLoopbackPort();

    struct Case {
        const char* name;
        Proxy bridge;
        CService target;
        bool proxy_error;
    };
    // The last case dials a name that exists, so the missing bridge is the sole cause of failure.
    const Case cases[]{
        {"a port other than 0", bridge.Address(), CService{listening.me, 8333}, false},
        {"a name the bridge cannot resolve", bridge.Address(), CService{unknown, 0}, false},
        {"no bridge listening", Proxy{CService{LookupNumericService("127.0.0.1", free_port)}}, CService{listening.me, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int connections_before = bridge.Connections();
        i2p::sam::Session dialer{c.bridge, &m_interrupt};
        i2p::Connection conn;
        // Starts as the opposite of the expected value, so a Connect that leaves it untouched
        // fails the test.
        bool proxy_error{!c.proxy_error};
        EXPECT_FALSE(dialer.Connect(c.target, conn, proxy_error));
        EXPECT_EQ(proxy_error, c.proxy_error);
        EXPECT_FALSE(conn.sock);
        // I2P peers are addressed with port 0 here; another port is refused before the bridge is
        // contacted, so the connection count must not move.
        if (c.target.GetPort() != 0) {
            EXPECT_EQ(bridge.Connections(), connections_before);
        }
    }

    // Once the acceptor is taken, the peer cannot be reached: the peer's fault, not the bridge's.
    i2p::sam::Session dialer{bridge.Address(), &m_interrupt};
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(listening); });
    i2p::Connection first, second;
    bool proxy_error{true};
    ASSERT_TRUE(dialer.Connect(CService{listening.me, 0}, first, proxy_error));
    ASSERT_TRUE(accepted.get());
    // Listen was called once, so one acceptor was queued and the first dial used it up. The bridge
    // answers CANT_REACH_PEER.
    EXPECT_FALSE(dialer.Connect(CService{listening.me, 0}, second, proxy_error));
    EXPECT_FALSE(proxy_error);

    // A bridge that forgot our session (router restart): the next use makes a new session.
    const int sessions_before = bridge.Count("SESSION CREATE");
    bridge.DropSessions();
    // Dropping only shuts the control connections down; this leaves time for the bridge's threads,
    // which wake every 100 ms, to erase the sessions.
    std::this_thread::sleep_for(200ms);
    i2p::Connection relisten;
    ASSERT_TRUE(listener.Listen(relisten));
    // The session is new but its key comes from the file, so peers still find the node under the
    // same address.
    EXPECT_EQ(relisten.me, listening.me);
    EXPECT_EQ(bridge.Count("SESSION CREATE"), sessions_before + 1);
}

// Listen must fail in reasonable time and without leaving a socket behind, whether the bridge says
// no or sends nonsense.
TEST_F(I2PSessionTest, RefusalsAndBadBridgesFailListen)
{
    struct Case {
        const char* name;
        FakeSamBridge::Mode mode;
    };
    for (const Case& c : {Case{"session refused", FakeSamBridge::Mode::REFUSE_SESSION},
                          Case{"line without end", FakeSamBridge::Mode::ENDLESS_LINE}}) {
        SCOPED_TRACE(c.name);
        FakeSamBridge bridge{c.mode};
        i2p::sam::Session session{bridge.Address(), &m_interrupt};
        i2p::Connection conn;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.Listen(conn));
        // The endless line brings neither a newline nor a close, so the limit shows that the
        // session ends the read itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(conn.sock);
        bool proxy_error{false};
        // The target does not matter: no session can be made, so the fault lies with the bridge
        // and proxy_error turns true.
        EXPECT_FALSE(session.Connect(CService{conn.me, 0}, conn, proxy_error));
        EXPECT_TRUE(proxy_error);
    }

    // A key file that is not a key is reported and left as it is, never replaced.
    FakeSamBridge bridge;
    test::WriteTextFile(m_key_file, "not a key");
    i2p::sam::Session persistent{m_key_file, bridge.Address(), &m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(persistent.Listen(conn));
    EXPECT_EQ(test::ReadTextFile(m_key_file), "not a key");
    // The file is turned down before the bridge is asked for anything: no replacement key is
    // requested and the bad one is not sent.
    EXPECT_EQ(bridge.Count("DEST GENERATE"), 0);
    EXPECT_EQ(bridge.Count("SESSION CREATE"), 0);
}

// Two blocked calls share one interrupt: Listen waiting for a first reply, and Accept waiting for
// a peer.
TEST_F(I2PSessionTest, WaitsEndSoonAfterTheInterrupt)
{
    // A bridge that never answers, and an accept that no peer ever reaches.
    FakeSamBridge silent{FakeSamBridge::Mode::SILENT};
    FakeSamBridge bridge;
    i2p::sam::Session stuck{silent.Address(), &m_interrupt};
    i2p::sam::Session listener{bridge.Address(), &m_interrupt};
    i2p::Connection waiting;
    ASSERT_TRUE(listener.Listen(waiting));

    auto listen = std::async(std::launch::async, [&] {
        i2p::Connection conn;
        return stuck.Listen(conn);
    });
    auto accept = std::async(std::launch::async, [&] { return listener.Accept(waiting); });
    // Both must still be blocked before the interrupt, or their quick end afterwards would show
    // nothing. The second check needs no wait of its own, as the first has used up 300 ms.
    EXPECT_EQ(listen.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(accept.wait_for(0ms), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    m_interrupt();
    ASSERT_EQ(listen.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(accept.wait_for(3s), std::future_status::ready);
    // Measured from the interrupt over both calls, so they have to end in parallel and not one
    // timeout after the other.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_FALSE(listen.get());
    EXPECT_FALSE(accept.get());
    // A failed Accept gives up its socket, so the caller cannot take the connection for a usable
    // one.
    EXPECT_FALSE(waiting.sock);
}

// Starts a whole connection manager. It runs in a child because arguments, proxy settings and
// local addresses are process-wide and would carry over into other tests.
TEST_F(I2PSessionTest, ConnectionManagerAdvertisesAndAdmitsPeersOfItsOwnSession)
{
    const auto outcome = test::RunInChild(m_dir.path(), [&] {
        bool ok{true};
        // Prints to the child's output, which is shown when the test fails, and goes on so that
        // one run can report several failures.
        auto check = [&](bool cond, const char* what) {
            if (!cond) std::printf("check failed: %s\n", what);
            ok &= cond;
        };
        g_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
        fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true)); // as start-up does
        FakeSamBridge bridge;
        // Set before Start, so the manager finds the bridge when it opens its I2P session.
        SetProxy(NET_I2P, bridge.Address());

        NetGroupManager netgroupman{{}};
        AddrMan addrman{netgroupman, true, 0};
        test::TestMsgProc msgproc;
        CScheduler scheduler;
        CConnman connman{1, 2, addrman, netgroupman, Params()};
        // The manager and its message processor refer to each other; this side has to be linked by
        // hand.
        msgproc.m_connman = &connman;
        // Makes the processor answer a ping; the pong expected further down depends on it.
        msgproc.m_answer_ping = true;
        CConnman::Options options;
        options.m_max_automatic_connections = 125;
        options.m_msgproc = &msgproc;
        options.m_send_buffer_max = 1'000'000;
        options.m_recv_flood_size = 5'000'000;
        // No outgoing connections from the address book, so the dialer below remains the single
        // peer.
        options.m_use_addrman_outgoing = false;
        options.m_binds = {LookupNumericService("127.0.0.1", test::FreeLoopbackPort())};
        options.m_i2p_accept_incoming = true;
        check(connman.Start(scheduler, options), "start");

        std::optional<CNetAddr> own;
        // The address is known only after the manager's own thread has created its session, so
        // this polls for it.
        check(WaitFor([&] {
                  for (const auto& [addr, info] : CopyLocalAddresses()) {
                      if (addr.IsI2P() && info.m_score == LOCAL_ADDR_MANUAL) own = addr;
                  }
                  return own.has_value();
              }),
              "own I2P address advertised");
        check(fs::exists(g_args.ResolveDataDir(true) / "i2p_private_key"), "key in the network data directory");
        // Without an address there is nothing to dial, so the remaining checks are left out.
        if (!own) return false;

        i2p::sam::Session dialer{bridge.Address(), &m_interrupt};
        i2p::Connection conn;
        bool proxy_error{true};
        check(dialer.Connect(CService{*own, 0}, conn, proxy_error), "dial the node");
        if (!conn.sock) return false;
        V2Transport peer{1000, /*initiating=*/true};
        // Only the dialer's side is pumped here, since the node drives its own end. Waiting for
        // the send queue to empty makes sure that the last handshake bytes have left.
        check(PumpUntil({{&peer, conn.sock.get()}}, [&] {
                  return peer.QueryInfo().protocol_type == TransportProtocolType::V3 && peer.PeekBytesToSend(false).bytes.empty();
              }),
              "handshake with the node");
        CSerializedNetMsg ping;
        ping.m_type = "ping";
        ping.data = {1, 2, 3, 4, 5, 6, 7, 8};
        check(peer.QueueMessage(ping), "queue ping");
        check(PumpUntil({{&peer, conn.sock.get()}}, [&] { return peer.HasCompleteMessage(); }), "pong arrives");
        bool reject{false};
        // Asked again because GetReceivedMessage needs a complete message, and a failed pump is
        // merely recorded by check.
        if (peer.HasCompleteMessage()) check(peer.GetReceivedMessage(0us, reject).m_type == "pong", "pong");

        std::vector<CNodeStats> stats;
        connman.GetNodeStats(stats);
        check(stats.size() == 1, "one inbound peer");
        if (stats.size() == 1) {
            // Reduced to CService so that address and port alone are compared. The node knows the
            // peer by the dialer's I2P address, not by the loopback address of the bridge.
            check(static_cast<const CService&>(stats[0].m_addr) == conn.me, "the peer is known by its I2P address");
            check(stats[0].m_addr_bind == CService{*own, 0}, "bound to our I2P address");
        }
        // Interrupt first, so that threads blocked in waits wake up and Stop can join them.
        connman.Interrupt();
        connman.Stop();
        return ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

} // namespace
