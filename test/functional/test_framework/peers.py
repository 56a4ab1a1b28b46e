"""Connections between test nodes over loopback: opening one, waiting until both ends have
finished the handshake, and waiting until connections are gone or refused."""

from .util import TestFailure, wait_until


def p2p_address(node):
    """The text another node dials to reach `node` (it must listen on 127.0.0.1)."""
    return f"127.0.0.1:{node.p2p_port}"


def peer_ids(node):
    return {peer["id"] for peer in node.rpc("getpeerinfo")}


def wait_for_handshake(dialer, listener, listener_ids_before, timeout=30):
    """Waits until the dialer's outbound connection to the listener and the listener's new inbound
    one have each had a pong back, which comes only after the version handshake; returns both
    getpeerinfo records (dialer's, listener's)."""
    found = {}

    def ready():
        ours = [p for p in dialer.rpc("getpeerinfo") if p["addr"] == p2p_address(listener) and not p["inbound"]]
        theirs = [p for p in listener.rpc("getpeerinfo") if p["inbound"] and p["id"] not in listener_ids_before]
        if len(ours) != 1 or len(theirs) != 1:
            return False
        if "pingtime" not in ours[0] or "pingtime" not in theirs[0]:
            return False
        found["records"] = (ours[0], theirs[0])
        return True

    wait_until(ready, timeout=timeout,
               what=f"node{dialer.index} -> node{listener.index} handshake")
    return found["records"]


def connect_once(dialer, listener, *args, timeout=30):
    """Opens one connection from dialer to listener with addnode "onetry" (any further addnode
    arguments are passed on) and waits for the handshake on both ends; returns both records."""
    before = peer_ids(listener)
    dialer.rpc("addnode", p2p_address(listener), "onetry", *args)
    return wait_for_handshake(dialer, listener, before, timeout)


def wait_for_peer_count(node, count, timeout=30):
    wait_until(lambda: node.rpc("getconnectioncount") == count, timeout=timeout,
               what=f"node{node.index} at {count} connections")


def wait_for_log_growth(node, text, before, timeout=30):
    """Waits until `text` occurs in the node's debug log more often than `before` times."""
    wait_until(lambda: node.debug_log().count(text) > before, timeout=timeout,
               what=f"node{node.index} to log {text!r}")


def refused_once(dialer, listener, text, timeout=30):
    """Dials the listener once and waits until it has logged `text`, the reason it dropped the
    connection, and the dialer has let go of it again. The listener must run with -debug=net."""
    before = listener.debug_log().count(text)
    dialer.rpc("addnode", p2p_address(listener), "onetry")
    wait_for_log_growth(listener, text, before, timeout)
    wait_for_peer_count(dialer, 0, timeout)
    if listener.rpc("getconnectioncount") != 0:
        raise TestFailure(f"node{listener.index} kept a connection it logged as {text!r}")
