#!/usr/bin/env python3
"""Threads that an idle pelvane creates per hour, and its idle CPU share.

pelvane runs against a zanth-sim that holds no detections: a heartbeat and an empty poll every
5 s. Each run has a PID namespace of its own (`unshare --pid`, as root), in which task ids are
handed out one after another and to nobody else, so the namespace's last id
(/proc/sys/kernel/ns_last_pid, read from inside) after the warm-up and again at the end counts
every thread created in between, the short-lived ones too, without tracing the process. Threads
per hour are that count over the window, times 3600 s.

Idle CPU: a run stopped after the warm-up and a full run, both reaped with wait4 (user + system
time of every thread, also those that have ended, at microsecond resolution); the difference of
their CPU times over the difference of their wall times is the steady share of one core.

With `--metrics`, each binary runs without and with METRICS_FILE in turns within each round (the
file is written after each poll, 12 times a minute here, and after a heartbeat that failed), so that the two idle
shares and thread counts are measured under the same load.

    python3 bench/idle_threads.py --build build/default [--seconds 60] [--rounds 3]
        [--pelvane PATH ...]   # other builds' binaries, measured in turns within each round
        [--metrics]            # each binary without and with METRICS_FILE
        [--metrics-dir DIR]    # where METRICS_FILE goes (default: each run's state directory)
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WARMUP = 5.0  # seconds: start-up, the first heartbeat and the first poll
WAIT_LIMIT = 300


def last_task_id():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def inside(args):
    """Runs as the first process of a fresh PID namespace: starts pelvane, counts the tasks
    created after the warm-up, stops it and prints one JSON line."""
    with open(args.log, "a") as log:
        t0 = time.monotonic()
        proc = subprocess.Popen(args.pelvane, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log)
    time.sleep(max(0.0, t0 + WARMUP - time.monotonic()))
    after_warmup = last_task_id()
    time.sleep(max(0.0, t0 + args.run - time.monotonic()))
    at_end = last_task_id()
    t1 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    print(json.dumps({
        "status": proc.returncode,
        "wall": time.monotonic() - t0,
        "cpu": usage.ru_utime + usage.ru_stime,
        "threads_at_start": after_warmup - proc.pid,
        "threads_after_warmup": at_end - after_warmup,
        "window": t1 - t0 - WARMUP,
    }))


class Sim:
    """A zanth-sim on a free loopback port, outside the measured namespace."""

    def __init__(self, binary, log):
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening="):
            raise RuntimeError(f"zanth-sim: {line!r}")
        self.url = "http://" + line.split("=", 1)[1]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(WAIT_LIMIT)


def run_once(pelvane, zanth_url, work, serial, seconds, metrics=False, metrics_dir=None):
    state = os.path.join(work, f"state{serial}")
    os.mkdir(state)
    metrics_file = os.path.join(metrics_dir or os.path.join(state, "metrics"), f"idle{serial}.prom")
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "ZANTH_BASE_URL": zanth_url,
        # Never contacted: the camera has no detections.
        "DESTINATION_URL": "http://127.0.0.1:9/incidents",
        "CAMERA_ID": f"idle{serial}",
        "ZANTH_PLUGIN_STATE_DIR": state,
    }
    if metrics:
        os.makedirs(os.path.dirname(metrics_file), exist_ok=True)
        env["METRICS_FILE"] = metrics_file
    out = subprocess.run(
        ["unshare", "--pid", "--fork", sys.executable, os.path.abspath(__file__), "--inside",
         "--pelvane", pelvane, "--run", str(seconds), "--log",
         os.path.join(work, "pelvane.log")],
        env=env, check=True, capture_output=True, text=True, timeout=seconds + WAIT_LIMIT)
    result = json.loads(out.stdout)
    if result["status"] != 0:
        raise RuntimeError(f"pelvane exited with {result['status']}; see {work}/pelvane.log")
    if metrics:
        if not os.path.exists(metrics_file):
            raise RuntimeError(f"pelvane wrote no {metrics_file}")
        os.remove(metrics_file)
    return result


def name(variant):
    binary, metrics = variant
    return binary + (" with METRICS_FILE" if metrics else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--pelvane", action="append",
                    help="a binary to measure; repeat to compare (default: the build's)")
    ap.add_argument("--seconds", type=float, default=60, help="idle time after the warm-up")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--metrics", action="store_true",
                    help="run each binary without and with METRICS_FILE, in turns")
    ap.add_argument("--metrics-dir",
                    help="the directory of METRICS_FILE (default: each run's state directory)")
    ap.add_argument("--host", default="127.0.0.1",
                    help="the host name that pelvane is given for the simulator's address")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--run", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--log", help=argparse.SUPPRESS)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.inside:
        return inside(args)
    binaries = [os.path.abspath(p) for p in args.pelvane or
                [os.path.join(build, "plugins/pelvane/cmd/pelvane/pelvane")]]
    # What is measured in turns: each binary, without and (--metrics) with METRICS_FILE.
    variants = [(b, m) for b in binaries for m in ([False, True] if args.metrics else [False])]
    work = tempfile.mkdtemp(prefix="pelvane-idle-")
    log = open(os.path.join(work, "sim.log"), "w")
    sim = Sim(os.path.join(build, "tools/zanth-sim/zanth-sim"), log)
    zanth_url = sim.url.replace("127.0.0.1", args.host)
    per_hour = {v: [] for v in variants}
    shares = {v: [] for v in variants}
    at_start = {v: [] for v in variants}
    serial = 0
    try:
        for r in range(args.rounds):
            for v in variants:
                b, metrics = v
                short = run_once(b, zanth_url, work, serial, WARMUP, metrics, args.metrics_dir)
                full = run_once(b, zanth_url, work, serial + 1, WARMUP + args.seconds, metrics,
                                args.metrics_dir)
                serial += 2
                per_hour[v].append(full["threads_after_warmup"] * 3600 / full["window"])
                shares[v].append((full["cpu"] - short["cpu"]) / (full["wall"] - short["wall"]))
                at_start[v].append(full["threads_at_start"])
                print(f"round {r + 1}, {name(v)}: {full['threads_after_warmup']} threads created in "
                      f"{full['window']:.1f} s idle ({per_hour[v][-1]:.0f} per hour), "
                      f"{full['threads_at_start']} at start-up; CPU {1000 * full['cpu']:.1f} ms "
                      f"(warm-up alone {1000 * short['cpu']:.1f} ms), idle share "
                      f"{100 * shares[v][-1]:.4f}% of a core", flush=True)
    finally:
        sim.stop()
        log.close()
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for v in variants:
        print(f"{name(v)}: median of {args.rounds}: {statistics.median(per_hour[v]):.0f} threads "
              f"created per hour idle, {statistics.median(at_start[v]):.0f} at start-up, "
              f"idle CPU {100 * statistics.median(shares[v]):.4f}% of one core "
              f"({100 * min(shares[v]):.4f}-{100 * max(shares[v]):.4f}%)")
    shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
