// The notices shown at the bottom right. The same message again counts up on the notice already shown instead
// of adding one; errors stay longer than other notices but expire too, and only the newest few are shown.
export type NoticeKind = 'info' | 'error';

export interface Notice {
  id: number;
  text: string;
  kind: NoticeKind;
  count: number;
  expires: number; // ms on the caller's clock
}

export const kInfoLifetime = 5000;
export const kErrorLifetime = 20000;
export const kMaxShown = 4;

export class NoticeList {
  private items: Notice[] = [];
  private next = 1;

  /** Adds a notice at `now` and returns it (an existing one when the text repeats). */
  add(text: string, kind: NoticeKind, now: number): Notice {
    const lifetime = kind === 'error' ? kErrorLifetime : kInfoLifetime;
    const same = this.items.find((item) => item.text === text && item.kind === kind);
    if (same) {
      same.count += 1;
      same.expires = now + lifetime;
      this.items = [...this.items.filter((item) => item !== same), same];
      return same;
    }
    const notice = { id: this.next++, text, kind, count: 1, expires: now + lifetime };
    this.items.push(notice);
    if (this.items.length > kMaxShown) this.items = this.items.slice(-kMaxShown);
    return notice;
  }

  remove(id: number): void {
    this.items = this.items.filter((item) => item.id !== id);
  }

  /** Drops the expired notices; `held` ones (under the pointer) are kept. Returns the time of the next expiry. */
  expire(now: number, held: ReadonlySet<number> = new Set()): number | null {
    this.items = this.items.filter((item) => item.expires > now || held.has(item.id));
    const pending = this.items.filter((item) => !held.has(item.id)).map((item) => item.expires);
    return pending.length ? Math.min(...pending) : null;
  }

  get shown(): readonly Notice[] {
    return this.items;
  }
}
