#!/usr/bin/env python3
"""Chaos soak of pelvane against the Zanth server simulator and the webhook inbox.

The simulator serves a live feed that this driver fills at a steady pace, and faults the plugin API
at random (failure statuses, resets, hangs, clips cut mid-body, wrong media types, oversized
declared lengths, slow bodies); the inbox fails, loses its answer after storing, hangs or answers
before reading, also at random; pelvane is killed with SIGKILL, or stopped with SIGTERM, at random
moments and restarted, and its state directory is now and then replaced by a file for a few seconds
so that cursor saves fail. Both chaos modes are deterministic from the seed; the timing is not.

At the end it checks:
  - every matching detection reached the inbox at least once, every accepted clip intact (CRC-32 of
    each delivery, and the stored file byte for byte against the simulator's synthetic stream), and
    its metadata right; nothing else was delivered;
  - no detection was skipped: each delivery comes after all matching detections with smaller ids;
  - every read of the cursor file, during the run and after each exit, found one complete cursor
    that never moved back, and every leftover temporary cursor file is empty or complete;
  - no delivery starts after the cursor file already covered its detection (unless a save failed
    after its rename, which leaves the file ahead of the running service);
  - every repeat of a delivery id is explained by a lost destination answer, a failed cursor save
    or a kill between the two deliveries;
  - pelvane exited only when told, with status 0 after SIGTERM; its log holds only its WARN records
    and never a token or URL password.
It prints the figures and exits with status 1 when a check failed.

With the policies for unattended sites (--give-up-after, --cooldown-seconds,
--clip-ready-delay-seconds) pelvane runs with GIVE_UP_AFTER, COOLDOWN_SECONDS and
CLIP_READY_DELAY_SECONDS set, and the driver now and then queues as many "404" clip answers as
GIVE_UP_AFTER names, so that incidents are set aside. The checks then account for what the
policies leave undelivered on purpose:
  - each matching detection is delivered, set aside (a line of dead-letters.jsonl) or passed over
    by the cooldown, as a replay of the feed in order says: a detection is passed over when the
    last delivery of its label (trimmed, lower-cased) lies less than the cooldown before its clip
    anchor; a set-aside one notes no delivery. Nothing passed over is delivered;
  - each set-aside incident's line names GIVE_UP_AFTER attempts and a refusal, and the simulator's
    request log shows that many refused clip requests for its window (404, a wrong media type, a
    length over the cap) as the last ones before it was set aside, with no delivery of it between;
  - no clip was asked for before its window's end plus the ready delay;
  - the log holds an ERROR "set aside" record per set-aside incident besides the WARN records.

Usage: soak.py --detections N --seconds S (--bin BUILD_DIR | --pelvane P --zanth-sim Z
               --webhook-inbox W) [--seed N] [...]; see --help.
"""

import argparse
import base64
import ctypes
import datetime
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

CAMERA = "soak-cam"
LABELS_ALLOWED = ("person", "car")
MINIMUM_CONFIDENCE = 0.5
PRE_ROLL_S = 2
POST_ROLL_S = 3
ZANTH_TOKEN = "zt-soak-4c1f9e07"
DESTINATION_TOKEN = "dt-soak-7b2e01c3"
ZANTH_USER, ZANTH_PASSWORD = "soakuser", "zpw-soak-91ad5f"
DESTINATION_USER, DESTINATION_PASSWORD = "hookuser", "dpw-soak-3e6b2a"
SECRETS = [ZANTH_TOKEN, DESTINATION_TOKEN, ZANTH_PASSWORD, DESTINATION_PASSWORD] + [
    base64.b64encode(f"{u}:{p}".encode()).decode()
    for u, p in ((ZANTH_USER, ZANTH_PASSWORD), (DESTINATION_USER, DESTINATION_PASSWORD))
]

LOG_LINE = re.compile(
    r'time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)) level=(ERROR|WARN) '
    r'msg=("[^"]*"|[^ "]+)(?: delivery_id=([^ "]+))? err=("(?:[^"\\]|\\.)*"|[^ "]+)$')
WARN_RECORDS = {"poll", '"save cursor"', "heartbeat"}
SET_ASIDE_RECORD = '"set aside"'
TEMP_CURSOR = re.compile(r"^\.cursor-[0-9]{1,10}$")
DEAD_LETTERS = "dead-letters.jsonl"
# One request of the simulator's log (--verbose).
SIM_REQUEST = re.compile(
    r'^time=(\S+) level=INFO msg=request method=GET '
    r'target="?/api/plugin/recordings/[^/]+/[^/]+/clip\.mp4\?from=(\d+)&to=(\d+)"? '
    r'status=(\d+)(?: fault=(\S+))?$')
# What makes a clip answer a refusal: no recording, the wrong media type, a length over the cap.
REFUSED_CLIP_STATUSES = {404, 410}
REFUSED_CLIP_FAULTS = {"content_type", "content_length"}

# A delivery written to its socket just before a kill reaches the inbox, and is stamped, after
# it: the kernel still sends what the killed process had written. So a kill explains a repeat
# when it came at most this long before the inbox began reading the earlier delivery.
KILL_SLACK_MS = 1000

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


# ---- the simulator's synthetic clips ----

def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def clip_seed(seed, from_ms, to_ms):
    return mix64(mix64(seed ^ (from_ms & MASK)) ^ (to_ms & MASK))


def synthetic_bytes(seed, size):
    words = (size + 7) // 8
    data = struct.pack(f"<{words}Q", *[mix64((seed + (k + 1) * GAMMA) & MASK)
                                        for k in range(words)])
    return data[:size]


def now_ms():
    return time.time_ns() // 1_000_000


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="pelvane-soak-")
        self.state = os.path.join(self.work, "state")
        self.blocked = os.path.join(self.work, "state.blocked")
        self.cursor_path = os.path.join(self.state, "cursor.json")
        self.inbox_dir = os.path.join(self.work, "inbox")
        self.journal_path = os.path.join(self.work, "journal.jsonl")
        self.violations = []
        self.peers = {}  # name -> Popen
        self.pelvane = None
        self.run_no = 0
        # The feed: id -> detection; the matching ids in feed order.
        self.detections = {}
        self.matching = []
        self.matching_set = set()
        self.last_time_ms = 0
        # Journal entries in file order, and the ids stored so far.
        self.journal = []
        self.journal_offset = 0
        self.journal_rest = b""
        self.stored_ids = set()
        # Events.
        self.kills = []  # {"t_ms", "signal", "run", "exit", "shutdown_s"}
        self.runs = []  # {"run", "start_ms", "end_ms", "stderr"}
        self.outages = []  # (start_ms, end_ms)
        self.outage_since = None
        self.cursor_reads = 0
        self.cursor_max = (0, 0)  # (from_ms, after_id)
        # (time the read ended, after_id) whenever a read found a larger after_id.
        self.cursor_timeline = []
        self.leftovers = set()
        self.samples = {"rss_kib": 0, "threads": 0, "fds": 0}
        # Policies: refusals queued at the simulator, and what the replay decided per detection.
        self.refusals_queued = 0
        self.decisions = {}  # id -> "delivered", "set aside" or "cooled"
        self.dead_letters = []  # the decoded lines of the dead-letter file
        self.dead_letter_lines = []
        self.delivered_at = {}  # id -> begin_ms of each 2xx delivery, in journal order

    def policies(self):
        a = self.args
        return (a.give_up_after is not None or a.cooldown_seconds is not None
                or a.clip_ready_delay_seconds is not None)

    # ---- helpers ----

    def violation(self, text):
        if len(self.violations) < 200:
            self.violations.append(text)
        print(f"soak: VIOLATION {text}", file=sys.stderr, flush=True)

    def binary(self, name):
        explicit = getattr(self.args, name.replace("-", "_"))
        if explicit:
            return explicit
        sub = {"pelvane": "plugins/pelvane/cmd/pelvane", "zanth-sim": "tools/zanth-sim",
               "webhook-inbox": "tools/webhook-inbox"}[name]
        return os.path.join(self.args.bin, sub, name)

    def start_peer(self, name, argv, ready_prefix):
        out = open(os.path.join(self.work, f"{name}.out"), "wb")
        err = open(os.path.join(self.work, f"{name}.err"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        out.close()
        err.close()
        self.peers[name] = proc
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(os.path.join(self.work, f"{name}.out")) as f:
                for line in f:
                    if line.startswith(ready_prefix):
                        return line[len(ready_prefix):].strip()
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{name} did not start: " + self.tail(f"{name}.err"))

    def tail(self, name, lines=20):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def control(self, method, path, body=None):
        req = urllib.request.Request(self.sim_url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=30) as res:
            return json.loads(res.read())

    # ---- the feed ----

    def add_detections(self, count):
        batch = []
        t = max(self.last_time_ms, now_ms())
        for _ in range(count):
            n = len(self.detections) + 1
            if self.rng.random() < 0.7:  # the rest share the time of the one before
                t += 1
            label = self.rng.choice(["person", "car", "dog", "cat", " Person ", "CAR", "bird"])
            confidence = self.rng.choice([0.3, 0.45, 0.5, 0.51, 0.7, 0.88, 0.99])
            playback = t - self.rng.randrange(0, 2000) if self.rng.random() < 0.5 else 0
            d = {"id": str(n), "time_ms": t, "playback_ms": playback, "channel": 1,
                 "event_type": "object", "label": label, "confidence": confidence,
                 "source": "soak", "snapshot_url": f"http://snapshots.invalid/{n}.jpg"}
            self.detections[d["id"]] = d
            if label.strip().lower() in LABELS_ALLOWED and confidence >= MINIMUM_CONFIDENCE:
                self.matching.append(n)
                self.matching_set.add(n)
            batch.append(d)
        self.last_time_ms = t
        if batch:
            self.control("POST", "/_sim/detections", batch)

    # ---- pelvane ----

    def start_pelvane(self):
        self.run_no += 1
        self.check_cursor_file("before start")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "ZANTH_BASE_URL": f"http://{ZANTH_USER}:{ZANTH_PASSWORD}@{self.sim_hostport}",
            "ZANTH_API_TOKEN": ZANTH_TOKEN,
            "DESTINATION_URL":
                f"http://{DESTINATION_USER}:{DESTINATION_PASSWORD}@{self.inbox_hostport}/incidents",
            "DESTINATION_TOKEN": DESTINATION_TOKEN,
            "CAMERA_ID": CAMERA,
            "LABELS": ",".join(LABELS_ALLOWED),
            "MINIMUM_CONFIDENCE": str(MINIMUM_CONFIDENCE),
            "PRE_ROLL_SECONDS": str(PRE_ROLL_S),
            "POST_ROLL_SECONDS": str(POST_ROLL_S),
            "POLL_SECONDS": "1",
            "ZANTH_PLUGIN_STATE_DIR": self.state,
        }
        for name, value in (("GIVE_UP_AFTER", self.args.give_up_after),
                            ("COOLDOWN_SECONDS", self.args.cooldown_seconds),
                            ("CLIP_READY_DELAY_SECONDS", self.args.clip_ready_delay_seconds)):
            if value is not None:
                env[name] = str(value)
        for k in ("TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        stderr_name = f"pelvane-{self.run_no}.err"
        feed_requests = self.control("GET", "/_sim/stats")["requests"].get("detections", 0)
        err = open(os.path.join(self.work, stderr_name), "wb")
        self.pelvane = subprocess.Popen([self.binary("pelvane")], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        self.runs.append({"run": self.run_no, "start_ms": now_ms(), "end_ms": None,
                          "stderr": stderr_name, "feed_requests_at_start": feed_requests,
                          "polled": False})

    def polled(self):
        """Whether the running pelvane has asked for detections, and so has loaded its cursor: an
        outage before that would fail the load, which ends pelvane with status 2 by design."""
        if not self.runs[-1]["polled"]:
            count = self.control("GET", "/_sim/stats")["requests"].get("detections", 0)
            self.runs[-1]["polled"] = count > self.runs[-1]["feed_requests_at_start"]
        return self.runs[-1]["polled"]

    def sample_pelvane(self):
        pid = self.pelvane.pid
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key == "VmHWM":
                        self.samples["rss_kib"] = max(self.samples["rss_kib"], int(value.split()[0]))
                    elif key == "Threads":
                        self.samples["threads"] = max(self.samples["threads"], int(value))
            self.samples["fds"] = max(self.samples["fds"], len(os.listdir(f"/proc/{pid}/fd")))
        except (OSError, ValueError):
            pass  # it may just have ended

    def stop_pelvane(self, sig):
        self.end_outage()
        self.sample_pelvane()
        t = now_ms()
        start = time.monotonic()
        self.pelvane.send_signal(sig)
        try:
            code = self.pelvane.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.violation(f"run {self.run_no}: still running 60 s after {signal.Signals(sig).name}")
            self.pelvane.kill()
            code = self.pelvane.wait()
        shutdown = time.monotonic() - start
        if sig == signal.SIGTERM and code != 0:
            self.violation(f"run {self.run_no}: exit status {code} after SIGTERM")
        self.kills.append({"t_ms": t, "signal": signal.Signals(sig).name, "run": self.run_no,
                           "exit": code, "shutdown_s": shutdown})
        self.runs[-1]["end_ms"] = now_ms()
        self.pelvane = None
        before = set(self.leftovers)
        self.check_cursor_file(f"after {signal.Signals(sig).name} of run {self.run_no}")
        if sig == signal.SIGTERM and self.leftovers - before:
            self.violation(f"run {self.run_no}: a clean exit left temporary files "
                           f"{sorted(self.leftovers - before)}")

    # ---- the cursor file ----

    def check_cursor_text(self, text, where):
        """The cursor in `text`, (from_ms, after_id as int), or None after a violation."""
        try:
            obj = json.loads(text)
        except ValueError:
            self.violation(f"{where}: torn or malformed cursor {text[:200]!r}")
            return None
        canonical = json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n"
        binding = {"version": 1, "resource": "detections", "camera_id": CAMERA, "mode": "ingest"}
        keys = ["binding", "from_ms", "after_id"] + (["cooldown"] if self.args.cooldown_seconds
                                                     else [])
        ok = (text == canonical and isinstance(obj, dict) and list(obj)[:2] == ["binding", "from_ms"]
              and obj["binding"] == binding and list(obj["binding"]) == list(binding)
              and isinstance(obj["from_ms"], int) and obj["from_ms"] >= 0
              and [k for k in keys if k in obj] == list(obj))
        if ok and "cooldown" in obj:
            # The last delivery per label: a non-empty list of {"label", "at_ms"}, labels distinct.
            entries = obj["cooldown"]
            ok = (isinstance(entries, list) and entries
                  and all(isinstance(e, dict) and list(e) == ["label", "at_ms"]
                          and isinstance(e["label"], str) and isinstance(e["at_ms"], int)
                          for e in entries)
                  and len({e["label"] for e in entries}) == len(entries))
        after = obj.get("after_id", "") if isinstance(obj, dict) else ""
        if ok and after != "":
            ok = isinstance(after, str) and after.isdigit() and int(after) > 0
        if not ok:
            self.violation(f"{where}: not a complete cursor {text[:200]!r}")
            return None
        return obj["from_ms"], int(after or 0)

    def check_cursor_file(self, where):
        """Reads and checks the cursor file and any leftovers."""
        if self.outage_since is not None or not os.path.isdir(self.state):
            return
        try:
            with open(self.cursor_path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            raw = None
        self.cursor_reads += 1
        if raw is not None:
            got = self.check_cursor_text(raw.decode("utf-8", "replace"), where)
            if got is None:
                return
            cursor = got
            if cursor < self.cursor_max:
                self.violation(f"{where}: the cursor moved back from {self.cursor_max} to {cursor}")
            if not self.cursor_timeline or cursor[1] > self.cursor_timeline[-1][1]:
                self.cursor_timeline.append((now_ms(), cursor[1]))
            self.cursor_max = max(self.cursor_max, cursor)
        for name in os.listdir(self.state):
            if name == "cursor.json" or name in self.leftovers:
                continue
            if name == DEAD_LETTERS and self.args.give_up_after:
                continue
            if not TEMP_CURSOR.match(name):
                self.violation(f"{where}: unexpected file {name!r} in the state directory")
                continue
            try:
                with open(os.path.join(self.state, name), "rb") as f:
                    left = f.read()
            except FileNotFoundError:
                continue  # a save in progress, renamed meanwhile
            if self.pelvane is not None:
                continue  # may be a save in progress; judged once pelvane has ended
            self.leftovers.add(name)
            if left:
                self.check_cursor_text(left.decode("utf-8", "replace"), f"{where}: leftover {name}")

    # ---- save outages: the state directory swapped with a file ----

    def exchange(self):
        libc = ctypes.CDLL(None, use_errno=True)
        at_fdcwd, rename_exchange = -100, 2
        if libc.renameat2(at_fdcwd, self.state.encode(), at_fdcwd, self.blocked.encode(),
                          rename_exchange) != 0:
            raise OSError(ctypes.get_errno(), "renameat2 RENAME_EXCHANGE")

    def begin_outage(self):
        if self.outage_since is not None or not os.path.isdir(self.state):
            return
        self.exchange()
        self.outage_since = now_ms()

    def end_outage(self):
        if self.outage_since is None:
            return
        self.exchange()
        self.outages.append((self.outage_since, now_ms()))
        self.outage_since = None

    # ---- the inbox journal ----

    def read_journal(self):
        with open(self.journal_path, "rb") as f:
            f.seek(self.journal_offset)
            data = f.read()
        self.journal_offset += len(data)
        data = self.journal_rest + data
        lines = data.split(b"\n")
        self.journal_rest = lines.pop()
        for line in lines:
            entry = json.loads(line)
            self.journal.append(entry)
            if entry["stored"]:
                prefix = CAMERA + ":incident:"
                n = int(entry["delivery_id"][len(prefix):])
                self.stored_ids.add(n)
                if 200 <= entry["status"] <= 299:
                    self.delivered_at.setdefault(n, []).append(entry["begin_ms"])

    # ---- the policies ----

    def read_dead_letters(self):
        """Reads the whole dead-letter file (complete lines); keeps the last reading while the
        state directory is swapped out."""
        try:
            with open(os.path.join(self.state, DEAD_LETTERS), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = b""
        except NotADirectoryError:
            return
        self.dead_letter_lines = data.split(b"\n")[:-1]
        letters = []
        for line in self.dead_letter_lines:
            try:
                letters.append(json.loads(line))
            except ValueError:
                pass  # reported by check_policies
        self.dead_letters = letters

    def anchor(self, n):
        d = self.detections[str(n)]
        return d["playback_ms"] if d["playback_ms"] > 0 else d["time_ms"]

    def replay(self):
        """Decides each matching detection in feed order as pelvane's cooldown does, from what the
        inbox stored and the dead-letter file holds; returns the ids not decided yet (from the
        first one that is neither delivered, set aside nor passed over)."""
        cooldown = (self.args.cooldown_seconds or 0) * 1000
        prefix = CAMERA + ":incident:"
        set_aside_at = {}
        for letter in self.dead_letters:
            dl = letter.get("delivery_id", "") if isinstance(letter, dict) else ""
            if dl.startswith(prefix) and dl[len(prefix):].isdigit():
                set_aside_at.setdefault(int(dl[len(prefix):]), []).append(
                    letter.get("set_aside_ms", 0))
        last = []  # [label, at_ms] of the last delivery per label, as the cursor keeps them
        self.decisions = {}
        for i, n in enumerate(self.matching):
            at = self.anchor(n)
            label = self.detections[str(n)]["label"].strip().lower()
            if cooldown > 0 and any(e[0] == label and at - e[1] < cooldown for e in last):
                self.decisions[n] = "cooled"
                continue
            # The later of its last delivery and its last setting aside is what the cursor kept.
            events = ([(t, "delivered") for t in self.delivered_at.get(n, [])]
                      + [(t, "set aside") for t in set_aside_at.get(n, [])])
            if not events:
                return self.matching[i:]
            self.decisions[n] = max(events)[1]
            if self.decisions[n] == "delivered" and cooldown > 0:
                last = [e for e in last if at - e[1] < cooldown]
                if len(label.encode()) <= 128:
                    last = [e for e in last if e[0] != label]
                    if len(last) == 32:
                        last.remove(min(last, key=lambda e: e[1]))
                    last.append([label, at])
        return []

    def sim_clip_requests(self):
        """The clip requests of the simulator's log: window -> [(time_ms, status, faults)]."""
        out = {}
        with open(os.path.join(self.work, "zanth-sim.err"), errors="replace") as f:
            for line in f:
                m = SIM_REQUEST.match(line.rstrip("\n"))
                if not m:
                    continue
                t = int(datetime.datetime.fromisoformat(m.group(1)).timestamp() * 1000)
                faults = set((m.group(5) or "").split(",")) - {""}
                out.setdefault((int(m.group(2)), int(m.group(3))), []).append(
                    (t, int(m.group(4)), faults))
        return out

    def check_policies(self, stored):
        a = self.args
        prefix = CAMERA + ":incident:"
        pending = self.replay()
        if pending:
            self.violation(f"{len(pending)} matching detections neither delivered, set aside nor "
                           f"passed over: first ids {pending[:10]}")
        stored_ids = {int(e["delivery_id"][len(prefix):]) for e in stored
                      if e["delivery_id"].startswith(prefix)}
        for n, kind in self.decisions.items():
            if kind == "cooled" and n in stored_ids:
                self.violation(f"detection {n} delivered although its label was cooling down")
        requests = self.sim_clip_requests()
        self.clip_requests_seen = sum(len(v) for v in requests.values())
        self.refused_clip_requests = sum(
            1 for v in requests.values() for _, status, faults in v
            if status in REFUSED_CLIP_STATUSES or faults & REFUSED_CLIP_FAULTS)

        # Each line: this camera, a matching detection as the feed has it, its window, a refusal
        # after GIVE_UP_AFTER attempts, and the simulator's log agreeing.
        if len(self.dead_letters) != len(self.dead_letter_lines):
            self.violation("a line of the dead-letter file does not decode")
        if self.dead_letters and not a.give_up_after:
            self.violation("incidents set aside without GIVE_UP_AFTER")
        recorded = {}
        for run in self.runs:
            for dl in run.get("set_aside", []):
                recorded[dl] = recorded.get(dl, 0) + 1
        lines_per_id = {}
        for letter in self.dead_letters:
            dl = letter.get("delivery_id", "")
            lines_per_id[dl] = lines_per_id.get(dl, 0) + 1
            n = int(dl[len(prefix):]) if dl.startswith(prefix) and dl[len(prefix):].isdigit() else 0
            if n not in self.matching_set:
                self.violation(f"set aside {dl!r}, not a matching detection")
                continue
            d = dict(self.detections[str(n)])
            del d["snapshot_url"]
            at = self.anchor(n)
            window = (max(0, at - PRE_ROLL_S * 1000), at + POST_ROLL_S * 1000)
            if (letter.get("camera_id") != CAMERA or letter.get("detection") != d
                    or letter.get("clip") != {"stream": "main", "from_ms": window[0],
                                              "to_ms": window[1]}
                    or letter.get("attempts") != a.give_up_after):
                self.violation(f"dead letter of detection {n}: {letter}")
                continue
            err = letter.get("error", "")
            if not (err in ("fetch clip: HTTP 404", "fetch clip: HTTP 410")
                    or err.startswith("fetch clip: unexpected content type ")
                    or err.startswith("fetch clip: clip exceeds ")):
                self.violation(f"detection {n} set aside after {err!r}, not a refusal")
            at_ms = letter.get("set_aside_ms", 0)
            before = [r for r in requests.get(window, []) if r[0] <= at_ms]
            last = before[-a.give_up_after:]
            if len(last) < a.give_up_after or not all(
                    status in REFUSED_CLIP_STATUSES or faults & REFUSED_CLIP_FAULTS
                    for _, status, faults in last):
                self.violation(f"detection {n} set aside at {at_ms}, but its last clip requests "
                               f"were {last}")
            elif any(e["delivery_id"] == dl and last[0][0] <= e["begin_ms"] <= at_ms
                     for e in self.journal):
                self.violation(f"detection {n} set aside although it was delivered between its "
                               f"refusals")
        # A set aside record for each line; a missing one only when a SIGKILL came first.
        for dl, count in recorded.items():
            if count > lines_per_id.get(dl, 0):
                self.violation(f"{count} set aside records for {dl}, "
                               f"{lines_per_id.get(dl, 0)} lines")
        self.unrecorded = 0
        for letter in self.dead_letters:
            dl, at_ms = letter.get("delivery_id", ""), letter.get("set_aside_ms", 0)
            if recorded.get(dl, 0) > 0:
                recorded[dl] -= 1
                continue
            self.unrecorded += 1
            run = next((r for r in self.runs
                        if r["start_ms"] <= at_ms <= (r["end_ms"] or now_ms())), None)
            killed = run is not None and any(k["run"] == run["run"] and k["signal"] == "SIGKILL"
                                             for k in self.kills)
            if not killed:
                self.violation(f"{dl} set aside at {at_ms} without a set aside record")

        # No clip asked for before its window's end plus the delay.
        self.earliest_clip_ms = None
        if a.clip_ready_delay_seconds is not None:
            for (from_ms, to_ms), seen in requests.items():
                for t, _, _ in seen:
                    margin = t - (to_ms + a.clip_ready_delay_seconds * 1000)
                    if self.earliest_clip_ms is None or margin < self.earliest_clip_ms:
                        self.earliest_clip_ms = margin
                    if margin < 0:
                        self.violation(f"clip {from_ms}-{to_ms} asked for {-margin} ms before "
                                       f"it was ready")

    # ---- the run ----

    def run(self):
        a = self.args
        self.sim_hostport = self.start_peer("zanth-sim", [
            self.binary("zanth-sim"), "--listen", "127.0.0.1:0", "--camera", CAMERA,
            "--token", ZANTH_TOKEN, "--clip-bytes", str(a.clip_bytes), "--clip-seed",
            str(a.seed), "--chaos", f"{a.seed}:{a.sim_chaos}"] +
            (["--clip-chunked"] if a.chunked_clips else []) +
            (["--verbose"] if self.policies() else []), "listening=")
        self.sim_url = "http://" + self.sim_hostport
        inbox_url = self.start_peer("webhook-inbox", [
            self.binary("webhook-inbox"), "--listen", "127.0.0.1:0", "--dir", self.inbox_dir,
            "--token", DESTINATION_TOKEN, "--chaos", f"{a.seed}:{a.inbox_chaos}",
            "--journal", self.journal_path], "listening url=")
        self.inbox_hostport = inbox_url.removeprefix("http://").rstrip("/")
        open(self.blocked, "w").close()  # the file that stands in for the state directory

        began = time.monotonic()
        self.add_detections(max(1, a.detections // 100))
        self.start_pelvane()
        kill_at = None
        outage = None
        last_sample = 0.0
        deadline = began + a.seconds + a.drain_seconds
        next_refusal = began + self.rng.uniform(*a.refuse_every)
        while True:
            now = time.monotonic()
            # Feed at a steady pace over `seconds`.
            due = min(a.detections, int(a.detections * (now - began) / a.seconds) + 1)
            if due > len(self.detections):
                self.add_detections(due - len(self.detections))
            self.read_journal()
            fed = len(self.detections) == a.detections
            if self.policies():
                self.read_dead_letters()
                pending = self.replay()
                if fed and not pending:
                    break
            else:
                pending = sorted(self.matching_set - self.stored_ids)
                if fed and not pending:
                    break
            if now > deadline:
                self.violation(f"not delivered within the time limit: {len(pending)} detections, "
                               f"first ids {pending[:10]}")
                break
            if a.give_up_after and now >= next_refusal:
                # The next GIVE_UP_AFTER clip requests are refused: pelvane retries one detection
                # until it gives up, unless a restart starts its count again.
                self.control("POST", "/_sim/faults",
                             {"op": "clip", "status": 404, "count": a.give_up_after})
                self.refusals_queued += 1
                next_refusal = now + self.rng.uniform(*a.refuse_every)

            if self.pelvane.poll() is not None:
                self.violation(f"run {self.run_no}: pelvane exited by itself with status "
                               f"{self.pelvane.returncode}: "
                               + self.tail(self.runs[-1]["stderr"], 3))
                self.runs[-1]["end_ms"] = now_ms()
                self.pelvane = None
                self.start_pelvane()
                kill_at = None
                continue

            # The first kill waits for the first saved cursor: until then every start looks back
            # only LOOKBACK_SECONDS, and an early detection could rightly be left behind.
            if kill_at is None and os.path.exists(self.cursor_path):
                lo, hi = a.kill_every
                kill_at = now + self.rng.uniform(lo, hi)
                if self.rng.random() < a.outage_chance:
                    start = now + self.rng.uniform(0, kill_at - now)
                    outage = (start, start + self.rng.uniform(1, 4))
            if outage and now >= outage[0] and self.outage_since is None and self.polled():
                self.begin_outage()
            if outage and now >= outage[1]:
                self.end_outage()
                outage = None
            if kill_at is not None and now >= kill_at:
                sig = signal.SIGTERM if self.rng.random() < a.sigterm_chance else signal.SIGKILL
                self.stop_pelvane(sig)
                outage = None
                time.sleep(self.rng.uniform(0, 0.5))
                self.start_pelvane()
                kill_at = None
                continue

            self.check_cursor_file(f"run {self.run_no}")
            if now - last_sample > 1:
                self.sample_pelvane()
                last_sample = now
            time.sleep(0.05)

        self.elapsed = time.monotonic() - began
        self.stop_pelvane(signal.SIGTERM)
        self.sim_stats = self.control("GET", "/_sim/stats")
        for name, proc in self.peers.items():
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=60)
            if code != 0:
                self.violation(f"{name} exited with status {code}: " + self.tail(f"{name}.err", 5))
        self.read_journal()
        if self.policies():
            self.read_dead_letters()

    # ---- the checks at the end ----

    def save_failures(self):
        """The times of the "save cursor" records; and per run, when a save failed after its
        rename, which leaves the file ahead of that run's cursor."""
        times = []
        for run in self.runs:
            with open(os.path.join(self.work, run["stderr"]), "rb") as f:
                text = f.read().decode("utf-8", "replace")
            for secret in SECRETS:
                if secret in text:
                    self.violation(f"run {run['run']}: a secret reached the log")
            run["records"] = {}
            for line in text.splitlines():
                m = LOG_LINE.match(line)
                set_aside = (m is not None and m.group(2) == "ERROR"
                             and m.group(3) == SET_ASIDE_RECORD and m.group(4) is not None
                             and bool(self.args.give_up_after))
                warn = (m is not None and m.group(2) == "WARN" and m.group(3) in WARN_RECORDS
                        and m.group(4) is None)
                if not set_aside and not warn:
                    self.violation(f"run {run['run']}: unexpected log line {line[:300]!r}")
                    continue
                run["records"][m.group(3)] = run["records"].get(m.group(3), 0) + 1
                if set_aside:
                    run.setdefault("set_aside", []).append(m.group(4))
                if m.group(3) == '"save cursor"':
                    t = int(datetime.datetime.fromisoformat(m.group(1)).timestamp() * 1000)
                    times.append(t)
                    if "cursor directory: " in m.group(5):
                        run.setdefault("file_ahead_since", t)
        return times

    def check(self):
        prefix = CAMERA + ":incident:"
        expected = {}  # id -> (window, crc32, bytes)
        for n in self.matching:
            d = self.detections[str(n)]
            anchor = d["playback_ms"] if d["playback_ms"] > 0 else d["time_ms"]
            window = (max(0, anchor - PRE_ROLL_S * 1000), anchor + POST_ROLL_S * 1000)
            data = synthetic_bytes(clip_seed(self.args.seed, *window), self.args.clip_bytes)
            expected[n] = (window, f"{zlib.crc32(data):08x}", data)

        save_failures = self.save_failures()
        # In the order the deliveries began: the journal is in the order they ended, and a
        # delivery whose answer the inbox holds back ends after a later one that began after a
        # restart.
        stored = sorted((e for e in self.journal if e["stored"]), key=lambda e: e["begin_ms"])
        delivered = set()
        last_store = {}  # id -> the entry of its previous store
        self.explained = {"lost destination answer": 0, "failed cursor save": 0, "kill": 0}
        file_ahead = [(r["start_ms"], r["end_ms"] or now_ms(), r["file_ahead_since"])
                      for r in self.runs if "file_ahead_since" in r]
        covered_at = {}  # id -> when the cursor file was first seen past it
        i = 0
        for t, after_id in self.cursor_timeline:
            while i < len(self.matching) and self.matching[i] <= after_id:
                covered_at[self.matching[i]] = t
                i += 1
        next_missing = 0  # index into self.matching of the first id not yet delivered
        if self.policies():
            self.replay()
        # Set aside or passed over on purpose: never waited for.
        skipped = {n for n, kind in self.decisions.items() if kind != "delivered"}
        for e in stored:
            if not e["delivery_id"].startswith(prefix):
                self.violation(f"delivery of another camera: {e['delivery_id']!r}")
                continue
            n = int(e["delivery_id"][len(prefix):])
            if n not in self.matching_set:
                self.violation(f"delivery of detection {n}, which does not match")
                continue
            if e["crc32"] != expected[n][1] or e["bytes"] != self.args.clip_bytes:
                self.violation(f"detection {n}: clip of {e['bytes']} bytes with CRC-32 {e['crc32']}"
                               f" accepted, want {self.args.clip_bytes} bytes, {expected[n][1]}")
            while next_missing < len(self.matching) and (self.matching[next_missing] in delivered
                                                         or self.matching[next_missing] in skipped):
                next_missing += 1
            if next_missing < len(self.matching) and self.matching[next_missing] < n:
                self.violation(f"detection {n} delivered before {self.matching[next_missing]}")
            if n in covered_at and covered_at[n] < e["begin_ms"] and not any(
                    start <= e["begin_ms"] <= end and since < e["begin_ms"]
                    for start, end, since in file_ahead):
                self.violation(f"detection {n} delivered again at {e['begin_ms']} although the "
                               f"cursor file covered it at {covered_at[n]}")
            prev = last_store.get(n)
            if prev is not None:
                lo, hi = prev["begin_ms"], e["begin_ms"]
                if not 200 <= prev["status"] <= 299:
                    self.explained["lost destination answer"] += 1
                elif any(lo <= t <= hi for t in save_failures):
                    self.explained["failed cursor save"] += 1
                elif any(lo - KILL_SLACK_MS <= k["t_ms"] <= hi for k in self.kills):
                    self.explained["kill"] += 1
                else:
                    self.violation(f"detection {n} delivered again at {hi} with nothing to explain "
                                   f"it since its delivery at {lo}")
            last_store[n] = e
            delivered.add(n)

        if self.policies():
            self.check_policies(stored)
        elif delivered != self.matching_set:
            missing = sorted(self.matching_set - delivered)
            self.violation(f"{len(missing)} matching detections never delivered: {missing[:10]}")

        # The stored files: the last accepted delivery of each detection.
        for n in sorted(delivered):
            folder = os.path.join(self.inbox_dir, f"{CAMERA}%3Aincident%3A{n}")
            with open(os.path.join(folder, "clip.mp4"), "rb") as f:
                if f.read() != expected[n][2]:
                    self.violation(f"detection {n}: the stored clip differs from the simulator's")
            with open(os.path.join(folder, "metadata.json"), "rb") as f:
                meta = json.loads(f.read())
            d = dict(self.detections[str(n)])
            del d["snapshot_url"]
            window = expected[n][0]
            if (meta.get("camera_id") != CAMERA or meta.get("delivery_id") != prefix + str(n)
                    or meta.get("detection") != d
                    or meta.get("clip") != {"stream": "main", "from_ms": window[0],
                                            "to_ms": window[1]}):
                self.violation(f"detection {n}: metadata {meta}")
        self.stored_count = len(stored)
        self.unique = len(delivered)

    def report(self):
        a = self.args
        inbox_faults = {}
        with open(os.path.join(self.work, "webhook-inbox.out")) as f:
            for line in f:
                if line.startswith("chaos "):
                    inbox_faults = dict(kv.split("=") for kv in line.split()[1:])
        sim_faults = {k: v for k, v in self.sim_stats["fault_kinds"].items() if v}
        records = {}
        for run in self.runs:
            for k, v in run.get("records", {}).items():
                records[k.strip('"')] = records.get(k.strip('"'), 0) + v
        kills = {}
        for k in self.kills[:-1]:  # the last is the final stop
            kills[k["signal"]] = kills.get(k["signal"], 0) + 1
        terms = [k["shutdown_s"] for k in self.kills if k["signal"] == "SIGTERM"]
        fmt = lambda d: " ".join(f"{k}={v}" for k, v in sorted(d.items())) or "none"
        duplicates = self.stored_count - self.unique
        print(f"soak: seed={a.seed} detections={len(self.detections)} "
              f"matching={len(self.matching)} time={self.elapsed:.0f}s "
              f"(feed {a.seconds}s) clip={a.clip_bytes} bytes")
        print(f"soak: deliveries={self.stored_count} delivered={self.unique} "
              f"duplicates={duplicates}, each after: "
              + ", ".join(f"a {k} {v}" for k, v in self.explained.items()))
        print(f"soak: faults zanth-sim: {fmt(sim_faults)} "
              f"(requests {fmt(self.sim_stats['requests'])}, faulted "
              f"{fmt(self.sim_stats['faults'])})")
        print(f"soak: faults webhook-inbox: {fmt(inbox_faults)} "
              f"(requests {len(self.journal)})")
        print(f"soak: kills {fmt(kills)}; restarts={len(self.runs) - 1}; "
              f"longest SIGTERM exit {max(terms, default=0):.2f}s; "
              f"state-directory outages={len(self.outages)}")
        print(f"soak: cursor read {self.cursor_reads} times; leftover temporary files "
              f"{len(self.leftovers)} ({sum(1 for n in self.leftovers if self.empty_leftover(n))}"
              f" empty)")
        print(f"soak: pelvane peak RSS {self.samples['rss_kib'] / 1024:.1f} MiB, at most "
              f"{self.samples['threads']} threads and {self.samples['fds']} descriptors; "
              f"log records {fmt(records)}")
        if self.policies():
            kinds = {k: sum(1 for v in self.decisions.values() if v == k)
                     for k in ("delivered", "set aside", "cooled")}
            earliest = ("" if self.earliest_clip_ms is None else
                        f"; earliest clip request {self.earliest_clip_ms} ms after its window's "
                        f"end plus the delay")
            print(f"soak: policies GIVE_UP_AFTER={a.give_up_after} "
                  f"COOLDOWN_SECONDS={a.cooldown_seconds} "
                  f"CLIP_READY_DELAY_SECONDS={a.clip_ready_delay_seconds}: matching detections "
                  f"delivered={kinds['delivered']} set_aside={kinds['set aside']} "
                  f"passed_over={kinds['cooled']}; dead-letter lines {len(self.dead_letters)} "
                  f"({self.unrecorded} without a record, after a SIGKILL); refusals queued "
                  f"{self.refusals_queued}x{a.give_up_after or 0}, clip requests refused "
                  f"{self.refused_clip_requests} of {self.clip_requests_seen}{earliest}")

    def empty_leftover(self, name):
        try:
            return os.path.getsize(os.path.join(self.state, name)) == 0
        except OSError:
            return False

    def cleanup(self):
        if self.pelvane is not None:
            self.pelvane.kill()
            self.pelvane.wait()
        for proc in self.peers.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.args.keep:
            print(f"soak: kept {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--detections", type=int, default=2000, help="detections in the feed")
    p.add_argument("--seconds", type=float, default=600, help="time over which the feed fills")
    p.add_argument("--drain-seconds", type=float, default=None,
                   help="time allowed after the feed is full (default: max(180, seconds))")
    p.add_argument("--seed", type=int, default=1, help="seed of the feed, kills and both chaos modes")
    p.add_argument("--bin", default="build/default", help="build directory of the binaries")
    p.add_argument("--pelvane", help="pelvane binary (default: under --bin)")
    p.add_argument("--zanth-sim", help="zanth-sim binary (default: under --bin)")
    p.add_argument("--webhook-inbox", help="webhook-inbox binary (default: under --bin)")
    p.add_argument("--sim-chaos", type=float, default=0.03,
                   help="probability that a plugin API request is faulted")
    p.add_argument("--inbox-chaos", type=float, default=0.03,
                   help="probability that a delivery is faulted")
    p.add_argument("--kill-every", default="2:15", help="MIN:MAX seconds between kills")
    p.add_argument("--sigterm-chance", type=float, default=0.25,
                   help="probability that a kill is a SIGTERM rather than a SIGKILL")
    p.add_argument("--outage-chance", type=float, default=0.2,
                   help="probability that a run has its state directory replaced for 1-4 s")
    p.add_argument("--clip-bytes", type=int, default=48 * 1024, help="size of every clip")
    p.add_argument("--chunked-clips", action="store_true", help="clips without a Content-Length")
    p.add_argument("--keep", action="store_true", help="keep the working directory")
    p.add_argument("--give-up-after", type=int, default=None,
                   help="GIVE_UP_AFTER for pelvane; the driver also queues that many 404 clip "
                        "answers now and then")
    p.add_argument("--refuse-every", default="8:20",
                   help="MIN:MAX seconds between queued refusals (with --give-up-after)")
    p.add_argument("--cooldown-seconds", type=int, default=None,
                   help="COOLDOWN_SECONDS for pelvane")
    p.add_argument("--clip-ready-delay-seconds", type=int, default=None,
                   help="CLIP_READY_DELAY_SECONDS for pelvane")
    args = p.parse_args()
    lo, _, hi = args.kill_every.partition(":")
    args.kill_every = (float(lo), float(hi or lo))
    lo, _, hi = args.refuse_every.partition(":")
    args.refuse_every = (float(lo), float(hi or lo))
    if args.drain_seconds is None:
        args.drain_seconds = max(180.0, args.seconds)
    return args


def main():
    args = parse_args()
    soak = Soak(args)
    try:
        soak.run()
        soak.check()
        soak.report()
    except BaseException:
        soak.args.keep = True
        raise
    finally:
        soak.cleanup()
    if soak.violations:
        print(f"soak: FAIL ({len(soak.violations)} violations, first: {soak.violations[0]})")
        return 1
    print("soak: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
