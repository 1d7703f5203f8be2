// The loan document: an A4 copy of a loan drawn page by page on canvases and wrapped in a PDF,
// saved through the save dialog or attached to a mail draft. Offers window.makeLoanPdf,
// window.loanPdfFilename, window.saveLoanPdf. Uses $, call, native, items, owners (app.js),
// showFailure (messages.js), dateLabel, dateTimeText (dates.js), labelImage, labelFilename, wrapText, savePdf
// (label-pdf.js), fullLoan (loans.js), kitLoans (loan-kit.js), returnStates, returnMissing (return-check.js), mailLoanId, validEmail, refusedAddress, emailList (mail.js), readSignature and
// drawSignature (loan-rules.js), storedJson, storedShapes (stored-values.js).
'use strict';

const LOAN_PAGE = { width: 1240, height: 1754, margin: 80 };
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

// Draws the pages one after the other; `y` is the baseline of the next text.
class LoanDocument {
  constructor(logo) {
    this.logo = logo;
    this.pages = [];
    this.y = 0;
  }

  font(size, bold) {
    this.ctx.font = `${bold ? 'bold ' : ''}${size}px sans-serif`;
  }

  newPage() {
    const { width: W, height: H, margin: M } = LOAN_PAGE;
    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    // Read back once the page is drawn.
    const ctx = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
    this.ctx = ctx;
    this.pages.push(canvas);
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, W, H);
    this.drawLogo(M, 45, 90, 110);
    ctx.fillStyle = LOAN_COLOURS.title;
    this.font(40, true);
    ctx.fillText(this.pages.length === 1 ? 'BON DE PRÊT DU MATÉRIEL' : 'BON DE PRÊT — SUITE', M + 120, 90);
    ctx.fillStyle = LOAN_COLOURS.organisation;
    this.font(21);
    ctx.fillText('Ostrelle', M + 120, 125);
    this.font(18);
    ctx.fillText('Option Vantorel', M + 120, 155);
    ctx.fillStyle = LOAN_COLOURS.bar;
    ctx.fillRect(M, 185, W - 2 * M, 4);
    this.y = 225;
  }

  // The logo keeps its proportions inside its box.
  drawLogo(x, y, boxWidth, boxHeight) {
    const ratio = Math.min(boxWidth / (this.logo.naturalWidth || boxWidth), boxHeight / (this.logo.naturalHeight || boxHeight));
    const w = (this.logo.naturalWidth || boxWidth) * ratio;
    const h = (this.logo.naturalHeight || boxHeight) * ratio;
    this.ctx.drawImage(this.logo, x + (boxWidth - w) / 2, y + (boxHeight - h) / 2, w, h);
  }

  room(h) {
    if (this.y + h > LOAN_PAGE.height - 100) this.newPage();
  }

  breakLines(text, size, bold, width = LOAN_PAGE.width - 2 * LOAN_PAGE.margin) {
    this.font(size, bold);
    const lines = [];
    // An empty paragraph keeps its blank line.
    for (const part of String(text ?? '').split('\n')) {
      const wrapped = wrapText(this.ctx, part, width);
      lines.push(...(wrapped.length ? wrapped : ['']));
    }
    return lines;
  }

  text(value, size = 21, bold = false, colour = LOAN_COLOURS.body) {
    for (const line of this.breakLines(value, size, bold)) {
      this.room(1.5 * size);
      this.font(size, bold);
      this.ctx.fillStyle = colour;
      this.ctx.fillText(line, LOAN_PAGE.margin, this.y);
      this.y += 1.45 * size;
    }
  }

  section(title) {
    const { width: W, margin: M } = LOAN_PAGE;
    this.room(85);
    this.y += 15;
    this.ctx.fillStyle = LOAN_COLOURS.band;
    this.ctx.fillRect(M, this.y - 24, W - 2 * M, 43);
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
    const ctx = this.ctx;
    this.font(14, true);
    ctx.fillStyle = LOAN_COLOURS.label;
    ctx.fillText(firstLabel.toUpperCase(), M, this.y);
    ctx.fillText(secondLabel.toUpperCase(), M + 560, this.y);
    this.font(21);
    ctx.fillStyle = LOAN_COLOURS.body;
    first.forEach((line, n) => ctx.fillText(line, M, this.y + 31 + 29 * n));
    second.forEach((line, n) => ctx.fillText(line, M + 560, this.y + 31 + 29 * n));
    this.y += height + 15;
  }

  // Pictures side by side, 300 pixels high at most, kept in the page's width.
  photos(images) {
    const { width: W, margin: M } = LOAN_PAGE;
    const gap = 20;
    const box = (W - 2 * M - gap * (images.length - 1)) / Math.max(images.length, 1);
    const height = 300;
    this.room(height + 20);
    images.forEach((image, n) => {
      const scale = Math.min(box / image.naturalWidth, height / image.naturalHeight);
      this.ctx.drawImage(image, M + n * (box + gap), this.y, image.naturalWidth * scale, image.naturalHeight * scale);
    });
    this.y += height + 20;
  }

  signature(json) {
    const { width: W, margin: M } = LOAN_PAGE;
    const ctx = this.ctx;
    ctx.strokeStyle = LOAN_COLOURS.frame;
    ctx.lineWidth = 2;
    ctx.strokeRect(M, this.y, W - 2 * M, 150);
    const box = { left: M + 25, top: this.y + 10, width: 500, height: 130 };
    window.drawSignature(ctx, window.readSignature(json) || [], box, LOAN_COLOURS.ink);
  }

  footers() {
    const { width: W, height: H, margin: M } = LOAN_PAGE;
    this.pages.forEach((canvas, n) => {
      const ctx = canvas.getContext('2d');
      ctx.font = '16px sans-serif';
      ctx.fillStyle = LOAN_COLOURS.footer;
      ctx.fillText('Quillby-Lendra · Copie du prêt enregistré', M, H - 45);
      ctx.fillText(`${n + 1} / ${this.pages.length}`, W - M - 65, H - 45);
    });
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
    let photos = [];
    try {
      photos = JSON.parse(member.return_photos || '[]').filter((url) => typeof url === 'string');
    } catch (error) {
      photos = [];
    }
    if (photos.length) page.photos(await Promise.all(photos.map((url) => labelImage(url))));
  }
}

function numberedRules(text) {
  return String(text || '').split('\n').filter((line) => line.trim()).map((line, n) => `${n + 1}. ${line.trim()}`);
}

async function drawLoanPages(loan) {
  const logo = await labelImage('logo.svg');
  const settings = parsedObject(loan.mail_settings);
  const item = loanItem(loan);
  const page = new LoanDocument(logo);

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
  return page.pages;
}

// A page's RGB pixels, deflated by the browser's native deflate. Handing the writer a PNG
// instead makes it inflate and deflate every page again in script: half a second a page.
async function pageImageData(canvas) {
  const { width, height } = canvas;
  const rgba = canvas.getContext('2d').getImageData(0, 0, width, height).data;
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0, o = 0; i < rgba.length; i += 4) {
    rgb[o++] = rgba[i];
    rgb[o++] = rgba[i + 1];
    rgb[o++] = rgba[i + 2];
  }
  // One write: fed in small chunks, the stream is four times slower.
  const deflate = new CompressionStream('deflate');
  const writer = deflate.writable.getWriter();
  writer.write(rgb);
  writer.close();
  return new Uint8Array(await new Response(deflate.readable).arrayBuffer());
}

// Teaches the PDF writer the page images above: deflated RGB of the page's size.
function registerPageImages(jsPDF) {
  if (jsPDF.API.processLOANPAGE) return;
  jsPDF.API.processLOANPAGE = function (data, index, alias) {
    return {
      alias,
      index,
      data: this.__addimage__.arrayBufferToBinaryString(data),
      filter: 'FlateDecode',
      colorSpace: 'DeviceRGB',
      bitsPerComponent: 8,
      width: LOAN_PAGE.width,
      height: LOAN_PAGE.height,
    };
  };
}

window.makeLoanPdf = async function makeLoanPdf(loan) {
  const pages = await drawLoanPages(loan);
  const images = await Promise.all(pages.map(pageImageData));
  const { jsPDF } = window.jspdf;
  registerPageImages(jsPDF);
  const doc = new jsPDF({ unit: 'pt', format: 'a4', orientation: 'portrait', compress: true });
  doc.setProperties({ title: 'Bon de prêt — ' + loan.item_name, creator: 'Quillby-Lendra' });
  const width = doc.internal.pageSize.getWidth();
  const height = doc.internal.pageSize.getHeight();
  images.forEach((image, n) => {
    if (n > 0) doc.addPage('a4', 'portrait');
    // A named image: the writer would otherwise hash every byte of it to name it.
    doc.addImage(image, 'LOANPAGE', 0, 0, width, height, 'loan-page-' + n);
  });
  return new Uint8Array(doc.output('arraybuffer'));
};

window.loanPdfFilename = function loanPdfFilename(loan) {
  return 'Pret-' + labelFilename(loan.item_name, loan.id).replace('-QR-', '-');
};

window.saveLoanPdf = async function saveLoanPdf(id) {
  const loan = await window.fullLoan(id);
  loan.kit = await kitLoans(loan);
  await savePdf(window.loanPdfFilename(loan), await window.makeLoanPdf(loan));
};

// "Joindre le PDF signé et ouvrir le partage": the draft as shown, with the loan's PDF attached.
async function shareLoanPdf() {
  const button = $('#draft-share');
  const line = $('#draft-error');
  button.disabled = true;
  try {
    if (!window.mailLoanId) throw new Error('Sélectionne d’abord le prêt.');
    const loan = await window.fullLoan(window.mailLoanId);
    const to = $('#draft-to').value.trim();
    const cc = emailList($('#draft-cc').value);
    const refused = refusedAddress([to, ...cc]);
    if (refused) throw new Error(refused);
    if (!validEmail(to)) throw new Error('Vérifie les adresses e-mail.');
    if (!native) throw new Error('Enregistrement PDF possible dans l’aperçu ; pièce jointe dans l’application native.');
    loan.kit = await kitLoans(loan);
    const bytes = await window.makeLoanPdf(loan);
    await call('share_loan_pdf', {
      name: window.loanPdfFilename(loan),
      bytes: Array.from(bytes),
      to,
      cc,
      subject: $('#draft-subject').value,
      body: $('#draft-body').value,
    });
    line.textContent = 'Choisis ton application mail et vérifie les destinataires et la pièce jointe avant d’envoyer. Aucun envoi confirmé par Lendra.';
  } catch (error) {
    showFailure(error, line);
  } finally {
    button.disabled = false;
  }
}

$('#draft-share').addEventListener('click', shareLoanPdf);
