import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The build output is embedded into the executable (see scripts/embed.mjs); every file is
// emitted (no inlining into data: URLs), so the page needs nothing but its own origin.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
