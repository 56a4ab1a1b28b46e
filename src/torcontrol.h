#ifndef HALMIRET_TORCONTROL_H
#define HALMIRET_TORCONTROL_H

// The Tor control connection: publishes the node's onion service through a running Tor.
//
// A thread named "torcontrol" runs a libevent loop that connects to Tor's control port (with a
// growing delay between attempts while none answers), asks PROTOCOLINFO, authenticates (a
// password when one is configured, else NULL, SAFECOOKIE or, only where SAFECOOKIE is not
// offered, COOKIE), reads Tor's SOCKS listener for the onion proxy, and creates the onion
// service with ADD_ONION. The service's ED25519-V3 key is kept in a private file (mode 0600) so
// the address survives restarts. The service is announced as a local address while the control
// connection lasts (Tor drops the service when it closes) and withdrawn when it goes.
//
// With a Tor command (-torexecute given by the user), a control port that does not answer at the
// first attempt makes the controller start that Tor once, with a generated "torrc" in the data
// directory (its own data in "tor/", control port on loopback chosen by Tor, cookie
// authentication, and the instruction to exit when this process does). Tor writes its control
// address to "controlport.env", which is then used instead of the configured one. That Tor is
// ended when the controller stops.
//
// A missing Tor is normal (-listenonion is on by default): it costs one log line, then retries
// are logged in the "tor" category only. The password, the cookie and the service key are never
// logged. A SAFECOOKIE control port must prove that it knows the cookie before it is sent
// anything derived from it. Lines from the control port are bounded in length.
//
// Start, Interrupt and Stop are called from one thread (start-up and shutdown); Stop must follow
// Interrupt, and the controller lives and dies on the "torcontrol" thread.

#include <netaddress.h>
#include <torcontrol_reply.h>
#include <util/fs.h>
#include <util/secure.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
/** "127.0.0.1:9051". */
extern const std::string DEFAULT_TOR_CONTROL;
inline constexpr bool DEFAULT_LISTEN_ONION{true};
/** The file of the onion service key in the network's data directory. */
inline constexpr const char* ONION_PRIVATE_KEY_FILE{"onion_v3_private_key"};

struct TorControlOptions {
    /** "host[:port]" of the control port. */
    std::string control_target{DEFAULT_TOR_CONTROL};
    /** -torpassword; empty for none. */
    SecureString password;
    fs::path private_key_file;
    /** Where the onion service sends its connections. */
    CService service_target;
    /** The port the onion service offers. */
    uint16_t virtual_port{0};
    /** Take Tor's SOCKS listener as the onion proxy (unless one is configured already) and
     *  make the onion network reachable. */
    bool set_onion_proxy{true};
    /** The Tor command to start when the control port does not answer; empty for none. */
    std::string tor_command;
    /** Where the generated "torrc", "controlport.env" and Tor's data directory "tor" live. */
    fs::path data_dir;
    /** The first wait before reconnecting; it grows by half on each failure up to
     *  MAX_RECONNECT_DELAY, and starts over once Tor accepts us. */
    std::chrono::milliseconds reconnect_delay{1000};
};

inline constexpr std::chrono::seconds MAX_RECONNECT_DELAY{600};
/** How long a started Tor has to write its control port. */
inline constexpr std::chrono::seconds TOR_START_TIMEOUT{60};
/** Bound on the wait for each reply. */
inline constexpr std::chrono::seconds TOR_REPLY_TIMEOUT{60};

/** 127.0.0.1 at `port`. */
CService DefaultOnionServiceTarget(uint16_t port);

/** The contents of a quoted string of a control-port reply at `pos` (which is at the opening
 *  quote), with the C-style escapes of the control protocol undone; `pos` ends after the closing
 *  quote. None for a string without its closing quote. */
std::optional<std::string> ParseQuoted(std::string_view s, size_t& pos);
/** The KEY=VALUE pairs of a reply line, separated by blanks, values bare or quoted. Bare words
 *  are skipped; a quoted value without its closing quote ends the mapping. */
std::map<std::string, std::string> ParseMapping(std::string_view s);

/** Starts "torcontrol" with the options of the process (-torcontrol, -torpassword, -onion,
 *  -onlynet, the data directory and the network's port) for a service pointing at `target`. */
void StartTorControl(CService onion_service_target);
/** Starts "torcontrol" with explicit options. Does nothing when it already runs. */
void StartTorControl(TorControlOptions options);
/** Makes the event loop exit soon; logs "tor: Thread interrupt". */
void InterruptTorControl();
/** Joins "torcontrol" and frees its event base. */
void StopTorControl();

#endif // HALMIRET_TORCONTROL_H
