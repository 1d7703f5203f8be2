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
      remote.uploaded.connect(arrived);
      remote.attach(page);
      queue.splice(0).forEach(function (send) { send(); });
    });
  }

  function whenConnected(send) {
    if (remote) send();
    else queue.push(send);
  }

  // Byte arguments (a Uint8Array, an ArrayBuffer or a Blob) leave ahead of the call as a download
  // of a blob of this document, which the engine writes to disk at disk speed; the call names
  // them. As JSON arrays of numbers in the channel, 20 MB cost about 10 s and 1.7 GB.
  var arrivals = new Map();
  // Bridge::max_upload_bytes and its message.
  var maxUploadBytes = 128 * 1024 * 1024;
  var tooLargeMessage = 'Données envoyées trop volumineuses (128 Mo au plus).';

  function arrived(to, name, ok, message) {
    if (to !== page) return;
    var waiter = arrivals.get(name);
    if (!waiter) return;
    arrivals.delete(name);
    if (ok) waiter.resolve();
    else waiter.reject(message || 'Données non transmises au programme.');
  }

  function blobOf(value) {
    if (value instanceof Blob) return value;
    if (value instanceof Uint8Array || value instanceof ArrayBuffer) return new Blob([value]);
    return null;
  }

  // The engine drops, without a word, the downloads a document starts beyond ten in a second:
  // they would never arrive. Downloads are spaced so that fewer start in any second.
  var downloadsPerSecond = 8;
  var downloadWindowMs = 1100;
  var downloadTimes = [];

  function whenDownloadAllowed(start) {
    var now = performance.now();
    while (downloadTimes.length && now - downloadTimes[0] >= downloadWindowMs) downloadTimes.shift();
    if (downloadTimes.length < downloadsPerSecond) {
      downloadTimes.push(now);
      start();
      return;
    }
    setTimeout(function () { whenDownloadAllowed(start); }, downloadWindowMs - (now - downloadTimes[0]) + 5);
  }

  function handOver(name, blob) {
    return new Promise(function (resolve, reject) {
      arrivals.set(name, { resolve: resolve, reject: reject });
      whenDownloadAllowed(function () {
        var url = URL.createObjectURL(blob);
        var link = document.createElement('a');
        link.href = url;
        // The size goes with the name: the program refuses a piece too large before it is written.
        link.download = page + '.' + name + '.' + blob.size;
        link.click();
        // The engine has read the address by now; the blob lives on until the download ends.
        setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
      });
    });
  }

  // The byte arguments of one call (`[key, blob]`) as the pieces that leave: a lone one under its
  // own name; several together, in as few pieces as the size bound allows, each argument then
  // naming its place in its piece (`at`, `size`). Sixty photos leave as one download, not sixty.
  function piecesOf(request, arguments_, plain) {
    var safe = function (key) { return key.replace(/[^A-Za-z0-9_]/g, '_'); };
    if (arguments_.length === 1) {
      var upload = request + '.' + safe(arguments_[0][0]);
      plain[arguments_[0][0]] = { $upload: upload };
      return [[upload, arguments_[0][1]]];
    }
    var bundles = [];
    var current = null;
    arguments_.forEach(function (argument) {
      var blob = argument[1];
      if (!current || current.size + blob.size > maxUploadBytes) {
        current = { name: request + '.$' + bundles.length, parts: [], size: 0 };
        bundles.push(current);
      }
      plain[argument[0]] = { $upload: current.name, at: current.size, size: blob.size };
      current.parts.push(blob);
      current.size += blob.size;
    });
    return bundles.map(function (bundle) { return [bundle.name, new Blob(bundle.parts)]; });
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var request = next++;
      var plain = args;
      var bytes = [];
      if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
        plain = {};
        Object.keys(args).forEach(function (key) {
          var blob = blobOf(args[key]);
          if (blob) bytes.push([key, blob]);
          else plain[key] = args[key];
        });
      }
      // A piece larger than the program takes is refused here, before anything leaves the page.
      if (bytes.some(function (b) { return b[1].size > maxUploadBytes; })) {
        reject(tooLargeMessage);
        return;
      }
      var handed = bytes.length ? piecesOf(request, bytes, plain) : [];
      var text;
      try {
        text = plain === undefined || plain === null ? '{}' : JSON.stringify(plain);
      } catch (e) {
        reject(String(e));
        return;
      }
      function send() {
        pending.set(request, { resolve: resolve, reject: reject });
        remote.invoke(page, request, String(name), text);
      }
      whenConnected(function () {
        if (!handed.length) send();
        else Promise.all(handed.map(function (h) { return handOver(h[0], h[1]); })).then(send, reject);
      });
    });
  }

  Object.defineProperty(window, 'nativeBridge', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: true
  });

  if (typeof qt !== 'undefined' && qt.webChannelTransport) connect();
  else document.addEventListener('DOMContentLoaded', connect, { once: true });
})();
