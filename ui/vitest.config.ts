import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    restoreMocks: true,
    // A test's limit is for a hang, not for speed: on a machine loaded far beyond its cores a
    // mount with its transitions can take several seconds, and the 5 s default then fails tests
    // that are merely slow.
    testTimeout: 30_000,
    // Fake timers and the clock, never performance.now: Node 18 (Debian 12's) refuses the
    // negative timestamps a faked performance hands to performance.mark, which vue-i18n calls.
    fakeTimers: { toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] },
  },
});
