import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// The component page the browser tests load (never shipped).
export default defineConfig({
  root: resolve(__dirname, 'src/test-support'),
  base: './',
  logLevel: 'warn',
  esbuild: { jsx: 'automatic', jsxImportSource: 'react' },
  build: {
    outDir: resolve(__dirname, 'dist-gallery'),
    emptyOutDir: true,
    target: 'es2022',
    reportCompressedSize: false,
    rollupOptions: { input: resolve(__dirname, 'src/test-support/gallery.html') },
  },
});
