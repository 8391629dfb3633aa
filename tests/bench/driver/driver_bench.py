#!/usr/bin/env python3
"""kestrin-driver beside `cat` moving the same request lines, in rounds that alternate which side goes first.

One call at a time: both sides get identical request lines and wait for one answer line before sending the
next, so the ratio shows what the driver adds over the pipe round trip itself.

Pipelined: PIPELINED_CALLS calls (each with its own id) written all at once while the answers are read, against
`cat` moving the same bytes. Besides the ratio of the rates, the driver's CPU time (user + system, from
/proc/<pid>/stat, over the timed part only) per call.
    driver_bench.py [kestrin-driver]   (ROUNDS, CALLS and PIPELINED_CALLS in the environment)
"""
import io
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
REQUEST = b'{"id":1,"cmd":"auth_state","args":{}}\n'


def rate(argv, env, calls):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, bufsize=0)
    # Answers are read through a buffer: an unbuffered readline costs one system call per byte, which would
    # charge the side with the longer answer line for the harness's own reading.
    out = io.BufferedReader(proc.stdout, buffer_size=65536)

    def answer():
        while True:
            got = out.readline()
            if not got:
                raise SystemExit("the program ended early")
            if got.startswith(b'{"id"') or got == REQUEST:
                return

    for _ in range(200):  # warm-up
        proc.stdin.write(REQUEST)
        answer()
    start = time.perf_counter()
    for _ in range(calls):
        proc.stdin.write(REQUEST)
        answer()
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait(timeout=30)
    return calls / elapsed


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND  # utime, stime


def pipelined(argv, env, calls):
    """Calls per second and CPU seconds per call of `argv` answering `calls` lines written all at once."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, bufsize=0)
    fd = proc.stdout.fileno()
    pending = b""

    def read_answers(count):
        nonlocal pending
        seen = 0
        while seen < count:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise SystemExit(f"{argv[0]} ended early")
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            seen += sum(1 for line in lines if line.startswith(b'{"id"'))

    warm = b"".join(b'{"id":%d,"cmd":"auth_state","args":{}}\n' % i for i in range(1000))
    proc.stdin.write(warm)
    read_answers(1000)
    batch = b"".join(b'{"id":%d,"cmd":"auth_state","args":{}}\n' % i for i in range(calls))
    cpu_before = cpu_seconds(proc.pid)
    start = time.perf_counter()
    writer = threading.Thread(target=proc.stdin.write, args=(batch,))
    writer.start()
    read_answers(calls)
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds(proc.pid) - cpu_before
    writer.join()
    proc.stdin.close()
    proc.wait(timeout=30)
    return calls / elapsed, cpu / calls


def alternate(round, first, second):
    """Runs both sides, the first one first in even rounds; returns their results in that order."""
    if round % 2 == 0:
        a = first()
        return a, second()
    b = second()
    return first(), b


def summary(values):
    return f"min {min(values):.3f} median {statistics.median(values):.3f} max {max(values):.3f}"


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/bin/kestrin-driver"
    rounds = int(os.environ.get("ROUNDS", "6"))
    calls = int(os.environ.get("CALLS", "20000"))
    pipelined_calls = int(os.environ.get("PIPELINED_CALLS", "100000"))
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/share", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_STATE_HOME=f"{home}/state", DBUS_SESSION_BUS_ADDRESS="disabled:")
        ratios, drivers, cats = [], [], []
        for round in range(rounds):
            d, c = alternate(round, lambda: rate([driver], env, calls), lambda: rate(["cat"], env, calls))
            drivers.append(d)
            cats.append(c)
            ratios.append(d / c)
        print(f"driver calls/s median {statistics.median(drivers):.0f}; cat echo median {statistics.median(cats):.0f}")
        print(f"driver/cat ratio min {min(ratios):.2f} median {statistics.median(ratios):.2f} max {max(ratios):.2f}")

        piped_ratios, piped_drivers, piped_cats, driver_cpu, cat_cpu = [], [], [], [], []
        for round in range(rounds):
            (d, d_cpu), (c, c_cpu) = alternate(round, lambda: pipelined([driver], env, pipelined_calls),
                                               lambda: pipelined(["cat"], env, pipelined_calls))
            print(f"pipelined round {round}: driver {d:.0f} calls/s ({d_cpu * 1e6:.1f} us CPU a call), "
                  f"cat {c:.0f} lines/s ({c_cpu * 1e6:.2f} us CPU a line)", flush=True)
            piped_drivers.append(d)
            piped_cats.append(c)
            piped_ratios.append(d / c)
            driver_cpu.append(d_cpu * 1e6)
            cat_cpu.append(c_cpu * 1e6)
        print(f"pipelined {pipelined_calls} calls: driver calls/s median {statistics.median(piped_drivers):.0f}; "
              f"cat lines/s median {statistics.median(piped_cats):.0f}")
        print(f"pipelined driver CPU us per call {summary(driver_cpu)}; cat {summary(cat_cpu)}")
        print(f"pipelined driver/cat ratio {summary(piped_ratios)}")


if __name__ == "__main__":
    main()
