// Loan rules and signature: the default fifteen rules, the agreement block of the loan form, the
// signature pad, and the one drawing of a signature.
import { $, esc } from './dom.js';
import { storedJson, storedShapes } from './stored-values.js';

export const DEFAULT_LOAN_RULES = [
  'Le matériel est prêté pour les activités pédagogiques ou le projet autorisé.',
  'Le matériel reste la propriété de l’école ou du propriétaire indiqué.',
  'L’emprunteur vérifie le matériel et les accessoires au départ.',
  'Toute anomalie constatée au départ est signalée au professeur prêteur.',
  'L’emprunteur utilise le matériel avec soin et selon les consignes reçues.',
  'Le matériel est protégé pendant son utilisation, son transport et son stockage.',
  'Le matériel ne peut être confié à une autre personne sans autorisation.',
  'Aucune modification ni réparation ne peut être effectuée sans accord.',
  'Toute panne, casse, perte ou disparition est signalée sans délai.',
  'L’emprunteur respecte les lieux et les personnes lors de son utilisation.',
  'Le matériel est rendu au lieu et à la date convenus dans la fiche de prêt.',
  'Toute prolongation doit être demandée et acceptée avant la date de retour.',
  'Le retour comprend tous les accessoires et les protections remis au départ.',
  'Le professeur vérifie le matériel et enregistre son retour dans l’application.',
  'En signant, l’emprunteur confirme avoir lu ces règles et les dates du prêt.',
].join('\n');
export let activeLoanRules = DEFAULT_LOAN_RULES;

// The same limits as the loan rules of the program, so the pad never draws what would be refused.
const maxStrokes = 100;
const maxPoints = 20000;
const signatureInk = '#15212b';

export let signatureStrokes = [];
let drawingStroke = null;
export let signaturePoints = 0;

const signaturePad = () => $('#signature-pad');

function setSignatureStatus(text) {
  $('#signature-status').textContent = text;
}

export function setupLoanAgreement(rules) {
  const text = typeof rules === 'string' ? rules.trim() : '';
  activeLoanRules = text || DEFAULT_LOAN_RULES;
  $('#loan-rules').innerHTML = activeLoanRules.split('\n')
    .filter((line) => line.trim())
    .map((line) => `<li>${esc(line)}</li>`).join('');
  clearLoanSignature();
}

// A signature belongs to what was on screen when it was drawn: clearing it also withdraws the
// acceptance, so any change to the loan asks for both again. `change`, when a change of the loan
// clears it, names that change ("les dates ont changé"): the status line, read out politely, then
// says why a drawn signature is gone.
export function clearLoanSignature(change = '') {
  const drawn = signatureStrokes.length > 0;
  signatureStrokes = [];
  drawingStroke = null;
  signaturePoints = 0;
  const accept = /** @type {HTMLFormElement} */ ($('#loan-form')).elements.terms_accepted;
  if (accept) accept.checked = false;
  drawPad();
  setSignatureStatus(change && drawn ? `Signature effacée : ${change}. Signe à nouveau.` : 'Signature requise.');
}

export const loanSignature = () => signatureStrokes;

function drawPad() {
  const canvas = signaturePad();
  const context = /** @type {HTMLCanvasElement} */ (canvas).getContext('2d');
  context.clearRect(0, 0, /** @type {HTMLCanvasElement} */ (canvas).width, /** @type {HTMLCanvasElement} */ (canvas).height);
  drawSignature(context, signatureStrokes, { width: /** @type {HTMLCanvasElement} */ (canvas).width, height: /** @type {HTMLCanvasElement} */ (canvas).height });
}

const clamp01 = (value) => Math.min(1, Math.max(0, value));

function padPoint(event) {
  const rect = signaturePad().getBoundingClientRect();
  return [clamp01((event.clientX - rect.left) / rect.width), clamp01((event.clientY - rect.top) / rect.height)];
}

function startStroke(event) {
  // The pad is no form control: the agreement being closed (item not yet found free) is asked here.
  if (signaturePad().closest('fieldset:disabled')) return;
  if (signatureStrokes.length >= maxStrokes || signaturePoints >= maxPoints || drawingStroke) return;
  event.preventDefault();
  drawingStroke = [padPoint(event)];
  signatureStrokes.push(drawingStroke);
  signaturePoints += 1;
  signaturePad().setPointerCapture(event.pointerId);
  drawPad();
}

function extendStroke(event) {
  if (!drawingStroke || signaturePoints >= maxPoints) return;
  drawingStroke.push(padPoint(event));
  signaturePoints += 1;
  drawPad();
}

function endStroke() {
  if (!drawingStroke) return;
  drawingStroke = null;
  const signed = signatureStrokes.some((stroke) => stroke.length > 2);
  setSignatureStatus(signed ? 'Signature dessinée.' : 'Signe en traçant dans le cadre.');
}

// ---- drawing a signature --------------------------------------------------------------------

// The strokes of a stored signature (its JSON text), or null when the text does not parse into a
// list. A stroke that is not a list of points [x, y] is left out.
export function readSignature(json) {
  const point = (value) => Array.isArray(value) && Number.isFinite(value[0]) && Number.isFinite(value[1]);
  const stroke = (value) => Array.isArray(value) && value.every(point);
  return storedJson(json, storedShapes.listOf(stroke), null, { empty: [] });
}

// Where a signature's lines fall: each stroke's points, given as fractions of the pad, placed in
// a box. Every drawing of a signature (the pad, the saved one on the page, the loan document)
// goes through here, so they cannot disagree.
export function signatureLines(strokes, { left = 0, top = 0, width, height }) {
  return strokes.map((stroke) =>
    stroke.map((point) => [left + Number(point?.[0]) * width, top + Number(point?.[1]) * height]));
}

// Draws strokes on a canvas, inside `box` ({ left, top, width, height }).
export function drawSignature(context, strokes, box, ink = signatureInk) {
  context.strokeStyle = ink;
  context.lineWidth = 3;
  context.lineCap = 'round';
  context.lineJoin = 'round';
  for (const line of signatureLines(strokes, box)) {
    if (!line.length) continue;
    context.beginPath();
    context.moveTo(...line[0]);
    for (const point of line.slice(1)) context.lineTo(...point);
    context.stroke();
  }
}

// A stored signature as SVG markup for the page; text that does not parse gives nothing.
export function signatureSvg(json) {
  const strokes = readSignature(json);
  if (!strokes) return '';
  const lines = signatureLines(strokes, { width: 800, height: 400 }).map((line) => {
    const points = line.map(([x, y]) => `${x},${y}`).join(' ');
    return `<polyline points="${esc(points)}" fill="none" stroke="${signatureInk}" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>`;
  });
  return '<svg class="saved-signature" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 800 400" role="img" ' +
    `aria-label="Signature de l’emprunteur">${lines.join('')}</svg>`;
}

function bindSignaturePad() {
  const canvas = signaturePad();
  canvas.addEventListener('pointerdown', startStroke);
  canvas.addEventListener('pointermove', extendStroke);
  for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) canvas.addEventListener(end, endStroke);
  $('#clear-signature').onclick = () => clearLoanSignature();
}

bindSignaturePad();
setupLoanAgreement(DEFAULT_LOAN_RULES);

// For the tests, which start the pad with many points already drawn.
export function setSignaturePoints(value) {
  signaturePoints = value;
}
