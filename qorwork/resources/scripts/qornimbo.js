// The page object `qorNimbo`: the service's pages call the client through it. Every call
// is a query of the message router ("nimboQuery"/"nimboQueryCancel"):
//   invoke:   {"query": "invoke", "args": [API name, options]}     (one answer)
//   listener: {"query": "addListener", "args": [event name]}       (persistent)
var qorNimbo = (typeof qorNimbo === 'object' && qorNimbo) ? qorNimbo : {};
(function (nimbo, global) {
  'use strict';

  function log(level, text, detail) {
    if (!global.console) return;
    var out = global.console[level] || global.console.log;
    if (detail !== undefined) out.call(global.console, '[qorNimbo] ' + text, detail);
    else out.call(global.console, '[qorNimbo] ' + text);
  }

  function parseAnswer(text) {
    return text === '' || text === undefined || text === null ? undefined : JSON.parse(text);
  }

  nimbo.listenerManager = nimbo.listenerManager || {};

  nimbo.addListener = function (name, handler) {
    var id = global.nimboQuery({
      request: JSON.stringify({query: 'addListener', args: [name]}),
      persistent: true,
      onSuccess: function (response) {
        try {
          var value = parseAnswer(response);
          if (value === undefined) handler();
          else handler(value);
        } catch (e) {
          log('error', 'listener of ' + name + ' failed', e);
        }
      },
      onFailure: function (code, message) {
        log('warn', 'addListener ' + name + ' failed: ' + code + ' ' + message);
      }
    });
    var list = nimbo.listenerManager[name] || (nimbo.listenerManager[name] = []);
    list.push({handler: handler, id: id});
    return true;
  };

  nimbo.removeListener = function (name, handler) {
    if (typeof name !== 'string' || typeof handler !== 'function') {
      log('warn', 'removeListener needs an event name and a function');
      return false;
    }
    var list = nimbo.listenerManager[name];
    if (!list) return false;
    var kept = [];
    var removed = false;
    for (var i = 0; i < list.length; ++i) {
      if (list[i].handler === handler) {
        global.nimboQueryCancel(list[i].id);
        removed = true;
      } else {
        kept.push(list[i]);
      }
    }
    if (kept.length) nimbo.listenerManager[name] = kept;
    else delete nimbo.listenerManager[name];
    return removed;
  };

  nimbo.invoke = function (name, options, callback) {
    if (options === null || typeof options !== 'object') options = {};
    function call(value) {
      if (typeof callback !== 'function') return;
      try {
        if (value === undefined) callback();
        else callback(value);
      } catch (e) {
        log('error', 'callback of ' + name + ' failed', e);
      }
    }
    global.nimboQuery({
      request: JSON.stringify({query: 'invoke', args: [name, options]}),
      persistent: false,
      onSuccess: function (response) {
        var value;
        try {
          value = parseAnswer(response);
        } catch (e) {
          log('error', 'answer of ' + name + ' is not JSON', e);
          return;
        }
        call(value);
      },
      onFailure: function (code, message) { call({err: code, msg: message}); }
    });
  };

  var captureScreenEnabled = true;

  nimbo.setEnabled = function (feature, enable) {
    if (feature !== 'CaptureScreen') return;
    captureScreenEnabled = enable;
    nimbo.invoke('screenshot.setEnable', {enable: enable});
  };

  nimbo.isEnabled = function (feature) {
    return feature === 'CaptureScreen' ? captureScreenEnabled : true;
  };

  nimbo.addons = {
    RegSessionChangeListener: function (callback) {
      return nimbo.addListener('SessionChange', callback);
    },
    captureScreen: function (hideCurWin, callback) {
      nimbo.invoke('screenshot.shot', {hideCurWin: hideCurWin}, function (reply) {
        if (typeof callback !== 'function') return;
        callback({
          ok: reply && reply.err === 0 ? reply.ok : false,
          paste: function () { global.document.execCommand('paste'); }
        });
      });
    },
    covertToSecurityDoc: function (file, options, callback) {
      var reader = new global.FileReader();
      reader.onerror = function () {
        callback({code: -2, msg: 'Read binary string from blob failed'}, null);
      };
      reader.onload = function () {
        var args = {name: file.name, size: file.size, type: file.type, lastModified: file.lastModified,
                    data: reader.result};
        if (options && options.serverHost) args.server = options.serverHost;
        nimbo.invoke('sds.convert', args, function (reply) {
          reply = reply || {};
          var error = {code: reply.err, msg: reply.err === 0 ? '' : reply.msg};
          if (reply.err !== 0) {
            callback(error, undefined);
            return;
          }
          var base64 = reply.data || '';
          var slices = [];
          for (var offset = 0; offset < base64.length; offset += 512) {
            var bytes = global.atob(base64.slice(offset, offset + 512));
            var array = new Uint8Array(bytes.length);
            for (var i = 0; i < bytes.length; ++i) array[i] = bytes.charCodeAt(i);
            slices.push(array);
          }
          callback(error, {file: new global.File(slices, reply.name), info: {guid: reply.guid, macaddress: reply.macaddress}});
        });
      };
      reader.readAsDataURL(file);
    }
  };

  nimbo.sysWindow = {
    show: function () { nimbo.invoke('browserWindow.show', {mode: 'restore'}); }
  };

  nimbo.trayService = {
    setQueryCloseCallback: function () { log('log', 'setQueryCloseCallback is not used'); },
    setOnClickCallback: function (callback) { return nimbo.addListener('TrayActivate', callback); },
    startBeat: function (info) { nimbo.invoke('systray.startBlink', info); },
    stopBeat: function () { nimbo.invoke('systray.stopBlink'); }
  };

  nimbo.settings = {
    regShortCut: function (key, activeCallback, failedCallback) {
      nimbo.invoke('globalshortcut.register', {key: key}, function (reply) {
        if (reply && typeof reply.key_id === 'string' && reply.key_id !== '') {
          nimbo.addListener('GlobalShortcut.' + reply.key_id, activeCallback);
        } else if (typeof failedCallback === 'function') {
          failedCallback();
        }
      });
    },
    unregShortCut: function (key) {
      nimbo.invoke('globalshortcut.unregister', {key: key});
    }
  };

  nimbo.shell = {
    openExternal: function (uri, callback) { nimbo.invoke('shell.openExternal', {url: uri}, callback); }
  };

  nimbo.downloads = {
    batchDownload: function (options, callback) {
      if (options && options.tasks && options.tasks.length === 1) nimbo.invoke('nimbokit.download', options.tasks[0], callback);
      else nimbo.invoke('nimbokit.downloadFolder', options, callback);
    },
    download: function (options, callback) { nimbo.invoke('downloads.download', options, callback); },
    search: function (query, callback) { nimbo.invoke('downloads.search', query, callback); },
    pause: function (id, callback) { nimbo.invoke('downloads.pause', {id: id}, callback); },
    resume: function (id, callback) { nimbo.invoke('downloads.resume', {id: id}, callback); },
    cancel: function (id, callback) { nimbo.invoke('downloads.cancel', {id: id}, callback); },
    removeFile: function (id, callback) { nimbo.invoke('downloads.removeFile', {id: id}, callback); },
    open: function (id) { nimbo.invoke('downloads.open', {id: id}); },
    show: function (id) { nimbo.invoke('downloads.show', {id: id}); },
    showDefaultFolder: function () { nimbo.invoke('downloads.showDefaultFolder'); },
    erase: function (query, callback) { nimbo.invoke('downloads.erase', query, callback); },
    setProgressCallback: function (callback) {
      if (typeof callback !== 'function') throw new TypeError('setProgressCallback needs a function');
      return nimbo.addListener('DownloadUpdated', callback);
    },
    setOnErasedCallback: function (callback) {
      if (typeof callback !== 'function') throw new TypeError('setOnErasedCallback needs a function');
      return nimbo.addListener('DownloadErased', function (result) {
        if (result && typeof result === 'object') callback(result.id);
      });
    },
    getLastError: function () { return undefined; }
  };
})(qorNimbo, typeof window !== 'undefined' ? window : globalThis);
