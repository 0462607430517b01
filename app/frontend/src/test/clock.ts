/**
 * A moment on a whole second, for a fake clock. Polls tick on the clock's whole seconds: a view
 * started at this moment asks at once, and next a second later.
 */
export const WHOLE_SECOND = Date.UTC(2026, 2, 4, 9, 30, 0);
