// Pages that use the desktop client's page bridge ("qorNimbo").
//
// Service port:
//   GET /app                  main page: the signed-in user's groups and each group's files
//                             through the REST API; buttons that call native APIs
//   GET /bridge-test/         test host page: script helpers invoke(), listen(), unlisten(),
//                             addFrame(); results in window.results / events / frameResults
//   GET /bridge-test/frame    test frame: on load invokes ?api= with {"from": "frame"} and
//                             listens to ?listen=, reporting each answer to its parent as
//                             {"bridgeTest": ...}; also reports whether it sees a channel
// Pages reached on another host name of the same port (http://localhost:PORT) are of a
// foreign origin for the client: that is how tests get a foreign frame.

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

// Wraps a page as a raw reply: the text goes into bytes, as in downloadContent, and not into the
// JSON body. The charset is stated because the main page holds characters outside ASCII, such as
// the ellipsis and the file icons.
Reply page(const std::string& html) {
    Reply r;
    r.raw = true;
    r.contentType = "text/html; charset=utf-8";
    r.bytes = html;
    return r;
}

// The user line and the group list load independently, so a failed userinfo call shows "Not signed
// in" while a failed groups call leaves the list empty. Each group's heading and empty list are
// appended before its files are requested; replies may then arrive in any order and still land
// under the right heading. One call asks for at most 100 entries of the root folder. Names go in
// through textContent, so markup in them shows as text. The typeof test lets the page run in a
// plain browser, where the buttons get no handlers.
const char kMainPage[] = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Qor Work</title>
<style>
body { font-family: sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; } h2 { font-size: 16px; margin-top: 20px; }
ul { padding-left: 20px; } li { margin: 2px 0; }
button { margin-right: 8px; } #native { margin-top: 16px; color: #555; }
</style></head>
<body>
<h1>Qor Work</h1>
<p id="user">…</p>
<div id="groups"></div>
<p>
  <button id="show" type="button">Show window</button>
  <button id="supported" type="button">Check features</button>
</p>
<pre id="native"></pre>
<script>
'use strict';
function text(tag, value, id) {
  var e = document.createElement(tag);
  e.textContent = value;
  if (id) e.id = id;
  return e;
}
function note(line) { document.getElementById('native').textContent += line + '\n'; }
function getJson(path) {
  return fetch(path, {credentials: 'same-origin'}).then(function (r) {
    if (!r.ok) throw new Error(path + ': ' + r.status);
    return r.json();
  });
}
getJson('/api/v3/userinfo').then(function (u) {
  document.getElementById('user').textContent = u.name || ('user ' + u.id);
}).catch(function (e) { document.getElementById('user').textContent = 'Not signed in (' + e.message + ')'; });
getJson('/api/v3/groups').then(function (g) {
  var box = document.getElementById('groups');
  (g.groups || []).forEach(function (group) {
    box.appendChild(text('h2', group.name, 'group-' + group.id));
    var list = document.createElement('ul');
    box.appendChild(list);
    getJson('/api/v3/groups/' + group.id + '/files?parentid=0&count=100').then(function (f) {
      (f.files || []).forEach(function (file) {
        list.appendChild(text('li', (file.ftype === 'folder' ? '📁 ' : '📄 ') + file.fname));
      });
    }).catch(function (e) { list.appendChild(text('li', e.message)); });
  });
}).catch(function () {});
if (typeof qorNimbo === 'object') {
  note('qorNimbo here: ' + (qorNimbo.isPC ? 'desktop client' : 'other'));
  document.getElementById('show').onclick = function () { qorNimbo.sysWindow.show(); };
  document.getElementById('supported').onclick = function () {
    ['sync', 'sds', 'nimbokit'].forEach(function (f) { note(f + ': ' + qorNimbo.isSupported(f, '1.0')); });
  };
  qorNimbo.trayService.setOnClickCallback(function () { note('tray activated'); });
  qorNimbo.invoke('browserWindow.getState', {}, function (r) { note('browserWindow.getState: ' + JSON.stringify(r)); });
} else {
  note('qorNimbo is not available: not inside the desktop client');
}
</script>
</body></html>
)HTML";

// invoke() and rawQuery() push a slot before calling the bridge and return its index in results,
// so even an immediate answer finds its slot. rawQuery() collects answers in a list because a
// persistent query may answer repeatedly. An undefined reply becomes null, which survives JSON
// where undefined would drop the key. handlers keeps the function removeListener needs; a second
// listen() on one name replaces the saved one. removeFrames() removes index 0 until none is left
// because the element list is live and shrinks with each removal.
const char kTestHost[] = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge test</title></head>
<body><h1>bridge test</h1>
<script>
'use strict';
window.results = [];
window.events = [];
window.frameResults = [];
window.handlers = {};
window.addEventListener('message', function (e) {
  if (e.data && typeof e.data === 'object' && e.data.bridgeTest !== undefined) {
    window.frameResults.push({origin: e.origin, data: e.data.bridgeTest});
  }
});
function invoke(name, args) {
  var slot = {done: false};
  window.results.push(slot);
  qorNimbo.invoke(name, args, function (reply) { slot.done = true; slot.reply = reply === undefined ? null : reply; });
  return window.results.length - 1;
}
function rawQuery(request, persistent) {
  var slot = {done: false, answers: []};
  window.results.push(slot);
  slot.id = nimboQuery({request: request, persistent: !!persistent,
    onSuccess: function (t) { slot.done = true; slot.answers.push({ok: true, text: t}); },
    onFailure: function (c, t) { slot.done = true; slot.answers.push({ok: false, code: c, text: t}); }});
  return window.results.length - 1;
}
function listen(name) {
  var handler = function (data) { window.events.push({name: name, data: data === undefined ? null : data}); };
  window.handlers[name] = handler;
  return qorNimbo.addListener(name, handler);
}
function unlisten(name) { return qorNimbo.removeListener(name, window.handlers[name]); }
function addFrame(src) {
  var f = document.createElement('iframe');
  f.src = src;
  document.body.appendChild(f);
  return document.getElementsByTagName('iframe').length - 1;
}
function removeFrames() {
  var frames = document.getElementsByTagName('iframe');
  while (frames.length) frames[0].parentNode.removeChild(frames[0]);
}
</script></body></html>
)HTML";

// The ready report is posted before any bridge call, so the parent hears from the frame even if
// the bridge is absent. typeof null is also 'object', hence the second test of qt before its
// member is read. The target origin is '*' because the parent may be on another host name, and a
// fixed origin would make the browser drop the message. With ?api=a&listen=b the parent gets the
// ready report, then {api: 'a', reply: ...} once answered, and {event: 'b', data: ...} for each
// event.
const char kTestFrame[] = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge test frame</title></head>
<body><p>frame</p>
<script>
'use strict';
function report(value) { parent.postMessage({bridgeTest: value}, '*'); }
var params = new URLSearchParams(location.search);
report({ready: true, channel: typeof qt === 'object' && !!(qt && qt.webChannelTransport),
        nimbo: typeof qorNimbo === 'object'});
if (params.get('api')) {
  qorNimbo.invoke(params.get('api'), {from: 'frame'}, function (reply) {
    report({api: params.get('api'), reply: reply === undefined ? null : reply});
  });
}
if (params.get('listen')) {
  qorNimbo.addListener(params.get('listen'), function (data) {
    report({event: params.get('listen'), data: data === undefined ? null : data});
  });
}
</script></body></html>
)HTML";

}  // namespace

// None of these handlers looks at the session: the main page is served to anyone, and sign-in
// shows only in the REST calls its script makes. The last route field is empty because the replies
// are HTML with no JSON field to name.
void registerBridgePages(httplib::Server& service, Context& ctx) {
    addRoute(service, ctx, {"GET", "/app", "mainPage", ""},
             [](const httplib::Request&, const CallOptions&) { return page(kMainPage); });
    addRoute(service, ctx, {"GET", "/bridge-test/", "bridgeTestPage", ""},
             [](const httplib::Request&, const CallOptions&) { return page(kTestHost); });
    // The query string is not read here. The frame's script takes api and listen from
    // location.search, so the same bytes serve every combination.
    addRoute(service, ctx, {"GET", "/bridge-test/frame", "bridgeTestFrame", ""},
             [](const httplib::Request&, const CallOptions&) { return page(kTestFrame); });
}

}  // namespace devcloud
