// Every page event a panel emits has a listener: an event nobody listens to is work that silently does nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

test('every emitted page event is listened to, and every listened one is emitted', () => {
  const dir = join(process.env.KESTRIN_SOURCE_DIR, 'web/src');
  const text = readdirSync(dir, { recursive: true }).filter((name) => name.endsWith('.ts')).map((name) => readFileSync(join(dir, name), 'utf8')).join('\n');
  const names = (pattern) => new Set([...text.matchAll(pattern)].map((match) => match[1]));
  const emitted = names(/\bemit\('([\w-]+)'/g);
  const listened = names(/\bon\('([\w-]+)'/g);
  assert.ok(emitted.size > 3, 'the scan finds the emits');
  assert.deepEqual([...emitted].filter((name) => !listened.has(name)), [], 'emitted without a listener');
  assert.deepEqual([...listened].filter((name) => !emitted.has(name)), [], 'listened to but never emitted');
});
