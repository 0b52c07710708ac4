import { act } from '@testing-library/react';
import { vi } from 'vitest';

/**
 * Lets fake time pass inside act(): due timers fire, and the replies and state updates they set
 * off run to the end, so a test sees what the page shows afterwards.
 */
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  // A reply can start the next call; give the chain a few more turns.
  for (let round = 0; round < 4; round += 1) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}
