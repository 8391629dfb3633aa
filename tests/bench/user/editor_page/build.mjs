// Bundles the bare editor page of the editor benchmark into OUT: index.html, assets/editor-bare.js with the code
// editor as a chunk loaded on first use (web/src/lazy.ts, as the workbench loads it) and assets/styles.css (the
// workbench's own style sheet), with web/build.mjs's esbuild options.
//   node build.mjs OUT
import { createRequire } from 'node:module';
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundleOptions } from '../../../../web/bundle-options.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../../../web');
const { build } = createRequire(join(web, 'package.json'))('esbuild');
if (!process.argv[2]) throw new Error('usage: node build.mjs OUT');
const out = resolve(process.argv[2]);

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
await build({
  entryPoints: { 'editor-bare': join(here, 'editor-bare.ts'), styles: join(web, 'src/styles.css') },
  outdir: join(out, 'assets'),
  ...bundleOptions,
  nodePaths: [join(web, 'node_modules')],
});
cpSync(join(here, 'index.html'), join(out, 'index.html'));
