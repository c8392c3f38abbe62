import { invokeRaw } from './bridge';
import type { CommandArgs, CommandName, CommandResult } from './types';

/**
 * Typed call of one native command. Every screen reaches the native side through this
 * single function, which is also the one unit tests replace.
 */
export function invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandResult<C>> {
  return invokeRaw(cmd, args) as Promise<CommandResult<C>>;
}
