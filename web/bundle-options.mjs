// The esbuild options every bundle of the workbench's code is made with (web/build.mjs, and the bare editor page
// of the editor benchmark, which must load the code editor the same way).
export const bundleOptions = {
  bundle: true,
  format: 'esm',
  splitting: true,
  chunkNames: '[name]-[hash]',
  minify: true,
  target: ['safari16'],
  legalComments: 'none',
  logLevel: 'warning',
};
