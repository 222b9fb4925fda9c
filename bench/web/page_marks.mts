// Scripts the benches put into a page, so that the page marks what it drew
// and when (wall clock: marks of two pages compare).

/** Marks, in the page, when the cart's quantities first add up to n. */
export function watchLines() {
  const w = window as any;
  w.__seen = {} as Record<number, number>;
  new MutationObserver(() => {
    const n = [...document.querySelectorAll('.sv-lines .sv-qty')].reduce((a, q) => a + parseInt(q.textContent || '0', 10), 0);
    if (w.__seen[n] === undefined) w.__seen[n] = Date.now();
  }).observe(document, { subtree: true, childList: true, characterData: true });
}
