#!/usr/bin/env python3
"""Checks that the build's library graph is the layering the code really has.

It configures the tree (no compiling) into a folder of its own, reads which target compiles
each source (compile_commands.json) and which library links which (CMake's graphviz output),
and fails, naming file and line, when:
  - a file includes a header of a library that its own target does not link, directly or
    through the libraries it links;
  - a source is compiled into two libraries;
  - the declared library graph has a cycle;
  - a library links, or a file includes a header of, a library of a higher rank (RANKS below),
    or a library has no rank;
  - a library links a library of its own rank that SAME_RANK_LINKS does not list for it, or a
    listed link is gone (so that a file's includes within a rank follow those links alone);
  - a file includes a header of a library of its own rank that its target reaches only through
    another library (within a rank every include names a link of its own);
  - an executable other than the test programs (TEST_PROGRAMS) links, directly or not, a library
    of the test doubles or tests rank;
  - a file crosses one of the SEAMS below;
  - a window file includes a header of the node's layers that is neither a value header
    (NODE_VALUE_HEADERS) nor listed for that file (WINDOW_NODE_HEADERS), or a listed pair is
    no longer used.

It reads #include lines, not what the compiler does with them, so it cannot see a call through a
declaration written by hand in place of the header, nor an include whose name comes from a macro.

A header belongs to the library that compiles the .cpp of the same name beside it. A header
with no such .cpp (declarations, templates, inline code) belongs to no library: its includes
count as includes of every file that includes it.

Usage: scripts/check_layers.py [--build DIR] [--graph]
  --graph  print the declared library graph, lowest library first, each with its layer, and exit
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")

# Includes across layers that the design itself places there. Each entry: (including file or a
# folder prefix ending in "/", included header) -> why it is allowed. Keep every reason to one line.
ALLOWED = {
    **{(who, "src/node/context.h"): "it owns or serves the node's context; only the context's own library builds one"
       for who in ("src/node/", "src/rpc/", "src/rest.cpp", "src/rest_chain.cpp", "src/rest_info.cpp", "src/http/",
                   "src/init/", "src/index/", "src/wallet/init.cpp", "src/wallet/rpc/sweep.cpp")},
    # The interfaces name the values they pass between layers; their sources call none of that code.
    **{("src/interfaces/", header): "a value interfaces::Chain passes" for header in (
        "src/blockfilter.h", "src/common/settings.h", "src/kernel/block_info.h", "src/policy/feerate.h",
        "src/primitives/transaction.h")},
    **{("src/interfaces/", header): "a value interfaces::Node passes" for header in (
        "src/common/messages.h", "src/netaddress.h", "src/json/univalue.h")},
    **{("src/interfaces/", header): "a value interfaces::Wallet passes" for header in (
        "src/common/signmessage.h", "src/script/addresstype.h", "src/script/outputtype.h", "src/script/script.h",
        "src/wallet/addressbook.h")},
    ("src/wallet/", "src/blockfilter.h"):
        "the wallet names the filter types interfaces::Chain takes; it calls no filter code",
    ("src/wallet/", "src/policy/fees.h"):
        "the wallet fills the estimator's fee reasons and details records; it calls none of the estimator",
}

# The layers, lowest first: a library may link, and its files include the headers of, libraries of
# its own rank or below, never above. Every library has a rank; a new one must be given its place.
LEVELS = ["base values", "crypto", "serialization and OS services", "consensus", "script",
          "node storage", "relay policy", "network", "chain state and memory pool", "node assembly",
          "rpc and wallet", "qt", "test doubles", "tests"]
RANKS = {
    "base values": ["halmiret_util", "halmiret_json", "halmiret_interfaces"],
    "crypto": ["halmiret_crypto", "halmiret_mldsa"],
    # halmiret_script holds only the script bytes transactions carry; evaluating them is a layer up.
    "serialization and OS services": ["halmiret_util_services", "halmiret_netbase", "halmiret_i2p",
                                      "halmiret_script"],
    "consensus": ["halmiret_primitives", "halmiret_consensus", "halmiret_work"],
    # Options and message signing (halmiret_common) and the coin set check scripts.
    "script": ["halmiret_script_verify", "halmiret_script_sign", "halmiret_common", "halmiret_coins",
               "halmiret_blockfilter"],
    # The node's own layers. Relay policy judges a transaction by itself and the coins it spends,
    # so it stands below the network: it never learns which peer sent what.
    "node storage": ["halmiret_kernel", "halmiret_db", "halmiret_node", "halmiret_coinstats",
                     "halmiret_init", "halmiret_notify_worker"],
    "relay policy": ["halmiret_policy", "halmiret_policy_fees", "halmiret_psbt"],
    "network": ["halmiret_p2p", "halmiret_addrman", "halmiret_net", "halmiret_torcontrol"],
    "chain state and memory pool": ["halmiret_mempool", "halmiret_policy_pool", "halmiret_validation",
                                    "halmiret_index", "halmiret_txrelay", "halmiret_node_miner",
                                    "halmiret_node_mining", "halmiret_node_transaction",
                                    "halmiret_node_chainstate", "halmiret_node_import"],
    # The peer manager, start-up and the node context join all of the above.
    "node assembly": ["halmiret_net_processing", "halmiret_init_setup", "halmiret_node_context"],
    # The chain interface and start-up register RPC commands and load wallets.
    "rpc and wallet": ["halmiret_rpc", "halmiret_http", "halmiret_rpc_node", "halmiret_rest",
                       "halmiret_node_chain", "halmiret_wallet", "halmiret_wallet_rpc",
                       "halmiret_wallet_loader", "halmiret_init_args", "halmiret_node_init",
                       "halmiret_node_interface"],
    "qt": ["halmiret_gui_init", "halmiret_qt"],
    # What the test node shares with the tests: a failing disk for the wallet's files.
    "test doubles": ["halmiret_test_fault_vfs"],
    "tests": ["halmiret_test_util"],
}
# The links between libraries of one rank, as they are today: (rank) -> {library: the libraries of
# that rank it links directly}. The ranks say nothing of the order within one, so any other link
# within a rank (the wallet core linking the HTTP server, the indexes linking the miner) fails.
# This list only shrinks: a link it does not have is a layer the rank lacks; split the rank. The
# one kind of entry that may be added is a direct link to a library the library already reached
# through another of the rank: a file that includes a header of its own rank names that link.
SAME_RANK_LINKS = {
    "base values": {
        "halmiret_json": {"halmiret_util"},
        "halmiret_interfaces": {"halmiret_util"},
    },
    "crypto": {
        "halmiret_mldsa": {"halmiret_crypto"},
    },
    "serialization and OS services": {
        "halmiret_netbase": {"halmiret_util_services"},
        "halmiret_i2p": {"halmiret_netbase", "halmiret_util_services"},
    },
    "consensus": {
        "halmiret_consensus": {"halmiret_primitives"},
        "halmiret_work": {"halmiret_consensus", "halmiret_primitives"},
    },
    "script": {
        "halmiret_script_sign": {"halmiret_coins", "halmiret_common", "halmiret_script_verify"},
        "halmiret_common": {"halmiret_script_verify"},
        "halmiret_coins": {"halmiret_script_verify"},
        "halmiret_blockfilter": {"halmiret_coins"},
    },
    "node storage": {
        "halmiret_node": {"halmiret_db", "halmiret_kernel"},
        "halmiret_coinstats": {"halmiret_db", "halmiret_kernel", "halmiret_node"},
    },
    "relay policy": {
        "halmiret_policy_fees": {"halmiret_policy"},
        "halmiret_psbt": {"halmiret_policy"},
    },
    "network": {
        "halmiret_addrman": {"halmiret_p2p"},
        "halmiret_net": {"halmiret_addrman", "halmiret_p2p"},
        "halmiret_torcontrol": {"halmiret_net", "halmiret_p2p"},
    },
    "chain state and memory pool": {
        "halmiret_policy_pool": {"halmiret_mempool"},
        "halmiret_validation": {"halmiret_mempool", "halmiret_policy_pool"},
        "halmiret_index": {"halmiret_validation"},
        "halmiret_txrelay": {"halmiret_mempool"},
        "halmiret_node_miner": {"halmiret_mempool", "halmiret_validation"},
        "halmiret_node_mining": {"halmiret_node_miner", "halmiret_validation"},
        "halmiret_node_transaction": {"halmiret_mempool", "halmiret_validation"},
        "halmiret_node_chainstate": {"halmiret_validation"},
        "halmiret_node_import": {"halmiret_validation"},
    },
    "node assembly": {
        "halmiret_init_setup": {"halmiret_net_processing"},
        "halmiret_node_context": {"halmiret_net_processing"},
    },
    "rpc and wallet": {
        "halmiret_http": {"halmiret_rpc"},
        "halmiret_rpc_node": {"halmiret_http", "halmiret_rpc"},
        "halmiret_rest": {"halmiret_http", "halmiret_rpc", "halmiret_rpc_node"},
        "halmiret_node_chain": {"halmiret_rpc", "halmiret_rpc_node"},
        "halmiret_wallet_rpc": {"halmiret_rpc", "halmiret_wallet"},
        "halmiret_wallet_loader": {"halmiret_rpc", "halmiret_wallet", "halmiret_wallet_rpc"},
        "halmiret_init_args": {"halmiret_wallet_loader"},
        "halmiret_node_init": {"halmiret_http", "halmiret_init_args", "halmiret_node_chain", "halmiret_rest",
                               "halmiret_rpc", "halmiret_rpc_node", "halmiret_wallet"},
        "halmiret_node_interface": {"halmiret_init_args", "halmiret_node_init", "halmiret_rpc", "halmiret_wallet"},
    },
    "qt": {
        "halmiret_qt": {"halmiret_gui_init"},
    },
}
# The programs that may link the test doubles and the test helpers, by name. Every other
# executable, halmiret-qt (the program users run) first, is the product and never does.
TEST_PROGRAMS = {"test_halmiret", "test_halmiret_qt", "bench_halmiret", "fuzz", "v2_transport_driver",
                 "halmiret-node-test"}
TEST_LEVELS = {"test doubles", "tests"}
NODE_LEVELS = {"node storage", "relay policy", "network", "chain state and memory pool", "node assembly"}
RANK = {lib: LEVELS.index(level) for level, libs in RANKS.items() for lib in libs}

# The node headers the window includes itself, each (window file, node header) with why; any other
# window file reaches the node through interfaces::Node (whose own headers may name node values).
# This list only shrinks: a new entry is a part of the window that the node interface cannot serve.
WINDOW_NODE_HEADERS = {
    **{(who, what): "the peer table's rows are the connection manager's and the peer manager's statistics"
       for who in ("src/qt/peertablemodel.h", "src/qt/rpcconsole_peers.cpp")
       for what in ("src/net.h", "src/net_processing.h")},
    ("src/qt/clientmodel.cpp", "src/net.h"): "the debug window shows the node's user agent and local addresses",
    **{("src/qt/guiblockview.cpp", what): "the Block View reads the active chain and its blocks from disk and "
       "follows new tips and templates" for what in (
        "src/kernel/chain.h", "src/node/blockstorage.h", "src/node/context.h", "src/node/miner.h",
        "src/node/validation_signals.h", "src/validation.h")},
    **{("src/qt/optionsmodel_policy.cpp", what): "the options model changes the running pool's and peer "
       "manager's policy in place" for what in (
        "src/kernel/cs_main.h", "src/net.h", "src/net_processing.h", "src/node/context.h", "src/policy/settings.h",
        "src/txmempool.h", "src/validation.h", "src/validation_mempool.h")},
    **{("src/qt/optionsmodel_apply.cpp", what): "the settings model applies the filter index and listening "
       "options to the running node" for what in ("src/index/blockfilterindex.h", "src/net.h", "src/node/context.h")},
    **{("src/qt/netwatch.cpp", what): "the network monitor follows the chain's tips and their blocks" for what in (
        "src/kernel/chain.h", "src/node/context.h", "src/node/validation_signals.h")},
    ("src/qt/vorlaneapplication.cpp", "src/init/basic_setup.h"): "the application runs the node's start-up",
    ("src/qt/vorlaneapplication.cpp", "src/validation.h"):
        "the application registers SynchronizationState, which the node's tip signals carry across threads",
}

# Node headers that declare values, names and defaults rather than the running node, which any
# window file may include: (node header) -> why.
NODE_VALUE_HEADERS = {
    "src/kernel/chainparams.h": "the network's parameters",
    "src/kernel/chainparams_select.h": "the network's parameters",
    "src/kernel/tx_verify.h": "checks of a transaction by itself",
    "src/node/caches.h": "the cache sizes' defaults",
    "src/node/chainstatemanager_args.h": "option defaults",
    "src/node/connection_types.h": "the names of connection types",
    "src/node/mempool_args.h": "option defaults",
    "src/node/mempool_stats.h": "the pool statistics' samples",
    "src/node/psbt.h": "the analysis of a PSBT by itself",
    "src/node/ui_interface.h": "the signals the node raises for the window",
    "src/net_permissions.h": "the names of peer permissions",
    "src/policy/feerate.h": "the fee rate value",
    "src/policy/policy.h": "the standardness limits of a transaction by itself",
    "src/policy/rbf.h": "the replaceability of a transaction by itself",
    "src/protocol.h": "the names of service flags",
    "src/psbt.h": "the PSBT value",
}

# Headers a folder's own files must not include even where its library links theirs, because
# the link carries only a seam object. (including folder, included folder) -> why.
SEAMS = {
    ("src/init/", "src/wallet/"): "start-up reaches the wallet only through init/wallet_init_interface.h",
    ("src/node/", "src/wallet/"): "the node reaches the wallet only through interfaces::WalletLoader and the seam",
}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
TARGET_RE = re.compile(r"CMakeFiles/([^/]+)\.dir/")
OUTPUT_RE = re.compile(r"(?:^|\s)-o\s+(\S+)")
NODE_RE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)",\s*shape\s*=\s*(\w+)')
EDGE_RE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}


def rel(path):
    return os.path.relpath(path, ROOT)


def configure(build):
    """Configures the tree into `build` and writes the link graph; returns the graph's path."""
    os.makedirs(build, exist_ok=True)
    dot = os.path.join(build, "layers", "graph.dot")
    os.makedirs(os.path.dirname(dot), exist_ok=True)
    cmd = ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           f"--graphviz={dot}"]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stdout)
        sys.exit(f"check_layers: configuring {build} failed")
    return dot


def read_graph(dot):
    """Returns ({target: kind}, {target: set of direct link dependencies})."""
    names, kinds, deps = {}, {}, collections.defaultdict(set)
    with open(dot, encoding="utf-8") as f:
        lines = f.readlines()
    for line in lines:
        m = NODE_RE.match(line)
        if m and not m.group(1).startswith("legend"):
            names[m.group(1)] = m.group(2)
            kinds[m.group(2)] = "library" if m.group(3) in LIBRARY_SHAPES else (
                "executable" if m.group(3) == "egg" else "other")
    for line in lines:
        m = EDGE_RE.match(line)
        if m and m.group(1) in names and m.group(2) in names:
            deps[names[m.group(1)]].add(names[m.group(2)])
    return kinds, deps


def read_sources(build):
    """Returns {absolute source path: set of targets compiling it}."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    owners = collections.defaultdict(set)
    for entry in entries:
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        # The object's own path names the target; the command also names the folder of any
        # precompiled header the target shares with another.
        output = entry.get("output") or (OUTPUT_RE.search(command) or [None, ""])[1]
        m = TARGET_RE.search(output or command)
        if not m:
            continue
        target = m.group(1)
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(SRC + os.sep):
            owners[path].add(target)
        elif "/Unity/" in path:
            # A unity group of a test target: the sources it includes are that target's.
            with open(path, encoding="utf-8") as f:
                for line in f:
                    inc = INCLUDE_RE.match(line)
                    # A group names its files by their path under src/.
                    if inc:
                        owners[os.path.normpath(os.path.join(SRC, inc.group(1)))].add(target)
    return owners


def includes_of(path, cache={}):
    """[(line number, resolved absolute header)] for the includes of `path` found in the tree."""
    if path in cache:
        return cache[path]
    found = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                name = m.group(1)
                for base in (SRC, os.path.dirname(path)):
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate) and candidate.startswith(SRC + os.sep):
                        found.append((number, candidate))
                        break
    except OSError:
        pass
    cache[path] = found
    return found


def closure(deps, start):
    seen, todo = set(), [start]
    while todo:
        for dep in deps.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def cycles(deps, nodes):
    """The strongly connected components of more than one node (Tarjan, iterative)."""
    index, low, on_stack, stack, result, counter = {}, {}, set(), [], [], [0]
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(deps.get(root, ()) & nodes)))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(deps.get(child, ()) & nodes))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def allowed(includer, header):
    for (who, what), _reason in ALLOWED.items():
        if what in ("*", rel(header)) and (who in ("*", rel(includer)) or
                                           (who.endswith("/") and rel(includer).startswith(who))):
            return True
    return False


def print_graph(libraries, deps):
    """Lowest library first; each line names the library's layer and the project libraries it
    links directly."""
    done, order = set(), []

    def visit(lib, path):
        if lib in done or lib in path:
            return
        for dep in sorted(deps.get(lib, ()) & libraries):
            visit(dep, path | {lib})
        done.add(lib)
        order.append(lib)

    for lib in sorted(libraries):
        visit(lib, set())
    for lib in order:
        below = sorted(deps.get(lib, ()) & libraries)
        level = LEVELS[RANK[lib]] if lib in RANK else "no rank"
        print(f"{lib} ({level}): {' '.join(below)}" if below else f"{lib} ({level}):")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "layers-check"),
                        help="folder to configure into (default: build/layers-check)")
    parser.add_argument("--graph", action="store_true", help="print the library graph and exit")
    args = parser.parse_args()

    kinds, deps = read_graph(configure(os.path.abspath(args.build)))
    owners = read_sources(os.path.abspath(args.build))
    project = {t for t in kinds if any(t in targets for targets in owners.values())}
    libraries = {t for t in project if kinds[t] == "library"}
    if args.graph:
        print_graph(libraries, deps)
        return 0

    errors = []
    for path, targets in sorted(owners.items()):
        libs = sorted(t for t in targets if kinds.get(t) == "library")
        if len(libs) > 1:
            errors.append(f"{rel(path)}: compiled into {len(libs)} libraries ({', '.join(libs)}); list it in one")

    for component in cycles(deps, libraries):
        errors.append(f"library cycle: {' <-> '.join(component)}")

    for level, links in SAME_RANK_LINKS.items():
        for lib, listed in sorted(links.items()):
            for name in sorted({lib} | listed):
                if name not in RANKS[level]:
                    errors.append(f"SAME_RANK_LINKS[\"{level}\"] names {name}, which is not of that rank")

    for lib in sorted(libraries):
        if lib not in RANK:
            errors.append(f"{lib}: has no rank; give it its layer in RANKS")
            continue
        level = LEVELS[RANK[lib]]
        listed = SAME_RANK_LINKS.get(level, {}).get(lib, set())
        for dep in sorted(deps.get(lib, ()) & libraries):
            if RANK.get(dep, -1) > RANK[lib]:
                errors.append(f"{lib} ({level}) links {dep} ({LEVELS[RANK[dep]]}), a higher layer")
            elif RANK.get(dep) == RANK[lib] and dep not in listed:
                errors.append(f"{lib} links {dep}, both in the rank \"{level}\", a link SAME_RANK_LINKS does "
                              f"not list: within a rank only today's links stay")
        for dep in sorted(listed - deps.get(lib, set())):
            errors.append(f"{lib} no longer links {dep}; remove the pair from SAME_RANK_LINKS[\"{level}\"]")

    for program in sorted(t for t in project if kinds[t] == "executable" and t not in TEST_PROGRAMS):
        for dep in sorted(closure(deps, program) & libraries):
            if dep in RANK and LEVELS[RANK[dep]] in TEST_LEVELS:
                errors.append(f"{program} links {dep} ({LEVELS[RANK[dep]]}): only the test programs "
                              f"(TEST_PROGRAMS) may link test code")

    def rank_of(target):
        # Executables and test programs stand above every library.
        return RANK.get(target, len(LEVELS)) if kinds.get(target) == "library" else len(LEVELS)

    # A header belongs to the library of the .cpp of the same name beside it.
    header_owner = {}
    for path, targets in owners.items():
        libs = [t for t in targets if kinds.get(t) == "library"]
        stem = os.path.splitext(path)[0]
        if len(libs) == 1 and os.path.isfile(stem + ".h"):
            header_owner[stem + ".h"] = libs[0]

    reach = {t: closure(deps, t) | {t} for t in project}

    window_rank = LEVELS.index("qt")
    used_pairs, used_values = set(), set()

    def check(path, target, origin, via, seen, entry=None):
        for number, header in includes_of(path):
            # On the way from a window file, the first header outside the window names the pair
            # WINDOW_NODE_HEADERS must list: (the window file with the include, that header).
            step = entry
            if step is None and rank_of(target) == window_rank and not rel(header).startswith("src/qt/"):
                step = (rel(path), rel(header))
            if (header, step) in seen:
                continue
            seen.add((header, step))
            for (who, what), reason in SEAMS.items():
                if path == origin and rel(origin).startswith(who) and rel(header).startswith(what):
                    where = " via ".join([f"{rel(path)}:{number}"] + list(reversed(via)))
                    errors.append(f"{where}: includes {rel(header)}: {reason}")
            owner = header_owner.get(header)
            if owner is None:
                # Belongs to no library: what it includes, the includer includes.
                check(header, target, origin, via + [f"{rel(path)}:{number}"], seen, step)
                continue
            if allowed(origin, header):
                continue
            where = " via ".join([f"{rel(path)}:{number}"] + list(reversed(via)))
            if owner not in reach[target]:
                errors.append(f"{where}: includes {rel(header)} of {owner}, which {target} does not link")
            elif (owner != target and owner in RANK and rank_of(owner) == rank_of(target) and
                  owner not in deps.get(target, ())):
                errors.append(f"{where}: includes {rel(header)} of {owner}, of the same rank as {target}, "
                              f"which reaches it only through another library: link it directly")
            elif owner in RANK and rank_of(owner) > rank_of(target):
                errors.append(f"{where}: includes {rel(header)} of {owner} ({LEVELS[RANK[owner]]}), a layer above "
                              f"{target} ({LEVELS[rank_of(target)]})")
            elif (step is not None and owner in RANK and LEVELS[RANK[owner]] in NODE_LEVELS and
                  not step[1].startswith("src/interfaces/")):
                if step[1] in NODE_VALUE_HEADERS:
                    used_values.add(step[1])
                    continue
                if step in WINDOW_NODE_HEADERS or step in used_pairs:
                    used_pairs.add(step)
                    continue
                used_pairs.add(step)
                errors.append(f"{where}: includes {rel(header)} of {owner} ({LEVELS[RANK[owner]]}): the window "
                              f"reaches the node through interfaces::Node; ({step[0]}, {step[1]}) is not in "
                              f"WINDOW_NODE_HEADERS")

    checked = set()
    for path, targets in sorted(owners.items()):
        for target in sorted(targets & project):
            check(path, target, path, [], set())
            checked.add(path)
    for header, owner in sorted(header_owner.items()):
        check(header, owner, header, [], set())
    for who, what in sorted(set(WINDOW_NODE_HEADERS) - used_pairs):
        errors.append(f"{who}: no longer includes {what}; remove the pair from WINDOW_NODE_HEADERS")
    for what in sorted(set(NODE_VALUE_HEADERS) - used_values):
        errors.append(f"{what}: no window file includes it any more; remove it from NODE_VALUE_HEADERS")

    for error in errors:
        print(error)
    if errors:
        sys.stdout.flush()
        print(f"check_layers: {len(errors)} problem(s); see scripts/check_layers.py for the rules", file=sys.stderr)
        return 1
    print(f"check_layers: {len(checked)} sources, {len(header_owner)} library headers, "
          f"{len(libraries)} libraries: the includes match the links and the graph has no cycle")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader (head, say) stopped early: not an error of the check.
        sys.stderr.close()
        sys.exit(0)
