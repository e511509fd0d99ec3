/// <reference types="vitest/config" />
import { fileURLToPath, URL } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vite";
import product from "./src/product.json";

// What the served page may load: its own scripts, styles, images and icons, and the captcha's
// data: images; nothing from elsewhere, no inline script, no frames, no forms. Styles that
// components set through the style property are not inline style sheets and stay allowed.
const CONTENT_SECURITY_POLICY = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

// In the built page only (the development server injects inline scripts of its own), right
// after the character set and before anything the policy governs.
function content_security_policy(): Plugin {
  const charset = '<meta charset="UTF-8" />';
  return {
    name: "content-security-policy",
    apply: "build",
    transformIndexHtml(html) {
      if (!html.includes(charset)) throw new Error("index.html: no character set to follow");
      return html.replace(
        charset,
        `${charset}\n    <meta http-equiv="Content-Security-Policy" content="${CONTENT_SECURITY_POLICY}" />`,
      );
    },
  };
}

// The document's title is the product's display name, from the file the desktop client reads too.
function product_title(): Plugin {
  const placeholder = "%PRODUCT_NAME%";
  return {
    name: "product-title",
    transformIndexHtml(html) {
      if (!html.includes(placeholder)) throw new Error(`index.html: no ${placeholder} to fill`);
      return html.replace(placeholder, product.name);
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), content_security_policy(), product_title()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  // The desktop shell serves the page from its own scheme; port 1420 is the developer's server.
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/testing/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The machine is shared with C++ builds: generous waits, few workers.
    testTimeout: 20000,
    maxWorkers: 2,
  },
});
