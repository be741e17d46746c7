// A pop-up that opens at its control (a drop-down's menu, the forward box) stays inside the window and
// inside every box around it that would cut it (a pane that scrolls): it moves sideways as far as it
// must, opens upwards when there is more room above its control, and otherwise scrolls within the
// height that is left.

const MARGIN = 8;

// The part of the window that `node`'s pop-ups can be seen in.
function visibleBox(node) {
  let box = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  for (let n = node; n && n !== document.body && n !== document.documentElement; n = n.parentElement) {
    const style = getComputedStyle(n);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const r = n.getBoundingClientRect();
    const left = r.left + n.clientLeft;
    const top = r.top + n.clientTop;
    box = {
      left: Math.max(box.left, left),
      top: Math.max(box.top, top),
      right: Math.min(box.right, left + n.clientWidth),
      bottom: Math.min(box.bottom, top + n.clientHeight),
    };
  }
  return box;
}

// Places `popup`, shown and positioned below its parent by the stylesheet, where it can be seen whole.
export function keepInView(popup) {
  if (!popup || !popup.parentElement) return;
  for (const p of ['left', 'max-width', 'max-height']) popup.style.removeProperty(p);
  popup.classList.remove('opens-up');
  const anchor = popup.parentElement;
  const box = visibleBox(anchor);
  popup.style.maxWidth = `${Math.max(0, box.right - box.left - 2 * MARGIN)}px`;
  const r = popup.getBoundingClientRect();
  let dx = 0;
  if (r.right > box.right - MARGIN) dx = box.right - MARGIN - r.right;
  if (r.left + dx < box.left + MARGIN) dx = box.left + MARGIN - r.left;
  // Moved where it is laid out (not drawn elsewhere), so that the box around it has nothing to scroll.
  if (dx) popup.style.left = `${Math.round((parseFloat(getComputedStyle(popup).left) || 0) + dx)}px`;
  if (r.bottom <= box.bottom - MARGIN) return;
  const around = anchor.getBoundingClientRect();
  const gap = r.top - around.bottom;
  const below = box.bottom - MARGIN - r.top;
  const above = around.top - gap - (box.top + MARGIN);
  if (above > below) popup.classList.add('opens-up');
  popup.style.maxHeight = `${Math.max(0, Math.floor(Math.min(r.height, Math.max(above, below))))}px`;
}
