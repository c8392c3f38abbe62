import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { notifyManager } from '@tanstack/react-query';
import { afterEach } from 'vitest';

// The toolkit renders slowly under jsdom on a small machine, and a view loaded on demand
// renders in slices that let the clock run: what a test finds may take seconds to appear.
configure({ asyncUtilTimeout: 15_000 });

// The query cache tells its observers on a zero-delay timer. A fake clock puts a zero-delay
// timer set while it runs one millisecond later, so `advance(0)` would stop short of an answer
// that arrives in steps (the accounts, then their shops); a microtask keeps every step inside it.
notifyManager.setScheduler(queueMicrotask);

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

// jsdom lacks these; the toolkit's responsive grid and menus ask for them.
if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// jsdom has no pseudo-elements and reports every such request as an error; the toolkit
// asks for one while measuring scroll bars. Answer with the element's own style.
const computedStyle = window.getComputedStyle.bind(window);
window.getComputedStyle = (element: Element) => computedStyle(element);
