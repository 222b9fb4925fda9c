export function summary(name: string, ms: number[]): string {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  const line = `${name}: n=${s.length} median=${at(0.5).toFixed(1)} ms p99=${at(0.99).toFixed(1)} ms min=${s[0].toFixed(1)} ms max=${s[s.length - 1].toFixed(1)} ms`;
  console.log(line);
  return line;
}

/** Marks kept by the page: when a selector first matches, its time (performance.now) is recorded. */
export function watchScript(): void {
  const w = window as any;
  w.__marks = {} as Record<string, number>;
  w.__watch = (name: string, selector: string, count = 1) => {
    const check = () => {
      if (w.__marks[name] === undefined && document.querySelectorAll(selector).length >= count) {
        w.__marks[name] = performance.now();
        w.__marksAt = { ...(w.__marksAt || {}), [name]: Date.now() };
        return true;
      }
      return false;
    };
    if (check()) return;
    const mo = new MutationObserver(() => {
      if (check()) mo.disconnect();
    });
    mo.observe(document, { subtree: true, childList: true, attributes: true });
  };
  document.addEventListener('click', () => (w.__marks.click = performance.now()), true);
}
