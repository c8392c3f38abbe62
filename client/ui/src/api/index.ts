export * from './commands';
export * from './types';
export { listen } from './events';
export { CommandError, errorCode, errorText, type PageErrorCode } from './bridge';
