export * from './commands';
export * from './types';
export { listen } from './events';
export { errorText } from './bridge';
