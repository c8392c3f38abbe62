import { describe, expect, it } from 'vitest';
import { streamFor, WORKSPACE_STREAM } from './useScreencast';

describe('streamFor', () => {
  it('lays the page out in the view and asks for frames at its device pixels', () => {
    const cases = [
      { layout: null, ratio: 2, want: WORKSPACE_STREAM },
      {
        layout: { width: 1000.6, height: 640.2 },
        ratio: 1,
        want: { ...WORKSPACE_STREAM, width: 1000, height: 640, maxWidth: 1000, maxHeight: 640 },
      },
      {
        layout: { width: 1000, height: 640 },
        ratio: 1.25,
        want: { ...WORKSPACE_STREAM, width: 1000, height: 640, maxWidth: 1250, maxHeight: 800 },
      },
      {
        layout: { width: 120, height: 0 },
        ratio: 1,
        want: { ...WORKSPACE_STREAM, width: 200, height: 200, maxWidth: 200, maxHeight: 200 },
      },
    ];
    for (const c of cases) expect(streamFor(c.layout, c.ratio)).toEqual(c.want);
  });
});
