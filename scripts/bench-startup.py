#!/usr/bin/env python3
"""Start-up time and idle memory of the desktop program beside a bare WebKitGTK window, in alternating rounds.

Start-up: from launch to the smoke-test line (kestrin --smoke-test) against launch to load-finished of the bare
window showing the same built web folder. Idle memory: both keep running for a few seconds after their page is
ready; the proportional set size of the program and every process below it (the web view's own processes) is
summed. Prints min/median/max of kestrin/bare for both. One Xvfb display serves every run.
    bench-startup.py <build folder> [rounds, default 7]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
kestrin = os.path.join(build, "bin", "kestrin")
bare = os.path.join(build, "bin", "bare_window")
page = os.path.join(build, "webapp")
SETTLE_SECONDS = 4


def descendants(pid):
    found, queue = [pid], [pid]
    while queue:
        parent = queue.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        found += children
        queue += children
    return found


def pss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def launch(argv, env, ready_text):
    start = time.monotonic()
    # Both streams are read as one; they are drained afterwards so the program never blocks on a full pipe.
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    source = proc.stdout
    for line in source:
        if ready_text in line:
            elapsed = time.monotonic() - start
            threading.Thread(target=lambda: [None for _ in source], daemon=True).start()
            return proc, elapsed
    proc.wait()
    raise SystemExit(f"{argv[0]} ended before it was ready")


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    home = tempfile.mkdtemp(prefix="kestrin-startup-")
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=f"{home}/share",
               XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state", KESTRIN_HOME=f"{home}/kestrin")
    env.pop("WAYLAND_DISPLAY", None)
    # Both sides run on one session bus, as on a desktop: without one, GTK applications first spend tens of
    # milliseconds autolaunching a bus of their own.
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"], bus_pid = bus[0], int(bus[1])
    # What each side runs, and the line that says it is ready: once to time the start-up (smoke test), once to
    # stay up for the memory figure (normal mode).
    starts = {"bare": ([bare, page], "BARE_WINDOW_READY"), "kestrin": ([kestrin, "--smoke-test"], "KESTRIN_SMOKE_OK")}
    stays = {"bare": ([bare, "--stay", page], "BARE_WINDOW_READY"), "kestrin": ([kestrin], "main window created")}
    start_ratios, memory_ratios = [], []
    try:
        # Warm-up: the first launch of each reads everything from disk.
        for argv, ready in starts.values():
            stop(launch(argv, env, ready)[0])
        for round in range(rounds):
            times, memory = {}, {}
            order = ("bare", "kestrin") if round % 2 == 0 else ("kestrin", "bare")
            for side in order:
                proc, times[side] = launch(starts[side][0], env, starts[side][1])
                stop(proc)
            for side in order:
                proc, _ = launch(stays[side][0], env, stays[side][1])
                time.sleep(SETTLE_SECONDS)
                memory[side] = pss_kib(proc.pid)
                stop(proc)
            start_ratios.append(times["kestrin"] / times["bare"])
            memory_ratios.append(memory["kestrin"] / memory["bare"])
            print(f"round {round}: start-up kestrin {times['kestrin']*1000:.0f} ms, bare {times['bare']*1000:.0f} ms; "
                  f"idle memory kestrin {memory['kestrin']/1024:.1f} MiB, bare {memory['bare']/1024:.1f} MiB", flush=True)
    finally:
        os.kill(bus_pid, signal.SIGTERM)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
    for label, ratios in (("start-up kestrin/bare", start_ratios), ("idle memory kestrin/bare", memory_ratios)):
        ratios.sort()
        print(f"{label}: min {ratios[0]:.2f} median {statistics.median(ratios):.2f} max {ratios[-1]:.2f}")


main()
