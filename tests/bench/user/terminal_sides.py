"""The terminals the user-level terminal benchmarks compare, each in the shared Desktop: the workbench's terminal
panel (kestrin-e2e-workbench with the user-bench ui suite), lxterminal (VTE) and xterm, all given the workbench
terminal's columns and rows, DejaVu Sans Mono at 13 px, 5000 lines of scrollback, no blinking cursor and /bin/sh
with its own prompt.

A side answers where its character grid is on the screen (root coordinates), so the drivers can pick points and
regions inside it, and how to give it the keyboard.
"""
from __future__ import annotations

import time
from dataclasses import dataclass

from desktop_run import Desktop, Program, Window

FONT_FAMILY = 'DejaVu Sans Mono'
FONT_PX = 13
SCROLLBACK = 5000
LAYOUT_FILE = 'user-bench-layout.json'
DONE_FILE = 'user-bench-done'


@dataclass
class Grid:
    x: int
    y: int
    width: int
    height: int
    cols: int
    rows: int

    def region(self) -> tuple[int, int, int, int]:
        return self.x, self.y, self.width, self.height

    def top_rows(self, count: int) -> tuple[int, int, int, int]:
        """The first `count` rows, where a cleared screen's prompt and the typed keys are."""
        return self.x, self.y, self.width, min(self.height, (self.height * count + self.rows - 1) // self.rows)

    def marker_points(self) -> list[tuple[int, int]]:
        """Points spread over the grid, away from the first row (the prompt is drawn there after the marker)."""
        spots = [(0.5, 0.5), (0.1, 0.3), (0.9, 0.3), (0.1, 0.9), (0.9, 0.9), (0.5, 0.97)]
        return [(self.x + int(self.width * fx), self.y + int(self.height * fy)) for fx, fy in spots]


class TerminalSide:
    name = ''
    program: Program
    window: Window
    grid: Grid

    def __init__(self, desktop: Desktop):
        self.desktop = desktop

    def focus(self) -> None:
        self.desktop.probe.focus(self.window)

    def close(self) -> None:
        self.desktop.stop(self.program)

    def describe(self) -> str:
        return (f'{self.name}: {self.grid.cols}x{self.grid.rows} cells, grid {self.grid.width}x{self.grid.height} px '
                f'in a {self.window.width}x{self.window.height} window')


class WorkbenchTerminal(TerminalSide):
    """The terminal panel of the workbench in its real window."""
    name = 'workbench'

    def __init__(self, desktop: Desktop, seed: tuple[str, ...] = ('--approved',)):
        super().__init__(desktop)
        self.program = desktop.start_workbench('user-bench', seed=seed)
        self.layout = desktop.wait_for_file(LAYOUT_FILE, self.program, timeout=180)
        self.window = desktop.probe.find_window(self.program.pid)
        if self.layout['cursorBlink']:
            raise RuntimeError('the terminal cursor blinks: key-to-pixel times would see the blink')
        if self.layout['devicePixelRatio'] != 1:
            raise RuntimeError(f"the page is drawn at device pixel ratio {self.layout['devicePixelRatio']}, not 1")
        # The web view fills the window under the menu bar.
        view_x = self.window.x + self.window.width - self.layout['view']['width']
        view_y = self.window.y + self.window.height - self.layout['view']['height']
        box = self.layout['grid']
        self.grid = Grid(view_x + round(box['x']), view_y + round(box['y']), int(box['width']), int(box['height']),
                         self.layout['cols'], self.layout['rows'])

    def focus(self) -> None:
        super().focus()
        # A click on the grid, as a user gives the terminal the keyboard (the page focused it already).
        self.desktop.probe.click(self.grid.x + self.grid.width // 2, self.grid.y + self.grid.height // 2)

    def close(self) -> None:
        result = self.desktop.end_workbench(self.program, DONE_FILE)
        if not result.startswith('KESTRIN_E2E ok'):
            print(f'workbench ended: {result}')


class VteTerminal(TerminalSide):
    """lxterminal (VTE), with its own configuration of the same grid and font, no menu bar or scroll bar."""
    name = 'vte'

    def __init__(self, desktop: Desktop, cols: int, rows: int):
        super().__init__(desktop)
        config = desktop.home / '.config/lxterminal'
        config.mkdir(parents=True, exist_ok=True)
        (config / 'lxterminal.conf').write_text(
            '[general]\n'
            f'fontname={FONT_FAMILY} {FONT_PX}px\n'
            f'scrollback={SCROLLBACK}\n'
            'cursorblinks=false\ncursorunderline=false\naudiblebell=false\nvisualbell=false\n'
            'hidescrollbar=true\nhidemenubar=true\nhideclosebutton=true\nhidepointer=false\n'
            'disablef10=true\ndisablealt=true\n'
            f'geometry_columns={cols}\ngeometry_rows={rows}\n')
        self.program = desktop.start('lxterminal', ['lxterminal', '--no-remote', '-e', '/bin/sh'])
        self.window = desktop.probe.find_window(self.program.pid)
        self.grid = settle_grid(desktop, self.window, cols, rows)


class XtermTerminal(TerminalSide):
    """xterm with the same grid and font (jump scrolling, its default)."""
    name = 'xterm'

    def __init__(self, desktop: Desktop, cols: int, rows: int):
        super().__init__(desktop)
        self.program = desktop.start('xterm', [
            'xterm', '-geometry', f'{cols}x{rows}', '-fa', f'{FONT_FAMILY}:pixelsize={FONT_PX}', '-sl', str(SCROLLBACK),
            '+sb', '+bc', '-xrm', 'XTerm*cursorBlink: false', '-e', '/bin/sh'])
        self.window = desktop.probe.find_window(self.program.pid)
        self.grid = settle_grid(desktop, self.window, cols, rows)


def settle_grid(desktop: Desktop, window: Window, cols: int, rows: int) -> Grid:
    """The grid of a terminal that fills its window: waits for its first frame to settle (the prompt drawn)."""
    desktop.probe.wait_stable((window.x, window.y, window.width, window.height), 500, 20000)
    time.sleep(0.2)
    return Grid(window.x, window.y, window.width, window.height, cols, rows)


def run_line(desktop: Desktop, side: TerminalSide, command: str, quiet_ms: int = 300,
             timeout_ms: int = 20000) -> None:
    """Types a command and Return, untimed, and waits until the grid has settled."""
    side.focus()
    desktop.probe.type(command)
    desktop.probe.key('Return')
    desktop.probe.wait_stable(side.grid.region(), quiet_ms, timeout_ms)


def reset(desktop: Desktop, side: TerminalSide) -> None:
    """Back to a cleared screen in the default colours, the prompt on the first row."""
    run_line(desktop, side, "printf '\\033[0m'; clear")
