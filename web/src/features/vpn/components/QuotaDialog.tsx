import { AlertTriangle, Clock, ShoppingCart, Zap } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Dialog } from "@/components/Dialog";
import { PACKAGE_TYPE } from "@/lib/constants";

interface QuotaDialogProps {
  isOpen: boolean;
  packageType: number;
  exhaustedType?: "traffic" | "expired";
  onClose: () => void;
  onPurchase: () => void;
  onContinueWithLimit?: () => void;
}

const KINDS = {
  expired: { badge: "#9E9E9E, #757575", Icon: Clock, title: "titleExpired", desc: "descExpired" },
  traffic: { badge: "#FF6B6B, #E57373", Icon: AlertTriangle, title: "titleTraffic", desc: "descTraffic" },
  monthly: { badge: "#FFE66D, #FFA726", Icon: AlertTriangle, title: "titleMonthly", desc: "descMonthly" },
} as const;

export function QuotaDialog({ isOpen, packageType, exhaustedType = "traffic", onClose, onPurchase, onContinueWithLimit }: QuotaDialogProps) {
  const { t } = useTranslation("home");
  if (!isOpen) return null;
  const kind = exhaustedType === "expired" ? "expired" : packageType === PACKAGE_TYPE.TRAFFIC ? "traffic" : "monthly";
  const { badge, Icon, title, desc } = KINDS[kind];
  return (
    <Dialog
      label={t(`trafficExhausted.${title}`)}
      onBackdrop={onClose}
      backdropTestId="quota-backdrop"
      blur
      className="flex flex-col items-center gap-3 p-6"
    >
        <span className="rounded-full p-4 text-white" style={{ background: `linear-gradient(135deg, ${badge})` }} aria-hidden="true">
          <Icon size={28} />
        </span>
        <h2 className="text-lg font-bold">{t(`trafficExhausted.${title}`)}</h2>
        <p className="text-center text-sm" style={{ color: "#7F8C8D" }}>
          {t(`trafficExhausted.${desc}`)}
        </p>
        {kind === "monthly" && onContinueWithLimit && (
          <button
            type="button"
            onClick={() => {
              onContinueWithLimit();
              onClose();
            }}
            className="flex w-full items-center justify-center gap-2"
            style={{ background: "#95A5A6" }}
          >
            <Zap size={16} aria-hidden="true" />
            {t("trafficExhausted.continueWithLimit")}
          </button>
        )}
        <button
          type="button"
          onClick={() => {
            onPurchase();
            onClose();
          }}
          className="flex w-full items-center justify-center gap-2"
        >
          <ShoppingCart size={16} aria-hidden="true" />
          {t("trafficExhausted.purchase")}
        </button>
        {kind !== "monthly" && (
          <button type="button" onClick={onClose} className="w-full" style={{ background: "#ECF0F1", color: "#2C3E50" }}>
            {t("actions.cancel", { ns: "common" })}
          </button>
        )}
    </Dialog>
  );
}
