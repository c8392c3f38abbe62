// The dialog library under the toolkit names its close button in English whatever the
// locale; the page's dialogs name it themselves.
export const DIALOG_CLOSABLE = { 'aria-label': '关闭' } as const;
