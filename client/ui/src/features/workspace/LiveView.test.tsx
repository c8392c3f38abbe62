import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { InputEvent, InputOutcome } from '../../api';
import { answerCommands } from '../../test/commands';
import { LiveView } from './LiveView';

vi.mock('../../api/invoke');

const NOTHING: InputOutcome = { select: null, menu: null, copied: null };

/** Every event the view sent, in order, answering each call with `answer`. */
function sentEvents(answer: (events: InputEvent[]) => InputOutcome = () => NOTHING) {
  const sent: InputEvent[] = [];
  answerCommands({
    browser_input: (args) => {
      const events = args.events as InputEvent[];
      sent.push(...events);
      return answer(events);
    },
  });
  return sent;
}

function renderView() {
  const errors: string[] = [];
  render(<LiveView accountId={7} fit={false} bindFrames={() => {}} onError={(e) => errors.push(e)} />);
  return { errors, keys: screen.getByLabelText('店铺键盘输入'), img: screen.getByAltText('店铺画面') };
}

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  document.body.innerHTML = '';
});

describe('the live view', () => {
  it('gives the keys to the shop only while the picture has the focus, which its ring shows', async () => {
    const sent = sentEvents();
    const { keys } = renderView();
    fireEvent.keyDown(keys, { key: 'a', code: 'KeyA' });
    await flush();
    expect(sent).toEqual([]);
    expect(document.querySelector('.mx-ws-stage.is-focused')).toBeNull();

    act(() => keys.focus());
    expect(document.querySelector('.mx-ws-stage.is-focused')).not.toBeNull();
    fireEvent.keyDown(keys, { key: 'a', code: 'KeyA', ctrlKey: true });
    fireEvent.keyUp(keys, { key: 'a', code: 'KeyA', ctrlKey: true });
    fireEvent.keyDown(keys, { key: 'Enter', code: 'Enter' });
    await flush();
    expect(sent).toEqual([
      { type: 'keyDown', key: 'a', code: 'KeyA', modifiers: 2, text: 'a' },
      { type: 'keyUp', key: 'a', code: 'KeyA', modifiers: 2 },
      { type: 'keyDown', key: 'Enter', code: 'Enter', modifiers: 0, text: '\r' },
    ]);

    // An open modal of the app takes the keys first.
    const modal = document.createElement('div');
    modal.className = 'ant-modal-wrap';
    document.body.appendChild(modal);
    fireEvent.keyDown(keys, { key: 'b', code: 'KeyB' });
    await flush();
    expect(sent).toHaveLength(3);
  });

  it('lands a composition once, when it is chosen, and sends none of its keys', async () => {
    const sent = sentEvents();
    const { keys } = renderView();
    act(() => keys.focus());
    fireEvent.compositionStart(keys, { data: '' });
    fireEvent.keyDown(keys, { key: 'Process', code: 'KeyZ', keyCode: 229 });
    fireEvent.compositionUpdate(keys, { data: 'zhong' });
    fireEvent.compositionUpdate(keys, { data: '中文' });
    fireEvent.compositionEnd(keys, { data: '中文' });
    fireEvent.input(keys, { data: '中文' });
    await flush();
    expect(sent.filter((e) => e.type === 'insertText')).toEqual([{ type: 'insertText', text: '中文' }]);
    expect(sent.filter((e) => e.type === 'keyDown')).toEqual([]);
    expect(sent[sent.length - 2]).toEqual({ type: 'imeSetComposition', text: '中文' });
  });

  it('draws a pressed <select> and sets one choice once', async () => {
    const select = {
      x: 10,
      y: 20,
      width: 100,
      height: 24,
      selected: 0,
      options: [
        { label: '上海', disabled: false },
        { label: '北京', disabled: true },
        { label: '杭州', disabled: false },
      ],
    };
    const sent = sentEvents((events) =>
      events.some((e) => e.type === 'mousePressed') ? { ...NOTHING, select } : NOTHING,
    );
    const { img } = renderView();
    fireEvent.mouseDown(img, { clientX: 50, clientY: 30, button: 0, buttons: 1, detail: 1 });
    await flush();
    expect(screen.getByRole('listbox')).toBeInTheDocument();

    fireEvent.click(screen.getByText('北京'));
    const hangzhou = screen.getByText('杭州');
    fireEvent.click(hangzhou);
    fireEvent.click(hangzhou);
    await flush();
    expect(sent.filter((e) => e.type === 'chooseOption')).toEqual([{ type: 'chooseOption', x: 60, y: 32, option: 2 }]);
    expect(screen.queryByRole('listbox')).not.toBeInTheDocument();
  });

  it('shows its own menu where the page shows none, and its acts go to the page', async () => {
    const sent = sentEvents((events) =>
      events.some((e) => e.type === 'mousePressed' && e.button === 'right')
        ? { ...NOTHING, menu: { x: 5, y: 6 } }
        : NOTHING,
    );
    const { img } = renderView();
    fireEvent.mouseDown(img, { clientX: 5, clientY: 6, button: 2, buttons: 2, detail: 1 });
    fireEvent.mouseUp(window, { clientX: 5, clientY: 6, button: 2, buttons: 0, detail: 1 });
    await flush();
    expect(screen.getByRole('menu')).toBeInTheDocument();
    fireEvent.click(screen.getByText('全选'));
    await flush();
    expect(sent.map((e) => e.type)).toEqual(['mousePressed', 'mouseReleased', 'selectAll']);
    expect(sent[0]).toMatchObject({ button: 'right', buttons: 2, clickCount: 1, x: 5, y: 6 });
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
  });
});
