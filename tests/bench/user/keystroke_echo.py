#!/usr/bin/env python3
"""Keystroke to echo as the user sees it, run by hand (not by CTest): from the synthetic key press (XTest) to the
first changed pixel of the prompt's row, in the workbench's terminal panel against lxterminal (VTE), one Xvfb,
same grid, interleaved (the side that goes first turns every round). Each round types 40 letters at a cleared
prompt on each side; p50 and p99 over each side's keys, and the per-round ratios workbench/VTE.

    tests/bench/user/keystroke_echo.py [--build build] [--rounds 5] [--keys 40]
"""
from __future__ import annotations

import argparse
import pathlib
import string
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source folder
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from desktop_run import Desktop, percentile, stats_line  # noqa: E402
from terminal_sides import TerminalSide, VteTerminal, WorkbenchTerminal, reset  # noqa: E402

QUIET_MS = 120  # between keys: the previous echo has been drawn whole before the next key is sent


def echo_millis(desktop: Desktop, side: TerminalSide, keys: int, artifacts: pathlib.Path) -> list[float]:
    reset(desktop, side)
    region = side.grid.top_rows(2)  # the prompt's row after a clear, and the next in case of a wrap
    # Longer than any caret blink period: a blinking caret would be taken for an echo.
    if desktop.probe.wait_stable(region, 1500, 6000) is None:
        raise RuntimeError(f'{side.name}: the prompt row does not stay still (a blinking caret?)')
    latencies = []
    for index in range(keys):
        letter = string.ascii_lowercase[index % 26]
        micros = desktop.probe.probe_key(letter, region, 2000)
        if micros is None:
            shot = artifacts / f'timeout-key-{side.name}.ppm'
            desktop.probe.save(shot, side.grid.region())
            raise RuntimeError(f'{side.name}: key {letter!r} not echoed within 2 s (see {shot})')
        latencies.append(micros / 1000)
        desktop.probe.wait_stable(region, QUIET_MS, 5000)
    desktop.probe.key('Return')  # the typed word runs as a command that is not found; the next reset clears it
    return latencies


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=str(pathlib.Path(__file__).resolve().parents[3] / 'build'))
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--keys', type=int, default=40, help='keys a round on each side')
    args = parser.parse_args()
    artifacts = pathlib.Path(args.build).resolve() / 'bench-artifacts'
    artifacts.mkdir(parents=True, exist_ok=True)

    with Desktop(args.build) as desktop:
        workbench = WorkbenchTerminal(desktop)
        vte = VteTerminal(desktop, workbench.grid.cols, workbench.grid.rows)
        sides: list[TerminalSide] = [workbench, vte]
        for side in sides:
            print(side.describe(), flush=True)
        rounds: dict[str, list[list[float]]] = {side.name: [] for side in sides}
        for round_ in range(args.rounds):
            for side in (sides if round_ % 2 == 0 else sides[::-1]):
                latencies = echo_millis(desktop, side, args.keys, artifacts)
                rounds[side.name].append(latencies)
                print(f'round {round_ + 1} {side.name} p50 {percentile(latencies, 0.5):.2f} ms '
                      f'p99 {percentile(latencies, 0.99):.2f} ms', flush=True)
        for side in sides:
            side.close()

    every = {name: [value for latencies in per_round for value in latencies] for name, per_round in rounds.items()}
    for label, fraction in (('p99', 0.99), ('p50', 0.5)):
        ratios = [percentile(w, fraction) / percentile(v, fraction) for w, v in zip(rounds['workbench'], rounds['vte'])]
        overall_wb, overall_vte = percentile(every['workbench'], fraction), percentile(every['vte'], fraction)
        print(stats_line(f'key echo terminal {label} workbench/vte', ratios) +
              f" (over all {len(every['workbench'])} keys a side: workbench {label} {overall_wb:.2f} ms, "
              f"vte {overall_vte:.2f} ms, ratio {overall_wb / overall_vte:.3f})")
    return 0


if __name__ == '__main__':
    sys.exit(main())
