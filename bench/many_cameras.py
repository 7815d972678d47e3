#!/usr/bin/env python3
"""A whole site on one machine: N pelvane processes, one camera each, against one zanth-sim and one
webhook-inbox on loopback, for a while.

Every camera's feed gets detections through the simulator's control API (RATE per second over all
cameras, each at the present); the simulator cuts each clip to its 15 s window. At the end
it reports, from /proc, the memory of the pelvane processes (PSS and private, summed and per
process) and of the two tools, the CPU share of each group over the run (user + system time over
wall time, of one core), the tools' threads, the incidents stored, and pelvane's `heartbeat` and
`poll` records, which it counts as failures: the exit status is 1 when there is any, when a
control API request failed, or when a pelvane did not exit 0 on SIGTERM.

With `--metrics on` every pelvane writes METRICS_FILE (one directory of the run, one file per
camera), and the run also reports the files found and the incidents that they count as delivered.
`--metrics both --rounds N` runs the site without and with the files in turns, N rounds, and
ends with the median and range of each mode's figures, so that the two are measured under the same
load.

    python3 bench/many_cameras.py [--build build/default] [--cameras 200] [--seconds 60]
        [--rate 2] [--metrics off|on|both] [--rounds 1] [--json]
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of a live process and its ended threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kib(pid):
    """PSS and private memory (clean + dirty) of a live process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
    return values.get("Pss", 0), values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def first_line(path, pattern, proc, limit=30):
    """The first line of the file at `path` that matches `pattern`, waiting for it."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path) as f:
            for line in f:
                m = re.match(pattern, line)
                if m:
                    return m
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit(f"many_cameras: no line {pattern!r} in {path}")


def post_json(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.load(resp)


def delivered_in_files(directory):
    """The metrics files in `directory` and the sum of their pelvane_incidents_delivered_total."""
    files = delivered = 0
    for name in os.listdir(directory):
        if not name.endswith(".prom"):
            continue
        files += 1
        with open(os.path.join(directory, name)) as f:
            for line in f:
                if line.startswith("pelvane_incidents_delivered_total{"):
                    delivered += int(float(line.rsplit(" ", 1)[1]))
    return files, delivered


def run_site(args, metrics):
    """One run of the whole site; returns its figures and whether it failed."""
    pelvane = os.path.join(args.build, "plugins/pelvane/cmd/pelvane/pelvane")
    sim_bin = os.path.join(args.build, "tools/zanth-sim/zanth-sim")
    inbox_bin = os.path.join(args.build, "tools/webhook-inbox/webhook-inbox")
    work = tempfile.mkdtemp(prefix="pelvane-many-cameras.")
    metrics_dir = os.path.join(work, "metrics")
    os.mkdir(metrics_dir)
    procs = []
    stop_feeding = threading.Event()
    feeder = None
    try:
        sim_out = os.path.join(work, "sim.out")
        with open(sim_out, "w") as out:
            sim = subprocess.Popen([sim_bin, "--listen", "127.0.0.1:0"], stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(sim)
        inbox_out = os.path.join(work, "inbox.out")
        with open(inbox_out, "w") as out:
            inbox = subprocess.Popen([inbox_bin, "--listen", "127.0.0.1:0", "--dir",
                                      os.path.join(work, "inbox")], stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(inbox)
        sim_addr = first_line(sim_out, r"listening=(\S+)", sim).group(1)
        inbox_url = first_line(inbox_out, r"listening url=(\S+)", inbox).group(1)

        cameras = [f"cam-{i:03d}" for i in range(args.cameras)]
        started = time.monotonic()
        cpu_at_start = {}
        pelvanes = []
        for camera in cameras:
            env = {
                "PATH": "/usr/bin:/bin",
                "ZANTH_BASE_URL": f"http://{sim_addr}",
                "DESTINATION_URL": f"{inbox_url}incidents",
                "CAMERA_ID": camera,
                "ZANTH_PLUGIN_STATE_DIR": os.path.join(work, "state", camera),
            }
            if metrics:
                env["METRICS_FILE"] = os.path.join(metrics_dir, f"{camera}.prom")
            with open(os.path.join(work, f"{camera}.err"), "w") as err:
                p = subprocess.Popen([pelvane], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err)
            pelvanes.append(p)
            procs.append(p)
        for p in procs:
            cpu_at_start[p.pid] = cpu_seconds(p.pid)
        all_started = time.monotonic()

        added = [0]
        control_failures = [0]

        def feed():
            rng = random.Random(1)
            next_id = 1
            interval = 1 / args.rate if args.rate > 0 else None
            while interval and not stop_feeding.wait(interval):
                camera = rng.choice(cameras)
                now_ms = int(time.time() * 1000)
                try:
                    post_json(f"http://{sim_addr}/_sim/detections", {
                        "camera": camera, "detections": [
                            {"id": str(next_id), "time_ms": now_ms, "label": "person",
                             "confidence": 0.9, "source": "sim"}]})
                    added[0] += 1
                except OSError:
                    control_failures[0] += 1
                next_id += 1

        feeder = threading.Thread(target=feed)
        feeder.start()
        time.sleep(max(0.0, all_started + args.seconds - time.monotonic()))

        # Figures while everything runs.
        wall = time.monotonic() - all_started
        groups = {"pelvane": pelvanes, "zanth-sim": [sim], "webhook-inbox": [inbox]}
        figures = {"cameras": args.cameras, "metrics": metrics, "seconds": round(wall, 1),
                   "start_seconds": round(all_started - started, 1),
                   "detections_added": added[0]}
        for name, members in groups.items():
            pss = private = cpu = 0
            for p in members:
                a, b = memory_kib(p.pid)
                pss += a
                private += b
                cpu += cpu_seconds(p.pid) - cpu_at_start[p.pid]
            figures[name] = {"pss_mib": round(pss / 1024, 1),
                             "private_mib": round(private / 1024, 1),
                             "cpu_percent": round(100 * cpu / wall, 1)}
            if len(members) > 1:
                figures[name]["pss_mib_each"] = round(pss / 1024 / len(members), 2)
                figures[name]["private_mib_each"] = round(private / 1024 / len(members), 2)
        figures["zanth-sim"]["threads"] = threads(sim.pid)
        figures["webhook-inbox"]["threads"] = threads(inbox.pid)
        try:
            with urllib.request.urlopen(f"http://{sim_addr}/_sim/stats", timeout=30) as resp:
                figures["sim_requests"] = json.load(resp)["requests"]
        except OSError as e:
            control_failures[0] += 1
            figures["sim_requests"] = str(e)
        figures["control_failures"] = control_failures[0]

        stop_feeding.set()
        feeder.join()
        feeder = None
        for p in pelvanes:
            p.send_signal(signal.SIGTERM)
        bad_exits = 0
        for p in pelvanes:
            if p.wait(timeout=120) != 0:
                bad_exits += 1
        records = {"heartbeat": 0, "poll": 0, "other": 0}
        examples = []
        for camera in cameras:
            with open(os.path.join(work, f"{camera}.err")) as f:
                for line in f:
                    m = re.search(r" msg=(\S+)", line)
                    kind = m.group(1) if m and m.group(1) in records else "other"
                    records[kind] += 1
                    if len(examples) < 5:
                        examples.append(f"{camera}: {line.strip()}")
        # One directory per incident; the inbox's own (.incoming, for requests in progress) is
        # hidden.
        stored = len([name for name in os.listdir(os.path.join(work, "inbox"))
                      if not name.startswith(".")]) if os.path.isdir(
            os.path.join(work, "inbox")) else 0
        figures.update({"records": records, "incidents_stored": stored,
                        "pelvane_bad_exits": bad_exits})
        if metrics:
            figures["metrics_files"], figures["metrics_delivered"] = delivered_in_files(
                metrics_dir)
        figures["load_average"] = [round(x, 2) for x in os.getloadavg()]

        if args.json:
            print(json.dumps(figures))
        else:
            print(f"{args.cameras} cameras for {figures['seconds']} s, METRICS_FILE "
                  f"{'on' if metrics else 'off'} "
                  f"(all started in {figures['start_seconds']} s), "
                  f"{added[0]} detections, {stored} incidents stored")
            for name in groups:
                g = figures[name]
                each = (f" ({g['pss_mib_each']} / {g['private_mib_each']} MiB each)"
                        if "pss_mib_each" in g else "")
                extra = f", {g['threads']} threads" if "threads" in g else ""
                print(f"  {name:14} PSS {g['pss_mib']} MiB, private {g['private_mib']} MiB"
                      f"{each}, CPU {g['cpu_percent']}% of a core{extra}")
            print(f"  simulator requests: {figures['sim_requests']}; control API requests "
                  f"that failed: {control_failures[0]}")
            print(f"  records: heartbeat {records['heartbeat']}, poll {records['poll']}, "
                  f"other {records['other']}; pelvane exits other than 0: {bad_exits}")
            if metrics:
                print(f"  metrics files: {figures['metrics_files']}, counting "
                      f"{figures['metrics_delivered']} incidents delivered")
            print(f"  load average at the end: {' '.join(map(str, figures['load_average']))}",
                  flush=True)
            for line in examples:
                print(f"    {line}")
        failed = bool(records["heartbeat"] or records["poll"] or bad_exits or control_failures[0]
                      or (metrics and figures["metrics_files"] != args.cameras))
        return figures, failed
    finally:
        stop_feeding.set()
        if feeder is not None:
            feeder.join()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--cameras", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rate", type=float, default=2, help="detections per second, all cameras")
    ap.add_argument("--metrics", choices=["off", "on", "both"], default="off",
                    help="METRICS_FILE for every camera; both: without and with, in turns")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--json", action="store_true", help="print the figures as one JSON line")
    args = ap.parse_args()

    modes = {"off": [False], "on": [True], "both": [False, True]}[args.metrics]
    runs = {mode: [] for mode in modes}
    failed = False
    for _ in range(args.rounds):
        for mode in modes:
            figures, run_failed = run_site(args, mode)
            runs[mode].append(figures)
            failed = failed or run_failed
    if args.rounds > 1 or len(modes) > 1:
        for mode in modes:
            print(f"METRICS_FILE {'on' if mode else 'off'}, {len(runs[mode])} runs:"
                  if not args.json else "", end="")
            summary = {}
            for key in ("pss_mib", "private_mib", "cpu_percent"):
                values = [r["pelvane"][key] for r in runs[mode]]
                summary[key] = {"median": statistics.median(values), "min": min(values),
                                "max": max(values)}
                if not args.json:
                    print(f" pelvane {key} median {statistics.median(values)} "
                          f"({min(values)} - {max(values)});", end="")
            if args.json:
                print(json.dumps({"metrics": mode, "summary": summary}))
            else:
                print()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
