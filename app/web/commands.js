// The program's commands as the pages call them: through the bridge the program injects, or in
// the browser preview (the page opened from a file, without the program) through the stand-ins
// that the preview's modules register.

// ---- the commands ------------------------------------------------------------------------------
// Every command the pages call, with its arguments and its answer as far as the pages read them.
// The program's command table is held to these names by a test (tests/commands/page_commands_test):
// keep one command per line between the two markers.

/** @typedef {{ id: string, name: string, category: string, owner: string, owner_name: string, location: string, serial: string, notes: string, archived?: boolean, out_of_service?: boolean, [field: string]: any }} Item */
/** @typedef {{ name: string, category: string, owner: string, owner_name: string, location: string, serial: string, notes: string, photo: string, [field: string]: any }} ItemInput */
/**
 * A loan as the lists give it. `state` is decided by the program: "cancelled", "returned",
 * "reserved" (starts after today), "late" (planned return passed, still out) or "out".
 * @typedef {{ id: string, item_id: string, item_name: string, student_id: string | null, borrower: string, start_date: string, end_date: string, returned_date: string | null, cancelled: boolean, state: LoanState, group_id: string, [field: string]: any }} LoanSummary
 */
/** @typedef {'cancelled' | 'returned' | 'reserved' | 'late' | 'out'} LoanState */
/** @typedef {{ item_id: string, state: 'out' | 'late' | 'reserved', loan_id: string, borrower: string, start_date: string, end_date: string }} ItemStatus */
/** @typedef {{ item_id: string, student_id?: string, borrower: string, start_date: string, end_date: string, [field: string]: any }} NewLoan */
/** @typedef {{ id: string, last_name: string, first_name: string, section: string, year: string, email?: string, [field: string]: any }} Student */
/** @typedef {{ args?: Record<string, any>, answer: any }} Loose */

// commands:begin
/**
 * @typedef {{
 *   add_item: { args: { item: ItemInput }, answer: Item },
 *   add_kit_loan: { args: { loan: NewLoan, item_ids: string[] }, answer: LoanSummary[] },
 *   add_loan: { args: { loan: NewLoan }, answer: LoanSummary },
 *   archive_item: { args: { id: string, archived: boolean }, answer: Item },
 *   backup_progress: Loose,
 *   cancel_backup: Loose,
 *   capture_camera: Loose,
 *   choose_backup: Loose,
 *   close_loan: { args: { id: string, day: string, cancel: boolean }, answer: LoanSummary },
 *   copy_text: { args: { text: string }, answer: any },
 *   delete_item: { args: { id: string, password?: string }, answer: any },
 *   delete_student: { args: { id: string }, answer: any },
 *   export_backup: Loose,
 *   export_csv: Loose,
 *   export_recovery: Loose,
 *   extend_loan: { args: { id: string, end_date: string }, answer: LoanSummary },
 *   get_item: { args: { id: string }, answer: Item },
 *   get_loan: { args: { id: string }, answer: LoanSummary },
 *   get_mail_settings: Loose,
 *   has_admin_password: { args?: {}, answer: boolean },
 *   import_inventory: Loose,
 *   import_students: { args: { students: Student[] }, answer: any },
 *   item_history: { args: { id: string }, answer: { loans: LoanSummary[], loan_count: number, days_out: number, late_returns: number, [field: string]: any } },
 *   item_qr: { args: { id: string }, answer: any },
 *   label_codes: { args: { ids: string[] }, answer: any },
 *   label_settings: Loose,
 *   list_item_statuses: { args?: {}, answer: { today: string, statuses: ItemStatus[] } },
 *   list_item_summaries: { args?: { id?: string }, answer: Item[] },
 *   list_items: { args?: {}, answer: Item[] },
 *   list_loan_summaries: { args?: {}, answer: LoanSummary[] },
 *   list_students: { args?: {}, answer: Student[] },
 *   loan_availability: { args: { start_date: string, end_date: string }, answer: any },
 *   open_mail: { args: { url: string }, answer: any },
 *   platform_info: Loose,
 *   preview_backup: Loose,
 *   preview_inventory_import: Loose,
 *   preview_students: Loose,
 *   print_page: Loose,
 *   put_back_in_service: { args: { id: string, note: string }, answer: any },
 *   recognize_serial: { args: { photo: string }, answer: any },
 *   record_returns: Loose,
 *   restore_backup: Loose,
 *   restore_backup_file: Loose,
 *   return_loans: { args: { ids: string[], day: string }, answer: any },
 *   save_csv: { args: { name: string, bytes: any }, answer: any },
 *   save_label_pdf: { args: { name: string, bytes: any }, answer: any },
 *   save_label_settings: { args: { settings: string }, answer: any },
 *   save_labels_pdf: { args: { name: string, bytes: any }, answer: any },
 *   save_mail_settings: { args: { value: any }, answer: any },
 *   scan_camera: Loose,
 *   set_admin_password: { args: { current: string | null, password: string }, answer: any },
 *   set_loan_lender: Loose,
 *   set_loan_reminders: { args: { enabled: boolean }, answer: any },
 *   set_student_left: { args: { id: string, left: boolean }, answer: any },
 *   set_usual_kit: { args: { id: string, item_ids: string[] }, answer: any },
 *   share_loan_pdf: Loose,
 *   statistics: Loose,
 *   sync_loan_reminders: Loose,
 *   update_item: { args: { id: string, item: ItemInput }, answer: Item },
 *   update_serial: { args: { id: string, serial: string, serialPhoto?: string | null }, answer: Item },
 *   update_student: { args: { student: Partial<Student> }, answer: any },
 * }} Commands
 */
// commands:end

/** @typedef {keyof Commands} CommandName */

// Inside the program (true) or in the browser preview (false).
export const native = typeof window.nativeBridge !== 'undefined';

// The browser preview's stand-ins for the program's commands, by name: each script adds those of
// its screen. Every other command is the program's alone: the preview answers it with one French
// sentence rather than a copy of the program's rules.
export const previewCommands = {};

export const nativeOnly = 'Fonction disponible uniquement dans l’application native.';

function send(name, args = {}) {
  if (native) return window.nativeBridge.invoke(name, args);
  const command = previewCommands[name];
  if (!command) return Promise.reject(new Error(nativeOnly));
  return Promise.resolve().then(() => command(args));
}

// Where commands go: replaced only by the tests that watch which commands a screen sends.
let route = send;

/**
 * Runs one of the program's commands.
 * @template {CommandName} K
 * @param {K} name
 * @param {Commands[K]['args']} [args]
 * @returns {Promise<Commands[K]['answer']>}
 */
export function call(name, args = {}) {
  return route(name, args);
}

export function commandRoute() {
  return route;
}

export function setCommandRoute(value) {
  route = value;
}
