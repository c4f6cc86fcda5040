/* Run inside the page (Chromium through page.evaluate, WebKitGTK through the
   window test's control socket, which takes one line: so block comments only
   and every statement ended). Answers, for every visible text field, number
   field, select and text area, what it looks like, and which of them still
   show the engine's own look: a face other than the skin's UI or mono
   family, no inner room, or the colours an unstyled control of the same kind
   gets in this engine (measured in a frame with no style sheet, in the
   page's colour scheme). */
(() => {
  const SKIP = ['checkbox', 'radio', 'range', 'file', 'color', 'hidden', 'button', 'submit', 'reset', 'image'];
  const root = getComputedStyle(document.documentElement);
  const families = [root.getPropertyValue('--font-family-ui'), root.getPropertyValue('--font-family-mono')]
    .map((f) => f.trim().split(',')[0].replace(/['"]/g, '').trim());
  const scheme = root.colorScheme || 'normal';
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position:fixed;left:-2000px;top:0;width:300px;height:100px;border:0';
  document.body.append(frame);
  const doc = frame.contentDocument;
  doc.open();
  doc.write('<!doctype html><html style="color-scheme:' + scheme + '"><body><input type="text"><select><option>a</option></select><textarea></textarea></body></html>');
  doc.close();
  const dflt = {};
  for (const tag of ['input', 'select', 'textarea']) {
    const s = frame.contentWindow.getComputedStyle(doc.querySelector(tag));
    dflt[tag] = { color: s.color, background: s.backgroundColor, family: s.fontFamily };
  }
  frame.remove();
  /* Whether this engine reports a placeholder's own style at all (WebKitGTK
     answers the field's); where it does not, the screenshots show it. */
  const marker = document.createElement('input');
  marker.placeholder = 'x';
  marker.style.cssText = 'position:fixed;left:-2000px;color:rgb(1, 2, 3)';
  document.body.append(marker);
  const placeholderSeen = getComputedStyle(marker, '::placeholder').color !== 'rgb(1, 2, 3)';
  marker.remove();
  const fields = [...document.querySelectorAll('input, select, textarea')].filter((el) =>
    !(el.tagName === 'INPUT' && SKIP.includes((el.getAttribute('type') || 'text').toLowerCase())) &&
    el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
  const seen = [];
  const wrong = [];
  for (const el of fields) {
    const s = getComputedStyle(el);
    const tag = el.tagName.toLowerCase();
    const name = tag + (el.type && tag === 'input' ? '[' + el.type + ']' : '') + ' ' +
      (el.getAttribute('aria-label') || el.id || el.placeholder || (el.labels && el.labels[0] && el.labels[0].textContent.trim().slice(0, 40)) || '?');
    const first = s.fontFamily.split(',')[0].replace(/['"]/g, '').trim();
    const look = { name, family: first, size: s.fontSize, padding: s.paddingLeft, color: s.color, background: s.backgroundColor };
    seen.push(look);
    const faults = [];
    if (!families.includes(first)) faults.push('font ' + s.fontFamily);
    if (parseFloat(s.fontSize) < 11) faults.push('font size ' + s.fontSize);
    if (parseFloat(s.paddingLeft) < 4) faults.push('padding ' + s.paddingLeft);
    if (s.color === dflt[tag].color) faults.push('engine text colour ' + s.color);
    if (s.backgroundColor === dflt[tag].background) faults.push('engine background ' + s.backgroundColor);
    if (placeholderSeen && el.placeholder && getComputedStyle(el, '::placeholder').color === s.color) faults.push('placeholder in the value colour');
    if (faults.length) wrong.push(name + ': ' + faults.join(', '));
  }
  return { count: seen.length, seen, wrong, defaults: dflt, placeholderSeen };
})()
