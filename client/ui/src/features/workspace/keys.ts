import type { KeyInput, MouseInput } from '../../api';

interface Modifiers {
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

/** DevTools' modifier mask: Alt 1, Ctrl 2, Meta 4, Shift 8. */
export function modifiersOf(e: Modifiers): number {
  return (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
}

const BUTTONS: MouseInput['button'][] = ['left', 'middle', 'right', 'back', 'forward'];

/** DevTools' name of a DOM mouse button number. */
export function buttonName(button: number): NonNullable<MouseInput['button']> {
  return BUTTONS[button] ?? 'none';
}

/** The button a move drags with: DevTools tells a drag from a hover by it. */
export function heldButton(buttons: number): NonNullable<MouseInput['button']> {
  if (buttons & 1) return 'left';
  if (buttons & 2) return 'right';
  if (buttons & 4) return 'middle';
  if (buttons & 8) return 'back';
  if (buttons & 16) return 'forward';
  return 'none';
}

interface Key extends Modifiers {
  key: string;
  code: string;
}

/** The key as DevTools takes it; a key that types sends its text (Enter types a return). */
export function keyInput(e: Key, type: 'keyDown' | 'keyUp'): KeyInput {
  const event: KeyInput = { type, key: e.key, code: e.code, modifiers: modifiersOf(e) };
  if (type === 'keyDown') {
    if (e.key === 'Enter') event.text = '\r';
    else if ([...e.key].length === 1) event.text = e.key;
  }
  return event;
}

/** Copy, cut or paste by the person's shortcut: these go through the system clipboard. */
export function clipboardAct(e: Key): 'copy' | 'cut' | 'paste' | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null;
  const letter = e.code.startsWith('Key') ? e.code.slice(3).toLowerCase() : e.key.toLowerCase();
  if (letter === 'c') return 'copy';
  if (letter === 'x') return 'cut';
  if (letter === 'v') return 'paste';
  return null;
}

const LINE_PX = 40;

/** A wheel turn in CSS pixels, whatever unit the system gave it in. */
export function wheelDelta(e: { deltaX: number; deltaY: number; deltaMode: number }, pagePx: number) {
  const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? pagePx : 1;
  return { deltaX: e.deltaX * unit, deltaY: e.deltaY * unit };
}
