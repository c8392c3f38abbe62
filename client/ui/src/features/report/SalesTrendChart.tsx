import { useEffect, useRef } from 'react';
import { useUiStore } from '../../store/ui';
import { PALETTES } from '../../theme/palettes';
import type { ChartHandle, TrendPoint } from './salesTrendChart';

/** The report's line chart; the chart library is fetched the first time it mounts. */
export function SalesTrendChart({ points }: { points: readonly TrendPoint[] }) {
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<ChartHandle | null>(null);
  const color = PALETTES[useUiStore((s) => s.theme)].primary;
  const latest = useRef({ points, color });
  latest.current = { points, color };

  useEffect(() => {
    let gone = false;
    let observer: ResizeObserver | null = null;
    import('./salesTrendChart')
      .then(({ mountSalesTrend }) => {
        if (gone || !box.current) return;
        const handle = mountSalesTrend(box.current);
        chart.current = handle;
        handle.draw(latest.current.points, latest.current.color);
        if (typeof ResizeObserver !== 'undefined') {
          observer = new ResizeObserver(() => handle.resize());
          observer.observe(box.current);
        }
      })
      .catch((err: unknown) => console.error('chart library failed to load', err));
    return () => {
      gone = true;
      observer?.disconnect();
      chart.current?.dispose();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    chart.current?.draw(points, color);
  }, [points, color]);

  return <div className="mx-chart" ref={box} />;
}
