// Login hints are shown masked wherever the page displays them; the store keeps them whole.

const PHONE = /^\+?[\d\s-]{7,}$/;

/**
 * A phone number keeps its first three and last four digits (138****0000), an e-mail address
 * the first character before the at sign and the whole domain (a***@example.com), anything
 * else its first and last character.
 */
export function maskHint(hint: string): string {
  const text = hint.trim();
  if (text === '') return '';
  if (PHONE.test(text)) {
    const digits = text.replace(/\D/g, '');
    if (digits.length >= 7) return `${digits.slice(0, 3)}****${digits.slice(-4)}`;
  }
  const at = text.lastIndexOf('@');
  if (at > 0 && at < text.length - 1) return `${[...text.slice(0, at)][0]}***${text.slice(at)}`;
  const chars = [...text];
  if (chars.length === 1) return '*';
  return `${chars[0]}***${chars[chars.length - 1]}`;
}
