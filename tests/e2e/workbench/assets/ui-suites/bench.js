// Measurements, run by hand (tests/bench/workbench_bench.sh), each interleaved in one run:
// 1. first paint of the workbench against the former stand-in card page (/card/), alternating page loads;
// 2. `cat` of a 64 MiB text file in a terminal of the real window, against the same bytes written straight
//    into an emulator in the page; then the web process's memory.
const kPaintRounds = 7;
const kCatRounds = 3;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (x) => x.toFixed(3);
  return `min ${f(sorted[0])} median ${f(sorted[Math.floor(sorted.length / 2)])} max ${f(sorted[sorted.length - 1])}`;
}

// Time from the start of navigation to the first frame drawn with #root filled.
async function firstPaint() {
  while (!document.getElementById('root')?.hasChildNodes()) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const painted = performance.now();
  const fcp = performance.getEntriesByType('paint').find((entry) => entry.name === 'first-contentful-paint');
  return { painted, fcp: fcp ? fcp.startTime : null };
}

export default async function (t) {
  const { host } = t;
  let memo = (await host.invoke('e2e_memo')) || { phase: 'paint', card: [], workbench: [], fcpCard: [], fcpWorkbench: [] };
  if (memo.phase === 'paint') {
    const page = location.pathname.startsWith('/card') ? 'card' : 'workbench';
    const measured = await firstPaint();
    if (memo.started) {
      memo[page].push(measured.painted);
      if (measured.fcp != null) memo[page === 'card' ? 'fcpCard' : 'fcpWorkbench'].push(measured.fcp);
    }
    memo.started = true;
    const done = memo.card.length >= kPaintRounds && memo.workbench.length >= kPaintRounds;
    if (!done) {
      await host.invoke('e2e_memo', { value: memo });
      location.assign(page === 'card' ? '/agent/chat' : '/card/');
      return undefined;
    }
    memo.phase = 'terminal';
    await host.invoke('e2e_memo', { value: memo });
    if (page === 'card') {
      location.assign('/agent/chat');
      return undefined;
    }
  }
  return terminalBench(t, memo);
}

async function terminalBench(t, memo) {
  const { host, waitFor, click, type, sleep } = t;
  const ratios = memo.workbench.map((value, i) => value / memo.card[i]);
  const paintLine = `first paint workbench/card ${stats(ratios)} (workbench median ${stats(memo.workbench)} ms; card ${stats(memo.card)} ms)`;
  console.log(paintLine);

  await click('.folder-open', 'the approved folder');
  const root = await waitFor('the workspace', () => document.querySelector('.folder.active')?.dataset.path);
  await click('.new-terminal');
  const workbench = window.__kestrinWorkbench;
  const session = await waitFor('the terminal', () => workbench.panels.terminal.api.active());
  await sleep(500);

  // The bytes as the terminal shows them: the pseudo-terminal turns each line feed into CR LF.
  let raw = await host.download(root, `${root}/big.txt`);
  const size = raw.length;
  const lines = raw.reduce((count, byte) => count + (byte === 10), 0);
  let bytes = new Uint8Array(size + lines);
  for (let i = 0, j = 0; i < size; i += 1) {
    if (raw[i] === 10) bytes[j++] = 13;
    bytes[j++] = raw[i];
  }
  raw = null;

  // The same emulator with the same options and size, over the terminal on screen.
  const { Terminal } = await workbench.xterm();
  async function direct() {
    const element = document.createElement('div');
    element.className = 'terminal-screen';
    session.element.parentElement.append(element);
    const term = new Terminal({ ...session.term.options });
    term.open(element);
    term.resize(session.term.cols, session.term.rows);
    const started = performance.now();
    // With the same flow control as the host: at most 1 MiB written and not yet processed.
    let pending = 0;
    let wake = null;
    for (let at = 0; at < bytes.length; at += 65536) {
      const chunk = bytes.subarray(at, Math.min(at + 65536, bytes.length));
      while (pending > 1048576) await new Promise((resolve) => { wake = resolve; });
      pending += chunk.length;
      term.write(chunk, () => {
        pending -= chunk.length;
        if (wake) { const w = wake; wake = null; w(); }
      });
    }
    while (pending > 0) await new Promise((resolve) => { wake = resolve; });
    const seconds = (performance.now() - started) / 1000;
    term.dispose();
    element.remove();
    return size / seconds / 1e6;
  }

  let round = 0;
  async function viaHost() {
    round += 1;
    const marker = `DONE-${round}`;
    session.term.focus();
    const started = performance.now();
    const progress = setInterval(() => {
      if (performance.now() - started < 30000) return;
      host.invoke('e2e_log', { text: `round ${round}: received ${session.received} processed ${session.processed} acked ${session.acked} focused ${document.activeElement?.className}` });
    }, 10000);
    await type(`cat big.txt; echo DONE-$((${round}+0))\n`);
    await waitFor(`the end of cat round ${round}`, () => {
      const buffer = session.term.buffer.active;
      for (let y = buffer.baseY + buffer.cursorY; y >= Math.max(0, buffer.baseY + buffer.cursorY - 3); y -= 1) {
        // the file's last line has no line end, so the marker may follow it on the same line
        if (buffer.getLine(y)?.translateToString(true).endsWith(marker)) return true;
      }
      return false;
    }, 120000).finally(() => clearInterval(progress));
    const seconds = (performance.now() - started) / 1000;
    await type('clear\n');
    await sleep(300);
    return size / seconds / 1e6;
  }

  const directRates = [];
  const windowRates = [];
  const log = (text) => host.invoke('e2e_log', { text });
  await log(paintLine);
  for (let i = 0; i < kCatRounds; i += 1) {
    directRates.push(await direct());
    await log(`direct ${directRates[i].toFixed(1)} MB/s`);
    windowRates.push(await viaHost());
    await log(`window ${windowRates[i].toFixed(1)} MB/s`);
  }
  const rateRatios = windowRates.map((rate, i) => rate / directRates[i]);
  bytes = null; // the measurement's own copy is not the page's memory
  await sleep(2000);
  const memory = await host.invoke('e2e_page_memory');
  const catLine = `cat 64 MiB window/direct ${stats(rateRatios)} (window MB/s ${stats(windowRates)}; direct MB/s ${stats(directRates)})`;
  const memoryLine = `web process memory after: ${(memory / 1048576).toFixed(0)} MiB`;
  return `\nKESTRIN_BENCH ${paintLine}\nKESTRIN_BENCH ${catLine}\nKESTRIN_BENCH ${memoryLine}`;
}
