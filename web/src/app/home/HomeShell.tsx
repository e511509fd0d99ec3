import { Languages, LogOut, Rocket, User } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Decorations } from "@/components/Decorations";
import type { Package } from "@/api/types";
import { BindChannelPage } from "@/features/account/components/BindChannelPage";
import { FeedbackPage } from "@/features/account/components/FeedbackPage";
import { InvitationsPage } from "@/features/account/components/InvitationsPage";
import { OrdersPage } from "@/features/account/components/OrdersPage";
import { BindEmailPage } from "@/features/auth/components/BindEmailPage";
import { PackagesPage } from "@/features/commerce/components/PackagesPage";
import { PaymentPage } from "@/features/commerce/components/PaymentPage";
import { TabButton } from "@/app/home/TabButton";
import { ProfileTab } from "@/features/profile/components/ProfileTab";
import { VpnTab } from "@/features/vpn/components/VpnTab";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { LOGO_URL } from "@/lib/logo";
import { LOCAL_KEYS, write_local } from "@/lib/storage";

type Tab = "vpn" | "profile";
import type { SubPage } from "@/lib/navigation";
import { log } from "@/lib/log";

export function HomeShell({ onLogout }: { onLogout: () => void }) {
  const { t, i18n } = useTranslation("home");
  const [language, setLanguage] = useState(i18n.language || "en");
  const [tab, setTab] = useState<Tab>("vpn");
  const [subPage, setSubPage] = useState<SubPage | null>(null);
  const [chosenPackage, setChosenPackage] = useState<Package | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  // A tab, or the tab view coming back from a sub-page, starts at its top.
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [tab, subPage]);

  const toggle_language = () => {
    const next = language.startsWith("zh") ? "en" : "zh";
    i18n.changeLanguage(next).catch((reason) => log.warn("language switch failed:", reason));
    write_local(LOCAL_KEYS.language, next);
    setLanguage(next);
  };

  const press_tab = (id: Tab) => {
    setTab(id);
    track_ui_event(id === "profile" ? TRACK_EVENTS.PAGE_PROFILE : TRACK_EVENTS.PAGE_HOME);
  };

  const close_sub_page = () => setSubPage(null);

  let sub = null;
  if (subPage === "payment" && chosenPackage)
    sub = (
      <PaymentPage
        selectedPackage={chosenPackage}
        onBack={() => {
          setChosenPackage(null);
          setSubPage("packages");
        }}
        onPaymentSuccess={() => {
          setChosenPackage(null);
          setSubPage("orders");
        }}
      />
    );
  else if (subPage === "packages")
    sub = (
      <PackagesPage
        onBack={close_sub_page}
        onNavigateToPayment={(entry) => {
          setChosenPackage(entry);
          setSubPage("payment");
        }}
      />
    );
  else if (subPage === "invitations") sub = <InvitationsPage onBack={close_sub_page} />;
  else if (subPage === "orders") sub = <OrdersPage onBack={close_sub_page} />;
  else if (subPage === "feedback") sub = <FeedbackPage onBack={close_sub_page} />;
  else if (subPage === "bind_channel") sub = <BindChannelPage onBack={close_sub_page} />;
  else if (subPage === "bind_email") sub = <BindEmailPage onBack={close_sub_page} />;

  return (
    <div
      className="relative flex h-screen w-full flex-col overflow-hidden"
      style={{ background: "linear-gradient(180deg, #87CEEB 0%, #B8E6CF 50%, #E8F5E9 100%)" }}
    >
      <Decorations />
      {sub ? (
        <div key={subPage} className="relative min-h-0 flex-1 overflow-y-auto">
          {sub}
        </div>
      ) : (
        <>
          <header className="relative flex shrink-0 items-center gap-2 px-4 py-3">
            <img src={LOGO_URL} alt="Logo" width={32} height={32} className="rounded-full" />
            <span className="flex-1 font-bold" style={{ color: "#2C3E50" }}>
              {t("appName", { ns: "common" })}
            </span>
            <button
              type="button"
              onClick={toggle_language}
              title={t("language.toggle", { ns: "common" })}
              className="flex items-center gap-1 rounded-full px-3 py-1 text-xs"
              style={{ background: "#FFFFFF", color: "#2C3E50" }}
            >
              <Languages size={14} aria-hidden="true" />
              {language.startsWith("zh") ? t("language.zh", { ns: "common" }) : t("language.en", { ns: "common" })}
            </button>
            <button
              type="button"
              onClick={onLogout}
              className="flex items-center gap-1 rounded-full px-3 py-1 text-xs"
              style={{ background: "#FF6B6B" }}
            >
              <LogOut size={14} aria-hidden="true" />
              {t("nav.logout")}
            </button>
          </header>
          {/* Only the tab scrolls: the header and the tab bar stay in view. */}
          <div ref={scroller} data-testid="tab-scroller" className="relative min-h-0 flex-1 overflow-y-auto px-4">
            {tab === "vpn" ? (
              <VpnTab onNavigateToPackages={() => setSubPage("packages")} />
            ) : (
              <ProfileTab onNavigate={setSubPage} />
            )}
          </div>
          <nav role="tablist" className="relative flex shrink-0 gap-2 px-4 py-2">
            <TabButton active={tab === "vpn"} label="加速" activeColor="#26A69A" Icon={Rocket} onClick={() => press_tab("vpn")} />
            <TabButton
              active={tab === "profile"}
              label="我的"
              activeColor="#9575CD"
              Icon={User}
              onClick={() => press_tab("profile")}
            />
          </nav>
        </>
      )}
    </div>
  );
}
