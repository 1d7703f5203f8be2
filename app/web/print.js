// Printing: every screen prints through printScreen, which opens the system's print dialog and
// prints the page with its print style, then says in the message line when the print was cancelled
// or failed. window.print() and Ctrl+P come here too.
import { call, native } from './commands.js';
import { message, messageOf, showFailure } from './messages.js';

// The browser's own print, for the browser preview, where the browser shows its dialog.
const browserPrint = window.print.bind(window);
let printing = null;
const cancelled = 'Impression annulée.';

// Prints the page; `button`, when given, is disabled while the print runs. Settles once the
// print is done, cancelled or failed, never rejecting: the outcome is in the message line.
// `paper` ({ paper_width_mm, paper_height_mm }) asks the dialog for that page size without margins.
export function printScreen(button = null, paper = null) {
  if (!native) {
    browserPrint();
    return Promise.resolve();
  }
  if (printing) return printing;
  if (button) button.disabled = true;
  printing = call('print_page', paper || {})
    // A print the user cancelled is no failure: it is said in the neutral colour.
    .catch((error) => (messageOf(error) === cancelled ? message(cancelled) : showFailure(error)))
    .finally(() => {
      printing = null;
      if (button) button.disabled = false;
    });
  return printing;
}

window.print = () => { printScreen(); };
// The program calls it by this name when the engine asks for a print by itself.
Object.assign(window, { printScreen });
document.addEventListener('keydown', (event) => {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 'p') {
    event.preventDefault();
    printScreen();
  }
});
