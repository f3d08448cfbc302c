// Long lists arrive a page at a time: the next page is fetched when the end of the list scrolls
// into view (or the "Show more" button is pressed), so no view loads a whole index.
import { h } from './dom.js';

export function pagedList({ list, load, render, signal, pageSize = 100, noun = 'entries' }) {
  let offset = 0;
  let total = null;
  let busy = false;
  const status = h('span', { class: 'pager-status', 'aria-live': 'polite' });
  const more = h('button', { type: 'button', class: 'button', text: 'Show more' });
  const pager = h('div', { class: 'pager' }, status, more);

  function update() {
    status.textContent = total === null ? 'Loading…'
      : `Showing ${offset.toLocaleString()} of ${total.toLocaleString()} ${noun}`;
    more.hidden = total === null || offset >= total;
    pager.dataset.loaded = String(offset);
    pager.dataset.total = String(total ?? '');
  }

  async function next() {
    if (busy || signal.aborted || (total !== null && offset >= total)) return;
    busy = true;
    update();
    try {
      const page = await load(offset, pageSize, signal);
      if (signal.aborted) return;
      total = page.total;
      const items = page.items || [];
      items.forEach((item, i) => list.append(render(item, offset + i)));
      offset += items.length;
      if (items.length === 0) total = offset;  // the list shrank meanwhile
    } finally {
      busy = false;
      update();
    }
    if (visible && offset < total) next();
  }

  let visible = false;
  const observer = new IntersectionObserver((entries) => {
    visible = entries.some((entry) => entry.isIntersecting);
    if (visible) next();
  }, { rootMargin: '400px 0px' });
  observer.observe(pager);
  signal.addEventListener('abort', () => observer.disconnect());
  more.addEventListener('click', () => next());
  update();
  return { pager, first: next() };
}
