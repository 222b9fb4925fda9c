import { defineConfig } from 'vite';

// Built files are embedded in the desktop executable and served from a custom
// scheme, so every asset path is relative and nothing is fetched at run time.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.TAVLO_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: { input: 'index.html' },
  },
});
