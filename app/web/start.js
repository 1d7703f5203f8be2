// The page's start: the first inventory list is read once every page module has run (the cards
// and their filters use item-status.js, and the preview's stand-ins come from several modules).
// A module that waits for it imports firstLoad, whatever the order the modules run in.
import { showFailure } from './messages.js';

/** @type {() => Promise<void>} */
let firstLoader = async () => {};

// The inventory module hands over its loader here.
/** @param {() => Promise<void>} load */
export function setFirstLoader(load) {
  firstLoader = load;
}

// Settles once the first inventory list is drawn (or has failed): the loans and students that
// start-up also reads wait for it, so their large answers do not delay the list.
export const firstLoad = new Promise((ready) => document.addEventListener('DOMContentLoaded', ready, { once: true }))
  .then(() => firstLoader()).catch((error) => showFailure(error, null, 'Impossible de charger les données : '));
