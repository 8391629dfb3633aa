// How a text breaks its lines. The editor splits lines on any break and joins them with "\n" unless it is told
// the file's own: a file whose every line ends in "\r\n" keeps them when it is saved.

/** "\r\n" for a text whose every line break is "\r\n"; null for one with "\n" breaks, mixed breaks or none. */
export function uniformLineSeparator(text: string): '\r\n' | null {
  if (!text.includes('\r\n')) return null;
  return /\r(?!\n)|(?<!\r)\n/.test(text) ? null : '\r\n';
}
