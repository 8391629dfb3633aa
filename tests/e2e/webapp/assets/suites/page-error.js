// A page that fails after starting: the smoke check reports the uncaught error.
export default function () {
  setTimeout(() => { throw new Error('broken on purpose'); });
  return new Promise(() => {});
}
