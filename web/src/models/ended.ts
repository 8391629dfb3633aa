// The one line that says what a sign-out or an environment switch ended.
export function endedSummary(terminals: number, cause: string): string | null {
  if (terminals <= 0) return null;
  return `${terminals === 1 ? '1 terminal' : `${terminals} terminals`} ended by ${cause}`;
}
