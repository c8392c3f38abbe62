export * from './commands';
export * from './types';
export { listen } from './events';
export { CommandError, errorCode, errorText } from './bridge';
