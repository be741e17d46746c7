// The mailbox tree by keyboard. The mail view draws the tree (a mailbox row opens its mailbox on Enter or
// Space, as every element with the role "button" does); here each drawing gets what else a keyboard
// needs: a folder row without a mailbox takes the focus too and opens or folds its children on Enter or
// Space, a row with children tells whether they are shown, ArrowDown, ArrowUp, Home and End move from
// row to row, ArrowRight shows a row's children (or moves into them) and ArrowLeft folds them (or moves
// to the row above them), and a row that had the focus keeps it when the tree is drawn again.

const ROWS = '.mailbox-item, .mailbox-tree-folder';

const rowKey = (row) => (row.classList.contains('mailbox-item')
  ? `mailbox:${row.dataset.mailboxId}`
  : `folder:${row.querySelector('.mailbox-tree-toggle')?.dataset.arg ?? ''}`);

const depthOf = (row) => Number.parseInt(row.style.paddingLeft, 10) || 0;

function decorate(list) {
  for (const row of list.querySelectorAll(ROWS)) {
    const toggle = row.querySelector('.mailbox-tree-toggle');
    if (toggle) {
      toggle.setAttribute('aria-hidden', 'true');
      row.setAttribute('aria-expanded', toggle.classList.contains('expanded') ? 'true' : 'false');
    }
    if (row.classList.contains('mailbox-tree-folder')) {
      row.setAttribute('role', 'button');
      row.tabIndex = 0;
    }
  }
}

export function setupMailboxTreeKeys(list) {
  if (!list) return;
  let focusedKey = null;
  list.addEventListener('focusin', (e) => {
    const row = e.target instanceof Element ? e.target.closest(ROWS) : null;
    focusedKey = row ? rowKey(row) : null;
  });
  list.addEventListener('focusout', (e) => {
    if (e.relatedTarget && !list.contains(e.relatedTarget)) focusedKey = null;
  });
  new MutationObserver(() => {
    decorate(list);
    const lost = !document.activeElement || document.activeElement === document.body;
    if (focusedKey && lost) {
      const rows = [...list.querySelectorAll(ROWS)];
      (rows.find((r) => rowKey(r) === focusedKey) || rows[0])?.focus({ preventScroll: true });
    }
  }).observe(list, { childList: true });
  decorate(list);

  list.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const row = e.target instanceof Element && e.target.matches(ROWS) ? e.target : null;
    if (!row) return;
    const rows = [...list.querySelectorAll(ROWS)];
    const at = rows.indexOf(row);
    const toggle = row.querySelector('.mailbox-tree-toggle');
    const expanded = row.getAttribute('aria-expanded') === 'true';
    let target = null;
    switch (e.key) {
      case 'ArrowDown': target = rows[at + 1]; break;
      case 'ArrowUp': target = rows[at - 1]; break;
      case 'Home': target = rows[0]; break;
      case 'End': target = rows[rows.length - 1]; break;
      case 'ArrowRight':
        if (toggle && !expanded) toggle.click();
        else if (toggle) target = rows[at + 1];
        break;
      case 'ArrowLeft':
        if (toggle && expanded) toggle.click();
        else target = rows.slice(0, at).reverse().find((r) => depthOf(r) < depthOf(row));
        break;
      case 'Enter':
      case ' ':
        // A folder row has no mailbox to open: it shows or folds its children.
        if (!row.classList.contains('mailbox-tree-folder')) return;
        toggle?.click();
        break;
      default:
        return;
    }
    e.preventDefault();
    target?.focus();
  });
}
