// The workspace commands through the real bridge: open the approved folder, write, read, list, upload and
// download a file, and be refused outside the folder.
export default async function ({ host, assert, assertEqual, assertRejects }) {
  const folders = await host.invoke('local_folders_list', {});
  assertEqual(folders.length, 1, 'one approved folder seeded');
  const root = folders[0].path;

  const opened = await host.invoke('local_workspace_open', { root: root + '/' });
  assertEqual(opened, { root, name: 'work' }, 'workspace opened');

  const path = root + '/notes/today.md';
  const written = await host.invoke('local_fs_write', { root, path, text: 'héllo\n' });
  assert(/^"\d+-7"$/.test(written.etag), 'etag of the new file: ' + written.etag);
  const read = await host.invoke('local_fs_read', { root, path });
  assertEqual(read, { text: 'héllo\n', etag: written.etag, size: 7 }, 'file read back');
  await assertRejects(host.invoke('local_fs_write', { root, path, text: 'lost update' }),
    { status: 412, code: 'etag_mismatch', message: path + ' changed since it was read', etag: written.etag },
    'overwrite without the etag');

  const tree = await host.invoke('local_fs_tree', { root, path: root, depth: 2 });
  assertEqual(tree.truncated, false, 'tree not truncated');
  assertEqual(tree.entries.map((entry) => [entry.path.slice(root.length), entry.type]),
    [['/notes', 'directory'], ['/notes/today.md', 'file']], 'tree entries');

  const bytes = new Uint8Array([0, 1, 2, 43, 255]);
  const uploaded = await host.upload(root, root + '/bin/a+b.dat', bytes);
  assert(typeof uploaded.etag === 'string', 'upload etag');
  const downloaded = await host.download(root, root + '/bin/a+b.dat');
  assertEqual(Array.from(downloaded), [0, 1, 2, 43, 255], 'downloaded bytes');

  await assertRejects(host.invoke('local_fs_read', { root, path: root + '/../../etc/passwd' }),
    { status: 400, code: 'bad_request', message: root + '/../../etc/passwd contains ".."' }, 'dot-dot refused');
  const outside = await host.invoke('local_fs_read', { root, path: '/etc/hostname' }).catch((error) => error);
  assertEqual(outside.code, 'outside_root', 'path outside the folder refused');
  return 'workspace round trip';
}
