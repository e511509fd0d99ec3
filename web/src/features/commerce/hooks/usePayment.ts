import { useEffect, useRef, useState } from "react";
import { client_commands } from "@/api/client-commands";
import type { Package } from "@/api/types";
import { useCoupon } from "@/features/commerce/hooks/useCoupon";
import { start_order_poll } from "@/features/commerce/lib/order-poll";
import { checkout_step, order_snapshot, payment_amounts, platform_route, type PayType } from "@/features/commerce/lib/commerce";
import { log } from "@/lib/log";
import { failure_text_zh } from "@/lib/error-text";

const POLL_MS = 3000;

class PageFailure extends Error {}

// A payment from order to paid: the order, the platform, the checkout and the status poll.
export function usePayment(selectedPackage: Package, onPaymentSuccess: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [orderId, setOrderId] = useState<string | null>(null);
  const [payTypeOpen, setPayTypeOpen] = useState(false);
  const [qr, setQr] = useState<{ content: string; pay_type: PayType } | null>(null);
  const stop_current_poll = useRef<(() => void) | null>(null);
  const success_ref = useRef(onPaymentSuccess);
  success_ref.current = onPaymentSuccess;

  const original = selectedPackage.price / 100;
  const coupon = useCoupon(original, () => setError(""));
  const amounts = payment_amounts(selectedPackage.price, coupon.discount);

  const stop_poll = () => {
    stop_current_poll.current?.();
    stop_current_poll.current = null;
  };
  useEffect(() => stop_poll, []);

  const start_poll = (payment_order_id: string) => {
    stop_poll();
    stop_current_poll.current = start_order_poll(
      async () => (await client_commands.get_payment_order_status(payment_order_id))?.is_paid === true,
      () => {
        setQr(null);
        success_ref.current();
      },
      POLL_MS,
    );
  };

  const checkout = async (payment_order_id: string, pay_type?: PayType) => {
    setPayTypeOpen(false);
    setBusy(true);
    try {
      const result = await client_commands.create_payment_checkout({ payment_order_id, payment_type: pay_type });
      const step = checkout_step(result, pay_type);
      // The answer holds the pay link; only what the page does with it is logged.
      log.info("createPaymentCheckout result:", result?.payment_platform, step.kind);
      if (step.kind === "fail") throw new PageFailure(step.message);
      if (step.kind === "qr") {
        setQr({ content: step.content, pay_type: step.pay_type });
        start_poll(payment_order_id);
      } else if (step.kind === "open") {
        await client_commands.open_url(step.url);
        if (step.poll) start_poll(payment_order_id);
        else setError("");
      }
    } catch (reason) {
      log.error("创建支付失败:", reason);
      setError(reason instanceof PageFailure ? `Error: ${reason.message}` : failure_text_zh(reason));
    } finally {
      setBusy(false);
    }
  };

  const choose_platform = async (payment_order_id: string) => {
    const route = platform_route(await client_commands.get_enabled_payment_platforms());
    if (route === "pay_type") setPayTypeOpen(true);
    else if (route === "stripe") await checkout(payment_order_id);
    else setError("暂无可用的支付方式");
  };

  const pay = async () => {
    setBusy(true);
    setError("");
    try {
      const order = await client_commands.create_payment_order({
        order_id: `PKG-${Date.now()}`,
        original_amount: original,
        order_snapshot: order_snapshot(selectedPackage),
        coupon_code: coupon.applied ? coupon.code : undefined,
      });
      if (order?.status === "completed") return onPaymentSuccess();
      if (Number(order?.paid_amount) > 0) {
        const id = String(order.payment_order_id);
        setOrderId(id);
        await choose_platform(id);
      }
    } catch (reason) {
      log.error("创建订单失败:", reason);
      setError(failure_text_zh(reason));
    } finally {
      setBusy(false);
    }
  };

  return {
    coupon,
    amounts,
    busy,
    error,
    payTypeSheet: payTypeOpen && orderId !== null,
    qr,
    pay: () => void pay(),
    choose_pay_type: (type: PayType) => orderId !== null && void checkout(orderId, type),
    close_pay_types: () => setPayTypeOpen(false),
    cancel_qr: () => {
      stop_poll();
      setQr(null);
    },
  };
}
