// The page's messages: the one message area above the navigation bar, and the French text of a
// failure wherever it is shown.

// The parts of the message area, by id.
function messagePart(id) {
  return document.getElementById(id);
}

// A failure's French text alone, as every line shows it: never "Error: " before it.
export function messageOf(error) {
  return error && typeof error === 'object' && 'message' in error ? error.message : String(error);
}

// The one message area, fixed above the navigation bar so that it is seen wherever the page is
// scrolled: information in the neutral colour, failures in the failure colour. A message stays
// until another replaces it or the user closes it; screen readers hear information when they are
// free and failures at once. The page keeps room for the area below its content, so that the
// focused field is never under it.
function say(text, failure) {
  const area = messagePart('message-area');
  messagePart('message').textContent = text;
  area.classList.toggle('failure', failure);
  area.hidden = !text;
  messagePart('announce').textContent = failure ? '' : text;
  messagePart('announce-failure').textContent = failure ? text : '';
  const room = area.hidden ? 0 : area.getBoundingClientRect().height + 8;
  document.documentElement.style.setProperty('--message-room', room + 'px');
  const focused = document.activeElement;
  if (text && focused && focused !== document.body && area.getBoundingClientRect().top < focused.getBoundingClientRect().bottom)
    focused.scrollIntoView({ block: 'nearest' });
}

export function message(text) {
  say(text, false);
}

// Adds a sentence to what the message area says, keeping its kind; alone when it says nothing.
export function addMessage(text) {
  const current = messagePart('message-area').hidden ? '' : messagePart('message').textContent;
  if (current.includes(text)) return;
  say(current ? `${current} ${text}` : text, !!current && messagePart('message-area').classList.contains('failure'));
}

// A failure shows its French text alone, never "Error: " before it, after `lead` when given: in
// the message area, or in the line of the form whose field is at fault when one is given.
export function showFailure(error, line = null, lead = '') {
  const text = lead + messageOf(error);
  if (!line || line === messagePart('message')) {
    say(text, true);
    return;
  }
  line.classList.remove('note');
  line.textContent = text;
}

// Information in a form's own line, in the neutral colour that tells it from a failure.
export function showNote(line, text) {
  line.classList.add('note');
  line.textContent = text;
}

messagePart('message-close').onclick = () => say('', false);
