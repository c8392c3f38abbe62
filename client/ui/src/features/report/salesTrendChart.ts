// Loaded on demand by the report view only: the chart library stays out of the first
// screen's script.
import { LineChart, type LineSeriesOption } from 'echarts/charts';
import { GridComponent, type GridComponentOption } from 'echarts/components';
import * as echarts from 'echarts/core';
import { CanvasRenderer } from 'echarts/renderers';

echarts.use([LineChart, GridComponent, CanvasRenderer]);

type Option = echarts.ComposeOption<LineSeriesOption | GridComponentOption>;

export interface TrendPoint {
  date: string;
  gmv: number;
}

export interface ChartHandle {
  /** Draws the points with the line in `color` (the theme's primary colour). */
  draw(points: readonly TrendPoint[], color: string): void;
  resize(): void;
  dispose(): void;
}

export function option(points: readonly TrendPoint[], color: string): Option {
  return {
    grid: { left: 8, right: 8, top: 16, bottom: 8, containLabel: true },
    xAxis: {
      type: 'category',
      data: points.map((p) => p.date),
      axisLine: { lineStyle: { color: '#E4E3DE' } },
    },
    yAxis: {
      type: 'value',
      splitLine: { lineStyle: { color: '#EFEEE9' } },
      axisLabel: { color: '#99A09A', fontSize: 11 },
    },
    series: [
      {
        name: 'GMV',
        type: 'line',
        smooth: true,
        data: points.map((p) => p.gmv),
        lineStyle: { color, width: 2 },
        itemStyle: { color },
      },
    ],
  };
}

export function mountSalesTrend(element: HTMLElement): ChartHandle {
  const chart = echarts.init(element);
  return {
    // notMerge: every change draws the whole chart again instead of patching the last one.
    draw: (points, color) => chart.setOption(option(points, color), { notMerge: true }),
    resize: () => chart.resize(),
    dispose: () => chart.dispose(),
  };
}
