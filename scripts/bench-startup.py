#!/usr/bin/env python3
"""Start-up time and idle memory of the desktop program beside a bare WebKitGTK window, in alternating rounds.

Both sides show the same built web folder with the same web view renderer (WEBKIT_DISABLE_DMABUF_RENDERER as
in the environment, 1 when unset, the desktop program's own default) and say the same way when the page has
loaded: a PAGE_LOAD_FINISHED line printed from the web view's load-changed signal. The desktop side is
kestrin_load_probe (the desktop program in normal mode plus that line), the bare side bare_window, whose page
gets a stand-in for the host's bridge so that it draws what the application draws before sign-in.

Start-up: from launch to that line. Idle memory: SETTLE_SECONDS after that line, the resident (RSS) and
proportional (PSS) set sizes of the program and every process below it (the web view's own processes) are
summed. Prints min/median/max of kestrin/bare for start-up, PSS and RSS, and each process's median share. One
Xvfb display and one session bus serve every run.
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
kestrin = os.path.join(build, "bin", "kestrin_load_probe")
bare = os.path.join(build, "bin", "bare_window")
page = os.path.join(build, "webapp")
READY = "PAGE_LOAD_FINISHED"
SETTLE_SECONDS = 5
LAUNCH_TIMEOUT_SECONDS = 60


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


def role(pid, top):
    """The process's part: the program itself, WebKit's web or network process, or its command name."""
    if pid == top:
        return "program"
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return "gone"
    if name.startswith("WebKitWebProces"):
        return "web process"
    if name.startswith("WebKitNetworkPr"):
        return "network process"
    return name


def memory_kib(top):
    """{role: (rss, pss)} in KiB over the process tree below `top`."""
    parts = {}
    for pid in descendants(top):
        rss = pss = 0
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss = int(line.split()[1])
        except OSError:
            continue
        name = role(pid, top)
        old = parts.get(name, (0, 0))
        parts[name] = (old[0] + rss, old[1] + pss)
    return parts


def launch(argv, env):
    """Starts `argv` and returns it with the seconds until its page had loaded."""
    start = time.monotonic()
    # Both streams are read as one; they are drained afterwards so the program never blocks on a full pipe.
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    timer = threading.Timer(LAUNCH_TIMEOUT_SECONDS, lambda: stop(proc))
    timer.start()
    try:
        for line in proc.stdout:
            if line.strip() == READY:
                elapsed = time.monotonic() - start
                threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
                return proc, elapsed
    finally:
        timer.cancel()
    stop(proc)
    raise SystemExit(f"{argv[0]} ended (or was stopped) before its page had loaded")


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


def summary(values):
    values = sorted(values)
    return f"min {values[0]:.2f} median {statistics.median(values):.2f} max {values[-1]:.2f}"


def main():
    home = tempfile.mkdtemp(prefix="kestrin-startup-")
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=f"{home}/share",
               XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state", KESTRIN_HOME=f"{home}/kestrin")
    env.pop("WAYLAND_DISPLAY", None)
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = os.environ.get("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    # Both sides run on one session bus, as on a desktop: without one, GTK applications first spend tens of
    # milliseconds autolaunching a bus of their own.
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"], bus_pid = bus[0], int(bus[1])
    sides = {"bare": [bare, "--stay", page], "kestrin": [kestrin]}
    start_ratios, pss_ratios, rss_ratios = [], [], []
    parts = {side: [] for side in sides}
    try:
        # Warm-up: the first launch of each reads everything from disk.
        for argv in sides.values():
            stop(launch(argv, env)[0])
        for round in range(rounds):
            times, memory = {}, {}
            order = ("bare", "kestrin") if round % 2 == 0 else ("kestrin", "bare")
            for side in order:
                proc, times[side] = launch(sides[side], env)
                time.sleep(SETTLE_SECONDS)
                memory[side] = memory_kib(proc.pid)
                stop(proc)
                parts[side].append(memory[side])
            rss = {side: sum(r for r, _ in memory[side].values()) for side in sides}
            pss = {side: sum(p for _, p in memory[side].values()) for side in sides}
            start_ratios.append(times["kestrin"] / times["bare"])
            pss_ratios.append(pss["kestrin"] / pss["bare"])
            rss_ratios.append(rss["kestrin"] / rss["bare"])
            print(f"round {round}: start-up kestrin {times['kestrin']*1000:.0f} ms, bare {times['bare']*1000:.0f} ms; "
                  f"idle PSS kestrin {pss['kestrin']/1024:.1f} MiB, bare {pss['bare']/1024:.1f} MiB; "
                  f"idle RSS kestrin {rss['kestrin']/1024:.1f} MiB, bare {rss['bare']/1024:.1f} MiB", flush=True)
    finally:
        os.kill(bus_pid, signal.SIGTERM)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
    # Where the memory is: each process's median over the rounds (a process missing in a round counts 0).
    print(f"{'process (median MiB)':<22} {'kestrin PSS':>11} {'bare PSS':>9} {'kestrin RSS':>11} {'bare RSS':>9}")
    names = sorted({name for side in sides for sample in parts[side] for name in sample})
    for name in names:
        figures = [statistics.median(sample.get(name, (0, 0))[i] for sample in parts[side]) / 1024
                   for i, side in ((1, "kestrin"), (1, "bare"), (0, "kestrin"), (0, "bare"))]
        print(f"{name:<22} {figures[0]:>11.1f} {figures[1]:>9.1f} {figures[2]:>11.1f} {figures[3]:>9.1f}")
    print(f"start-up kestrin/bare: {summary(start_ratios)}")
    print(f"idle memory PSS kestrin/bare: {summary(pss_ratios)}")
    print(f"idle memory RSS kestrin/bare: {summary(rss_ratios)}")


main()
