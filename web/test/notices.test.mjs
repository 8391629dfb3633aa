// Notices do not pile up: a repeated message counts up, every notice expires (errors later), few are shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NoticeList, kErrorLifetime, kInfoLifetime, kMaxShown } from '../src/models/notices.ts';

test('a repeated message counts up on the notice shown, and moves to the end', () => {
  const list = new NoticeList();
  const first = list.add('Could not save a.txt: disk full', 'error', 0);
  list.add('Saved b.txt', 'info', 1);
  const again = list.add('Could not save a.txt: disk full', 'error', 2);
  assert.equal(again, first);
  assert.equal(first.count, 2);
  assert.deepEqual(list.shown.map((notice) => notice.text), ['Saved b.txt', 'Could not save a.txt: disk full']);
});

test('errors expire later than other notices, unless held under the pointer', () => {
  const list = new NoticeList();
  const info = list.add('Saved', 'info', 0);
  const error = list.add('Failed', 'error', 0);
  assert.equal(list.expire(kInfoLifetime - 1), kInfoLifetime);
  list.expire(kInfoLifetime);
  assert.deepEqual(list.shown.map((notice) => notice.id), [error.id]);
  assert.equal(list.expire(kErrorLifetime, new Set([error.id])), null);
  assert.equal(list.shown.length, 1);
  list.expire(kErrorLifetime);
  assert.equal(list.shown.length, 0);
  assert.ok(info.id !== error.id);
});

test('only the newest few are shown', () => {
  const list = new NoticeList();
  for (let i = 0; i < kMaxShown + 3; i += 1) list.add(`error ${i}`, 'error', i);
  assert.equal(list.shown.length, kMaxShown);
  assert.equal(list.shown.at(-1).text, `error ${kMaxShown + 2}`);
});
