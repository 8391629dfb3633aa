"""A private desktop for the user-level benchmarks: its own Xvfb, D-Bus session and home, the screen probe
(build/bin/screen_probe) and the programs under test, all ended on every exit path.

    with Desktop(build) as desktop:
        workbench = desktop.start_workbench('user-bench', seed=['--big'])
        layout = desktop.wait_for_file('user-bench-layout.json')
        window = desktop.probe.find_window(workbench.pid)
        ...
        desktop.end_workbench(workbench, done_file='user-bench-done')

Every program started here shares one environment (Desktop.env): HOME and the XDG folders in a temporary folder,
DISPLAY, DBUS_SESSION_BUS_ADDRESS, SHELL=/bin/sh (its own prompt), GTK's cursor blinking off.
"""
from __future__ import annotations

import ctypes
import json
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[2]
SEED_SCRIPT = SOURCE / 'tests' / 'e2e' / 'seed_workbench.sh'
SCREEN_SIZE = (1920, 1080)
PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    """Runs in each child before exec: it gets SIGKILL when the driver dies, however that happens."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _stop(process: subprocess.Popen, grace: float = 3.0) -> None:
    """Ends a child started in its own process group, with everything it started."""
    if process.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


class ProbeError(RuntimeError):
    pass


@dataclass
class Window:
    xid: int
    x: int
    y: int
    width: int
    height: int


class ScreenProbe:
    """The screen_probe program kept open: one command a line, one answer a line."""

    def __init__(self, program: pathlib.Path, env: dict[str, str]):
        self.process = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=env, start_new_session=True, preexec_fn=_die_with_parent)

    def ask(self, line: str) -> str:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer:
            raise ProbeError(f'screen_probe ended while answering {line!r}')
        if answer.startswith('error '):
            raise ProbeError(f'{line!r}: {answer[6:]}')
        return answer

    def find_window(self, pid: int, timeout: float = 60.0) -> Window:
        until = time.monotonic() + timeout
        while True:
            answer = self.ask(f'find-window {pid}')
            if answer != 'none':
                _, xid, x, y, w, h = answer.split()
                return Window(int(xid), int(x), int(y), int(w), int(h))
            if time.monotonic() > until:
                raise ProbeError(f'no window of process {pid} after {timeout:.0f} s')
            time.sleep(0.2)

    def focus(self, window: Window) -> None:
        self.ask(f'focus {window.xid}')

    def key(self, keysym: str) -> None:
        self.ask(f'key {keysym}')

    def type(self, text: str) -> None:
        self.ask(f'type {text}')

    def click(self, x: int, y: int) -> None:
        self.ask(f'click {x} {y}')

    def colour(self, x: int, y: int) -> tuple[int, int, int]:
        _, r, g, b = self.ask(f'colour {x} {y}').split()
        return int(r), int(g), int(b)

    def wait_stable(self, region: tuple[int, int, int, int], quiet_ms: int, timeout_ms: int) -> float | None:
        """Milliseconds until the region stayed unchanged for quiet_ms, or None on timeout."""
        answer = self.ask('wait-stable {} {} {} {} {} {}'.format(*region, quiet_ms, timeout_ms))
        return None if answer == 'timeout' else float(answer.split()[1])

    def probe_key(self, keysym: str, region: tuple[int, int, int, int], timeout_ms: int) -> float | None:
        """Microseconds from the key press to the first changed pixel of the region, or None on timeout."""
        answer = self.ask('probe-key {} {} {} {} {} {}'.format(keysym, *region, timeout_ms))
        return None if answer == 'timeout' else float(answer.split()[1])

    def probe_click(self, at: tuple[int, int], region: tuple[int, int, int, int], timeout_ms: int) -> float | None:
        answer = self.ask('probe-click {} {} {} {} {} {} {}'.format(*at, *region, timeout_ms))
        return None if answer == 'timeout' else float(answer.split()[1])

    def probe_key_colour(self, keysym: str, rgb: tuple[int, int, int], tolerance: int, timeout_ms: int,
                         points: list[tuple[int, int]]) -> float | None:
        """Microseconds from the key press until every point shows the colour, or None on timeout."""
        coordinates = ' '.join(f'{x} {y}' for x, y in points)
        answer = self.ask(f'probe-key-colour {keysym} {rgb[0]} {rgb[1]} {rgb[2]} {tolerance} {timeout_ms} {coordinates}')
        return None if answer == 'timeout' else float(answer.split()[1])

    def save(self, path: str | os.PathLike, region: tuple[int, int, int, int]) -> None:
        self.ask('save {} {} {} {} {}'.format(path, *region))

    def close(self) -> None:
        if self.process.stdin:
            self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            _stop(self.process)


class Program:
    """A program of the desktop, its output collected in the background."""

    def __init__(self, name: str, args: list[str], env: dict[str, str], cwd: str | None = None):
        self.name = name
        self.lines: list[str] = []
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors='replace', env=env, cwd=cwd,
                                        start_new_session=True, preexec_fn=_die_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stdout
        for line in self.process.stdout:
            self.lines.append(line.rstrip('\n'))

    @property
    def pid(self) -> int:
        return self.process.pid

    def output(self, last: int = 20) -> str:
        return '\n'.join(self.lines[-last:])

    def stop(self) -> None:
        _stop(self.process)


class Desktop:
    """Xvfb + D-Bus + a temporary home; the programs started through it end with it."""

    def __init__(self, build: str | os.PathLike, size: tuple[int, int] = SCREEN_SIZE, keep_home: bool = False):
        self.build = pathlib.Path(build).resolve()
        self.size = size
        self.keep_home = keep_home
        self.home = pathlib.Path(tempfile.mkdtemp(prefix='kestrin-user-bench-'))
        self.env: dict[str, str] = {}
        self.programs: list[Program] = []
        self._xvfb: subprocess.Popen | None = None
        self._dbus: subprocess.Popen | None = None
        self.probe: ScreenProbe | None = None  # type: ignore[assignment]

    # --- life ---

    def __enter__(self) -> 'Desktop':
        # SIGTERM and SIGHUP end the driver through the same clean-up as an exception.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda number, _frame: sys.exit(128 + number))
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _start(self) -> None:
        home = self.home
        folders = {
            'HOME': home, 'XDG_CONFIG_HOME': home / '.config', 'XDG_DATA_HOME': home / '.local/share',
            'XDG_STATE_HOME': home / '.local/state', 'XDG_CACHE_HOME': home / '.cache', 'XDG_RUNTIME_DIR': home / '.runtime',
        }
        for folder in folders.values():
            folder.mkdir(parents=True, exist_ok=True)
        os.chmod(folders['XDG_RUNTIME_DIR'], 0o700)
        # GTK reads this without a settings daemon: no blinking caret in any GTK program of the run.
        (home / '.config/gtk-3.0').mkdir(parents=True, exist_ok=True)
        (home / '.config/gtk-3.0/settings.ini').write_text('[Settings]\ngtk-cursor-blink=false\n')
        env = {name: os.environ[name] for name in ('PATH', 'LANG', 'LC_ALL', 'TZ') if name in os.environ}
        env.update({name: str(path) for name, path in folders.items()})
        env.update({'SHELL': '/bin/sh', 'TERM': 'xterm-256color', 'NO_AT_BRIDGE': '1',
                    'GDK_BACKEND': 'x11', 'USER': os.environ.get('USER', 'bench')})
        env.setdefault('LANG', 'C.UTF-8')

        # Xvfb picks a free display number itself and writes it to the pipe.
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write_end), '-screen', '0', f'{self.size[0]}x{self.size[1]}x24',
             '-nolisten', 'tcp', '-noreset'],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=_die_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError('Xvfb did not start')
        env['DISPLAY'] = f':{number}'

        read_end, write_end = os.pipe()
        self._dbus = subprocess.Popen(
            ['dbus-daemon', '--session', '--nofork', '--nopidfile', f'--print-address={write_end}'],
            pass_fds=(write_end,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=_die_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            address = pipe.readline().strip()
        if not address:
            raise RuntimeError('dbus-daemon did not start')
        env['DBUS_SESSION_BUS_ADDRESS'] = address
        self.env = env
        self.probe = ScreenProbe(self.build / 'bin' / 'screen_probe', env)

    def close(self) -> None:
        for program in reversed(self.programs):
            program.stop()
        self.programs.clear()
        if self.probe:
            self.probe.close()
            self.probe = None
        for process in (self._dbus, self._xvfb):
            if process:
                _stop(process)
        if not self.keep_home:
            shutil.rmtree(self.home, ignore_errors=True)

    # --- programs ---

    def start(self, name: str, args: list[str], extra_env: dict[str, str] | None = None,
              cwd: str | None = None) -> Program:
        program = Program(name, args, {**self.env, **(extra_env or {})}, cwd=cwd)
        self.programs.append(program)
        return program

    def stop(self, program: Program) -> None:
        program.stop()
        if program in self.programs:
            self.programs.remove(program)

    def seed_workbench(self, *options: str) -> None:
        """tests/e2e/seed_workbench.sh in this home: ~/work, approved with --approved (or --big: + 64 MiB big.txt)."""
        subprocess.run(['bash', str(SEED_SCRIPT), *options], env=self.env, check=True)

    def start_workbench(self, suite: str, seed: list[str] | tuple[str, ...] = ('--approved',),
                        watchdog_s: int = 3600, prepare: Callable[[pathlib.Path], None] | None = None) -> Program:
        """build/bin/kestrin-e2e-workbench running the ui suite `suite` (tests/e2e/workbench/assets/ui-suites/);
        `prepare` gets the home folder once it is seeded, before the program starts."""
        self.seed_workbench(*seed)
        if prepare:
            prepare(self.home)
        return self.start('workbench', [str(self.build / 'bin' / 'kestrin-e2e-workbench'), '--smoke-test'],
                          {'KESTRIN_E2E_SUITE': suite, 'KESTRIN_E2E_WATCHDOG': str(watchdog_s),
                           'KESTRIN_E2E_ARTIFACTS': str(self.home / 'artifacts')},
                          cwd=str(self.home))

    def wait_for_file(self, name: str, program: Program | None = None, timeout: float = 120.0):
        """The JSON a suite wrote to `name` in the home folder (e2e_disk_write); fails early if `program` ended."""
        path = self.home / name
        until = time.monotonic() + timeout
        while True:
            if path.exists():
                text = path.read_text()
                if text:
                    return json.loads(text)
            if program and program.process.poll() is not None:
                raise RuntimeError(f'{program.name} ended (status {program.process.returncode}):\n{program.output()}')
            if time.monotonic() > until:
                detail = f':\n{program.output()}' if program else ''
                raise RuntimeError(f'no {name} after {timeout:.0f} s{detail}')
            time.sleep(0.2)

    def end_workbench(self, program: Program, done_file: str, timeout: float = 15.0) -> str:
        """Lets the suite finish (it waits for `done_file`); answers its result line, then ends the program."""
        (self.home / done_file).write_text('done')
        until = time.monotonic() + timeout
        while program.process.poll() is None and time.monotonic() < until:
            time.sleep(0.1)
        result = next((line for line in program.lines if line.startswith('KESTRIN_E2E ')), 'no result line')
        self.stop(program)
        return result


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def percentile(values: list[float], fraction: float) -> float:
    """The nearest-rank percentile (p99 of 200 values is the 198th smallest)."""
    ordered = sorted(values)
    rank = math.ceil(fraction * len(ordered) - 1e-9)
    return ordered[min(len(ordered), max(1, rank)) - 1]


def stats_line(label: str, values: list[float], digits: int = 3) -> str:
    """`<label> min X median Y max Z`, the form scripts/bench.sh reads."""
    f = lambda value: f'{value:.{digits}f}'
    return f'{label} min {f(min(values))} median {f(median(values))} max {f(max(values))}'
