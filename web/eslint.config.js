// Import boundaries of the page: shared code → features → app, never back; features stay
// apart; only the command wrappers reach the bridge; imports use the "@/" prefix.
import tseslint from "typescript-eslint";

const FEATURES = ["account", "auth", "commerce", "profile", "vpn"];
const NO_RELATIVE = { group: ["./*", "../*"], message: 'Import through "@/".' };
const NO_APP = { group: ["@/app/*"], message: "Only the app composes screens." };
const NO_FEATURES = { group: ["@/features/*"], message: "Shared code does not know the features." };
const NO_BRIDGE = { group: ["@/bridge"], message: "Call commands through client_commands." };

const restrict = (...patterns) => ({ "no-restricted-imports": ["error", { patterns }] });

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "e2e/"] },
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    rules: restrict(NO_RELATIVE, NO_APP, NO_FEATURES, NO_BRIDGE),
  },
  // Console lines go through the logging wrapper, which keeps secrets out of them.
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/testing/**"],
    rules: { "no-console": "error" },
  },
  ...FEATURES.map((feature) => ({
    files: [`src/features/${feature}/**/*.{ts,tsx}`],
    rules: restrict(NO_RELATIVE, NO_APP, NO_BRIDGE, {
      regex: `^@/features/(?!${feature}/)`,
      message: "Features do not import each other.",
    }),
  })),
  {
    files: ["src/app/**/*.{ts,tsx}", "src/main.tsx"],
    rules: restrict(NO_RELATIVE, NO_BRIDGE),
  },
  {
    files: ["src/api/client-commands.ts", "src/bridge.test.ts", "src/testing/**"],
    rules: restrict(NO_RELATIVE),
  },
);
