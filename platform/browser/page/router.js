// Page side of the message router, run in every frame before the page's own scripts.
// Defines the query and cancel functions named by `routerConfig`:
//   id = query({request: text, persistent: bool, onSuccess(text), onFailure(code, text)})
//   cancel(id)
// The main frame talks to the browser over the page's web channel; other frames have no
// channel and relay through the main frame with postMessage, which vouches for their
// origin (event.origin). Expects `routerConfig` = {query, cancel, bridge, maxLength} and,
// in the main frame, `QWebChannel` and `qt.webChannelTransport`.
(function (global, config, QWebChannelClass) {
  'use strict';
  var TAG = '__qorRouter';
  if (global[config.query]) return;

  function token() {
    var bytes = new Uint8Array(16);
    global.crypto.getRandomValues(bytes);
    var text = '';
    for (var i = 0; i < bytes.length; ++i) text += (bytes[i] + 256).toString(16).slice(1);
    return text;
  }

  var context = token();  // this document
  var nextId = 1;
  var pending = {};  // id -> {persistent, onSuccess, onFailure}

  function deliver(id, ok, code, text) {
    var q = pending[id];
    if (!q) return;  // cancelled or answered
    if (!ok || !q.persistent) delete pending[id];
    try {
      if (ok) { if (typeof q.onSuccess === 'function') q.onSuccess(text); }
      else if (typeof q.onFailure === 'function') q.onFailure(code, text);
    } catch (e) {
      if (global.console) global.console.error(e);
    }
  }

  function failLater(id, code, text) {
    global.setTimeout(function () { deliver(id, false, code, text); }, 0);
  }

  var isTop = global.top === global;
  var send;  // send(message): {t: 'q', id, request, persistent} | {t: 'c', id}

  if (isTop) {
    var bridge = null;
    var failed = false;
    var queue = [];
    var relayed = {};  // frame key -> {source, origin}

    var toBrowser = function (frameKey, origin, m) {
      if (failed) {
        if (m.t === 'q') answerFrame(frameKey, m.id, false, -1, 'No channel to the browser');
        return;
      }
      if (!bridge) { queue.push([frameKey, origin, m]); return; }
      if (m.t === 'q') bridge.query(context, frameKey, origin, m.id, m.request, m.persistent);
      else if (m.t === 'c') bridge.cancel(context, frameKey, m.id);
      else if (m.t === 'g') bridge.frameGone(context, frameKey);
    };

    var answerFrame = function (frameKey, id, ok, code, text) {
      if (frameKey === '') { deliver(id, ok, code, text); return; }
      var r = relayed[frameKey];
      if (!r) return;
      if (r.source.closed) {  // the frame is gone: its queries end, the answer with them
        delete relayed[frameKey];
        toBrowser(frameKey, '', {t: 'g'});
        return;
      }
      var message = {};
      message[TAG] = 'r';
      message.key = frameKey;
      message.id = id;
      message.ok = ok;
      message.code = code;
      message.text = text;
      r.source.postMessage(message, r.origin === 'null' ? '*' : r.origin);
    };

    var connect = function () {
      var transport = global.qt && global.qt.webChannelTransport;
      if (!transport || !QWebChannelClass) return false;
      new QWebChannelClass(transport, function (channel) {
        var b = channel.objects[config.bridge];
        if (!b) { failed = true; } else {
          b.reply.connect(function (ctx, frameKey, id, ok, code, text) {
            if (ctx === context) answerFrame(frameKey, id, ok, code, text);
          });
          b.hello(context);
          bridge = b;
        }
        var waiting = queue;
        queue = [];
        for (var i = 0; i < waiting.length; ++i) toBrowser(waiting[i][0], waiting[i][1], waiting[i][2]);
      });
      return true;
    };
    if (!connect()) {
      // The transport may come with the document; without it queries fail.
      global.addEventListener('DOMContentLoaded', function () {
        if (!bridge && !connect()) {
          failed = true;
          var waiting = queue;
          queue = [];
          for (var i = 0; i < waiting.length; ++i) toBrowser(waiting[i][0], waiting[i][1], waiting[i][2]);
        }
      });
    }

    // A removed frame says nothing (its last message has no source left): look for frames
    // that are gone while any relays.
    var sweeping = null;
    var sweep = function () {
      var any = false;
      for (var key in relayed) {
        if (!relayed[key].source.closed) { any = true; continue; }
        delete relayed[key];
        toBrowser(key, '', {t: 'g'});
      }
      if (!any) { global.clearInterval(sweeping); sweeping = null; }
    };

    global.addEventListener('message', function (e) {
      var d = e.data;
      if (!d || typeof d !== 'object' || typeof d[TAG] !== 'string' || e.source === global) return;
      if (typeof d.key !== 'string' || !/^[0-9a-f]{32}$/.test(d.key)) return;
      var r = relayed[d.key];
      if (!e.source) {
        if (d[TAG] === 'g' && r && r.origin === e.origin) {
          delete relayed[d.key];
          toBrowser(d.key, '', {t: 'g'});
        }
        return;
      }
      if (!r) {
        if (d[TAG] !== 'q') return;
        r = relayed[d.key] = {source: e.source, origin: e.origin};
        if (!sweeping) sweeping = global.setInterval(sweep, 500);
      } else if (r.source !== e.source || r.origin !== e.origin) {
        return;  // a key belongs to the frame that used it first
      }
      if (d[TAG] === 'q') {
        if (typeof d.id !== 'number' || typeof d.request !== 'string') return;
        toBrowser(d.key, e.origin, {t: 'q', id: d.id, request: d.request, persistent: d.persistent === true});
      } else if (d[TAG] === 'c') {
        if (typeof d.id === 'number') toBrowser(d.key, e.origin, {t: 'c', id: d.id});
      } else if (d[TAG] === 'g') {
        delete relayed[d.key];
        toBrowser(d.key, e.origin, {t: 'g'});
      }
    });

    send = function (m) { toBrowser('', '', m); };
  } else {
    var frameKey = context;
    var topOrigin = function () {
      var a = global.location.ancestorOrigins;
      return a && a.length && a[a.length - 1] !== 'null' ? a[a.length - 1] : '*';
    };
    var post = function (m) {
      var message = {};
      message[TAG] = m.t;
      message.key = frameKey;
      if (m.id !== undefined) message.id = m.id;
      if (m.t === 'q') { message.request = m.request; message.persistent = m.persistent; }
      try { global.top.postMessage(message, topOrigin()); } catch (e) { return false; }
      return true;
    };
    global.addEventListener('message', function (e) {
      var d = e.data;
      if (e.source !== global.top || !d || typeof d !== 'object' || d[TAG] !== 'r' || d.key !== frameKey) return;
      if (typeof d.id !== 'number' || typeof d.ok !== 'boolean') return;
      deliver(d.id, d.ok, typeof d.code === 'number' ? d.code : -1, typeof d.text === 'string' ? d.text : '');
    });
    global.addEventListener('pagehide', function () { post({t: 'g'}); });
    send = function (m) {
      if (!post(m) && m.t === 'q') failLater(m.id, -1, 'No channel to the browser');
    };
  }

  global[config.query] = function (q) {
    if (!q || typeof q !== 'object' || typeof q.request !== 'string') throw new TypeError('Invalid query');
    var id = nextId++;
    pending[id] = {persistent: q.persistent === true, onSuccess: q.onSuccess, onFailure: q.onFailure};
    if (q.request.length > config.maxLength) {
      failLater(id, -1, 'Request too long');
      return id;
    }
    send({t: 'q', id: id, request: q.request, persistent: q.persistent === true});
    return id;
  };

  global[config.cancel] = function (id) {
    if (!Object.prototype.hasOwnProperty.call(pending, id)) return;
    delete pending[id];
    send({t: 'c', id: id});
  };
})(typeof window !== 'undefined' ? window : globalThis, routerConfig,
   typeof QWebChannel !== 'undefined' ? QWebChannel : null);
