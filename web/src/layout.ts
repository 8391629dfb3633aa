// The resizable sidebar and panel: a splitter each, dragged with the pointer or moved with the arrow keys when
// focused; the sizes are kept for the workspace (models/memory.ts).
import { h } from './dom.js';
import { clampSize, kLayoutDefault, type Layout } from './models/memory.js';

interface SplitterSpec {
  label: string;
  /** 'x': the sidebar's width, dragged right to grow; 'y': the panel's height, dragged up to grow. */
  axis: 'x' | 'y';
  min: number;
  max: () => number;
}

const kStep = 16;

export function mountLayout(app: HTMLElement, sidebar: HTMLElement, panel: HTMLElement, changed: (layout: Layout) => void) {
  let layout: Layout = { ...kLayoutDefault };
  const specs: Record<keyof Layout, SplitterSpec> = {
    sidebar: { label: 'Resize the sidebar', axis: 'x', min: 160, max: () => window.innerWidth - 320 },
    panel: { label: 'Resize the panel', axis: 'y', min: 80, max: () => window.innerHeight - 180 },
  };
  const splitters = {} as Record<keyof Layout, HTMLElement>;

  function apply(): void {
    for (const key of Object.keys(specs) as (keyof Layout)[]) {
      const spec = specs[key];
      layout[key] = clampSize(layout[key], spec.min, spec.max());
      app.style.setProperty(key === 'sidebar' ? '--sidebar' : '--panel-height', `${layout[key]}px`);
      const splitter = splitters[key];
      splitter.setAttribute('aria-valuenow', String(layout[key]));
      splitter.setAttribute('aria-valuemin', String(spec.min));
      splitter.setAttribute('aria-valuemax', String(Math.max(spec.min, spec.max())));
    }
  }

  function set(key: keyof Layout, size: number, remember = true): void {
    layout = { ...layout, [key]: size };
    apply();
    if (remember) changed({ ...layout });
  }

  for (const key of Object.keys(specs) as (keyof Layout)[]) {
    const spec = specs[key];
    const splitter = h(`div.splitter.splitter-${key}`, {
      role: 'separator', tabindex: 0, title: spec.label, 'aria-label': spec.label,
      'aria-orientation': spec.axis === 'x' ? 'vertical' : 'horizontal',
      onkeydown: (event: KeyboardEvent) => {
        const grow: Record<string, number> = spec.axis === 'x' ? { ArrowRight: 1, ArrowLeft: -1 } : { ArrowUp: 1, ArrowDown: -1 };
        const step = grow[event.key];
        if (step) set(key, layout[key] + step * (event.shiftKey ? kStep * 4 : kStep));
        else if (event.key === 'Home') set(key, spec.min);
        else if (event.key === 'End') set(key, spec.max());
        else return;
        event.preventDefault();
      },
      onpointerdown: (event: PointerEvent) => {
        if (event.button !== 0) return;
        event.preventDefault();
        splitter.setPointerCapture(event.pointerId);
        const start = spec.axis === 'x' ? event.clientX : event.clientY;
        const size = layout[key];
        const move = (moved: PointerEvent) => {
          const delta = (spec.axis === 'x' ? moved.clientX : moved.clientY) - start;
          set(key, size + (spec.axis === 'x' ? delta : -delta), false);
        };
        const up = () => {
          splitter.removeEventListener('pointermove', move);
          splitter.removeEventListener('pointerup', up);
          splitter.removeEventListener('pointercancel', up);
          app.classList.remove('resizing');
          changed({ ...layout });
        };
        app.classList.add('resizing');
        splitter.addEventListener('pointermove', move);
        splitter.addEventListener('pointerup', up);
        splitter.addEventListener('pointercancel', up);
      },
    });
    splitters[key] = splitter;
    (key === 'sidebar' ? sidebar : panel).append(splitter);
  }
  window.addEventListener('resize', apply);
  apply();

  return {
    /** Shows the sizes kept for a workspace (the defaults without any). */
    restore(kept: Layout | undefined): void {
      layout = { ...(kept || kLayoutDefault) };
      apply();
    },
    reset(): void {
      layout = { ...kLayoutDefault };
      apply();
      changed({ ...layout });
    },
    focus(key: keyof Layout): void {
      splitters[key].focus();
    },
  };
}
