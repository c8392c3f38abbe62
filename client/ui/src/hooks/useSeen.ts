import { useCallback, useEffect, useState, type RefCallback } from 'react';

/**
 * Whether the app's page is shown: false while its window is minimised or covered by the
 * desktop's other windows as the system reports it, and while its browser tab is in the
 * background in serve mode.
 */
export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const update = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', update);
    update();
    return () => document.removeEventListener('visibilitychange', update);
  }, []);
  return visible;
}

/**
 * A ref for an element and whether any of it lies inside the viewport. Where the page cannot
 * tell (no IntersectionObserver), the element counts as seen.
 */
export function useInViewport<T extends Element>(): [RefCallback<T>, boolean] {
  const [element, setElement] = useState<T | null>(null);
  const [inside, setInside] = useState(true);
  useEffect(() => {
    if (!element || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) setInside(last.isIntersecting);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  const ref = useCallback((node: T | null) => setElement(node), []);
  return [ref, inside];
}
