// The desktop page: it asks for the dialogs' state a few times a second, draws each dialog at its
// template's places, and sends each input of the person, one after the other, as it happens. Every
// text is set with textContent, never parsed as markup.
#pragma once

namespace platform::ui {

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
</style></head><body><div id="desk"></div><div id="status"></div>
<script>
'use strict';
const token = document.querySelector('meta[name=token]').content;
const X = u => Math.round(u * 1.5), Y = u => Math.round(u * 13 / 8);
const BS_TYPEMASK = 15, ES_PASSWORD = 0x20, ES_NUMBER = 0x2000;
let last = '', sending = Promise.resolve();
function send(hwnd, action, code) {
  sending = sending.then(() => fetch('/input', {method: 'POST', headers: {'X-Token': token, 'Content-Type': 'application/json'},
    body: JSON.stringify({hwnd, action, code})})).then(() => poll()).catch(e => status.textContent = String(e));
}
function label(text) { return text.replace(/&(.)/g, '$1'); }
function control(dlg, c) {
  const el = document.createElement('div');
  el.className = 'c'; el.dataset.id = c.id;
  el.style.left = X(c.x) + 'px'; el.style.top = Y(c.y) + 'px';
  el.style.width = X(c.cx) + 'px'; el.style.height = Y(c.cy) + 'px';
  if (!c.visible) el.style.display = 'none';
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
    i.addEventListener('keydown', e => {
      e.preventDefault();
      if (e.key === 'Backspace') send(c.hwnd, 'char', 8);
      else if (e.key === 'Enter') send(c.hwnd, 'key', 13);
      else if (e.key === 'Escape') send(c.hwnd, 'key', 27);
      else if (e.key.length === 1) send(c.hwnd, 'char', e.key.charCodeAt(0));
    });
    i.addEventListener('paste', e => e.preventDefault());
    el.append(i);
  } else if (c.kind === 'ComboBox') {
    const s = document.createElement('select');
    s.disabled = !c.enabled; s.dataset.hwnd = c.hwnd;
    if (c.selection < 0) s.append(new Option('', '-1', true, true));
    c.items.forEach((text, i) => s.append(new Option(text, String(i), false, i === c.selection)));
    s.addEventListener('change', () => send(c.hwnd, 'select', Number(s.value)));
    el.style.overflow = 'visible'; s.style.width = '100%';
    el.append(s);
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
}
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
