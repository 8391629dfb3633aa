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
   the synthetic key to the first changed pixel of that line, against a plain <textarea> in the same font. The
   bare window also types into the same editor with the same text, printed beside it: what the editor costs
   alone, apart from the workbench around it.

Where the file open's time goes is printed too: the file's read through the bridge (local_fs_read) timed in
the workbench page between rounds, the page's JSON.parse of such an answer, the same bytes through the bridge's
raw path, and the bare page's fetch of the file from its own window (WebKit's transport with no host work).
The first change of the editor area shows the file's text on both sides (--frames saves it to look at).

Caret blinking is off on both sides: gtk-cursor-blink=false in each side's GTK settings (the <textarea> caret),
and both pages stop CodeMirror's caret animation in their own set-up (the product's look is untouched).

    tests/bench/user/editor_bench.py [--build build] [--rounds 5] [--key-rounds 5] [--keys 40]

Needs build/bin/{kestrin-e2e-workbench,bare_window,screen_probe} and build/tests/bench/editor-page (the target
editor_bench_page). Each side has a private desktop of its own (desktop_run.py: Xvfb, session bus, home, GTK's
caret blinking off); every process started here ends with the run.
"""
import argparse
import json
import re
import shutil
import statistics
import sys
import time
from pathlib import Path

from desktop_run import Desktop, percentile, stats_line

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[2]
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


class Side:
    """One window under test on its own desktop: where its web view is on the screen, how it tells its steps."""

    def __init__(self, name, desktop, program):
        self.name, self.desktop, self.program = name, desktop, program
        self.probe = desktop.probe
        self.window = None
        self.view_top = 0

    def place(self, view_height=None):
        self.window = self.probe.find_window(self.program.pid)
        # The web view fills the window below the menu bar, if there is one.
        self.view_top = self.window.y + (self.window.height - view_height if view_height else 0)

    def on_screen(self, box):
        return (box[0] + self.window.x, box[1] + self.view_top, box[2], box[3])

    def ended(self):
        if self.program.process.poll() is not None:
            raise RuntimeError(f'{self.name} ended (status {self.program.process.returncode}):\n{self.program.output()}')

    def next_step(self, timeout=120):
        raise NotImplementedError


class Workbench(Side):
    """kestrin-e2e-workbench running the editor-bench suite: its steps arrive in a file of its home."""

    def __init__(self, desktop, program):
        super().__init__('workbench', desktop, program)
        self.step_file, self.seq = desktop.home / 'editor-bench-step.json', 0
        self.pending = None  # a step read early, handed out by the next call

    def next_step(self, timeout=120):
        if self.pending:
            step, self.pending = self.pending, None
            return step
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            gone = self.program.process.poll() is not None
            try:
                step = json.loads(self.step_file.read_text())
            except (OSError, ValueError):  # not there yet, or half written
                step = None
            if step and step['seq'] > self.seq:
                self.seq = step['seq']
                if not self.window and 'window' in step:
                    self.place(step['window']['viewHeight'])
                return step
            if gone:
                self.ended()
            time.sleep(0.01)
        raise RuntimeError(f'the workbench did not get to its next step:\n{self.program.output()}')


class Bare(Side):
    """bare_window showing the bare editor page: its steps arrive as console lines in its output."""

    def __init__(self, desktop, program):
        super().__init__('bare', desktop, program)
        self.read = 0  # lines of the program's output looked at
        self.last_step = None

    def next_step(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.program.lines
            while self.read < len(lines):
                found = re.search(r'EDITOR_BENCH (\{.*\})', lines[self.read])
                self.read += 1
                if not found:
                    continue
                step = json.loads(found.group(1))
                if 'error' in step:
                    raise RuntimeError(f'bare page: {step["error"]}')
                if not self.window:
                    self.place()
                self.last_step = step
                return step
            self.ended()
            time.sleep(0.01)
        raise RuntimeError(f'the bare page did not get to its next step:\n{self.program.output()}')


def changed_ms(microseconds, what):
    if microseconds is None:
        raise RuntimeError(f'{what}: the screen did not change')
    return microseconds / 1000


def expect(step, phase, round_):
    if step.get('phase') != phase or step.get('round') != round_:
        raise RuntimeError(f'expected {phase} round {round_}, the page is at {step}')


def measure_open(side, round_, quiet_ms, frames=None):
    """Click to first change of the editor area, and to the area staying unchanged; then the page closes it."""
    step = side.next_step()
    expect(step, 'open', round_)
    click = side.on_screen(step['click'])
    region = side.on_screen(step['region'])
    side.probe.focus(side.window)
    time.sleep(0.2)
    at = (click[0] + click[2] // 2, click[1] + click[3] // 2)
    first = changed_ms(side.probe.probe_click(at, region, 60000), f'{side.name} open {round_}')
    if frames:  # what the first change showed, to check that it shows the text
        side.probe.save(f'{frames}/open-{side.name}-{round_}.ppm', region)
    stable = side.probe.wait_stable(region, quiet_ms, 60000)
    if stable is None:
        raise RuntimeError(f'{side.name}: the editor area did not settle')
    settled = first + stable - quiet_ms
    side.probe.key('F9')
    return first, settled


def measure_keys(side, round_, keys, phase='keys'):
    step = side.next_step()
    expect(step, phase, round_)
    region = side.on_screen(step['region'])
    side.probe.focus(side.window)
    time.sleep(0.3)
    times = []
    for i in range(keys):
        key = TYPED[i % len(TYPED)]
        times.append(changed_ms(side.probe.probe_key(key, region, 10000), f'{side.name} key {i} of round {round_}'))
        # The next key starts from a quiet screen.
        side.probe.wait_stable(region, 40, 5000)
    side.probe.key('F9')
    return times


def stats(values, digits=3):
    return stats_line('', values, digits).lstrip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=str(SOURCE / 'build'))
    parser.add_argument('--rounds', type=int, default=5, help='file opens per side after the first use')
    parser.add_argument('--key-rounds', type=int, default=5)
    parser.add_argument('--keys', type=int, default=40, help='keys per round per side')
    parser.add_argument('--size', type=float, default=4.5, help='size of the large file in MB')
    parser.add_argument('--quiet-ms', type=int, default=500, help='how long the editor area must stay unchanged')
    parser.add_argument('--keep', action='store_true', help='keep both sides\' homes (logs, files)')
    parser.add_argument('--frames', help='save the editor area as it first changed in each round to this folder')
    options = parser.parse_args()
    if options.rounds < 1 or options.key_rounds < 1 or options.keys < 1:
        parser.error('at least one round and one key')
    build = Path(options.build).resolve()
    page = build / 'tests/bench/editor-page'
    for needed in (build / 'bin/kestrin-e2e-workbench', build / 'bin/bare_window', build / 'bin/screen_probe', page):
        if not needed.exists():
            sys.exit(f'missing {needed} (build kestrin-e2e-workbench bare_window screen_probe editor_bench_page)')

    # One private desktop per side (display, session bus, home), so neither window covers the other.
    with Desktop(build, keep_home=options.keep) as wb_desktop, Desktop(build, keep_home=options.keep) as bare_desktop:
        big = generate_source(int(options.size * 1_000_000))
        typing = '\n' + ''.join(big.splitlines(keepends=True)[:200])
        plan = {'openRounds': options.rounds, 'keyRounds': options.key_rounds, 'typedChars': options.keys,
                'bigName': BIG_NAME, 'typingName': TYPING_NAME}

        # The workbench, its approved folder holding both files before it starts.
        wb_desktop.seed_workbench('--approved')
        (wb_desktop.home / 'work' / BIG_NAME).write_text(big)
        (wb_desktop.home / 'work' / TYPING_NAME).write_text(typing)
        (wb_desktop.home / 'editor-bench-plan.json').write_text(json.dumps(plan))
        workbench = Workbench(wb_desktop, wb_desktop.start_workbench('editor-bench', seed=()))
        first_step = workbench.next_step()
        expect(first_step, 'open', 0)
        workbench.pending = first_step

        # The bare page, its editor area as large as the workbench's.
        site = bare_desktop.home / 'bare-site'
        shutil.copytree(page, site)
        (site / BIG_NAME).write_text(big)
        (site / TYPING_NAME).write_text(typing)
        (site / 'plan.json').write_text(json.dumps({**plan, 'width': first_step['region'][2],
                                                     'height': first_step['region'][3]}))
        bare = Bare(bare_desktop, bare_desktop.start('bare', [str(build / 'bin/bare_window'), '--stay', str(site)],
                                                     {'BARE_WINDOW_CONSOLE': '1'}))

        sides = (workbench, bare)
        opens = {side.name: [] for side in sides}
        for round_ in range(options.rounds + 1):
            order = sides if round_ % 2 == 0 else sides[::-1]
            for side in order:
                opens[side.name].append(measure_open(side, round_, options.quiet_ms, options.frames))
                if side is bare and round_ == 0:
                    first_bare_step = bare.last_step
                first, settled = opens[side.name][-1]
                print(f'open round {round_} {side.name}: first change {first:.1f} ms, settled {settled:.1f} ms',
                      flush=True)
        # The bare window also types into the same editor as the workbench's after its <textarea>.
        keys = {'workbench': [], 'bare': [], 'bare editor': []}
        for round_ in range(options.key_rounds):
            order = sides if round_ % 2 == 0 else sides[::-1]
            for side in order:
                runs = [('workbench', 'keys')] if side is workbench else [('bare', 'keys'), ('bare editor', 'keys-editor')]
                for name, phase in runs:
                    keys[name].append(measure_keys(side, round_, options.keys, phase))
                    times = keys[name][-1]
                    print(f'keys round {round_} {name}: p50 {percentile(times, 0.5):.1f} ms, '
                          f'p99 {percentile(times, 0.99):.1f} ms', flush=True)
        done = {side.name: side.next_step() for side in sides}
        print(f'windows: workbench {workbench.window.width}x{workbench.window.height}, bare {bare.window.width}x{bare.window.height};'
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
            per_round = {side: [percentile(times, fraction) for times in runs] for side, runs in keys.items()}
            overall = {side: percentile([t for times in runs for t in times], fraction) for side, runs in keys.items()}
            rows.append(f'key echo editor {name} workbench/bare '
                        f'{stats([w / b for w, b in zip(per_round["workbench"], per_round["bare"])])} '
                        f'(over all keys: workbench {overall["workbench"]:.1f} ms, bare textarea {overall["bare"]:.1f} ms,'
                        f' ratio {overall["workbench"] / overall["bare"]:.3f}; the same editor in the bare window '
                        f'{overall["bare editor"]:.1f} ms)')
        fetches = first_bare_step.get('fetchMs') or []
        if fetches:
            rows.append(f'file open {mb} transport alone: the bare page fetching the file from its window\'s custom '
                        f'scheme {", ".join(f"{ms:.1f}" for ms in fetches)} ms')
        parts = done['workbench'].get('parts') or {}
        if parts:
            median = {name: statistics.median(values) for name, values in parts.items()}
            rows.append(f'file open {mb} parts (in the workbench page, between rounds, medians): local_fs_read round trip '
                        f'{median["read"]:.1f} ms, of which JSON.parse of the answer {median["parse"]:.1f} ms; the same '
                        f'bytes through the raw path (download + UTF-8 decode) {median["download"]:.1f} ms')
        for row in rows:
            print(row, flush=True)
        if options.keep:
            print(f'homes kept: {wb_desktop.home} {bare_desktop.home}')


if __name__ == '__main__':
    main()
