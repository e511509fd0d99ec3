import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { init_translations } from "@/i18n";
import { forget_device_memory } from "@/lib/device";

init_translations("zh");
configure({ asyncUtilTimeout: 4000 });

beforeEach(async () => {
  // The page's console lines are for the developer; tests read what the user sees.
  for (const level of ["debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  window.localStorage.clear();
  window.sessionStorage.clear();
  forget_device_memory();
  const { i18next } = await import("@/i18n");
  await i18next.changeLanguage("zh");
});

afterEach(() => {
  cleanup();
  delete window.quorvane;
});
