#!/usr/bin/env python3
"""Terminal output as the user sees it, run by hand (not by CTest): from the Return that starts a command to the
end of its output drawn on the screen, in the workbench's terminal panel against lxterminal (VTE) and, with
--xterm, xterm, all in one Xvfb with the same grid, interleaved (the side that goes first turns every round).

Commands: `seq 1 2000000` and `cat` of a 64 MiB text file, each followed by a screen clear in a 256-colour
background (magenta) that every terminal draws alike: the time ends when points all over the grid show it.

    tests/bench/user/terminal_display.py [--build build] [--rounds 5] [--xterm [--xterm-rounds 2]]
"""
from __future__ import annotations

import argparse
import pathlib
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source folder
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from desktop_run import Desktop, median, stats_line  # noqa: E402
from terminal_sides import TerminalSide, VteTerminal, WorkbenchTerminal, XtermTerminal, reset  # noqa: E402

MARKER_RGB = (255, 0, 255)  # colour 201 of the 256-colour palette
MARKER = "; printf '\\033[48;5;201m\\033[2J'"


def displayed_seconds(desktop: Desktop, side: TerminalSide, command: str, timeout_s: int, artifacts: pathlib.Path,
                      label: str) -> float:
    reset(desktop, side)
    desktop.probe.type(command + MARKER)
    desktop.probe.wait_stable(side.grid.region(), 300, 10000)  # the typed line is drawn: only Return is timed
    micros = desktop.probe.probe_key_colour('Return', MARKER_RGB, 12, timeout_s * 1000, side.grid.marker_points())
    if micros is None:
        shot = artifacts / f'timeout-{label}-{side.name}.ppm'
        desktop.probe.save(shot, side.grid.region())
        raise RuntimeError(f'{side.name}: the end of `{command}` was not drawn within {timeout_s} s (see {shot})')
    return micros / 1e6


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=str(pathlib.Path(__file__).resolve().parents[3] / 'build'))
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--seq', type=int, default=2000000, help='the count of `seq 1 N`')
    parser.add_argument('--cat-mib', type=int, default=64, help='size of the file for `cat` (at most 64)')
    parser.add_argument('--only', choices=('seq', 'cat'), help='run one of the two rows')
    parser.add_argument('--xterm', action='store_true', help='add xterm (slow: tens of seconds a round)')
    parser.add_argument('--xterm-rounds', type=int, default=2, help='rounds that include xterm (the first ones)')
    parser.add_argument('--timeout', type=int, default=300, help='seconds one command may take on one side')
    args = parser.parse_args()
    artifacts = pathlib.Path(args.build).resolve() / 'bench-artifacts'
    artifacts.mkdir(parents=True, exist_ok=True)

    commands = {'seq': f'seq 1 {args.seq}', 'cat': 'cat ~/work/bench.txt'}
    if args.only:
        commands = {args.only: commands[args.only]}

    with Desktop(args.build) as desktop:
        workbench = WorkbenchTerminal(desktop, seed=('--big',))
        # The 64 MiB file of the seed, cut to the asked size.
        big = desktop.home / 'work' / 'big.txt'
        with big.open('rb') as source, (desktop.home / 'work' / 'bench.txt').open('wb') as target:
            target.write(source.read(args.cat_mib * 1024 * 1024))
        sides: list[TerminalSide] = [workbench, VteTerminal(desktop, workbench.grid.cols, workbench.grid.rows)]
        if args.xterm:
            sides.append(XtermTerminal(desktop, workbench.grid.cols, workbench.grid.rows))
        for side in sides:
            print(side.describe(), flush=True)

        times: dict[str, dict[str, list[float]]] = {row: {side.name: [] for side in sides} for row in commands}
        for round_ in range(args.rounds):
            for row, command in commands.items():
                in_round = [side for side in sides if side.name != 'xterm' or round_ < args.xterm_rounds]
                turn = round_ % len(in_round)
                for side in in_round[turn:] + in_round[:turn]:
                    seconds = displayed_seconds(desktop, side, command, args.timeout, artifacts, row)
                    times[row][side.name].append(seconds)
                    print(f'round {round_ + 1} {row} {side.name} {seconds:.3f} s', flush=True)
        for side in sides:
            reset(desktop, side)
            side.close()

    for row in commands:
        wb = times[row]['workbench']
        for baseline in [side.name for side in sides if side.name != 'workbench']:
            base = times[row][baseline]
            ratios = [w / b for w, b in zip(wb, base)]
            print(stats_line(f'terminal {row} displayed workbench/{baseline}', ratios) +
                  f' (median s: workbench {median(wb[:len(base)]):.3f}, {baseline} {median(base):.3f};'
                  f' {len(ratios)} rounds)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
