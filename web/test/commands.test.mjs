// The page's command map against the host's command table: every command the page calls is one the main window
// may call, and every argument it sends is a member the host's argument type reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
import { commandArguments } from '../src/commands.ts';

const source = process.env.KESTRIN_SOURCE_DIR;

function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(cc|h)$/.test(name) ? [path] : [];
  });
}

function permittedCommands() {
  const text = readFileSync(join(source, 'src/core/dispatcher.cc'), 'utf8');
  const list = text.match(/permitted_commands\(\)\s*\{[\s\S]*?names\s*=\s*\{([\s\S]*?)\};/);
  assert.ok(list, 'the permission list in src/core/dispatcher.cc');
  return new Set([...list[1].matchAll(/"(\w+)"/g)].map((match) => match[1]));
}

// The members each command's argument type reads: `add...<Args>(... "command"` in a file, with `struct Args`
// of the same file listing `field("member", ...)`.
function hostArguments() {
  const byCommand = new Map();
  for (const path of sourceFiles(join(source, 'src'))) {
    const text = readFileSync(path, 'utf8');
    const structs = new Map();
    for (const match of text.matchAll(/struct (\w+) \{([\s\S]*?)\n\};/g)) {
      structs.set(match[1], new Set([...match[2].matchAll(/field\("(\w+)"/g)].map((field) => field[1])));
    }
    for (const match of text.matchAll(/add\w*<([\w:]+)>\(\s*(?:dispatcher,\s*)?"(\w+)"/g)) {
      const type = match[1].replace(/^.*::/, '');
      if (type === 'NoArgs') byCommand.set(match[2], new Set());
      else if (structs.has(type)) byCommand.set(match[2], structs.get(type));
    }
  }
  return byCommand;
}

test('every command of the page is permitted to the main window', () => {
  const permitted = permittedCommands();
  const unknown = Object.keys(commandArguments).filter((name) => !permitted.has(name));
  assert.deepEqual(unknown, []);
});

test('every argument the page sends is read by the host', () => {
  const host = hostArguments();
  const problems = [];
  for (const [command, names] of Object.entries(commandArguments)) {
    const members = host.get(command);
    if (!members) {
      problems.push(`${command}: its argument type was not found in src/`);
      continue;
    }
    for (const name of names) if (!members.has(name)) problems.push(`${command}: the host reads no "${name}"`);
  }
  assert.deepEqual(problems, []);
});

test('a call to an unknown command or with a misspelled argument does not compile', () => {
  const web = join(source, 'web');
  const fixture = join(web, 'test/fixtures/bad-calls.ts');
  const options = ts.parseJsonConfigFileContent(JSON.parse(readFileSync(join(web, 'tsconfig.json'), 'utf8')), ts.sys, web).options;
  const program = ts.createProgram([fixture, join(web, 'src/globals.d.ts')], options);
  const errors = ts.getPreEmitDiagnostics(program)
    .filter((diagnostic) => diagnostic.file && diagnostic.file.fileName === fixture)
    .map((diagnostic) => diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start).line + 1);
  // Each line of the fixture marked "// error" must be an error, and no other line.
  const expected = readFileSync(fixture, 'utf8').split('\n').flatMap((line, index) => (line.includes('// error') ? [index + 1] : []));
  assert.deepEqual([...new Set(errors)].sort((a, b) => a - b), expected);
});
