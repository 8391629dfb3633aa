#!/usr/bin/env python3
"""Calls per second through kestrin-driver, one call at a time, beside the same harness echoing through cat.

Both sides get identical request lines and wait for one answer line before sending the next, so the ratio
shows what the driver adds over the pipe round trip itself. Rounds alternate between the two.
"""
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time


def rate(argv, env, calls):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, bufsize=0)
    # Answers are read through a buffer: an unbuffered readline costs one system call per byte, which would
    # charge the side with the longer answer line for the harness's own reading.
    out = io.BufferedReader(proc.stdout, buffer_size=65536)
    line = b'{"id":1,"cmd":"auth_state","args":{}}\n'

    def answer():
        while True:
            got = out.readline()
            if not got:
                raise SystemExit("the program ended early")
            if got.startswith(b'{"id"') or got == line:
                return

    for _ in range(200):  # warm-up
        proc.stdin.write(line)
        answer()
    start = time.perf_counter()
    for _ in range(calls):
        proc.stdin.write(line)
        answer()
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait(timeout=30)
    return calls / elapsed


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/bin/kestrin-driver"
    rounds = int(os.environ.get("ROUNDS", "6"))
    calls = int(os.environ.get("CALLS", "20000"))
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/share", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_STATE_HOME=f"{home}/state", DBUS_SESSION_BUS_ADDRESS="disabled:")
        ratios, drivers, cats = [], [], []
        for _ in range(rounds):
            d = rate([driver], env, calls)
            c = rate(["cat"], env, calls)
            drivers.append(d)
            cats.append(c)
            ratios.append(d / c)
    print(f"driver calls/s median {statistics.median(drivers):.0f}; cat echo median {statistics.median(cats):.0f}")
    print(f"driver/cat ratio min {min(ratios):.2f} median {statistics.median(ratios):.2f} max {max(ratios):.2f}")


if __name__ == "__main__":
    main()
