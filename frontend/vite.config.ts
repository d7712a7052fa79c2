/// <reference types="vitest/config" />
import { fileURLToPath, URL } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vite";

// The page runs under a Content-Security-Policy that allows styles only from stylesheet files of its own
// origin. Two libraries insert <style> elements at run time, which that policy refuses: sonner (its whole
// stylesheet, which src/index.css imports from sonner/dist/styles.css instead) and react-style-singleton
// (the scroll lock of modal dialogs, whose one rule that matters here is also in src/index.css). This
// plugin turns both insertions off in the bundle.
function noInlineStyleElements(): Plugin {
  const patches: { file: RegExp; from: string; to: string }[] = [
    { file: /\/sonner\/dist\/index\.m?js$/, from: "function __insertCSS(code) {", to: "function __insertCSS(code) { return;" },
    {
      file: /\/react-style-singleton\/dist\/.*\/singleton\.js$/,
      from: "function makeStyleTag() {",
      to: "function makeStyleTag() { return null;",
    },
  ];
  return {
    name: "talvin-no-inline-style-elements",
    enforce: "pre",
    transform(code, id) {
      const path = id.split("?")[0]!.replaceAll("\\", "/");
      for (const patch of patches) {
        if (!patch.file.test(path)) continue;
        if (!code.includes(patch.from)) this.error(`${path}: cannot find "${patch.from}" to patch`);
        return { code: code.replace(patch.from, patch.to), map: null };
      }
      return null;
    },
  };
}

// The page's Content-Security-Policy: every script, style, font, image and connection from the page's own
// origin; no inline script, no eval. The built index.html carries it as a meta tag (the desktop window
// reads it there); `talvin serve` also sends it as a header, with frame-ancestors, which a meta tag cannot
// carry. The development server runs without it (its hot reload needs an inline script).
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "font-src 'self'",
  "img-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

function contentSecurityPolicyMeta(): Plugin {
  return {
    name: "talvin-csp-meta",
    apply: "build",
    // Right after the charset, before any script or stylesheet (a meta policy covers only what follows it).
    transformIndexHtml(html) {
      const charset = '<meta charset="UTF-8" />';
      if (!html.includes(charset)) throw new Error("index.html: the charset meta tag is missing");
      return html.replace(charset, `${charset}\n    <meta http-equiv="Content-Security-Policy" content="${CONTENT_SECURITY_POLICY}" />`);
    },
  };
}

// The font files the connections screen draws with (Plus Jakarta Sans, Latin, regular and semibold). A font
// file is otherwise requested only once styled text has been laid out, after the script has run and React
// has drawn; preloaded, it arrives beside the script. The build fails when one of them is missing.
const FIRST_SCREEN_FONTS = [
  /^assets\/plus-jakarta-sans-latin-400-normal-[\w-]+\.woff2$/,
  /^assets\/plus-jakarta-sans-latin-600-normal-[\w-]+\.woff2$/,
];

function preloadFirstScreenFonts(): Plugin {
  return {
    name: "talvin-preload-first-screen-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {});
        return FIRST_SCREEN_FONTS.map((pattern) => {
          const file = files.find((f) => pattern.test(f));
          if (!file) throw new Error(`index.html: no built font file matches ${pattern}`);
          return {
            tag: "link",
            attrs: { rel: "preload", href: `/${file}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head" as const,
          };
        });
      },
    },
  };
}

export default defineConfig({
  plugins: [noInlineStyleElements(), contentSecurityPolicyMeta(), preloadFirstScreenFonts(), react(), tailwindcss()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 800,
  },
  server: { port: 5173, strictPort: false },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    testTimeout: 20000,
    // Dependencies run through the same transforms as in the build.
    server: { deps: { inline: ["sonner", "react-style-singleton"] } },
  },
});
