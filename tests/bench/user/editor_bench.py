#!/usr/bin/env python3
"""The code editor as the user meets it, against the same editor in a bare web view (run by hand, not by CTest).

Two measurements, taken from outside through the display server (screen_probe: XTest input, XShm reads), the
two sides interleaved round by round, the side that goes first alternating:

1. File open: a generated C file of 4.5 MB, from the click on its row in the workbench's file tree to the first
   change of the editor area, against a click on a button of a bare page (bare_window) that makes the same
   CodeMirror editor (web/src/code-editor.ts, loaded on first use through web/src/lazy.ts as the workbench loads
   it) with the same text already in memory. The first round, which also loads the editor's code, is reported
   apart. The time until the area stays unchanged (for --quiet-ms) is printed too.
2. Key echo: keys typed at the start of an empty line of a small file opened in the workbench's editor, from
   the synthetic key to the first changed pixel of that line, against a plain <textarea> in the same font.

Caret blinking is off on both sides: gtk-cursor-blink=false in each side's GTK settings (the <textarea> caret),
and both pages stop CodeMirror's caret animation in their own set-up (the product's look is untouched).

    tests/bench/user/editor_bench.py [--build build] [--rounds 5] [--key-rounds 5] [--keys 40]

Needs build/bin/{kestrin-e2e-workbench,bare_window,screen_probe} and build/tests/bench/editor-page (the target
editor_bench_page). Xvfb runs one display per side; every process started here ends with the run.
"""
import argparse
import ctypes
import json
import os
import pty
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[2]
SCREEN = '1600x1000x24'
BIG_NAME = 'big.c'
TYPING_NAME = 'typing.c'
TYPED = 'abcdefghijklmnopqrstuvwxyz'

# One piece of plausible C source, repeated with numbered names to make the large file.
C_PIECE = '''
/* Ring buffer {n}: a fixed-size queue of records, written by one thread and read by another. */
struct ring_{n} {{
    unsigned char *data;
    size_t capacity;
    size_t head;
    size_t tail;
    int flags;
}};

static int ring_{n}_init(struct ring_{n} *ring, size_t capacity)
{{
    if (capacity == 0 || (capacity & (capacity - 1)) != 0)
        return -EINVAL; /* a power of two keeps the index arithmetic cheap */
    ring->data = calloc(capacity, 1);
    if (ring->data == NULL)
        return -ENOMEM;
    ring->capacity = capacity;
    ring->head = ring->tail = 0;
    ring->flags = 0;
    return 0;
}}

static size_t ring_{n}_used(const struct ring_{n} *ring)
{{
    return (ring->head - ring->tail) & (ring->capacity - 1);
}}

static ssize_t ring_{n}_write(struct ring_{n} *ring, const void *bytes, size_t length)
{{
    const unsigned char *from = bytes;
    size_t free_space = ring->capacity - 1 - ring_{n}_used(ring);
    if (length > free_space)
        length = free_space;
    for (size_t i = 0; i < length; i++) {{
        ring->data[ring->head] = from[i];
        ring->head = (ring->head + 1) & (ring->capacity - 1);
    }}
    return (ssize_t)length;
}}

static ssize_t ring_{n}_read(struct ring_{n} *ring, void *bytes, size_t length)
{{
    unsigned char *to = bytes;
    size_t count = 0;
    while (count < length && ring->tail != ring->head) {{
        to[count++] = ring->data[ring->tail];
        ring->tail = (ring->tail + 1) & (ring->capacity - 1);
    }}
    printf("ring %d: read %zu of %zu bytes\\n", {n}, count, length);
    return (ssize_t)count;
}}
'''


def generate_source(size):
    """C source of `size` bytes at most, cut at a line end."""
    head = '#include <errno.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <sys/types.h>\n'
    parts, total, n = [head], len(head), 0
    while total < size:
        piece = C_PIECE.format(n=n)
        parts.append(piece)
        total += len(piece)
        n += 1
    text = ''.join(parts)[:size]
    return text[:text.rfind('\n') + 1]


def die_with_parent():
    """In the child before exec: SIGKILL when this script dies, whatever way it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Children:
    """Every process of the run, each in its own process group, ended on every exit path."""

    def __init__(self):
        self.processes = []

    def start(self, args, **options):
        process = subprocess.Popen(args, start_new_session=True, preexec_fn=die_with_parent, **options)
        self.processes.append(process)
        return process

    def end_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for process in reversed(self.processes):
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()


def start_display(children):
    """A new Xvfb; answers its display name (":N")."""
    read_end, write_end = os.pipe()
    children.start(['Xvfb', '-displayfd', str(write_end), '-screen', '0', SCREEN, '-nolisten', 'tcp'],
                   pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        raise RuntimeError('Xvfb did not start')
    return f':{number}'


def side_home(base):
    """A fresh home with GTK's caret blinking off."""
    home = Path(base)
    (home / '.config/gtk-3.0').mkdir(parents=True)
    (home / '.config/gtk-3.0/settings.ini').write_text('[Settings]\ngtk-cursor-blink=false\n')
    return {'HOME': str(home), 'XDG_CONFIG_HOME': str(home / '.config'), 'XDG_DATA_HOME': str(home / '.local/share'),
            'XDG_STATE_HOME': str(home / '.local/state'), 'XDG_CACHE_HOME': str(home / '.cache')}


class Probe:
    """screen_probe on one display: one command line in, one answer line out."""

    def __init__(self, children, program, display):
        self.process = children.start([program], env={**os.environ, 'DISPLAY': display}, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith('error'):
            raise RuntimeError(f'screen_probe: {line!r} -> {answer!r}')
        return answer

    def changed_ms(self, line):
        answer = self.ask(line)
        if not answer.startswith('changed '):
            raise RuntimeError(f'screen_probe: {line!r} -> {answer!r}')
        return int(answer.split()[1]) / 1000

    def find_window(self, pid, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            answer = self.ask(f'find-window {pid}')
            if answer.startswith('window '):
                xid, x, y, w, h = (int(v) for v in answer.split()[1:])
                return xid, x, y, w, h
            time.sleep(0.2)
        raise RuntimeError(f'no window of process {pid}')


class Side:
    """One window under test: where its web view is on the screen and how it announces its steps."""

    def __init__(self, name, probe, pid):
        self.name, self.probe, self.pid = name, probe, pid
        self.window = None
        self.view_top = 0

    def place(self, view_height=None):
        xid, x, y, w, h = self.probe.find_window(self.pid)
        # The web view fills the window below the menu bar, if there is one.
        self.window = (xid, x, y, w, h)
        self.view_top = y + (h - view_height if view_height else 0)

    def on_screen(self, box):
        return [box[0] + self.window[1], box[1] + self.view_top] + list(box[2:])

    def next_step(self, timeout=120):
        raise NotImplementedError


class Workbench(Side):
    """kestrin-e2e-workbench running the editor-bench suite: its steps arrive in a file of its home."""

    def __init__(self, name, probe, pid, step_file, process):
        super().__init__(name, probe, pid)
        self.step_file, self.process, self.seq = step_file, process, 0
        self.pending = None  # a step read early, handed out by the next call

    def next_step(self, timeout=120):
        if self.pending:
            step, self.pending = self.pending, None
            return step
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ended = self.process.poll() is not None
            try:
                step = json.loads(self.step_file.read_text())
            except (OSError, ValueError):
                step = None
            if step and step['seq'] > self.seq:
                self.seq = step['seq']
                if not self.window and 'window' in step:
                    self.place(step['window']['viewHeight'])
                return step
            if ended:
                raise RuntimeError(f'the workbench ended (status {self.process.returncode})')
            time.sleep(0.01)
        raise RuntimeError('the workbench did not get to its next step')


class Bare(Side):
    """bare_window showing the bare editor page: its steps arrive as console lines on its output."""

    def __init__(self, name, probe, process, output):
        super().__init__(name, probe, process.pid)
        self.process, self.output, self.lines = process, output, queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in iter(self.output.readline, ''):
                found = re.search(r'EDITOR_BENCH (\{.*\})', line)
                if found:
                    self.lines.put(json.loads(found.group(1)))
        except OSError:  # the terminal closes with the program
            pass

    def next_step(self, timeout=120):
        try:
            step = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise RuntimeError('the bare page did not get to its next step') from None
        if 'error' in step:
            raise RuntimeError(f'bare page: {step["error"]}')
        if not self.window:
            self.place()
        return step


def expect(step, phase, round_):
    if step.get('phase') != phase or step.get('round') != round_:
        raise RuntimeError(f'expected {phase} round {round_}, the page is at {step}')


def measure_open(side, round_, quiet_ms, frames=None):
    """Click to first change of the editor area, and to the area staying unchanged; then the page closes it."""
    step = side.next_step()
    expect(step, 'open', round_)
    click = side.on_screen(step['click'])
    region = side.on_screen(step['region'])
    side.probe.ask(f'focus {side.window[0]}')
    time.sleep(0.2)
    cx, cy = click[0] + click[2] // 2, click[1] + click[3] // 2
    x, y, w, h = region
    first = side.probe.changed_ms(f'probe-click {cx} {cy} {x} {y} {w} {h} 60000')
    if frames:  # what the first change showed, to check that it shows the text
        side.probe.ask(f'save {frames}/open-{side.name}-{round_}.ppm {x} {y} {w} {h}')
    stable = side.probe.ask(f'wait-stable {x} {y} {w} {h} {quiet_ms} 60000')
    if not stable.startswith('stable '):
        raise RuntimeError(f'{side.name}: the editor area did not settle')
    settled = first + int(stable.split()[1]) - quiet_ms
    side.probe.ask('key F9')
    return first, settled


def measure_keys(side, round_, keys):
    step = side.next_step()
    expect(step, 'keys', round_)
    x, y, w, h = side.on_screen(step['region'])
    side.probe.ask(f'focus {side.window[0]}')
    time.sleep(0.3)
    times = []
    for i in range(keys):
        times.append(side.probe.changed_ms(f'probe-key {TYPED[i % len(TYPED)]} {x} {y} {w} {h} 10000'))
        # The next key starts from a quiet screen.
        side.probe.ask(f'wait-stable {x} {y} {w} {h} 40 5000')
    side.probe.ask('key F9')
    return times


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, int(-(-fraction * len(ordered) // 1)) - 1))]


def stats(values, digits=3):
    ordered = sorted(values)
    return (f'min {ordered[0]:.{digits}f} median {statistics.median(ordered):.{digits}f} '
            f'max {ordered[-1]:.{digits}f}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=str(SOURCE / 'build'))
    parser.add_argument('--rounds', type=int, default=5, help='file opens per side after the first use')
    parser.add_argument('--key-rounds', type=int, default=5)
    parser.add_argument('--keys', type=int, default=40, help='keys per round per side')
    parser.add_argument('--size', type=float, default=4.5, help='size of the large file in MB')
    parser.add_argument('--quiet-ms', type=int, default=500, help='how long the editor area must stay unchanged')
    parser.add_argument('--keep', action='store_true', help='keep the run folder (logs, homes)')
    parser.add_argument('--frames', help='save the editor area as it first changed in each round to this folder')
    options = parser.parse_args()
    build = Path(options.build).resolve()
    page = build / 'tests/bench/editor-page'
    for needed in (build / 'bin/kestrin-e2e-workbench', build / 'bin/bare_window', build / 'bin/screen_probe', page):
        if not needed.exists():
            sys.exit(f'missing {needed} (build kestrin-e2e-workbench bare_window screen_probe editor_bench_page)')

    run = Path(tempfile.mkdtemp(prefix='editor-bench-'))
    children = Children()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        big = generate_source(int(options.size * 1_000_000))
        typing = '\n' + ''.join(big.splitlines(keepends=True)[:200])
        plan = {'openRounds': options.rounds, 'keyRounds': options.key_rounds, 'typedChars': options.keys,
                'bigName': BIG_NAME, 'typingName': TYPING_NAME}

        # The workbench, its approved folder holding both files.
        wb_env = {**os.environ, **side_home(run / 'workbench'), 'SHELL': '/bin/sh', 'KESTRIN_E2E_SUITE': 'editor-bench',
                  'KESTRIN_E2E_WATCHDOG': '1800', 'KESTRIN_E2E_ARTIFACTS': str(run)}
        subprocess.run([str(SOURCE / 'tests/e2e/seed_workbench.sh'), '--approved'], env=wb_env, check=True)
        work = run / 'workbench/work'
        (work / BIG_NAME).write_text(big)
        (work / TYPING_NAME).write_text(typing)
        (run / 'workbench/editor-bench-plan.json').write_text(json.dumps(plan))
        wb_env['DISPLAY'] = start_display(children)
        wb_log = open(run / 'workbench.log', 'w')
        wb_process = children.start([str(build / 'bin/kestrin-e2e-workbench'), '--smoke-test'], env=wb_env,
                                    stdout=wb_log, stderr=subprocess.STDOUT)
        workbench = Workbench('workbench', Probe(children, str(build / 'bin/screen_probe'), wb_env['DISPLAY']),
                              wb_process.pid, run / 'workbench/editor-bench-step.json', wb_process)
        first_step = workbench.next_step()
        expect(first_step, 'open', 0)

        # The bare page, its editor area as large as the workbench's.
        site = run / 'bare-site'
        shutil.copytree(page, site)
        (site / BIG_NAME).write_text(big)
        (site / TYPING_NAME).write_text(typing)
        (site / 'plan.json').write_text(json.dumps({**plan, 'width': first_step['region'][2],
                                                     'height': first_step['region'][3]}))
        bare_env = {**os.environ, **side_home(run / 'bare'), 'BARE_WINDOW_CONSOLE': '1'}
        bare_env['DISPLAY'] = start_display(children)
        # A terminal for its output: the web process prints the page's console lines through stdio, which a pipe
        # would hold back in its buffer.
        leader, follower = pty.openpty()
        bare_process = children.start([str(build / 'bin/bare_window'), '--stay', str(site)], env=bare_env,
                                      stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
        os.close(follower)
        bare = Bare('bare', Probe(children, str(build / 'bin/screen_probe'), bare_env['DISPLAY']), bare_process,
                    os.fdopen(leader, 'r', errors='replace'))
        workbench.pending = first_step

        sides = (workbench, bare)
        opens = {side.name: [] for side in sides}
        for round_ in range(options.rounds + 1):
            order = sides if round_ % 2 == 0 else sides[::-1]
            for side in order:
                opens[side.name].append(measure_open(side, round_, options.quiet_ms, options.frames))
                first, settled = opens[side.name][-1]
                print(f'open round {round_} {side.name}: first change {first:.1f} ms, settled {settled:.1f} ms',
                      flush=True)
        keys = {side.name: [] for side in sides}
        for round_ in range(options.key_rounds):
            order = sides if round_ % 2 == 0 else sides[::-1]
            for side in order:
                keys[side.name].append(measure_keys(side, round_, options.keys))
                times = keys[side.name][-1]
                print(f'keys round {round_} {side.name}: p50 {percentile(times, 0.5):.1f} ms, '
                      f'p99 {percentile(times, 0.99):.1f} ms', flush=True)
        done = {side.name: side.next_step() for side in sides}
        print(f'windows: workbench {workbench.window[3]}x{workbench.window[4]}, bare {bare.window[3]}x{bare.window[4]};'
              f' editor area {first_step["region"][2]}x{first_step["region"][3]}', flush=True)

        wb_first, bare_first = opens['workbench'][0], opens['bare'][0]
        wb_open = [first for first, _ in opens['workbench'][1:]]
        bare_open = [first for first, _ in opens['bare'][1:]]
        wb_settled = [settled for _, settled in opens['workbench'][1:]]
        bare_settled = [settled for _, settled in opens['bare'][1:]]
        mb = f'{options.size:g} MB'
        rows = [
            f'file open {mb} workbench/bare {stats([w / b for w, b in zip(wb_open, bare_open)])} '
            f'(workbench median {statistics.median(wb_open):.1f} ms; bare median {statistics.median(bare_open):.1f} ms)',
            f'file open {mb} settled workbench/bare {stats([w / b for w, b in zip(wb_settled, bare_settled)])} '
            f'(workbench median {statistics.median(wb_settled):.1f} ms; bare median {statistics.median(bare_settled):.1f} ms)',
            f'file open first use workbench ms {wb_first[0]:.1f} bare ms {bare_first[0]:.1f} '
            f'ratio {wb_first[0] / bare_first[0]:.3f} (settled: workbench {wb_first[1]:.1f} ms, bare {bare_first[1]:.1f} ms)',
        ]
        for name, fraction in (('p99', 0.99), ('p50', 0.5)):
            wb_round = [percentile(times, fraction) for times in keys['workbench']]
            bare_round = [percentile(times, fraction) for times in keys['bare']]
            wb_all = percentile([t for times in keys['workbench'] for t in times], fraction)
            bare_all = percentile([t for times in keys['bare'] for t in times], fraction)
            rows.append(f'key echo editor {name} workbench/bare {stats([w / b for w, b in zip(wb_round, bare_round)])} '
                        f'(over all keys: workbench {wb_all:.1f} ms, bare {bare_all:.1f} ms, ratio {wb_all / bare_all:.3f})')
        reads = done['workbench'].get('readMs') or []
        if reads:
            rows.append(f'file open {mb}: its read through the bridge alone (local_fs_read in the page, between rounds)'
                        f' median {statistics.median(reads):.1f} ms')
        for row in rows:
            print(row, flush=True)
        wb_process.wait(timeout=60)
    finally:
        children.end_all()
        if options.keep:
            print(f'run folder kept: {run}')
        else:
            shutil.rmtree(run, ignore_errors=True)


if __name__ == '__main__':
    main()
