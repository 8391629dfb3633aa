// Page errors go to the error-reporting service through the host, and only when this build names a DSN
// (KESTRIN_WEB_ERROR_DSN at build time). Without one nothing is collected.
import { config, invoke, logFailure } from './bridge.js';

const dsn = __KESTRIN_ERROR_DSN__;

function base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function report(error: unknown, mechanism: string): void {
  const failure = error as { name?: string; message?: string; stack?: string } | null;
  const eventId = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const now = new Date().toISOString();
  const event = {
    event_id: eventId,
    timestamp: now,
    platform: 'javascript',
    level: 'error',
    release: `kestrin-desktop@${config.appVersion || '0'}`,
    environment: config.environment,
    tags: { os: config.os, arch: config.arch },
    exception: {
      values: [{
        type: (failure && failure.name) || 'Error',
        value: (failure && failure.message) || String(error),
        mechanism: { type: mechanism, handled: false },
        stacktrace: failure && failure.stack ? { frames: [{ filename: 'app', function: String(failure.stack).slice(0, 2000) }] } : undefined,
      }],
    },
  };
  const envelope = `${JSON.stringify({ event_id: eventId, sent_at: now, dsn })}\n${JSON.stringify({ type: 'event' })}\n${JSON.stringify(event)}\n`;
  // A report that cannot be sent is logged; reporting it again would loop.
  invoke('sentry_envelope', { body: base64(envelope) }).catch(logFailure('Could not send an error report'));
}

export function installErrorReporting(): boolean {
  if (!dsn) return false;
  window.addEventListener('error', (event) => report(event.error || event.message, 'onerror'));
  window.addEventListener('unhandledrejection', (event) => report(event.reason, 'onunhandledrejection'));
  return true;
}
