// Defines window.nativeBridge.invoke(name, args) over the web channel. Calls made before the
// channel is ready wait in a queue; each promise settles exactly once.
(function () {
  'use strict';
  var pending = new Map();
  var queue = [];
  var remote = null;
  var next = 1;

  function settle(request, ok, text) {
    var waiter = pending.get(request);
    if (!waiter) return;
    pending.delete(request);
    if (!ok) { waiter.reject(text); return; }
    var value;
    try { value = JSON.parse(text); } catch (e) { waiter.reject(String(e)); return; }
    waiter.resolve(value);
  }

  function connect() {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      remote = channel.objects.lendraBridge;
      remote.settled.connect(settle);
      queue.splice(0).forEach(function (call) { remote.invoke(call[0], call[1], call[2]); });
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
      if (remote) remote.invoke(request, String(name), text);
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
