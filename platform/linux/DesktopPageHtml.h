// The desktop page: it asks for the dialogs' state a few times a second, draws each dialog at its
// template's places, and sends each input of the person, one after the other, as it happens. Every
// text is set with textContent, never parsed as markup.
#pragma once

namespace platform::ui {

// A self-contained HTML page with its styles and script, held as one string constant. The script
// keeps no model of its own: poll fetches the whole state from /state, and when its text differs
// from the last one, draw throws the old elements away and builds new ones. Input handlers change
// little locally; they post a window handle, an action name, a code and flags to /input through
// send, which polls again after the post, so the effect comes back as new state. Both requests
// carry the token from the meta tag in X-Token.
inline constexpr const char* kDesktopPageHtml = R"page(<!doctype html>
<html><head><meta charset="utf-8"><meta name="token" content="@TOKEN@"><title>Dialogs</title>
<style>
body{font:13px sans-serif;background:#3a6ea5;margin:0}
.dlg{position:absolute;background:#f0f0f0;border:1px solid #444;box-shadow:3px 3px 8px rgba(0,0,0,.4)}
.cap{background:#1f4e8c;color:#fff;font-weight:bold;padding:3px 6px;height:16px;white-space:nowrap;overflow:hidden}
.body{position:relative}
.c{position:absolute;box-sizing:border-box;white-space:nowrap;overflow:hidden}
.grp{border:1px solid #999;border-radius:3px}
.c input[type=text],.c input[type=password]{width:100%;height:100%;box-sizing:border-box}
.c button{width:100%;height:100%}
.def{font-weight:bold}
#status{position:fixed;bottom:4px;left:6px;color:#fff}
.lv{border:1px solid #888;background:#fff;overflow:auto}
.lv table{border-collapse:collapse;width:100%;font-size:12px}
.lv th{background:#e8e8e8;border-right:1px solid #ccc;text-align:left;font-weight:normal;padding:1px 3px}
.lv td{padding:0 3px;cursor:default}
.lv tr.sel td{background:#0078d7;color:#fff}
.lv.off{color:#888}
.tabs{border:1px solid #999;border-radius:2px}
.tabs .strip{display:flex;gap:2px;padding:2px 2px 0}
.tabs .strip button{border:1px solid #999;border-bottom:none;background:#e4e4e4;padding:1px 8px;font-size:12px}
.tabs .strip button.on{background:#f0f0f0;font-weight:bold}
.combo{display:flex}
.combo input{flex:1;min-width:0}
.combo select{width:20px}
#menu{position:fixed;background:#fafafa;border:1px solid #555;box-shadow:2px 2px 6px rgba(0,0,0,.4);padding:2px 0;z-index:10}
#menu div{padding:3px 18px;cursor:default}
#menu div:hover{background:#0078d7;color:#fff}
#menu div.def{font-weight:bold}
#menu div.off{color:#999}
#menu hr{margin:2px 0}
#tray{position:fixed;bottom:0;right:0;background:#1c2b40;padding:3px 6px;display:flex;gap:6px}
#tray button{font-size:12px}
</style></head><body><div id="desk"></div><div id="tray"></div><div id="status"></div>
<script>
'use strict';
const token = document.querySelector('meta[name=token]').content;
const X = u => Math.round(u * 1.5), Y = u => Math.round(u * 13 / 8);
const BS_TYPEMASK = 15, ES_PASSWORD = 0x20, ES_NUMBER = 0x2000;
let last = '', sending = Promise.resolve();
function send(hwnd, action, code, flags) {
  sending = sending.then(() => fetch('/input', {method: 'POST', headers: {'X-Token': token, 'Content-Type': 'application/json'},
    body: JSON.stringify({hwnd, action, code, flags: flags || 0})})).then(() => poll()).catch(e => status.textContent = String(e));
}
function typing(el, hwnd) {
  el.addEventListener('keydown', e => {
    e.preventDefault();
    if (e.key === 'Backspace') send(hwnd, 'char', 8);
    else if (e.key === 'Enter') send(hwnd, 'key', 13);
    else if (e.key === 'Escape') send(hwnd, 'key', 27);
    else if (e.key.length === 1) send(hwnd, 'char', e.key.charCodeAt(0));
  });
  el.addEventListener('paste', e => e.preventDefault());
}
function held(e) { return (e.ctrlKey || e.metaKey ? 1 : 0) | (e.shiftKey ? 2 : 0); }
function listView(el, c) {
  el.classList.add('lv'); if (!c.enabled) el.classList.add('off');
  if (c.background !== 0xFFFFFFFF) el.style.background = 'rgb(' + (c.background & 255) + ',' + ((c.background >> 8) & 255) + ',' + ((c.background >> 16) & 255) + ')';
  const t = document.createElement('table'), head = document.createElement('tr');
  for (const col of c.columns) { const th = document.createElement('th'); th.textContent = col.text; th.style.width = col.width + 'px'; head.append(th); }
  t.append(head);
  c.rows.forEach((r, i) => {
    const tr = document.createElement('tr'); tr.dataset.index = i; if (r.selected) tr.classList.add('sel');
    r.texts.forEach((text, k) => {
      const td = document.createElement('td');
      if (k === 0 && c.checkboxes) {
        const box = document.createElement('input'); box.type = 'checkbox'; box.checked = r.checked; box.disabled = !c.enabled;
        box.addEventListener('click', e => { e.preventDefault(); e.stopPropagation(); send(c.hwnd, 'lvcheck', i); });
        td.append(box);
      }
      td.append(document.createTextNode(text)); tr.append(td);
    });
    tr.addEventListener('click', e => send(c.hwnd, 'lvclick', i, held(e)));
    tr.addEventListener('dblclick', () => send(c.hwnd, 'lvclick', i, 4));
    tr.addEventListener('contextmenu', e => { e.preventDefault(); send(c.hwnd, 'lvclick', i, 8); });
    t.append(tr);
  });
  el.append(t); el.tabIndex = 0; el.dataset.hwnd = c.hwnd;
  el.addEventListener('keydown', e => {
    let code = {' ': 32, 'ArrowUp': 38, 'ArrowDown': 40, 'Enter': 13, 'Escape': 27}[e.key];
    if (!code && (e.ctrlKey || e.metaKey) && /^[a-z]$/i.test(e.key)) code = e.key.toUpperCase().charCodeAt(0);
    if (code) { e.preventDefault(); send(c.hwnd, 'key', code, held(e)); }
  });
}
function tabStrip(el, c) {
  el.classList.add('tabs'); el.style.overflow = 'visible';
  const strip = document.createElement('div'); strip.className = 'strip';
  c.items.forEach((text, i) => {
    const b = document.createElement('button'); b.textContent = label(text); b.disabled = !c.enabled;
    if (i === c.selection) b.classList.add('on');
    b.addEventListener('click', () => send(c.hwnd, 'tab', i));
    strip.append(b);
  });
  el.append(strip);
}
function label(text) { return text.replace(/&(.)/g, '$1'); }
function control(dlg, c) {
  const el = document.createElement('div');
  el.className = 'c'; el.dataset.id = c.id;
  el.style.left = X(c.x) + 'px'; el.style.top = Y(c.y) + 'px';
  el.style.width = X(c.cx) + 'px'; el.style.height = Y(c.cy) + 'px';
  if (!c.visible) el.style.display = 'none';
  if (c.hasTip) {
    el.title = c.tip;
    el.addEventListener('mouseenter', () => send(c.hwnd, 'hover'));
  }
  if (c.kind === 'Button') {
    const type = c.style & BS_TYPEMASK;
    if (type === 7) { el.classList.add('grp'); el.textContent = label(c.text); }
    else if (type === 2 || type === 3 || type === 4 || type === 9) {
      const box = document.createElement('input');
      box.type = type === 4 || type === 9 ? 'radio' : 'checkbox';
      box.checked = c.checked; box.disabled = !c.enabled; box.id = 'c' + c.hwnd;
      box.addEventListener('click', e => { e.preventDefault(); send(c.hwnd, 'click'); });
      const text = document.createElement('label'); text.htmlFor = box.id; text.textContent = label(c.text);
      el.append(box, text);
    } else {
      const b = document.createElement('button');
      b.textContent = label(c.text); b.disabled = !c.enabled; b.dataset.hwnd = c.hwnd;
      if (type === 1) b.classList.add('def');
      b.addEventListener('click', () => send(c.hwnd, 'click'));
      b.addEventListener('keydown', e => { if (e.key === 'Escape') send(c.hwnd, 'key', 27); });
      el.append(b);
    }
  } else if (c.kind === 'Edit') {
    const i = document.createElement('input');
    i.type = c.password ? 'password' : 'text';
    i.value = c.password ? '\u2022'.repeat(c.length) : c.text;
    i.disabled = !c.enabled; i.dataset.hwnd = c.hwnd; i.autocomplete = 'off';
    typing(i, c.hwnd);
    el.append(i);
  } else if (c.kind === 'ComboBox') {
    const s = document.createElement('select');
    s.disabled = !c.enabled; s.dataset.hwnd = c.hwnd;
    if (c.selection < 0) s.append(new Option('', '-1', true, true));
    c.items.forEach((text, i) => s.append(new Option(text, String(i), false, i === c.selection)));
    s.addEventListener('change', () => send(c.hwnd, 'select', Number(s.value)));
    el.style.overflow = 'visible';
    if ((c.style & 3) === 2) {
      const box = document.createElement('div'); box.className = 'combo';
      const i = document.createElement('input'); i.type = 'text'; i.value = c.text; i.disabled = !c.enabled;
      i.dataset.hwnd = c.hwnd; i.autocomplete = 'off'; typing(i, c.hwnd);
      s.dataset.hwnd = ''; box.append(i, s); el.append(box);
    } else { s.style.width = '100%'; el.append(s); }
  } else if (c.kind === 'SysListView32') {
    listView(el, c);
  } else if (c.kind === 'SysTabControl32') {
    tabStrip(el, c);
  } else if ((c.style & 31) !== 3) {
    el.textContent = label(c.text);
    if ((c.style & 3) === 1) el.style.textAlign = 'center';
    if ((c.style & 3) === 2) el.style.textAlign = 'right';
  }
  return el;
}
function draw(state) {
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.hwnd : null;
  const desk = document.getElementById('desk');
  desk.replaceChildren();
  let n = 0, toFocus = null;
  for (const d of state.dialogs) {
    const box = document.createElement('div');
    box.className = 'dlg'; box.dataset.hwnd = d.hwnd;
    box.style.left = (20 + 40 * n) + 'px'; box.style.top = (20 + 60 * n) + 'px'; n++;
    box.style.width = X(d.cx) + 'px';
    const cap = document.createElement('div'); cap.className = 'cap'; cap.textContent = d.caption;
    const body = document.createElement('div'); body.className = 'body'; body.style.height = Y(d.cy) + 'px';
    for (const c of d.controls) {
      const el = control(d, c);
      body.append(el);
      const input = el.querySelector('input,button');
      if (input && (c.hwnd === focused || (c.focused && !focused))) toFocus = input;
    }
    box.append(cap, body);
    desk.append(box);
  }
  if (toFocus) toFocus.focus();
  drawMenu(state.menu);
  const tray = document.getElementById('tray');
  tray.replaceChildren();
  tray.style.display = state.tray.length ? 'flex' : 'none';
  for (const icon of state.tray) {
    const b = document.createElement('button'); b.className = 'icon'; b.textContent = icon.tip || 'icon'; b.title = icon.tip;
    b.addEventListener('click', e => { e.stopPropagation(); pointer = {x: e.clientX, y: e.clientY}; send(icon.window, 'tray', icon.id, 0); });
    b.addEventListener('contextmenu', e => { e.preventDefault(); e.stopPropagation(); pointer = {x: e.clientX, y: e.clientY}; send(icon.window, 'tray', icon.id, 0); });
    b.addEventListener('dblclick', () => send(icon.window, 'tray', icon.id, 1));
    tray.append(b);
  }
}
let pointer = {x: 40, y: 40};
document.addEventListener('mousedown', e => { pointer = {x: e.clientX, y: e.clientY}; });
function drawMenu(menu) {
  let m = document.getElementById('menu');
  if (m) m.remove();
  if (!menu) return;
  m = document.createElement('div'); m.id = 'menu';
  for (const item of menu.items) {
    if (item.separator) { m.append(document.createElement('hr')); continue; }
    const d = document.createElement('div'); d.textContent = label(item.text); d.dataset.command = item.id;
    if (item.default) d.classList.add('def');
    if (item.disabled) d.classList.add('off');
    else d.addEventListener('click', e => { e.stopPropagation(); send(null, 'menu', item.id); });
    m.append(d);
  }
  m.style.left = Math.max(0, Math.min(pointer.x, innerWidth - 160)) + 'px';
  m.style.top = Math.max(0, Math.min(pointer.y, innerHeight - 24 * menu.items.length)) + 'px';
  document.body.append(m);
}
// A click beside the open menu, or Escape, closes it without a choice.
document.addEventListener('click', e => { if (document.getElementById('menu') && !e.target.closest('#menu')) send(null, 'menu', 0); }, true);
document.addEventListener('keydown', e => { if (e.key === 'Escape' && document.getElementById('menu')) send(null, 'menu', 0); }, true);
async function poll() {
  try {
    const r = await fetch('/state', {headers: {'X-Token': token}, cache: 'no-store'});
    if (!r.ok) { document.getElementById('status').textContent = 'refused: ' + r.status; return; }
    const text = await r.text();
    document.getElementById('status').textContent = 'connected';
    if (text !== last) { last = text; draw(JSON.parse(text)); }
  } catch (e) { document.getElementById('status').textContent = 'the program has ended'; }
}
poll(); setInterval(poll, 300);
</script></body></html>)page";

}  // namespace platform::ui
