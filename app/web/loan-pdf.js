// The loan document: an A4 copy of a loan written with the PDF writer, saved through the save
// dialog or attached to a mail draft. Its text is the PDF's own (searchable, read aloud, a few
// kilobytes); the signature is drawn as lines and the return photos as JPEG images no finer than
// their place on the page needs.
import { accessoryLines } from './accessories.js';
import { items, owners } from './app.js';
import { $ } from './dom.js';
import { call, native } from './commands.js';
import { dateLabel, dateTimeText } from './dates.js';
import { labelFilename, labelImage, savePdf, wrapText } from './label-pdf.js';
import { extensionText, loanExtensions } from './loan-extension.js';
import { kitLoans } from './loan-kit.js';
import { readSignature, signatureLines } from './loan-rules.js';
import { fullLoan } from './loans.js';
import { emailList, mailLoanId, refusedAddress, validEmail } from './mail.js';
import { showFailure } from './messages.js';
import { spellable, textPicture } from './pdf-text.js';
import { maxReturnPhotos, maxReturnPhotosText, returnMissing, returnStates } from './return-check.js';
import { storedJson, storedShapes } from './stored-values.js';

// The layout is set in page pixels, A4 at 150 pixels an inch, and written in millimetres; type
// sizes given in page pixels become points.
const LOAN_PAGE = { width: 1240, height: 1754, margin: 80 };
const MM = 210 / LOAN_PAGE.width;
const PT = 595.2756 / LOAN_PAGE.width;
const PHOTO_QUALITY = 0.85;
const UNREADABLE_PHOTO = 'Photo illisible, non reproduite.';
// Text drawn as a picture looks most like the PDF's Helvetica in one of these, where installed.
const PICTURE_FONTS = "Helvetica, Arial, 'Liberation Sans', sans-serif";
const LOAN_COLOURS = {
  title: '#172a35',
  organisation: '#22838b',
  bar: '#39b3bd',
  body: '#23333d',
  label: '#69808c',
  band: '#e8f5f6',
  section: '#237780',
  cancelled: '#a32761',
  frame: '#cedde2',
  ink: '#142936',
  footer: '#73848b',
};
const NOT_GIVEN = 'Non renseigné';

// A JSON object stored as text; anything unreadable counts as empty.
function parsedObject(text) {
  return storedJson(text, storedShapes.object, {});
}

// The item as it was lent: its frozen copy, else the item as it is now.
function loanItem(loan) {
  if (loan.item_snapshot) return parsedObject(loan.item_snapshot);
  const current = items.find((item) => item.id === loan.item_id);
  return current || {};
}

// A piece of a line: either text the standard fonts spell, or text drawn as a picture.
function textRuns(line) {
  const runs = [];
  for (const character of line) {
    const plain = spellable(character);
    const last = runs[runs.length - 1];
    if (last && last.plain === plain) last.text += character;
    else runs.push({ text: character, plain });
  }
  return runs;
}

// Writes the pages one after the other; `y` is the baseline of the next text, in page pixels.
class LoanDocument {
  constructor(doc, logo) {
    this.doc = doc;
    this.logo = logo;
    this.pages = 0;
    this.y = 0;
    this.photoCount = 0;
    // Measures the text drawn as pictures, as the web engine will draw it.
    this.measure = document.createElement('canvas').getContext('2d');
  }

  font(size, bold) {
    this.doc.setFont('helvetica', bold ? 'bold' : 'normal');
    this.doc.setFontSize(size * PT);
  }

  // The width of a line in page pixels, at `size` page pixels.
  width(line, size, bold) {
    let total = 0;
    for (const run of textRuns(line)) {
      if (run.plain) {
        this.font(size, bold);
        total += this.doc.getTextWidth(run.text) / MM;
      } else {
        this.measure.font = `${bold ? 'bold ' : ''}${size}px ${PICTURE_FONTS}`;
        total += this.measure.measureText(run.text).width;
      }
    }
    return total;
  }

  // One line at (x, y), its baseline at y.
  line(text, x, y, size, bold, colour) {
    for (const run of textRuns(text)) {
      if (run.plain) {
        this.font(size, bold);
        this.doc.setTextColor(colour);
        this.doc.text(run.text, x * MM, y * MM);
        x += this.doc.getTextWidth(run.text) / MM;
        continue;
      }
      // About 300 dpi: sharp in print, and each picture costs the writer a few milliseconds.
      const picture = textPicture(run.text, size * PT, (LOAN_PAGE.width - x) * MM,
        { bold, colour, scale: 12, family: PICTURE_FONTS });
      this.doc.addImage(picture.canvas, 'PNG', x * MM, y * MM - picture.ascent, picture.width, picture.height, undefined, 'FAST');
      x += picture.width / MM;
    }
  }

  newPage() {
    const { width: W, margin: M } = LOAN_PAGE;
    if (this.pages) this.doc.addPage('a4', 'portrait');
    this.pages += 1;
    const logo = this.logo;
    this.doc.addImage(logo.canvas, 'PNG', (M + logo.x) * MM, (45 + logo.y) * MM, logo.width * MM, logo.height * MM, 'loan-logo', 'FAST');
    this.line(this.pages === 1 ? 'BON DE PRÊT DU MATÉRIEL' : 'BON DE PRÊT — SUITE', M + 120, 90, 40, true, LOAN_COLOURS.title);
    this.line('Ostrelle', M + 120, 125, 21, false, LOAN_COLOURS.organisation);
    this.line('Option Vantorel', M + 120, 155, 18, false, LOAN_COLOURS.organisation);
    this.rect(M, 185, W - 2 * M, 4, LOAN_COLOURS.bar);
    this.y = 225;
  }

  rect(x, y, w, h, colour) {
    this.doc.setFillColor(colour);
    this.doc.rect(x * MM, y * MM, w * MM, h * MM, 'F');
  }

  room(h) {
    if (this.y + h > LOAN_PAGE.height - 100) this.newPage();
  }

  breakLines(text, size, bold, width = LOAN_PAGE.width - 2 * LOAN_PAGE.margin) {
    const measurer = { measureText: (line) => ({ width: this.width(line, size, bold) }) };
    const lines = [];
    // An empty paragraph keeps its blank line.
    for (const part of String(text ?? '').split('\n')) {
      const wrapped = wrapText(measurer, part, width);
      lines.push(...(wrapped.length ? wrapped : ['']));
    }
    return lines;
  }

  text(value, size = 21, bold = false, colour = LOAN_COLOURS.body) {
    for (const line of this.breakLines(value, size, bold)) {
      this.room(1.5 * size);
      this.line(line, LOAN_PAGE.margin, this.y, size, bold, colour);
      this.y += 1.45 * size;
    }
  }

  section(title) {
    const { width: W, margin: M } = LOAN_PAGE;
    this.room(85);
    this.y += 15;
    this.rect(M, this.y - 24, W - 2 * M, 43, LOAN_COLOURS.band);
    this.text(title, 22, true, LOAN_COLOURS.section);
    this.y += 16;
  }

  field(label, value) {
    this.room(75);
    this.text(label.toUpperCase(), 15, true, LOAN_COLOURS.label);
    this.text(value || NOT_GIVEN, 22);
    this.y += 8;
  }

  pair(firstLabel, firstValue, secondLabel, secondValue) {
    const M = LOAN_PAGE.margin;
    const first = this.breakLines(firstValue || NOT_GIVEN, 21, false, 500);
    const second = this.breakLines(secondValue || NOT_GIVEN, 21, false, 500);
    const height = 38 + 29 * Math.max(first.length, second.length);
    this.room(height + 15);
    this.line(firstLabel.toUpperCase(), M, this.y, 14, true, LOAN_COLOURS.label);
    this.line(secondLabel.toUpperCase(), M + 560, this.y, 14, true, LOAN_COLOURS.label);
    first.forEach((line, n) => this.line(line, M, this.y + 31 + 29 * n, 21, false, LOAN_COLOURS.body));
    second.forEach((line, n) => this.line(line, M + 560, this.y + 31 + 29 * n, 21, false, LOAN_COLOURS.body));
    this.y += height + 15;
  }

  // Photos side by side, 300 page pixels high at most, kept in the page's width; a photo that
  // could not be read (null) leaves a line saying so in its place.
  async photos(images) {
    const { width: W, margin: M } = LOAN_PAGE;
    const gap = 20;
    const box = (W - 2 * M - gap * (images.length - 1)) / Math.max(images.length, 1);
    const height = 300;
    this.room(height + 20);
    for (const [n, image] of images.entries()) {
      const left = M + n * (box + gap);
      const scale = image ? Math.min(box / image.naturalWidth, height / image.naturalHeight) : 0;
      const w = image ? image.naturalWidth * scale : 0;
      const h = image ? image.naturalHeight * scale : 0;
      const jpeg = image && (await photoJpeg(image, w, h));
      if (!jpeg) {
        this.breakLines(UNREADABLE_PHOTO, 17, false, box).forEach((line, k) =>
          this.line(line, left, this.y + 30 + 24 * k, 17, false, LOAN_COLOURS.label));
        continue;
      }
      this.photoCount += 1;
      // A named image: the writer would otherwise hash every byte of it to name it.
      this.doc.addImage(jpeg, 'JPEG', left * MM, this.y * MM, w * MM, h * MM, 'loan-photo-' + this.photoCount);
    }
    this.y += height + 20;
  }

  signature(json) {
    const { width: W, margin: M } = LOAN_PAGE;
    const doc = this.doc;
    doc.setDrawColor(LOAN_COLOURS.frame);
    doc.setLineWidth(2 * MM);
    doc.rect(M * MM, this.y * MM, (W - 2 * M) * MM, 150 * MM, 'S');
    const box = { left: M + 25, top: this.y + 10, width: 500, height: 130 };
    doc.setDrawColor(LOAN_COLOURS.ink);
    doc.setLineWidth(3 * MM);
    doc.setLineCap('round');
    doc.setLineJoin('round');
    for (const stroke of signatureLines(readSignature(json) || [], box)) {
      // A point that is not a number would break the page's drawing instructions.
      const points = stroke.filter(([x, y]) => Number.isFinite(x) && Number.isFinite(y));
      if (points.length < 2) continue;
      doc.moveTo(points[0][0] * MM, points[0][1] * MM);
      for (const [x, y] of points.slice(1)) doc.lineTo(x * MM, y * MM);
      doc.stroke();
    }
  }

  footers() {
    const { width: W, height: H, margin: M } = LOAN_PAGE;
    for (let n = 1; n <= this.pages; n += 1) {
      this.doc.setPage(n);
      this.line('Quillby-Lendra · Copie du prêt enregistré', M, H - 45, 16, false, LOAN_COLOURS.footer);
      this.line(`${n} / ${this.pages}`, W - M - 65, H - 45, 16, false, LOAN_COLOURS.footer);
    }
  }
}

// The school's logo, drawn once at three times its size on the page and kept in its proportions
// inside its 90 × 110 box.
async function loanLogo() {
  const image = await labelImage('logo.svg');
  const boxWidth = 90;
  const boxHeight = 110;
  const ratio = Math.min(boxWidth / (image.naturalWidth || boxWidth), boxHeight / (image.naturalHeight || boxHeight));
  const width = (image.naturalWidth || boxWidth) * ratio;
  const height = (image.naturalHeight || boxHeight) * ratio;
  const canvas = document.createElement('canvas');
  canvas.width = Math.ceil(width * 3);
  canvas.height = Math.ceil(height * 3);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(image, 0, 0, canvas.width, canvas.height);
  return { canvas, x: (boxWidth - width) / 2, y: (boxHeight - height) / 2, width, height };
}

// A return photo, decoded; null when it is not an image the web engine can read.
async function returnPhoto(url) {
  if (typeof url !== 'string') return null;
  try {
    const image = await labelImage(url);
    return image.naturalWidth && image.naturalHeight ? image : null;
  } catch (error) {
    return null;
  }
}

// A photo as the page shows it: scaled down to the pixels its place needs at 150 dpi (never
// enlarged), on white, as JPEG bytes; null when the engine cannot draw or encode it.
async function photoJpeg(image, width, height) {
  try {
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(Math.min(width, image.naturalWidth)));
    canvas.height = Math.max(1, Math.round(Math.min(height, image.naturalHeight)));
    const ctx = canvas.getContext('2d', { alpha: false });
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(image, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', PHOTO_QUALITY));
    return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
  } catch (error) {
    return null;
  }
}

function loanPdfStatus(loan) {
  if (loan.cancelled) return ['PRÊT ANNULÉ', LOAN_COLOURS.cancelled];
  if (loan.returned_date) return ['MATÉRIEL RENDU', LOAN_COLOURS.section];
  return ['PRÊT ENREGISTRÉ', LOAN_COLOURS.section];
}

// "Retour": for each item returned, the day, its state, what was missing, the note and the photos.
async function returnBlock(page, members) {
  const returned = members.filter((member) => member.returned_date);
  if (!returned.length) return;
  page.section('RETOUR');
  for (const member of returned) {
    const parts = [dateLabel(member.returned_date)];
    if (returnStates[member.return_state]) parts.push(returnStates[member.return_state]);
    const missing = returnMissing(member);
    if (missing.length) parts.push('Manquant : ' + missing.join(', '));
    page.field(members.length > 1 ? 'Retour · ' + member.item_name : 'Retour enregistré', parts.join(' · '));
    if (member.return_notes) page.field('Note au retour', member.return_notes);
    const photos = returnPhotoList(member);
    if (photos.length) await page.photos(await Promise.all(photos.map(returnPhoto)));
  }
}

// The photos a return kept, as many as a return may hold; an entry that is no text stays in the
// list to be reported unreadable.
function returnPhotoList(member) {
  const list = storedJson(member.return_photos, storedShapes.listOf(() => true), [], { maxLength: maxReturnPhotosText });
  return list.slice(0, maxReturnPhotos);
}

function numberedRules(text) {
  return String(text || '').split('\n').filter((line) => line.trim()).map((line, n) => `${n + 1}. ${line.trim()}`);
}

// Writes the loan's content on `page`, from its first page to its footers.
async function writeLoan(page, loan) {
  const settings = parsedObject(loan.mail_settings);
  const item = loanItem(loan);

  page.newPage();
  page.text('Référence : ' + loan.id, 16, false, LOAN_COLOURS.label);
  const [status, colour] = loanPdfStatus(loan);
  page.text(status, 17, true, colour);

  page.section('MATÉRIEL & EMPRUNTEUR');
  const members = [loan, ...(loan.kit || [])];
  if (members.length > 1) {
    // A kit: every item, signed once.
    page.text(`Lot de ${members.length} matériels, signé une seule fois :`, 21, true);
    page.y += 8;
    for (const member of members) {
      const lent = loanItem(member);
      page.pair('Matériel', member.item_name, 'Numéro de série', lent.serial);
      if (accessoryLines(lent.accessories).length) page.field('Accessoires remis', accessoryLines(lent.accessories).join(' · '));
    }
    const ownerNames = [...new Set(members.map((member) => {
      const lent = loanItem(member);
      return lent.owner_name || owners[lent.owner] || NOT_GIVEN;
    }))];
    page.pair('Propriétaire', ownerNames.join(' · '), 'Période du prêt', dateLabel(loan.start_date) + ' → ' + dateLabel(loan.end_date));
  } else {
    page.pair('Matériel', loan.item_name, 'Numéro de série', item.serial);
    page.pair('Propriétaire', item.owner_name || owners[item.owner] || NOT_GIVEN,
      'Période du prêt', dateLabel(loan.start_date) + ' → ' + dateLabel(loan.end_date));
  }
  page.field('Emprunteur', loan.borrower);
  if (members.length === 1 && accessoryLines(item.accessories).length)
    page.field('Accessoires remis', accessoryLines(item.accessories).join(' · '));
  page.field('Professeur prêteur', settings.teacher_name ? settings.teacher_name + ' · ' + (settings.teacher_email || '') : NOT_GIVEN);
  if (loan.returned_date && members.length === 1) page.field('Retour enregistré', dateLabel(loan.returned_date));
  for (const entry of loanExtensions(loan)) page.field('Prolongation', extensionText(entry));
  await returnBlock(page, members);

  page.section('ÉTAT AU DÉPART');
  page.text(loan.anomalies || 'Aucune anomalie renseignée.', 21);

  page.section('RÈGLEMENT DE PRÊT');
  const rules = numberedRules(loan.rules_snapshot || settings.rules);
  // A rule is measured whole first so that it never straddles two pages.
  for (const rule of rules) {
    page.room(28 * page.breakLines(rule, 19).length + 5);
    page.text(rule, 19);
    page.y += 5;
  }
  if (!rules.length) page.text('Règlement non enregistré pour ce prêt.', 20);

  // The acceptance block stays together on one page.
  page.room(340);
  page.section('ACCEPTATION & SIGNATURE');
  page.text('Nom : ' + (loan.signer_name || NOT_GIVEN), 21, true);
  if (loan.signed_at) {
    page.text('Signé sur écran le ' + dateTimeText(loan.signed_at), 18, false, LOAN_COLOURS.label);
    page.room(175);
    page.signature(loan.signature_json);
    page.y += 175;
  } else {
    page.text('Signature non enregistrée pour ce prêt.', 20);
  }
  page.footers();
}

export async function makeLoanPdf(loan) {
  const doc = new window.jspdf.jsPDF({ unit: 'mm', format: 'a4', orientation: 'portrait', compress: true });
  doc.setProperties({ title: 'Bon de prêt — ' + loan.item_name, creator: 'Quillby-Lendra' });
  await writeLoan(new LoanDocument(doc, await loanLogo()), loan);
  return new Uint8Array(doc.output('arraybuffer'));
}

export function loanPdfFilename(loan) {
  return 'Pret-' + labelFilename(loan.item_name, loan.id).replace('-QR-', '-');
}

export async function saveLoanPdf(id) {
  const loan = await fullLoan(id);
  loan.kit = await kitLoans(loan);
  await savePdf(loanPdfFilename(loan), await makeLoanPdf(loan));
}

// "Joindre le PDF signé et ouvrir le partage": the draft as shown, with the loan's PDF attached.
async function shareLoanPdf() {
  const button = $('#draft-share');
  const line = $('#draft-error');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    if (!mailLoanId) throw new Error('Sélectionne d’abord le prêt.');
    const loan = await fullLoan(mailLoanId);
    const to = /** @type {HTMLInputElement} */ ($('#draft-to')).value.trim();
    const cc = emailList(/** @type {HTMLInputElement} */ ($('#draft-cc')).value);
    const refused = refusedAddress([to, ...cc]);
    if (refused) throw new Error(refused);
    if (!validEmail(to)) throw new Error('Vérifie les adresses e-mail.');
    if (!native) throw new Error('Enregistrement PDF possible dans l’aperçu ; pièce jointe dans l’application native.');
    loan.kit = await kitLoans(loan);
    const bytes = await makeLoanPdf(loan);
    await call('share_loan_pdf', {
      name: loanPdfFilename(loan),
      bytes,
      to,
      cc,
      subject: /** @type {HTMLInputElement} */ ($('#draft-subject')).value,
      body: /** @type {HTMLTextAreaElement} */ ($('#draft-body')).value,
    });
    line.textContent = 'Choisis ton application mail et vérifie les destinataires et la pièce jointe avant d’envoyer. Aucun envoi confirmé par Lendra.';
  } catch (error) {
    showFailure(error, line);
  } finally {
    /** @type {HTMLButtonElement} */ (button).disabled = false;
  }
}

$('#draft-share').addEventListener('click', shareLoanPdf);
