// The page functions and values the real-window tests (tests/app) reach from outside: they call the
// pages' own loaders and screens to set up a case quickly, read a few values to wait for the page
// to settle, and set a few to draw a chosen case. Nothing in the pages
import { add, detail, items, load, refreshItem, show, visibleItems } from './app.js';
import { $ } from './dom.js';
import { commandRoute, previewCommands, setCommandRoute } from './commands.js';
import { dateLabel, localDay, monthLabel } from './dates.js';
import { picking, pickItems } from './inventory-selection.js';
import { labelFilename, labelImage, labelLines, saveLabelPdf } from './label-pdf.js';
import { openLoan } from './loan-form.js';
import { kitLoans } from './loan-kit.js';
import { loanPdfFilename, makeLoanPdf, saveLoanPdf } from './loan-pdf.js';
import { clearLoanSignature, loanSignature, setSignaturePoints, signaturePoints, signatureStrokes } from './loan-rules.js';
import { calendarMonth, fullLoan, isOpen, loadPeople, openLoansScreen, peopleLoaded, renderCalendar, setCalendarMonth } from './loans.js';
import { emailList, openMailSettings, prepareLoanMail, validEmail } from './mail.js';
import { message, messageOf } from './messages.js';
import { prepareOverdueMail, renderOverdueBanner } from './reminders.js';
import { cleanSerial } from './serial-ocr.js';
import { firstLoad } from './start.js';
import { busy, loans, photo, serialPhoto, setLoans } from './state.js';

Object.assign(window, {
  $,
  add,
  cleanSerial,
  clearLoanSignature,
  dateLabel,
  detail,
  emailList,
  firstLoad,
  fullLoan,
  isOpen,
  kitLoans,
  labelFilename,
  labelImage,
  labelLines,
  load,
  loadPeople,
  loanPdfFilename,
  loanSignature,
  localDay,
  makeLoanPdf,
  message,
  messageOf,
  monthLabel,
  openLoan,
  openLoansScreen,
  openMailSettings,
  pickItems,
  picking,
  prepareLoanMail,
  prepareOverdueMail,
  previewCommands,
  refreshItem,
  renderCalendar,
  renderOverdueBanner,
  saveLabelPdf,
  saveLoanPdf,
  show,
  validEmail,
  visibleItems,
});

// Values that change: read live, and set through their setter where a test sets them.
/** @type {[string, () => unknown, ((value: any) => void)?][]} */
const values = [
  ['call', commandRoute, setCommandRoute],
  ['busy', () => busy],
  ['items', () => items],
  ['loans', () => loans, setLoans],
  ['peopleLoaded', () => peopleLoaded],
  ['photo', () => photo],
  ['serialPhoto', () => serialPhoto],
  ['signatureStrokes', () => signatureStrokes],
  ['signaturePoints', () => signaturePoints, setSignaturePoints],
  ['calendarMonth', () => calendarMonth, setCalendarMonth],
];
for (const [name, get, set] of values) Object.defineProperty(window, name, { get, set, configurable: true });
