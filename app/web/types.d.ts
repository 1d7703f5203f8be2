// What the pages find on window without importing it: the program's bridge, injected by the
// shell (absent in the browser preview), and the PDF writer, loaded by its own script tag.
interface Window {
  nativeBridge?: { invoke(name: string, args?: object): Promise<any> };
  jspdf: typeof import('jspdf');
}
