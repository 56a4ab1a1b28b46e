#!/usr/bin/env python3
"""The coin database and the block index met by a failing disk, a cut MANIFEST and kills, against
a node of this build on regtest (loopback only), run by hand; no part of the test suite. The
failing disk needs root (a FUSE mount, a loop device, mount), Debian's fuse3 and libfuse3-dev and a
C compiler. Each bar prints one line per run and a summary "k of n"; --bars picks some of them.

The template: a node with -dbcache=4 -dbfilesize=1 mines --blocks blocks, each from 101 on paying
--coins coins (about 100,000 coins by default), and is stopped, started and stopped again, so
that both of its logs became tables. --template keeps it in a folder for later invocations.

eio-start   The template on a failing disk (scripts/failing_disk_fuse.c: an ext4 on a loop device
            on a FUSE-served image), unmounted and mounted again so that no page of it is cached,
            and the reads of every table (.ldb) of the coin database (eio-start-coins) or of the
            block index (eio-start-index) failing with EIO, the extents `filefrag -e` gives: the
            start must refuse, not die by a signal, with debug.log naming a table and "Input/output
            error" and stderr the refusal.
eio-run     The template started on the failing disk, then the reads of every coin table failing
            and the tables' cached pages dropped (POSIX_FADV_DONTNEED): `gettxoutsetinfo muhash`
            (eio-run-muhash) or a submitted block spending coins of the tables (eio-run-block)
            must stop the node with the damage's or the I/O error's text, not a signal.
            After each eio run the reads succeed again: a plain start must come up at the
            template's tip with the template's coin hash.
manifest    The template started once (a fresh MANIFEST), 28 blocks spending about 400 (3 blocks)
            and 770 (25 blocks) of its coins each, `gettxoutsetinfo none`, 7 empty blocks,
            `gettxoutsetinfo none` again, stopped; the coin database's MANIFEST is cut inside its
            last record. The start must refuse naming the coin database; then -reindex-chainstate
            must answer every sampled `gettxout` as the uncut copy does, and a block spending the
            coins the 28 blocks made, built on the uncut copy, must connect.
cut-table   A coin table cut to half its size while the node has it open, then met by one caller
            (cut-block: a submitted block spending coins of the oldest tables; cut-muhash:
            `gettxoutsetinfo muhash`; cut-dump: `dumptxoutset`; cut-scan: `scantxoutset`;
            cut-flush: blocks with many new coins until a flush or LevelDB's own compaction meets
            it; cut-compact: a restart with -forcecompactdb): no "A fatal internal error", and
            stderr or `warnings` name the coin database and -reindex-chainstate; the next plain
            start refuses likewise; after -reindex-chainstate the template's tip and coin hash.
index-refusals  The block index's largest table cut short (index-cut) or a byte of it flipped
            (index-flip), the node stopped: the start's refusal names -reindex and not
            -reindex-chainstate.
reindex-fail  The block index alone on the failing disk, every write of that disk failing once a
            -reindex is under way; then the writes succeed again and a plain start must not come
            up at height 0 (it resumes the reindex, or refuses naming -reindex).
kills       --kills SIGKILLs at random moments of blocks spending coins, each followed by a
            flush, and --first-kills kills in a new data directory's first second: every restart
            must come up plain, and the lost-edit check must never fire.

    sudo scripts/node_db_bars.py [--bars eio-start-coins,...] [--runs 5] [--template DIR]
"""

import hashlib
import hmac
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

import leveldb_manifest  # noqa: E402
from node_failing_disk import FailingDisk, extents, run  # noqa: E402
from node_power_cut_images import TEST_XPUB_PREFIX, mine_coin_rich_chain  # noqa: E402
from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.helpers import PAYOUT_KEY, payout_address, payout_wif  # noqa: E402
from test_framework.keys import SECP256K1_N, base58check, wif  # noqa: E402
from test_framework.node import RPCError, TestNode  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

TEMPLATE_ARGS = ["-dbcache=4", "-dbfilesize=1"]
CUT_CALLERS = ["cut-block", "cut-muhash", "cut-dump", "cut-scan", "cut-flush", "cut-compact"]
BARS = ["eio-start-coins", "eio-start-index", "eio-run-muhash", "eio-run-block", "manifest", *CUT_CALLERS,
        "index-cut", "index-flip", "reindex-fail", "kills"]
#: What the node says of damage of the coin database and of a lost MANIFEST edit.
COINS_DAMAGED = "The coin database is damaged"
LOST_EDIT = "has lost an edit of its MANIFEST"
FATAL = "A fatal internal error"


def payee_secret(index):
    """The private key of the template's payee `index`: the non-hardened child of the payout key
    (whose secret is 1) under the chain code mine_coin_rich_chain gives its extended key."""
    chain_code = bytes([2]) * 32
    digest = hmac.new(chain_code, bytes.fromhex(PAYOUT_KEY) + struct.pack(">I", index), hashlib.sha512).digest()
    return ((int.from_bytes(digest[:32], "big") + 1) % SECP256K1_N).to_bytes(32, "big")


def tables(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".ldb"))


def drop_cached_pages(paths):
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            continue  # compacted away meanwhile
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def exit_name(code):
    if code is None:
        return "running"
    if code < 0:
        return signal.Signals(-code).name
    return f"exit {code}"


def read_stderr(node):
    with open(os.path.join(node.datadir, "stderr.txt"), encoding="utf8", errors="replace") as f:
        return f.read()


def describe_edit(edit):
    """The log number and the added tables (number, size) of a version edit."""
    fields = leveldb_manifest.parse_edit(edit)
    return fields.get("log"), [(number, size) for _, number, size, *_ in fields["added"]]


class DbBars(HalmiretTestFramework):
    # One node at a time; the count makes the port probe look for a free pair.
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--bars", default=",".join(BARS))
        parser.add_argument("--runs", type=int, default=5)
        parser.add_argument("--blocks", type=int, default=231)
        parser.add_argument("--coins", type=int, default=770)
        parser.add_argument("--kills", type=int, default=30)
        parser.add_argument("--first-kills", type=int, default=10)
        parser.add_argument("--template", help="the template's folder: made there if missing, else used")

    # ---- nodes -----------------------------------------------------------------------------

    def node_at(self, base_dir):
        node = TestNode(0, base_dir, self.options.node, *self.new_ports(0), self.timeout_factor)
        node.new_ports = lambda: self.new_ports(0)
        return node

    def copy_of_template(self, base_dir):
        os.makedirs(base_dir, exist_ok=True)
        shutil.copytree(os.path.join(self.template, "node0"), os.path.join(base_dir, "node0"), dirs_exist_ok=True)
        return self.node_at(base_dir)

    def make_template(self):
        folder = self.options.template or os.path.join(self.tmpdir, "template")
        self.template = folder
        if os.path.exists(os.path.join(folder, "node0", "regtest", "chainstate")):
            return
        node = self.node_at(folder)
        node.start(TEMPLATE_ARGS)
        mine_coin_rich_chain(node, self.options.blocks, self.options.coins)
        node.stop()
        node.start(TEMPLATE_ARGS)
        node.stop()

    def template_facts(self):
        node = self.copy_of_template(os.path.join(self.tmpdir, "facts"))
        node.start(TEMPLATE_ARGS)
        self.tip = node.rpc("getbestblockhash")
        self.height = node.rpc("getblockcount")
        self.muhash = node.rpc("gettxoutsetinfo", "muhash", timeout=300)["muhash"]
        self.address = payout_address(node)
        self.coins = node.rpc("gettxoutsetinfo", "none", timeout=300)["txouts"]
        # A block over the tip spending the change of the oldest payments, coins held by the
        # oldest tables: built here, submitted to a node whose tables cannot be read.
        inputs, prevouts, total = [], [], 0
        for height in range(101, 131):
            tx = node.rpc("getblock", node.rpc("getblockhash", height), 2)["tx"][1]
            out = tx["vout"][-1]
            inputs.append({"txid": tx["txid"], "vout": out["n"]})
            prevouts.append({"txid": tx["txid"], "vout": out["n"], "scriptPubKey": out["scriptPubKey"]["hex"],
                             "amount": out["value"]})
            total += round(out["value"] * 10**8)
        raw = node.rpc("createrawtransaction", inputs, [{self.address: f"{(total - 10**6) / 10**8:.8f}"}])
        signed = node.rpc("signrawtransactionwithkey", raw, [payout_wif()], prevouts)["hex"]
        self.spending_block = node.rpc("generateblock", self.address, [signed], False)["hex"]
        node.stop()
        shutil.rmtree(os.path.join(self.tmpdir, "facts"))
        self.log(f"template: height {self.height}, {self.coins} coins, muhash {self.muhash[:16]}")

    def plain_start_matches(self, node):
        """After the mend: a plain start at the template's tip with its coin hash."""
        try:
            node.start(TEMPLATE_ARGS)
        except TestFailure as e:
            return f"no plain start: {str(e).splitlines()[0][:200]}"
        try:
            tip, muhash = node.rpc("getbestblockhash"), node.rpc("gettxoutsetinfo", "muhash", timeout=300)["muhash"]
        finally:
            node.rpc("stop")
            code = node.reap(timeout=120)
        if code != 0:
            return f"the plain start's stop exited {exit_name(code)}"
        if tip != self.tip or muhash != self.muhash:
            return f"started at another tip or coin hash ({tip[:16]}, {muhash[:16]})"
        return None

    # ---- the failing disk -----------------------------------------------------------------

    def eio_run(self, bar, i):
        folder_name = ("blocks", "index") if bar == "eio-start-index" else ("chainstate",)
        node = self.copy_of_template(os.path.join(self.tmpdir, f"{bar}-{i}", "data"))
        folder = node.path(*folder_name)
        # The database alone on the failing disk: a read of the disk that the I/O scheduler merged
        # from two files' requests fails for both, which would put the failure on another file.
        disk = FailingDisk(self.server, os.path.join(self.tmpdir, f"{bar}-{i}"))
        disk.mount_point = folder
        held = folder + ".held"
        os.rename(folder, held)
        outcome = {}
        try:
            disk.create()
            os.rmdir(os.path.join(folder, "lost+found"))
            for name in os.listdir(held):
                shutil.copy2(os.path.join(held, name), folder)
            shutil.rmtree(held)
            answer = None
            if bar.startswith("eio-start"):
                disk.remount()
                ranges = [r for path in tables(folder) for r in extents(path)]
                disk.fail_reads(ranges)
                node.start(TEMPLATE_ARGS, wait_for_rpc=False)
                try:
                    code = node.process.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    code = None
            else:
                node.start(TEMPLATE_ARGS)
                # The open's own compaction may still replace tables: the ones left once it settled.
                time.sleep(3)
                ranges = [r for path in tables(folder) for r in extents(path)]
                disk.fail_reads(ranges)
                drop_cached_pages(tables(folder))
                try:
                    if bar == "eio-run-muhash":
                        node.rpc("gettxoutsetinfo", "muhash", timeout=300)
                        answer = "answered"
                    else:
                        answer = repr(node.rpc("submitblock", self.spending_block, timeout=120))
                except RPCError as e:
                    answer = f"error: {e}"[:160]
                except (ConnectionError, OSError) as e:
                    answer = f"no answer: {type(e).__name__}"
                try:
                    code = node.process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    code = None
            if code is None:
                warnings = node.rpc("getblockchaininfo")["warnings"] if bar.startswith("eio-run") else ""
                node.process.kill()
                outcome["warnings"] = repr(warnings)[:160]
            node.reap()
            failed_reads = int(re.search(r"(\d+) reads failed", disk.status()).group(1))
            disk.lift()
            log = node.debug_log()[node.log_start:]
            err = read_stderr(node)
            named = re.search(r"\d{6}\.ldb[^\n]*Input/output error|Input/output error[^\n]*\d{6}\.ldb", log)
            outcome.update({"exit": exit_name(code), "failed_reads": failed_reads,
                            "log_names_table_and_eio": bool(named), "stderr": repr(err.strip()[-300:])})
            with open(os.path.join(self.tmpdir, f"{bar}-{i}", "stderr.txt"), "w") as f:
                f.write(err)
            if answer is not None:
                outcome["answer"] = answer
            faults = []
            # A read during validation that fails ends the node by its error catcher's abort.
            aborted = code == -signal.SIGABRT and "Error reading from database" in log
            if aborted:
                outcome["abort_line"] = repr(next(line for line in log.splitlines()
                                                  if "Error reading from database" in line)[20:220])
            if code is None or code == 0:
                faults.append("the node did not stop")
            elif code < 0 and not aborted:
                faults.append(f"died by {exit_name(code)}")
            if not named:
                faults.append("debug.log names no table with Input/output error")
            if not err.strip():
                faults.append("nothing on stderr")
            # A disk that fails is no internal fault, but it is what the stop says of a failed
            # flush: noted, not judged.
            outcome["fatal_internal_error_text"] = FATAL in log or FATAL in err
            disk.remount()
            mended = self.plain_start_matches(node)
            if mended:
                faults.append(mended)
            if faults:
                outcome["fault"] = "; ".join(faults)
        finally:
            node.kill_if_running()
            disk.teardown()
        if not outcome.get("fault"):
            shutil.rmtree(os.path.join(self.tmpdir, f"{bar}-{i}"), ignore_errors=True)
        return outcome

    # ---- the cut MANIFEST -------------------------------------------------------------------

    def spend_payments(self, node, height, count, first=0):
        """Mines a block whose one transaction spends outputs first..first+count-1 of the payment
        made in block `height`; answers that transaction's id."""
        tx = node.rpc("getblock", node.rpc("getblockhash", height), 2)["tx"][1]
        # The payment's last output is its change, not a payee's.
        outs = tx["vout"][first:min(first + count, self.options.coins)]
        inputs = [{"txid": tx["txid"], "vout": o["n"]} for o in outs]
        prevouts = [{"txid": tx["txid"], "vout": o["n"], "scriptPubKey": o["scriptPubKey"]["hex"],
                     "amount": o["value"]} for o in outs]
        total = sum(round(o["value"] * 10**8) for o in outs)
        fee = 300 * count
        raw = node.rpc("createrawtransaction", inputs, [{self.address: f"{(total - fee) / 10**8:.8f}"}])
        keys = [wif(payee_secret(o["n"])) for o in outs]
        signed = node.rpc("signrawtransactionwithkey", raw, keys, prevouts, timeout=120)
        if not signed["complete"]:
            raise TestFailure(f"the spend of block {height}'s payment is not signed: {signed.get('errors', '')[:1]}")
        node.rpc("generateblock", self.address, [signed["hex"]], timeout=120)
        return node.rpc("decoderawtransaction", signed["hex"])["txid"], [(i["txid"], i["vout"]) for i in inputs]

    def manifest_run(self, i):
        base = os.path.join(self.tmpdir, f"manifest-{i}")
        node = self.copy_of_template(os.path.join(base, "cut"))
        outcome = {}
        try:
            node.start(TEMPLATE_ARGS)
            created, spent = [], []
            for j in range(28):
                txid, inputs = self.spend_payments(node, 101 + j, 400 if j < 3 else 770)
                created.append((txid, 0))
                spent.extend(inputs)
            node.rpc("gettxoutsetinfo", "none", timeout=300)
            node.rpc("generatetoaddress", 7, self.address, timeout=120)
            node.rpc("gettxoutsetinfo", "none", timeout=300)
            node.stop()
            uncut = os.path.join(base, "uncut")
            shutil.copytree(os.path.join(base, "cut"), uncut)
            chainstate = node.path("chainstate")
            with open(os.path.join(chainstate, "CURRENT")) as f:
                manifest = os.path.join(chainstate, f.read().strip())
            records = leveldb_manifest.records(manifest)
            start, end, edit = records[-1]
            log, added = describe_edit(edit)
            before, _ = describe_edit(records[-2][2]) if len(records) > 1 else (None, [])
            outcome["last_edit"] = f"log {log}, adds {added}, the edit before names log {before}"
            with open(manifest, "r+b") as f:
                f.truncate(start + (end - start) // 2)

            node.start(TEMPLATE_ARGS, wait_for_rpc=False)
            try:
                code = node.process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                code = None
            faults = []
            err = read_stderr(node)
            if code is None:
                wait_until(lambda: os.path.exists(node.path(".cookie")), timeout=60, what="the cookie")
                node.wait_for_rpc()
                faults.append("the cut start came up")
                outcome["warnings"] = repr(node.rpc("getblockchaininfo")["warnings"])[:120]
                answers = self.gettxout_answers(node, created, spent)
                node.stop()
            else:
                node.reap()
                answers = None
                if "coin database" not in err:
                    faults.append("the refusal names no coin database")
            outcome.update({"exit": exit_name(code), "stderr": repr(err.strip()[-220:])})

            other = self.node_at(uncut)
            other.start(TEMPLATE_ARGS)
            expected = self.gettxout_answers(other, created, spent)
            prevouts = [{"txid": t, "vout": v} for t, v in created]
            total = sum(round(other.rpc("gettxout", t, v)["value"] * 10**8) for t, v in created)
            raw = other.rpc("createrawtransaction", prevouts, [{self.address: f"{(total - 10**5) / 10**8:.8f}"}])
            signed = other.rpc("signrawtransactionwithkey", raw, [payout_wif()])["hex"]
            block_c = other.rpc("generateblock", self.address, [signed], False)
            other.stop()
            if answers is not None and answers != expected:
                faults.append(f"{sum(a != b for a, b in zip(answers, expected))} gettxout answers differ")

            node.start([*TEMPLATE_ARGS, "-reindex-chainstate"])
            wait_until(lambda: node.rpc("getblockcount") == other_height(expected), timeout=300,
                       what="the rebuilt chain state")
            node.stop()
            node.start(TEMPLATE_ARGS)
            rebuilt = self.gettxout_answers(node, created, spent)
            if rebuilt != expected:
                faults.append(f"after the rebuild {sum(a != b for a, b in zip(rebuilt, expected))} answers differ")
            submitted = node.rpc("submitblock", block_c["hex"], timeout=120)
            connected = node.rpc("getbestblockhash") == block_c["hash"]
            outcome["C"] = "connected" if connected else f"not connected ({submitted})"
            if not connected:
                faults.append("C does not connect")
            node.stop()
            if faults:
                outcome["fault"] = "; ".join(faults)
        finally:
            node.kill_if_running()
        shutil.rmtree(base, ignore_errors=True)
        return outcome

    @staticmethod
    def gettxout_answers(node, created, spent):
        """gettxout of every created and of 25 spent coins, and the height, for comparison."""
        sample = created + spent[::max(1, len(spent) // 25)][:25]
        answers = [node.rpc("gettxout", t, v) for t, v in sample]
        return [(a["value"], a["confirmations"]) if a else None for a in answers] + [node.rpc("getblockcount")]

    # ---- damage met at run time ----------------------------------------------------------

    def cut_run(self, caller, i):
        base = os.path.join(self.tmpdir, f"{caller}-{i}")
        node = self.copy_of_template(base)
        outcome, faults = {}, []
        try:
            node.start(TEMPLATE_ARGS)
            time.sleep(2)
            victim = max(tables(node.path("chainstate")), key=os.path.getsize)
            size = os.path.getsize(victim)
            os.truncate(victim, size // 2)
            outcome["cut"] = f"{os.path.basename(victim)} {size} -> {size // 2}"
            answer = None
            try:
                if caller == "cut-block":
                    answer = repr(node.rpc("submitblock", self.spending_block, timeout=120))
                elif caller == "cut-muhash":
                    answer = repr(node.rpc("gettxoutsetinfo", "muhash", timeout=300))[:80]
                elif caller == "cut-dump":
                    answer = repr(node.rpc("dumptxoutset", os.path.join(base, "utxo.dat"), "latest", timeout=300))[:80]
                elif caller == "cut-scan":
                    answer = repr(node.rpc("scantxoutset", "start", [f"addr({self.address})"], timeout=300))[:80]
                elif caller == "cut-flush":
                    for _ in range(60):
                        if node.process.poll() is not None:
                            break
                        self.pay_many(node)
                    answer = "mined"
                else:
                    node.rpc("stop")
                    node.reap(timeout=120)
                    node.start([*TEMPLATE_ARGS, "-forcecompactdb=1"], wait_for_rpc=False)
                    wait_until(lambda: node.process.poll() is not None
                               or "Done loading" in node.debug_log()[node.log_start:],
                               timeout=120, what="the compacting start")
                    answer = "the start ended"
                    if node.process.poll() is None:
                        node.wait_for_rpc()
                        node.rpc("generatetoaddress", 1, self.address, timeout=120)
                        answer = "mined after the compaction"
            except RPCError as e:
                answer = f"error: {e}"[:240]
            except (ConnectionError, OSError) as e:
                answer = f"no answer: {type(e).__name__}"
            outcome["answer"] = answer
            warnings = ""
            try:
                code = node.process.wait(timeout=60) if node.process is not None else None
            except subprocess.TimeoutExpired:
                code = None
                try:
                    warnings = node.rpc("getblockchaininfo")["warnings"]
                except Exception:  # noqa: BLE001 - it stops meanwhile
                    pass
                node.rpc("stop")
                node.process.wait(timeout=120)
            if node.process is not None:
                node.reap()
            log = node.debug_log()[node.log_start:]
            err = read_stderr(node)
            said = err + " " + warnings
            outcome.update({"exit": exit_name(code), "stderr": repr(err.strip()[-260:]),
                            "warnings": repr(warnings)[:200]})
            if FATAL in log or FATAL in err:
                faults.append("a fatal internal error")
            if "coin database" not in said or "-reindex-chainstate" not in said:
                faults.append("neither stderr nor warnings name the coin database and -reindex-chainstate")
            if re.search(r"Finished database compaction of \S*chainstate", log) and "damaged" in log:
                faults.append("a failed compaction logged as finished")
            if code is not None and code < 0 and not (code == -signal.SIGABRT and "Error reading from database" in log):
                faults.append(f"died by {exit_name(code)}")
            if code is None:
                outcome["note"] = "the node ran on"
            node.start(TEMPLATE_ARGS, wait_for_rpc=False)
            try:
                again = node.process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                again = None
                node.process.kill()
            node.reap()
            err = read_stderr(node)
            outcome["plain_start"] = f"{exit_name(again)} {err.strip()[-160:]!r}"
            if again is None or "-reindex-chainstate" not in err:
                faults.append("the next plain start does not refuse naming -reindex-chainstate")
            node.start([*TEMPLATE_ARGS, "-reindex-chainstate"])
            wait_until(lambda: node.rpc("getblockcount") == self.height, timeout=300, what="the rebuilt chain state")
            node.rpc("stop")
            node.reap(timeout=120)
            mended = self.plain_start_matches(node)
            if mended:
                faults.append(mended)
        finally:
            node.kill_if_running()
        if faults:
            outcome["fault"] = "; ".join(faults)
        else:
            shutil.rmtree(base, ignore_errors=True)
        return outcome

    def pay_many(self, node):
        """A block paying --coins new coins from a mature coinbase, as the template's blocks do."""
        if not hasattr(self, "payees"):
            xpub = base58check(TEST_XPUB_PREFIX + bytes(9) + bytes([2]) * 32 + bytes.fromhex(PAYOUT_KEY))
            descriptor = node.rpc("getdescriptorinfo", f"wpkh({xpub}/*)")["descriptor"]
            self.payees = node.rpc("deriveaddresses", descriptor, [0, self.options.coins - 1])
        height = node.rpc("getblockcount")
        coinbase = node.rpc("getblock", node.rpc("getblockhash", height - 99), 2)["tx"][0]
        value, script = coinbase["vout"][0]["value"], coinbase["vout"][0]["scriptPubKey"]["hex"]
        outputs = [{payee: "0.00001000"} for payee in self.payees]
        change = round(value * 10**8) - 1000 * len(self.payees) - 100000
        outputs.append({self.address: f"{change / 10**8:.8f}"})
        raw = node.rpc("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}], outputs)
        signed = node.rpc("signrawtransactionwithkey", raw, [payout_wif()],
                          [{"txid": coinbase["txid"], "vout": 0, "scriptPubKey": script, "amount": value}])
        node.rpc("generateblock", self.address, [signed["hex"]], timeout=120)

    # ---- the block index's refusals and a failed reindex ----------------------------------

    def index_refusal_run(self, kind, i):
        base = os.path.join(self.tmpdir, f"{kind}-{i}")
        node = self.copy_of_template(base)
        victim = max(tables(node.path("blocks", "index")), key=os.path.getsize)
        if kind == "index-cut":
            os.truncate(victim, os.path.getsize(victim) // 2)
        else:
            with open(victim, "r+b") as f:
                f.seek(os.path.getsize(victim) // 3)
                byte = f.read(1)[0]
                f.seek(os.path.getsize(victim) // 3)
                f.write(bytes([byte ^ 0x5A]))
        node.start(TEMPLATE_ARGS, wait_for_rpc=False)
        try:
            code = node.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            code = None
            node.process.kill()
        node.reap()
        err = read_stderr(node)
        outcome = {"exit": exit_name(code), "stderr": repr(err.strip()[-260:])}
        faults = []
        if code is None:
            faults.append("the start came up")
        if "-reindex" not in err or "-reindex-chainstate" in err:
            faults.append("the refusal does not name -reindex alone")
        if faults:
            outcome["fault"] = "; ".join(faults)
        else:
            shutil.rmtree(base, ignore_errors=True)
        return outcome

    def reindex_fail_run(self, i):
        base = os.path.join(self.tmpdir, f"reindex-fail-{i}")
        node = self.copy_of_template(os.path.join(base, "data"))
        folder = node.path("blocks", "index")
        disk = FailingDisk(self.server, base)
        disk.mount_point = folder
        held = folder + ".held"
        os.rename(folder, held)
        outcome, faults = {}, []
        try:
            disk.create()
            os.rmdir(os.path.join(folder, "lost+found"))
            for name in os.listdir(held):
                shutil.copy2(os.path.join(held, name), folder)
            shutil.rmtree(held)
            node.start([*TEMPLATE_ARGS, "-reindex"], wait_for_rpc=False)
            wait_until(lambda: "Reindexing block file" in node.debug_log()[node.log_start:]
                       or node.process.poll() is not None, timeout=60, what="the reindex")
            time.sleep(random.uniform(0, 1))
            disk.fail([(0, 256 << 20)])
            try:
                code = node.process.wait(timeout=180)
            except subprocess.TimeoutExpired:
                code = None
                node.process.kill()
            node.reap()
            outcome.update({"exit": exit_name(code), "failed_writes": disk.failed_writes(),
                            "stderr": repr(read_stderr(node).strip()[-200:])})
            disk.lift()
            disk.remount()
            node.start(TEMPLATE_ARGS, wait_for_rpc=False)
            time.sleep(1)
            if node.process.poll() is not None:
                node.reap()
                err = read_stderr(node)
                outcome["plain_start"] = f"refused {err.strip()[-200:]!r}"
                if "-reindex" not in err or "-reindex-chainstate" in err:
                    faults.append("the refusal does not name -reindex alone")
            else:
                node.wait_for_rpc()
                heights = []
                deadline = time.monotonic() + 180
                while time.monotonic() < deadline:
                    heights.append(node.rpc("getblockcount"))
                    if heights[-1] == self.height:
                        break
                    time.sleep(1)
                outcome["plain_start"] = f"heights {heights[0]}..{heights[-1]}"
                if heights[-1] != self.height:
                    faults.append(f"the plain start stays at height {heights[-1]}")
                node.rpc("stop")
                node.reap(timeout=120)
                mended = self.plain_start_matches(node)
                if mended:
                    faults.append(mended)
        finally:
            node.kill_if_running()
            disk.teardown()
        if faults:
            outcome["fault"] = "; ".join(faults)
        else:
            shutil.rmtree(base, ignore_errors=True)
        return outcome

    # ---- kills ------------------------------------------------------------------------------

    def kills(self):
        base = os.path.join(self.tmpdir, "kills")
        node = self.copy_of_template(base)
        state = {"height": 101, "first": 0}
        stop = threading.Event()
        outcomes = []

        def mine():
            while not stop.is_set():
                try:
                    self.spend_payments(node, state["height"], 100, state["first"])
                    node.rpc("gettxoutsetinfo", "none", timeout=120)
                except (RPCError, TestFailure):
                    pass  # spent before the last kill, or the node is stopping
                except Exception:  # noqa: BLE001 - the kill
                    return
                state["first"] += 100
                if state["first"] >= self.options.coins:
                    state["height"], state["first"] = state["height"] + 1, 0

        for k in range(self.options.kills):
            node.start(TEMPLATE_ARGS)
            stop.clear()
            miner = threading.Thread(target=mine, daemon=True)
            miner.start()
            time.sleep(random.uniform(0.5, 5))
            stop.set()
            node.kill()
            miner.join(timeout=60)
            outcomes.append(self.restart_plain(node, f"kill {k}"))
        node.kill_if_running()
        shutil.rmtree(base, ignore_errors=True)
        for k in range(self.options.first_kills):
            fresh = self.node_at(os.path.join(self.tmpdir, f"first-{k}"))
            fresh.start(TEMPLATE_ARGS, wait_for_rpc=False)
            time.sleep(random.uniform(0, 1))
            fresh.kill()
            outcomes.append(self.restart_plain(fresh, f"first-second kill {k}"))
            shutil.rmtree(os.path.join(self.tmpdir, f"first-{k}"), ignore_errors=True)
        sound = sum(1 for o in outcomes if o)
        self.log(f"kills: {sound} of {len(outcomes)} restarts plain with no lost-edit check")
        return sound == len(outcomes)

    def restart_plain(self, node, what):
        try:
            node.start(TEMPLATE_ARGS)
            height = node.rpc("getblockcount")
            node.stop()
        except TestFailure as e:
            node.kill_if_running()
            self.log(f"{what}: no plain restart: {str(e).splitlines()[0][:200]}")
            return False
        log = node.debug_log()
        fired = LOST_EDIT in log or COINS_DAMAGED in log
        self.log(f"{what}: restarted at height {height}" + ("; the lost-edit check fired" if fired else ""))
        return not fired

    # ---- driver -----------------------------------------------------------------------------

    def run_test(self):
        bars = self.options.bars.split(",")
        unknown = set(bars) - set(BARS)
        if unknown:
            raise TestFailure(f"no bar {', '.join(sorted(unknown))}; bars: {', '.join(BARS)}")
        self.make_template()
        self.template_facts()
        sound = True
        if any(b.startswith("eio") or b == "reindex-fail" for b in bars):
            if os.geteuid() != 0:
                raise TestFailure("the failing disk needs FUSE, a loop device and mount: run as root")
            self.server = os.path.join(self.tmpdir, "failing_disk_fuse")
            flags = run("pkg-config", "fuse3", "--cflags", "--libs").split()
            run("cc", "-O2", "-o", self.server, os.path.join(HERE, "failing_disk_fuse.c"), *flags)
        for bar in [b for b in bars if b != "kills"]:
            good = 0
            for i in range(self.options.runs):
                try:
                    if bar == "manifest":
                        outcome = self.manifest_run(i)
                    elif bar in CUT_CALLERS:
                        outcome = self.cut_run(bar, i)
                    elif bar.startswith("index-"):
                        outcome = self.index_refusal_run(bar, i)
                    elif bar == "reindex-fail":
                        outcome = self.reindex_fail_run(i)
                    else:
                        outcome = self.eio_run(bar, i)
                except TestFailure as e:
                    outcome = {"fault": str(e).splitlines()[0][:300]}
                good += not outcome.get("fault")
                self.log(f"{bar} {i}: " + ", ".join(f"{k}={v}" for k, v in outcome.items()))
            self.log(f"{bar}: {good} of {self.options.runs} runs sound (load {os.getloadavg()[0]:.1f})")
            sound &= good == self.options.runs
        if "kills" in bars:
            sound &= self.kills()
        if not sound:
            raise TestFailure("unsound runs")


def other_height(answers):
    return answers[-1]


if __name__ == "__main__":
    DbBars().main()
