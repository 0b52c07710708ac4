import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { takeActiveCores } from './fakeCore';

afterEach(() => {
  cleanup();
  const unexpected = takeActiveCores().flatMap((core) => core.unexpected);
  delete window.__VIEWHOST_INTERNALS__;
  delete (window as Partial<Window>).app;
  if (unexpected.length > 0) {
    throw new Error(`The page called channels the test did not expect: ${unexpected.join(', ')}`);
  }
});
