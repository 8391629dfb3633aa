// Matching for the command palette and go-to-file: the query's characters in order in the candidate, case
// ignored; matches at the start of words and of the file name, and consecutive runs, rank higher.

export interface Match<T> { item: T; score: number; positions: number[] }

const kBoundary = /[\s/_\-.:]/;

// The start of a word: the first character, one after a separator, or a capital after a small letter.
function isWordStart(text: string, i: number): boolean {
  if (i === 0 || kBoundary.test(text[i - 1])) return true;
  const char = text[i];
  const before = text[i - 1];
  return char !== char.toLowerCase() && before === before.toLowerCase() && before !== before.toUpperCase();
}

/** The score of `query` against `text` (null when it does not match) and the matched character positions. */
export function match(query: string, text: string): { score: number; positions: number[] } | null {
  const needle = query.replace(/\s+/g, '').toLowerCase();
  if (!needle) return { score: 0, positions: [] };
  const haystack = text.toLowerCase();
  const nameStart = text.lastIndexOf('/') + 1;
  const positions: number[] = [];
  let score = 0;
  let from = 0;
  for (const char of needle) {
    // Prefer the next occurrence at a word start, else the next one at all.
    let at = -1;
    for (let i = haystack.indexOf(char, from); i >= 0; i = haystack.indexOf(char, i + 1)) {
      if (isWordStart(text, i)) {
        at = i;
        break;
      }
      if (at < 0) at = i;
      if (positions.length && i === positions[positions.length - 1] + 1) break;
    }
    if (at < 0) return null;
    const previous = positions[positions.length - 1];
    score += 1;
    if (previous !== undefined && at === previous + 1) score += 3;
    if (isWordStart(text, at)) score += 2;
    if (at >= nameStart) score += 1;
    positions.push(at);
    from = at + 1;
  }
  // Shorter candidates and earlier matches win ties.
  score -= text.length / 1000 + positions[0] / 10000;
  return { score, positions };
}

/** The items matching `query`, best first (ties keep their order); at most `limit`. */
export function rank<T>(query: string, items: readonly T[], textOf: (item: T) => string, limit = 50): Match<T>[] {
  const found: Match<T>[] = [];
  items.forEach((item) => {
    const result = match(query, textOf(item));
    if (result) found.push({ item, ...result });
  });
  return found.sort((a, b) => b.score - a.score).slice(0, limit);
}
