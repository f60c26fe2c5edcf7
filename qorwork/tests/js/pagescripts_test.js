// Unit tests of the page-side scripts: the qorNimbo object, isSupported, the Notification
// replacement (qorwork/resources/scripts) and the page side of the message router
// (platform/browser/page/router.js). Run: node pagescripts_test.js SCRIPTS_DIR ROUTER_JS
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const scriptsDir = process.argv[2];
const routerPath = process.argv[3];
// Values from the page's realm compared by their JSON form (other prototypes).
const plain = (x) => (x === undefined ? x : JSON.parse(JSON.stringify(x)));
const eq = (a, b, m) => assert.deepStrictEqual(plain(a), plain(b), m);
const read = (name) => fs.readFileSync(path.join(scriptsDir, name), 'utf8');
const extension = read('qornimbo.js') + '\n' + read('qornimbo_issupported.js') + '\n' +
    read('window_notification.js') + '\nqorNimbo.isPC = true;qorNimbo.isMac = false;';

// A page with the extension and a recording router: each query is kept with its callbacks.
function page() {
  const queries = [];
  const cancelled = [];
  const logs = [];
  const console = {log: (...a) => logs.push(a), warn: (...a) => logs.push(a), error: (...a) => logs.push(a)};
  const window = {
    console,
    nimboQuery(q) { queries.push(q); return queries.length; },
    nimboQueryCancel(id) { cancelled.push(id); },
  };
  window.window = window;
  vm.createContext(window);
  vm.runInContext(extension, window);
  const requests = () => queries.map((q) => JSON.parse(q.request));
  return {window, queries, cancelled, logs, requests, nimbo: window.qorNimbo};
}

test('invoke sends the request and passes answers on', () => {
  const p = page();
  const got = [];
  p.nimbo.invoke('sync.getSync', null, (r) => got.push(r));
  p.nimbo.invoke('a.b', 'text', (r) => got.push(r));
  p.nimbo.invoke('c.d');
  eq(p.requests(), [
    {query: 'invoke', args: ['sync.getSync', {}]},
    {query: 'invoke', args: ['a.b', {}]},
    {query: 'invoke', args: ['c.d', {}]},
  ]);
  assert.strictEqual(p.queries[0].persistent, false);
  p.queries[0].onSuccess('{"err":0,"sync":true}');
  p.queries[1].onFailure(-1, 'Invalid args: Api not found : a.b');
  p.queries[2].onSuccess('');  // no callback: nothing happens
  eq(got, [{err: 0, sync: true}, {err: -1, msg: 'Invalid args: Api not found : a.b'}]);
});

test('invoke survives a throwing callback and a non-JSON answer', () => {
  const p = page();
  let calls = 0;
  p.nimbo.invoke('x.y', {}, () => { ++calls; throw new Error('page bug'); });
  p.queries[0].onSuccess('{}');
  p.nimbo.invoke('x.z', {}, () => ++calls);
  p.queries[1].onSuccess('{not json');
  p.nimbo.invoke('x.w', {}, (r) => { calls += r === undefined ? 10 : 100; });
  p.queries[2].onSuccess('');
  assert.strictEqual(calls, 11);
  assert.ok(p.logs.length >= 2);
});

test('listeners: persistent queries, removal cancels only matching handlers', () => {
  const p = page();
  const seen = [];
  const a = (e) => seen.push(['a', e]);
  const b = (e) => seen.push(['b', e]);
  assert.strictEqual(p.nimbo.addListener('DownloadUpdated', a), true);
  p.nimbo.addListener('DownloadUpdated', b);
  p.nimbo.addListener('DownloadUpdated', a);
  eq(p.requests()[0], {query: 'addListener', args: ['DownloadUpdated']});
  assert.strictEqual(p.queries[0].persistent, true);
  p.queries[0].onSuccess('{"id":1}');
  p.queries[1].onSuccess('');
  p.queries[0].onFailure(-1, 'x');  // only logged
  eq(seen, [['a', {id: 1}], ['b', undefined]]);
  assert.strictEqual(p.nimbo.removeListener('DownloadUpdated', () => {}), false, 'never added');
  eq(p.cancelled, []);
  assert.strictEqual(p.nimbo.removeListener('Other', a), false);
  assert.strictEqual(p.nimbo.removeListener('DownloadUpdated', 'a'), false);
  assert.strictEqual(p.nimbo.removeListener('DownloadUpdated', a), true);
  eq(p.cancelled, [1, 3]);
  assert.strictEqual(p.nimbo.listenerManager.DownloadUpdated.length, 1);
  assert.strictEqual(p.nimbo.removeListener('DownloadUpdated', b), true);
  assert.strictEqual(p.nimbo.listenerManager.DownloadUpdated, undefined);
});

test('isSupported', () => {
  const p = page();
  const cases = [[['SYNC', '1.0'], true], [['sync', '2.0'], false], [[1, '1.0'], false], [['sds', '0.9'], true],
                 [['titlebar', '1.0'], true], [['unknown', '1.0'], false], [['toString', ''], false]];
  for (const [args, expected] of cases) assert.strictEqual(p.nimbo.isSupported(...args), expected, args.join());
  assert.throws(() => { p.nimbo.isSupported = null; }, {name: 'TypeError'}, 'read-only');
  assert.strictEqual(typeof p.nimbo.isSupported, 'function');
  assert.strictEqual(p.nimbo.isPC, true);
  assert.strictEqual(p.nimbo.isMac, false);
});

test('the named wrappers send their APIs', () => {
  const p = page();
  const n = p.nimbo;
  n.sysWindow.show();
  n.trayService.startBeat({interval: 1});
  n.trayService.stopBeat();
  n.shell.openExternal('https://x.example');
  n.downloads.batchDownload({tasks: [{id: 5}]});
  n.downloads.batchDownload({tasks: [{id: 5}, {id: 6}]});
  n.downloads.pause(3);
  n.downloads.open(4);
  n.downloads.showDefaultFolder();
  n.setEnabled('CaptureScreen', false);
  n.setEnabled('Other', false);
  eq(p.requests().map((r) => r.args), [
    ['browserWindow.show', {mode: 'restore'}],
    ['systray.startBlink', {interval: 1}],
    ['systray.stopBlink', {}],
    ['shell.openExternal', {url: 'https://x.example'}],
    ['nimbokit.download', {id: 5}],
    ['nimbokit.downloadFolder', {tasks: [{id: 5}, {id: 6}]}],
    ['downloads.pause', {id: 3}],
    ['downloads.open', {id: 4}],
    ['downloads.showDefaultFolder', {}],
    ['screenshot.setEnable', {enable: false}],
  ]);
  assert.strictEqual(n.isEnabled('CaptureScreen'), false);
  assert.strictEqual(n.isEnabled('Other'), true);
  assert.throws(() => n.downloads.setProgressCallback(5), {name: 'TypeError'});
  assert.throws(() => n.downloads.setOnErasedCallback(null), {name: 'TypeError'});
  assert.strictEqual(n.downloads.getLastError(), undefined);
});

test('shortcuts, screenshots and erased downloads', () => {
  const p = page();
  const log = [];
  p.nimbo.settings.regShortCut('Ctrl+1', (e) => log.push(['active', e]), () => log.push(['failed']));
  p.queries[0].onSuccess('{"err":0,"key_id":"K1"}');
  eq(p.requests()[1], {query: 'addListener', args: ['GlobalShortcut.K1']});
  p.nimbo.settings.regShortCut('Ctrl+2', () => {}, () => log.push(['failed']));
  p.queries[2].onSuccess('{"err":1,"msg":"S_API_FALSE","key_id":""}');
  p.nimbo.addons.captureScreen(true, (r) => log.push(['shot', r.ok, typeof r.paste]));
  eq(p.requests()[3], {query: 'invoke', args: ['screenshot.shot', {hideCurWin: true}]});
  p.queries[3].onSuccess('{"err":1002,"ok":true}');
  p.nimbo.downloads.setOnErasedCallback((id) => log.push(['erased', id]));
  p.queries[4].onSuccess('{"id":9}');
  p.queries[4].onSuccess('');
  eq(log, [['failed'], ['shot', false, 'function'], ['erased', 9]]);
});

test('Notification replacement', () => {
  const p = page();
  const W = p.window;
  assert.strictEqual(W.Notification.permission, 'granted');
  let granted;
  W.Notification.requestPermission((v) => { granted = v; });
  assert.strictEqual(granted, 'granted');
  const first = new W.Notification('Hi', {body: 'b'});
  const second = new W.Notification();
  eq([first.id, second.id], [0, 1]);
  eq([first.title, first.dir, first.body, first.tag, second.title], ['Hi', 'auto', 'b', '', '']);
  assert.throws(() => { first.title = 'changed'; }, {name: 'TypeError'});
  assert.strictEqual(first.title, 'Hi', 'read-only');
  const r = p.requests();
  eq(r[0], {query: 'addListener', args: ['NotificationEvent']});
  eq(r[1].args, ['notification.show', {id: 0, title: 'Hi', dir: 'auto', lang: '', body: 'b', tag: '', icon: ''}]);
  assert.strictEqual(r.filter((x) => x.query === 'addListener').length, 1, 'one listener per page');
  const events = [];
  first.onclick = () => events.push('click0');
  first.onclose = () => events.push('close0');
  second.onshow = () => events.push('show1');
  const push = (e) => p.queries[0].onSuccess(e === undefined ? '' : JSON.stringify(e));
  push({id: 0, type: 'click'});
  push({id: 1, type: 'show'});
  push({id: 7, type: 'click'});
  push({type: 'click'});
  push();
  push({id: 1, type: 'weird'});
  push({id: 0, type: 'close'});
  push({id: 0, type: 'click'});  // closed: gone from the list
  eq(events, ['click0', 'show1', 'close0']);
  second.close();
  eq(p.requests().pop().args, ['notification.close', {id: 1}]);
});

// --- page side of the message router ---

const routerSource = fs.readFileSync(routerPath, 'utf8');
const config = {query: 'nimboQuery', cancel: 'nimboQueryCancel', bridge: 'qorRouter', maxLength: 100};

function makeWindow(extra) {
  const listeners = {};
  const timers = [];
  const w = {
    console: {error() {}, log() {}, warn() {}},
    crypto: {getRandomValues: (a) => { for (let i = 0; i < a.length; ++i) a[i] = Math.floor(Math.random() * 256); return a; }},
    addEventListener(type, f) { (listeners[type] = listeners[type] || []).push(f); },
    setTimeout(f) { timers.push(f); },
    setInterval(f) { timers.push(f); return timers.length; },
    clearInterval() {},
    fire(type, e) { (listeners[type] || []).forEach((f) => f(e)); },
    runTimers() { while (timers.length) timers.shift()(); },
    location: {ancestorOrigins: []},
    ...extra,
  };
  w.window = w;
  return w;
}

// A top frame whose channel the test completes by hand.
function topFrame() {
  const calls = [];
  let ready = null;
  const bridge = {
    query: (...a) => calls.push(['query', ...a]),
    cancel: (...a) => calls.push(['cancel', ...a]),
    frameGone: (...a) => calls.push(['gone', ...a]),
    hello: (...a) => calls.push(['hello', ...a]),
    reply: {connect: (f) => { bridge.deliver = f; }},
  };
  const w = makeWindow({qt: {webChannelTransport: {}}});
  w.top = w;
  w.QWebChannel = function (transport, cb) { ready = () => cb({objects: {qorRouter: bridge}}); };
  w.routerConfig = config;
  vm.createContext(w);
  vm.runInContext(routerSource, w);
  return {w, calls, bridge, open: () => ready(), context: () => calls.find((c) => c[0] === 'hello')[1]};
}

test('router: queries wait for the channel, answers are matched and ended', () => {
  const t = topFrame();
  const got = [];
  const q = (request, persistent) => t.w.nimboQuery({request, persistent,
    onSuccess: (x) => got.push(['ok', x]), onFailure: (c, x) => got.push(['fail', c, x])});
  const a = q('{"a":1}', false);
  const b = q('{"b":1}', true);
  eq(t.calls, [], 'queued until the channel is open');
  t.open();
  const ctx = t.context();
  assert.match(ctx, /^[0-9a-f]{32}$/);
  eq(t.calls.slice(1), [['query', ctx, '', '', a, '{"a":1}', false], ['query', ctx, '', '', b, '{"b":1}', true]]);
  t.bridge.deliver('other-document', '', a, true, 0, 'stale');
  t.bridge.deliver(ctx, '', a, true, 0, 'A');
  t.bridge.deliver(ctx, '', a, true, 0, 'again');  // one-shot: ended
  t.bridge.deliver(ctx, '', b, true, 0, 'B1');
  t.bridge.deliver(ctx, '', b, true, 0, 'B2');
  t.w.nimboQueryCancel(b);
  t.bridge.deliver(ctx, '', b, true, 0, 'after cancel');
  eq(got, [['ok', 'A'], ['ok', 'B1'], ['ok', 'B2']]);
  eq(t.calls.pop(), ['cancel', ctx, '', b]);
  t.w.nimboQueryCancel(b);  // twice: nothing more
  t.w.nimboQueryCancel(12345);
  assert.strictEqual(t.calls.filter((c) => c[0] === 'cancel').length, 0);
});

test('router: bad and over-long requests', () => {
  const t = topFrame();
  t.open();
  assert.throws(() => t.w.nimboQuery({request: 5}), {name: 'TypeError'});
  assert.throws(() => t.w.nimboQuery(null), {name: 'TypeError'});
  const got = [];
  t.w.nimboQuery({request: 'x'.repeat(101), onFailure: (c, m) => got.push([c, m])});
  t.w.runTimers();
  eq(got, [[-1, 'Request too long']]);
  assert.strictEqual(t.calls.filter((c) => c[0] === 'query').length, 0);
});

test('router: the top frame relays sub-frames with the origin the browser gives', () => {
  const t = topFrame();
  t.open();
  const ctx = t.context();
  const posted = [];
  const child = {closed: false, postMessage: (m, o) => posted.push([m, o])};
  const key = 'ab'.repeat(16);
  const msg = (data, source = child, origin = 'https://svc.example') => t.w.fire('message', {data, source, origin});
  msg({__qorRouter: 'q', key, id: 1, request: '{}', persistent: false});
  msg({__qorRouter: 'q', key: 'short', id: 2, request: '{}'});  // malformed key
  msg({__qorRouter: 'q', key, id: 3, request: '{}'}, {closed: false}, 'https://svc.example');  // not the key's frame
  msg({__qorRouter: 'q', key, id: 4, request: 7});  // malformed request
  msg('plain text');
  eq(t.calls.filter((c) => c[0] === 'query'), [['query', ctx, key, 'https://svc.example', 1, '{}', false]]);
  t.bridge.deliver(ctx, key, 1, false, -1, 'Origin not allowed');
  eq(posted, [[{__qorRouter: 'r', key, id: 1, ok: false, code: -1, text: 'Origin not allowed'}, 'https://svc.example']]);
  msg({__qorRouter: 'c', key, id: 1});
  eq(t.calls.pop(), ['cancel', ctx, key, 1]);
  // A frame that is gone: its answer is dropped and its queries end.
  child.closed = true;
  t.bridge.deliver(ctx, key, 1, true, 0, '{}');
  assert.strictEqual(posted.length, 1);
  eq(t.calls.pop(), ['gone', ctx, key]);
});

test('router: a sub-frame posts to the top frame and takes answers only from it', () => {
  const sent = [];
  const top = {postMessage: (m, o) => sent.push([m, o])};
  const w = makeWindow({top, location: {ancestorOrigins: ['https://svc.example']}});
  w.routerConfig = config;
  vm.createContext(w);
  vm.runInContext(routerSource, w);
  const got = [];
  const id = w.nimboQuery({request: '{"q":1}', persistent: true, onSuccess: (x) => got.push(x)});
  assert.strictEqual(sent.length, 1);
  const [m, origin] = sent[0];
  assert.strictEqual(origin, 'https://svc.example');
  eq({...m, key: 'K'}, {__qorRouter: 'q', key: 'K', id, request: '{"q":1}', persistent: true});
  w.fire('message', {source: {}, data: {__qorRouter: 'r', key: m.key, id, ok: true, text: 'forged'}});
  w.fire('message', {source: top, data: {__qorRouter: 'r', key: 'other', id, ok: true, text: 'other key'}});
  w.fire('message', {source: top, data: {__qorRouter: 'r', key: m.key, id, ok: true, code: 0, text: 'T'}});
  eq(got, ['T']);
  w.fire('pagehide', {});
  eq(sent.pop()[0], {__qorRouter: 'g', key: m.key});
});
