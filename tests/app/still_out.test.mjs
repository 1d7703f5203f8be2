// An item whose loan ended without a return is still out: the loan form says so as soon as the
// item is chosen, a loan for today is refused naming the holder, and one from tomorrow is taken.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');

test('an item not yet returned is shown as out and can only be booked from tomorrow', async () => {
  const app = await startApp();
  try {
    const item = await app.invoke('add_item', { item: { name: 'Projecteur Epson', category: 'display', owner: 'school',
      owner_name: '', location: '', serial: '', notes: '', photo: '' } });
    await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
      section: 'Cinéma', year: '2', email: '' }] });
    const [student] = await app.invoke('list_students');
    const loan = (start, end) => ({ item_id: item, student_id: student.id, borrower: '', start_date: start, end_date: end,
      mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
      signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' });
    await app.invoke('add_loan', { loan: loan('2026-01-05', '2026-01-09') });
    const [today, tomorrow] = await app.page.evaluate(() => {
      const next = new Date();
      next.setDate(next.getDate() + 1);
      return [localDay(), localDay(next)];
    });

    await app.page.evaluate(async (id) => { await load(); await loadPeople(); await openLoan(id); }, item);
    assert.equal(await app.page.isVisible('#loan-still-out'), true);
    assert.equal(await app.page.textContent('#loan-still-out'), 'Pas encore rendu : prêté à Lemaire Zoé · Cinéma · 2, ' +
      `retour prévu le ${await app.page.evaluate(() => dateLabel('2026-01-09'))}. ` +
      'Un nouveau prêt ne peut commencer qu’à partir de demain.');

    assert.deepEqual(await app.settle('add_loan', { loan: loan(today, tomorrow) }), { ok: false,
      error: 'Pas encore rendu : prêté à Lemaire Zoé · Cinéma · 2, retour prévu le 09/01/2026.', type: 'string' });
    assert.equal((await app.settle('add_loan', { loan: loan(tomorrow, tomorrow) })).ok, true);
  } finally {
    await app.close();
  }
});
