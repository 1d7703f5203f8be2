// What the pages find on window without importing it: the program's bridge, injected by the
// shell (absent in the browser preview), and the PDF writer, loaded by its own script tag.
interface Window {
  nativeBridge?: { invoke(name: string, args?: object): Promise<any> };
  jspdf: typeof import('jspdf');
}

// A form's controls by their name attribute (`form.elements.start_date`): an input, a select, a
// textarea or, for radio buttons, a list; the pages read the one they know each name to be.
interface HTMLFormControlsCollection {
  [name: string]: any;
}
