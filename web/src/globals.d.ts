// Build-time constants and style imports that esbuild resolves.
declare const __KESTRIN_ERROR_DSN__: string;
declare module '*.css';
