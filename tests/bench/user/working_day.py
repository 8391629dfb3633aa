#!/usr/bin/env python3
"""A working day's memory: the workbench in the real window (Xvfb) doing an hour's work compressed into 60 steps
("minutes"), with the total memory of the host's process tree (PSS of the program, WebKit's web and network
processes and the terminals' shells) sampled after each step. Run by hand (not by CTest):

    python3 tests/bench/user/working_day.py [--reloads-only] [build folder]

--reloads-only is the control: the same 60 steps and 20 reloads with no other work, to tell what reloading alone
adds from what the work adds.

The ui suite working-day (tests/e2e/workbench/assets/ui-suites/working-day.js) opens a folder of 20,000 files and
does 1/60 of the day in each step: 200 edits saved from the editor, 50 terminal commands with output, 500 files
changed by another program, a page reload at the start of every third step (20 in all). After each step it logs
"working-day step N" and waits for this driver to sample and write N to ~/working-day-ack.
Prints the 60 samples, "working day memory last/first-after-reload X" (the last sample over the first one taken
after the first reload) and "working day memory peak MiB Y".
"""
from __future__ import annotations

import collections
import os
import pathlib
import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source folder
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from desktop_run import SOURCE, Desktop  # noqa: E402

PROGRAM_NAME = 'kestrin-e2e-workbench'
STEP_LINE = re.compile(r'KESTRIN_E2E_LOG working-day step (\d+)')
FOLDERS, FILES_PER_FOLDER, EDITED_FILES = 20, 998, 40  # 20 x 998 + 40 = 20,000 files
SCREEN_SIZE = (1600, 1000)


def children_map() -> dict[int, list[int]]:
    children: dict[int, list[int]] = collections.defaultdict(list)
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as stat:
                # the name may hold spaces and parentheses: the parent follows the last ')'
                parent = int(stat.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children[parent].append(int(entry))
    return children


def descendants(pid: int, children: dict[int, list[int]]) -> list[int]:
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def process_name(pid: int) -> str:
    try:
        return pathlib.Path(os.readlink(f'/proc/{pid}/exe')).name
    except OSError:
        return '?'


def pss_kib(pid: int) -> int:
    try:
        with open(f'/proc/{pid}/smaps_rollup') as rollup:
            for line in rollup:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample(program: int) -> tuple[int, dict[str, int]]:
    """The PSS of the program and all its descendants in KiB, and the same by process name."""
    by_name: dict[str, int] = collections.Counter()
    for pid in descendants(program, children_map()):
        by_name[process_name(pid)] += pss_kib(pid)
    return sum(by_name.values()), dict(by_name)


def seed(home: pathlib.Path) -> None:
    """The 20,000 files of the day, added to the seeded ~/work."""
    work = home / 'work'
    for i in range(EDITED_FILES):
        (work / f'edit-{i:02d}.txt').write_text(f'file {i}\n' + ''.join(f'line {n} of file {i}\n' for n in range(30)))
    (work / 'outside').mkdir()
    for folder in range(FOLDERS):
        path = work / f'area{folder:02d}'
        path.mkdir()
        for n in range(FILES_PER_FOLDER):
            (path / f'item{n}.txt').write_text('x\n')


def mib(kib: int) -> float:
    return kib / 1024


def main() -> int:
    arguments = sys.argv[1:]
    reloads_only = '--reloads-only' in arguments
    arguments = [argument for argument in arguments if argument != '--reloads-only']
    build = pathlib.Path(arguments[0] if arguments else SOURCE / 'build').resolve()
    if not (build / 'bin' / PROGRAM_NAME).exists():
        print(f'{build / "bin" / PROGRAM_NAME} is missing: build the kestrin-e2e-workbench target', file=sys.stderr)
        return 1

    def prepare(home: pathlib.Path) -> None:
        seed(home)
        if reloads_only:
            (home / 'working-day-mode').write_text('reloads-only')

    samples: list[tuple[int, int, dict[str, int]]] = []
    outcome = None
    tail: collections.deque[str] = collections.deque(maxlen=30)
    with Desktop(build, size=SCREEN_SIZE) as desktop:
        program = desktop.start_workbench('working-day', watchdog_s=3000, prepare=prepare)
        ack = desktop.home / 'working-day-ack'
        started = time.monotonic()
        read = 0
        while outcome is None:
            lines = program.lines[read:]
            read += len(lines)
            if not lines:
                if program.process.poll() is not None:
                    time.sleep(0.5)  # the last lines of an ended program still on their way to `lines`
                    if read == len(program.lines):
                        break
                time.sleep(0.05)
                continue
            for line in lines:
                if not line.startswith('['):
                    tail.append(line)
                if line.startswith('KESTRIN_E2E ok') or line.startswith('KESTRIN_E2E fail'):
                    outcome = line
                match = STEP_LINE.search(line)
                if not match:
                    if line.startswith('KESTRIN_E2E_LOG'):
                        print(line, flush=True)
                    continue
                step = int(match.group(1))
                time.sleep(0.5)  # what the step started settles (a save's write, the tree's refresh)
                total, by_name = sample(program.pid)
                samples.append((step, total, by_name))
                print(f'step {step:2d} at {time.monotonic() - started:6.1f} s: {mib(total):7.1f} MiB  ' +
                      ', '.join(f'{name} {mib(kib):.1f}' for name, kib in sorted(by_name.items())), flush=True)
                ack.write_text(str(step))
    if not outcome or not outcome.startswith('KESTRIN_E2E ok'):
        print('\n'.join(tail))
        print(f'the suite did not finish: {outcome}')
        return 1
    print(outcome)
    if len(samples) < 2:
        print('too few samples')
        return 1
    # Step 1 starts with the first reload: its sample is the first taken after it.
    first = samples[0]
    last = samples[-1]
    peak = max(samples, key=lambda s: s[1])
    # Steps 3 and 60 are both the third step after a reload: the same point of the reload cycle.
    third = next((s for s in samples if s[0] == 3), first)
    what = 'reloads only' if reloads_only else 'working day'
    print(f'{what} memory curve MiB: ' + ' '.join(f'{mib(s[1]):.1f}' for s in samples))
    for label, (step, total, by_name) in (('first after reload', first), ('last', last)):
        print(f'{label} (step {step}): {mib(total):.1f} MiB: ' +
              ', '.join(f'{name} {mib(kib):.1f}' for name, kib in sorted(by_name.items())))
    print(f'{what} memory first/last MiB {mib(first[1]):.1f} {mib(last[1]):.1f}')
    print(f'{what} memory last/first-after-reload {last[1] / first[1]:.3f} (goal <= 1.10)')
    # The same figure in the form of the benchmark table (one run: min, median and max are the same).
    print(f'{what} memory growth last/first-after-reload: min {last[1] / first[1]:.3f} '
          f'median {last[1] / first[1]:.3f} max {last[1] / first[1]:.3f} (one run)')
    print(f'{what} memory last/step-3 {last[1] / third[1]:.3f} (the same point after a reload)')
    print(f'{what} memory peak MiB {mib(peak[1]):.1f} (step {peak[0]})')
    return 0


if __name__ == '__main__':
    sys.exit(main())
