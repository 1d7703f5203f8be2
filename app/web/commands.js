// The program's commands as the pages call them: through the bridge the program injects, or in
// the browser preview (the page opened from a file, without the program) through the stand-ins
// that the preview's modules register.

// Inside the program (true) or in the browser preview (false).
export const native = typeof window.nativeBridge !== 'undefined';

// The browser preview's stand-ins for the program's commands, by name: each script adds those of
// its screen. A name without one fails as the program answers an unknown command.
export const previewCommands = {};

function send(name, args = {}) {
  if (native) return window.nativeBridge.invoke(name, args);
  const command = previewCommands[name];
  if (!command) return Promise.reject(new Error('Command ' + name + ' not found'));
  return Promise.resolve().then(() => command(args));
}

// Where commands go: replaced only by the tests that watch which commands a screen sends.
let route = send;

export function call(name, args = {}) {
  return route(name, args);
}

export function commandRoute() {
  return route;
}

export function setCommandRoute(value) {
  route = value;
}
