#!/usr/bin/env python3
"""The network commands between two node processes on loopback: the listener accepts, the dialer
connects by hand. Added nodes, one-off connections of several types, both sides of getpeerinfo,
disconnection by name, id and subnet, pings, traffic totals, the network switch, bans that refuse
reconnection and outlive a restart, and the address book."""

import json
import os
import shutil
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.peers import (connect_once, p2p_address, peer_ids, refused_once, wait_for_handshake,
                                  wait_for_peer_count)
from test_framework.util import TestFailure, assert_equal, wait_until

INT64_MAX = 2**63 - 1
RPC_MISC_ERROR = -1
RPC_INVALID_PARAMETER = -8
RPC_NODE_ALREADY_ADDED = -23
RPC_NODE_NOT_ADDED = -24
RPC_NODE_NOT_CONNECTED = -29
RPC_INVALID_IP_OR_SUBNET = -30
RPC_INVALID_PARAMS = -32602

# NETWORK, WITNESS, NETWORK_LIMITED, P2P_V3, REDUCED_DATA?, BLAKE2B? of an unpruned node.
LOCAL_SERVICES = (1 << 0) | (1 << 3) | (1 << 10) | (1 << 14) | (1 << 27) | (1 << 28)
LOCAL_SERVICE_NAMES = ["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V3", "REDUCED_DATA?", "BLAKE2B?"]
# What a node offers a loopback peer: that peer may use bloom filters, so BLOOM is added.
PEER_SERVICES = LOCAL_SERVICES | (1 << 2)
PEER_SERVICE_NAMES = ["NETWORK", "BLOOM"] + LOCAL_SERVICE_NAMES[1:]

# Every key a getpeerinfo record may hold, in the order it is written.
PEER_KEYS = [
    "id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames", "relaytxes",
    "lastsend", "lastrecv", "last_transaction", "last_block", "last_block_announcement", "bytessent", "bytesrecv",
    "cpu_load", "conntime", "timeoffset", "pingtime", "minping", "pingwait", "version", "subver", "inbound",
    "bip152_hb_to", "bip152_hb_from", "startingheight", "presynced_headers", "synced_headers", "synced_blocks",
    "inflight", "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions", "forced_inbound",
    "minfeefilter", "bytessent_per_msg", "bytesrecv_per_msg", "connection_type", "transport_protocol_type",
    "session_id", "misbehavior_score",
]
OPTIONAL_PEER_KEYS = {"addrbind", "addrlocal", "mapped_as", "cpu_load", "pingtime", "minping", "pingwait"}

# Neither node opens automatic connections: the addresses the address book is given (and may
# pass on to the other node) are never dialled.
LISTENER_ARGS = ["-listen=1", "-bind=127.0.0.1", "-connect=0", "-debug=net"]
DIALER_ARGS = ["-connect=0", "-debug=net"]


def check_peer_record(peer, what):
    keys = list(peer)
    assert_equal([k for k in PEER_KEYS if k in peer], keys, f"{what}: keys in order, none unknown")
    missing = [k for k in PEER_KEYS if k not in OPTIONAL_PEER_KEYS and k not in peer]
    assert_equal(missing, [], f"{what}: missing keys")
    # The network class of a loopback address: it is not routable.
    assert_equal(peer["network"], "not_publicly_routable", f"{what}: network")
    assert_equal(peer["version"], 70016, f"{what}: version")
    assert_equal(peer["subver"], "/Orvik:29.6.1/", f"{what}: subver")
    assert_equal(peer["services"], f"{PEER_SERVICES:016x}", f"{what}: services")
    assert_equal(peer["servicesnames"], PEER_SERVICE_NAMES, f"{what}: servicesnames")
    assert_equal(peer["startingheight"], 0, f"{what}: startingheight")
    assert_equal((peer["forced_inbound"], peer["misbehavior_score"], peer["inflight"]), (False, 0, []),
                 f"{what}: forced_inbound, misbehavior_score, inflight")
    # Loopback peers are granted bloom filters in both directions by default.
    assert_equal(peer["permissions"], ["bloomfilter"], f"{what}: permissions")
    now = time.time()
    if not now - 60 < peer["conntime"] <= now + 1:
        raise TestFailure(f"{what}: conntime {peer['conntime']} is not about now ({now:.0f})")
    for field in ("bytessent", "bytesrecv", "lastsend", "lastrecv"):
        if peer[field] <= 0:
            raise TestFailure(f"{what}: {field} is {peer[field]} after a handshake")
    for field in ("bytessent_per_msg", "bytesrecv_per_msg"):
        if 0 in peer[field].values():
            raise TestFailure(f"{what}: {field} lists a zero count: {peer[field]}")
    for message in ("version", "verack", "ping", "pong"):
        if message not in peer["bytessent_per_msg"] or message not in peer["bytesrecv_per_msg"]:
            raise TestFailure(f"{what}: no {message} both ways: sent {peer['bytessent_per_msg']}, "
                              f"received {peer['bytesrecv_per_msg']}")
    if sum(peer["bytessent_per_msg"].values()) > peer["bytessent"]:
        raise TestFailure(f"{what}: the per-message bytes sent exceed the total {peer['bytessent']}")
    if peer["pingtime"] <= 0 or peer["minping"] > peer["pingtime"]:
        raise TestFailure(f"{what}: pingtime {peer['pingtime']}, minping {peer.get('minping')}")


class NodeNetRpcTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        self.listener, self.dialer = self.nodes
        self.listener.start(LISTENER_ARGS)
        self.dialer.start(DIALER_ARGS)
        self.network_info()
        self.address_book()
        self.added_node()
        self.peer_info()
        self.ping_and_totals()
        self.disconnections()
        self.connection_types()
        self.network_switch()
        self.bans()
        self.unwritten_bans()
        self.dialer.stop()
        self.listener.stop()

    def network_info(self):
        self.log("getnetworkinfo, getnettotals and the counts of an unconnected node")
        info = self.listener.rpc("getnetworkinfo")
        assert_equal(list(info), ["version", "subversion", "protocolversion", "localservices", "localservicesnames",
                                  "localrelay", "timeoffset", "networkactive", "connections", "connections_in",
                                  "connections_out", "networks", "relayfee", "incrementalfee", "localaddresses",
                                  "warnings"], "getnetworkinfo keys")
        assert_equal((info["version"], info["subversion"], info["protocolversion"]), (290601, "/Orvik:29.6.1/", 70016),
                     "version, subversion, protocolversion")
        assert_equal(info["localservices"], f"{LOCAL_SERVICES:016x}", "localservices")
        assert_equal(info["localservicesnames"], LOCAL_SERVICE_NAMES, "localservicesnames")
        assert_equal((info["localrelay"], info["timeoffset"], info["networkactive"]), (True, 0, True),
                     "localrelay, timeoffset, networkactive")
        assert_equal((info["connections"], info["connections_in"], info["connections_out"]), (0, 0, 0), "connections")
        assert_equal([n["name"] for n in info["networks"]], ["ipv4", "ipv6", "onion", "i2p", "cjdns"], "networks")
        for network in info["networks"]:
            assert_equal(network["limited"], not network["reachable"], f"{network['name']}: limited")
            assert_equal((network["proxy"], network["proxy_randomize_credentials"]), ("", False),
                         f"{network['name']}: proxy")
        assert_equal((info["relayfee"], info["incrementalfee"]), (0.0, 0.00001), "relayfee, incrementalfee")
        assert_equal((info["localaddresses"], info["warnings"]), ([], []), "localaddresses, warnings")

        assert_equal((self.dialer.rpc("getconnectioncount"), self.dialer.rpc("getpeerinfo")), (0, []), "no peers")
        assert_equal(self.dialer.rpc("ping"), None, "ping without peers")
        totals = self.dialer.rpc("getnettotals")
        now_ms = time.time() * 1000
        if abs(totals["timemillis"] - now_ms) > 60_000:
            raise TestFailure(f"timemillis {totals['timemillis']} is not about now ({now_ms:.0f})")
        assert_equal(totals["uploadtarget"], {"timeframe": 86400, "target": 0, "target_reached": False,
                                              "serve_historical_blocks": True, "bytes_left_in_cycle": 0,
                                              "time_left_in_cycle": 0}, "uploadtarget without a budget")

    def address_book(self):
        self.log("addpeeraddress, getnodeaddresses, getaddrmaninfo and getrawaddrman")
        node = self.listener
        empty = {"new": 0, "tried": 0, "total": 0}
        info = node.rpc("getaddrmaninfo")
        assert_equal(list(info), ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"], "getaddrmaninfo keys")
        assert_equal(set(json.dumps(v) for v in info.values()), {json.dumps(empty)}, "an empty address book")
        assert_equal(node.rpc("getnodeaddresses", 0), [], "no addresses")

        for args, reply in (
            (("1.2.3.4", 8333), {"success": True}),
            (("1.2.3.4", 8333), {"error": "failed-adding-to-new", "success": False}),
            (("2.3.4.5", 8444, True, 0), {"success": True}),
            (("localhost", 8333), {"success": False}),
            (("10.0.0.1", 8333), {"error": "failed-adding-to-new", "success": False}),
        ):
            assert_equal(node.rpc("addpeeraddress", *args), reply, f"addpeeraddress {args}")
        expect_error(RPC_MISC_ERROR, node.rpc, "addpeeraddress", "3.4.5.6", 65536)

        info = node.rpc("getaddrmaninfo")
        assert_equal(info["ipv4"], {"new": 1, "tried": 1, "total": 2}, "ipv4 counts")
        assert_equal(info["all_networks"], info["ipv4"], "all_networks counts")
        assert_equal(info["ipv6"], empty, "ipv6 counts")

        listed = sorted(node.rpc("getnodeaddresses", 0), key=lambda a: a["address"])
        assert_equal([(a["address"], a["port"], a["network"], a["services"]) for a in listed],
                     [("1.2.3.4", 8333, "ipv4", 0x10000009), ("2.3.4.5", 8444, "ipv4", 0)], "getnodeaddresses 0")
        for entry in listed:
            assert_equal(list(entry), ["time", "services", "address", "port", "network"], "address record keys")
            if abs(entry["time"] - time.time()) > 60:
                raise TestFailure(f"{entry['address']}: last seen {entry['time']}, not now")
        assert_equal(len(node.rpc("getnodeaddresses")), 1, "getnodeaddresses without a count")
        assert_equal(len(node.rpc("getnodeaddresses", 0, "IPv4")), 2, "the ipv4 filter")
        assert_equal(node.rpc("getnodeaddresses", 0, "ipv6"), [], "the ipv6 filter")
        message = expect_error(RPC_INVALID_PARAMETER, node.rpc, "getnodeaddresses", 0, "internal")
        assert_equal(message, "Network not recognized: internal", "an unknown network")
        expect_error(RPC_INVALID_PARAMETER, node.rpc, "getnodeaddresses", -1)

        raw = node.rpc("getrawaddrman")
        assert_equal(sorted(e["address"] for e in raw["new"].values()), ["1.2.3.4"], "new table")
        assert_equal(sorted(e["address"] for e in raw["tried"].values()), ["2.3.4.5"], "tried table")
        for entry in list(raw["new"].values()) + list(raw["tried"].values()):
            assert_equal(entry["source"], entry["address"], "an added address is its own source")
            if "mapped_as" in entry or "source_mapped_as" in entry:
                raise TestFailure(f"AS numbers without -asmap: {entry}")

    def added_node(self):
        self.log("addnode add and remove, getaddednodeinfo")
        dialer, listener = self.dialer, self.listener
        target = p2p_address(listener)
        assert_equal(dialer.rpc("getaddednodeinfo"), [], "no added nodes")
        before = peer_ids(listener)
        assert_equal(dialer.rpc("addnode", target, "add"), None, "addnode add")
        expect_error(RPC_NODE_ALREADY_ADDED, dialer.rpc, "addnode", target, "add")
        expect_error(RPC_NODE_NOT_ADDED, dialer.rpc, "getaddednodeinfo", "127.0.0.1:1")
        # The added-node thread looks at its list every two seconds while it has nothing to open.
        ours, theirs = wait_for_handshake(dialer, listener, before)
        assert_equal(ours["connection_type"], "manual", "an added node's connection type")
        connected = [{"addednode": target, "connected": True,
                      "addresses": [{"address": target, "connected": "outbound"}]}]
        assert_equal(dialer.rpc("getaddednodeinfo"), connected, "getaddednodeinfo")
        assert_equal(dialer.rpc("getaddednodeinfo", target), connected, "getaddednodeinfo of the node")

        assert_equal(dialer.rpc("addnode", target, "remove"), None, "addnode remove")
        expect_error(RPC_NODE_NOT_ADDED, dialer.rpc, "addnode", target, "remove")
        assert_equal(dialer.rpc("getaddednodeinfo"), [], "the list after remove")
        # Taking the node off the list leaves its connection alone.
        assert_equal(dialer.rpc("getconnectioncount"), 1, "connection after remove")
        self.connection = (ours, theirs)

    def peer_info(self):
        self.log("getpeerinfo on both ends of one connection")
        ours, theirs = self.connection
        for peer, what in ((ours, "the dialer's record"), (theirs, "the listener's record")):
            check_peer_record(peer, what)
        assert_equal((ours["inbound"], ours["connection_type"]), (False, "manual"), "the dialer's side")
        assert_equal((theirs["inbound"], theirs["connection_type"]), (True, "inbound"), "the listener's side")
        assert_equal(ours["addr"], p2p_address(self.listener), "the dialer's peer address")
        assert_equal(theirs["addrbind"], p2p_address(self.listener), "the listener's bind address")
        # The two ends of one socket: each side's address is the other's bind address.
        assert_equal(theirs["addr"], ours["addrbind"], "the dialer's port as the listener sees it")
        assert_equal(ours["relaytxes"], True, "relaytxes of a manual peer")
        # Every connection is encrypted: both ends name the same session.
        assert_equal((ours["transport_protocol_type"], theirs["transport_protocol_type"]), ("v3", "v3"), "transport")
        assert_equal(ours["session_id"], theirs["session_id"], "one session id on both ends")
        if len(ours["session_id"]) != 64 or ours["session_id"].strip("0123456789abcdef"):
            raise TestFailure(f"session id {ours['session_id']!r} is not 64 lower-case hex digits")
        for side in (self.dialer, self.listener):
            info = side.rpc("getnetworkinfo")
            inbound = 1 if side is self.listener else 0
            assert_equal((side.rpc("getconnectioncount"), info["connections"], info["connections_in"],
                          info["connections_out"]), (1, 1, inbound, 1 - inbound), f"node{side.index} counts")

    def ping_and_totals(self):
        self.log("ping reaches the peer and comes back; the traffic totals grow")
        dialer = self.dialer
        before = dialer.rpc("getpeerinfo")[0]
        totals = dialer.rpc("getnettotals")
        if totals["totalbytessent"] < before["bytessent"] or totals["totalbytesrecv"] < before["bytesrecv"]:
            raise TestFailure(f"totals {totals} below one peer's traffic {before['bytessent']}/{before['bytesrecv']}")
        assert_equal(dialer.rpc("ping"), None, "ping")

        def answered():
            peer = dialer.rpc("getpeerinfo")[0]
            return (peer["bytessent_per_msg"]["ping"] > before["bytessent_per_msg"]["ping"] and
                    peer["bytesrecv_per_msg"]["pong"] > before["bytesrecv_per_msg"]["pong"] and "pingwait" not in peer)

        wait_until(answered, timeout=30, what="the pong of the requested ping")
        after = dialer.rpc("getpeerinfo")[0]
        if after["pingtime"] <= 0 or after["minping"] > min(after["pingtime"], before["minping"]):
            raise TestFailure(f"pingtime {after['pingtime']}, minping {after['minping']} after the second ping")
        grown = dialer.rpc("getnettotals")
        if grown["totalbytessent"] <= totals["totalbytessent"] or grown["totalbytesrecv"] <= totals["totalbytesrecv"]:
            raise TestFailure(f"totals did not grow with a ping and its pong: {totals} then {grown}")

    def disconnections(self):
        self.log("disconnectnode by connection name, by id and by subnet")
        dialer, listener = self.dialer, self.listener
        target = p2p_address(listener)
        expect_error(RPC_INVALID_PARAMS, dialer.rpc, "disconnectnode")
        expect_error(RPC_INVALID_PARAMS, dialer.rpc, "disconnectnode", target, 0)
        expect_error(RPC_INVALID_PARAMETER, dialer.rpc, "disconnectnode", "127.0.0.1/33")
        expect_error(RPC_NODE_NOT_CONNECTED, dialer.rpc, "disconnectnode", "127.0.0.1:1")
        expect_error(RPC_NODE_NOT_CONNECTED, dialer.rpc, "disconnectnode", "")
        expect_error(RPC_NODE_NOT_CONNECTED, dialer.rpc, "disconnectnode", "10.0.0.0/8")

        # Each way of naming the peer, from either end; the other end must see it gone as well.
        cases = (
            (dialer, lambda ours, theirs: [target]),
            (listener, lambda ours, theirs: ["", theirs["id"]]),
            (dialer, lambda ours, theirs: ["", ours["id"]]),
            (listener, lambda ours, theirs: ["127.0.0.1"]),
            (listener, lambda ours, theirs: ["127.0.0.0/8"]),
        )
        for index, (side, args) in enumerate(cases):
            if index:
                self.connection = connect_once(dialer, listener)
            call = args(*self.connection)
            assert_equal(side.rpc("disconnectnode", *call), None, f"disconnectnode {call} at node{side.index}")
            wait_for_peer_count(dialer, 0)
            wait_for_peer_count(listener, 0)
            expect_error(RPC_NODE_NOT_CONNECTED, side.rpc, "disconnectnode", *call)

    def connection_types(self):
        self.log("one-off connections of other types, and the refused ones")
        dialer, listener = self.dialer, self.listener
        target = p2p_address(listener)
        ours, theirs = connect_once(dialer, listener, True, "block-relay-only")
        assert_equal((ours["connection_type"], ours["relaytxes"], ours["addr_relay_enabled"]),
                     ("block-relay-only", False, False), "a block-relay-only connection")
        assert_equal(theirs["connection_type"], "inbound", "its other end")
        dialer.rpc("disconnectnode", "", ours["id"])
        wait_for_peer_count(listener, 0)

        before = peer_ids(listener)
        reply = dialer.rpc("addconnection", target, " outbound-full-relay ", True)
        assert_equal(reply, {"address": target, "connection_type": "outbound-full-relay"}, "addconnection")
        ours, _ = wait_for_handshake(dialer, listener, before)
        assert_equal(ours["connection_type"], "outbound-full-relay", "the connection addconnection opened")
        dialer.rpc("disconnectnode", target)
        wait_for_peer_count(listener, 0)

        # Inbound names a connection type, but one cannot be opened; in either argument form the
        # request is refused before anything is dialled.
        for args in (("inbound",), (True, "inbound")):
            expect_error(RPC_INVALID_PARAMETER, dialer.rpc, "addnode", target, "onetry", *args)
        expect_error(RPC_INVALID_PARAMETER, dialer.rpc, "addnode", target, "onetry", False)
        expect_error(RPC_INVALID_PARAMETER, dialer.rpc, "addnode", target, "add", True, "feeler")
        assert_equal((dialer.rpc("getconnectioncount"), dialer.rpc("getaddednodeinfo")), (0, []),
                     "nothing opened or added by the refused requests")

    def network_switch(self):
        self.log("setnetworkactive drops every peer and refuses new ones until switched back on")
        dialer, listener = self.dialer, self.listener
        connect_once(dialer, listener)
        assert_equal(listener.rpc("setnetworkactive", False), False, "switching off")
        assert_equal(listener.rpc("setnetworkactive", False), False, "switching off twice")
        assert_equal(listener.rpc("getnetworkinfo")["networkactive"], False, "networkactive")
        wait_for_peer_count(listener, 0)
        wait_for_peer_count(dialer, 0)
        refused_once(dialer, listener, "dropped: not accepting new connections")

        # A dialer that is switched off does not dial at all.
        assert_equal(dialer.rpc("setnetworkactive", False), False, "the dialer switched off")
        dialer.rpc("addnode", p2p_address(listener), "onetry")
        assert_equal(dialer.rpc("getconnectioncount"), 0, "connections of a switched-off dialer")
        assert_equal(dialer.rpc("setnetworkactive", True), True, "the dialer switched on")

        assert_equal(listener.rpc("setnetworkactive", True), True, "switching on")
        connect_once(dialer, listener)
        dialer.rpc("disconnectnode", p2p_address(listener))
        wait_for_peer_count(listener, 0)

    def bans(self):
        self.log("setban refuses the banned address, also after a restart; listbanned; clearbanned")
        dialer, listener = self.dialer, self.listener
        assert_equal(listener.rpc("listbanned"), [], "no bans")
        connect_once(dialer, listener)
        assert_equal(listener.rpc("setban", "127.0.0.1", "add"), None, "setban add")
        wait_for_peer_count(listener, 0)
        wait_for_peer_count(dialer, 0)
        expect_error(RPC_NODE_ALREADY_ADDED, listener.rpc, "setban", "127.0.0.1", "add")
        expect_error(RPC_INVALID_IP_OR_SUBNET, listener.rpc, "setban", "localhost", "add")
        expect_error(RPC_MISC_ERROR, listener.rpc, "setban", "127.0.0.1", "Add")
        refused_once(dialer, listener, "dropped (banned)")

        # A relative ban time so large that now plus it does not fit ends at the last second
        # that can be written, rather than wrapping into the past and lifting the ban at once.
        listener.rpc("setban", "192.168.0.0/24", "add", INT64_MAX)
        expect_error(RPC_NODE_ALREADY_ADDED, listener.rpc, "setban", "192.168.0.7", "add")
        until = int(time.time()) + 1000
        listener.rpc("setban", "10.1.2.3", "add", until, True)
        expect_error(RPC_INVALID_PARAMETER, listener.rpc, "setban", "10.1.2.4", "add", 1, True)
        # A banned address is no longer offered from the address book.
        listener.rpc("setban", "1.2.3.4", "add")
        assert_equal([a["address"] for a in listener.rpc("getnodeaddresses", 0)], ["2.3.4.5"], "addresses after a ban")

        bans = self.check_bans(listener.rpc("listbanned"), until)
        listener.restart()
        after = listener.rpc("listbanned")
        assert_equal([{k: b[k] for k in ("address", "ban_created", "banned_until")} for b in after],
                     [{k: b[k] for k in ("address", "ban_created", "banned_until")} for b in bans],
                     "the bans after a restart")
        self.check_bans(after, until)
        with open(listener.path("banlist.json"), encoding="utf8") as f:
            assert_equal(len(json.load(f)["banned_nets"]), 4, "bans in banlist.json")
        refused_once(dialer, listener, "dropped (banned)")

        assert_equal(listener.rpc("setban", "1.2.3.4", "remove"), None, "setban remove")
        expect_error(RPC_INVALID_IP_OR_SUBNET, listener.rpc, "setban", "192.168.0.7", "remove")
        assert_equal(listener.rpc("clearbanned"), None, "clearbanned")
        assert_equal(listener.rpc("listbanned"), [], "no bans after clearbanned")
        with open(listener.path("banlist.json"), encoding="utf8") as f:
            assert_equal(json.load(f)["banned_nets"], [], "banlist.json after clearbanned")
        connect_once(dialer, listener)
        dialer.rpc("disconnectnode", p2p_address(listener))
        wait_for_peer_count(listener, 0)

    def unwritten_bans(self):
        self.log("setban whose ban list cannot be written: an error, the change kept, written once it can be")
        listener = self.listener
        blocker = listener.path("banlist.json.tmp")
        ban_list = listener.path("banlist.json")

        def ban_list_text():
            with open(ban_list, encoding="utf8") as f:
                return f.read()

        # A folder, not empty, where the list's temporary file goes: every write of the list fails.
        for target, command, change, repeated_code in (("5.6.7.8", "add", "The ban", RPC_NODE_ALREADY_ADDED),
                                                       ("5.6.7.8", "remove", "The unban", RPC_INVALID_IP_OR_SUBNET)):
            written = ban_list_text()
            os.mkdir(blocker)
            open(os.path.join(blocker, "keep"), "w", encoding="utf8").close()
            message = expect_error(RPC_MISC_ERROR, listener.rpc, "setban", target, command)
            for part in (f"ban list {blocker}", "Is a directory",
                         f"{change} holds for this run and is written with the ban list's next write that succeeds."):
                if part not in message:
                    raise TestFailure(f"setban {command} on an unwritable ban list: {message!r} lacks {part!r}")
            banned = [b["address"] for b in listener.rpc("listbanned")]
            assert_equal(f"{target}/32" in banned, command == "add", f"the ban in force after a failed {command}")
            # Until the list is written a repeat answers the same error, not that nothing is to do.
            assert_equal(expect_error(RPC_MISC_ERROR, listener.rpc, "setban", target, command), message,
                         f"a repeated setban {command}")
            assert_equal(ban_list_text(), written, f"the ban list after the failed {command}")
            shutil.rmtree(blocker)
            expect_error(repeated_code, listener.rpc, "setban", target, command)
            assert_equal(f"{target}/32" in ban_list_text(), command == "add", f"the ban list once {command} is written")
        if any("settings file" in line and "banlist" in line for line in listener.debug_log().splitlines()):
            raise TestFailure("the log calls the ban list a settings file")

    @staticmethod
    def check_bans(bans, until):
        """The four bans of the ban test in list order: 1.2.3.4, 10.1.2.3, 127.0.0.1, 192.168.0.0/24."""
        assert_equal([b["address"] for b in bans], ["1.2.3.4/32", "10.1.2.3/32", "127.0.0.1/32", "192.168.0.0/24"],
                     "banned subnets in order")
        now = int(time.time())
        for ban in bans:
            assert_equal(list(ban), ["address", "ban_created", "banned_until", "ban_duration", "time_remaining"],
                         f"{ban['address']}: keys")
            assert_equal(ban["ban_duration"], ban["banned_until"] - ban["ban_created"], f"{ban['address']}: duration")
            if not 0 < ban["time_remaining"] <= ban["ban_duration"] or abs(ban["ban_created"] - now) > 60:
                raise TestFailure(f"{ban['address']}: times do not fit a ban made just now: {ban}")
        for ban in (bans[0], bans[2]):
            assert_equal(ban["ban_duration"], 86400, f"{ban['address']}: the default ban time")
        assert_equal(bans[1]["banned_until"], until, "10.1.2.3: the absolute end time")
        assert_equal(bans[3]["banned_until"], INT64_MAX, "192.168.0.0/24: the saturated end time")
        return bans


if __name__ == "__main__":
    NodeNetRpcTest().main()
