// Desktop notifications: the page's Notification class shown by the client.
(function (global, nimbo) {
  'use strict';
  var notifications = [];
  var nextId = 0;
  var listening = false;

  function warn(text, detail) {
    if (global.console) global.console.warn('[Notification] ' + text, detail === undefined ? '' : detail);
  }

  function call(handler, notification) {
    if (typeof handler !== 'function') return;
    try {
      handler.call(notification);
    } catch (e) {
      if (global.console) global.console.error(e);
    }
  }

  function onEvent(event) {
    if (!event || typeof event !== 'object' || event.id === undefined) {
      warn('event without id', event);
      return;
    }
    var index = -1;
    for (var i = 0; i < notifications.length; ++i) {
      if (notifications[i].id === event.id) { index = i; break; }
    }
    if (index < 0) return;
    var n = notifications[index];
    switch (event.type) {
    case 'show': call(n.onshow, n); break;
    case 'click': call(n.onclick, n); break;
    case 'error': call(n.onerror, n); break;
    case 'close':
      notifications.splice(index, 1);
      call(n.onclose, n);
      break;
    default: warn('unknown event type', event.type);
    }
  }

  function text(value, fallback) { return value === undefined || value === null ? fallback : String(value); }

  function Notification(title, options) {
    options = options || {};
    var fields = {
      title: text(title, ''),
      dir: text(options.dir, 'auto'),
      lang: text(options.lang, ''),
      body: text(options.body, ''),
      tag: text(options.tag, ''),
      icon: text(options.icon, '')
    };
    for (var key in fields) {
      Object.defineProperty(this, key, {value: fields[key], writable: false, enumerable: true});
    }
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    Object.defineProperty(this, 'id', {value: nextId++, writable: false, enumerable: true});
    if (!listening) {
      listening = true;
      nimbo.addListener('NotificationEvent', onEvent);
    }
    notifications.push(this);
    nimbo.invoke('notification.show', {id: this.id, title: fields.title, dir: fields.dir, lang: fields.lang,
                                       body: fields.body, tag: fields.tag, icon: fields.icon});
  }

  Notification.prototype.close = function () { nimbo.invoke('notification.close', {id: this.id}); };
  Object.defineProperty(Notification, 'permission', {value: 'granted', writable: false, enumerable: true});
  Notification.requestPermission = function (callback) {
    if (typeof callback === 'function') callback('granted');
  };

  global.Notification = Notification;
})(typeof window !== 'undefined' ? window : globalThis, qorNimbo);
