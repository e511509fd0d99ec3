import { AlertCircle, ArrowLeft, Check, CreditCard, ShieldCheck } from "lucide-react";
import type { Package } from "@/api/types";
import { Badge } from "@/components/Badge";
import { Spinner } from "@/components/Spinner";
import { CouponSection, PackageSummary, PriceBreakdown } from "@/features/commerce/components/payment/PaymentSections";
import { PayTypeSheet, QrSheet } from "@/features/commerce/components/payment/PaymentSheets";
import { usePayment } from "@/features/commerce/hooks/usePayment";
import { format_yuan } from "@/lib/format";

interface PaymentPageProps {
  selectedPackage: Package;
  onBack: () => void;
  onPaymentSuccess: () => void;
}

export function PaymentPage({ selectedPackage, onBack, onPaymentSuccess }: PaymentPageProps) {
  const payment = usePayment(selectedPackage, onPaymentSuccess);
  const { original, discount, final, free } = payment.amounts;

  return (
    <div className="min-h-screen w-full pb-24" style={{ background: "#F5F7FA" }}>
      <header className="flex items-center gap-3 p-4 text-white" style={{ background: "linear-gradient(135deg, #4ECDC4, #26A69A)" }}>
        <button type="button" aria-label="返回" onClick={onBack} className="rounded-lg p-2" style={{ background: "rgba(255,255,255,0.2)" }}>
          <ArrowLeft size={18} aria-hidden="true" />
        </button>
        <h2 className="flex-1 text-lg">确认订单</h2>
        <Badge colour="#FFFFFF" fill="rgba(255, 255, 255, 0.2)">
          <ShieldCheck size={12} aria-hidden="true" />
          安全支付
        </Badge>
      </header>
      <main className="mx-4 mt-4 flex flex-col gap-3">
        <PackageSummary entry={selectedPackage} />
        <PriceBreakdown original={original} discount={discount} final={final} />
        <CouponSection coupon={payment.coupon} />
        <p className="rounded-2xl bg-white p-3 text-xs" style={{ color: "#7F8C8D" }}>
          <span className="font-semibold">安全支付保障</span> / 您的支付信息将被安全加密处理
        </p>
        {payment.error && (
          <p role="alert" className="flex items-center gap-2 rounded-xl p-3 text-sm" style={{ color: "#FF6B6B", background: "#FF6B6B1A" }}>
            <AlertCircle size={16} aria-hidden="true" />
            {payment.error}
          </p>
        )}
      </main>
      <footer className="fixed inset-x-0 bottom-0 flex items-center gap-3 bg-white p-4">
        <span className="text-sm">实付金额</span>
        <span className="flex-1 text-lg font-bold" style={{ color: "#FF6B6B" }}>
          {format_yuan(final)}
        </span>
        <button
          type="button"
          disabled={payment.busy}
          onClick={payment.pay}
          className="flex items-center gap-2 disabled:opacity-60"
          style={free ? { background: "#10B981" } : undefined}
        >
          {payment.busy ? <Spinner /> : free ? <Check size={16} aria-hidden="true" /> : <CreditCard size={16} aria-hidden="true" />}
          {free ? "确认领取" : "立即支付"}
        </button>
      </footer>
      {payment.payTypeSheet && <PayTypeSheet onChoose={payment.choose_pay_type} onCancel={payment.close_pay_types} />}
      {payment.qr && <QrSheet content={payment.qr.content} payType={payment.qr.pay_type} amount={final} onCancel={payment.cancel_qr} />}
    </div>
  );
}
