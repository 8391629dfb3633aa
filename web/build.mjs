// Bundles the workbench into OUT (default ./dist): index.html, assets/workbench.{js,css} and the chunks that
// workbench.js imports (the code editor and the terminal emulator load on first use).
//   node build.mjs [OUT [EXTRA]]   EXTRA's files are copied over the output (test builds add their pages).
// KESTRIN_WEB_ERROR_DSN names the error-reporting DSN compiled in (empty: page errors are not reported).
import { build } from 'esbuild';
import { cpSync, mkdirSync, rmSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundleOptions } from './bundle-options.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [outArg, extraArg] = process.argv.slice(2);
const out = resolve(outArg || join(here, 'dist'));
const extra = extraArg ? resolve(extraArg) : null;

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
await build({
  entryPoints: { workbench: join(here, 'src/main.ts') },
  outdir: join(out, 'assets'),
  ...bundleOptions,
  define: { __KESTRIN_ERROR_DSN__: JSON.stringify(process.env.KESTRIN_WEB_ERROR_DSN || '') },
});
cpSync(join(here, 'index.html'), join(out, 'index.html'));
if (extra) cpSync(extra, out, { recursive: true });

let total = 0;
const walk = (dir) => readdirSync(dir).forEach((name) => {
  const path = join(dir, name);
  if (statSync(path).isDirectory()) walk(path);
  else total += statSync(path).size;
});
walk(out);
console.log(`workbench: ${total} bytes in ${out}`);
