// The loan document of a returned kit, run by hand:
//   node bench/loan_pdf.mjs [items=8] [photos=3] [copy of the PDF]
// Lends a kit of that many items in a fresh program, returns each item with that many
// camera-sized photos (3000 × 2000 JPEG), then times the page making the kit's document (best of
// three warm runs) and reports its size against the save command's limit, its pages, the images
// `pdfimages` finds in it and whether `pdftotext` reads the borrower. Needs a display (Xvfb) like
// the app tests.
import { copyFileSync, statSync } from 'node:fs';
import { startApp, day, cameraPhoto, pdfFile, pdfImages, pdfText } from '../tests/app/harness.mjs';

const count = Number(process.argv[2] || 8);
const perItem = Number(process.argv[3] || 3);

const app = await startApp();
try {
  const ids = [];
  for (let n = 0; n < count; n += 1)
    ids.push(await app.invoke('add_item', { item: { name: `Caméra Sony FX30 n° ${n + 1}`, category: 'camera', owner: 'school',
      owner_name: '', value_cents: null, location: '', serial: `SN-${n + 1}`, notes: '', photo: '' } }));
  const rules = Array.from({ length: 15 }, (_, n) => `Règle ${n + 1} : le matériel reste sous la responsabilité de l’emprunteur.`).join('\n');
  const loans = await app.invoke('add_kit_loan', { item_ids: ids, loan: { item_id: ids[0], student_id: null,
    borrower: 'Zoé Lemaire', start_date: day(0), end_date: day(3), mail_settings: JSON.stringify({ rules }),
    rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  const photos = [];
  for (let n = 0; n < perItem; n += 1) photos.push(await cameraPhoto(app.page, n + 1));
  // One item at a time: a whole kit of photos is more than one request should carry.
  for (const id of loans)
    await app.invoke('record_returns', { day: day(0), checks: [{ loan_id: id, state: 'anomalie', missing: [],
      notes: 'Rayure sur l’écran.', photos }] });
  console.log(`kit of ${count}, ${perItem} photos each of ${(photos.reduce((sum, url) => sum + url.length * 0.75, 0) / perItem / 1e6).toFixed(2)} MB on average`);

  const runs = [];
  let bytes;
  for (let run = 0; run < 4; run += 1) {
    const out = await app.page.evaluate(async (id) => {
      await loadPeople();
      const loan = await fullLoan(id);
      loan.kit = await kitLoans(loan);
      const started = performance.now();
      const pdf = await makeLoanPdf(loan);
      const ms = performance.now() - started;
      let text = '';
      for (let i = 0; i < pdf.length; i += 8192) text += String.fromCharCode(...pdf.subarray(i, i + 8192));
      return { ms, b64: btoa(text) };
    }, loans[0]);
    if (run > 0) runs.push(out.ms);
    bytes = Buffer.from(out.b64, 'base64');
  }
  const file = pdfFile(app.home, bytes, 'kit.pdf');
  if (process.argv[4]) copyFileSync(file, process.argv[4]);
  const size = statSync(file).size;
  const images = pdfImages(file);
  const photosIn = images.filter((image) => image.encoding === 'jpeg');
  const text = pdfText(file);
  console.log(`PDF ${(size / 1e6).toFixed(2)} MB (${size} bytes), ${text.split('\f').length - 1} pages, made in ` +
    `${Math.min(...runs).toFixed(0)} ms (runs ${runs.map((ms) => ms.toFixed(0)).join(', ')})`);
  console.log(`  ${images.length} images, ${photosIn.length} JPEG; widest ${Math.max(0, ...images.map((image) => image.width))} px; ` +
    `pdftotext finds the borrower: ${text.includes('Zoé Lemaire')}`);
} finally {
  await app.close();
}
