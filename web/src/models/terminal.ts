// Terminal tab names: the title the shell sets (OSC 0/2), cleaned and shortened, else the terminal's number.
export const kTitleLength = 28;

export function tabLabel(name: string, title: string | undefined): string {
  // eslint-disable-next-line no-control-regex
  const clean = (title || '').replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim();
  if (!clean) return name;
  return clean.length > kTitleLength ? `…${clean.slice(clean.length - kTitleLength + 1)}` : clean;
}
