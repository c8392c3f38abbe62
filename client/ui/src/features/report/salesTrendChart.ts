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
  draw(points: readonly TrendPoint[]): void;
  resize(): void;
  dispose(): void;
}

function option(points: readonly TrendPoint[]): Option {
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
        lineStyle: { color: '#2F4E80', width: 2 },
        itemStyle: { color: '#2F4E80' },
      },
    ],
  };
}

export function mountSalesTrend(element: HTMLElement): ChartHandle {
  const chart = echarts.init(element);
  return {
    // notMerge: every change draws the whole chart again instead of patching the last one.
    draw: (points) => chart.setOption(option(points), { notMerge: true }),
    resize: () => chart.resize(),
    dispose: () => chart.dispose(),
  };
}
