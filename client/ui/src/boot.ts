// Imported first by the entry, so it runs before React and the toolkit are evaluated: the
// one command the first screen waits for is on its way while they load and render.
import { restoreEarly } from './features/gate/restore';

restoreEarly();
