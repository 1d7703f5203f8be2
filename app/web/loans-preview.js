// Browser preview of the loan and student commands (list_students, list_loans, list_loan_summaries,
// get_loan, add_loan, add_kit_loan, close_loan, return_loans, record_returns, extend_loan,
// update_student, delete_student, set_student_left), on arrays kept in local storage.
import { items } from './app.js';
import { previewCommands } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { loanExtensions } from './loan-extension.js';
import { isOpen } from './loans.js';
import { storedJson, storedShapes } from './stored-values.js';

function previewList(key) {
  return storedJson(localStorage.getItem('lendra-preview-' + key), storedShapes.listOf(storedShapes.isRecord), [],
    { maxLength: Infinity });
}

// The preview's loans as the program lists them, with their state on today's date: the preview
// stands in for the program's judgement only here, so that its lists read like the program's.
function withState(loan) {
  const today = localDay();
  const state = loan.cancelled ? 'cancelled' : loan.returned_date ? 'returned' : loan.start_date > today ? 'reserved'
    : loan.end_date < today ? 'late' : 'out';
  return { ...loan, state };
}

// The loan and student commands of the browser preview, on arrays kept in local storage.
async function previewLoanCall(name, args = {}) {
  const stored = previewList(name === 'list_students' ? 'students' : 'loans');
  const save = () => localStorage.setItem('lendra-preview-loans', JSON.stringify(stored));
  switch (name) {
    case 'list_students':
      return stored;
    case 'get_loan': {
      const loan = stored.find((candidate) => candidate.id === args.id);
      if (!loan) throw new Error('Prêt introuvable.');
      return withState(loan);
    }
    case 'list_loans':
    case 'list_loan_summaries':
      return stored.map(withState).sort((a, b) => (a.start_date === b.start_date ? (a.id < b.id ? -1 : 1) : a.start_date < b.start_date ? -1 : 1));
    case 'add_loan': {
      const loan = args.loan;
      if (loan.end_date < loan.start_date) throw new Error('Le retour doit suivre le départ.');
      if (stored.some((other) => other.item_id === loan.item_id && isOpen(other) &&
        other.start_date <= loan.end_date && loan.start_date <= other.end_date))
        throw new Error('Matériel déjà réservé sur cette période.');
      const item = items.find((candidate) => candidate.id === loan.item_id) || {};
      const student = loan.student_id ? previewList('students').find((s) => s.id === loan.student_id) : null;
      const id = crypto.randomUUID();
      stored.push({
        ...loan,
        item_snapshot: JSON.stringify({ name: item.name ?? '', serial: item.serial ?? '', owner: item.owner ?? '',
          owner_name: item.owner_name ?? '', category: item.category ?? '' }),
        signature_json: JSON.stringify(loan.signature || []),
        signed_at: String(Date.now()),
        id,
        borrower: student ? `${student.last_name} ${student.first_name} · ${student.section}` : loan.borrower,
        item_name: item.name ?? '',
        returned_date: null,
        cancelled: false,
      });
      save();
      return id;
    }
    case 'close_loan': {
      const loan = stored.find((candidate) => candidate.id === args.id);
      if (!loan) throw new Error('Prêt introuvable.');
      loan.cancelled = !!args.cancel;
      if (!args.cancel) loan.returned_date = args.day;
      save();
      return null;
    }
    case 'extend_loan': {
      const loan = stored.find((candidate) => candidate.id === args.id);
      if (!loan || !isOpen(loan)) throw new Error('Prêt déjà clôturé ou introuvable.');
      if (!(args.end_date > loan.end_date)) throw new Error(`La nouvelle date de retour doit suivre le retour prévu (${dateLabel(loan.end_date)}).`);
      const holder = stored.find((other) => other.id !== loan.id && other.item_id === loan.item_id && isOpen(other) &&
        other.start_date <= args.end_date && other.end_date > loan.end_date);
      if (holder) throw new Error(`Prolongation impossible : le matériel est prévu pour ${holder.borrower} du ${dateLabel(holder.start_date)} au ${dateLabel(holder.end_date)}.`);
      const extensions = loanExtensions(loan);
      extensions.push({ from: loan.end_date, to: args.end_date, at: String(Date.now()) });
      loan.extensions = JSON.stringify(extensions);
      loan.end_date = args.end_date;
      save();
      return null;
    }
    case 'return_loans': {
      const chosen = args.ids.map((id) => stored.find((candidate) => candidate.id === id));
      if (chosen.some((loan) => !loan || !isOpen(loan)) || new Set(args.ids).size !== args.ids.length)
        throw new Error('Prêt déjà clôturé ou introuvable.');
      for (const loan of chosen) loan.returned_date = args.day;
      save();
      return null;
    }
    case 'add_kit_loan': {
      const group = crypto.randomUUID();
      const ids = [];
      for (const itemId of args.item_ids) ids.push(await previewLoanCall('add_loan', { loan: { ...args.loan, item_id: itemId, group_id: group } }));
      return ids;
    }
    case 'record_returns': {
      const chosen = args.checks.map((check) => [check, stored.find((candidate) => candidate.id === check.loan_id)]);
      if (chosen.some(([, loan]) => !loan || !isOpen(loan))) throw new Error('Prêt déjà clôturé ou introuvable.');
      for (const [check, loan] of chosen)
        Object.assign(loan, { returned_date: args.day, return_state: check.state, return_notes: check.notes || '',
          return_missing: JSON.stringify(check.missing || []), return_photos: JSON.stringify(check.photos || []) });
      save();
      return null;
    }
    default:
      throw new Error('Commande inconnue : ' + name);
  }
}
for (const name of ['list_students', 'list_loans', 'list_loan_summaries', 'get_loan', 'add_loan', 'add_kit_loan', 'close_loan',
  'return_loans', 'record_returns', 'extend_loan'])
  previewCommands[name] = (args) => previewLoanCall(name, args);

// The student record commands of the browser preview: a correction, a removal of a student who
// never borrowed, and the "left the school" mark.
function previewStudentCall(name, args) {
  const stored = previewList('students');
  const id = name === 'update_student' ? args.student?.id : args.id;
  const index = stored.findIndex((student) => student.id === id);
  if (index < 0) throw new Error('Étudiant introuvable.');
  if (name === 'update_student') {
    const fields = {};
    for (const key of ['last_name', 'first_name', 'section', 'year', 'email'])
      fields[key] = String(args.student[key] ?? '').trim();
    if (!fields.last_name || !fields.first_name || !fields.section || !fields.year)
      throw new Error('Le nom, le prénom, l’option et l’année sont obligatoires.');
    Object.assign(stored[index], fields);
  } else if (name === 'delete_student') {
    if (previewList('loans').some((loan) => loan.student_id === id))
      throw new Error('Cet étudiant a des prêts : il ne peut pas être supprimé. Marque-le plutôt comme ayant quitté l’école.');
    stored.splice(index, 1);
  } else {
    stored[index].left_school = !!args.left;
  }
  localStorage.setItem('lendra-preview-students', JSON.stringify(stored));
  return null;
}
for (const name of ['update_student', 'delete_student', 'set_student_left'])
  previewCommands[name] = (args) => previewStudentCall(name, args);
