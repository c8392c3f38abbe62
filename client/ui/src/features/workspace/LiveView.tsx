import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { browserInput, errorText, type Id, type InputEvent, type InputOutcome, type SelectList } from '../../api';
import { InputQueue } from './inputQueue';
import { buttonName, clipboardAct, heldButton, keyInput, modifiersOf, wheelDelta } from './keys';
import { writeClipboard } from './clipboard';

export interface LiveViewProps {
  accountId: Id;
  /** Fit the whole page into the view; otherwise one page pixel is one pixel of the screen. */
  fit: boolean;
  /** Receives the function that puts a frame on screen. */
  bindFrames: (show: ((frame: string) => void) | null) => void;
  onError: (text: string) => void;
  /** Told the room the view gives the page whenever it changes. */
  onRoom?: (room: { width: number; height: number }) => void;
}

interface Point {
  x: number;
  y: number;
}

/** An app modal takes the keys first. */
function appModalOpen(): boolean {
  return [...document.querySelectorAll('.ant-modal-wrap')].some((el) => (el as HTMLElement).style.display !== 'none');
}

const MENU: { label: string; act: 'copy' | 'cut' | 'paste' | 'selectAll' }[] = [
  { label: '复制', act: 'copy' },
  { label: '剪切', act: 'cut' },
  { label: '粘贴', act: 'paste' },
  { label: '全选', act: 'selectAll' },
];

/**
 * The shop's page as a live picture that takes every hand: the pointer over it, the keys and
 * the input method while it has the focus (its ring shows it), the clipboard, and what headless
 * does not draw — a native list and a context menu — drawn here.
 */
export function LiveView({ accountId, fit, bindFrames, onError, onRoom }: LiveViewProps) {
  const image = useRef<HTMLImageElement>(null);
  const keys = useRef<HTMLTextAreaElement>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const [focused, setFocused] = useState(false);
  const [select, setSelect] = useState<SelectList | null>(null);
  const [menu, setMenu] = useState<Point | null>(null);
  const [caret, setCaret] = useState<Point>({ x: 0, y: 0 });
  const chosen = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState<{ width: number; height: number } | null>(null);
  const roomRef = useRef(onRoom);
  useEffect(() => {
    roomRef.current = onRoom;
  }, [onRoom]);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => {
      const next = { width: el.clientWidth, height: el.clientHeight };
      setRoom(next);
      roomRef.current?.(next);
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const errorRef = useRef(onError);
  useEffect(() => {
    errorRef.current = onError;
  }, [onError]);

  const queue = useRef<InputQueue | null>(null);
  useEffect(() => {
    const q = new InputQueue({
      send: (events) => browserInput(accountId, events),
      onOutcome: (outcome: InputOutcome) => {
        if (outcome.select) {
          chosen.current = false;
          setSelect(outcome.select);
        }
        if (outcome.menu) setMenu(outcome.menu);
        if (outcome.copied !== null && outcome.copied !== '') {
          writeClipboard(outcome.copied).catch((err: unknown) => errorRef.current(errorText(err)));
        }
      },
      onError: (err) => errorRef.current(errorText(err)),
    });
    queue.current = q;
    return () => {
      q.close();
      queue.current = null;
    };
  }, [accountId]);
  const send = useCallback((event: InputEvent) => queue.current?.push(event), []);

  useEffect(() => {
    bindFrames((frame) => {
      const img = image.current;
      if (img) img.src = frame.startsWith('data:') ? frame : `data:image/jpeg;base64,${frame}`;
    });
    return () => bindFrames(null);
  }, [bindFrames]);

  /** The page's CSS pixels under a point of the screen. */
  const toPage = useCallback((clientX: number, clientY: number): Point => {
    const img = image.current;
    if (!img) return { x: 0, y: 0 };
    const r = img.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const sx = r.width ? img.naturalWidth / ratio / r.width : 1;
    const sy = r.height ? img.naturalHeight / ratio / r.height : 1;
    return { x: (clientX - r.left) * sx, y: (clientY - r.top) * sy };
  }, []);

  /** The view's CSS pixels (within the stage) of a page point. */
  const toView = useCallback((p: Point): Point => {
    const img = image.current;
    if (!img?.naturalWidth) return p;
    const r = img.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    return { x: (p.x * r.width * ratio) / img.naturalWidth, y: (p.y * r.height * ratio) / img.naturalHeight };
  }, []);

  // A drag goes on outside the picture until the button is let go.
  const dragging = useRef(false);
  const mouse = useCallback(
    (type: 'mouseMoved' | 'mousePressed' | 'mouseReleased', e: globalThis.MouseEvent | MouseEvent) => {
      const at = toPage(e.clientX, e.clientY);
      const moved = type === 'mouseMoved';
      send({
        type,
        ...at,
        button: moved ? heldButton(e.buttons) : buttonName(e.button),
        buttons: e.buttons,
        clickCount: moved ? 0 : Math.max(1, Math.min(3, e.detail || 1)),
        modifiers: modifiersOf(e),
      });
      return at;
    },
    [send, toPage],
  );

  const onMouseDown = (e: MouseEvent) => {
    // The picture keeps the focus and nothing of the app gets selected or dragged.
    e.preventDefault();
    keys.current?.focus();
    setSelect(null);
    setMenu(null);
    const at = mouse('mousePressed', e);
    setCaret(toView(at));
    if (dragging.current) return;
    dragging.current = true;
    const move = (m: globalThis.MouseEvent) => mouse('mouseMoved', m);
    const up = (u: globalThis.MouseEvent) => {
      mouse('mouseReleased', u);
      if (u.buttons === 0) {
        dragging.current = false;
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
      }
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const onMouseMove = (e: MouseEvent) => {
    if (!dragging.current) mouse('mouseMoved', e);
  };

  // The wheel is the page's, both axes; the app must not scroll with it.
  useEffect(() => {
    const img = image.current;
    if (!img) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const at = toPage(e.clientX, e.clientY);
      send({
        type: 'mouseWheel',
        ...at,
        ...wheelDelta(e, img.naturalHeight / (window.devicePixelRatio || 1) || 900),
        modifiers: modifiersOf(e),
      });
    };
    img.addEventListener('wheel', wheel, { passive: false });
    return () => img.removeEventListener('wheel', wheel);
  }, [send, toPage]);

  const keysForShop = () => document.activeElement === keys.current && !appModalOpen();

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!keysForShop() || e.nativeEvent.isComposing || e.keyCode === 229) return;
    const act = clipboardAct(e);
    // The paste event brings the clipboard's text.
    if (act === 'paste') return;
    e.preventDefault();
    if (e.key === 'Escape') {
      setSelect(null);
      setMenu(null);
    }
    send(act ? { type: act } : keyInput(e, 'keyDown'));
  };

  const onKeyUp = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!keysForShop() || e.nativeEvent.isComposing || e.keyCode === 229 || clipboardAct(e)) return;
    e.preventDefault();
    send(keyInput(e, 'keyUp'));
  };

  const menuAct = async (act: (typeof MENU)[number]['act']) => {
    setMenu(null);
    keys.current?.focus();
    if (act !== 'paste') {
      send({ type: act });
      return;
    }
    try {
      const text = await navigator.clipboard.readText();
      if (text) send({ type: 'paste', text });
    } catch {
      onError('不能读取剪贴板，请按 Ctrl+V 粘贴');
    }
  };

  const choose = (option: number) => {
    if (!select || chosen.current || select.options[option]?.disabled) return;
    chosen.current = true;
    send({ type: 'chooseOption', x: select.x + select.width / 2, y: select.y + select.height / 2, option });
    setSelect(null);
    keys.current?.focus();
  };

  const onLoad = () => {
    const img = image.current;
    if (!img) return;
    if (size?.width !== img.naturalWidth || size?.height !== img.naturalHeight) {
      setSize({ width: img.naturalWidth, height: img.naturalHeight });
    }
  };

  // One page pixel to one screen pixel: the app's own zoom is taken out. Fitted, the whole page
  // shows at the largest size the view holds.
  const ratio = window.devicePixelRatio || 1;
  let style: { width: number; height: number } | undefined;
  if (size && !fit) style = { width: size.width / ratio, height: size.height / ratio };
  if (size && fit && room) {
    const scale = Math.min(room.width / size.width, room.height / size.height);
    style = { width: size.width * scale, height: size.height * scale };
  }
  const selectAt = select ? toView({ x: select.x, y: select.y + select.height }) : null;
  const selectWidth = select ? toView({ x: select.width, y: 0 }).x : 0;
  const menuAt = menu ? toView(menu) : null;

  return (
    <div ref={box} className={`mx-ws-live${fit ? ' is-fit' : ''}`}>
      <div className={`mx-ws-stage${focused ? ' is-focused' : ''}`} onContextMenu={(e) => e.preventDefault()}>
        <img
          ref={image}
          alt="店铺画面"
          draggable={false}
          style={style}
          onLoad={onLoad}
          onMouseDown={onMouseDown}
          onMouseMove={onMouseMove}
        />
        <textarea
          ref={keys}
          className="mx-ws-keys"
          aria-label="店铺键盘输入"
          style={{ left: caret.x, top: caret.y }}
          autoComplete="off"
          spellCheck={false}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onKeyDown={onKeyDown}
          onKeyUp={onKeyUp}
          onCompositionStart={(e) => send({ type: 'imeSetComposition', text: e.data })}
          onCompositionUpdate={(e) => send({ type: 'imeSetComposition', text: e.data })}
          onCompositionEnd={(e) => {
            // The chosen text lands once, here; the field is emptied for the next word.
            if (e.data) send({ type: 'insertText', text: e.data });
            e.currentTarget.value = '';
          }}
          onInput={(e) => {
            if (!(e.nativeEvent as globalThis.InputEvent).isComposing) e.currentTarget.value = '';
          }}
          onPaste={(e) => {
            e.preventDefault();
            const text = e.clipboardData.getData('text/plain');
            if (text && keysForShop()) send({ type: 'paste', text });
          }}
        />
        {select && selectAt ? (
          <div
            className="mx-ws-select"
            role="listbox"
            style={{ left: selectAt.x, top: selectAt.y, minWidth: selectWidth }}
            onMouseDown={(e) => e.preventDefault()}
          >
            {select.options.map((option, i) => (
              <div
                key={i}
                role="option"
                aria-selected={i === select.selected}
                aria-disabled={option.disabled}
                className="mx-ws-option"
                onClick={() => choose(i)}
              >
                {option.label}
              </div>
            ))}
          </div>
        ) : null}
        {menuAt ? (
          <div
            className="mx-ws-menu"
            role="menu"
            style={{ left: menuAt.x, top: menuAt.y }}
            onMouseDown={(e) => e.preventDefault()}
          >
            {MENU.map((item) => (
              <div key={item.act} role="menuitem" className="mx-ws-option" onClick={() => void menuAct(item.act)}>
                {item.label}
              </div>
            ))}
          </div>
        ) : null}
      </div>
    </div>
  );
}
