// Page shell: tells the program from the browser preview and reports the platform.
'use strict';

const native = typeof window.nativeBridge !== 'undefined';

function $(selector) {
  return document.querySelector(selector);
}

function call(name, args) {
  return window.nativeBridge.invoke(name, args || {});
}

if (!native) $('#mode').textContent = 'Aperçu navigateur · stockage séparé';
