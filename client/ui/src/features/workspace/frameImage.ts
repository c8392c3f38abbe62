/** The image address of a snapshot text: native snapshots are bare Base64 JPEG. */
export function frameSrc(text: string): string {
  return text.startsWith('data:') ? text : `data:image/jpeg;base64,${text}`;
}

/**
 * Decodes a picture off-screen and settles once it can be shown: true when it loaded,
 * false when the browser could not decode it. A picture is only put on screen after this,
 * so a half-decoded frame never replaces a good one.
 */
export function loadImage(src: string): Promise<boolean> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
    image.src = src;
  });
}
