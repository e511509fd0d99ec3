import { AlertCircle, ArrowLeft, Check, ChevronRight, CreditCard, ShieldCheck } from "lucide-react";
import { QRCodeSVG } from "qrcode.react";
import { useEffect, useRef, useState } from "react";
import { client_commands } from "@/api/client-commands";
import type { Package } from "@/api/types";
import { Spinner } from "@/components/Spinner";
import { order_snapshot, package_traffic_text, payment_amounts, validity_text } from "@/features/commerce/lib/commerce";
import { format_yuan } from "@/lib/format";

type PayType = "alipay" | "wxpay";

interface PaymentPageProps {
  selectedPackage: Package;
  onBack: () => void;
  onPaymentSuccess: () => void;
}

const POLL_MS = 3000;
const PAY_COLOUR: Record<PayType, string> = { alipay: "#1677FF", wxpay: "#07C160" };

class PageFailure extends Error {}

export function PaymentPage({ selectedPackage, onBack, onPaymentSuccess }: PaymentPageProps) {
  const [coupon, setCoupon] = useState("");
  const [applied, setApplied] = useState(false);
  const [couponMessage, setCouponMessage] = useState("");
  const [discount, setDiscount] = useState(0);
  const [validating, setValidating] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [orderId, setOrderId] = useState<string | null>(null);
  const [payTypeOpen, setPayTypeOpen] = useState(false);
  const [qrOpen, setQrOpen] = useState(false);
  const [qrContent, setQrContent] = useState("");
  const [qrPayType, setQrPayType] = useState<PayType>("alipay");
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const success_ref = useRef(onPaymentSuccess);
  success_ref.current = onPaymentSuccess;

  const stop_poll = () => {
    if (poll.current !== null) clearInterval(poll.current);
    poll.current = null;
  };
  useEffect(() => stop_poll, []);

  const { original, final, free } = payment_amounts(selectedPackage.price, discount);
  const coupon_code = coupon.trim().toUpperCase();

  const validate = async () => {
    if (!coupon_code) return;
    setValidating(true);
    setError("");
    try {
      const answer = await client_commands.validate_coupon({ coupon_code, order_amount: original });
      if (answer?.valid === true) {
        setApplied(true);
        setDiscount((answer.discount_amount || 0) / 100);
        setCouponMessage(answer.message || "优惠券验证成功");
      } else {
        setApplied(false);
        setDiscount(0);
        setCouponMessage(answer?.message || "优惠券无效");
      }
    } catch (reason) {
      setApplied(false);
      setDiscount(0);
      setCouponMessage(String(reason));
    } finally {
      setValidating(false);
    }
  };

  const remove_coupon = () => {
    setCoupon("");
    setCouponMessage("");
    setApplied(false);
    setDiscount(0);
  };

  const start_poll = (payment_order_id: string) => {
    stop_poll();
    poll.current = setInterval(() => {
      client_commands
        .get_payment_order_status(payment_order_id)
        .then((status) => {
          if (status?.is_paid !== true) return;
          stop_poll();
          setQrOpen(false);
          success_ref.current();
        })
        .catch((reason) => console.error("轮询支付状态失败:", reason));
    }, POLL_MS);
  };

  const checkout = async (payment_order_id: string, pay_type?: PayType) => {
    setPayTypeOpen(false);
    setBusy(true);
    try {
      const result = await client_commands.create_payment_checkout({ payment_order_id, payment_type: pay_type });
      console.info("createPaymentCheckout result:", result);
      const platform = result?.payment_platform;
      if (platform === "motionpay") {
        const qrcode = result.qrcode as string | null | undefined;
        const pay_url = result.pay_url as string | null | undefined;
        if (qrcode) {
          setQrContent(qrcode);
          setQrPayType(pay_type ?? "alipay");
          setQrOpen(true);
          start_poll(payment_order_id);
        } else if (pay_url) {
          await client_commands.open_url(pay_url);
          start_poll(payment_order_id);
        } else throw new PageFailure("未获取到支付信息");
      } else if (platform === "stripe") {
        const session_url = result.session_url as string | null | undefined;
        if (!session_url) throw new PageFailure("未获取到支付链接");
        await client_commands.open_url(session_url);
        setError("");
      }
    } catch (reason) {
      setError(reason instanceof PageFailure ? `Error: ${reason.message}` : String(reason));
    } finally {
      setBusy(false);
    }
  };

  const choose_platform = async (payment_order_id: string) => {
    const platforms = await client_commands.get_enabled_payment_platforms();
    if (!Array.isArray(platforms) || platforms.length === 0) return setError("暂无可用的支付方式");
    if (platforms.some((p) => p?.platform === "motionpay")) return setPayTypeOpen(true);
    if (platforms.some((p) => p?.platform === "stripe")) return void (await checkout(payment_order_id));
    setError("暂无可用的支付方式");
  };

  const pay = async () => {
    setBusy(true);
    setError("");
    try {
      const order = await client_commands.create_payment_order({
        order_id: `PKG-${Date.now()}`,
        original_amount: original,
        order_snapshot: order_snapshot(selectedPackage),
        coupon_code: applied ? coupon_code : undefined,
      });
      if (order?.status === "completed") return onPaymentSuccess();
      if (Number(order?.paid_amount) > 0) {
        const id = String(order.payment_order_id);
        setOrderId(id);
        await choose_platform(id);
      }
    } catch (reason) {
      setError(String(reason));
    } finally {
      setBusy(false);
    }
  };

  const qr_colour = PAY_COLOUR[qrPayType];
  const provider = qrPayType === "wxpay" ? "微信" : "支付宝";

  return (
    <div className="min-h-screen w-full pb-24" style={{ background: "#F5F7FA" }}>
      <header className="flex items-center gap-3 p-4 text-white" style={{ background: "linear-gradient(135deg, #4ECDC4, #26A69A)" }}>
        <button type="button" aria-label="返回" onClick={onBack} className="rounded-lg p-2" style={{ background: "rgba(255,255,255,0.2)" }}>
          <ArrowLeft size={18} aria-hidden="true" />
        </button>
        <h2 className="flex-1 text-lg">确认订单</h2>
        <span className="flex items-center gap-1 rounded-full bg-white/20 px-2 text-xs">
          <ShieldCheck size={12} aria-hidden="true" />
          安全支付
        </span>
      </header>
      <main className="mx-4 mt-4 flex flex-col gap-3">
        <section aria-label="套餐" className="overflow-hidden rounded-2xl bg-white">
          <div className="p-3 text-white" style={{ background: "#4ECDC4" }}>
            <h3 className="font-bold">{selectedPackage.name}</h3>
            {selectedPackage.comment && <p className="text-xs">{selectedPackage.comment}</p>}
          </div>
          <div className="grid grid-cols-2 p-3 text-center text-sm">
            <div>
              <p className="font-bold">{package_traffic_text(selectedPackage.traffic)}</p>
              <p className="text-xs" style={{ color: "#7F8C8D" }}>套餐流量</p>
            </div>
            <div>
              <p className="font-bold">{validity_text(selectedPackage.validDays)}</p>
              <p className="text-xs" style={{ color: "#7F8C8D" }}>有效期限</p>
            </div>
          </div>
        </section>
        <section aria-label="价格明细" className="flex flex-col gap-2 rounded-2xl bg-white p-4 text-sm">
          <h3 className="font-semibold">价格明细</h3>
          <p className="flex justify-between">
            <span>套餐原价</span>
            <span>{format_yuan(original)}</span>
          </p>
          {discount > 0 && (
            <p className="flex justify-between" style={{ color: "#10B981" }}>
              <span>
                优惠券抵扣 <span className="rounded bg-emerald-50 px-1 text-xs">优惠</span>
              </span>
              <span>-{format_yuan(discount)}</span>
            </p>
          )}
          <p className="flex justify-between">
            <span>实付金额</span>
            <span style={{ color: "#FF6B6B" }}>{format_yuan(final)}</span>
          </p>
        </section>
        <section aria-label="优惠券" className="flex flex-col gap-2 rounded-2xl bg-white p-4 text-sm">
          <h3 className="flex items-center gap-2 font-semibold">
            优惠券
            {applied && <span className="rounded bg-emerald-50 px-1 text-xs" style={{ color: "#10B981" }}>已使用</span>}
          </h3>
          <div className="flex gap-2">
            <input
              aria-label="优惠码"
              value={coupon}
              disabled={applied}
              placeholder="输入优惠码"
              onChange={(e) => setCoupon(e.target.value.toUpperCase())}
              className="min-w-0 flex-1 rounded-xl border border-gray-200 px-3 uppercase"
            />
            {applied ? (
              <button type="button" onClick={remove_coupon} style={{ background: "#FF6B6B" }}>
                移除
              </button>
            ) : (
              <button type="button" disabled={!coupon_code || validating} onClick={() => void validate()} className="disabled:opacity-50">
                {validating ? <Spinner /> : "使用"}
              </button>
            )}
          </div>
          {couponMessage && (
            <p role="status" className="flex items-center gap-1 text-xs" style={{ color: applied ? "#10B981" : "#FF6B6B" }}>
              {applied ? <Check size={12} aria-hidden="true" /> : <AlertCircle size={12} aria-hidden="true" />}
              {couponMessage}
            </p>
          )}
        </section>
        <p className="rounded-2xl bg-white p-3 text-xs" style={{ color: "#7F8C8D" }}>
          <span className="font-semibold">安全支付保障</span> / 您的支付信息将被安全加密处理
        </p>
        {error && (
          <p role="alert" className="flex items-center gap-2 rounded-xl p-3 text-sm" style={{ color: "#FF6B6B", background: "#FF6B6B1A" }}>
            <AlertCircle size={16} aria-hidden="true" />
            {error}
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
          disabled={busy}
          onClick={() => void pay()}
          className="flex items-center gap-2 disabled:opacity-60"
          style={free ? { background: "#10B981" } : undefined}
        >
          {busy ? <Spinner /> : free ? <Check size={16} aria-hidden="true" /> : <CreditCard size={16} aria-hidden="true" />}
          {free ? "确认领取" : "立即支付"}
        </button>
      </footer>
      {payTypeOpen && orderId && (
        <div className="fixed inset-0 z-40 flex items-end bg-black/50">
          <div role="dialog" aria-modal="true" aria-label="选择支付方式" className="w-full rounded-t-3xl bg-white p-5" style={{ animation: "slide-up 0.3s ease-out" }}>
            <div className="mx-auto mb-3 h-1 w-10 rounded-full bg-gray-300" aria-hidden="true" />
            <h3 className="font-bold">选择支付方式</h3>
            <p className="mb-3 text-xs" style={{ color: "#7F8C8D" }}>请选择您的支付方式</p>
            {(
              [
                ["alipay", "支付宝"],
                ["wxpay", "微信支付"],
              ] as const
            ).map(([type, name]) => (
              <button
                key={type}
                type="button"
                onClick={() => void checkout(orderId, type)}
                className="mb-2 flex w-full items-center gap-3 text-left"
                style={{ background: "#FFFFFF", color: "#2C3E50", border: "1px solid #E5E7EB" }}
              >
                <CreditCard size={18} aria-hidden="true" color={PAY_COLOUR[type]} />
                <span className="flex-1">{name}</span>
                <ChevronRight size={16} aria-hidden="true" />
              </button>
            ))}
            <button type="button" onClick={() => setPayTypeOpen(false)} className="w-full" style={{ background: "#ECF0F1", color: "#2C3E50" }}>
              取消
            </button>
          </div>
        </div>
      )}
      {qrOpen && qrContent && (
        <div className="fixed inset-0 z-50 flex items-end bg-black/50">
          <div role="dialog" aria-modal="true" aria-label={`${provider}支付`} className="flex w-full flex-col items-center gap-2 rounded-t-3xl bg-white p-5 text-sm">
            <h3 className="flex items-center gap-2 font-bold" style={{ color: qr_colour }}>
              <CreditCard size={18} aria-hidden="true" />
              {provider}支付
            </h3>
            <p>请使用{provider}扫描下方二维码完成支付</p>
            <div className="rounded-xl bg-white" style={{ padding: 12, border: `2px solid ${qr_colour}50` }}>
              <QRCodeSVG value={qrContent} size={160} level="M" marginSize={0} fgColor={qr_colour} bgColor="#FFFFFF" title="支付二维码" />
            </div>
            <p className="text-xs">可截图保存后，打开{provider}扫一扫识别付款</p>
            <p>
              支付金额 <span className="font-bold" style={{ color: "#FF6B6B" }}>{format_yuan(final)}</span>
            </p>
            <p className="flex items-center gap-2 text-xs">
              <Spinner colour={qr_colour} size={14} /> 等待支付中...
            </p>
            <p className="text-xs" style={{ color: "#7F8C8D" }}>
              支付完成后可能需要等待1-2分钟到账。如长时间未到账，请前往「用户反馈」提交问题。
            </p>
            <button
              type="button"
              onClick={() => {
                stop_poll();
                setQrOpen(false);
              }}
              className="w-full"
              style={{ background: "#ECF0F1", color: "#2C3E50" }}
            >
              取消支付
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
