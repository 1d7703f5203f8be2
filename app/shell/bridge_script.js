// Defines window.nativeBridge.invoke(name, args) over the web channel, in the program's own
// pages only. Calls made before the channel is ready wait in a queue; each promise settles
// exactly once, with an answer meant for this document: the document names itself with a random
// token, since request ids start again at 1 in every document.
(function () {
  'use strict';
  if (location.protocol !== 'lendra:' || location.host !== 'app') return;
  var page = Array.from(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16).padStart(8, '0');
  }).join('');
  var pending = new Map();
  var queue = [];
  var remote = null;
  var next = 1;

  function settle(to, request, ok, text) {
    if (to !== page) return;
    var waiter = pending.get(request);
    if (!waiter) return;
    pending.delete(request);
    if (!ok) { waiter.reject(text); return; }
    var value;
    try { value = JSON.parse(text); } catch (e) { waiter.reject(String(e)); return; }
    waiter.resolve(value);
  }

  // A large answer is fetched from the program's own scheme. Read as text and parsed here: the
  // engine's own 'json' response type is markedly slower on answers of tens of megabytes.
  function settleLarge(to, request, name) {
    if (to !== page) return;
    var waiter = pending.get(request);
    if (!waiter) return;
    pending.delete(request);
    var xhr = new XMLHttpRequest();
    xhr.open('GET', 'lendra://app/.answers/' + name);
    xhr.responseType = 'text';
    xhr.onload = function () {
      var value;
      try {
        if (xhr.status !== 200) throw new Error(String(xhr.status));
        value = JSON.parse(xhr.responseText);
      } catch (e) {
        waiter.reject('Réponse du programme illisible.');
        return;
      }
      waiter.resolve(value);
    };
    xhr.onerror = function () { waiter.reject('Réponse du programme illisible.'); };
    xhr.send();
  }

  function connect() {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      remote = channel.objects.lendraBridge;
      remote.settled.connect(settle);
      remote.settledLarge.connect(settleLarge);
      remote.attach(page);
      queue.splice(0).forEach(function (call) { remote.invoke(page, call[0], call[1], call[2]); });
    });
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = args === undefined || args === null ? '{}' : JSON.stringify(args);
      } catch (e) {
        reject(String(e));
        return;
      }
      var request = next++;
      pending.set(request, { resolve: resolve, reject: reject });
      if (remote) remote.invoke(page, request, String(name), text);
      else queue.push([request, String(name), text]);
    });
  }

  Object.defineProperty(window, 'nativeBridge', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: true
  });

  if (typeof qt !== 'undefined' && qt.webChannelTransport) connect();
  else document.addEventListener('DOMContentLoaded', connect, { once: true });
})();
