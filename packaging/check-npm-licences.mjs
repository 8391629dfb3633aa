// Checks that the copyright file names every npm package the workbench may pack into the program: each
// package that web/package-lock.json installs for the build (not its dev tools, not the bundler) must be
// matched by a Files paragraph of its own, not only by the project's "Files: *".
//   node packaging/check-npm-licences.mjs COPYRIGHT LOCKFILE
import { readFileSync } from 'node:fs';

const [copyrightFile, lockFile] = process.argv.slice(2);
if (!copyrightFile || !lockFile) {
  console.error('usage: check-npm-licences.mjs COPYRIGHT LOCKFILE');
  process.exit(2);
}

// The bundler runs at build time; nothing of it is packed.
const buildTools = (name) => name === 'esbuild' || name.startsWith('@esbuild/');

// Files patterns of every paragraph but the project's own, as regular expressions (DEP-5: `*` matches any
// run of characters, `/` included, and `?` one character).
const patterns = [];
for (const paragraph of readFileSync(copyrightFile, 'utf8').split(/\n\s*\n/)) {
  const field = paragraph.match(/^Files:((?:.*)(?:\n[ \t].*)*)/m);
  if (!field) continue;
  for (const glob of field[1].trim().split(/\s+/)) {
    if (glob === '*') continue;
    const source = glob.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
    patterns.push(new RegExp(`^${source}$`));
  }
}

const lock = JSON.parse(readFileSync(lockFile, 'utf8'));
const missing = [];
for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  if (!path.startsWith('node_modules/') || entry.dev) continue;
  const name = path.slice('node_modules/'.length);
  if (buildTools(name)) continue;
  const file = `web/${path}/package.json`;
  if (!patterns.some((pattern) => pattern.test(file))) missing.push(`${name} ${entry.version} (${entry.license})`);
}
if (missing.length) {
  console.error(`${copyrightFile} names no copyright for these packed npm packages:\n  ${missing.join('\n  ')}`);
  process.exit(1);
}
