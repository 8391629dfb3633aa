// Runs the model tests: each test/*.test.mjs is bundled with esbuild (it imports the TypeScript models from
// src/) into a temporary folder under node_modules (so packages resolve from there) and the bundles run under `node --test`.
import { build } from 'esbuild';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv.slice(2);
const tests = readdirSync(here).filter((name) => name.endsWith('.test.mjs') && (!only.length || only.some((part) => name.includes(part))));
const cache = join(here, '..', 'node_modules', '.cache');
mkdirSync(cache, { recursive: true });
const out = mkdtempSync(join(cache, 'kestrin-web-test-'));
try {
  await build({
    entryPoints: tests.map((name) => join(here, name)),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    packages: 'external',
    logLevel: 'warning',
    define: { __KESTRIN_ERROR_DSN__: '""' },
  });
  const result = spawnSync(process.execPath, ['--test', ...tests.map((name) => join(out, name))], {
    stdio: 'inherit',
    env: { ...process.env, KESTRIN_SOURCE_DIR: join(here, '..', '..') },
  });
  process.exitCode = result.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
