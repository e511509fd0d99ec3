import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { AppRoot } from "@/app/AppRoot";
import { install_external_link_opener } from "@/app/external-links";
import { init_translations } from "@/i18n";
import "@/index.css";

const i18n = init_translations();
install_external_link_opener();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <AppRoot />
    </I18nextProvider>
  </StrictMode>,
);
